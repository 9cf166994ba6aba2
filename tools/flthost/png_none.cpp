// Builds without libpng (the Windows one) read and write PAM, PPM and PGM.
#include "image_files.h"

bool PngSupported() { return false; }

std::unique_ptr<RowWriter> MakePngWriter(FILE *, const ImageShape &, std::string *error) {
    *error = "PNG is not supported by this build of flthost (use .pam, .ppm or .pgm)";
    return nullptr;
}

std::unique_ptr<RowReader> OpenPngReader(const std::string &, std::string *error) {
    *error = "PNG is not supported by this build of flthost (use .pam, .ppm or .pgm)";
    return nullptr;
}
