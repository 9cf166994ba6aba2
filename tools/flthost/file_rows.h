// Rows of one size at a fixed offset in a file, by index in any order: the
// binary netpbm raster, which the saver reads once per channel. Rows come
// a block at a time, read at their offset (pread; on Windows a seek and a
// read on the reader's own handle), so a pass costs a few system calls and
// nothing is mapped: a file that another program cuts meanwhile makes a
// read come back short, not a fault.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

class FileRows {
public:
    // Reads about this much at a time (at least one row).
    static constexpr size_t kBlockBytes = 256 * 1024;

    // The rows of `rowBytes` from `offset` on in `file`, which stays the
    // caller's and is read only at offsets from here on.
    bool Open(FILE *file, uint64_t offset, size_t rowBytes, int32_t rows, std::string *error,
              size_t blockBytes = kBlockBytes);

    // Row `index`'s bytes, valid until the next call; null with *error set
    // when the file does not hold them.
    const uint8_t *Row(int32_t index, std::string *error);

private:
    bool Fill(int32_t index, std::string *error);

    FILE *file_ = nullptr;
    uint64_t offset_ = 0;
    size_t rowBytes_ = 0;
    int32_t rows_ = 0;
    int32_t blockRows_ = 0;       // rows a block holds
    std::unique_ptr<char[]> storage_;
    uint8_t *block_ = nullptr;    // page-aligned within storage_
    int32_t first_ = 0;           // the block's first row
    int32_t held_ = 0;            // and how many it holds
    uint64_t reach_ = 0;          // the end of the furthest bytes read
};
