// flthost view: a thumbnail of an image drawn with text.
#pragma once

#include <string>

#include "image_files.h"

// The image fitted to `columns` cells across and, when `lines` is not 0,
// `lines` - 1 lines down (one is left for the caption), two pixels a cell
// (the upper half block in the top pixel's colour over the bottom one's,
// as 24-bit colour escapes), alpha over a gray checkerboard; without
// `colour`, one character a cell from a ramp of lightness. Lines end in
// '\n'.
bool DrawThumbnail(RowReader &reader, int columns, int lines, bool colour, std::string *out,
                   std::string *error);
