// Read-only views of an input file, for the binary netpbm raster, which the
// saver reads once per channel: rows are copied straight from the views,
// with no read calls and no stream buffer.
//
// Sharing keeps other Windows programs from writing the file, but not every
// writer (a Linux program under Wine, a file on a network share), and POSIX
// locks are advisory: another program may cut a mapped file. Touching a
// page lost to the cut raises SIGBUS on POSIX and an exception on Windows,
// and every copy runs under a guard that turns it into a failed copy
// (kCut); the part of the last page past the new end reads as zeros
// without any fault, so once every row is read the caller asks whether the
// file still holds all that was copied (StillHoldsCopies), and the
// conversion fails if not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace hostos {

// FLTHOST_VIEW_BYTES, or `fallback` when it is unset or not a number.
inline size_t ViewBytesAsked(size_t fallback) {
    const char *text = std::getenv("FLTHOST_VIEW_BYTES");
    if (!text || !*text) return fallback;
    char *end = nullptr;
    unsigned long long bytes = std::strtoull(text, &end, 10);
    if (*end != '\0') return fallback;
    return bytes < fallback ? static_cast<size_t>(bytes) : fallback;
}

class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile() { Close(); }
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;

    // False, with nothing held, when the file cannot be mapped: not a disk
    // file, empty, a mapping the system refuses, or on Windows open for
    // writing elsewhere. The caller reads through stdio then.
    // FLTHOST_VIEW_BYTES sets the bytes a Windows view spans (64 MiB at
    // most, and always from a granule's start to the end of what is asked;
    // POSIX maps the whole file); 0 maps nothing. For tests.
    bool Open(const std::string &path);
    void Close();
    bool open() const { return mapping_ != nullptr; }

    // The file's size when it was opened.
    uint64_t size() const { return size_; }

    enum class Copied { kAll, kNoView, kCut };
    // The `count` bytes at `offset` (within size()) into `to`: kNoView when
    // no view can hold them (read them another way), kCut when the file
    // lost them while it was mapped.
    Copied Copy(uint64_t offset, size_t count, uint8_t *to);
    // Whether the file is still as long as every byte copied from it: false
    // when another program cut it, and a copy may have read zeros for bytes
    // it no longer holds.
    bool StillHoldsCopies() const;

private:
    // The bytes in a view, valid until the next call or Close; nullptr when
    // no view can hold them.
    const uint8_t *Bytes(uint64_t offset, size_t count);

    void *file_ = nullptr;     // the handles, as HANDLE
    void *mapping_ = nullptr;
    const uint8_t *view_ = nullptr;
    uint64_t viewStart_ = 0;
    size_t viewSize_ = 0;
    size_t viewLimit_ = 0;
    uint64_t granularity_ = 0;
    uint64_t size_ = 0;
    uint64_t reach_ = 0;   // the end of the furthest copy
    int descriptor_ = -1;  // POSIX: the file, for its present size
};

}  // namespace hostos
