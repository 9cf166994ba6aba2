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

bool SameFile(const std::string &a, const std::string &b) {
    struct stat first {}, second {};
    return ::stat(b.c_str(), &second) == 0 && ::stat(a.c_str(), &first) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

void ReleasePalette(FltPalette palette) { fltPaletteFree(palette); }

bool IsTerminal(FILE *stream) { return ::isatty(::fileno(stream)) == 1; }

bool ColourTerminal(FILE *stream, int *columns) {
    *columns = 80;
    if (!IsTerminal(stream)) return false;
    winsize size{};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) *columns = size.ws_col;
    // NO_COLOR (no-color.org) and a dumb terminal ask for plain text.
    const char *term = std::getenv("TERM");
    const char *noColour = std::getenv("NO_COLOR");
    return !(noColour && *noColour) && !(term && std::strcmp(term, "dumb") == 0);
}

void SetBinaryMode(FILE *) {}

unsigned long ProcessId() { return static_cast<unsigned long>(::getpid()); }

std::filesystem::path NativePath(const std::string &name) { return name; }

std::string NarrowPath(const std::filesystem::path &path) { return path.string(); }

FILE *OpenSpoolFile(std::string *error) {
    const char *env = std::getenv("TMPDIR");
    std::string dir = env && *env ? env : "/tmp";
    int fd = -1;
#ifdef O_TMPFILE
    // Never has a name, so even SIGKILL leaves nothing.
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
    if (fd < 0) {
        // File systems without O_TMPFILE: a name for the moment of creation.
        std::string name = dir + "/flthost-spool-XXXXXX";
        fd = ::mkostemp(&name[0], O_CLOEXEC);
        if (fd < 0) {
            *error = dir + ": " + ErrnoText(errno);
            return nullptr;
        }
        ::unlink(name.c_str());
    }
    FILE *file = ::fdopen(fd, "w+b");
    if (!file) {
        *error = ErrnoText(errno);
        ::close(fd);
    }
    return file;
}

std::string WriteFailure(FILE *, int error) { return ErrnoText(error ? error : EIO); }

bool OutputClosed() { return false; }

int SeekFile(FILE *stream, int64_t offset) {
    return ::fseeko(stream, static_cast<off_t>(offset), SEEK_SET);
}

int64_t TellFile(FILE *stream) { return static_cast<int64_t>(::ftello(stream)); }

}  // namespace hostos
