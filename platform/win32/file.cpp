// Files over the Windows kernel's handles, carried as signed 32-bit values.
#include <windows.h>

#include "platform/platform.h"

namespace plat {
namespace {

HANDLE ToHandle(int32_t handle) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle));
}

}  // namespace

int32_t FileOpen(const char *name, uint32_t access, uint32_t share,
                 FileDisposition disposition, bool readOnlyAttribute) {
    if (name == nullptr) return -1;
    DWORD desired = 0;
    if (access & kAccessRead) desired |= GENERIC_READ;
    if (access & kAccessWrite) desired |= GENERIC_WRITE;
    DWORD how = OPEN_EXISTING;
    if (disposition == kCreateAlways) {
        how = CREATE_ALWAYS;
    } else if (disposition == kTruncateExisting) {
        how = TRUNCATE_EXISTING;
    }
    const DWORD attributes = readOnlyAttribute ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
    const HANDLE h = CreateFileA(name, desired, share, nullptr, how, attributes, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    const intptr_t value = reinterpret_cast<intptr_t>(h);
    // Kernel handles are small; one that does not fit would be misread later.
    if (value < 0 || value > INT32_MAX) {
        CloseHandle(h);
        return -1;
    }
    return static_cast<int32_t>(value);
}

int32_t FileRead(int32_t handle, void *buffer, uint32_t count) {
    if (handle < 0) return -1;
    // The result is signed 32-bit; a larger request reads in part.
    const DWORD want = count > INT32_MAX ? INT32_MAX : count;
    DWORD got = 0;
    if (!ReadFile(ToHandle(handle), buffer, want, &got, nullptr)) return -1;
    return static_cast<int32_t>(got);
}

int32_t FileWrite(int32_t handle, const void *buffer, uint32_t count) {
    if (handle < 0) return -1;
    const DWORD want = count > INT32_MAX ? INT32_MAX : count;
    DWORD put = 0;
    if (!WriteFile(ToHandle(handle), buffer, want, &put, nullptr)) return -1;
    return static_cast<int32_t>(put);
}

bool FileTruncateHere(int32_t handle) {
    return handle >= 0 && SetEndOfFile(ToHandle(handle)) != 0;
}

int32_t FileSeek(int32_t handle, int32_t offset, SeekOrigin origin) {
    if (handle < 0) return -1;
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
    return CloseHandle(ToHandle(handle)) ? 0 : -1;
}

}  // namespace plat
