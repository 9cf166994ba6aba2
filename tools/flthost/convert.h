// flthost convert: many files on several threads, each thread calling the
// module on its own.
#pragma once

#include <string>
#include <vector>

#include "image_files.h"

struct ConvertOptions {
    int jobs = 1;
    FileKind to = FileKind::kUnknown;  // kUnknown: SGI files to PNG, others to SGI
    bool rle = false;
    int bitsPerPixel = 0;  // for SGI outputs; 0 follows each input
    bool recursive = false;  // folders given: every folder inside them too
    bool quiet = false;      // no summary line
    bool verbose = false;    // a line for each file done
    std::vector<std::string> files;  // and folders
    std::string outputDir;
};

// Returns the process exit status: 0 when every file converted.
int RunConvert(const ConvertOptions &options);
