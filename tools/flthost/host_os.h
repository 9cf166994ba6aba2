// The few operating-system services flthost needs beyond the C++ library:
// os/posix.cpp and os/win32.cpp implement them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "sgiflt.h"

namespace hostos {

// Opens a file for fltInfo with a handle of the kind the module's default
// file operations take (a POSIX descriptor, or a Windows HANDLE as int32).
// Returns -1 and sets *error when the file cannot be opened.
int32_t OpenForProbe(const std::string &path, std::string *error);
void CloseProbe(int32_t handle);

// The first `count` bytes of a file opened by OpenForProbe.
bool ReadStart(int32_t handle, uint8_t *bytes, uint32_t count);

// What tells one file from another, and one version of it from the next:
// the device and inode (volume and file index), size and modification time.
struct FileStamp {
    uint64_t device = 0;
    uint64_t file = 0;
    uint64_t size = 0;
    int64_t modified = 0;  // in the system's finest unit
    bool SameFile(const FileStamp &other) const {
        return device == other.device && file == other.file;
    }
    bool operator==(const FileStamp &other) const {
        return SameFile(other) && size == other.size && modified == other.modified;
    }
};
// False when the name leads to no file.
bool StampFile(const std::string &name, FileStamp *stamp);

// Whether two names lead to one file; false when either does not exist.
// The second name (an output) usually does not exist yet: asked first, it
// spares a look at the first.
inline bool SameFile(const std::string &a, const std::string &b) {
    FileStamp first, second;
    return StampFile(b, &second) && StampFile(a, &first) && first.SameFile(second);
}

// The file an output name leads to, symbolic links followed. In a sticky
// folder that everyone may write to (/tmp) a link is followed only when
// its owner is the caller or the folder's owner, and an existing file or
// FIFO there is replaced only when one of them owns it: the rules of
// Linux's protected_symlinks and protected_regular, applied whatever the
// machine's settings, since a rename over the resolved name never meets
// them. False with *error set when the name may not be written.
bool ResolveOutput(const std::string &name, std::string *target, std::string *error);

// Releases the palette fltLoad hands over for 8-bit images.
void ReleasePalette(FltPalette palette);

bool IsTerminal(FILE *stream);

// Whether `stream` is a terminal that takes 24-bit colour escapes (made so
// where the system asks: Windows' virtual-terminal mode), and its width in
// columns (80 when it does not say) and height in lines (0 when it does not
// say or is no terminal).
bool ColourTerminal(FILE *stream, int *columns, int *lines);
void SetBinaryMode(FILE *stream);
unsigned long ProcessId();

// What ends a folder's name in a path, besides '/'.
#if defined(_WIN32)
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// A file name as flthost has it (argv, char * calls) for std::filesystem,
// which on Windows would otherwise read the bytes in another code page.
std::filesystem::path NativePath(const std::string &name);
// And back.
std::string NarrowPath(const std::filesystem::path &path);

// The text for an errno value; safe to call from several threads.
std::string ErrnoText(int error);

// Why a write, flush or close of `stream` just failed, in the system's
// words; `error` is errno as the failing call left it. On Windows the C
// library's errno can miss the cause (Wine reports a short write on a full
// disk as EINVAL), so the handle is asked itself.
std::string WriteFailure(FILE *stream, int error);

// The system's words for the error its last failed call on this thread
// left (errno, GetLastError), or "" when none has since ClearLastError: the
// module reports a failed write by number only.
void ClearLastError();
std::string LastErrorWords();

// Whether a write failed because the reader of standard output went away
// (a closed pipe): the run then ends quietly with 141, as a POSIX program
// that SIGPIPE ends. Always false on POSIX systems, where the signal does it.
bool OutputClosed();

#if defined(_WIN32)
// The system's one-line words for a GetLastError code.
std::string SystemMessage(uint32_t code);

// A read-write stdio stream over a file HANDLE, which it takes (closed
// also when this fails).
FILE *StreamOverHandle(void *handle, std::string *error);
#endif

// Up to `count` bytes at `offset` of `file`, read by its descriptor (its
// handle on Windows) without its stdio buffer: the bytes read, 0 at the
// file's end, -1 with the system's words in *error.
int64_t ReadAt(FILE *file, uint64_t offset, void *to, size_t count, std::string *error);

// fseek to a 64-bit offset from the start.
int SeekFile(FILE *stream, int64_t offset);
// ftell's 64-bit form; -1 on failure.
int64_t TellFile(FILE *stream);

}  // namespace hostos
