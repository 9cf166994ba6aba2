// The SGI image format: verbatim or RLE storage, read with one- or two-byte
// samples, written with one. Pure functions over buffers; no I/O here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sgi {

constexpr size_t kHeaderSize = 512;
constexpr uint16_t kMagic = 474;  // 0x01DA

struct Header {
    uint8_t storage;          // 0 verbatim, 1 RLE
    uint8_t bytesPerChannel;  // 1 or 2; the loader narrows two-byte samples to 8 bits
    uint16_t dimension;       // 1, 2 or 3
    int16_t xsize;            // signed: 0x8000 reads as -32768
    int16_t ysize;
    int16_t zsize;            // not validated
    uint8_t colormapLast;     // byte 107
};

// The one validation place: the five checks in their order (magic, storage,
// bytes per channel, dimension, last colormap byte). FLT_SUCCESS or
// FLT_ERR_FILE_FORMAT; `out` is written only on success.
int32_t ParseHeader(const uint8_t *raw, Header *out);

// The 512 bytes this module writes for an image of `channels` (1, 3, 4).
void BuildHeader(uint8_t *raw, int32_t width, int32_t height, int32_t channels,
                 bool rle);

// ((bitsPerPixel * width + 31) / 8 & ~3) * height, wrapping at 32 bits as
// the host record defines it.
int32_t SizeInBytes(int32_t bitsPerPixel, int32_t width, int32_t height);

// The header's geometry as both host records carry it (FltFileInfo for the
// probe, FltBitmap for the loader), written in this order.
template <class Record>
void WriteGeometry(const Header &header, Record *record) {
    record->width = header.xsize;
    record->height = header.ysize;
    record->bitsPerPixel = 8 * header.zsize;
    record->order = 0;
    record->orientation = 2;  // row 0 is the bottom row
    record->sizeInBytes = SizeInBytes(record->bitsPerPixel, record->width, record->height);
}

// File offset of channel row (y, c) in verbatim storage, in 64 bits:
// 512 + c * planeStride + y * rowStride.
inline int64_t VerbatimRowOffset(int32_t y, int32_t c, int64_t planeStride,
                                 int32_t rowStride) {
    return static_cast<int64_t>(kHeaderSize) + c * planeStride +
           static_cast<int64_t>(y) * rowStride;
}

// Index of channel row (y, c) in the RLE start and length tables.
inline int64_t RleTableIndex(int32_t y, int32_t c, int32_t height) {
    return static_cast<int64_t>(y) + static_cast<int64_t>(c) * height;
}

inline uint32_t ReadBE32(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void WriteBE32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline uint16_t ReadBE16(const uint8_t *p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline void WriteBE16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Signed 32-bit buffer size a * b (* c); negative when the product is
// negative or does not fit, which callers treat as a failed allocation.
// Every step is checked, so any operands give the right answer.
inline int32_t BufferSize(int64_t a, int64_t b, int64_t c = 1) {
    int64_t p;
    if (__builtin_mul_overflow(a, b, &p) || __builtin_mul_overflow(p, c, &p)) return -1;
    if (p < 0 || p > INT32_MAX) return -1;
    return static_cast<int32_t>(p);
}

}  // namespace sgi
