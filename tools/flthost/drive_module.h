// How flthost drives the module: the probe, the load's row sink and the
// save's row callbacks (drive_module.cpp). A host of your own starts from
// examples/host_example.c, which needs nothing but sgiflt.h; this is the
// same conversation with flthost's readers, pump and messages around it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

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

class InputFile;

// An SGI file as a reader: the probe when opened, and each send a fltLoad
// whose row sink pushes the rows into the pump. It may send again (the
// module reads the file again); the file is stamped when opened, and a
// send fails when the file is no longer the one the probe saw. *error as
// the probe's failure says, explained for a spooled input.
std::unique_ptr<ImageReader> OpenSgiReader(const InputFile &input, std::string *error);

// The depth a save writes when none is asked for.
int32_t DefaultBitsPerPixel(int32_t channels);

// fltSave of `rows` (an image of `shape`) into `target`, SGI at
// `bitsPerPixel`, RLE or verbatim; the row callback goes through a pump
// (stop request, change of channels, `meter`). The module's status or a
// callback's (for FLTHOST_ERR_INPUT, *inputError says why).
int32_t Encode(const std::string &target, RowSource *rows, const ImageShape &shape,
               int32_t bitsPerPixel, bool rle, progress::Meter *meter, std::string *inputError);
