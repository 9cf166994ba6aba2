// flthost's operating-system services on POSIX systems, all in this one
// file: host_os.h's and the temporaries.
//
// Temporaries on POSIX systems (what both systems share is in
// temporary.cpp). Where the file system has O_TMPFILE a temporary has no
// name until it is kept, so even SIGKILL leaves nothing; elsewhere it has a
// short name with a random part, which the signal handler removes (it
// removes no name this run did not create). Either way a temporary is the
// owner's alone (0600) until it takes its final mode just before it is put
// in place, and the module and stdio open it as /proc/self/fd/N where /proc
// exists, so a name the handler removed can never be created again by a
// late open.
#include "host_os.h"
#include "progress.h"
#include "temporary.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace hostos {

// Small wrappers over POSIX calls for probing and comparing files, asking about the terminal,
// converting paths and making a spool file. They share no state; the one sequence is a handle from
// OpenForProbe, read by ReadStart and ended by CloseProbe. Services that need no work on this
// system have empty or constant bodies.
int32_t OpenForProbe(const std::string &path, std::string *error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = ErrnoText(errno);
        return -1;
    }
    return fd;
}

// Takes the -1 of a failed OpenForProbe and does nothing.
void CloseProbe(int32_t handle) {
    if (handle >= 0) ::close(handle);
}

// A short file counts as failure: asking for 8 bytes of a 5-byte file gives false. pread leaves
// the file offset where it was.
bool ReadStart(int32_t handle, uint8_t *bytes, uint32_t count) {
    return ::pread(handle, bytes, count, 0) == static_cast<ssize_t>(count);
}

bool StampFile(const std::string &name, FileStamp *stamp) {
    struct stat info {};
    if (::stat(name.c_str(), &info) != 0) return false;
    stamp->device = static_cast<uint64_t>(info.st_dev);
    stamp->file = static_cast<uint64_t>(info.st_ino);
    stamp->size = static_cast<uint64_t>(info.st_size);
    stamp->modified = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return true;
}

bool ResolveOutput(const std::string &name, std::string *target, std::string *error) {
    const uid_t caller = ::geteuid();
    std::string current = name;
    for (int links = 0; links < 40; ++links) {
        struct stat entry {};
        if (::lstat(current.c_str(), &entry) != 0) break;  // a new file: nothing to follow
        const size_t slash = current.find_last_of('/');
        const std::string folder = slash == std::string::npos ? "" : current.substr(0, slash + 1);
        struct stat dir {};
        const bool shared = ::stat(folder.empty() ? "." : folder.c_str(), &dir) == 0 &&
                            (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH);
        const bool trusted = entry.st_uid == caller || entry.st_uid == dir.st_uid;
        if (S_ISLNK(entry.st_mode)) {
            if (shared && !trusted) {
                *error = "is a symbolic link of another user in a shared folder (sticky and "
                         "writable by all); it is not followed";
                return false;
            }
            std::string link(static_cast<size_t>(entry.st_size) + 256, '\0');
            const ssize_t length = ::readlink(current.c_str(), &link[0], link.size());
            if (length < 0 || static_cast<size_t>(length) >= link.size()) break;
            link.resize(static_cast<size_t>(length));
            current = link[0] == '/' ? link : folder + link;
            continue;
        }
        if (shared && !trusted && (S_ISREG(entry.st_mode) || S_ISFIFO(entry.st_mode))) {
            *error = (current == name ? std::string("belongs") : "leads to " + current + ", which belongs") +
                     " to another user in a shared folder (sticky and writable by all); it is "
                     "not replaced";
            return false;
        }
        *target = current;
        return true;
    }
    // Missing, or a link that leads nowhere: the open or the rename says why.
    *target = current;
    return true;
}

void ReleasePalette(FltPalette palette) { fltPaletteFree(palette); }

bool IsTerminal(FILE *stream) { return ::isatty(::fileno(stream)) == 1; }

