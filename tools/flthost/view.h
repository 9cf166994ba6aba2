// flthost view: a thumbnail of an image drawn with text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "image_files.h"

// The image fitted to `columns` cells across and, when `lines` is not 0,
// `lines` - 1 lines down (one is left for the caption), two pixels a cell
// (the upper half block in the top pixel's colour over the bottom one's,
// as 24-bit colour escapes), alpha over a gray checkerboard; without
// `colour`, one character a cell from a ramp of lightness. It takes every
// row, top first, and keeps the pixels it shows.
class Thumbnail : public RowWriter {
public:
    Thumbnail(const ImageShape &shape, int columns, int lines);
    bool WriteRow(const uint8_t *row, std::string *error) override;
    bool Finish(std::string *) override { return true; }
    // Lines end in '\n'.
    std::string Draw(bool colour) const;

private:
    ImageShape shape_;
    int64_t across_, down_;
    int32_t y_ = 0;   // the image's row that comes next
    int64_t ty_ = 0;  // the thumbnail's next row to fill
    std::vector<std::array<uint8_t, 3>> pixels_;
};
