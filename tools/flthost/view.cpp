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
        // Adding 127 rounds to the nearest value: black at alpha 128 over 204 gives (204 * 127 +
        // 127) / 255 = 102.
        for (uint8_t &c : rgb) c = static_cast<uint8_t>((c * alpha + back * (255 - alpha) + 127) / 255);
    }
    return rgb;
}

// Layer 38 sets the foreground, which paints the upper half block, and 48 the background, which
// shows below it.
void Colour(std::string *out, const char *layer, const Rgb &rgb) {
    char code[32];
    std::snprintf(code, sizeof code, "\x1b[%s;2;%d;%d;%dm", layer, rgb[0], rgb[1], rgb[2]);
    *out += code;
}

}  // namespace

Thumbnail::Thumbnail(const ImageShape &shape, int columns, int lines) : shape_(shape) {
    across_ = std::max<int64_t>(1, std::min<int64_t>(shape.width, columns));
    down_ = std::max<int64_t>(
        1, (static_cast<int64_t>(shape.height) * across_ + shape.width / 2) / shape.width);
    // Taller than the terminal: the top would scroll away, so the height
    // sets the scale instead, two pixels a line.
    if (const int64_t most = 2 * (static_cast<int64_t>(lines) - 1); lines > 1 && down_ > most) {
        down_ = most;
        across_ = std::max<int64_t>(
            1, (static_cast<int64_t>(shape.width) * down_ + shape.height / 2) / shape.height);
    }
    pixels_.resize(static_cast<size_t>(across_ * down_));
}

// Each thumbnail pixel is the image's pixel at the centre of its box.
bool Thumbnail::WriteRow(const uint8_t *row, std::string *) {
    for (; ty_ < down_ && (2 * ty_ + 1) * shape_.height / (2 * down_) == y_; ++ty_) {
        for (int64_t tx = 0; tx < across_; ++tx) {
            const int64_t x = (2 * tx + 1) * shape_.width / (2 * across_);
            pixels_[static_cast<size_t>(ty_ * across_ + tx)] =
                Composite(&row[static_cast<size_t>(x * shape_.channels)], shape_.channels, tx, ty_);
        }
    }
    ++y_;
    return true;
}

std::string Thumbnail::Draw(bool colour) const {
    std::string text;
    static const char kRamp[] = "@%#*+=-:. ";  // dark to light
    for (int64_t ty = 0; ty < down_; ty += 2) {
        for (int64_t tx = 0; tx < across_; ++tx) {
            const Rgb &top = pixels_[static_cast<size_t>(ty * across_ + tx)];
            const bool hasBottom = ty + 1 < down_;
            const Rgb &bottom = pixels_[static_cast<size_t>((hasBottom ? ty + 1 : ty) * across_ + tx)];
            if (colour) {
                Colour(&text, "38", top);
                if (hasBottom)
                    Colour(&text, "48", bottom);
                else
                    text += "\x1b[49m";
                text += "\xE2\x96\x80";  // U+2580 UPPER HALF BLOCK
            } else {
                const unsigned light =
                    (unsigned{Luma(top[0], top[1], top[2])} + Luma(bottom[0], bottom[1], bottom[2])) / 2;
                text.push_back(kRamp[light * 9 / 255]);
            }
        }
        text += colour ? "\x1b[0m\n" : "\n";
    }
    return text;
}