bool ColourTerminal(FILE *stream, int *columns, int *lines) {
    *columns = 80;
    *lines = 0;
    if (!IsTerminal(stream)) return false;
    winsize size{};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        *columns = size.ws_col;
        *lines = size.ws_row;
    }
    // NO_COLOR (no-color.org) and a dumb terminal ask for plain text.
    const char *term = std::getenv("TERM");
    const char *noColour = std::getenv("NO_COLOR");
    return !(noColour && *noColour) && !(term && std::strcmp(term, "dumb") == 0);
}

void SetBinaryMode(FILE *) {}

unsigned long ProcessId() { return static_cast<unsigned long>(::getpid()); }

std::filesystem::path NativePath(const std::string &name) { return name; }

std::string NarrowPath(const std::filesystem::path &path) { return path.string(); }

void ClearLastError() { errno = 0; }

std::string LastErrorWords() {
    const int error = errno;
    return error ? ErrnoText(error) : "";
}

// An error of 0 is reported as EIO.
std::string WriteFailure(FILE *, int error) { return ErrnoText(error ? error : EIO); }

bool OutputClosed() { return false; }

int64_t ReadAt(FILE *file, uint64_t offset, void *to, size_t count, std::string *error) {
    ssize_t n;
    do {
        n = ::pread(::fileno(file), to, count, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) *error = ErrnoText(errno);
    return n;
}

int SeekFile(FILE *stream, int64_t offset) {
    return ::fseeko(stream, static_cast<off_t>(offset), SEEK_SET);
}

int64_t TellFile(FILE *stream) { return static_cast<int64_t>(::ftello(stream)); }

}  // namespace hostos

