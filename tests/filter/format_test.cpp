// The SGI header: which headers are accepted, how their fields are read, the
// header this module writes, and the 64-bit locations and checked sizes.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>

#include "filter/sgi_format.h"
#include "sgiflt.h"
#include "support/sgi_fixture.h"

namespace {

using flttest::Bytes;
using flttest::SgiFields;
using flttest::SgiHeaderBytes;
using flttest::SgiHeaderFields;

// One edit to a valid header and the status ParseHeader must then return. The edit works on raw
// bytes rather than on SgiHeaderFields, so a case can break a single byte of a two-byte field.
struct AcceptCase {
    const char *what;
    std::function<void(Bytes &)> change;
    int32_t status;
};

// Each of the checks on magic, storage, bytes per channel, dimension and colormap has a case that
// fails it alone; the remaining cases pin down what must still be accepted.
TEST(ParseHeader, AppliesTheFiveChecksAndNothingElse) {
    // Offsets are file positions: magic at 0-1, storage at 2, bytes per channel at 3, dimension at
    // 4-5, zsize at 10-11, colormap at 104-107. Of the colormap only the last byte decides: FF FF
    // FF 03 passes while 00 00 00 04 fails.
    const AcceptCase cases[] = {
        {"well formed", [](Bytes &) {}, FLT_SUCCESS},
        {"magic stored little-endian", [](Bytes &h) { h[0] = 0xDA, h[1] = 0x01; }, FLT_ERR_FILE_FORMAT},
        {"magic off by one", [](Bytes &h) { h[1] = 0xDB; }, FLT_ERR_FILE_FORMAT},
        {"storage RLE", [](Bytes &h) { h[2] = 1; }, FLT_SUCCESS},
        {"storage 2", [](Bytes &h) { h[2] = 2; }, FLT_ERR_FILE_FORMAT},
        {"bytes per channel 2", [](Bytes &h) { h[3] = 2; }, FLT_SUCCESS},
        {"bytes per channel 0", [](Bytes &h) { h[3] = 0; }, FLT_ERR_FILE_FORMAT},
        {"bytes per channel 3", [](Bytes &h) { h[3] = 3; }, FLT_ERR_FILE_FORMAT},
        {"dimension 1", [](Bytes &h) { h[5] = 1; }, FLT_SUCCESS},
        {"dimension 2", [](Bytes &h) { h[5] = 2; }, FLT_SUCCESS},
        {"dimension 0", [](Bytes &h) { h[5] = 0; }, FLT_ERR_FILE_FORMAT},
        {"dimension 4", [](Bytes &h) { h[5] = 4; }, FLT_ERR_FILE_FORMAT},
        {"dimension 0x0101: both bytes count", [](Bytes &h) { h[4] = 1, h[5] = 1; }, FLT_ERR_FILE_FORMAT},
        {"colormap 00 00 01 00", [](Bytes &h) { h[106] = 1; }, FLT_SUCCESS},
        {"colormap FF FF FF 03", [](Bytes &h) { h[104] = h[105] = h[106] = 0xFF, h[107] = 3; }, FLT_SUCCESS},
        {"colormap 00 00 00 04", [](Bytes &h) { h[107] = 4; }, FLT_ERR_FILE_FORMAT},
        {"zsize not validated", [](Bytes &h) { h[10] = 0x80, h[11] = 0; }, FLT_SUCCESS},
        {"pixmin, pixmax, name and reserved ignored",
         [](Bytes &h) { std::memset(&h[12], 0xEE, 92), std::memset(&h[108], 0xEE, 404); }, FLT_SUCCESS},
    };
    for (const AcceptCase &c : cases) {
        // The header is rebuilt for each case, so edits do not add up.
        Bytes raw = SgiHeaderBytes(SgiFields(4, 3, 3, false));
        c.change(raw);
        sgi::Header out;
        // A known fill makes a stray write show: a rejected header must leave the caller's struct
        // byte for byte as it was.
        std::memset(&out, 0x5A, sizeof out);
        sgi::Header before = out;
        EXPECT_EQ(sgi::ParseHeader(raw.data(), &out), c.status) << c.what;
        if (c.status != FLT_SUCCESS) {
            EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0) << c.what << ": written on failure";
        }
    }
}

// Sizes with the top bit set come out negative, 0x8000 as -32768 and 0xFFFF as -1, and still parse
// with success, so callers have to do their own range checks. The zsize 0x0102 has two different
// bytes, which would expose a swapped order (0x0201).
TEST(ParseHeader, ReadsSizesAsSigned16BitValues) {
    SgiHeaderFields f = SgiFields(0, 0, 0, true);
    f.xsize = 0x8000;
    f.ysize = 0xFFFF;
    f.zsize = 0x0102;
    f.bytesPerChannel = 2;
    f.dimension = 1;
    f.colormap[3] = 2;
    const Bytes raw = SgiHeaderBytes(f);
    sgi::Header h;
    ASSERT_EQ(sgi::ParseHeader(raw.data(), &h), FLT_SUCCESS);
    EXPECT_EQ(h.xsize, -32768);
    EXPECT_EQ(h.ysize, -1);
    EXPECT_EQ(h.zsize, 0x0102);
    EXPECT_EQ(h.storage, 1);
    EXPECT_EQ(h.bytesPerChannel, 2);
    EXPECT_EQ(h.dimension, 1);
    EXPECT_EQ(h.colormapLast, 2);
}

