// Rows kept for a writer that takes them more than once (KeptRows in
// pipeline.h) from a reader that sends them once, and an interlaced PNG's
// rows between its passes: in memory up to kRowStoreMemory bytes a store
// (or FLTHOST_ROW_MEMORY, in bytes, with an optional K, M or G), beyond
// that in a temporary file in the system's folder for them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "image_files.h"
#include "temporary.h"

// 4096 x 4096 RGBA fits; a larger image costs a temporary file, not memory.
constexpr uint64_t kRowStoreMemory = 64ull << 20;

class RowStore : public RowSource {
public:
    RowStore() = default;
    ~RowStore() override;
    RowStore(const RowStore &) = delete;
    RowStore &operator=(const RowStore &) = delete;

    bool Open(size_t rowBytes, int32_t rows, std::string *error);
    bool spooled() const { return spool_ != nullptr; }

    // Row `index` in memory, or null when the rows are in a file.
    uint8_t *Row(int32_t index) {
        return spool_ ? nullptr : memory_.data() + static_cast<size_t>(index) * rowBytes_;
    }
    bool Put(int32_t index, const uint8_t *row, std::string *error);
    bool Get(int32_t index, uint8_t *row, std::string *error);
    bool ReadRow(int32_t index, uint8_t *row, std::string *error) override {
        return Get(index, row, error);
    }

private:
    bool SeekTo(int32_t index, bool writing, std::string *error);

    size_t rowBytes_ = 0;
    std::vector<uint8_t> memory_;
    temporary::File file_;  // removed once the destructor has closed the stream
    FILE *spool_ = nullptr;
    std::vector<char> spoolBuffer_;
    int64_t at_ = -1;  // the spool's position in rows, -1 when unknown
    bool writing_ = false;
};
