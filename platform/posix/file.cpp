// POSIX calls under the open-file table (platform/open_files.cpp), with
// Windows-style sharing: every open is checked against the table's handles
// of the same (device, inode) and must be compatible with all of them. Open
// file description locks carry exclusive and read-shared opens to other
// processes that take them too; a program that does not can still write
// the file.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/system_file.h"

namespace plat {
namespace {

pthread_mutex_t *Mutex(sys::Lock &lock) { return sys::LockAs<pthread_mutex_t>(lock); }

pthread_mutex_t gTableLock = PTHREAD_MUTEX_INITIALIZER;
// Each on a cache line of its own: a thread's calls write only its bucket's.
struct alignas(64) BucketLock {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
};
BucketLock gBucketLocks[sys::kBuckets];

bool Admits(uint32_t share, uint32_t access) {
    if ((access & kAccessRead) && !(share & kShareRead)) return false;
    if ((access & kAccessWrite) && !(share & kShareWrite)) return false;
    return true;
}

// Windows semantics: each side's access must be allowed by the other's share.
bool CompatibleWithOpenHandles(sys::Listed listed, const sys::FileId &id, uint32_t access,
                               uint32_t share) {
    for (sys::Sharing other; listed.Next(other);) {
        if (other.id.device != id.device || other.id.inode != id.inode) continue;
        if (!Admits(other.share, access) || !Admits(share, other.access)) return false;
    }
    return true;
}

// Other processes: a write lock for an exclusive writer, a read lock for a
// read-shared reader. Only a lock held elsewhere refuses the open; a file
// system without these locks does not.
bool LockAgainstOtherProcesses(int fd, uint32_t access, uint32_t share) {
#if defined(F_OFD_SETLK)
    short type;
    if (share == 0 && (access & kAccessWrite)) {
        type = F_WRLCK;
    } else if ((share & kShareRead) && !(share & kShareWrite) && (access & kAccessRead)) {
        type = F_RDLCK;
    } else {
        return true;
    }
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
    return errno != EAGAIN && errno != EACCES;
#else
    (void)fd;
    (void)access;
    (void)share;
    return true;
#endif
}

int OpenFlags(uint32_t access) {
    if ((access & kAccessRead) && (access & kAccessWrite)) return O_RDWR;
    if (access & kAccessWrite) return O_WRONLY;
    return O_RDONLY;
}

// One read; at `offset`, or at the descriptor's own position when that is
// negative.
int32_t ReadOnce(int32_t handle, void *buffer, size_t n, int64_t offset) {
    ssize_t got;
    do {
        got = offset < 0 ? ::read(handle, buffer, n)
                         : ::pread(handle, buffer, n, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    return got < 0 ? -1 : static_cast<int32_t>(got);
}

// Synchronous like WriteFile: all of it unless the device refuses; placed
// as ReadOnce places its read.
int32_t WriteAll(int32_t handle, const void *buffer, size_t n, int64_t offset) {
    size_t done = 0;
    while (done < n) {
        const char *from = static_cast<const char *>(buffer) + done;
        const ssize_t put =
            offset < 0 ? ::write(handle, from, n - done)
                       : ::pwrite(handle, from, n - done,
                                  static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (put < 0) {
            if (errno == EINTR) continue;
            if (done == 0) return -1;
            break;
        }
        if (put == 0) break;
        done += static_cast<size_t>(put);
    }
    return static_cast<int32_t>(done);
}

}  // namespace

namespace sys {

bool LockInit(Lock &lock) { return pthread_mutex_init(Mutex(lock), nullptr) == 0; }
void LockFree(Lock &lock) { pthread_mutex_destroy(Mutex(lock)); }
void LockTake(Lock &lock) { pthread_mutex_lock(Mutex(lock)); }
bool LockTry(Lock &lock) { return pthread_mutex_trylock(Mutex(lock)) == 0; }
void LockGive(Lock &lock) { pthread_mutex_unlock(Mutex(lock)); }
void TableTake() { pthread_mutex_lock(&gTableLock); }
void TableGive() { pthread_mutex_unlock(&gTableLock); }
uint32_t BucketIndex(int32_t handle) { return static_cast<uint32_t>(handle) % kBuckets; }
void BucketTake(uint32_t bucket) { pthread_mutex_lock(&gBucketLocks[bucket].mutex); }
void BucketGive(uint32_t bucket) { pthread_mutex_unlock(&gBucketLocks[bucket].mutex); }

// Never O_TRUNC: sharing is checked (in Admit) before anything is cut.
bool Open(const char *name, uint32_t access, uint32_t, FileDisposition disposition,
          bool readOnlyAttribute, Opened &out) {
    int flags = OpenFlags(access) | O_CLOEXEC;
    if (disposition == kCreateAlways) flags |= O_CREAT;
    const mode_t mode = readOnlyAttribute ? 0444 : 0666;
    int fd;
    do {
        fd = ::open(name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat st;
    // A directory opens read-only on POSIX; CreateFileA refuses it.
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || fd > INT32_MAX) {
        ::close(fd);
        return false;
    }
    out.handle = fd;
    out.regular = S_ISREG(st.st_mode);
    out.size = static_cast<int64_t>(st.st_size);
    out.id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return true;
}

bool Admit(const char *name, Opened &opened, uint32_t access, uint32_t share,
           FileDisposition disposition, Listed listed) {
    if (!CompatibleWithOpenHandles(listed, opened.id, access, share) ||
        !LockAgainstOtherProcesses(opened.handle, access, share))
        return false;
    if (disposition == kTruncateExisting && !(access & kAccessWrite)) return false;
    if (disposition == kOpenExisting || opened.size == 0) return true;
    bool cut;
    if (access & kAccessWrite) {
        cut = ftruncate(opened.handle, 0) == 0;
    } else {
        // CREATE_ALWAYS replaces the file even for a reader.
        cut = ::truncate(name, 0) == 0;
    }
    if (cut) opened.size = 0;
    return cut;
}

bool Close(int32_t handle) { return ::close(handle) == 0; }

// pread and pwrite name their offset at no extra cost.
int32_t ReadAt(int32_t handle, void *buffer, size_t n, int64_t offset) {
    return ReadOnce(handle, buffer, n, offset);
}

int32_t WriteAt(int32_t handle, const void *buffer, size_t n, int64_t offset) {
    return WriteAll(handle, buffer, n, offset);
}

bool Resize(int32_t handle, int64_t length) {
    return ::ftruncate(handle, static_cast<off_t>(length)) == 0;
}

int64_t SizeOf(int32_t handle) {
    struct stat st;
    return fstat(handle, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

int32_t PlainRead(int32_t handle, void *buffer, uint32_t n) { return ReadOnce(handle, buffer, n, -1); }

int32_t PlainWrite(int32_t handle, const void *buffer, uint32_t n) {
    return WriteAll(handle, buffer, n, -1);
}

bool PlainTruncateHere(int32_t handle) {
    const off_t here = ::lseek(handle, 0, SEEK_CUR);
    return here >= 0 && ftruncate(handle, here) == 0;
}

int32_t PlainSeek(int32_t handle, int32_t offset, SeekOrigin origin) {
    const int whence = origin == kSeekBegin ? SEEK_SET : origin == kSeekCurrent ? SEEK_CUR : SEEK_END;
    const off_t pos = ::lseek(handle, static_cast<off_t>(offset), whence);
    if (pos < 0) return -1;
    return ReportedPosition(pos);
}

// Only descriptors this layer opened are closed: a stale handle whose number
// the kernel has handed out again must not close someone else's file.
int32_t CloseUnlisted(int32_t) { return -1; }

}  // namespace sys
}  // namespace plat
