// Changing a row's channel count, the one pixel conversion flthost does,
// and counting an image's colours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image_files.h"

// Rec. 601 luma, rounded: the weights most gray conversions use.
inline uint8_t Luma(uint8_t r, uint8_t g, uint8_t b) {
    return static_cast<uint8_t>((299u * r + 587u * g + 114u * b + 500u) / 1000u);
}

// Converts `width` pixels from `from` channels to `to` channels (1 gray,
// 2 gray + alpha, 3 RGB, 4 RGBA): gray from colour by luma, gray spread to
// colour, alpha dropped or added as opaque. `in` and `out` must not overlap.
void ConvertRow(const uint8_t *in, int32_t from, uint8_t *out, int32_t to, int32_t width);

// An image's colours, counted row by row as a writer takes them, for a
// PNG laid out as other converters lay out such pictures: gray that is
// only black and white at 1 bit per pixel, at most 256 RGB or RGBA colours
// as a palette.
class ColourCensus : public RowWriter {
public:
    explicit ColourCensus(const ImageShape &shape);

    // Counts a row; false once the image fits neither layout, after which
    // no row need be shown.
    bool WriteRow(const uint8_t *row, std::string *error) override;
    bool Finish(std::string *) override { return true; }

    bool bilevel() const { return fits_ && channels_ == 1; }
    bool palette() const { return fits_ && channels_ >= 3; }

    // With palette(): the colours (R, G, B, A bytes, low first), in the
    // order they first appeared, and the index of one of them (-1 for a
    // colour the census never saw).
    const std::vector<uint32_t> &colours() const { return colours_; }
    int IndexOf(uint32_t colour) const;

    static uint32_t Pack(const uint8_t *pixel, int32_t channels) {
        return pixel[0] | pixel[1] << 8 | pixel[2] << 16 |
               static_cast<uint32_t>(channels == 4 ? pixel[3] : 255) << 24;
    }

private:
    static constexpr size_t kSlots = 1024;  // four times the palette: short probes
    static size_t Slot(uint32_t colour) { return (colour * 2654435761u) >> 22; }

    int32_t channels_, width_;
    bool fits_;
    std::vector<uint32_t> colours_;
    std::vector<int16_t> slots_;  // index into colours_, or -1
};
