// Changing a row's channel count, the one pixel conversion flthost does.
#pragma once

#include <cstdint>

// Rec. 601 luma, rounded: the weights most gray conversions use.
inline uint8_t Luma(uint8_t r, uint8_t g, uint8_t b) {
    return static_cast<uint8_t>((299u * r + 587u * g + 114u * b + 500u) / 1000u);
}

// Converts `width` pixels from `from` channels to `to` channels (1 gray,
// 2 gray + alpha, 3 RGB, 4 RGBA): gray from colour by luma, gray spread to
// colour, alpha dropped or added as opaque. `in` and `out` must not overlap.
void ConvertRow(const uint8_t *in, int32_t from, uint8_t *out, int32_t to, int32_t width);
