// Files over POSIX descriptors, with Windows-style sharing: every open made
// here is recorded by (device, inode) with its access and share flags, and a
// new open must be compatible with all of them. Open file description locks
// carry exclusive and read-shared opens to other processes.
//
// The descriptors this layer opens never leave the module, so only the calls
// below move them. For regular files, each record keeps its position,
// gathers an exclusive writer's writes and serves a reader without writers
// from read windows (platform/buffered_file.h). Nobody else can write the
// file meanwhile: the writer is exclusive here, and holds a lock against
// other processes; so does the read-shared reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "platform/buffered_file.h"
#include "platform/platform.h"

namespace plat {
namespace {

struct OpenRecord {
    dev_t device;
    ino_t inode;
    uint32_t access;
    uint32_t share;
    bool buffered;  // a regular file: positioned and cached in `file`

    // Kept under `mutex`, which serialises the handle's operations.
    std::mutex mutex;
    bool closed = false;  // by another thread, which may have reused the number
    BufferedFile file;

    // Kept under the table's mutex.
    int32_t handle;
    OpenRecord *prev = nullptr;
    OpenRecord *next = nullptr;
    // Atomic: the table's reference while the handle is open and one per
    // operation in flight, so a close racing with a read frees the record
    // only after both.
    int32_t refs = 1;

    OpenRecord(int32_t fd, const struct stat &st, uint32_t accessFlags, uint32_t shareFlags)
        : device(st.st_dev), inode(st.st_ino), access(accessFlags), share(shareFlags),
          buffered(S_ISREG(st.st_mode)), handle(fd) {
        FileCache cache = FileCache::kPositionOnly;
        if ((access & kAccessWrite) && share == 0) {
            cache = FileCache::kGather;
        } else if (!(access & kAccessWrite) && !(share & kShareWrite)) {
            cache = FileCache::kWindows;
        }
        BufferedInit(file, cache, static_cast<int64_t>(st.st_size));
    }
};

// From the C heap, not the module heap: this is the platform's bookkeeping,
// as the kernel's handle table is on Windows, and out of memory shows as a
// failed open instead of an exception.
OpenRecord *NewRecord(int32_t handle, const struct stat &st, uint32_t access, uint32_t share) {
    void *block = std::malloc(sizeof(OpenRecord));
    return block != nullptr ? new (block) OpenRecord(handle, st, access, share) : nullptr;
}

void Release(OpenRecord *rec) {
    if (rec == nullptr || __atomic_sub_fetch(&rec->refs, 1, __ATOMIC_ACQ_REL) != 0) return;
    // A record released by a close has no buffers left; one that gave way
    // to a reused descriptor number must not write its bytes into another
    // file.
    BufferedDiscard(rec->file);
    rec->~OpenRecord();
    std::free(rec);
}

// One reference to a record, given back when it goes.
class RecordRef {
public:
    RecordRef() = default;
    explicit RecordRef(OpenRecord *rec) : rec_(rec) {}
    RecordRef(RecordRef &&other) noexcept : rec_(other.rec_) { other.rec_ = nullptr; }
    RecordRef(const RecordRef &) = delete;
    RecordRef &operator=(const RecordRef &) = delete;
    ~RecordRef() { Release(rec_); }

    explicit operator bool() const { return rec_ != nullptr; }
    OpenRecord *operator->() const { return rec_; }
    OpenRecord &operator*() const { return *rec_; }

private:
    OpenRecord *rec_ = nullptr;
};

// The open handles, newest first: a plain list, so that recording one
// allocates nothing but its record.
struct OpenTable {
    std::mutex mutex;
    OpenRecord *first = nullptr;

