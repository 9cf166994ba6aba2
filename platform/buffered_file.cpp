#include "platform/buffered_file.h"

#include <cstring>

#include "platform/system_file.h"

namespace plat {
namespace {

constexpr int64_t kAlign = 4096;

int64_t Max(int64_t a, int64_t b) { return a > b ? a : b; }

// A buffer that starts on a page: the kernel copies between the page cache
// and one that starts a few bytes past a page boundary about three times
// slower on some processors (AMD Zen 3), and large heap blocks start 16
// bytes past one.
unsigned char *PageAlignedBlock(size_t size, void *&block) {
    constexpr uintptr_t kPage = 4096;
    block = HeapAllocUninitialized(size + kPage);
    if (block == nullptr) return nullptr;
    const uintptr_t at = reinterpret_cast<uintptr_t>(block);
    return static_cast<unsigned char *>(block) + (kPage - at % kPage) % kPage;
}

// ---- Gathering (exclusive writer) -------------------------------------------

// Stores the gathered bytes; false if any of them did not go. The length is
// then asked for again, since the file may hold part of them.
bool Flush(BufferedFile &f, int32_t handle) {
    if (f.pending == 0) return true;
    const size_t n = f.pending;
    f.pending = 0;
    if (sys::WriteAt(handle, f.gathered + f.gatherAt, n, f.gatherStart) == static_cast<int32_t>(n))
        return true;
    f.lost = true;
    const int64_t size = sys::SizeOf(handle);
    if (size >= 0) f.end = size;
    return false;
}

// Takes a write that continues the gathered bytes upwards (it starts where
// they end) or downwards (it ends where they start), or starts them anew
// when nothing is pending. False: the write must go out by itself.
bool Gather(BufferedFile &f, const void *buffer, size_t n) {
    if (n >= kGatherBytes) return false;
    if (f.gathered == nullptr) {
        f.gathered = PageAlignedBlock(kGatherBytes, f.gatherBlock);
        if (f.gathered == nullptr) return false;
    }
    const int64_t size = static_cast<int64_t>(n);
    size_t to;  // where in the buffer the write's bytes go
    if (f.pending == 0) {
        to = f.gatherAt = f.downwards ? kGatherBytes - n : 0;
        f.gatherStart = f.position;
    } else if (f.position == f.gatherStart + static_cast<int64_t>(f.pending)) {
        f.downwards = false;
        if (f.gatherAt + f.pending + n > kGatherBytes) return false;
        to = f.gatherAt + f.pending;
    } else if (f.position + size == f.gatherStart) {
        f.downwards = true;
        if (f.gatherAt < n) return false;
        to = f.gatherAt -= n;
        f.gatherStart = f.position;
    } else {
        return false;
    }
    std::memcpy(f.gathered + to, buffer, n);
    f.pending += n;
    return true;
}

// ---- Read buffers (reader without writers) ----------------------------------

ReadBuffer *BufferHolding(BufferedFile &f, int64_t at) {
    for (ReadBuffer &w : f.readBuffers) {
        if (w.length != 0 && at >= w.start && at - w.start < static_cast<int64_t>(w.length))
            return &w;
    }
    return nullptr;
}

void DropReadBuffers(BufferedFile &f) {
    for (ReadBuffer &w : f.readBuffers) w.length = 0;
}

// Where a read buffer around [at, at + want) starts, its edges on pages. A read
// just below a read buffer continues a stream going downwards (the loader reads
// rows from the top of the image down), so the new read buffer ends at the
// read; any other starts there.
int64_t ReadBufferStart(const BufferedFile &f, int64_t at, size_t want) {
    constexpr int64_t size = static_cast<int64_t>(kReadBufferBytes);
    const int64_t reach = at + static_cast<int64_t>(want) + size;
    bool downwards = false;
    for (const ReadBuffer &w : f.readBuffers) {
        if (w.length != 0 && w.start > at && w.start <= reach) downwards = true;
    }
    const int64_t floor = at / kAlign * kAlign;
    if (!downwards) return floor;
    int64_t stop = (at + static_cast<int64_t>(want) + kAlign - 1) / kAlign * kAlign;
    if (stop > f.end) stop = f.end;
    const int64_t start = Max(0, stop - size);
    return start > at ? floor : start;
}

// Fills the least recently used read buffer with file bytes around [at, at +
// want). kFilled, or why not.
enum class Fill { kFilled, kNoMemory, kFailed };

Fill FillReadBuffer(BufferedFile &f, int32_t handle, int64_t at, size_t want, ReadBuffer *&out) {
    ReadBuffer *victim = &f.readBuffers[0];
    for (ReadBuffer &w : f.readBuffers) {
        if (w.lastUse < victim->lastUse) victim = &w;
    }
    if (victim->bytes == nullptr) {
        victim->bytes = PageAlignedBlock(kReadBufferBytes, victim->block);
        if (victim->bytes == nullptr) return Fill::kNoMemory;
    }
    const int64_t start = ReadBufferStart(f, at, want);
    int64_t length = f.end - start;
    if (length > static_cast<int64_t>(kReadBufferBytes)) length = kReadBufferBytes;
    victim->length = 0;
    const int32_t got = sys::ReadAt(handle, victim->bytes, static_cast<size_t>(length), start);
    if (got < 0) return Fill::kFailed;
    victim->start = start;
    victim->length = static_cast<size_t>(got);
    out = victim;
    return Fill::kFilled;
}

int32_t DirectRead(BufferedFile &f, int32_t handle, void *buffer, size_t n) {
    const int32_t got = sys::ReadAt(handle, buffer, n, f.position);
    if (got > 0) f.position += got;
    return got;
}

int32_t BufferedReadAhead(BufferedFile &f, int32_t handle, void *buffer, size_t n) {
    if (f.position >= f.end) return 0;
    if (static_cast<int64_t>(n) > f.end - f.position)
        n = static_cast<size_t>(f.end - f.position);
    // A read that would push the other streams out of the read buffers goes by
    // itself.
    if (n >= kReadBufferBytes / 2) return DirectRead(f, handle, buffer, n);
    auto *to = static_cast<unsigned char *>(buffer);
    size_t done = 0;
    while (done < n) {
        ReadBuffer *w = BufferHolding(f, f.position);
        if (w == nullptr) {
            const Fill filled = FillReadBuffer(f, handle, f.position, n - done, w);
            if (filled == Fill::kNoMemory) {
                const int32_t got = DirectRead(f, handle, to + done, n - done);
                if (got < 0) return done > 0 ? static_cast<int32_t>(done) : -1;
                return static_cast<int32_t>(done) + got;
            }
            if (filled == Fill::kFailed) return done > 0 ? static_cast<int32_t>(done) : -1;
            // The file is shorter than it was: a writer outside this
            // system's sharing cut it. Give what there is; the caller sees
            // a short read.
            if (BufferHolding(f, f.position) != w) break;
        }
        w->lastUse = ++f.uses;
        const size_t offset = static_cast<size_t>(f.position - w->start);
        size_t take = w->length - offset;
        if (take > n - done) take = n - done;
        std::memcpy(to + done, w->bytes + offset, take);
        done += take;
        f.position += static_cast<int64_t>(take);
    }
    return static_cast<int32_t>(done);
}

}  // namespace

void BufferedInit(BufferedFile &file, FileCache cache, int64_t size) {
    std::memset(&file, 0, sizeof file);
    file.cache = cache;
    file.end = size;
}

int32_t BufferedRead(BufferedFile &f, int32_t handle, void *buffer, size_t n) {
    if (f.cache == FileCache::kReadBuffers) return BufferedReadAhead(f, handle, buffer, n);
    if (!Flush(f, handle)) return -1;
    return DirectRead(f, handle, buffer, n);
}

int32_t BufferedWrite(BufferedFile &f, int32_t handle, const void *buffer, size_t n) {
    if (f.cache == FileCache::kGather) {
        if (!Gather(f, buffer, n)) {
            if (!Flush(f, handle)) return -1;
            if (!Gather(f, buffer, n)) {
                const int32_t put = sys::WriteAt(handle, buffer, n, f.position);
                if (put < 0) return -1;
                f.position += put;
                f.end = Max(f.end, f.position);
                return put;
            }
        }
        f.position += static_cast<int64_t>(n);
        f.end = Max(f.end, f.position);
        return static_cast<int32_t>(n);
    }
    const int32_t put = sys::WriteAt(handle, buffer, n, f.position);
    if (put < 0) return -1;
    // A reader's handle refuses writes; should one go, the read buffers are stale.
    if (f.cache == FileCache::kReadBuffers && put > 0) {
        DropReadBuffers(f);
        f.end = Max(f.end, f.position + put);
    }
    f.position += put;
    return put;
}

bool BufferedTruncateHere(BufferedFile &f, int32_t handle) {
    if (!Flush(f, handle)) return false;
    if (!sys::Resize(handle, f.position)) return false;
    if (f.cache == FileCache::kReadBuffers) DropReadBuffers(f);
    f.end = f.position;
    return true;
}

int64_t BufferedSeek(BufferedFile &f, int32_t handle, int64_t offset, SeekOrigin origin) {
    int64_t base = f.position;
    if (origin == kSeekBegin) {
        base = 0;
    } else if (origin == kSeekEnd) {
        if (f.cache == FileCache::kPositionOnly) {
            base = sys::SizeOf(handle);
            if (base < 0) return -1;
        } else {
            base = f.end;
        }
    }
    // As the system refuses it, a seek before the start moves nothing.
    if (base + offset < 0) return -1;
    f.position = base + offset;
    return f.position;
}

bool BufferedRelease(BufferedFile &f, int32_t handle) {
    const bool stored = Flush(f, handle) && !f.lost;
    BufferedDiscard(f);
    return stored;
}

void BufferedDiscard(BufferedFile &f) {
    HeapFree(f.gatherBlock);
    f.gathered = nullptr;
    f.gatherBlock = nullptr;
    for (ReadBuffer &w : f.readBuffers) {
        HeapFree(w.block);
        w.bytes = nullptr;
        w.block = nullptr;
        w.length = 0;
    }
}

}  // namespace plat
