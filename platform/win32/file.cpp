// Windows calls under the open-file table (platform/open_files.cpp), over
// the kernel's handles carried as signed 32-bit values. The kernel carries
// out the sharing itself, in CreateFileA.
#include <windows.h>

#include <climits>

#include "platform/system_file.h"

namespace plat {
namespace {

CRITICAL_SECTION *Section(sys::Lock &lock) { return sys::LockAs<CRITICAL_SECTION>(lock); }

// Held for a list walk of a few records at a time: the lightest lock the
// system has that needs no initialisation.
SRWLOCK gTableLock = SRWLOCK_INIT;
// Each on a cache line of its own: a thread's calls write only its bucket's.
struct alignas(64) BucketLock {
    SRWLOCK lock = SRWLOCK_INIT;
};
BucketLock gBucketLocks[sys::kBuckets];

// A short spin before a wait in the kernel: a record is held for one
// buffered operation, which takes far less than a wait.
constexpr DWORD kLockSpins = 1000;

HANDLE ToHandle(int32_t handle) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle)); }

OVERLAPPED At(int64_t offset) {
    OVERLAPPED at = {};
    const auto where = static_cast<uint64_t>(offset);
    at.Offset = static_cast<DWORD>(where);
    at.OffsetHigh = static_cast<DWORD>(where >> 32);
    return at;
}

}  // namespace

namespace sys {

// No debug record: it would be one more allocation in the process heap for
// every open.
bool LockInit(Lock &lock) {
    return InitializeCriticalSectionEx(Section(lock), kLockSpins, CRITICAL_SECTION_NO_DEBUG_INFO) != 0;
}
void LockFree(Lock &lock) { DeleteCriticalSection(Section(lock)); }
void LockTake(Lock &lock) { EnterCriticalSection(Section(lock)); }
bool LockTry(Lock &lock) { return TryEnterCriticalSection(Section(lock)) != 0; }
void LockGive(Lock &lock) { LeaveCriticalSection(Section(lock)); }
void TableTake() { AcquireSRWLockExclusive(&gTableLock); }
void TableGive() { ReleaseSRWLockExclusive(&gTableLock); }
// Handles come in steps of 4; their two low bits carry nothing.
uint32_t BucketIndex(int32_t handle) { return (static_cast<uint32_t>(handle) >> 2) % kBuckets; }
void BucketTake(uint32_t bucket) { AcquireSRWLockExclusive(&gBucketLocks[bucket].lock); }
void BucketGive(uint32_t bucket) { ReleaseSRWLockExclusive(&gBucketLocks[bucket].lock); }

bool Open(const char *name, uint32_t access, uint32_t share, FileDisposition disposition,
          bool readOnlyAttribute, Opened &out) {
    DWORD desired = 0;
    if (access & kAccessRead) desired |= GENERIC_READ;
    if (access & kAccessWrite) desired |= GENERIC_WRITE;
    const DWORD attributes = readOnlyAttribute ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
    DWORD how = OPEN_EXISTING;
    if (disposition == kCreateAlways) {
        how = CREATE_ALWAYS;
    } else if (disposition == kTruncateExisting) {
        how = TRUNCATE_EXISTING;
    }
    const HANDLE h = CreateFileA(name, desired, share, nullptr, how, attributes, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const intptr_t value = reinterpret_cast<intptr_t>(h);
    // Kernel handles are small; one that does not fit would be misread later.
    if (value < 0 || value > INT32_MAX) {
        CloseHandle(h);
        return false;
    }
    out.handle = static_cast<int32_t>(value);
    // Devices and pipes (CON, NUL, \\.\pipe\...) have no offsets.
    out.regular = GetFileType(h) == FILE_TYPE_DISK;
    out.size = 0;
    LARGE_INTEGER size;
    if (out.regular) {
        if (!GetFileSizeEx(h, &size)) {
            CloseHandle(h);
            return false;
        }
        out.size = size.QuadPart;
    }
    return true;
}

bool Admit(const char *, Opened &, uint32_t, uint32_t, FileDisposition, Listed) {
    return true;
}

bool Close(int32_t handle) { return CloseHandle(ToHandle(handle)) != 0; }

// Synchronous handles read and write at an offset given with the call: one
// call, whatever the handle's own pointer says.
int32_t ReadAt(int32_t handle, void *buffer, size_t n, int64_t offset) {
    OVERLAPPED at = At(offset);
    DWORD got = 0;
    if (ReadFile(ToHandle(handle), buffer, static_cast<DWORD>(n), &got, &at))
        return static_cast<int32_t>(got);
    // At or past the end, a read with an offset fails with this code.
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}

int32_t WriteAt(int32_t handle, const void *buffer, size_t n, int64_t offset) {
    size_t done = 0;
    while (done < n) {
        OVERLAPPED at = At(offset + static_cast<int64_t>(done));
        DWORD put = 0;
        if (!WriteFile(ToHandle(handle), static_cast<const char *>(buffer) + done,
                       static_cast<DWORD>(n - done), &put, &at)) {
            if (done == 0) return -1;
            break;
        }
        if (put == 0) break;
        done += put;
    }
    return static_cast<int32_t>(done);
}

bool Resize(int32_t handle, int64_t length) {
    LARGE_INTEGER to;
    to.QuadPart = length;
    return SetFilePointerEx(ToHandle(handle), to, nullptr, FILE_BEGIN) &&
           SetEndOfFile(ToHandle(handle));
}

int64_t SizeOf(int32_t handle) {
    LARGE_INTEGER size;
    return GetFileSizeEx(ToHandle(handle), &size) ? size.QuadPart : -1;
}

int32_t PlainRead(int32_t handle, void *buffer, uint32_t n) {
    DWORD got = 0;
    if (!ReadFile(ToHandle(handle), buffer, n, &got, nullptr)) return -1;
    return static_cast<int32_t>(got);
}

int32_t PlainWrite(int32_t handle, const void *buffer, uint32_t n) {
    DWORD put = 0;
    if (!WriteFile(ToHandle(handle), buffer, n, &put, nullptr)) return -1;
    return static_cast<int32_t>(put);
}

bool PlainTruncateHere(int32_t handle) { return SetEndOfFile(ToHandle(handle)) != 0; }

int32_t PlainSeek(int32_t handle, int32_t offset, SeekOrigin origin) {
    DWORD method = FILE_END;
    if (origin == kSeekBegin) {
        method = FILE_BEGIN;
    } else if (origin == kSeekCurrent) {
        method = FILE_CURRENT;
    }
    return static_cast<int32_t>(SetFilePointer(ToHandle(handle), offset, nullptr, method));
}

// A handle that the host opened (the probe's) is the host's to close; the
// interface still closes what it is given, as CloseHandle does.
int32_t CloseUnlisted(int32_t handle) { return CloseHandle(ToHandle(handle)) ? 0 : -1; }

}  // namespace sys
}  // namespace plat
