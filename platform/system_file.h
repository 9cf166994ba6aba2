// The few calls under the open-file table that each system supplies
// (platform/posix/file.cpp, platform/win32/file.cpp). The table
// (platform/open_files.cpp) and the buffered files (platform/buffered_file.cpp)
// call them; a system file knows only its own calls, never their callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "platform/platform.h"

namespace plat {
namespace sys {

// A lock of the system's own, for one record: opaque here, and large enough
// for either system's.
struct Lock {
    alignas(8) unsigned char bytes[48];
};
// The system's lock object inside a Lock.
template <typename SystemLock>
SystemLock *LockAs(Lock &lock) {
    static_assert(sizeof(SystemLock) <= sizeof lock.bytes && alignof(SystemLock) <= alignof(Lock),
                  "a record's lock holds the system's");
    return reinterpret_cast<SystemLock *>(lock.bytes);
}
bool LockInit(Lock &lock);
void LockFree(Lock &lock);
void LockTake(Lock &lock);
bool LockTry(Lock &lock);  // takes it only if that needs no wait
void LockGive(Lock &lock);
// The table's own lock, taken by opens and closes, and one lock for each
// bucket of records, taken by every call on a handle of that bucket; all
// ready from the start (no constructor to run). Order: table, bucket,
// record.
void TableTake();
void TableGive();
constexpr uint32_t kBuckets = 64;
// Handles that are open at once fall in different buckets (POSIX numbers
// descriptors upwards from the lowest free one; Windows its handles in
// steps of 4).
uint32_t BucketIndex(int32_t handle);
void BucketTake(uint32_t bucket);
void BucketGive(uint32_t bucket);

// Which file a handle reaches, where the system must be told (POSIX: its
// device and inode, for the sharing it carries out itself).
struct FileId {
    uint64_t device;
    uint64_t inode;
};

struct Opened {
    int32_t handle;
    bool regular;  // a disk file with offsets: positioned and cached here
    int64_t size;  // its length once open
    FileId id;
};

// How one handle the table lists was opened.
struct Sharing {
    FileId id;
    uint32_t access;
    uint32_t share;
};

// The handles the table lists, bucket by bucket, newest first, as Admit
// reads them: made where the table calls Admit, from its own buckets (each
// with `first`, records with `next`, `id`, `access` and `share`), so a
// system file never sees a record.
class Listed {
public:
    template <typename Bucket>
    Listed(const Bucket *buckets, uint32_t count)
        : buckets_(buckets), count_(count), step_(Step<Bucket>) {}
    // The next handle's sharing; false after the last.
    bool Next(Sharing &out) { return step_(*this, out); }

private:
    template <typename Bucket>
    static bool Step(Listed &self, Sharing &out) {
        const auto *buckets = static_cast<const Bucket *>(self.buckets_);
        using Record = std::remove_pointer_t<decltype(Bucket::first)>;
        const auto *rec = static_cast<const Record *>(self.at_);
        while (rec == nullptr) {
            if (self.bucket_ == self.count_) return false;
            rec = buckets[self.bucket_++].first;
        }
        out = Sharing{rec->id, rec->access, rec->share};
        self.at_ = rec->next;
        return true;
    }
    const void *buckets_;
    uint32_t count_;
    uint32_t bucket_ = 0;
    const void *at_ = nullptr;
    bool (*step_)(Listed &self, Sharing &out);
};

// Opens as the disposition says, with the system's sharing where it has
// one; false on failure. A cut that the system cannot make atomically with
// its sharing check waits for Admit.
bool Open(const char *name, uint32_t access, uint32_t share, FileDisposition disposition,
          bool readOnlyAttribute, Opened &out);
// Under the table lock, before the new handle is listed beside `listed`:
// whether it may stay open, with whatever the system still owes the open
// (POSIX: the sharing check against the listed handles and other
// processes, then the cut, which sets `opened.size`). False: the caller
// closes it.
bool Admit(const char *name, Opened &opened, uint32_t access, uint32_t share,
           FileDisposition disposition, Listed listed);
bool Close(int32_t handle);

// Regular files, at explicit offsets.
// Bytes read, 0 at or past the end, -1 on failure.
int32_t ReadAt(int32_t handle, void *buffer, size_t n, int64_t offset);
// Bytes stored: all of them unless the device refused some; -1 on failure.
int32_t WriteAt(int32_t handle, const void *buffer, size_t n, int64_t offset);
bool Resize(int32_t handle, int64_t length);
int64_t SizeOf(int32_t handle);  // -1 on failure

// Every other handle (a host's, a device), at the handle's own position.
int32_t PlainRead(int32_t handle, void *buffer, uint32_t n);
int32_t PlainWrite(int32_t handle, const void *buffer, uint32_t n);
bool PlainTruncateHere(int32_t handle);
int32_t PlainSeek(int32_t handle, int32_t offset, SeekOrigin origin);
// A handle not in the table: 0 or -1.
int32_t CloseUnlisted(int32_t handle);

}  // namespace sys

// What a seek reports: the low 32 bits, as SetFilePointer without its high
// word does.
inline int32_t ReportedPosition(int64_t position) {
    return static_cast<int32_t>(static_cast<uint32_t>(position));
}

}  // namespace plat
