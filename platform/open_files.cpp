// The files this layer opens, the same on every system. Those handles never
// leave the module, so only the calls below move them: a regular file's
// record keeps its position and caches its I/O (platform/buffered_file.h),
// and every read and write goes where that position says. A handle that is
// not listed, such as the one a host opened and handed to the probe, goes
// straight to the system.
//
// Records come from the module heap, so a test that fails allocations
// reaches these too; without memory an open fails.
#include <climits>

#include "platform/open_files.h"

namespace plat {
namespace {

// Records are found through buckets by handle, each bucket under a lock of
// its own and on its own cache line: the calls of threads on different
// files then share no lock and no written line, where one table lock made
// every row read of every thread wait in turn. A bucket's list changes only
// under the table lock and the bucket's lock together, so either one holds
// it still: a call on a handle takes only its bucket's, and an open, which
// must see every record (sharing), takes only the table's.
struct alignas(64) Bucket {
    OpenRecord *first;  // newest first
};
Bucket gBuckets[sys::kBuckets];

FileCache CacheFor(uint32_t access, uint32_t share) {
    if ((access & kAccessWrite) && share == 0) return FileCache::kGather;
    if (!(access & kAccessWrite) && !(share & kShareWrite)) return FileCache::kReadBuffers;
    return FileCache::kPositionOnly;
}

// A record that no longer holds a handle: its gathered bytes are not
// written (the number may be another file's by now).
void Release(OpenRecord *rec) {
    if (AtomicDecrement(&rec->refs) != 0) return;
    BufferedDiscard(rec->file);
    sys::LockFree(rec->lock);
    HeapFree(rec);
}

// Takes the record of `handle` out of its bucket; the caller inherits the
// table's reference. Under the table lock.
OpenRecord *Unlink(int32_t handle) {
    const uint32_t bucket = sys::BucketIndex(handle);
    sys::BucketTake(bucket);
    OpenRecord **link = &gBuckets[bucket].first;
    while (*link != nullptr && (*link)->handle != handle) link = &(*link)->next;
    OpenRecord *rec = *link;
    if (rec != nullptr) {
        *link = rec->next;
        rec->next = nullptr;
    }
    sys::BucketGive(bucket);
    return rec;
}

// Under the table lock.
void Link(OpenRecord *rec) {
    const uint32_t bucket = sys::BucketIndex(rec->handle);
    sys::BucketTake(bucket);
    rec->next = gBuckets[bucket].first;
    gBuckets[bucket].first = rec;
    sys::BucketGive(bucket);
}

// A regular file's record, locked for one operation; not found for any
// other handle. Found by searching its bucket, never by following the
// handle. The record's lock is taken while the bucket is held, so a close
// (which unlinks it first, then waits for its lock) cannot free it
// meanwhile; only a caller that must wait for the lock, because another
// thread is using the same handle, holds a reference while it waits outside
// the bucket's lock.
class Locked {
public:
    explicit Locked(int32_t handle) {
        const uint32_t bucket = sys::BucketIndex(handle);
        sys::BucketTake(bucket);
        OpenRecord *rec = gBuckets[bucket].first;
        while (rec != nullptr && rec->handle != handle) rec = rec->next;
        if (rec == nullptr || !rec->regular) {
            sys::BucketGive(bucket);
            return;
        }
        if (sys::LockTry(rec->lock)) {
            sys::BucketGive(bucket);
        } else {
            AtomicIncrement(&rec->refs);
            sys::BucketGive(bucket);
            sys::LockTake(rec->lock);
            held_ = true;
        }
        rec_ = rec;
    }
    ~Locked() {
        if (rec_ == nullptr) return;
        sys::LockGive(rec_->lock);
        if (held_) Release(rec_);
    }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
    bool found() const { return rec_ != nullptr; }
    bool closed() const { return rec_->closed; }
    BufferedFile &file() { return rec_->file; }

private:
    OpenRecord *rec_ = nullptr;
    bool held_ = false;  // a reference of ours, taken to wait
};

// The result is signed 32-bit; a larger request reads or writes in part.
uint32_t Clamp(uint32_t count) { return count > INT32_MAX ? INT32_MAX : count; }

}  // namespace

int32_t FileOpen(const char *name, uint32_t access, uint32_t share,
                 FileDisposition disposition, bool readOnlyAttribute) {
    if (name == nullptr || (access & (kAccessRead | kAccessWrite)) == 0) return -1;
    auto *rec = static_cast<OpenRecord *>(HeapAllocZero(sizeof(OpenRecord)));
    if (rec == nullptr) return -1;
    if (!sys::LockInit(rec->lock)) {
        HeapFree(rec);
        return -1;
    }
    sys::Opened opened{};
    if (!sys::Open(name, access, share, disposition, readOnlyAttribute, opened)) {
        sys::LockFree(rec->lock);
        HeapFree(rec);
        return -1;
    }
    rec->handle = opened.handle;
    rec->refs = 1;
    rec->access = access;
    rec->share = share;
    rec->id = opened.id;
    rec->regular = opened.regular;

    sys::TableTake();
    const bool admitted = sys::Admit(name, opened, access, share, disposition,
                                         sys::Listed(gBuckets, sys::kBuckets));
    if (admitted) {
        BufferedInit(rec->file, CacheFor(access, share), opened.size);
        // A record left by a handle that someone closed behind the layer's
        // back, whose number the system has handed out again, gives way.
        OpenRecord *stale = Unlink(opened.handle);
        Link(rec);
        if (stale != nullptr) Release(stale);
    }
    sys::TableGive();
    if (!admitted) {
        sys::Close(opened.handle);
        sys::LockFree(rec->lock);
        HeapFree(rec);
        return -1;
    }
    return opened.handle;
}

int32_t FileRead(int32_t handle, void *buffer, uint32_t count) {
    if (handle < 0) return -1;
    Locked rec(handle);
    if (!rec.found()) return sys::PlainRead(handle, buffer, Clamp(count));
    if (rec.closed()) return -1;
    return BufferedRead(rec.file(), handle, buffer, Clamp(count));
}

int32_t FileWrite(int32_t handle, const void *buffer, uint32_t count) {
    if (handle < 0) return -1;
    Locked rec(handle);
    if (!rec.found()) return sys::PlainWrite(handle, buffer, Clamp(count));
    if (rec.closed()) return -1;
    return BufferedWrite(rec.file(), handle, buffer, Clamp(count));
}

bool FileTruncateHere(int32_t handle) {
    if (handle < 0) return false;
    Locked rec(handle);
    if (!rec.found()) return sys::PlainTruncateHere(handle);
    if (rec.closed()) return false;
    return BufferedTruncateHere(rec.file(), handle);
}

int32_t FileSeek(int32_t handle, int32_t offset, SeekOrigin origin) {
    if (handle < 0) return -1;
    {
        Locked rec(handle);
        if (rec.found()) {
            if (rec.closed()) return -1;
            const int64_t pos = BufferedSeek(rec.file(), handle, offset, origin);
            return pos < 0 ? -1 : ReportedPosition(pos);
        }
    }
    return sys::PlainSeek(handle, offset, origin);
}

// -1 would be the current-process pseudo-handle on Windows, which "closes"
// happily; no handle is negative.
int32_t FileClose(int32_t handle) {
    if (handle < 0) return -1;
    sys::TableTake();
    OpenRecord *rec = Unlink(handle);
    sys::TableGive();
    if (rec == nullptr) return sys::CloseUnlisted(handle);
    sys::LockTake(rec->lock);
    rec->closed = true;
    const bool stored = !rec->regular || BufferedRelease(rec->file, handle);
    const bool closed = sys::Close(handle);
    sys::LockGive(rec->lock);
    Release(rec);
    return stored && closed ? 0 : -1;
}

}  // namespace plat
