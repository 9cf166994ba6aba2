// A file cut by another program while the module has it open for a load.
// Sharing keeps this system's writers out, not all of them (under Wine a
// Linux program ignores it, as a file on a network share can change on
// Windows), so the cut comes from a native `truncate` process: before the
// load, or from the row sink partway through it, at a page boundary or
// between two. A load that needs bytes that are gone must end in an error;
// every row delivered must hold the file's samples, never zeros for what is
// gone, also where the cut took only bytes the load had already read.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/built_module.h"
#include "support/cut_file.h"
#include "support/load_request.h"
#include "support/sgi_fixture.h"

namespace {

struct Shape {
    int32_t width, height, channels;
    bool rle;
};

struct Load {
    Shape shape;
    const flttest::Bytes *planar;
    std::string path;
    int32_t cutAtRow;  // the sink cuts after delivering this file row; -1: never
    int64_t cutLength;
    bool cut = false;
    int rows = 0;
    int wrongRows = 0;
};

int32_t FLT_CDECL Sink(FltWord, FltBitmap *, uint8_t *row, int32_t, int32_t y, int32_t, FltWord user) {
    auto *load = reinterpret_cast<Load *>(user);
    ++load->rows;
    const Shape &s = load->shape;
    const flttest::Bytes expect = flttest::InterleavedRow(*load->planar, s.width, s.height, s.channels, y);
    if (!std::equal(expect.begin(), expect.end(), row)) ++load->wrongRows;
    if (y == load->cutAtRow) load->cut = flttest::CutFromAnotherProcess(load->path, load->cutLength);
    return FLT_SUCCESS;
}

// Where channel row (y, c) starts in the file.
int64_t RowOffset(const flttest::Bytes &file, const Shape &s, int32_t y, int32_t c) {
    const int64_t index = int64_t{c} * s.height + y;
    if (!s.rle) return 512 + index * s.width;
    const size_t at = 512 + 4 * static_cast<size_t>(index);
    return int64_t{file[at]} << 24 | int64_t{file[at + 1]} << 16 | int64_t{file[at + 2]} << 8 | file[at + 3];
}

// Planes of 3 MB, more than the module buffers of a stream.
constexpr Shape kRgbVerbatim{1000, 3000, 3, false};
constexpr Shape kRgbRle{1000, 3000, 3, true};
constexpr Shape kTallGray{100, 20000, 1, false};

TEST(CutFile, LoadsFailForWhatIsGoneAndDeliverOnlyTheFilesSamples) {
    flttest::BuiltModule module;
    ASSERT_NE(module.handle, nullptr);
    const flttest::LoadFn load = module.Load();
    ASSERT_NE(load, nullptr);
    if (flttest::NativePath("C:\\").empty()) GTEST_SKIP() << "no native program to cut the file";
    const std::string path = flttest::TempFilePath("cut.sgi");
    const struct {
        const char *name;
        Shape shape;
        int32_t cutAtRow;  // the sink cuts after this file row; -1: before the load
        int32_t fromRow;   // the first channel row that must go, in channel fromChannel
        int32_t fromChannel;
        bool aligned;      // at the page boundary below the row, or inside the row
        int32_t status;
    } cases[] = {
        // Rows still to come in every plane are gone.
        {"verbatim, before the load", kRgbVerbatim, -1, 1500, 1, true, FLT_ERR_FILE_READ},
        {"verbatim, before the load", kRgbVerbatim, -1, 1500, 1, false, FLT_ERR_FILE_READ},
        {"verbatim, halfway", kRgbVerbatim, 1500, 750, 0, true, FLT_ERR_FILE_READ},
        {"verbatim, halfway", kRgbVerbatim, 1500, 750, 0, false, FLT_ERR_FILE_READ},
        {"RLE, before the load", kRgbRle, -1, 1500, 1, true, FLT_ERR_FILE_READ},
        {"RLE, before the load", kRgbRle, -1, 1500, 1, false, FLT_ERR_FILE_READ},
        {"RLE, halfway", kRgbRle, 1500, 750, 0, true, FLT_ERR_FILE_READ},
        {"RLE, halfway", kRgbRle, 1500, 750, 0, false, FLT_ERR_FILE_READ},
        // The cut takes the next row's tail and the rows above, all of them
        // read already: what arrives is the file as it was, in full.
        {"gray, the next row's tail", kTallGray, 19950, 19949, 0, false, FLT_SUCCESS},
    };
    for (const auto &c : cases) {
        const Shape &s = c.shape;
        const flttest::Bytes planar = flttest::PatternPlanar(s.width, s.height, s.channels);
        const flttest::Bytes file =
            s.rle ? flttest::SgiRle(flttest::SgiFields(s.width, s.height, s.channels, true), planar)
                  : flttest::SgiVerbatim(flttest::SgiFields(s.width, s.height, s.channels, false), planar);
        const int64_t from = RowOffset(file, s, c.fromRow, c.fromChannel);
        // Between pages: a byte into the row (two where one is a page's end).
        const int64_t length = c.aligned ? from / 4096 * 4096 : (from + 1) % 4096 != 0 ? from + 1 : from + 2;
        SCOPED_TRACE(std::string(c.name) + (c.aligned ? ", at a page boundary" : ", between pages") + ": " +
                     std::to_string(length) + " of " + std::to_string(file.size()) + " bytes");
        ASSERT_TRUE(flttest::WriteFileBytes(path, file));
        Load state{s, &planar, path, c.cutAtRow, length};
        if (c.cutAtRow < 0) {
            ASSERT_TRUE(flttest::CutFromAnotherProcess(path, length));
        }
        FltBitmap bitmap;
        FltLoadRequest request = flttest::LoadRequest(path.c_str(), &bitmap, s.width, s.height, 8 * s.channels, Sink, &state);
        const int32_t status = load(&request);
        if (c.cutAtRow >= 0) {
            ASSERT_TRUE(state.cut) << "the cut was made";
        }
        EXPECT_EQ(status, c.status);
        if (c.status != FLT_SUCCESS) {
            EXPECT_LT(state.rows, s.height);
        }
        EXPECT_EQ(state.wrongRows, 0) << "of " << state.rows << " rows delivered";
        module.FreePalette(bitmap.palette);
    }
    std::remove(path.c_str());
}

}  // namespace
