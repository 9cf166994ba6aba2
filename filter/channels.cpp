// A constant stride per channel count lets the compiler unroll and keep the
// loops free of multiplications; one channel is a plain copy.
#include "filter/channels.h"

#include <cstring>

namespace {

template <int N>
void InterleaveFixed(const uint8_t *plane, int32_t width, uint8_t *pixels) {
    for (int32_t i = 0; i < width; ++i) pixels[i * N] = plane[i];
}

template <int N>
void ExtractFixed(const uint8_t *pixels, int32_t width, uint8_t *plane) {
    for (int32_t i = 0; i < width; ++i) plane[i] = pixels[i * N];
}

}  // namespace

void FltInterleaveChannel(const uint8_t *plane, int32_t width, int32_t channels, int32_t c,
                          uint8_t *pixels) {
    if (width <= 0) return;
    switch (channels) {
    case 1: std::memcpy(pixels, plane, static_cast<size_t>(width)); break;
    case 3: InterleaveFixed<3>(plane, width, pixels + c); break;
    case 4: InterleaveFixed<4>(plane, width, pixels + c); break;
    default:
        for (int32_t i = 0; i < width; ++i) pixels[i * channels + c] = plane[i];
    }
}

void FltExtractChannel(const uint8_t *pixels, int32_t width, int32_t channels, int32_t c,
                       uint8_t *plane) {
    if (width <= 0) return;
    switch (channels) {
    case 1: std::memcpy(plane, pixels, static_cast<size_t>(width)); break;
    case 3: ExtractFixed<3>(pixels + c, width, plane); break;
    case 4: ExtractFixed<4>(pixels + c, width, plane); break;
    default:
        for (int32_t i = 0; i < width; ++i) plane[i] = pixels[i * channels + c];
    }
}
