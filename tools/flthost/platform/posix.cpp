// flthost's operating-system services on POSIX systems.
#include "host_os.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

void ReleasePalette(FltPalette palette) { fltPaletteFree(palette); }

bool IsTerminal(FILE *stream) { return ::isatty(::fileno(stream)) == 1; }

void SetBinaryMode(FILE *) {}

unsigned long ProcessId() { return static_cast<unsigned long>(::getpid()); }

std::string ErrnoText(int error) {
    // strerror's buffer is shared; convert runs many files at once.
    static std::mutex lock;
    std::lock_guard<std::mutex> hold(lock);
    return std::strerror(error);
}

}  // namespace hostos
