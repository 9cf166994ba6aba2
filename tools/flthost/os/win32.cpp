// flthost's operating-system services on Windows.
#include "host_os.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace hostos {

std::string SystemMessage(uint32_t code) {
    char text[256] = {};
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, text, sizeof text, nullptr);
    // System messages end in ".\r\n"; a one-line report wants neither.
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' ||
                          text[length - 1] == '.' || text[length - 1] == ' '))
        text[--length] = '\0';
    if (length == 0) return "system error " + std::to_string(code);
    return text;
}

int32_t OpenForProbe(const std::string &path, std::string *error) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = SystemMessage(GetLastError());
        return -1;
    }
    // Kernel handles fit in 32 bits, which is what the probe request carries.
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(file));
}

void CloseProbe(int32_t handle) {
    if (handle >= 0) CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle)));
}

bool ReadStart(int32_t handle, uint8_t *bytes, uint32_t count) {
    HANDLE file = reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle));
    DWORD got = 0;
    return SetFilePointer(file, 0, nullptr, FILE_BEGIN) == 0 &&
           ReadFile(file, bytes, count, &got, nullptr) && got == count;
}

bool StampFile(const std::string &name, FileStamp *stamp) {
    HANDLE file = CreateFileA(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = GetFileInformationByHandle(file, &info) != 0;
    CloseHandle(file);
    if (!ok) return false;
    stamp->device = info.dwVolumeSerialNumber;
    stamp->file = uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
    stamp->size = uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
    stamp->modified = static_cast<int64_t>(uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32 |
                                           info.ftLastWriteTime.dwLowDateTime);
    return true;
}

bool SameFile(const std::string &a, const std::string &b) {
    // The second name (an output) usually does not exist yet: asked first,
    // it spares opening the first and querying its volume.
    FileStamp first, second;
    return StampFile(b, &second) && StampFile(a, &first) && first.SameFile(second);
}

bool ResolveOutput(const std::string &name, std::string *target, std::string *) {
    // Windows has no sticky folders; a link is followed to the file it names.
    std::error_code ec;
    const std::filesystem::path native = NativePath(name);
    *target = name;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(native, ec))) {
        std::filesystem::path resolved = std::filesystem::canonical(native, ec);
        if (!ec) *target = NarrowPath(resolved);
    }
    return true;
}

void ReleasePalette(FltPalette palette) {
    if (palette) DeleteObject(static_cast<HPALETTE>(palette));
}

bool IsTerminal(FILE *stream) { return _isatty(_fileno(stream)) != 0; }

bool ColourTerminal(FILE *stream, int *columns, int *lines) {
    *columns = 80;
    *lines = 0;
    HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (!IsTerminal(stream) || !GetConsoleMode(console, &mode)) return false;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(console, &info)) {
        *columns = info.srWindow.Right - info.srWindow.Left + 1;
        *lines = info.srWindow.Bottom - info.srWindow.Top + 1;
    }
    // Escapes and UTF-8 half blocks: both are the console's to allow.
    if (!SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return false;
    SetConsoleOutputCP(CP_UTF8);
    return true;
}

void SetBinaryMode(FILE *stream) { _setmode(_fileno(stream), _O_BINARY); }

unsigned long ProcessId() { return GetCurrentProcessId(); }

std::filesystem::path NativePath(const std::string &name) {
    // The "A" calls' code page: UTF-8 where the manifest took effect.
    const int size = static_cast<int>(name.size());
    int length = MultiByteToWideChar(CP_ACP, 0, name.data(), size, nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, name.data(), size, &wide[0], length);
    return wide;
}

std::string NarrowPath(const std::filesystem::path &path) {
    const std::wstring &wide = path.native();
    int length = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                     0, nullptr, nullptr);
    std::string name(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), &name[0], length,
                        nullptr, nullptr);
    return name;
}

FILE *StreamOverHandle(void *handle, std::string *error) {
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        *error = "cannot open the temporary file";
        return nullptr;
    }
    FILE *file = _fdopen(fd, "w+b");
    if (!file) {
        _close(fd);
        *error = "cannot open the temporary file";
    }
    return file;
}

namespace {
std::atomic<bool> gOutputClosed{false};
}  // namespace

std::string WriteFailure(FILE *stream, int error) {
    DWORD code = 0;
    if (stream) {
        // The C library may have seen only a short write with no error code
        // (Wine on a full disk, or a pipe whose reader left): one more byte
        // through the handle tells which. The file is failing anyway; a
        // temporary goes, a closed pipe takes nothing.
        HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
        DWORD wrote = 0;
        const char byte = 0;
        if (handle != INVALID_HANDLE_VALUE && !WriteFile(handle, &byte, 1, &wrote, nullptr))
            code = GetLastError();
    }
    if (code == 0) code = _doserrno;
    if (code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED)
        gOutputClosed.store(true);
    if (code != 0) return SystemMessage(code);
    return ErrnoText(error ? error : EIO);
}

void ClearLastError() { SetLastError(0); }

std::string DiskFullWords() {
    const DWORD code = GetLastError();
    return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL ? SystemMessage(code) : "";
}

bool OutputClosed() { return gOutputClosed.load(); }

int SeekFile(FILE *stream, int64_t offset) { return _fseeki64(stream, offset, SEEK_SET); }

int64_t TellFile(FILE *stream) { return _ftelli64(stream); }

}  // namespace hostos
