// Cutting a file from another process, as a program the host's sharing
// does not stop would: under Wine a native `truncate` (a Linux program
// ignores Windows sharing, as a writer on a network share can on Windows),
// on POSIX a `truncate` child.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
extern char **environ;
#endif

namespace flttest {

// The file as a program of the host's system names it; for a native
// program under Wine, the Unix path behind it (empty when there is none).
inline std::string NativePath(const std::string &path) {
#if defined(_WIN32)
    using UnixName = char *(CDECL *)(LPCWSTR);
    const auto unixName = reinterpret_cast<UnixName>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    if (unixName == nullptr) return "";
    const std::wstring wide(path.begin(), path.end());
    char *name = unixName(wide.c_str());
    if (name == nullptr) return "";
    std::string result(name);
    HeapFree(GetProcessHeap(), 0, name);
    return result;
#else
    return path;
#endif
}

inline int64_t SizeOf(const std::string &path) {
#if defined(_WIN32)
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return -1;
    return (int64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
#else
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return -1;
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fclose(f);
    return size;
#endif
}

// Cuts the file to `length` bytes from a native process and waits until it
// is that long; false when that could not be done (on Windows itself there
// is no native program to ask).
inline bool CutFromAnotherProcess(const std::string &path, int64_t length) {
    const std::string native = NativePath(path);
    if (native.empty()) return false;
    const std::string size = std::to_string(length);
#if defined(_WIN32)
    // Wine starts a Linux program given by its Unix path; it does not wait
    // for one, so the file's length tells when it is done.
    std::string command = "/usr/bin/truncate -s " + size + " \"" + native + "\"";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process))
        return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    for (int i = 0; i < 1000 && SizeOf(path) != length; ++i) Sleep(10);
#else
    const char *argv[] = {"truncate", "-s", size.c_str(), native.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "truncate", nullptr, nullptr, const_cast<char *const *>(argv), environ) != 0)
        return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
#endif
    return SizeOf(path) == length;
}

}  // namespace flttest
