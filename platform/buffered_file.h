// Positions, gathered writes and read buffers for the regular files this
// layer opens. Those handles never leave the module, so only the table's
// calls move them (platform/open_files.cpp): each record keeps its position
// here and does its I/O at explicit offsets, and a positioning costs no
// system call.
//
// Two kinds of handle need fewer calls still:
// - an exclusive writer (no sharing) gathers consecutive writes into large
//   ones, upwards or downwards: a save writes one short row at a time (a
//   verbatim plane from its top row down, each row just below the last),
//   and each system call costs far more than the bytes it carries.
//   Gathered bytes go out before any read or cut of the handle and before
//   any write elsewhere; a failure to store them fails that operation, and
//   the close as well, so no lost byte goes unreported. Nobody else can
//   have the file open meanwhile.
// - a reader that shares only reading serves its reads from a few read
//   buffers, one per stream of reads in use: a loader reads channel rows
//   from up to four planes in turn, upwards or downwards. Large reads go
//   straight to the file. Sharing keeps other openers of this system from
//   writing, but not every writer (a program of another system, a file on
//   a network share): a read buffer holds what the file held when it was
//   read, and a read past the file's present end comes back short, never
//   as zeros.
//
// Everything here is called with the handle's record locked and throws
// nothing; memory comes from the module heap, and without it the file is
// read or written directly, as it would be without this layer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace plat {

enum class FileCache : uint8_t {
    kPositionOnly,  // anyone may change the file: the length is asked for
    kGather,        // exclusive writer
    kReadBuffers,       // reader that shares only reading
};

// Sizes by measurement of both builds (commit 7c0d49f). Read buffers:
// a loader's three or four streams keep theirs in a processor's L2 cache
// (commonly 1 MiB a core) at 256 KiB each; at 1 MiB the copies out of them
// miss it and a 4096² RGB load takes 15-25% longer natively, while 128 KiB
// needs twice the calls for no gain. Gathers: one buffer, written out
// whole, so 1 MiB costs no cache and needs a quarter of the calls (42
// writes for a 44 MB save). A reader takes at most 1 MiB of a host's
// address space, a writer 1 MiB.
constexpr int kReadBuffers = 4;
constexpr size_t kReadBufferBytes = 256 * 1024;
constexpr size_t kGatherBytes = 1024 * 1024;

struct ReadBuffer {
    int64_t start;
    size_t length;       // bytes held from start; 0 when empty
    uint64_t lastUse;    // for least-recently-used replacement
    unsigned char *bytes;  // kReadBufferBytes, page-aligned, taken on first use
    void *block;           // what holds them, for HeapFree
};

struct BufferedFile {
    FileCache cache;
    bool lost;         // gathered bytes were not stored: the close fails
    int64_t position;  // 64-bit: files beyond 2 GiB work
    int64_t end;       // the file's length (gathered bytes included) for
                       // kGather and kReadBuffers; unused for kPositionOnly
    unsigned char *gathered;  // kGatherBytes, page-aligned, taken on first use
    void *gatherBlock;        // what holds them, for HeapFree
    size_t gatherAt;          // where in `gathered` the pending bytes start
    int64_t gatherStart;      // their file offset
    size_t pending;           // gathered bytes not yet stored
    bool downwards;           // the last run grew downwards: the next starts
                              // at the buffer's end
    ReadBuffer readBuffers[kReadBuffers];
    uint64_t uses;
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

}  // namespace plat
