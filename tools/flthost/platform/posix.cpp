// flthost's operating-system services on POSIX systems.
#include "host_os.h"

#include <fcntl.h>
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

void ReleasePalette(FltPalette palette) { fltPaletteFree(palette); }

bool MoveIntoPlace(const std::string &from, const std::string &to, std::string *error) {
    if (std::rename(from.c_str(), to.c_str()) == 0) return true;
    *error = ErrnoText(errno);
    return false;
}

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
