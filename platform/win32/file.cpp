// Files over the Windows kernel's handles, carried as signed 32-bit values.
//
// The handles this layer opens never leave the module, so only the calls
// below move them. Each disk file opened here has a record in the layer's
// own list, which keeps its position and caches its I/O
// (platform/buffered_file.h): positioning costs no call, an exclusive
// writer's writes are gathered, a reader without writers reads through
// windows that are mapped views of the file, and every read and write goes
// where the record's position says (the handle's own pointer moved there
// first when it stands elsewhere). A handle that is not in
// the list, such as the one a host opened and handed to the probe, goes
// straight to the system.
#include <windows.h>

#include <climits>
#include <cstdlib>

#include "platform/buffered_file.h"
#include "platform/platform.h"

namespace plat {
namespace {

HANDLE ToHandle(int32_t handle) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle));
}

// ---- The layer's own handles ---------------------------------------------------

// Every read, write and positioning takes the list lock once (shared) and
// the record's lock once: a loader makes two such calls per channel row.
// The record's lock is a critical section, one interlocked operation each
// way when nobody waits; an SRW lock costs more (under Wine, where hosts
// also run, an exclusive SRW acquire and release take about twice as long).
struct OpenRecord {
    OpenRecord *next;
    int32_t handle;
    volatile LONG refs;     // the list's own, plus one per caller; interlocked
    CRITICAL_SECTION lock;  // serialises the handle's operations
    bool closed;            // under `lock`: a caller that waited finds the handle gone
    BufferedFile file;
};

constexpr DWORD kLockSpins = 1000;

SRWLOCK gListLock = SRWLOCK_INIT;
OpenRecord *gRecords = nullptr;  // under gListLock

// The record of a handle this layer opened, held for the caller; null for
// any other handle. Found by searching the list, never by following it;
// while a record is listed it holds the list's reference, so taking one
// more needs only the shared lock.
OpenRecord *Acquire(int32_t handle) {
    AcquireSRWLockShared(&gListLock);
    OpenRecord *rec = gRecords;
    while (rec != nullptr && rec->handle != handle) rec = rec->next;
    if (rec != nullptr) InterlockedIncrement(&rec->refs);
    ReleaseSRWLockShared(&gListLock);
    return rec;
}

// Unlisted records gain no references, so the last release frees.
void Release(OpenRecord *rec) {
    if (InterlockedDecrement(&rec->refs) != 0) return;
    DeleteCriticalSection(&rec->lock);
    std::free(rec);
}

// Takes the record out of the list; the caller inherits the list's hold.
OpenRecord *Unlink(int32_t handle) {
    AcquireSRWLockExclusive(&gListLock);
    OpenRecord **link = &gRecords;
    while (*link != nullptr && (*link)->handle != handle) link = &(*link)->next;
    OpenRecord *rec = *link;
    if (rec != nullptr) *link = rec->next;
    ReleaseSRWLockExclusive(&gListLock);
    return rec;
}

// The record's operation, locked, for a handle still open.
class Locked {
public:
    explicit Locked(int32_t handle) : rec_(Acquire(handle)) {
        if (rec_ != nullptr) EnterCriticalSection(&rec_->lock);
    }
    ~Locked() {
        if (rec_ == nullptr) return;
        LeaveCriticalSection(&rec_->lock);
        Release(rec_);
    }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
    bool found() const { return rec_ != nullptr; }
    bool closed() const { return rec_->closed; }
    BufferedFile &file() { return rec_->file; }

private:
    OpenRecord *rec_;
};

FileCache CacheFor(uint32_t access, uint32_t share) {
    if ((access & kAccessWrite) && share == 0) return FileCache::kGather;
    if (!(access & kAccessWrite) && !(share & kShareWrite)) return FileCache::kWindows;
    return FileCache::kPositionOnly;
}

// ---- Unbuffered calls, for every other handle -----------------------------------

int32_t RawRead(int32_t handle, void *buffer, uint32_t want) {
    DWORD got = 0;
    if (!ReadFile(ToHandle(handle), buffer, want, &got, nullptr)) return -1;
    return static_cast<int32_t>(got);
}

int32_t RawWrite(int32_t handle, const void *buffer, uint32_t want) {
    DWORD put = 0;
    if (!WriteFile(ToHandle(handle), buffer, want, &put, nullptr)) return -1;
    return static_cast<int32_t>(put);
}

