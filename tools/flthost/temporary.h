// Temporary files that never outlive the run, the one kind flthost makes:
// owner-only, under a random name, created without following a link, used
// through the handle that created them. Outputs are written to one and put
// in place when complete; a pipe's bytes, and decoded rows beyond what
// memory holds, are spooled to one. On
// SIGINT, SIGTERM, SIGHUP, SIGXFSZ and SIGPIPE the handler removes every
// live temporary and exits 128 + the signal; on Windows, Ctrl-C and closing
// the console ask the run to stop, and every file closes and is removed on
// the way out. os/posix.cpp and os/win32.cpp implement this.
#pragma once

#include <cstdio>
#include <string>

namespace temporary {

// Installs the signal or console handlers; once, before any file is made.
void InstallCleanup();

// Windows: the exit status a stop asked for (130 for Ctrl-C), once the row
// callbacks should fail so that every file closes and is removed; 0 until
// then. POSIX: always 0, the handler itself cleans up and exits.
int StopRequested();

// At the end of a stopped run, after every temporary is gone: lets a
// console-close handler that waits for it return.
void FinishStop();

// The system's folder for temporary files (TMPDIR on POSIX systems), or ""
// (the current folder) when it has none.
std::string Folder();

class File {
public:
    File() = default;
    ~File();  // removes the file unless kept
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    // A new, empty file in `dir` ("" for the current directory) whose name
    // is short whatever the target's length. `report` names what the file
    // becomes, for the message when a signal cuts the run short ("" for
    // none).
    bool Create(const std::string &dir, const std::string &report, std::string *error);

    // A name that opens this file, for the module and for stdio.
    const std::string &path() const { return open_; }

    // A new stream on the file's own handle, writing (and reading) from its
    // start.
    FILE *OpenStream(std::string *error);

    // Puts the finished file in place as `target`, replacing what is there
    // and keeping its permission bits. `durable`: the file's bytes reach the
    // disk first (fsync, FlushFileBuffers), so that a crash leaves the old
    // file or the new one under the name, never an empty one.
    bool Keep(const std::string &target, bool durable, std::string *error);

private:
    void Remove();

    std::string name_;  // the temporary's name in its directory
    std::string open_;  // what path() returns
    std::string report_;
    int fd_ = -1;       // POSIX: held open, so the file cannot be replaced under us
    bool named_ = true; // false while an O_TMPFILE file has no name yet
    int slot_ = -1;
};

}  // namespace temporary
