// Temporary files that never outlive the run, the one kind flthost makes:
// owner-only, under a random name, created without following a link, used
// through the handle that created them. Outputs are written to one and put
// in place when complete; a pipe's bytes, and decoded rows beyond what
// memory holds, are spooled to one. On
// SIGINT, SIGTERM, SIGHUP, SIGXFSZ and SIGPIPE the handler removes every
// live temporary and exits 128 + the signal; on Windows, Ctrl-C and closing
// the console ask the run to stop, and every file closes and is removed on
// the way out. temporary.cpp holds what both systems share; os/posix.cpp
// and os/win32.cpp hold the system calls.
#pragma once

#include <cstddef>
#include <cstdint>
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
    void Release();  // frees the file's slot in the table of live ones

    // The system's part, in os/posix.cpp and os/win32.cpp.
    enum class Made { kMade, kTaken, kFailed };
    // A file in `dir` that has no name until it is kept (O_TMPFILE), where
    // the system has them; name_ is the name it will take.
    bool CreateNameless(const std::string &dir);
    // name_ made new, never over what exists or through a link: the file
    // (POSIX) or a folder of its own, name_ then the file in it (Windows).
    // kTaken: the name exists, try another.
    Made CreateNamed(std::string *why);
    FILE *OpenOwnStream(std::string *why);
    bool Flush(std::string *why);  // the file's bytes to the disk
    bool PutInPlace(const std::string &target, std::string *error);
    void Delete();  // the file's name and handle, as far as they exist

    std::string name_;  // the temporary's name in its directory
    std::string open_;  // what path() returns
    std::string report_;
    int fd_ = -1;       // POSIX: held open, so the file cannot be replaced under us
    bool named_ = true; // false while an O_TMPFILE file has no name yet
    int slot_ = -1;
};

// Between temporary.cpp and the system files.
namespace os {

// Creating, keeping and removing a temporary never overlaps the stop
// handler's sweep: POSIX blocks the handled signals on this thread (a
// handler on another thread waits for the section to end), Windows holds
// the lock its console handler takes. Sections do not nest.
void BeginSection();
void EndSection();

// Whether the system gave `bits` random bits.
bool RandomBits(uint64_t *bits);

// For the stop handler, which runs only while no section is open: slot
// `slot`'s live temporary, its name ("" for a file with no name) and what
// it becomes ("" for nothing to report); false for a free slot. Safe in a
// signal handler.
constexpr int kSlots = 1024;
bool Live(int slot, const char **name, const char **report);

// "flthost: REPORT: cut short by WHY; nothing was written\n" in `line`,
// after a newline when `newLine` (a progress line is open); its length.
// Safe in a signal handler.
size_t CutShortLine(char *line, size_t size, bool newLine, const char *report, const char *why);

}  // namespace os

}  // namespace temporary
