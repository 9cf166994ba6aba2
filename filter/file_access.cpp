/*
 * Wraps the I/O calls and the heap so that a short transfer, an unexpected position or an
 * impossible size comes back as a plain failure.
 */
#include "filter/file_access.h"

#include "platform/platform.h"
#include "runtime/io.h"

namespace sgi {

bool SeekTo(int32_t file, int64_t offset) {
    if (offset < 0 || offset >= kPositionLimit) return false;
    int64_t at = offset < INT32_MAX ? offset : INT32_MAX;
    if (!IsPosition(FltIoSeek(file, static_cast<int32_t>(at), FLT_SEEK_BEGIN), at)) return false;
    // Offset 3000000000 takes two seeks: to 2147483647, then 852516353 forward.
    while (at < offset) {
        const int64_t step = offset - at < INT32_MAX ? offset - at : INT32_MAX;
        at += step;
        if (!IsPosition(FltIoSeek(file, static_cast<int32_t>(step), FLT_SEEK_CURRENT), at)) return false;
    }
    return true;
}

bool ReadExact(int32_t file, void *buffer, int32_t count) {
    // The sign is checked first, because a negative count would turn into a huge unsigned length.
    return count >= 0 && FltIoRead(file, buffer, static_cast<uint32_t>(count)) == count;
}

bool WriteExact(int32_t file, const void *data, int32_t count) {
    return count >= 0 && FltIoWrite(file, data, static_cast<uint32_t>(count)) == count;
}

uint8_t *Alloc(int64_t size) {
    if (size < 0 || size > INT32_MAX) return nullptr;
    return static_cast<uint8_t *>(plat::HeapAllocZero(static_cast<size_t>(size)));
}

}  // namespace sgi
