// flthost's operating-system services on Windows.
#include "host_os.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstring>
#include <mutex>

namespace hostos {
namespace {

// Trailing line ends, dots and spaces are trimmed, so "Access is denied.\r\n" becomes "Access is
// denied".
std::string LastErrorText(DWORD code) {
    char text[256] = {};
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, text, sizeof text, nullptr);
    // System messages end in ".\r\n"; a one-line report wants neither.
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' ||
                          text[length - 1] == '.' || text[length - 1] == ' '))
        text[--length] = '\0';
    // FormatMessageA returns 0 for a code it has no text for, so code 5 without text would read
    // "system error 5".
    if (length == 0) return "system error " + std::to_string(code);
    return text;
}

}  // namespace

// Sharing only reads makes the open fail while another process has the file open for writing, and
// keeps writers out until CloseProbe. *error is set only on failure.
int32_t OpenForProbe(const std::string &path, std::string *error) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = LastErrorText(GetLastError());
        return -1;
    }
    // Kernel handles fit in 32 bits, which is what the probe request carries.
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(file));
}

void CloseProbe(int32_t handle) {
    // The -1 of a failed OpenForProbe is skipped.
    if (handle >= 0) CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle)));
}

bool ReadStart(int32_t handle, uint8_t *bytes, uint32_t count) {
    HANDLE file = reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle));
    DWORD got = 0;
    // Rewinding first makes the result independent of earlier reads. ReadFile also succeeds at the
    // end of a file, so only the count reveals one shorter than `count`.
    return SetFilePointer(file, 0, nullptr, FILE_BEGIN) == 0 &&
           ReadFile(file, bytes, count, &got, nullptr) && got == count;
}

// Compares identity, not spelling, so two paths or hard links to one file match. If either cannot
// be opened, the answer is false.
bool SameFile(const std::string &a, const std::string &b) {
    auto identify = [](const std::string &name, BY_HANDLE_FILE_INFORMATION *info) {
        // Access 0 asks for metadata only, and backup semantics lets directories open too.
        HANDLE file = CreateFileA(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE |
                                  FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        bool ok = GetFileInformationByHandle(file, info) != 0;
        CloseHandle(file);
        return ok;
    };
    BY_HANDLE_FILE_INFORMATION first{}, second{};
    // A file index is unique only within its volume, hence the serial number.
    return identify(a, &first) && identify(b, &second) &&
           first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh &&
           first.nFileIndexLow == second.nFileIndexLow;
}

void ReleasePalette(FltPalette palette) {
    if (palette) DeleteObject(static_cast<HPALETTE>(palette));
}

bool IsTerminal(FILE *stream) { return _isatty(_fileno(stream)) != 0; }

// In text mode the C library would write each 0x0A byte as 0x0D 0x0A, corrupting image data.
void SetBinaryMode(FILE *stream) { _setmode(_fileno(stream), _O_BINARY); }

unsigned long ProcessId() { return GetCurrentProcessId(); }

std::string ErrnoText(int error) {
    static std::mutex lock;
    std::lock_guard<std::mutex> hold(lock);
    // The returned string is built before `hold` unlocks, so another caller here cannot overwrite
    // strerror's buffer during the copy.
    return std::strerror(error);
}

}  // namespace hostos
