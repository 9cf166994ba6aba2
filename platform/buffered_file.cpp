#include "platform/buffered_file.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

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
    block = std::malloc(size + kPage);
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
    if (sys::WriteAt(handle, f.gathered, n, f.gatherStart, &f.pointer) == static_cast<int32_t>(n))
        return true;
    f.lost = true;
    const int64_t size = sys::SizeOf(handle);
    if (size >= 0) f.end = size;
    return false;
}

// Takes a write that continues the gathered bytes, or starts them anew when
// nothing is pending. False: the write must go out by itself.
bool Gather(BufferedFile &f, const void *buffer, size_t n) {
    if (n >= kGatherBytes) return false;
    if (f.pending != 0 &&
        (f.position != f.gatherStart + static_cast<int64_t>(f.pending) ||
         f.pending + n > kGatherBytes))
        return false;
    if (f.gathered == nullptr) {
        f.gathered = PageAlignedBlock(kGatherBytes, f.gatherBlock);
        if (f.gathered == nullptr) return false;
    }
    if (f.pending == 0) f.gatherStart = f.position;
    std::memcpy(f.gathered + f.pending, buffer, n);
    f.pending += n;
    return true;
}

// ---- Read windows (reader without writers) ----------------------------------

#if defined(FLT_TESTING)
std::atomic<size_t> gViewBytes{0};
std::atomic<long> gViewsMapped{0};
std::atomic<long> gMapCalls{0};
std::atomic<long> gMapFailAt{0};
std::atomic<bool> gSpoilNextCopy{false};
std::atomic<long> gCopiesShort{0};

// Whether the test wants this mapping call (of the file or of a view) to fail.
bool MapFails() {
    const long at = gMapFailAt.load();
    return gMapCalls.fetch_add(1) + 1 == at;
}
#else
constexpr bool MapFails() { return false; }
#endif

void Unmap(ReadWindow &w) {
    if (w.view == nullptr) return;
    sys::UnmapView(w.view);
    w.view = nullptr;
    w.length = 0;
}

ReadWindow *WindowHolding(BufferedFile &f, int64_t at) {
    for (ReadWindow &w : f.windows) {
        if (w.length != 0 && at >= w.start && at - w.start < static_cast<int64_t>(w.length))
            return &w;
    }
    return nullptr;
}

void DropWindows(BufferedFile &f) {
    for (ReadWindow &w : f.windows) {
        Unmap(w);
        w.length = 0;
    }
}

// Copies a window's bytes; false if a view's device failed under the copy.
// The handle then maps nothing again: its reads go to the file, which
// reports the device's error as it would without views.
bool CopyOut(BufferedFile &f, const ReadWindow &w, size_t offset, unsigned char *to, size_t n) {
    if (w.view == nullptr) {
        std::memcpy(to, w.bytes + offset, n);
        return true;
    }
#if defined(FLT_TESTING)
    if (gSpoilNextCopy.exchange(false)) sys::SpoilViewPage(w.view + offset + n - 1);
#endif
    if (sys::CopyFromView(to, w.view + offset, n) == 0) return true;
#if defined(FLT_TESTING)
    gCopiesShort.fetch_add(1);
#endif
    DropWindows(f);
    sys::UnmapFile(f.mapping);
    f.mapping = nullptr;
    f.views = FileViews::kNone;
    return false;
}

// Whether the windows are views, mapping the file on first use. An empty
// file has nothing to map.
bool Views(BufferedFile &f, int32_t handle) {
    if (f.views == FileViews::kUntried) {
        size_t granularity = 0;
        f.mapping = f.end > 0 && !MapFails() ? sys::MapFile(handle, granularity) : nullptr;
        f.views = f.mapping != nullptr && granularity != 0 ? FileViews::kMapped : FileViews::kNone;
        if (f.views == FileViews::kNone) {
            if (f.mapping != nullptr) sys::UnmapFile(f.mapping);
            f.mapping = nullptr;
            return false;
        }
        size_t want = kViewBytes;
#if defined(FLT_TESTING)
        if (gViewBytes.load() != 0) want = gViewBytes.load();
#endif
        f.granularity = granularity;
        f.viewBytes = (want + granularity - 1) / granularity * granularity;
    }
    return f.views == FileViews::kMapped;
}

// Where a window of `size` bytes around [at, at + want) starts, its edges
// multiples of `align`. A read just below a window continues a stream going
// downwards (the loader reads rows from the top of the image down), so the
// new window ends at the read; any other starts there.
// `size` is a multiple of `align`; a view's start must be one too (`exact`).
int64_t WindowStart(const BufferedFile &f, int64_t at, size_t want, int64_t size, int64_t align,
                    bool exact) {
    const int64_t reach = at + static_cast<int64_t>(want) + size;
    bool downwards = false;
    for (const ReadWindow &w : f.windows) {
        if (w.length != 0 && w.start > at && w.start <= reach) downwards = true;
    }
    const int64_t floor = at / align * align;
    if (!downwards) return floor;
    int64_t stop = (at + static_cast<int64_t>(want) + align - 1) / align * align;
    if (stop > f.end) stop = exact ? (f.end + align - 1) / align * align : f.end;
    const int64_t start = Max(0, stop - size);
    return start > at ? floor : start;
}

