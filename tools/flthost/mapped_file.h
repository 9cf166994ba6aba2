// Read-only views of an input file that no program can write while it is
// open, for the binary netpbm raster, which the saver reads once per channel:
// rows come straight from the views, with no read calls and no copy into a
// stream buffer.
//
// Windows only. There the file is opened sharing only reading, so the
// system refuses every writer for as long as the views exist. POSIX locks
// are advisory: another program could truncate a mapped file, and touching
// the lost pages is a SIGBUS, so the POSIX build reads through stdio (its
// Open always says no).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace hostos {

class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile() { Close(); }
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;

    // False, with nothing held, when the file cannot be kept unwritten and
    // mapped: not a disk file, open for writing elsewhere, empty, or a
    // mapping the system refuses. The caller reads through stdio then.
    // FLTHOST_VIEW_BYTES sets the bytes a view spans (64 MiB at most, and
    // always from a granule's start to the end of what is asked; 0 maps
    // nothing), for tests.
    bool Open(const std::string &path);
    void Close();
    bool open() const { return mapping_ != nullptr; }

    // The file's size, which cannot change while it is open.
    uint64_t size() const { return size_; }

    // The `count` bytes at `offset` (within size()), valid until the next
    // call or Close; nullptr when no view can hold them.
    const uint8_t *Bytes(uint64_t offset, size_t count);

private:
    void *file_ = nullptr;     // the handles, as HANDLE
    void *mapping_ = nullptr;
    const uint8_t *view_ = nullptr;
    uint64_t viewStart_ = 0;
    size_t viewSize_ = 0;
    size_t viewLimit_ = 0;
    uint64_t granularity_ = 0;
    uint64_t size_ = 0;
};

}  // namespace hostos
