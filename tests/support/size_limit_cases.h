// Saves onto a file system that refuses the last bytes of the file (here a
// file size limit): every storage, depth and orientation, images of 0 and 1
// rows, limits 1 and 50 bytes short of the whole file. Each must fail with
// FLT_ERR_FILE_WRITE, however the file operations gather or delay writes.
// Shared by the in-process test and the one that loads the built module;
// standard library and the public header only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#endif

#include "sgiflt.h"

namespace sizelimit {

constexpr int32_t kWidth = 100;

struct Case {
    bool rle;
    int32_t channels;
    int32_t orientation;
    int32_t height;
    int64_t shortBy;

    std::string Name() const {
        return std::string(rle ? "RLE" : "verbatim") + " " + std::to_string(8 * channels) + "-bit orientation " +
               std::to_string(orientation) + " height " + std::to_string(height) + ", " +
               std::to_string(shortBy) + " short";
    }
    // Every channel row is one literal of kWidth samples whose neighbours
    // differ, packed as 0x80 + kWidth, the samples, and a terminating 0.
    int64_t FileSize() const {
        const int64_t rows = static_cast<int64_t>(height) * channels;
        return rle ? 512 + 8 * rows + (kWidth + 2) * rows : 512 + kWidth * rows;
    }
};

inline std::vector<Case> AllCases() {
    std::vector<Case> out;
    for (bool rle : {false, true})
        for (int32_t n : {1, 3, 4})
            for (int32_t orientation : {0, 2})
                for (int32_t h : {0, 1})
                    for (int64_t s : {1, 50}) out.push_back(Case{rle, n, orientation, h, s});
    return out;
}

// The host's conversion: one row of kWidth pixels, sample k of channel c
// being 7 * k + 60 * c.
struct Host {
    static inline uint8_t row[4 * kWidth];
    static int32_t FLT_CDECL Start(FltBitmap *, FltWord *, int32_t bpp, FltWord *, uint8_t **buffer, int32_t,
                                   FltWord, FltWord, FltWord *) {
        const int32_t n = bpp / 8;
        for (int32_t k = 0; k < kWidth; ++k)
            for (int32_t c = 0; c < n; ++c) row[k * n + c] = static_cast<uint8_t>(7 * k + 60 * c);
        *buffer = row;
        return FLT_SUCCESS;
    }
    static int32_t FLT_CDECL Row(FltBitmap *, FltWord, uint8_t *, int32_t, int32_t, FltWord, FltWord, FltWord,
                                 FltWord) {
        return FLT_SUCCESS;
    }
    static int32_t FLT_CDECL End(FltBitmap *, FltWord *, FltWord *, uint8_t **, FltWord *) { return 1; }
};

// A request for case `c` saved as `path`; `bitmap` must outlive it.
inline FltSaveRequest Request(const Case &c, const std::string &path, FltBitmap *bitmap) {
    *bitmap = FltBitmap{};
    bitmap->width = kWidth;
    bitmap->height = c.height;
    bitmap->bitsPerPixel = 8 * c.channels;
    bitmap->orientation = c.orientation;
    FltSaveRequest request{};
    request.fileName = path.c_str();
    request.bitmap = bitmap;
    request.bitsPerPixel = 8 * c.channels;
    request.format = c.rle ? FLT_FORMAT_SGI_RLE : FLT_FORMAT_SGI;
    request.convStart = Host::Start;
    request.convRow = Host::Row;
    request.convEnd = Host::End;
    return request;
}

#if !defined(_WIN32)
using SaveFn = int32_t(FLT_CDECL *)(FltSaveRequest *);

// Runs every case through `save`, first without a limit (the file must have
// its size), then under the limit. Returns one line per broken expectation.
inline std::vector<std::string> RunAll(SaveFn save, const std::string &path) {
    std::vector<std::string> broken;
    struct rlimit old;
    if (getrlimit(RLIMIT_FSIZE, &old) != 0) return {"getrlimit"};
    void (*oldSignal)(int) = signal(SIGXFSZ, SIG_IGN);
    for (const Case &c : AllCases()) {
        FltBitmap bitmap;
        FltSaveRequest request = Request(c, path, &bitmap);
        struct stat st;
        if (save(&request) != FLT_SUCCESS || stat(path.c_str(), &st) != 0 || st.st_size != c.FileSize()) {
            broken.push_back(c.Name() + ": the save without a limit");
            continue;
        }
        struct rlimit low = old;
        low.rlim_cur = static_cast<rlim_t>(c.FileSize() - c.shortBy);
        if (setrlimit(RLIMIT_FSIZE, &low) != 0) return {"setrlimit"};
        request = Request(c, path, &bitmap);
        const int32_t status = save(&request);
        setrlimit(RLIMIT_FSIZE, &old);
        if (status != FLT_ERR_FILE_WRITE) broken.push_back(c.Name() + ": status " + std::to_string(status));
        std::remove(path.c_str());
    }
    signal(SIGXFSZ, oldSignal);
    return broken;
}
#endif

}  // namespace sizelimit
