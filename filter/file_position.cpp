/*
 * Reaches far offsets in steps that a signed 32-bit seek can hold, checking the answer after each
 * one.
 */
#include "filter/file_position.h"

#include "runtime/io_context.h"

namespace sgi {

bool SeekFromStart(int32_t file, int64_t offset) {
    if (offset < 0 || offset >= kPositionLimit) return false;
    int64_t at = offset < INT32_MAX ? offset : INT32_MAX;
    if (!IsPosition(FltIoSeek(file, static_cast<int32_t>(at), FLT_SEEK_BEGIN), at)) return false;
    while (at < offset) {
        // The last offset in reach, 4294967294, is exactly two steps of 2147483647.
        const int64_t step = offset - at < INT32_MAX ? offset - at : INT32_MAX;
        at += step;
        if (!IsPosition(FltIoSeek(file, static_cast<int32_t>(step), FLT_SEEK_CURRENT), at)) return false;
    }
    return true;
}

}  // namespace sgi
