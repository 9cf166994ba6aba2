// Times the built module as a host calls it, without any process start-up:
// each SGI file is loaded RUNS times through fltLoad (the rows go to a sink
// that only touches them), then its pixels, held in memory, are saved RUNS
// times with RLE storage through fltSave. Prints the median of each, in
// milliseconds, so that the native module and sgiflt.dll under Wine can be
// compared call for call.
//   module_times MODULE OUT.sgi RUNS [--load-only] FILE.sgi...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "sgiflt.h"

namespace {

using LoadFn = int32_t(FLT_CDECL *)(FltLoadRequest *);
using SaveFn = int32_t(FLT_CDECL *)(FltSaveRequest *);

void *Symbol(void *module, const char *name) {
#if defined(_WIN32)
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(module), name));
#else
    return dlsym(module, name);
#endif
}

struct Image {
    int32_t width = 0, height = 0, depth = 0;
    std::vector<uint8_t> pixels;  // row y of the file at (height - 1 - y) * stride
    bool keep = false;
    volatile unsigned touched = 0;
};

int32_t FLT_CDECL Sink(FltWord, FltBitmap *bitmap, uint8_t *row, int32_t, int32_t y, int32_t, FltWord user) {
    auto *image = reinterpret_cast<Image *>(user);
    const size_t stride = static_cast<size_t>(bitmap->width) * static_cast<size_t>(image->depth / 8);
    if (image->keep) {
        std::memcpy(image->pixels.data() + static_cast<size_t>(image->height - 1 - y) * stride, row, stride);
    } else {
        image->touched = image->touched + row[0] + row[stride - 1];
    }
    return 1;
}

int32_t FLT_CDECL ConvStart(FltBitmap *, FltWord *handle, int32_t, FltWord *, uint8_t **buffer, int32_t,
                            FltWord arg1, FltWord, FltWord *) {
    auto *image = reinterpret_cast<Image *>(arg1);
    *handle = arg1;
    *buffer = image->pixels.data();
    return 1;
}

// One copy of the held row into the module's buffer, as a host converting
// from its own bitmap makes.
int32_t FLT_CDECL ConvRow(FltBitmap *, FltWord handle, uint8_t *buffer, int32_t y, int32_t, FltWord,
                          FltWord, FltWord, FltWord) {
    auto *image = reinterpret_cast<Image *>(handle);
    const size_t stride = static_cast<size_t>(image->width) * static_cast<size_t>(image->depth / 8);
    std::memcpy(buffer, image->pixels.data() + static_cast<size_t>(y) * stride, stride);
    return 1;
}

int32_t FLT_CDECL ConvEnd(FltBitmap *, FltWord *, FltWord *, uint8_t **, FltWord *) { return 1; }

struct Figures {
    double median, fastest;
};

template <typename Work, typename Prepare>
Figures Milliseconds(int runs, Work work, Prepare prepare) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        prepare();
        const auto start = std::chrono::steady_clock::now();
        if (!work()) return {-1, -1};
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[0]};
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: module_times MODULE OUT.sgi RUNS FILE.sgi...\n");
        return 2;
    }
#if defined(_WIN32)
    void *module = LoadLibraryA(argv[1]);
#else
    void *module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
#endif
    if (module == nullptr) {
        std::fprintf(stderr, "module_times: cannot load %s\n", argv[1]);
        return 1;
    }
    const auto load = reinterpret_cast<LoadFn>(Symbol(module, "fltLoad"));
    const auto save = reinterpret_cast<SaveFn>(Symbol(module, "fltSave"));
    const char *out = argv[2];
    const int runs = std::atoi(argv[3]);
    int first = 4;
    const bool loadOnly = argc > 5 && std::strcmp(argv[4], "--load-only") == 0;
    if (loadOnly) ++first;
    for (int a = first; a < argc; ++a) {
        Image image;
        // The geometry from the header: sizes at 6 and 8, channels at 10.
        unsigned char header[12] = {};
        std::FILE *f = std::fopen(argv[a], "rb");
        const bool read = f != nullptr && std::fread(header, 1, sizeof header, f) == sizeof header;
        if (f != nullptr) std::fclose(f);
        if (!read) {
            std::fprintf(stderr, "module_times: cannot read %s\n", argv[a]);
            return 1;
        }
        image.width = header[6] << 8 | header[7];
        image.height = header[8] << 8 | header[9];
        const int channels = header[10] << 8 | header[11];
        image.depth = 8 * (channels == 1 ? 1 : channels >= 4 ? 4 : 3);
        FltBitmap bitmap{};
        FltLoadRequest request{};
        request.fileName = argv[a];
        request.bitmap = &bitmap;
        request.rowSink = Sink;
        request.userData = reinterpret_cast<FltWord>(&image);
        const auto loadOnce = [&] {
            bitmap.width = image.width;
            bitmap.height = image.height;
            bitmap.bitsPerPixel = image.depth;
            return load(&request) == 1;
        };
        if (!loadOnce()) {
            std::fprintf(stderr, "module_times: cannot load %s\n", argv[a]);
            return 1;
        }
        const Figures loaded = Milliseconds(runs, loadOnce, [] {});
        if (loadOnly) {
            std::printf("%s\tload %.2f ms (fastest %.2f)\n", argv[a], loaded.median, loaded.fastest);
            continue;
        }
        image.pixels.resize(static_cast<size_t>(image.width) * static_cast<size_t>(image.height) *
                            static_cast<size_t>(image.depth / 8));
        image.keep = true;
        loadOnce();
        FltSaveRequest saving{};
        saving.fileName = out;
        saving.bitmap = &bitmap;
        saving.bitsPerPixel = image.depth;
        saving.format = FLT_FORMAT_SGI_RLE;
        saving.convArg1 = reinterpret_cast<FltWord>(&image);
        saving.convStart = ConvStart;
        saving.convRow = ConvRow;
        saving.convEnd = ConvEnd;
        // Each save creates its file anew, as a host's save to a new name
        // does (replacing a file of bytes costs the file system more).
        const Figures saved = Milliseconds(
            runs, [&] { return save(&saving) == 1; }, [&] { std::remove(out); });
        std::printf("%s\tload %.2f ms (fastest %.2f)\tRLE save %.2f ms (fastest %.2f)\n", argv[a],
                    loaded.median, loaded.fastest, saved.median, saved.fastest);
    }
    std::remove(out);
    return 0;
}
