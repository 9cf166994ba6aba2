/*
 * Keeps rows of one size for reading back by index, in a zeroed block of memory or in a temporary
 * file. Open chooses between them by the total size, and Put and Get then branch on whether spool_
 * is set. For a file both go through SeekTo, sharing at_ and writing_ with it so that consecutive
 * rows need no seek. Open must succeed before any row is put or fetched.
 */
#include "row_store.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "host_os.h"

namespace {

// The spool's stdio buffer: rows go out and come back in few system calls.
constexpr size_t kSpoolBuffer = 1 << 20;

// "4K" gives 4 << 10 = 4096. Text that does not parse gives 0, which sends every store that isn't
// empty to a file.
uint64_t MemoryLimit() {
    const char *text = std::getenv("FLTHOST_ROW_MEMORY");
    if (!text || !*text) return kRowStoreMemory;
    char *end = nullptr;
    uint64_t value = std::strtoull(text, &end, 10);
    switch (*end) {
    case 'K': case 'k': return value << 10;
    case 'M': case 'm': return value << 20;
    case 'G': case 'g': return value << 30;
    default: return value;
    }
}

}  // namespace

// fclose may still flush through spoolBuffer_, so it has to run before the members are destroyed.
RowStore::~RowStore() {
    if (spool_) std::fclose(spool_);
}

bool RowStore::Open(size_t rowBytes, int32_t rows, std::string *error) {
    static const uint64_t memoryLimit = MemoryLimit();
    rowBytes_ = rowBytes;
    const uint64_t total = static_cast<uint64_t>(rowBytes) * static_cast<uint64_t>(rows);
    if (total <= memoryLimit) {
        try {
            memory_.assign(static_cast<size_t>(total), 0);
        } catch (const std::bad_alloc &) {
            *error = "out of memory for the decoded rows";
            return false;
        }
        return true;
    }
    if (file_.Create(temporary::Folder(), "", error)) spool_ = file_.OpenStream(error);
    if (!spool_) {
        *error = "cannot create a temporary file for the decoded rows: " + *error;
        return false;
    }
    spoolBuffer_.resize(kSpoolBuffer);
    // setvbuf is only valid before any other operation on the stream.
    std::setvbuf(spool_, spoolBuffer_.data(), _IOFBF, spoolBuffer_.size());
    return true;
}

// Seeks only when the next row is not the one the stream is at, and always
// between writing and reading, as the C library requires.
bool RowStore::SeekTo(int32_t index, bool writing, std::string *error) {
    // After Put(4) the stream is at row 5, yet Get(5) still seeks because writing_ differs.
    if (at_ == index && writing_ == writing) return true;
    // Widened first: row 40000 of 65536 bytes starts at 2621440000, past 32 signed bits.
    const int64_t offset = static_cast<int64_t>(index) * static_cast<int64_t>(rowBytes_);
    if (hostos::SeekFile(spool_, offset) != 0) {
        *error = "cannot seek in the temporary file: " + hostos::ErrnoText(errno);
        return false;
    }
    at_ = index;
    writing_ = writing;
    return true;
}

bool RowStore::Put(int32_t index, const uint8_t *row, std::string *error) {
    if (!spool_) {
        std::memcpy(Row(index), row, rowBytes_);
        return true;
    }
    if (!SeekTo(index, true, error)) return false;
    if (std::fwrite(row, 1, rowBytes_, spool_) != rowBytes_) {
        // A short write leaves the position uncertain; -1 matches no row, so the next call seeks.
        at_ = -1;
        *error = "cannot write the temporary file: " + hostos::ErrnoText(errno);
        return false;
    }
    ++at_;
    return true;
}

bool RowStore::Get(int32_t index, uint8_t *row, std::string *error) {
    if (!spool_) {
        std::memcpy(row, Row(index), rowBytes_);
        return true;
    }
    if (!SeekTo(index, false, error)) return false;
    if (std::fread(row, 1, rowBytes_, spool_) != rowBytes_) {
        at_ = -1;
        *error = "cannot read the temporary file back";
        return false;
    }
    ++at_;
    return true;
}