// Fills the least recently used window with file bytes around [at, at +
// want): a mapped view where there are views, else a buffer read from the
// file. 1: filled; 0: no memory; -1: the read failed.
int FillWindow(BufferedFile &f, int32_t handle, int64_t at, size_t want, ReadWindow *&out) {
    ReadWindow *victim = &f.windows[0];
    for (ReadWindow &w : f.windows) {
        if (w.lastUse < victim->lastUse) victim = &w;
    }
    if (Views(f, handle)) {
        const int64_t size = static_cast<int64_t>(f.viewBytes);
        const int64_t start =
            WindowStart(f, at, want, size, static_cast<int64_t>(f.granularity), true);
        int64_t length = f.end - start;
        if (length > size) length = size;
        Unmap(*victim);
        victim->length = 0;
        const unsigned char *view =
            MapFails() ? nullptr : sys::MapView(f.mapping, start, static_cast<size_t>(length));
        if (view != nullptr) {
#if defined(FLT_TESTING)
            gViewsMapped.fetch_add(1);
#endif
            victim->view = view;
            victim->start = start;
            victim->length = static_cast<size_t>(length);
            out = victim;
            return 1;
        }
        // No room for a view (a host's address space is full): buffers.
        f.views = FileViews::kNone;
    }
    if (victim->bytes == nullptr) {
        victim->bytes = PageAlignedBlock(kWindowBytes, victim->block);
        if (victim->bytes == nullptr) return 0;
    }
    const int64_t size = static_cast<int64_t>(kWindowBytes);
    const int64_t start = WindowStart(f, at, want, size, kAlign, false);
    int64_t length = f.end - start;
    if (length > size) length = size;
    Unmap(*victim);
    victim->length = 0;
    const int32_t got =
        sys::ReadAt(handle, victim->bytes, static_cast<size_t>(length), start, &f.pointer);
    if (got < 0) return -1;
    victim->start = start;
    victim->length = static_cast<size_t>(got);
    out = victim;
    return 1;
}

int32_t DirectRead(BufferedFile &f, int32_t handle, void *buffer, size_t n) {
    const int32_t got = sys::ReadAt(handle, buffer, n, f.position, &f.pointer);
    if (got > 0) f.position += got;
    return got;
}

int32_t WindowRead(BufferedFile &f, int32_t handle, void *buffer, size_t n) {
    if (f.position >= f.end) return 0;
    if (static_cast<int64_t>(n) > f.end - f.position)
        n = static_cast<size_t>(f.end - f.position);
    // A read that would push the other streams out of the windows goes by
    // itself.
    const size_t large = Views(f, handle) ? f.viewBytes : kWindowBytes / 2;
    if (n >= large) return DirectRead(f, handle, buffer, n);
    auto *to = static_cast<unsigned char *>(buffer);
    size_t done = 0;
    while (done < n) {
        ReadWindow *w = WindowHolding(f, f.position);
        if (w == nullptr) {
            const int filled = FillWindow(f, handle, f.position, n - done, w);
            if (filled == 0) {
                const int32_t got = DirectRead(f, handle, to + done, n - done);
                if (got < 0) return done > 0 ? static_cast<int32_t>(done) : -1;
                return static_cast<int32_t>(done) + got;
            }
            if (filled < 0) return done > 0 ? static_cast<int32_t>(done) : -1;
            // The file is shorter than it was: someone outside the module
            // cut it. Give what there is.
            if (WindowHolding(f, f.position) != w) break;
        }
        w->lastUse = ++f.uses;
        const size_t offset = static_cast<size_t>(f.position - w->start);
        size_t take = w->length - offset;
        if (take > n - done) take = n - done;
        if (!CopyOut(f, *w, offset, to + done, take)) continue;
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
    if (f.cache == FileCache::kWindows) return WindowRead(f, handle, buffer, n);
    if (!Flush(f, handle)) return -1;
    return DirectRead(f, handle, buffer, n);
}

int32_t BufferedWrite(BufferedFile &f, int32_t handle, const void *buffer, size_t n) {
    if (f.cache == FileCache::kGather) {
        if (!Gather(f, buffer, n)) {
            if (!Flush(f, handle)) return -1;
            if (!Gather(f, buffer, n)) {
                const int32_t put = sys::WriteAt(handle, buffer, n, f.position, &f.pointer);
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
    const int32_t put = sys::WriteAt(handle, buffer, n, f.position, &f.pointer);
    if (put < 0) return -1;
    // A reader's handle refuses writes; should one go, the windows are stale.
    if (f.cache == FileCache::kWindows && put > 0) {
        DropWindows(f);
        f.end = Max(f.end, f.position + put);
    }
    f.position += put;
    return put;
}

bool BufferedTruncateHere(BufferedFile &f, int32_t handle) {
    if (!Flush(f, handle)) return false;
    if (!sys::TruncateAt(handle, f.position, &f.pointer)) return false;
    if (f.cache == FileCache::kWindows) DropWindows(f);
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
    std::free(f.gatherBlock);
    f.gathered = nullptr;
    f.gatherBlock = nullptr;
    for (ReadWindow &w : f.windows) {
        Unmap(w);
        std::free(w.block);
        w.bytes = nullptr;
        w.block = nullptr;
        w.length = 0;
    }
    if (f.mapping != nullptr) sys::UnmapFile(f.mapping);
    f.mapping = nullptr;
    // A released file maps nothing again.
    f.views = FileViews::kNone;
}

#if defined(FLT_TESTING)
void BufferedSetViewBytes(size_t bytes) { gViewBytes.store(bytes); }
long BufferedViewsMapped() { return gViewsMapped.load(); }
void BufferedSpoilNextViewCopy() { gSpoilNextCopy.store(true); }
long BufferedViewCopiesShort() { return gCopiesShort.load(); }
void BufferedFailMapNth(long n) {
    gMapCalls.store(0);
    gMapFailAt.store(n);
}
#endif

}  // namespace plat
