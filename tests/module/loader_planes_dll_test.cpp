// Gray + alpha files and files of five or six planes, as a host meets them:
// real files loaded through the built module (sgiflt.dll under Wine,
// libsgiflt.so natively) at 8, 24 and 32 bits. OpenImageIO's files must give
// what netpbm reads from each plane (tests/fixtures/make_gray_alpha.sh); the
// tests' own writer's files, whose netpbm reading the interop test checks,
// their planes as written.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sgiflt.h"
#include "support/built_module.h"
#include "support/load_request.h"
#include "support/sgi_fixture.h"

namespace {

using flttest::BuiltModule;
using flttest::Bytes;

struct Rows {
    int32_t depth;
    std::vector<Bytes> byIndex;
};

// Each row lands in the slot of its own index, so the order of delivery does not matter. A `y`
// outside the image returns -1. A row that is never delivered leaves its slot empty, and the
// joined pixels then come out too short to match.
int32_t FLT_CDECL Keep(FltWord, FltBitmap *bitmap, uint8_t *row, int32_t, int32_t y, int32_t, FltWord user) {
    auto *rows = reinterpret_cast<Rows *>(user);
    if (y < 0 || static_cast<size_t>(y) >= rows->byIndex.size()) return -1;
    // Rows are kept without padding: 150 pixels at 24 bits keep 150 * 3 = 450 bytes. `assign`
    // replaces the slot, so a repeated row overwrites the earlier one and does not lengthen it.
    rows->byIndex[static_cast<size_t>(y)].assign(
        row, row + static_cast<size_t>(bitmap->width) * static_cast<size_t>(rows->depth / 8));
    return FLT_SUCCESS;
}

// The file's pixels at `depth`, top row first; empty when the load fails.
Bytes LoadThroughModule(const BuiltModule &module, const std::string &path, int32_t w, int32_t h, int32_t depth) {
    const flttest::LoadFn load = module.Load();
    if (load == nullptr) return {};
    // Lives on this stack frame and reaches `Keep` as the user word, so it has to outlast the
    // `load` call.
    Rows rows{depth, std::vector<Bytes>(static_cast<size_t>(h))};
    FltBitmap bitmap;
    FltLoadRequest request = flttest::LoadRequest(path.c_str(), &bitmap, w, h, depth, Keep, &rows);
    const int32_t status = load(&request);
    // Released before the status is looked at, so a palette left by a failed load goes too.
    module.FreePalette(bitmap.palette);
    if (status != FLT_SUCCESS) return {};
    Bytes pixels;
    // Row index 0 is the bottom of the picture, so counting down from h - 1 puts the top row
    // first.
    for (int32_t y = h - 1; y >= 0; --y)
        pixels.insert(pixels.end(), rows.byIndex[static_cast<size_t>(y)].begin(),
                      rows.byIndex[static_cast<size_t>(y)].end());
    return pixels;
}

// Pixels of `n` channels from `z` interleaved planes, by the loader's rule.
Bytes Taken(const Bytes &interleaved, int32_t z, int32_t n) {
    const std::vector<int32_t> planes = flttest::LoadedPlanes(z, n);
    Bytes out;
    // Advances one whole source pixel at a time and drops an incomplete one at the end. With z = 2
    // and n = 3, three pixels turn 6 bytes into 9.
    for (size_t p = 0; p + static_cast<size_t>(z) <= interleaved.size(); p += static_cast<size_t>(z))
        for (int32_t plane : planes) out.push_back(interleaved[p + static_cast<size_t>(plane)]);
    return out;
}

TEST(LoadPlanesModule, OpenImageIoGrayAlphaFilesGiveNetpbmsPlanes) {
    BuiltModule module;
    ASSERT_NE(module.handle, nullptr);
    const std::string dir = std::string(SGIFLT_SOURCE_DIR) + "/tests/fixtures/";
    for (const char *name : {"oiio-ga8-verbatim", "oiio-ga16-verbatim"}) {
        SCOPED_TRACE(name);
        const std::string path = dir + name + ".sgi";
        const Bytes file = flttest::ReadFileBytes(path);
        const Bytes netpbm = flttest::ReadFileBytes(dir + name + ".expected");
        // An SGI header fills 512 bytes; this check must come before the fields are indexed below.
        ASSERT_GE(file.size(), 512u);
        // The header's 16-bit fields are big-endian: width at byte 6, height at 8, plane count at
        // 10. Bytes 0x00 0x96 read as 150.
        const int32_t w = file[6] << 8 | file[7], h = file[8] << 8 | file[9];
        ASSERT_EQ(file[10] << 8 | file[11], 2);
        // The expected file is bare samples, one byte each and two per pixel, for the 16-bit
        // fixture as well.
        ASSERT_EQ(netpbm.size(), static_cast<size_t>(w * h * 2));
        for (int32_t depth : {8, 24, 32})
            EXPECT_EQ(flttest::HexText(LoadThroughModule(module, path, w, h, depth)),
                      flttest::HexText(Taken(netpbm, 2, depth / 8)))
                << depth << " bits";
    }
}

// Twelve files (three plane counts, two storages, two sample sizes) are each loaded at three
// depths. They share one path, each overwriting the last.
TEST(LoadPlanesModule, OwnWritersFilesGiveTheirPlanes) {
    BuiltModule module;
    ASSERT_NE(module.handle, nullptr);
    const std::string path = flttest::TempFilePath("planes-module.sgi");
    const int32_t w = 150, h = 7;
    for (int32_t z : {2, 5, 6})
        for (bool rle : {false, true})
            for (bool wide : {false, true}) {
                const std::string what = "zsize " + std::to_string(z) + (rle ? " RLE" : " verbatim") +
                                         (wide ? " 16-bit" : " 8-bit");
                Bytes planar;
                if (wide) {
                    const flttest::Wide samples = flttest::PatternPlanar16(w, h, z);
                    const flttest::SgiHeaderFields f = flttest::SgiFields16(w, h, z, rle);
                    ASSERT_TRUE(flttest::WriteFileBytes(path, rle ? flttest::SgiRle16(f, samples)
                                                                  : flttest::SgiVerbatim16(f, samples)));
                    // The file holds 16-bit samples but loads give 8-bit channels, so the
                    // expectation starts from the narrowed planes.
                    planar = flttest::Narrowed(samples);
                } else {
                    planar = flttest::PatternPlanar(w, h, z);
                    const flttest::SgiHeaderFields f = flttest::SgiFields(w, h, z, rle);
                    ASSERT_TRUE(flttest::WriteFileBytes(path, rle ? flttest::SgiRle(f, planar)
                                                                  : flttest::SgiVerbatim(f, planar)));
                }
                for (int32_t depth : {8, 24, 32}) {
                    Bytes expected;
                    // Must run in the same top-first order as `LoadThroughModule`, or equal
                    // pictures would compare as different.
                    for (int32_t y = h - 1; y >= 0; --y) {
                        const Bytes row = flttest::PlanesRow(planar, w, h, flttest::LoadedPlanes(z, depth / 8), y);
                        expected.insert(expected.end(), row.begin(), row.end());
                    }
                    EXPECT_EQ(flttest::HexText(LoadThroughModule(module, path, w, h, depth)),
                              flttest::HexText(expected))
                        << what << " at " << depth << " bits";
                }
            }
    std::remove(path.c_str());
}

}  // namespace
