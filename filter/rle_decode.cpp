// The RLE row decoder. Hostile rows are normal input here: every packet is
// clipped to the packed bytes that exist and to the row's width.
#include <cstring>

#include "filter/rle.h"

namespace {

// A packet never carries more than 127 samples. While a whole block of this
// size fits in the row (and, for a literal, in the packed row after the
// count byte), a packet is expanded as one fixed-size block fill or copy,
// with no bounds decided per sample; the bytes past the packet's own
// samples are overwritten by the packets that follow, or by the zeros after
// the yield.
constexpr int64_t kBlock = 128;

}  // namespace

int32_t FltRleDecodeRow(const uint8_t *packed, int32_t length, uint8_t *row,
                        int32_t width) {
    if (width < 0) width = 0;
    const int64_t len = length;  // 64-bit: no overflow at either end of int32
    int64_t p = 0;
    int32_t q = 0;

    // Runs need their two bytes, literals the count byte and a whole block.
    const int64_t fastLiterals = len - 1 - kBlock;
    const int64_t fastSamples = static_cast<int64_t>(width) - kBlock;
    while (q <= fastSamples && p < len - 1) {
        const uint8_t b = packed[p];
        const int32_t k = b & 0x7F;
        if ((b & 0x80) == 0) {
            std::memset(row + q, packed[p + 1], static_cast<size_t>(kBlock));
            p += 2;
        } else if (p <= fastLiterals) {
            std::memcpy(row + q, packed + p + 1, static_cast<size_t>(kBlock));
            p += k + 1;
        } else {
            break;
        }
        q += k;
    }

    // The last packets, each clipped. A count byte in the last position has
    // no data after it and is never acted upon; a well-formed row keeps its
    // terminating zero there.
    while (p < len - 1 && q < width) {
        const uint8_t b = packed[p];
        const int32_t k = b & 0x7F;
        const int32_t room = width - q;
        if ((b & 0x80) == 0) {
            const int32_t n = k < room ? k : room;
            std::memset(row + q, packed[p + 1], static_cast<size_t>(n));
            q += n;
            p += 2;
        } else {
            const int64_t there = len - (p + 1);
            int32_t n = k < there ? k : static_cast<int32_t>(there);
            if (n > room) n = room;
            std::memcpy(row + q, packed + p + 1, static_cast<size_t>(n));
            q += n;
            p += k + 1;
        }
    }
    // Samples the row did not yield read as 0, never as stale buffer content.
    if (q < width) std::memset(row + q, 0, static_cast<size_t>(width - q));
    return q;
}

int32_t FltRleDecodeRow16(const uint8_t *packed, int32_t length, uint8_t *row,
                          int32_t width) {
    if (width < 0) width = 0;
    // Words, so that every rule of the byte decoder carries over: a count
    // word in the last position is never acted upon, and a literal is
    // clipped to the words that exist.
    const int64_t len = length > 0 ? length / 2 : 0;
    int64_t p = 0;
    int32_t q = 0;
    while (p < len - 1 && q < width) {
        const uint8_t b = packed[2 * p + 1];  // the count word's low byte
        const int32_t k = b & 0x7F;
        const int32_t room = width - q;
        if ((b & 0x80) == 0) {
            const int32_t n = k < room ? k : room;
            const uint8_t hi = packed[2 * p + 2], lo = packed[2 * p + 3];
            for (int32_t i = 0; i < n; ++i) {
                row[2 * (q + i)] = hi;
                row[2 * (q + i) + 1] = lo;
            }
            q += n;
            p += 2;
        } else {
            const int64_t there = len - (p + 1);
            int32_t n = k < there ? k : static_cast<int32_t>(there);
            if (n > room) n = room;
            std::memcpy(row + 2 * static_cast<int64_t>(q), packed + 2 * (p + 1),
                        2 * static_cast<size_t>(n));
            q += n;
            p += k + 1;
        }
    }
    if (q < width) std::memset(row + 2 * static_cast<int64_t>(q), 0, 2 * static_cast<size_t>(width - q));
    return q;
}
