// The codec's one way to the file: exact reads and writes, and positioning
// up to 4 GiB through I/O operations whose offsets are signed 32-bit and
// whose answers are a position's low 32 bits. Loader and saver both use it.
// (Their buffers come from the platform's heap, plat::HeapAlloc*, sized by
// the checked helper of sgi_format.h.)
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
bool SeekTo(int32_t file, int64_t offset);

// Whether a position answer is `expected` (below kPositionLimit).
inline bool IsPosition(int32_t answer, int64_t expected) {
    return static_cast<uint32_t>(answer) == static_cast<uint64_t>(expected) && answer != -1;
}

// True only when all `count` bytes were read or written (count 0..INT32_MAX;
// a zero-length write is the I/O table's truncation at the position).
bool ReadExact(int32_t file, void *buffer, int32_t count);
bool WriteExact(int32_t file, const void *data, int32_t count);

// A zero-filled working buffer of `size` bytes from the module heap, or null.
// A size of 0 is a real allocation; a negative one (BufferSize's answer for
// a product that does not fit) is a failed one. Release with plat::HeapFree.
uint8_t *Alloc(int64_t size);

}  // namespace sgi
