// flthost's own PNG and netpbm readers on arbitrary bytes, as save opens a
// file: by content, its rows kept as the saver keeps them (in place, or
// sent once into the row store), then every row once per pass, the way the
// saver asks for them. An accepted image has sides the SGI format takes and 1 to
// 4 channels; one read through is no larger than a stream of it may be.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_io.h"
#include "tools/flthost/image_files.h"
#include "tools/flthost/pipeline.h"
#include "sgiflt.h"

namespace {

// One in-memory file for every run; the readers open it by name.
int gFile = -1;
std::string gPath;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Rows past 1 MiB go to the temporary file, so both stores are fuzzed.
    setenv("FLTHOST_ROW_MEMORY", "1M", 1);
    gFile = memfd_create("image", 0);
    FUZZ_CHECK(gFile >= 0);
    gPath = "/proc/self/fd/" + std::to_string(gFile);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (gFile < 0) LLVMFuzzerInitialize(nullptr, nullptr);  // the replayer calls no initializer
    FUZZ_CHECK(ftruncate(gFile, 0) == 0);
    FUZZ_CHECK(pwrite(gFile, data, size, 0) == static_cast<ssize_t>(size));

    std::string error;
    std::unique_ptr<ImageReader> reader = OpenImageReader(gPath, &error);
    if (!reader) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    const ImageShape shape = reader->shape();
    FUZZ_CHECK(shape.width >= 1 && shape.width <= kMaxSide);
    FUZZ_CHECK(shape.height >= 1 && shape.height <= kMaxSide);
    FUZZ_CHECK(shape.channels >= 1 && shape.channels <= 4);
    KeptRows kept(reader.get());
    if (kept.Keep(true, "", &error) != FLT_SUCCESS) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    std::vector<uint8_t> row(static_cast<size_t>(shape.width) * static_cast<size_t>(shape.channels));
    // Two passes from the top, as the saver makes one per channel; every
    // byte touched, so that an unset one shows under the sanitizers.
    unsigned sum = 0;
    bool whole = true;
    for (int pass = 0; pass < 2 && whole; ++pass) {
        for (int32_t y = 0; y < shape.height; ++y) {
            std::string why;
            if (!kept.rows()->ReadRow(y, row.data(), &why)) {
                FUZZ_CHECK(!why.empty());
                whole = false;
                break;
            }
            for (uint8_t byte : row) sum += byte;
        }
    }
    if (whole) FUZZ_CHECK(size <= LargestImageFile(gPath));
    return static_cast<int>(sum & 0);
}