// The dimension field follows the channel count: 2 for one channel, 3 for three or four.
TEST(BuildHeader, WritesTheFixedFieldsAndZeroElsewhere) {
    struct Case {
        int32_t w, h, n;
        bool rle;
        const char *first16;
    } cases[] = {
        {0x0102, 0x0304, 3, true, "01 DA 01 01 00 03 01 02 03 04 00 03 00 00 00 00"},
        {300, 200, 4, false, "01 DA 00 01 00 03 01 2C 00 C8 00 04 00 00 00 00"},
        {5, 7, 1, false, "01 DA 00 01 00 02 00 05 00 07 00 01 00 00 00 00"},
        // Only the low 16 bits of the sizes fit.
        {0x12345, 0x18000, 1, true, "01 DA 01 01 00 02 23 45 80 00 00 01 00 00 00 00"},
    };
    for (const Case &c : cases) {
        uint8_t raw[sgi::kHeaderSize];
        // The nonzero fill proves that BuildHeader itself clears the bytes from 20 on, instead of
        // relying on a zeroed buffer.
        std::memset(raw, 0xEE, sizeof raw);
        sgi::BuildHeader(raw, c.w, c.h, c.n, c.rle);
        EXPECT_EQ(flttest::HexText(Bytes(raw, raw + 16)), c.first16);
        EXPECT_EQ(flttest::HexText(Bytes(raw + 16, raw + 20)), "00 00 00 FF");
        for (size_t i = 20; i < sizeof raw; ++i) ASSERT_EQ(raw[i], 0) << "byte " << i;
        // Even the truncated sizes parse back, since a height of 0x8000 is negative but not
        // refused.
        sgi::Header back;
        EXPECT_EQ(sgi::ParseHeader(raw, &back), FLT_SUCCESS);
    }
}

// A row is (bpp * w + 31) / 32 * 4 bytes in unsigned 32-bit arithmetic, so 24 bpp and width 4 give
// 12 bytes, and three rows 36. The largest case wraps to -262140.
TEST(SizeInBytes, PadsRowsToFourBytesAndWrapsAt32Bits) {
    struct Case {
        int32_t bpp, w, h, size;
    } cases[] = {
        {8, 3, 2, 8},         // 3-byte rows count as 4
        {32, 100, 50, 20000},
        {24, 1, 1, 4},
        {24, 4, 3, 36},
        {0, 100, 7, 0},
        {8, 0, 9, 0},
        {8, 5, 0, 0},
        {8, -32768, 1, 536838144},  // (2^32 - 262144 + 31) / 8, truncated to 4
        {16, 3, -1, -8},
        {32, 32767, 32767, static_cast<int32_t>(131068u * 32767u)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(sgi::SizeInBytes(c.bpp, c.w, c.h), c.size) << c.bpp << " " << c.w << " " << c.h;
}

TEST(Locations, AreComputedIn64Bits) {
    EXPECT_EQ(sgi::VerbatimRowOffset(1, 2, 6, 3), 512 + 12 + 3);
    // The last row of the fourth plane of the largest image lies beyond 2 GiB.
    const int64_t plane = int64_t{32767} * 32767;
    // This comes to 4294672901, which a signed 32-bit offset could not hold.
    const int64_t last = sgi::VerbatimRowOffset(32766, 3, plane, 32767);
    EXPECT_EQ(last, 512 + 3 * plane + int64_t{32766} * 32767);
    EXPECT_EQ(sgi::RleTableIndex(5, 2, 10), 25);
}

// Zero is a valid size, so callers must test for a negative result, not for zero.
TEST(BufferSize, NegativeMeansAFailedAllocation) {
    EXPECT_EQ(sgi::BufferSize(4, 3), 12);
    EXPECT_EQ(sgi::BufferSize(4, 32767, 4), 524272);
    EXPECT_EQ(sgi::BufferSize(0, 5), 0);
    EXPECT_LT(sgi::BufferSize(2, -1), 0);
    EXPECT_LT(sgi::BufferSize(4, -32768, 4), 0);
    EXPECT_LT(sgi::BufferSize(INT32_MAX, 2), 0);
    // Products past 64 bits are refused, not wrapped into a fitting size.
    EXPECT_LT(sgi::BufferSize(INT64_MAX / 2, 4, 1), 0);
    // The zero factor comes last and must not hide the overflow before it: 2^80 wraps to 0 in 64
    // bits.
    EXPECT_LT(sgi::BufferSize(int64_t{1} << 40, int64_t{1} << 40, 0), 0);
    EXPECT_LT(sgi::BufferSize(int64_t{1} << 62, 4, 1), 0);
}

}  // namespace
