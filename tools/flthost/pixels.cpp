#include "pixels.h"

#include <cstring>

void ConvertRow(const uint8_t *in, int32_t from, uint8_t *out, int32_t to, int32_t width) {
    if (from == to) {
        std::memcpy(out, in, static_cast<size_t>(width) * static_cast<size_t>(from));
        return;
    }
    const bool inColour = from >= 3;
    const bool inAlpha = from == 2 || from == 4;
    for (int32_t x = 0; x < width; ++x, in += from, out += to) {
        uint8_t alpha = inAlpha ? in[from - 1] : 255;
        if (to <= 2) {
            out[0] = inColour ? Luma(in[0], in[1], in[2]) : in[0];
        } else {
            out[0] = in[0];
            out[1] = inColour ? in[1] : in[0];
            out[2] = inColour ? in[2] : in[0];
        }
        if (to == 2 || to == 4) out[to - 1] = alpha;
    }
}