namespace temporary {
namespace {

// The signals that stop a run, and the words for the temporary they cut
// short; none for a broken pipe, the reader's choice and no news (quiet,
// like cat).
constexpr struct {
    int number;
    const char *name;
} kSignals[] = {{SIGINT, "SIGINT"},
                {SIGTERM, "SIGTERM"},
                {SIGHUP, "SIGHUP"},
                {SIGXFSZ, "SIGXFSZ (the file size limit)"},
                {SIGPIPE, nullptr}};

std::atomic<int> gInSection{0};
std::atomic<int> gDying{0};
thread_local sigset_t tOutside;  // the mask a section puts back
mode_t gUmask = 022;  // read once, at InstallCleanup, before any thread starts

// FLTHOST_TEMPORARIES=named makes every temporary a named one, as on a file
// system without O_TMPFILE; the tests check both kinds this way.
bool Nameless() {
    static const bool allowed = [] {
        const char *choice = std::getenv("FLTHOST_TEMPORARIES");
        return !(choice && std::strcmp(choice, "named") == 0);
    }();
    return allowed;
}

bool ProcFs() {
    static const bool available = ::access("/proc/self/fd", X_OK) == 0;
    return available;
}

// Only async-signal-safe calls from here on.
void OnSignal(int sig) {
    if (gDying.exchange(1)) {
        for (;;) ::pause();  // another thread's handler is at work
    }
    const timespec pause{0, 1000000};
    while (gInSection.load() != 0) ::nanosleep(&pause, nullptr);
    const char *why = nullptr;
    for (const auto &handled : kSignals)
        if (handled.number == sig) why = handled.name;
    bool lineOpen = progress::LineOpen();
    for (int slot = 0; slot < os::kSlots; ++slot) {
        const char *name, *report;
        if (!os::Live(slot, &name, &report)) continue;
        // Only names this run created; a nameless file goes with the process.
        if (name[0] != '\0') ::unlink(name);
        if (report[0] == '\0' || !why) continue;
        char line[4200];
        const size_t length = os::CutShortLine(line, sizeof line, lineOpen, report, why);
        lineOpen = false;
        ssize_t ignored = ::write(STDERR_FILENO, line, length);
        (void)ignored;
    }
    _exit(128 + sig);
}

}  // namespace

void os::BeginSection() {
    sigset_t set;
    sigemptyset(&set);
    for (const auto &handled : kSignals) sigaddset(&set, handled.number);
    pthread_sigmask(SIG_BLOCK, &set, &tOutside);
    gInSection.fetch_add(1);
    if (gDying.load()) {
        // The handler is removing everything and about to exit.
        gInSection.fetch_sub(1);
        for (;;) ::pause();
    }
}

void os::EndSection() {
    gInSection.fetch_sub(1);
    pthread_sigmask(SIG_SETMASK, &tOutside, nullptr);
}

bool os::RandomBits(uint64_t *bits) {
    return ::getrandom(bits, sizeof *bits, GRND_NONBLOCK) == sizeof *bits;
}

void InstallCleanup() {
    gUmask = ::umask(0);
    ::umask(gUmask);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (const auto &handled : kSignals) sigaddset(&action.sa_mask, handled.number);
    for (const auto &handled : kSignals) {
        // A signal the caller ignores (nohup, a pipeline's SIGPIPE) stays ignored.
        struct sigaction old {};
        if (sigaction(handled.number, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(handled.number, &action, nullptr);
    }
}

int StopRequested() { return 0; }

void FinishStop() {}

std::string Folder() {
    const char *dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

bool File::CreateNameless(const std::string &dir) {
#ifdef O_TMPFILE
    if (ProcFs() && Nameless()) {
        fd_ = ::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            named_ = false;
            open_ = "/proc/self/fd/" + std::to_string(fd_);
            return true;
        }
    }
#endif
    (void)dir;
    return false;
}

File::Made File::CreateNamed(std::string *why) {
    fd_ = ::open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        const int error = errno;
        *why = hostos::ErrnoText(error);
        return error == EEXIST ? Made::kTaken : Made::kFailed;
    }
    open_ = ProcFs() ? "/proc/self/fd/" + std::to_string(fd_) : name_;
    return Made::kMade;
}

FILE *File::OpenOwnStream(std::string *why) {
    int fd = ::dup(fd_);
    FILE *stream = fd < 0 ? nullptr : ::fdopen(fd, "w+b");
    if (!stream) {
        *why = hostos::ErrnoText(errno);
        if (fd >= 0) ::close(fd);
    }
    return stream;
}

bool File::Flush(std::string *why) {
    if (::fsync(fd_) == 0) return true;
    *why = hostos::ErrnoText(errno);
    return false;
}

bool File::PutInPlace(const std::string &target, std::string *error) {
    // What the user set on the file being replaced, when its owner is the
    // caller or the caller may give the file to its owner (root); the owner
    // before the mode, since a change of owner clears set-user-ID bits.
    // Else the mode a new file gets: another user's mode on the caller's
    // file would let them rewrite it. Until now the temporary was 0600.
    struct stat old {};
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        const bool given = ::fchown(fd_, old.st_uid, old.st_gid) == 0;
        if (given)
            ::fchmod(fd_, old.st_mode & 07777);
        else if (old.st_uid == ::geteuid())
            ::fchmod(fd_, old.st_mode & 05777);  // not the old group's set-group-ID
        else
            ::fchmod(fd_, 0666 & ~gUmask);
    } else {
        ::fchmod(fd_, 0666 & ~gUmask);
    }
    if (!named_) {
        if (::linkat(AT_FDCWD, open_.c_str(), AT_FDCWD, name_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            *error = hostos::ErrnoText(errno);
            return false;
        }
        named_ = true;
    }
    if (std::rename(name_.c_str(), target.c_str()) != 0) {
        *error = hostos::ErrnoText(errno);
        return false;
    }
    named_ = false;  // the name is the target's now
    ::close(fd_);
    fd_ = -1;
    return true;
}

void File::Delete() {
    if (named_) ::unlink(name_.c_str());
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace temporary
