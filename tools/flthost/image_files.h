// The two ends of every flthost command: a reader gives an image's rows
// once, top first, and says its shape; a writer takes rows. PNG, PAM, PPM,
// PGM and PBM (read only) here, 8 bits per sample in memory; SGI through
// the module (drive_module.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

enum class FileKind { kUnknown, kSgi, kPng, kPam, kPpm, kPgm };

// The first eight bytes of every PNG file.
inline constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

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

// A writer for `kind` (not kSgi) onto `out`, which stays the caller's. A
// PNG stores an image `census` found black and white as 1-bit gray, and
// one of at most 256 colours as a palette, as other converters do;
// `census` may be null, and it must outlive the writer.
class ColourCensus;
std::unique_ptr<RowWriter> MakeRowWriter(FileKind kind, FILE *out, const ImageShape &shape,
                                         std::string *error,
                                         const ColourCensus *census = nullptr);
std::unique_ptr<RowWriter> MakePngWriter(FILE *out, const ImageShape &shape,
                                         const ColourCensus *census, std::string *error);
// Whether a PNG of `shape` is written after a census of its colours: at the
// default settings, not at a --png-level, and not for gray + alpha.
bool PngTakesCensus(const ImageShape &shape);

// PNG output at zlib level 0-9 (libpng's usual strategy and filters), or
// -1 for flthost's default (see png.cpp). Set before any writer starts.
void SetPngLevel(int level);

// Rows by index, in any order: a file that holds them in place, or rows
// kept for a writer that takes them more than once.
class RowSource {
public:
    virtual ~RowSource() = default;
    // Row `index` (0 = top) at the image's channels.
    virtual bool ReadRow(int32_t index, uint8_t *row, std::string *error) = 0;
};

class RowPump;

class ImageReader {
public:
    virtual ~ImageReader() = default;
    const ImageShape &shape() const { return shape_; }
    // Every row once, top first, into `pump`: FLT_SUCCESS, the pump's
    // status (FLTHOST_ERR_STOPPED, FLTHOST_ERR_OUTPUT), or
    // FLTHOST_ERR_INPUT; *error says why.
    virtual int32_t Send(RowPump *pump, std::string *error) = 0;
    // The rows by index where the file holds them in place, or where a
    // send left them (below); else null.
    virtual RowSource *rows() { return nullptr; }
    // Whether a send leaves every row in rows(), decoded whole, as an
    // interlaced PNG's does: then nothing else need keep them.
    virtual bool HoldsRowsOnceSent() const { return false; }
    // Whether Send may run again (it reads the file again).
    virtual bool SendsAgain() const { return false; }

protected:
    ImageShape shape_;
};

// The largest file an SGI, PNG or netpbm image can be whose first bytes
// (its header) are in the file at `path`: how far a stream given as an
// input is read. 0 when they are no header flthost reads.
uint64_t LargestImageFile(const std::string &path);

// Recognises PNG and every netpbm format by content, not by name.
std::unique_ptr<ImageReader> OpenImageReader(const std::string &path, std::string *error);
std::unique_ptr<ImageReader> OpenPngReader(const std::string &path, std::string *error);
