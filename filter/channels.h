// Moving channels between channel rows (the file's planar layout) and
// interleaved pixel rows (the host's layout), and narrowing 16-bit samples.
// Pure functions over buffers.
#pragma once

#include <cstdint>

namespace sgi {

// All three channels of a 3-channel pixel row at once, from three channel
// rows. `c0` may be `pixels + 2 * width`, the row's last third: every pixel
// is written only after the samples it overwrites have been read.
void InterleaveThree(const uint8_t *c0, const uint8_t *c1, const uint8_t *c2, int32_t width,
                        uint8_t *pixels);

// All four channels of a 4-channel pixel row at once, from planes[0..3].
// planes[0] may be `pixels + 3 * width`, the row's last quarter, as above.
void InterleaveFour(const uint8_t *const *planes, int32_t width, uint8_t *pixels);

// Gray + alpha channel rows to 4-byte pixels: gray, gray, gray, alpha.
void InterleaveGrayAlpha(const uint8_t *gray, const uint8_t *alpha, int32_t width,
                            uint8_t *pixels);

// `plane` takes byte c of each of the `width` pixels of `pixels`.
void ExtractChannel(const uint8_t *pixels, int32_t width, int32_t channels, int32_t c,
                       uint8_t *plane);

// `width` big-endian 16-bit samples to 8 bits, each (v * 255 + 32767) / 65535
// (rounded to nearest, as netpbm's pamdepth 255 does). `out` may be `wide`:
// sample i is written only after samples up to i have been read.
void Narrow16(const uint8_t *wide, int32_t width, uint8_t *out);

}  // namespace sgi
