// flthost's operating-system services on Windows, all in this one file:
// host_os.h's, the mapped views and the temporaries.
//
// Mapped views of an input on Windows (see mapped_file.h). A 32-bit process
// has 2 GiB of address space, much of it taken, so a view spans at most
// kViewBytes and slides along the file as rows are asked for; a whole large
// file is never mapped.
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
#include "mapped_file.h"
#include "temporary.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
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

int SeekFile(FILE *stream, int64_t offset) { return _fseeki64(stream, offset, SEEK_SET); }

int64_t TellFile(FILE *stream) { return _ftelli64(stream); }

}  // namespace hostos

namespace hostos {
namespace {

constexpr size_t kViewBytes = 64u << 20;

// A row longer than this is read through stdio: a view for it might find no
// room in the address space.
constexpr size_t kMostBytesAsked = 256u << 20;

// A page of a view that the file no longer holds (a Linux program under
// Wine or a writer on a network share cut it; sharing stops neither), or
// one the device fails to bring in, faults in the copy where a read would
// only have failed. So every copy out of a view is the one `rep movsb`
// below, and a vectored handler, for a fault reading the bytes that
// instruction has still to copy and nothing else, resumes after it: the
// copy comes back short and the row fails. flthost is the only program in
// its process, so the handler's place first in line costs nobody else.
#if defined(__i386__)
extern "C" size_t ViewCopy(void *to, const void *from, size_t n) asm("flthost_view_copy");
extern "C" const char kViewCopyAt[] asm("flthost_view_copy_at");
extern "C" const char kViewCopyEnd[] asm("flthost_view_copy_end");
// cdecl; returns the bytes not copied.
asm(".text\n"
    ".p2align 4\n"
    "flthost_view_copy:\n"
    "    pushl %edi\n"
    "    pushl %esi\n"
    "    movl 12(%esp), %edi\n"
    "    movl 16(%esp), %esi\n"
    "    movl 20(%esp), %ecx\n"
    "flthost_view_copy_at:\n"
    "    rep movsb\n"
    "flthost_view_copy_end:\n"
    "    movl %ecx, %eax\n"
    "    popl %esi\n"
    "    popl %edi\n"
    "    ret\n");

// Runs on whichever thread faults, in whatever state: no lock, no heap.
LONG CALLBACK ViewCopyFault(EXCEPTION_POINTERS *e) {
    const EXCEPTION_RECORD *r = e->ExceptionRecord;
    CONTEXT *c = e->ContextRecord;
    if (r->ExceptionCode != EXCEPTION_IN_PAGE_ERROR && r->ExceptionCode != EXCEPTION_ACCESS_VIOLATION)
        return EXCEPTION_CONTINUE_SEARCH;
    if (c->Eip != reinterpret_cast<uintptr_t>(kViewCopyAt)) return EXCEPTION_CONTINUE_SEARCH;
    // A read of the view's bytes still to copy; a fault writing the
    // destination is a fault of ours and must not be hidden.
    if (r->NumberParameters < 2 || r->ExceptionInformation[0] != 0 ||
        r->ExceptionInformation[1] - c->Esi >= c->Ecx)
        return EXCEPTION_CONTINUE_SEARCH;
    c->Eip = reinterpret_cast<uintptr_t>(kViewCopyEnd);
    return EXCEPTION_CONTINUE_EXECUTION;
}

// Whether the handler is in place, adding it with the first view.
bool ViewsGuarded() {
    static void *volatile guard = nullptr;
    if (guard != nullptr) return true;
    void *const added = AddVectoredExceptionHandler(1, ViewCopyFault);
    if (added == nullptr) return false;
    if (InterlockedCompareExchangePointer(&guard, added, nullptr) != nullptr)
        RemoveVectoredExceptionHandler(added);  // another thread's came first
    return true;
}
#else
// No guarded copy for this processor: no views, the rows go through stdio.
size_t ViewCopy(void *, const void *, size_t n) { return n; }
bool ViewsGuarded() { return false; }
#endif

}  // namespace

bool MappedFile::Open(const std::string &path) {
    Close();
    viewLimit_ = ViewBytesAsked(kViewBytes);
    if (viewLimit_ == 0 || !ViewsGuarded()) return false;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size{};
    // A zero-length file has no mapping; a device or a pipe has no size.
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &size) || size.QuadPart <= 0) {
        CloseHandle(file);
        return false;
    }
    HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!mapping) {
        CloseHandle(file);
        return false;
    }
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    granularity_ = std::max<uint64_t>(system.dwAllocationGranularity, 4096);
    file_ = file;
    mapping_ = mapping;
    size_ = static_cast<uint64_t>(size.QuadPart);
    return true;
}

void MappedFile::Close() {
    if (view_) UnmapViewOfFile(view_);
    if (mapping_) CloseHandle(mapping_);
    if (file_) CloseHandle(file_);
    view_ = nullptr;
    mapping_ = file_ = nullptr;
    viewStart_ = size_ = reach_ = 0;
    viewSize_ = 0;
}

const uint8_t *MappedFile::Bytes(uint64_t offset, size_t count) {
    if (!mapping_ || offset > size_ || count > size_ - offset || count > kMostBytesAsked)
        return nullptr;
    if (view_ && offset >= viewStart_ && offset + count <= viewStart_ + viewSize_)
        return view_ + (offset - viewStart_);
    if (view_) UnmapViewOfFile(view_);
    view_ = nullptr;
    // From the granule that holds `offset`, the limit or the rest of the
    // file, and always the whole of what is asked.
    const uint64_t start = offset - offset % granularity_;
    const uint64_t wanted = std::max<uint64_t>(viewLimit_, offset + count - start);
    const uint64_t length = std::min(wanted, size_ - start);
    void *view = MapViewOfFile(mapping_, FILE_MAP_READ, static_cast<DWORD>(start >> 32),
                               static_cast<DWORD>(start), static_cast<SIZE_T>(length));
    if (!view) return nullptr;
    view_ = static_cast<const uint8_t *>(view);
    viewStart_ = start;
    viewSize_ = static_cast<size_t>(length);
    return view_ + (offset - viewStart_);
}

MappedFile::Copied MappedFile::Copy(uint64_t offset, size_t count, uint8_t *to) {
    const uint8_t *from = Bytes(offset, count);
    if (!from) return Copied::kNoView;
    if (ViewCopy(to, from, count) != 0) return Copied::kCut;
    if (offset + count > reach_) reach_ = offset + count;
    return Copied::kAll;
}

bool MappedFile::StillHoldsCopies() const {
    LARGE_INTEGER size{};
    return file_ && GetFileSizeEx(file_, &size) && static_cast<uint64_t>(size.QuadPart) >= reach_;
}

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
