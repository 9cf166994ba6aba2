// SGI RLE packets: the row decoder and the row encoder. Pure functions over
// buffers; tests and fuzzers call them directly.
#pragma once

#include <cstdint>

// Expands `length` packed bytes into `row`, which holds `width` samples.
// Never reads past `length` bytes nor writes past `width` samples; samples
// the packets do not yield are set to 0. Returns the samples yielded, or
// width + 1 when the packets would give more than `width`: a packet that
// reaches past it, or a nonzero count after the last sample (a zero count
// there ends the row; the bytes after it are not looked at). So a row is
// whole exactly when the answer is `width` (below 2^31 - 128, as every
// width from a header is).
int32_t FltRleDecodeRow(const uint8_t *packed, int32_t length, uint8_t *row,
                        int32_t width);

// The same for files of two bytes per sample, whose packets are big-endian
// 16-bit words: a count word (low 7 bits the count, bit 7 set for a
// literal), then one value word for a run or `count` words for a literal.
// Expands `length` packed bytes (an odd last byte is no word and is ignored)
// into `row`, which holds `width` samples as 2 * width big-endian bytes.
// Same bounds, rules and answer as FltRleDecodeRow, counted in words.
namespace sgi {
int32_t RleDecodeRow16(const uint8_t *packed, int32_t length, uint8_t *row, int32_t width);
}  // namespace sgi

// Packs `width` samples into `packed`, which holds at least
// sgi::RleMaxPacked(width) bytes. Returns the packed length, or
// FLT_ERR_NO_MEMORY when its literal buffer cannot be allocated.
// The literal buffer (W bytes) is part of the encoder's contract: it is
// allocated and released on every call so that the call can fail as the
// contract says, but it is never read; pending literals are copied from
// the row itself.
int32_t FltPackRleRow(const uint8_t *row, int32_t width, uint8_t *packed);

// Worst case of FltPackRleRow: W + 1 + ceil((W - 1) / 127) for W >= 4,
// W + 1 for W of 2 or 3, 2 for W = 1, 0 for W = 0. Never above 2 * W.
namespace sgi {
inline int64_t RleMaxPacked(int64_t width) {
    if (width <= 0) return 0;
    if (width == 1) return 2;
    if (width <= 3) return width + 1;
    return width + 1 + (width - 1 + 126) / 127;
}
}  // namespace sgi