// Plain calls at the handle's own pointer, moved first where it does not
// stand at the offset (a gathered save writes straight on). A call naming
// its offset (OVERLAPPED on a synchronous handle) would save that move on
// Windows, but under Wine each one makes a round trip to the server, ten
// times the cost of the move and a plain call together.
bool MovePointer(int32_t handle, int64_t offset, int64_t *pointer) {
    if (*pointer == offset) return true;
    LARGE_INTEGER to;
    to.QuadPart = offset;
    *pointer = SetFilePointerEx(ToHandle(handle), to, nullptr, FILE_BEGIN) ? offset : -1;
    return *pointer == offset;
}

}  // namespace

// ---- Positioned system calls for buffered files ------------------------------

namespace sys {

int32_t ReadAt(int32_t handle, void *buffer, size_t n, int64_t offset, int64_t *pointer) {
    DWORD got = 0;
    if (!MovePointer(handle, offset, pointer) ||
        !ReadFile(ToHandle(handle), buffer, static_cast<DWORD>(n), &got, nullptr)) {
        *pointer = -1;
        return -1;
    }
    // At or past the end a plain read yields 0 bytes.
    *pointer = offset + static_cast<int64_t>(got);
    return static_cast<int32_t>(got);
}

int32_t WriteAt(int32_t handle, const void *buffer, size_t n, int64_t offset, int64_t *pointer) {
    size_t done = 0;
    while (done < n) {
        const int64_t at = offset + static_cast<int64_t>(done);
        DWORD put = 0;
        if (!MovePointer(handle, at, pointer) ||
            !WriteFile(ToHandle(handle), static_cast<const char *>(buffer) + done,
                       static_cast<DWORD>(n - done), &put, nullptr)) {
            *pointer = -1;
            if (done == 0) return -1;
            break;
        }
        *pointer = at + static_cast<int64_t>(put);
        if (put == 0) break;
        done += put;
    }
    return static_cast<int32_t>(done);
}

bool TruncateAt(int32_t handle, int64_t length, int64_t *pointer) {
    return MovePointer(handle, length, pointer) && SetEndOfFile(ToHandle(handle));
}

int64_t SizeOf(int32_t handle) {
    LARGE_INTEGER size;
    return GetFileSizeEx(ToHandle(handle), &size) ? size.QuadPart : -1;
}

// Only a reader without writers maps its file: the sharing it opened with
// keeps every writer out, so nobody can cut the file under a view.
//
// A device that fails (a disk, a removable medium, a network share) while a
// view's page comes in raises an in-page error in the copy, where a read
// would only have failed. So every copy out of a view is the one `rep movsb`
// below, and a vectored handler, for a fault reading the bytes that
// instruction has still to copy, and nothing else, resumes after it: the
// copy comes back short, and the caller reads the file instead.
namespace {
#if defined(__i386__)
extern "C" size_t ViewCopyRoutine(void *to, const void *from, size_t n) asm("flt_view_copy");
extern "C" const char kViewCopyAt[] asm("flt_view_copy_at");
extern "C" const char kViewCopyEnd[] asm("flt_view_copy_end");
// cdecl; returns the bytes not copied.
asm(".text\n"
    ".p2align 4\n"
    "flt_view_copy:\n"
    "    pushl %edi\n"
    "    pushl %esi\n"
    "    movl 12(%esp), %edi\n"
    "    movl 16(%esp), %esi\n"
    "    movl 20(%esp), %ecx\n"
    "flt_view_copy_at:\n"
    "    rep movsb\n"
    "flt_view_copy_end:\n"
    "    movl %ecx, %eax\n"
    "    popl %esi\n"
    "    popl %edi\n"
    "    ret\n");
#define FLT_VIEW_PC(c) (c)->Eip
#define FLT_VIEW_SI(c) (c)->Esi
#define FLT_VIEW_CX(c) (c)->Ecx

// Runs on whichever thread faults, in whatever state: it touches no lock
// and no heap.
LONG CALLBACK ViewCopyFault(EXCEPTION_POINTERS *e) {
    const EXCEPTION_RECORD *r = e->ExceptionRecord;
    CONTEXT *c = e->ContextRecord;
    if (r->ExceptionCode != EXCEPTION_IN_PAGE_ERROR &&
        r->ExceptionCode != EXCEPTION_ACCESS_VIOLATION)
        return EXCEPTION_CONTINUE_SEARCH;
    if (FLT_VIEW_PC(c) != reinterpret_cast<uintptr_t>(kViewCopyAt)) return EXCEPTION_CONTINUE_SEARCH;
    // A read of the view's bytes still to copy; a fault writing the
    // caller's buffer is the host's own.
    if (r->NumberParameters < 2 || r->ExceptionInformation[0] != 0 ||
        r->ExceptionInformation[1] - FLT_VIEW_SI(c) >= FLT_VIEW_CX(c))
        return EXCEPTION_CONTINUE_SEARCH;
    FLT_VIEW_PC(c) = reinterpret_cast<uintptr_t>(kViewCopyEnd);
    return EXCEPTION_CONTINUE_EXECUTION;
}

void *volatile gViewGuard = nullptr;

// Whether the handler is in place, adding it on the first view.
bool ViewGuarded() {
    if (gViewGuard != nullptr) return true;
    void *const added = AddVectoredExceptionHandler(1, ViewCopyFault);
    if (added == nullptr) return false;
    if (InterlockedCompareExchangePointer(&gViewGuard, added, nullptr) != nullptr)
        RemoveVectoredExceptionHandler(added);  // another thread's came first
    return true;
}
#else
bool ViewGuarded() { return false; }  // no guarded copy here: no views
#endif

}  // namespace

void *MapFile(int32_t handle, size_t &granularity) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    granularity = info.dwAllocationGranularity;
    return CreateFileMappingA(ToHandle(handle), nullptr, PAGE_READONLY, 0, 0, nullptr);
}