    OpenRecord *Lookup(int32_t handle) const {
        for (OpenRecord *rec = first; rec != nullptr; rec = rec->next)
            if (rec->handle == handle) return rec;
        return nullptr;
    }
    void Link(OpenRecord *rec) {
        rec->next = first;
        if (first != nullptr) first->prev = rec;
        first = rec;
    }
    void Unlink(OpenRecord *rec) {
        if (rec->prev != nullptr) rec->prev->next = rec->next;
        if (rec->next != nullptr) rec->next->prev = rec->prev;
        if (first == rec) first = rec->next;
        rec->prev = rec->next = nullptr;
    }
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
    for (const OpenRecord *rec = table.first; rec != nullptr; rec = rec->next) {
        if (rec->device != st.st_dev || rec->inode != st.st_ino) continue;
        if (!Admits(rec->share, access) || !Admits(share, rec->access)) return false;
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

// The record of a descriptor this layer opened, or null for any other.
RecordRef Find(int32_t handle) {
    OpenTable &table = Table();
    std::lock_guard<std::mutex> guard(table.mutex);
    OpenRecord *rec = table.Lookup(handle);
    if (rec != nullptr) __atomic_add_fetch(&rec->refs, 1, __ATOMIC_RELAXED);
    return RecordRef(rec);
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
                       : ::pwrite(handle, from, n - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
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

int32_t RawRead(int32_t handle, void *buffer, size_t n) { return ReadOnce(handle, buffer, n, -1); }
int32_t RawWrite(int32_t handle, const void *buffer, size_t n) { return WriteAll(handle, buffer, n, -1); }

}  // namespace

// ---- Positioned system calls for buffered files ------------------------------

namespace sys {

// pread and pwrite name their offset at no extra cost: no file pointer.
int32_t ReadAt(int32_t handle, void *buffer, size_t n, int64_t offset, int64_t *) {
    return ReadOnce(handle, buffer, n, offset);
}

int32_t WriteAt(int32_t handle, const void *buffer, size_t n, int64_t offset, int64_t *) {
    return WriteAll(handle, buffer, n, offset);
}

bool TruncateAt(int32_t handle, int64_t length, int64_t *) {
    return ::ftruncate(handle, static_cast<off_t>(length)) == 0;
}

int64_t SizeOf(int32_t handle) {
    struct stat st;
    return fstat(handle, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// No views: the locks here are advisory, so another program can still cut
// the file, and a mapped page past its new end would kill the host (SIGBUS).
void *MapFile(int32_t, size_t &) { return nullptr; }
const unsigned char *MapView(void *, int64_t, size_t) { return nullptr; }
void UnmapView(const unsigned char *) {}
void UnmapFile(void *) {}
size_t CopyFromView(void *to, const unsigned char *from, size_t n) {
    std::memcpy(to, from, n);
    return 0;
}
#if defined(FLT_TESTING)
void SpoilViewPage(const unsigned char *) {}
#endif

}  // namespace sys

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
    if (cut) st.st_size = 0;
    OpenRecord *rec = NewRecord(fd, st, access, share);
    if (rec == nullptr) {
        ::close(fd);
        return -1;
    }
    // A record left by a descriptor that someone else closed gives way.
    if (OpenRecord *stale = table.Lookup(fd)) {
        table.Unlink(stale);
        Release(stale);
    }
    table.Link(rec);
    return fd;
}

int32_t FileRead(int32_t handle, void *buffer, uint32_t count) {
    if (handle < 0) return -1;
    // The result is signed 32-bit; a larger request reads in part.
    const size_t n = count > INT32_MAX ? INT32_MAX : count;
    const RecordRef rec = Find(handle);
    if (!rec || !rec->buffered) return RawRead(handle, buffer, n);
    std::lock_guard<std::mutex> guard(rec->mutex);
    if (rec->closed) return -1;
    return BufferedRead(rec->file, handle, buffer, n);
}

int32_t FileWrite(int32_t handle, const void *buffer, uint32_t count) {
    if (handle < 0) return -1;
    const size_t n = count > INT32_MAX ? INT32_MAX : count;
    const RecordRef rec = Find(handle);
    if (!rec || !rec->buffered) return RawWrite(handle, buffer, n);
    std::lock_guard<std::mutex> guard(rec->mutex);
    if (rec->closed) return -1;
    return BufferedWrite(rec->file, handle, buffer, n);
}

bool FileTruncateHere(int32_t handle) {
    if (handle < 0) return false;
    const RecordRef rec = Find(handle);
    if (!rec || !rec->buffered) {
        const off_t here = ::lseek(handle, 0, SEEK_CUR);
        return here >= 0 && ftruncate(handle, here) == 0;
    }
    std::lock_guard<std::mutex> guard(rec->mutex);
    if (rec->closed) return false;
    return BufferedTruncateHere(rec->file, handle);
}

int32_t FileSeek(int32_t handle, int32_t offset, SeekOrigin origin) {
    if (handle < 0) return -1;
    const RecordRef rec = Find(handle);
    if (rec && rec->buffered) {
        std::lock_guard<std::mutex> guard(rec->mutex);
        if (rec->closed) return -1;
        const int64_t pos = BufferedSeek(rec->file, handle, offset, origin);
        return pos < 0 ? -1 : ReportedPosition(pos);
    }
    const int whence = origin == kSeekBegin ? SEEK_SET : origin == kSeekCurrent ? SEEK_CUR : SEEK_END;
    const off_t pos = ::lseek(handle, static_cast<off_t>(offset), whence);
    if (pos < 0) return -1;
    return ReportedPosition(pos);
}

// Only descriptors this layer opened are closed: a stale handle whose number
// the kernel has handed out again must not close someone else's file.
int32_t FileClose(int32_t handle) {
    OpenRecord *found;
    {
        OpenTable &table = Table();
        std::lock_guard<std::mutex> guard(table.mutex);
        found = table.Lookup(handle);
        if (found == nullptr) return -1;
        table.Unlink(found);
    }
    const RecordRef rec(found);  // the table's reference
    std::lock_guard<std::mutex> guard(rec->mutex);
    rec->closed = true;
    const bool flushed = !rec->buffered || BufferedRelease(rec->file, handle);
    const bool closed = ::close(handle) == 0;
    return flushed && closed ? 0 : -1;
}

void FilesUnload() {}  // nothing installed: no views

}  // namespace plat
