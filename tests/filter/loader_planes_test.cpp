// fltLoad on files whose planes no depth of 8 x zsize asks for: gray + alpha
// (zsize 2) and five or more planes, loaded at 8, 24 and 32 bits in both
// storages and both sample sizes; the file calls they make; and the
// disagreements between descriptor and file that are still refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sgiflt.h"
#include "support/memory_io.h"
#include "support/sgi_fixture.h"

namespace {

using flttest::Bytes;
using flttest::HexText;
using flttest::IoFault;
using flttest::IoOp;
using flttest::MemoryIo;

constexpr char kName[] = "planes.sgi";

struct Run {
    int32_t depth;  // as asked: the rows' bytes per pixel (the descriptor says the file's)
    std::vector<int32_t> indices;
    std::vector<Bytes> rows;
};

int32_t FLT_CDECL Keep(FltWord, FltBitmap *bitmap, uint8_t *row, int32_t, int32_t y, int32_t,
                       FltWord user) {
    auto *run = reinterpret_cast<Run *>(user);
    run->indices.push_back(y);
    run->rows.emplace_back(row, row + static_cast<size_t>(bitmap->width) * static_cast<size_t>(run->depth / 8));
    return FLT_SUCCESS;
}

struct Loaded {
    int32_t status;
    FltBitmap bitmap;
    Run run;
};

Loaded LoadAt(int32_t w, int32_t h, int32_t depth) {
    Loaded out{0, {}, {depth, {}, {}}};
    out.bitmap.width = w;
    out.bitmap.height = h;
    out.bitmap.bitsPerPixel = depth;
    FltLoadRequest request{};
    request.fileName = kName;
    request.bitmap = &out.bitmap;
    request.rowSink = Keep;
    request.userData = reinterpret_cast<FltWord>(&out.run);
    out.status = fltLoad(&request);
    if (out.bitmap.palette != nullptr) plat::DeletePalette(out.bitmap.palette);
    return out;
}

// A file of `z` planes and the 8-bit samples the loader should give for it.
struct File {
    Bytes bytes;
    Bytes planar;
};

File MakeFile(int32_t w, int32_t h, int32_t z, bool rle, bool wide) {
    if (!wide) {
        const Bytes planar = flttest::PatternPlanar(w, h, z);
        const flttest::SgiHeaderFields f = flttest::SgiFields(w, h, z, rle);
        return {rle ? flttest::SgiRle(f, planar) : flttest::SgiVerbatim(f, planar), planar};
    }
    const flttest::Wide planar = flttest::PatternPlanar16(w, h, z);
    const flttest::SgiHeaderFields f = flttest::SgiFields16(w, h, z, rle);
    return {rle ? flttest::SgiRle16(f, planar) : flttest::SgiVerbatim16(f, planar),
            flttest::Narrowed(planar)};
}

TEST(LoadPlanes, EachDepthTakesItsPlanesInBothStoragesAndSampleSizes) {
    // Widths around the vector steps and across one RLE packet.
    for (int32_t z : {2, 5, 6})
        for (bool rle : {false, true})
            for (bool wide : {false, true})
                for (int32_t w : {1, 17, 130})
                    for (int32_t depth : {8, 24, 32}) {
                        const int32_t h = 3, n = depth / 8;
                        const std::string what = "zsize " + std::to_string(z) + (rle ? " RLE" : " verbatim") +
                                                 (wide ? " 16-bit" : " 8-bit") + " width " + std::to_string(w) +
                                                 " depth " + std::to_string(depth);
                        const File file = MakeFile(w, h, z, rle, wide);
                        MemoryIo io;
                        io.SetFile(kName, file.bytes);
                        const Loaded got = LoadAt(w, h, depth);
                        ASSERT_EQ(got.status, FLT_SUCCESS) << what;
                        // The descriptor tells the file as it is, as the probe does.
                        EXPECT_EQ(got.bitmap.bitsPerPixel, 8 * z) << what;
                        ASSERT_EQ(got.run.rows.size(), static_cast<size_t>(h)) << what;
                        const std::vector<int32_t> planes = flttest::LoadedPlanes(z, n);
                        for (int32_t k = 0; k < h; ++k) {
                            const int32_t y = h - 1 - k;
                            EXPECT_EQ(got.run.indices[static_cast<size_t>(k)], y) << what;
                            EXPECT_EQ(HexText(got.run.rows[static_cast<size_t>(k)]),
                                      HexText(flttest::PlanesRow(file.planar, w, h, planes, y)))
                                << what << " row " << y;
                        }
                        EXPECT_EQ(io.OpenHandles(), 0) << what;
                    }
}

TEST(LoadPlanes, TheOracleNamesGrayThriceThenAlpha) {
    EXPECT_EQ(flttest::LoadedPlanes(2, 4), (std::vector<int32_t>{0, 0, 0, 1}));
    EXPECT_EQ(flttest::LoadedPlanes(2, 3), (std::vector<int32_t>{0, 0, 0}));
    EXPECT_EQ(flttest::LoadedPlanes(5, 4), (std::vector<int32_t>{0, 1, 2, 3}));
}

// Only the planes a pixel takes are read; RLE tables of a gray + alpha file
// are read whole, and of more planes only the entries of the planes taken,
// the length table's from where it stands.
TEST(LoadPlanes, ReadsOnlyThePlanesItTakes) {
    struct Case {
        const char *what;
        int32_t z;
        bool rle;
        int32_t depth;
        std::vector<std::string> log;
    };
    // 2 x 2 images: verbatim planes of 4 bytes, RLE rows of 4 bytes (82 a b 00).
    const Case cases[] = {
        {"gray + alpha verbatim at 32", 2, false, 32,
         {"open planes.sgi 32768 256", "read 0 512", "seek 0 514 0", "read 0 2", "seek 0 518 0", "read 0 2",
          "seek 0 512 0", "read 0 2", "seek 0 516 0", "read 0 2", "close 0"}},
        {"gray + alpha verbatim at 24", 2, false, 24,
         {"open planes.sgi 32768 256", "read 0 512", "seek 0 514 0", "read 0 2", "seek 0 512 0", "read 0 2",
          "close 0"}},
        {"gray + alpha RLE at 8", 2, true, 8,
         {"open planes.sgi 32768 256", "read 0 512", "read 0 16", "read 0 16", "seek 0 548 0", "read 0 4",
          "seek 0 544 0", "read 0 4", "close 0"}},
        {"five planes RLE at 24", 5, true, 24,
         {"open planes.sgi 32768 256", "read 0 512", "read 0 24", "seek 0 552 0", "read 0 24",
          "seek 0 596 0", "read 0 4", "seek 0 604 0", "read 0 4", "seek 0 612 0", "read 0 4",
          "seek 0 592 0", "read 0 4", "seek 0 600 0", "read 0 4", "seek 0 608 0", "read 0 4", "close 0"}},
        {"six planes verbatim at 8", 6, false, 8,
         {"open planes.sgi 32768 256", "read 0 512", "seek 0 514 0", "read 0 2", "seek 0 512 0", "read 0 2",
          "close 0"}},
    };
    for (const Case &c : cases) {
        MemoryIo io;
        io.SetFile(kName, MakeFile(2, 2, c.z, c.rle, false).bytes);
        EXPECT_EQ(LoadAt(2, 2, c.depth).status, FLT_SUCCESS) << c.what;
        EXPECT_EQ(io.Log(), c.log) << c.what;
    }
}

TEST(LoadPlanes, OtherDisagreementsWithTheFileAreStillRefused) {
    struct Case {
        int32_t z, w0, depth;
    };
    // Too few planes for the depth, a pixel wider than a 3- or 4-plane
    // file, and the geometry of another image.
    const Case cases[] = {{1, 4, 24}, {1, 4, 32}, {3, 4, 8}, {3, 4, 32}, {4, 4, 8},
                          {4, 4, 24}, {0, 4, 8},  {2, 5, 32}, {5, 3, 24}, {0xFFFF, 4, 8}};
    for (bool rle : {false, true})
        for (const Case &c : cases) {
            const std::string what = "zsize " + std::to_string(c.z) + " width " + std::to_string(c.w0) +
                                     " depth " + std::to_string(c.depth) + (rle ? " RLE" : " verbatim");
            flttest::SgiHeaderFields f = flttest::SgiFields(4, 3, 1, rle);
            f.zsize = static_cast<uint16_t>(c.z);
            Bytes file = flttest::SgiHeaderBytes(f);
            file.resize(file.size() + 1024, 0x81);
            MemoryIo io;
            io.SetFile(kName, file);
            const Loaded got = LoadAt(c.w0, 3, c.depth);
            EXPECT_EQ(got.status, FLT_ERR_FILE_FORMAT) << what;
            EXPECT_TRUE(got.run.rows.empty()) << what;
            EXPECT_EQ(got.bitmap.bitsPerPixel, 8 * static_cast<int16_t>(c.z)) << what;
            EXPECT_EQ(io.Log(), (std::vector<std::string>{"open planes.sgi 32768 256", "read 0 512", "close 0"}))
                << what;
        }
}

// The probe's depth for these files is none the loader takes: a host that
// passes it on is refused before anything is opened.
TEST(LoadPlanes, TheProbesDepthIsRefusedAsBefore) {
    for (int32_t z : {2, 5}) {
        MemoryIo io;
        io.SetFile(kName, MakeFile(4, 3, z, true, false).bytes);
        FltFileInfo info{};
        FltProbeRequest probe{};
        probe.file = io.OpenForHost(kName);
        probe.info = &info;
        ASSERT_EQ(fltInfo(&probe), FLT_SUCCESS);
        EXPECT_EQ(info.bitsPerPixel, 8 * z);
        EXPECT_EQ(info.sizeInBytes, (8 * z * 4 + 31) / 32 * 4 * 3);
        io.ClearLog();
        EXPECT_EQ(LoadAt(4, 3, info.bitsPerPixel).status, FLT_ERR_BITS_PER_PIXEL) << z;
        EXPECT_TRUE(io.Log().empty()) << z;
    }
}

// Where the length table stands is found by a seek of its own: one that
// fails or lands elsewhere stops the load before any row.
TEST(LoadPlanes, AFailedSeekToTheLengthTableIsAReadError) {
    for (bool shortResult : {false, true}) {
        MemoryIo io;
        io.SetFile(kName, MakeFile(2, 2, 5, true, false).bytes);
        io.Arm(IoFault{IoOp::kSeek, 1, shortResult});
        const Loaded got = LoadAt(2, 2, 32);
        EXPECT_EQ(got.status, FLT_ERR_FILE_READ) << shortResult;
        EXPECT_TRUE(got.run.rows.empty());
        EXPECT_EQ(io.OpenHandles(), 0);
    }
}

}  // namespace