const unsigned char *MapView(void *mapping, int64_t offset, size_t n) {
    if (!ViewGuarded()) return nullptr;
    const auto at = static_cast<uint64_t>(offset);
    return static_cast<const unsigned char *>(MapViewOfFile(
        mapping, FILE_MAP_READ, static_cast<DWORD>(at >> 32), static_cast<DWORD>(at), n));
}

size_t CopyFromView(void *to, const unsigned char *from, size_t n) {
#if defined(__i386__)
    return ViewCopyRoutine(to, from, n);
#else
    (void)to, (void)from;
    return n;
#endif
}

#if defined(FLT_TESTING)
void SpoilViewPage(const unsigned char *at) {
    DWORD was = 0;
    VirtualProtect(const_cast<unsigned char *>(at), 1, PAGE_NOACCESS, &was);
}
#endif

void UnmapView(const unsigned char *view) { UnmapViewOfFile(view); }

void UnmapFile(void *mapping) { CloseHandle(mapping); }

}  // namespace sys

namespace {

// CREATE_ALWAYS, except that an existing file it would leave as it is gets
// opened instead of cut. Wine carries CREATE_ALWAYS out as an open and a
// truncation, and on ext4 a truncation to zero makes the file's last close
// start writing all its data back, inside that close (for a 42 MB save,
// 3 to 17 ms); a host such as flthost creates the empty file itself first.
// Such a file is empty, has the archive attribute alone (CREATE_ALWAYS sets
// exactly that for FILE_ATTRIBUTE_NORMAL) and nothing else is asked for;
// any other file, and any failure, goes through CREATE_ALWAYS itself.
HANDLE CreateAlways(const char *name, DWORD desired, DWORD share, DWORD attributes) {
    if (attributes == FILE_ATTRIBUTE_NORMAL) {
        const HANDLE h = CreateFileA(name, desired, share, nullptr, OPEN_ALWAYS, attributes, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            if (GetLastError() != ERROR_ALREADY_EXISTS) return h;  // created, as CREATE_ALWAYS would
            BY_HANDLE_FILE_INFORMATION info;
            if (GetFileInformationByHandle(h, &info) && info.nFileSizeHigh == 0 &&
                info.nFileSizeLow == 0 && info.dwFileAttributes == FILE_ATTRIBUTE_ARCHIVE)
                return h;
            CloseHandle(h);
        }
    }
    return CreateFileA(name, desired, share, nullptr, CREATE_ALWAYS, attributes, nullptr);
}

}  // namespace

