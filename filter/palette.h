// Palettes made for 8-bit loads.
#pragma once

#include <cstdint>

#include "sgiflt.h"

// A palette of 2^bits gray levels (bits 0 counts as 8), or null.
FltPalette FltGrayPalette(int32_t bits);
// quads: `count` entries in RGBQUAD order (blue, green, red, reserved).
// Null when count is above 256 or the platform refuses.
FltPalette FltCreatePalette(const uint8_t *quads, int32_t count);
