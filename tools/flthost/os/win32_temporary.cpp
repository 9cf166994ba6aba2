// Temporaries on Windows: short names beside the target. A console handler
// runs on a thread of its own while the module may hold the file open (and
// an open file cannot be deleted), so a stop is cooperative: the handler
// sets a flag, the row callbacks fail, the module closes its files and each
// temporary is deleted on the way out. For a console close, after which
// Windows ends the process, the handler waits for that to finish.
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
std::atomic<unsigned> gCounter{0};
HANDLE gFinished = nullptr;
HANDLE gMainThread = nullptr;

std::mutex &Lock() {
    static std::mutex lock;
    return lock;
}

// Live temporaries, for the console-close handler's last sweep.
std::set<const std::string *> &Live() {
    static std::set<const std::string *> live;
    return live;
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
    for (const std::string *name : Live()) DeleteFileA(name->c_str());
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

File::~File() {
    if (slot_ >= 0) Remove();
}

bool File::Create(const std::string &dir, const std::string &report, std::string *error) {
    std::string base = dir.empty() || dir.back() == '/' || dir.back() == '\\' ? dir : dir + "\\";
    report_ = report;
    name_ = base + ".flthost-" + std::to_string(hostos::ProcessId()) + "-" +
            std::to_string(gCounter.fetch_add(1));
    // Reserves the name; the module and stdio open it again by name.
    HANDLE file = CreateFileA(name_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = "cannot create: " + LastErrorText();
        return false;
    }
    CloseHandle(file);
    open_ = name_;
    std::lock_guard<std::mutex> hold(Lock());
    Live().insert(&name_);
    slot_ = 0;
    return true;
}

FILE *File::OpenStream(std::string *error) {
    FILE *stream = std::fopen(open_.c_str(), "wb");
    if (!stream) *error = "cannot create: " + hostos::ErrnoText(errno);
    return stream;
}

bool File::Keep(const std::string &target, std::string *error) {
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
    std::lock_guard<std::mutex> hold(Lock());
    Live().erase(&name_);
    slot_ = -1;
    return true;
}

void File::Remove() {
    DeleteFileA(name_.c_str());
    std::lock_guard<std::mutex> hold(Lock());
    Live().erase(&name_);
    slot_ = -1;
}

}  // namespace temporary