int32_t FileOpen(const char *name, uint32_t access, uint32_t share,
                 FileDisposition disposition, bool readOnlyAttribute) {
    if (name == nullptr) return -1;
    DWORD desired = 0;
    if (access & kAccessRead) desired |= GENERIC_READ;
    if (access & kAccessWrite) desired |= GENERIC_WRITE;
    const DWORD attributes = readOnlyAttribute ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
    HANDLE h;
    if (disposition == kCreateAlways) {
        h = CreateAlways(name, desired, share, attributes);
    } else {
        const DWORD how = disposition == kTruncateExisting ? TRUNCATE_EXISTING : OPEN_EXISTING;
        h = CreateFileA(name, desired, share, nullptr, how, attributes, nullptr);
    }
    if (h == INVALID_HANDLE_VALUE) return -1;
    const intptr_t value = reinterpret_cast<intptr_t>(h);
    // Kernel handles are small; one that does not fit would be misread later.
    if (value < 0 || value > INT32_MAX) {
        CloseHandle(h);
        return -1;
    }
    // Devices and pipes (CON, NUL, \\.\pipe\...) have no offsets: they go
    // unbuffered and unrecorded, as a host's handle does.
    if (GetFileType(h) != FILE_TYPE_DISK) return static_cast<int32_t>(value);
    LARGE_INTEGER size;
    auto *rec = static_cast<OpenRecord *>(std::calloc(1, sizeof(OpenRecord)));
    if (rec == nullptr || !GetFileSizeEx(h, &size)) {
        std::free(rec);
        CloseHandle(h);
        return -1;
    }
    rec->handle = static_cast<int32_t>(value);
    rec->refs = 1;
    // No debug record: it would be one more allocation in the process heap
    // for every open. A short spin first, as positioning from the cache
    // takes far less than a wait in the kernel.
    if (!InitializeCriticalSectionEx(&rec->lock, kLockSpins, CRITICAL_SECTION_NO_DEBUG_INFO)) {
        std::free(rec);
        CloseHandle(h);
        return -1;
    }
    BufferedInit(rec->file, CacheFor(access, share), size.QuadPart);
    AcquireSRWLockExclusive(&gListLock);
    rec->next = gRecords;
    gRecords = rec;
    ReleaseSRWLockExclusive(&gListLock);
    return rec->handle;
}

int32_t FileRead(int32_t handle, void *buffer, uint32_t count) {
    if (handle < 0) return -1;
    // The result is signed 32-bit; a larger request reads in part.
    const DWORD want = count > INT32_MAX ? INT32_MAX : count;
    Locked rec(handle);
    if (!rec.found()) return RawRead(handle, buffer, want);
    if (rec.closed()) return -1;
    return BufferedRead(rec.file(), handle, buffer, want);
}

int32_t FileWrite(int32_t handle, const void *buffer, uint32_t count) {
    if (handle < 0) return -1;
    const DWORD want = count > INT32_MAX ? INT32_MAX : count;
    Locked rec(handle);
    if (!rec.found()) return RawWrite(handle, buffer, want);
    if (rec.closed()) return -1;
    return BufferedWrite(rec.file(), handle, buffer, want);
}

bool FileTruncateHere(int32_t handle) {
    if (handle < 0) return false;
    Locked rec(handle);
    if (!rec.found()) return SetEndOfFile(ToHandle(handle)) != 0;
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
    DWORD method = FILE_END;
    if (origin == kSeekBegin) {
        method = FILE_BEGIN;
    } else if (origin == kSeekCurrent) {
        method = FILE_CURRENT;
    }
    return static_cast<int32_t>(SetFilePointer(ToHandle(handle), offset, nullptr, method));
}

int32_t FileClose(int32_t handle) {
    // -1 would be the current-process pseudo-handle, which "closes" happily.
    if (handle < 0) return -1;
    OpenRecord *rec = Unlink(handle);
    if (rec == nullptr) return CloseHandle(ToHandle(handle)) ? 0 : -1;
    EnterCriticalSection(&rec->lock);
    rec->closed = true;
    const bool stored = BufferedRelease(rec->file, handle);
    const bool closed = CloseHandle(ToHandle(handle)) != 0;
    LeaveCriticalSection(&rec->lock);
    Release(rec);
    return stored && closed ? 0 : -1;
}

// Unloaded while the process goes on, the module must take its handler
// along, or the next exception anywhere would run code that is gone; the
// system's handler list is not the loader's, so removing it here is safe.
// At the process's end (not called then) other threads died wherever they
// were, perhaps holding that list's lock: the handler stays, as does the code.
void FilesUnload() {
#if defined(__i386__)
    void *const guard = InterlockedExchangePointer(&sys::gViewGuard, nullptr);
    if (guard != nullptr) RemoveVectoredExceptionHandler(guard);
#endif
}

}  // namespace plat
