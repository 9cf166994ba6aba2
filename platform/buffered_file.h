// Positions, gathered writes and read windows for the regular files this
// layer opens. Those handles never leave the module, so only the calls of
// platform/<os>/file.cpp move them: each keeps its position here and does
// its I/O at explicit offsets, and a positioning costs no system call.
//
// Two kinds of handle need fewer calls still:
// - an exclusive writer (no sharing) gathers consecutive writes into large
//   ones: a save writes one short row at a time, and each system call costs
//   far more than the bytes it carries. Gathered bytes go out before any
//   read or cut of the handle and before any write elsewhere; a failure to
//   store them fails that operation, and the close as well, so no lost byte
//   goes unreported. Nobody else can have the file open meanwhile.
// - a reader that shares only reading (no writer can exist while it is
//   open) serves its reads from a few buffered windows, one per stream of
//   reads in use: a loader reads channel rows from up to four planes in
//   turn, upwards or downwards. Large reads go straight to the file.
//   Where the platform maps files safely, the windows are mapped views of
//   the file, a few MiB each (never the whole file: the module lives in
//   32-bit hosts' address space), and reads copy straight from them; if
//   the file or a view cannot be mapped, or a view's device fails under a
//   copy, the windows are buffers again.
//
// Everything here is called with the handle's record locked and throws
// nothing; memory comes from std::malloc, and without it the file is read
// or written directly, as it would be without this layer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace plat {

// Per-platform system calls at an explicit offset (platform/<os>/file.cpp).
// `pointer` is where the handle's own file pointer stands (-1: not known).
// A platform whose plain read or write at that pointer costs less than one
// that names its offset uses it and keeps it up to date (Win32: under Wine
// a call with an offset makes a round trip to the server); one with
// positioned calls alone ignores it.
namespace sys {
// Bytes read, 0 at or past the end, -1 on failure.
int32_t ReadAt(int32_t handle, void *buffer, size_t n, int64_t offset, int64_t *pointer);
// Bytes stored: all of them unless the device refused some; -1 on failure.
int32_t WriteAt(int32_t handle, const void *buffer, size_t n, int64_t offset, int64_t *pointer);
bool TruncateAt(int32_t handle, int64_t length, int64_t *pointer);
int64_t SizeOf(int32_t handle);  // -1 on failure
// Read-only mappings of a reader's file, where the platform offers them:
// MapFile returns null when it does not, and sets the granularity that
// view offsets must be multiples of. A view holds [offset, offset + n),
// within the file; null when it cannot be mapped.
void *MapFile(int32_t handle, size_t &granularity);
const unsigned char *MapView(void *mapping, int64_t offset, size_t n);
void UnmapView(const unsigned char *view);
void UnmapFile(void *mapping);
// Copies out of a view; the bytes not copied, nonzero when reading the view
// failed (its device did): the caller then reads the file instead.
size_t CopyFromView(void *to, const unsigned char *from, size_t n);
#if defined(FLT_TESTING)
void SpoilViewPage(const unsigned char *at);  // reading the page of `at` faults
#endif
}  // namespace sys

enum class FileCache : uint8_t {
    kPositionOnly,  // anyone may change the file: the length is asked for
    kGather,        // exclusive writer
    kWindows,       // reader, and no writer can exist
};

constexpr int kReadWindows = 4;
constexpr size_t kWindowBytes = 128 * 1024;
constexpr size_t kGatherBytes = 256 * 1024;
// A mapped window (rounded up to the mapping granularity): 4 of them take
// 8 MiB of a host's address space per open reader. Larger views need fewer
// calls; under Wine, 2 MiB loads as fast as 4 MiB and clearly faster than 1.
constexpr size_t kViewBytes = 2 * 1024 * 1024;

struct ReadWindow {
    int64_t start;
    size_t length;       // bytes held from start; 0 when empty
    uint64_t lastUse;    // for least-recently-used replacement
    unsigned char *bytes;  // kWindowBytes, page-aligned, taken on first use
    void *block;           // what holds them, for std::free
    const unsigned char *view;  // the mapped view holding the window instead, or null
};

enum class FileViews : uint8_t { kUntried, kMapped, kNone };

struct BufferedFile {
    FileCache cache;
    bool lost;         // gathered bytes were not stored: the close fails
    int64_t position;  // 64-bit: files beyond 2 GiB work
    int64_t pointer;   // the handle's own file pointer, for sys:: (0 once open)
    int64_t end;       // the file's length (gathered bytes included) for
                       // kGather and kWindows; unused for kPositionOnly
    unsigned char *gathered;  // kGatherBytes, page-aligned, taken on first use
    void *gatherBlock;        // what holds them, for std::free
    int64_t gatherStart;      // file offset of gathered[0]
    size_t pending;           // gathered bytes not yet stored
    ReadWindow windows[kReadWindows];
    uint64_t uses;
    FileViews views;   // kWindows: whether windows are mapped views
    void *mapping;     // for sys::MapView, while views == kMapped
    size_t granularity;  // of view offsets
    size_t viewBytes;    // a multiple of the granularity
};

// `size` is the file's length once open.
void BufferedInit(BufferedFile &file, FileCache cache, int64_t size);
int32_t BufferedRead(BufferedFile &file, int32_t handle, void *buffer, size_t n);
int32_t BufferedWrite(BufferedFile &file, int32_t handle, const void *buffer, size_t n);
bool BufferedTruncateHere(BufferedFile &file, int32_t handle);
// The new position, or -1 (the position unchanged) as a system seek fails.
int64_t BufferedSeek(BufferedFile &file, int32_t handle, int64_t offset, SeekOrigin origin);
// Stores what is gathered and frees the buffers; false if bytes were lost.
bool BufferedRelease(BufferedFile &file, int32_t handle);
// Frees the buffers without writing anything: for a record whose descriptor
// is no longer this file's (closed behind the layer's back), or already
// released (then it does nothing).
void BufferedDiscard(BufferedFile &file);

#if defined(FLT_TESTING)
// Test-only: the size of views mapped from now on (0: kViewBytes; rounded
// up to the granularity), and how many views were mapped in all.
void BufferedSetViewBytes(size_t bytes);
long BufferedViewsMapped();
// Test-only: make the n-th mapping from now fail, of a file or of a view
// (1 = the next); 0 turns the switch off.
void BufferedFailMapNth(long n);
// Test-only: make the next copy out of a view fault for real, at the page of
// its last byte; and how many copies out of views came back short in all.
void BufferedSpoilNextViewCopy();
long BufferedViewCopiesShort();
#endif

// What a seek reports: the low 32 bits, as SetFilePointer without its high
// word does.
inline int32_t ReportedPosition(int64_t position) {
    return static_cast<int32_t>(static_cast<uint32_t>(position));
}

}  // namespace plat
