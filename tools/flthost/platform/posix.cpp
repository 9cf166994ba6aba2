// flthost's operating-system services on POSIX systems.
#include "host_os.h"

#include <fcntl.h>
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

// The -1 of a failed OpenForProbe may be passed here and is ignored.
void CloseProbe(int32_t handle) {
    if (handle >= 0) ::close(handle);
}

void ReleasePalette(FltPalette palette) { fltPaletteFree(palette); }

bool MoveIntoPlace(const std::string &from, const std::string &to, std::string *error) {
    // rename replaces an existing target in one step, but only within one file system; across two
    // it fails.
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
    // The returned string is built before the lock is released, so another caller here cannot
    // overwrite the buffer during the copy.
    std::lock_guard<std::mutex> hold(lock);
    return std::strerror(error);
}

std::filesystem::path NativePath(const std::string &name) { return name; }

FILE *OpenSpoolFile(std::string *error) {
    const char *env = std::getenv("TMPDIR");
    std::string dir = env && *env ? env : "/tmp";
    int fd = -1;
#ifdef O_TMPFILE
    // Never has a name, so even SIGKILL leaves nothing.
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
    // Also reached when the open above failed for another reason, such as a missing folder;
    // mkostemp's error is then the one reported.
    if (fd < 0) {
        // File systems without O_TMPFILE: a name for the moment of creation.
        std::string name = dir + "/flthost-spool-XXXXXX";
        // mkostemp writes the chosen name over the Xs in place, and unlink needs that name.
        fd = ::mkostemp(&name[0], O_CLOEXEC);
        if (fd < 0) {
            *error = dir + ": " + ErrnoText(errno);
            return nullptr;
        }
        ::unlink(name.c_str());
    }
    // On success the stream owns the descriptor and fclose closes it; on failure it must still be
    // closed here.
    FILE *file = ::fdopen(fd, "w+b");
    if (!file) {
        *error = ErrnoText(errno);
        ::close(fd);
    }
    return file;
}

int SeekFile(FILE *stream, int64_t offset) {
    return ::fseeko(stream, static_cast<off_t>(offset), SEEK_SET);
}

}  // namespace hostos
