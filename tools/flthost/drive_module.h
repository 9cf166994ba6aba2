// How flthost drives the module, the part a host author reads: the probe,
// the load's row sink and the save's row callbacks (drive_module.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image_files.h"
#include "sgiflt.h"

namespace progress {
class Meter;
}

// fltInfo on a handle flthost opens itself; false with *error saying why,
// in words that name what else the file may be. `bytesPerSample`, when
// asked, comes from the header's own byte, which the module's answer does
// not carry.
bool Probe(const std::string &path, FltFileInfo *info, std::string *error,
           int *bytesPerSample = nullptr);

// How a file of the probe's depth loads: the depth flthost asks the module
// for and the channels it keeps. Gray + alpha (2 planes) arrives as gray,
// gray, gray, alpha and is kept as gray + alpha; of more than four planes
// the first four arrive, the fourth taken as alpha (OpenImageIO's reading).
struct Planes {
    int32_t depth = 0;     // 8, 24 or 32; 0: the file does not load
    int32_t channels = 0;  // 1 to 4 (ImageShape's meaning)
};

Planes PlanesFor(int32_t bitsPerPixel);

// What flthost says when a file's depth does not load.
std::string DepthRefused(int32_t bitsPerPixel);

// Where each row goes from a reader to a writer, load's sink and
// transcode's loop alike: the stop request, the change of channels, the
// write and the progress line.
class RowPump {
public:
    // Throws std::bad_alloc before any row when the row buffer cannot be had.
    RowPump(RowWriter *to, int32_t width, int32_t inChannels, int32_t outChannels,
            progress::Meter *meter)
        : to_(to), width_(width), in_(inChannels), out_(outChannels), meter_(meter),
          converted_(inChannels == outChannels ? 0
                                               : static_cast<size_t>(width) *
                                                     static_cast<size_t>(outChannels)) {}

    // FLT_SUCCESS, FLTHOST_ERR_STOPPED, or FLTHOST_ERR_OUTPUT with *error
    // saying why. Never throws: it runs inside the module.
    int32_t Push(const uint8_t *row, std::string *error);

private:
    RowWriter *to_;
    int32_t width_, in_, out_;
    progress::Meter *meter_;  // or null
    std::vector<uint8_t> converted_;
};

// fltLoad on a probed file: every row to `writer` at `outChannels`, top row
// first. FLT_SUCCESS, the module's status or a callback's (for
// FLTHOST_ERR_OUTPUT, *outputError says why).
int32_t Decode(const std::string &path, const FltFileInfo &info, RowWriter *writer,
               int32_t outChannels, std::string *outputError, progress::Meter *meter = nullptr);

// What a failed fltLoad of `path` at `depth` says: a damaged RLE row by
// its number when that is why the read failed.
std::string LoadFailure(int32_t status, const std::string &path, int32_t depth);

// The depth a save writes when none is asked for.
int32_t DefaultBitsPerPixel(int32_t channels);

// fltSave of `reader`'s rows into `target`, SGI at `bitsPerPixel`, RLE or
// verbatim. The module's status or a callback's (for FLTHOST_ERR_INPUT,
// *inputError says why).
int32_t Encode(const std::string &target, RowReader *reader, int32_t bitsPerPixel, bool rle,
               progress::Meter *meter, std::string *inputError);
