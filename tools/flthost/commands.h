// flthost's work on one file at a time; main.cpp and convert.cpp call these.
#pragma once

#include <cstdint>
#include <string>

#include "image_files.h"

// What became of one file, the one form every command's failure takes on
// its way to the exit status (steps below return bool and fill a
// std::string *error): on failure, the file to blame and why; done, what
// was read and written (for -v), or info's line.
struct Outcome {
    bool ok = true;
    std::string file;
    std::string message;
    uint64_t bytesRead = 0;  // done: the input's size as it was read
};

class InputFile;

// "NAME: 640 x 480, 24 bits per pixel, RLE, 3 channels, 1 byte per
// sample" for an SGI file, as the message.
Outcome InfoFile(const std::string &path);

// An SGI file to PNG, PAM, PPM or PGM: `to`, or by the output's name, or
// PAM on standard output for "-". `in` may be "-" for standard input.
// With `opened`, `in` is read from it (already spooled) and only named.
Outcome LoadFile(const std::string &in, const std::string &out,
                 FileKind to = FileKind::kUnknown, InputFile *opened = nullptr);

struct SaveOptions {
    bool rle = false;
    int32_t bitsPerPixel = 0;  // 8, 24 or 32; 0 follows the input's channels
};

// A PNG, PAM, PPM, PGM or SGI file (or "-", standard input) to an SGI file
// (or "-", standard output).
Outcome SaveFile(const std::string &in, const std::string &out, const SaveOptions &options,
                 InputFile *opened = nullptr);

// Any input kind to PNG, PAM, PPM or PGM, by the output's name.
Outcome TranscodeFile(const std::string &in, const std::string &out, InputFile *opened = nullptr);

// A thumbnail of an SGI, PNG or PNM file (or "-") on standard output: in
// colour on a terminal that takes it, else as plain text.
Outcome ViewFile(const std::string &path);

// Whether a file starts with the SGI magic number.
bool IsSgiFile(const std::string &path);
