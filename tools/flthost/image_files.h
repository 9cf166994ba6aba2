// Row-at-a-time readers and writers for the non-SGI side of a conversion:
// PNG, PAM, PPM, PGM and PBM (read only), 8 bits per sample in memory.
// Readers that can only decode from the top (PNG, plain PNM) decode once
// into a RowStore, bounded in memory; binary PNM rows are read in place.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

enum class FileKind { kUnknown, kSgi, kPng, kPam, kPpm, kPgm };

// Channels per pixel: 1 gray, 2 gray + alpha, 3 RGB, 4 RGB + alpha.
struct ImageShape {
    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 0;
};

// Every image flthost reads or writes has 1 to 32767 pixels a side: the
// SGI header stores sizes in 16 bits and readers take 32768 as negative.
constexpr int64_t kMaxSide = 32767;

// "" when a header's sizes fit; else what to say, before anything is sized
// from them.
std::string CheckSides(int64_t width, int64_t height);

// By the name's extension, case-insensitively; "-" is PAM on standard output.
FileKind KindFromName(const std::string &path);
const char *KindName(FileKind kind);

// The channels an output kind stores for an image of `channels`: PPM has no
// gray and no alpha, PGM no colour and no alpha.
int32_t ChannelsForKind(FileKind kind, int32_t channels);

class RowWriter {
public:
    virtual ~RowWriter() = default;
    // One row of shape.width pixels, top row first.
    virtual bool WriteRow(const uint8_t *row, std::string *error) = 0;
    // After the last row; flushes what the writer buffered.
    virtual bool Finish(std::string *error) = 0;
};

// A writer for `kind` (not kSgi) onto `out`, which stays the caller's.
std::unique_ptr<RowWriter> MakeRowWriter(FileKind kind, FILE *out, const ImageShape &shape,
                                         std::string *error);
std::unique_ptr<RowWriter> MakePngWriter(FILE *out, const ImageShape &shape, std::string *error);

class ColourCensus;
// A PNG writer that stores an image `census` found black and white as
// 1-bit gray, and one of at most 256 colours as a palette, as other
// converters do. `census` may be null, and it must outlive the writer.
std::unique_ptr<RowWriter> MakeReducedPngWriter(FILE *out, const ImageShape &shape,
                                                const ColourCensus *census, std::string *error);
// Whether it takes a census: at the default settings, not at a --png-level.
bool PngReduces();

// PNG output at zlib level 0-9 (libpng's usual strategy and filters), or
// -1 for flthost's default (see png.cpp). Set before any writer starts.
void SetPngLevel(int level);

class RowReader {
public:
    virtual ~RowReader() = default;
    const ImageShape &shape() const { return shape_; }
    // Row `index` (0 = top) as shape.channels bytes per pixel. Rows may be
    // asked for in any order; asking for an earlier row starts over.
    virtual bool ReadRow(int32_t index, uint8_t *row, std::string *error) = 0;
    // Once every row is read: whether the input still holds what was read
    // (false when another program cut it meanwhile).
    virtual bool ReadThrough(std::string * /*error*/) { return true; }

protected:
    ImageShape shape_;
};

// The largest file an SGI, PNG or netpbm image can be whose first bytes
// (its header) are in the file at `path`: how far a stream given as an
// input is read. 0 when they are no header flthost reads.
uint64_t LargestImageFile(const std::string &path);

// Recognises PNG and every netpbm format by content, not by name. A reader
// that decodes the whole image when opened (PNG, plain netpbm) shows it on
// the progress line as `shown`.
std::unique_ptr<RowReader> OpenRowReader(const std::string &path, std::string *error,
                                         const std::string &shown = "");
std::unique_ptr<RowReader> OpenPngReader(const std::string &path, std::string *error,
                                         const std::string &shown = "");
