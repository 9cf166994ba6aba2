// Why a load failed, in words that point at the file's fault. The module
// answers a damaged row with the status of a failed read and nothing more,
// so after that status flthost reads the RLE tables itself and walks the
// rows in the module's order by the module's rules until it finds the row
// the load stopped at.
#pragma once

#include <cstdint>
#include <string>

// For an RLE file at `path` loaded at `depth` bits per pixel: the first
// damaged row the load meets, as "row 12 of channel 0 gives 640 of 641
// samples" (or starts inside the header, or runs past the end of the file,
// or gives more than the width); "" when no row is damaged or the file is
// not RLE or cannot be read.
std::string RleRowDamage(const std::string &path, int32_t depth);
