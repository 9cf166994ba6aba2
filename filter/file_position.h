// Reaching file positions up to 4 GiB through I/O operations whose offsets
// are signed 32-bit and whose answers are a position's low 32 bits.
#pragma once

#include <cstdint>

namespace sgi {

// Positions below this are reachable and tell apart from the -1 of a failed
// seek; every verbatim file of one-byte samples ends below it.
constexpr int64_t kPositionLimit = 0xFFFFFFFF;

// Positions the file at `offset` from its start: one seek from the start to
// at most 2^31 - 1, then seeks forward from there. False when the offset is
// out of reach or any answer is not the position expected: the caller must
// never read or write at an unknown place.
bool SeekFromStart(int32_t file, int64_t offset);

// Whether a position answer is `expected` (below kPositionLimit).
inline bool IsPosition(int32_t answer, int64_t expected) {
    return static_cast<uint32_t>(answer) == static_cast<uint64_t>(expected) && answer != -1;
}

}  // namespace sgi
