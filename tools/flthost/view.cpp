#include "view.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "pixels.h"

namespace {

using Rgb = std::array<uint8_t, 3>;

// Squares of 4 x 4 thumbnail pixels: large enough to read as a pattern
// behind the picture, small enough to show through a small hole.
uint8_t Checker(int64_t x, int64_t y) { return ((x / 4 + y / 4) & 1) ? 153 : 204; }

Rgb Composite(const uint8_t *pixel, int32_t channels, int64_t x, int64_t y) {
    const bool gray = channels <= 2;
    Rgb rgb{pixel[0], gray ? pixel[0] : pixel[1], gray ? pixel[0] : pixel[2]};
    if (channels == 2 || channels == 4) {
        const unsigned alpha = pixel[channels - 1];
        const unsigned back = Checker(x, y);
        for (uint8_t &c : rgb) c = static_cast<uint8_t>((c * alpha + back * (255 - alpha) + 127) / 255);
    }
    return rgb;
}

void Colour(std::string *out, const char *layer, const Rgb &rgb) {
    char code[32];
    std::snprintf(code, sizeof code, "\x1b[%s;2;%d;%d;%dm", layer, rgb[0], rgb[1], rgb[2]);
    *out += code;
}

}  // namespace

bool DrawThumbnail(RowReader &reader, int columns, int lines, bool colour, std::string *out,
                   std::string *error) {
    const ImageShape &shape = reader.shape();
    int64_t across = std::max<int64_t>(1, std::min<int64_t>(shape.width, columns));
    int64_t down = std::max<int64_t>(
        1, (static_cast<int64_t>(shape.height) * across + shape.width / 2) / shape.width);
    // Taller than the terminal: the top would scroll away, so the height
    // sets the scale instead, two pixels a line.
    if (const int64_t most = 2 * (static_cast<int64_t>(lines) - 1); lines > 1 && down > most) {
        down = most;
        across = std::max<int64_t>(
            1, (static_cast<int64_t>(shape.width) * down + shape.height / 2) / shape.height);
    }
    std::vector<uint8_t> row(static_cast<size_t>(shape.width) * static_cast<size_t>(shape.channels));
    std::vector<Rgb> pixels(static_cast<size_t>(across * down));
    // Each thumbnail pixel is the image's pixel at the centre of its box;
    // rows are asked for top first, as every reader is quickest at.
    for (int64_t ty = 0; ty < down; ++ty) {
        const auto y = static_cast<int32_t>((2 * ty + 1) * shape.height / (2 * down));
        if (!reader.ReadRow(y, row.data(), error)) return false;
        for (int64_t tx = 0; tx < across; ++tx) {
            const int64_t x = (2 * tx + 1) * shape.width / (2 * across);
            pixels[static_cast<size_t>(ty * across + tx)] =
                Composite(&row[static_cast<size_t>(x * shape.channels)], shape.channels, tx, ty);
        }
    }
    static const char kRamp[] = "@%#*+=-:. ";  // dark to light
    for (int64_t ty = 0; ty < down; ty += 2) {
        for (int64_t tx = 0; tx < across; ++tx) {
            const Rgb &top = pixels[static_cast<size_t>(ty * across + tx)];
            const bool hasBottom = ty + 1 < down;
            const Rgb &bottom = pixels[static_cast<size_t>((hasBottom ? ty + 1 : ty) * across + tx)];
            if (colour) {
                Colour(out, "38", top);
                if (hasBottom)
                    Colour(out, "48", bottom);
                else
                    *out += "\x1b[49m";
                *out += "\xE2\x96\x80";  // U+2580 UPPER HALF BLOCK
            } else {
                const unsigned light =
                    (unsigned{Luma(top[0], top[1], top[2])} + Luma(bottom[0], bottom[1], bottom[2])) / 2;
                out->push_back(kRamp[light * 9 / 255]);
            }
        }
        *out += colour ? "\x1b[0m\n" : "\n";
    }
    return true;
}
