// Header parse and build for SGI images.
#include "filter/sgi_format.h"

#include <cstring>

#include "sgiflt.h"

namespace sgi {

int32_t ParseHeader(const uint8_t *raw, Header *out) {
    if (ReadBE16(raw) != kMagic) return FLT_ERR_FILE_FORMAT;
    const uint8_t storage = raw[2];
    if (storage > 1) return FLT_ERR_FILE_FORMAT;
    const uint8_t bpc = raw[3];
    if (bpc != 1 && bpc != 2) return FLT_ERR_FILE_FORMAT;
    // Both bytes count: 0x0101 is not dimension 1.
    const uint16_t dimension = ReadBE16(raw + 4);
    if (dimension < 1 || dimension > 3) return FLT_ERR_FILE_FORMAT;
    // Only the colormap's last byte decides; the three before it are ignored.
    const uint8_t colormapLast = raw[107];
    if (colormapLast > 3) return FLT_ERR_FILE_FORMAT;

    out->storage = storage;
    out->bytesPerChannel = bpc;
    out->dimension = dimension;
    out->xsize = static_cast<int16_t>(ReadBE16(raw + 6));
    out->ysize = static_cast<int16_t>(ReadBE16(raw + 8));
    out->zsize = static_cast<int16_t>(ReadBE16(raw + 10));
    out->colormapLast = colormapLast;
    return FLT_SUCCESS;
}

void BuildHeader(uint8_t *raw, int32_t width, int32_t height, int32_t channels,
                 bool rle) {
    std::memset(raw, 0, kHeaderSize);
    WriteBE16(raw, kMagic);
    raw[2] = rle ? 1 : 0;
    raw[3] = 1;
    WriteBE16(raw + 4, channels == 1 ? 2 : 3);
    WriteBE16(raw + 6, static_cast<uint16_t>(width));
    WriteBE16(raw + 8, static_cast<uint16_t>(height));
    WriteBE16(raw + 10, static_cast<uint16_t>(channels));
    WriteBE32(raw + 16, 255);  // pixmax
}

int32_t SizeInBytes(int32_t bitsPerPixel, int32_t width, int32_t height) {
    // Unsigned so that hostile geometry wraps instead of overflowing.
    const uint32_t rowBits = static_cast<uint32_t>(bitsPerPixel) * static_cast<uint32_t>(width) + 31u;
    const uint32_t rowBytes = (rowBits / 8u) & ~3u;
    return static_cast<int32_t>(rowBytes * static_cast<uint32_t>(height));
}

}  // namespace sgi
