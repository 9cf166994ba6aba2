// flthost's operating-system services on Windows, all in this one file:
// host_os.h's and the temporaries.
//
// Temporaries on Windows (what both systems share is in temporary.cpp):
// each is a file in a folder of its own beside the target, made fresh under
// a random name (another try when the name exists, so a leftover of a
// crashed run blocks nothing) and written only by this run. Nothing is made
// under the file's own name before its writer creates it: a stream's writer
// here, on one handle that it keeps; the module's saver by the name, with
// its own create. A console handler runs on a thread of its own while the
// module may hold the file open (and an open file cannot be deleted), so a
// stop is cooperative: the handler sets a flag, the row callbacks fail, the
// module closes its files and each temporary is deleted on the way out. For
// a console close, after which Windows ends the process, the handler waits
// for that to finish.

// rand_s: the system's random numbers, from the C library's header.
#define _CRT_RAND_S
#include <stdlib.h>

#include "host_os.h"
#include "temporary.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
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

std::string LastErrorWords() {
    const DWORD code = GetLastError();
    return code ? SystemMessage(code) : "";
}

bool OutputClosed() { return gOutputClosed.load(); }

int64_t ReadAt(FILE *file, uint64_t offset, void *to, size_t count, std::string *error) {
    // A plain seek, then a read, on the stream's synchronous handle: its
    // position is ours to move, since once rows are read here the stream no
    // longer reads this handle.
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(offset);
    DWORD got = 0;
    if (SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) &&
        ReadFile(handle, to, static_cast<DWORD>(count), &got, nullptr))
        return got;
    *error = SystemMessage(GetLastError());
    return -1;
}

int SeekFile(FILE *stream, int64_t offset) { return _fseeki64(stream, offset, SEEK_SET); }

int64_t TellFile(FILE *stream) { return _ftelli64(stream); }

}  // namespace hostos

namespace temporary {
namespace {

std::atomic<int> gStop{0};
HANDLE gFinished = nullptr;
HANDLE gMainThread = nullptr;

std::mutex &Lock() {
    static std::mutex lock;
    return lock;
}

// The folder that holds a temporary: its name up to the last separator.
std::string FolderOf(const std::string &file) { return file.substr(0, file.find_last_of('\\')); }

// The file and then its folder; either may not be there.
void DeleteWithFolder(const char *file) {
    DeleteFileA(file);
    RemoveDirectoryA(FolderOf(file).c_str());
}

std::string LastErrorText() {
    // In the C library's words where there are some, as load's messages are.
    const DWORD code = GetLastError();
    if (code == ERROR_PATH_NOT_FOUND || code == ERROR_FILE_NOT_FOUND)
        return hostos::ErrnoText(ENOENT);
    if (code == ERROR_ACCESS_DENIED) return hostos::ErrnoText(EACCES);
    return hostos::SystemMessage(code);
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
    const bool interrupt = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
    int expected = 0;
    gStop.compare_exchange_strong(expected, interrupt ? 128 + 2 : 128 + 1);
    // A read waiting for a pipe's next bytes (the spool) gives up now.
    using CancelIo = BOOL(WINAPI *)(HANDLE);
    if (auto cancel = reinterpret_cast<CancelIo>(reinterpret_cast<void (*)()>(
            GetProcAddress(GetModuleHandleA("kernel32.dll"), "CancelSynchronousIo"))))
        cancel(gMainThread);
    if (interrupt) return TRUE;  // the run stops by itself and exits 130
    // Close, log-off, shutdown: the process ends when this returns.
    WaitForSingleObject(gFinished, 4000);
    std::lock_guard<std::mutex> hold(Lock());
    for (int slot = 0; slot < os::kSlots; ++slot) {
        const char *name, *report;
        if (os::Live(slot, &name, &report)) DeleteWithFolder(name);
    }
    return FALSE;
}

}  // namespace

void os::BeginSection() { Lock().lock(); }

void os::EndSection() { Lock().unlock(); }

bool os::RandomBits(uint64_t *bits) {
    unsigned high = 0, low = 0;
    if (rand_s(&high) != 0 || rand_s(&low) != 0) return false;
    *bits = uint64_t{high} << 32 | low;
    return true;
}

void InstallCleanup() {
    gFinished = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &gMainThread,
                    0, FALSE, DUPLICATE_SAME_ACCESS);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

int StopRequested() { return gStop.load(); }

void FinishStop() {
    if (gFinished) SetEvent(gFinished);
}

std::string Folder() {
    char dir[MAX_PATH + 1];
    const DWORD length = GetTempPathA(sizeof dir, dir);
    return length > 0 && length <= MAX_PATH ? std::string(dir, length) : "";
}

bool File::CreateNameless(const std::string &) { return false; }

File::Made File::CreateNamed(std::string *why) {
    if (!CreateDirectoryA(name_.c_str(), nullptr)) {
        const bool taken = GetLastError() == ERROR_ALREADY_EXISTS;
        *why = LastErrorText();
        return taken ? Made::kTaken : Made::kFailed;
    }
    name_ += "\\new";
    open_ = name_;
    return Made::kMade;
}

FILE *File::OpenOwnStream(std::string *why) {
    // Created and written on one handle; the C library's stream takes it.
    HANDLE handle = CreateFileA(open_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        *why = LastErrorText();
        return nullptr;
    }
    return hostos::StreamOverHandle(handle, why);
}

bool File::Flush(std::string *why) {
    // Every writer has closed the file by now: a handle of our own to flush.
    HANDLE file = CreateFileA(name_.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool flushed = file != INVALID_HANDLE_VALUE && FlushFileBuffers(file);
    if (!flushed) *why = LastErrorText();
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return flushed;
}

bool File::PutInPlace(const std::string &target, std::string *error) {
    // A read-only target stays read-only; replacing needs it writable first.
    DWORD old = GetFileAttributesA(target.c_str());
    const bool readOnly = old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_READONLY);
    if (readOnly)
        SetFileAttributesA(target.c_str(), old & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    if (!MoveFileExA(name_.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        *error = LastErrorText();
        if (readOnly) SetFileAttributesA(target.c_str(), old);
        return false;
    }
    if (readOnly) SetFileAttributesA(target.c_str(), old);
    RemoveDirectoryA(FolderOf(name_).c_str());
    return true;
}

void File::Delete() { DeleteWithFolder(name_.c_str()); }

}  // namespace temporary
