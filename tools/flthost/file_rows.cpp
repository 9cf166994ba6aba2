#include "file_rows.h"

#include <algorithm>
#include <new>

#include "host_os.h"
#include "stream_buffer.h"

bool FileRows::Open(FILE *file, uint64_t offset, size_t rowBytes, int32_t rows, std::string *error,
                    size_t blockBytes) {
    file_ = file;
    offset_ = offset;
    rowBytes_ = rowBytes;
    rows_ = rows;
    blockRows_ = static_cast<int32_t>(
        std::clamp<size_t>(blockBytes / rowBytes, 1, static_cast<size_t>(rows)));
    const size_t bytes = static_cast<size_t>(blockRows_) * rowBytes;
    // Page-aligned, as stream_buffer.h says why.
    storage_.reset(new (std::nothrow) char[bytes + kStreamPage]);
    if (!storage_) {
        *error = "out of memory for the rows";
        return false;
    }
    block_ = reinterpret_cast<uint8_t *>(PageAligned(storage_.get()));
    first_ = held_ = 0;
    reach_ = 0;
    return true;
}

const uint8_t *FileRows::Row(int32_t index, std::string *error) {
    if (index < first_ || index >= first_ + held_) {
        if (!Fill(index, error)) return nullptr;
    }
    return block_ + static_cast<size_t>(index - first_) * rowBytes_;
}

// The block from row `index` on: as many rows as it holds or the image has
// left, or fewer where the file ends, but row `index` whole.
bool FileRows::Fill(int32_t index, std::string *error) {
    held_ = 0;
    const size_t want = static_cast<size_t>(std::min(blockRows_, rows_ - index)) * rowBytes_;
    const uint64_t at = offset_ + static_cast<uint64_t>(index) * rowBytes_;
    size_t got = 0;
    while (got < want) {
        const int64_t n = hostos::ReadAt(file_, at + got, block_ + got, want - got, error);
        if (n < 0) {
            *error = "cannot read the file: " + *error;
            return false;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got < rowBytes_) {
        // Short of bytes an earlier read had: another program cut the file.
        *error = at + rowBytes_ <= reach_ ? "the file was cut short while it was read"
                                          : "the file ends before its last row";
        return false;
    }
    first_ = index;
    held_ = static_cast<int32_t>(got / rowBytes_);
    reach_ = std::max(reach_, at + got);
    return true;
}
