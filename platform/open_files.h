// The one table of the files this layer opens (platform/open_files.cpp) and
// the few system calls under it that each system supplies
// (platform/<os>/file.cpp). The table finds a handle's record in its
// bucket, counts its users, serialises its operations and keeps its
// position and caches (platform/buffered_file.h); a system file knows only
// its own calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/buffered_file.h"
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

}  // namespace sys

// One handle this layer opened. Listed in its bucket while open.
struct OpenRecord {
    OpenRecord *next;  // in the bucket: changed under the table and bucket locks
    int32_t handle;
    volatile int32_t refs;  // the table's own while listed, plus one per caller
                            // that waits for `lock`
    uint32_t access;
    uint32_t share;
    sys::FileId id;
    bool regular;
    sys::Lock lock;  // serialises the handle's operations
    bool closed;     // under `lock`: a caller that waited finds the handle gone
    BufferedFile file;
};

// The newest record of a bucket, for a walk over every listed record; under
// the table lock (or the bucket's).
const OpenRecord *ListedFirst(uint32_t bucket);

namespace sys {

// Opens as the disposition says, with the system's sharing where it has
// one; false on failure. A cut that the system cannot make atomically with
// its sharing check waits for Admit.
bool Open(const char *name, uint32_t access, uint32_t share, FileDisposition disposition,
          bool readOnlyAttribute, Opened &out);
// Under the table lock, before the new handle is listed: whether it may
// stay open, with whatever the system still owes the open (POSIX: the
// sharing check against the listed handles and other processes, then the
// cut, which sets `opened.size`). False: the caller closes it.
bool Admit(const char *name, Opened &opened, uint32_t access, uint32_t share,
           FileDisposition disposition);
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
}  // namespace plat
