// Temporaries on Windows: each is a file in a folder of its own beside the
// target, made fresh under a random name (another try when the name exists,
// so a leftover of a crashed run blocks nothing) and written only by this
// run. Nothing is made under the file's own name before its writer creates
// it: a stream's writer here, on one handle that it keeps; the module's
// saver by the name, with its own create. A console handler
// runs on a thread of its own while the module may hold the file open (and
// an open file cannot be deleted), so a stop is cooperative: the handler
// sets a flag, the row callbacks fail, the module closes its files and each
// temporary is deleted on the way out. For a console close, after which
// Windows ends the process, the handler waits for that to finish.
// rand_s: the system's random numbers, from the C library's header.
#define _CRT_RAND_S
#include <stdlib.h>

#include "temporary.h"

#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>

#include "host_os.h"

namespace temporary {
namespace {

std::atomic<int> gStop{0};
HANDLE gFinished = nullptr;
HANDLE gMainThread = nullptr;

std::mutex &Lock() {
    static std::mutex lock;
    return lock;
}

// Live temporaries (the file's name), for the console-close handler's last
// sweep.
std::set<const std::string *> &Live() {
    static std::set<const std::string *> live;
    return live;
}

// The folder that holds a temporary: its name up to the last separator.
std::string FolderOf(const std::string &file) { return file.substr(0, file.find_last_of('\\')); }

// The file and then its folder; either may not be there.
void Delete(const std::string &file) {
    DeleteFileA(file.c_str());
    RemoveDirectoryA(FolderOf(file).c_str());
}

std::string RandomPart() {
    char text[17] = {};
    unsigned high = 0, low = 0;
    if (rand_s(&high) != 0 || rand_s(&low) != 0) {
        // Never seen; the process, thread and clock still differ by run.
        high = GetCurrentProcessId() ^ (GetCurrentThreadId() << 16);
        low = GetTickCount() ^ static_cast<unsigned>(reinterpret_cast<uintptr_t>(&text));
    }
    std::snprintf(text, sizeof text, "%08x%08x", high, low);
    return text;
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
    for (const std::string *name : Live()) Delete(*name);
    return FALSE;
}

}  // namespace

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

File::~File() {
    if (slot_ >= 0) Remove();
}

bool File::Create(const std::string &dir, const std::string &report, std::string *error) {
    std::string base = dir.empty() || dir.back() == '/' || dir.back() == '\\' ? dir : dir + "\\";
    report_ = report;
    std::string folder;
    for (int attempt = 0;; ++attempt) {
        folder = base + ".flthost-" + RandomPart();
        if (CreateDirectoryA(folder.c_str(), nullptr)) break;
        if (GetLastError() != ERROR_ALREADY_EXISTS || attempt == 16) {
            *error = "cannot create: " + LastErrorText();
            return false;
        }
    }
    name_ = folder + "\\new";
    open_ = name_;
    std::lock_guard<std::mutex> hold(Lock());
    Live().insert(&name_);
    slot_ = 0;
    return true;
}

FILE *File::OpenStream(std::string *error) {
    // Created and written on one handle; the C library's stream takes it.
    HANDLE handle = CreateFileA(open_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        *error = "cannot create: " + LastErrorText();
        return nullptr;
    }
    FILE *stream = hostos::StreamOverHandle(handle, error);
    if (!stream) *error = "cannot create: " + *error;
    return stream;
}

bool File::Keep(const std::string &target, bool durable, std::string *error) {
    if (durable) {
        // Every writer has closed the file by now: a handle of our own to flush.
        HANDLE file = CreateFileA(name_.c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        const bool flushed = file != INVALID_HANDLE_VALUE && FlushFileBuffers(file);
        if (!flushed) *error = "cannot write the file to the disk: " + LastErrorText();
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        if (!flushed) return false;
    }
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
    std::lock_guard<std::mutex> hold(Lock());
    Live().erase(&name_);
    slot_ = -1;
    return true;
}

void File::Remove() {
    Delete(name_);
    std::lock_guard<std::mutex> hold(Lock());
    Live().erase(&name_);
    slot_ = -1;
}

}  // namespace temporary
