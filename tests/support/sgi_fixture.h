// A small SGI writer for test fixtures, independent of the module's saver:
// any header field can be set to any value, and RLE files can carry
// hand-made packed rows and hand-patched tables. Depends on nothing of the
// module, so tests that only load the built module can compile it in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace flttest {

using Bytes = std::vector<uint8_t>;

// Raw header fields, written big-endian as they stand (no checks).
struct SgiHeaderFields {
    uint16_t magic = 474;
    uint8_t storage = 0;          // 0 verbatim, 1 RLE
    uint8_t bytesPerChannel = 1;
    uint16_t dimension = 3;
    uint16_t xsize = 0;           // 16-bit patterns: 0x8000 is a negative size
    uint16_t ysize = 0;
    uint16_t zsize = 0;
    uint32_t pixmin = 0;
    uint32_t pixmax = 255;
    uint8_t colormap[4] = {0, 0, 0, 0};  // bytes 104..107
};

// Consistent fields for a w x h image of n channels.
SgiHeaderFields SgiFields(int32_t w, int32_t h, int32_t n, bool rle);

// The 512 header bytes.
Bytes SgiHeaderBytes(const SgiHeaderFields &fields);

// Samples in the file's planar layout: index c * w * h + y * w + x, row 0 the
// bottom row. Each sample is a distinct-looking function of (x, y, c).
Bytes PatternPlanar(int32_t w, int32_t h, int32_t n);

// Header, then the planar samples as given (which may be short or long).
Bytes SgiVerbatim(const SgiHeaderFields &fields, const Bytes &planar);

// Packs one row as other writers do: runs of 2 or more equal samples as run
// packets, the rest as literals, at most 127 per packet, then a 0 count
// unless `terminate` is false.
Bytes PackRow(const uint8_t *row, int32_t w, bool terminate = true);

// Header, start table, length table, then `rows` back to back; rows[i] is
// the packed row of table index i (y + c * height). The tables have
// rows.size() entries each.
Bytes SgiRleFromRows(const SgiHeaderFields &fields, const std::vector<Bytes> &rows);

// A well-formed RLE file of planar samples (rows packed with PackRow).
Bytes SgiRle(const SgiHeaderFields &fields, const Bytes &planar, bool terminate = true);

// Two bytes per sample. Samples are 16-bit values in the same planar order;
// packed rows are big-endian words (a count word, then value words).
using Wide = std::vector<uint16_t>;

// Consistent fields for a w x h image of n channels of two-byte samples.
SgiHeaderFields SgiFields16(int32_t w, int32_t h, int32_t n, bool rle);

// 16-bit samples whose low bytes vary too, so that narrowing by the high
// byte alone, or rounding the wrong way, shows.
Wide PatternPlanar16(int32_t w, int32_t h, int32_t n);

// Each sample narrowed to 8 bits, rounded to nearest: (v * 255 + 32767) / 65535.
Bytes Narrowed(const Wide &samples);

// Header, then the samples big-endian.
Bytes SgiVerbatim16(const SgiHeaderFields &fields, const Wide &planar);

// As PackRow, in words: runs of 2 or more, literals otherwise, at most 127
// samples per packet, then a 0 count word unless `terminate` is false.
Bytes PackRow16(const uint16_t *row, int32_t w, bool terminate = true);

// A well-formed RLE file of 16-bit planar samples (rows packed with PackRow16).
Bytes SgiRle16(const SgiHeaderFields &fields, const Wide &planar, bool terminate = true);

// Table patching in an RLE file whose tables hold `entries` entries each.
void SetStartEntry(Bytes &file, int64_t entries, int64_t index, uint32_t offset);
void SetLengthEntry(Bytes &file, int64_t entries, int64_t index, uint32_t length);

// Samples of pixel row y as the loader hands it over: channel c of pixel x
// at x * n + c.
Bytes InterleavedRow(const Bytes &planar, int32_t w, int32_t h, int32_t n, int32_t y);

// The file planes that bytes 0..n-1 of a loaded pixel hold, for a file of
// `zsize` planes loaded at a depth of 8 x n: gray + alpha files (zsize 2)
// give gray, gray, gray, alpha (or gray alone at n = 1); any other file its
// first n planes.
std::vector<int32_t> LoadedPlanes(int32_t zsize, int32_t n);

// Pixel row y with byte c of each pixel from plane planes[c].
Bytes PlanesRow(const Bytes &planar, int32_t w, int32_t h, const std::vector<int32_t> &planes,
                int32_t y);

// "03 41 00" <-> bytes, for tables of packed rows and readable failures.
Bytes HexBytes(const std::string &text);
std::string HexText(const Bytes &bytes);

// Real files for tests about files.
// In the system's temp folder, behind a prefix that is random per process.
std::string TempFilePath(const std::string &name);
bool WriteFileBytes(const std::string &path, const Bytes &bytes);
Bytes ReadFileBytes(const std::string &path);        // empty when unreadable

}  // namespace flttest
