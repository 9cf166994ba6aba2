// flthost convert: many files on several threads, each thread calling the
// module on its own.
#pragma once

#include <string>
#include <vector>

#include "image_files.h"

struct ConvertOptions {
    int jobs = 1;
    FileKind to = FileKind::kUnknown;  // kUnknown: SGI files to PNG (or PAM), others to SGI
    bool rle = false;
    int bitsPerPixel = 0;  // for SGI outputs; 0 follows each input
    std::vector<std::string> files;
    std::string outputDir;
};

// Returns the process exit status: 0 when every file converted.
int RunConvert(const ConvertOptions &options);
