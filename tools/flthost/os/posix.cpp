// flthost's operating-system services on POSIX systems.
#include "host_os.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace hostos {

int32_t OpenForProbe(const std::string &path, std::string *error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = ErrnoText(errno);
        return -1;
    }
    return fd;
}

void CloseProbe(int32_t handle) {
    if (handle >= 0) ::close(handle);
}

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

bool SameFile(const std::string &a, const std::string &b) {
    FileStamp first, second;
    return StampFile(b, &second) && StampFile(a, &first) && first.SameFile(second);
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

std::string DiskFullWords() {
    const int error = errno;
    return error == ENOSPC || error == EDQUOT || error == EFBIG ? ErrnoText(error) : "";
}

std::string WriteFailure(FILE *, int error) { return ErrnoText(error ? error : EIO); }

bool OutputClosed() { return false; }

int SeekFile(FILE *stream, int64_t offset) {
    return ::fseeko(stream, static_cast<off_t>(offset), SEEK_SET);
}

int64_t TellFile(FILE *stream) { return static_cast<int64_t>(::ftello(stream)); }

}  // namespace hostos
