// Files over POSIX descriptors, with Windows-style sharing: every open made
// here is recorded by (device, inode) with its access and share flags, and a
// new open must be compatible with all of them. Open file description locks
// carry exclusive and read-shared opens to other processes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>
#include <mutex>
#include <new>

#include "platform/platform.h"

namespace plat {
namespace {

struct OpenRecord {
    dev_t device;
    ino_t inode;
    uint32_t access;
    uint32_t share;
};

struct OpenTable {
    std::mutex mutex;
    std::map<int32_t, OpenRecord> byHandle;
};

// Never destroyed: the library's destructor may still close files after
// static objects are gone. Built in static storage rather than on the heap,
// so that unloading the library leaves nothing behind once its files are
// closed.
OpenTable &Table() {
    alignas(OpenTable) static unsigned char storage[sizeof(OpenTable)];
    static OpenTable *table = new (storage) OpenTable;
    return *table;
}

bool Admits(uint32_t share, uint32_t access) {
    if ((access & kAccessRead) && !(share & kShareRead)) return false;
    if ((access & kAccessWrite) && !(share & kShareWrite)) return false;
    return true;
}

// Windows semantics: each side's access must be allowed by the other's share.
bool CompatibleWithOpenHandles(const OpenTable &table, const struct stat &st, uint32_t access,
                               uint32_t share) {
    for (const auto &[handle, rec] : table.byHandle) {
        (void)handle;
        if (rec.device != st.st_dev || rec.inode != st.st_ino) continue;
        if (!Admits(rec.share, access) || !Admits(share, rec.access)) return false;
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

}  // namespace

int32_t FileOpen(const char *name, uint32_t access, uint32_t share,
                 FileDisposition disposition, bool readOnlyAttribute) {
    if (name == nullptr || (access & (kAccessRead | kAccessWrite)) == 0) return -1;
    int flags = OpenFlags(access) | O_CLOEXEC;
    // Never O_TRUNC: sharing is checked before anything is cut.
    if (disposition == kCreateAlways) flags |= O_CREAT;
    const mode_t mode = readOnlyAttribute ? 0444 : 0666;
    int fd;
    do {
        fd = ::open(name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;

    struct stat st;
    // A directory opens read-only on POSIX; CreateFileA refuses it.
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || fd > INT32_MAX) {
        ::close(fd);
        return -1;
    }

    OpenTable &table = Table();
    std::lock_guard<std::mutex> guard(table.mutex);
    bool ok = CompatibleWithOpenHandles(table, st, access, share) &&
              LockAgainstOtherProcesses(fd, access, share);
    const bool cut = disposition == kCreateAlways || disposition == kTruncateExisting;
    if (ok && cut && st.st_size != 0) {
        if (access & kAccessWrite) {
            ok = ftruncate(fd, 0) == 0;
        } else if (disposition == kCreateAlways) {
            // CREATE_ALWAYS replaces the file even for a reader.
            ok = ::truncate(name, 0) == 0;
        } else {
            ok = false;  // TRUNCATE_EXISTING needs write access
        }
    } else if (ok && disposition == kTruncateExisting && !(access & kAccessWrite)) {
        ok = false;
    }
    if (!ok) {
        ::close(fd);
        return -1;
    }
    table.byHandle[fd] = OpenRecord{st.st_dev, st.st_ino, access, share};
    return fd;
}

int32_t FileRead(int32_t handle, void *buffer, uint32_t count) {
    if (handle < 0) return -1;
    // The result is signed 32-bit; a larger request reads in part.
    const size_t n = count > INT32_MAX ? INT32_MAX : count;
    ssize_t got;
    do {
        got = ::read(handle, buffer, n);
    } while (got < 0 && errno == EINTR);
    return got < 0 ? -1 : static_cast<int32_t>(got);
}

int32_t FileWrite(int32_t handle, const void *buffer, uint32_t count) {
    if (handle < 0) return -1;
    const size_t n = count > INT32_MAX ? INT32_MAX : count;
    // Synchronous like WriteFile: all of it unless the device refuses.
    size_t done = 0;
    while (done < n) {
        const ssize_t put = ::write(handle, static_cast<const char *>(buffer) + done, n - done);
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

bool FileTruncateHere(int32_t handle) {
    if (handle < 0) return false;
    const off_t here = ::lseek(handle, 0, SEEK_CUR);
    return here >= 0 && ftruncate(handle, here) == 0;
}

int32_t FileSeek(int32_t handle, int32_t offset, SeekOrigin origin) {
    if (handle < 0) return -1;
    const int whence = origin == kSeekBegin ? SEEK_SET : origin == kSeekCurrent ? SEEK_CUR : SEEK_END;
    const off_t pos = ::lseek(handle, static_cast<off_t>(offset), whence);
    if (pos < 0) return -1;
    return static_cast<int32_t>(static_cast<uint32_t>(pos));
}

// Only descriptors this layer opened are closed: a stale handle whose number
// the kernel has handed out again must not close someone else's file.
int32_t FileClose(int32_t handle) {
    OpenTable &table = Table();
    std::lock_guard<std::mutex> guard(table.mutex);
    const auto it = table.byHandle.find(handle);
    if (it == table.byHandle.end()) return -1;
    table.byHandle.erase(it);
    return ::close(handle) == 0 ? 0 : -1;
}

}  // namespace plat
