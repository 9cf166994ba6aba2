// A file opened by the host itself, as the handle fltInfo takes: a Windows
// HANDLE as int32 or a POSIX descriptor. Header-only, so tests that see only
// the public header and the built module can use it too.
#pragma once

#include <cstdint>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace flttest {

inline int32_t HostOpenFile(const std::string &path) {
#if defined(_WIN32)
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    return h == INVALID_HANDLE_VALUE ? -1 : static_cast<int32_t>(reinterpret_cast<intptr_t>(h));
#else
    return ::open(path.c_str(), O_RDONLY);
#endif
}

inline void HostCloseFile(int32_t file) {
#if defined(_WIN32)
    CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(file)));
#else
    ::close(file);
#endif
}

}  // namespace flttest
