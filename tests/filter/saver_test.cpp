// fltSave: the files it writes byte for byte, the host conversion calls,
// every failure path with its clean-up, and the refusals of sizes and
// offsets the format cannot carry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "filter/rle.h"
#include "platform/platform.h"
#include "runtime/io_context.h"
#include "sgiflt.h"
#include "support/conv_host.h"
#include "support/memory_io.h"
#include "support/sgi_fixture.h"

namespace {

using flttest::ConvHost;
using flttest::ConvKind;
using flttest::IoFault;
using flttest::IoOp;
using flttest::MemoryIo;
using Bytes = std::vector<uint8_t>;

// The expected operation logs below spell this name out ("open out.sgi ..."), so it cannot change
// without them.
constexpr char kName[] = "out.sgi";
constexpr int32_t kBottomUp = 2;
constexpr int32_t kTopDown = 0;

Bytes Cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Overwrites four bytes, most significant first, and does not grow the vector, so the caller must
// have sized it to at least at + 4. The value 528 (0x210) becomes 00 00 02 10.
void PutBE32(Bytes &b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v >> 24);
    b[at + 1] = static_cast<uint8_t>(v >> 16);
    b[at + 2] = static_cast<uint8_t>(v >> 8);
    b[at + 3] = static_cast<uint8_t>(v);
}

// The header as the format's field table describes it.
Bytes Header(int32_t w, int32_t h, int32_t n, bool rle) {
    // Bytes not set below stay 0. Among them are the high halves of the big-endian fields whose
    // value fits one byte, such as the channel count, which is written through b[11] alone.
    Bytes b(512, 0);
    b[0] = 0x01;
    b[1] = 0xDA;
    b[2] = rle ? 1 : 0;
    b[3] = 1;
    b[5] = n == 1 ? 2 : 3;
    // Width and height are split into high and low byte: 300 is 0x012C and gives 01 2C.
    b[6] = static_cast<uint8_t>(w >> 8);
    b[7] = static_cast<uint8_t>(w);
    b[8] = static_cast<uint8_t>(h >> 8);
    b[9] = static_cast<uint8_t>(h);
    b[11] = static_cast<uint8_t>(n);
    b[19] = 0xFF;
    return b;
}

// Bitmap rows at the request depth: rows[j][k * n + c].
struct Image {
    int32_t w, h, n;
    std::vector<Bytes> rows;
};

// Pairs, runs and changes, different per row and channel.
Image Pattern(int32_t w, int32_t h, int32_t n) {
    // A height of 0 leaves rows empty, and a width of 0 gives h empty rows; the tests of empty
    // images rely on both.
    Image img{w, h, n, {}};
    for (int32_t j = 0; j < h; ++j) {
        Bytes row(static_cast<size_t>(w * n));
        // The division by 1 + c holds a value for c + 1 pixels: channel 0 changes at each pixel,
        // channel 1 comes in pairs, channel 2 in threes. In row 1, channel 1, pixels 2 and 3 are
        // both (1 + 3) * 17 + 40 = 108.
        for (int32_t k = 0; k < w; ++k)
            for (int32_t c = 0; c < n; ++c)
                row[static_cast<size_t>(k * n + c)] = static_cast<uint8_t>((k / (1 + c) + 3 * j) * 17 + 40 * c);
        img.rows.push_back(row);
    }
    return img;
}

// Takes the height from the number of strings. Each string must spell w * n bytes, which is not
// checked here; Sample would otherwise index past the row.
Image Rows(int32_t w, int32_t n, const std::vector<std::string> &rows) {
    Image img{w, static_cast<int32_t>(rows.size()), n, {}};
    for (const auto &r : rows) img.rows.push_back(flttest::HexBytes(r));
    return img;
}

uint8_t Sample(const Image &img, int32_t j, int32_t k, int32_t c) {
    return img.rows[static_cast<size_t>(j)][static_cast<size_t>(k * img.n + c)];
}

// Maps a bitmap row to its row in the file. Orientation 2 keeps the order; any other value flips
// it, so with h = 4 bitmap row 0 becomes file row 3.
int32_t FileRow(const Image &img, int32_t j, int32_t orientation) {
    return orientation == kBottomUp ? j : img.h - 1 - j;
}

// Builds the file from the layout alone: whole planes one after another, each of h rows of w
// bytes. In the 2 x 1 image with 3 channels, pixel 1 of channel 2 lands at 512 + (2 * 1 + 0) * 2 +
// 1 = 517.
Bytes ExpectedVerbatim(const Image &img, int32_t orientation) {
    Bytes f = Header(img.w, img.h, img.n, false);
    f.resize(512 + static_cast<size_t>(img.n) * static_cast<size_t>(img.w) * static_cast<size_t>(img.h));
    for (int32_t c = 0; c < img.n; ++c)
        for (int32_t j = 0; j < img.h; ++j)
            for (int32_t k = 0; k < img.w; ++k)
                f[static_cast<size_t>(512 + (c * img.h + FileRow(img, j, orientation)) * img.w + k)] =
                    Sample(img, j, k, c);
    return f;
}

// Packed rows appended channel by channel in fetch order, each ending in 0.
Bytes ExpectedRle(const Image &img, int32_t orientation) {
    // The size in bytes of one table, with four bytes per row and channel. Two such tables follow
    // the header, so 2 rows of 3 channels give t = 24 and the first packed row starts at 512 + 48
    // = 560.
    const size_t t = 4 * static_cast<size_t>(img.h) * static_cast<size_t>(img.n);
    Bytes f = Header(img.w, img.h, img.n, true);
    f.resize(512 + 2 * t);
    for (int32_t c = 0; c < img.n; ++c) {
        for (int32_t j = 0; j < img.h; ++j) {
            Bytes channel(static_cast<size_t>(img.w));
            for (int32_t k = 0; k < img.w; ++k) channel[static_cast<size_t>(k)] = Sample(img, j, k, c);
            // The extra byte keeps the buffer from being empty for a width of 0. The row is packed
            // by the encoder itself, so this function checks where packed rows go and how they are
            // recorded, while the encoder's own output is compared with its rules in the encoder
            // tests.
            Bytes packed(2 * channel.size() + 1);
            const int32_t n = FltPackRleRow(channel.data(), img.w, packed.data());
            packed.resize(static_cast<size_t>(n));
            // Added before the length is recorded, because the length table counts the terminator:
            // 05 05 05 packs to 03 05, is stored as 03 05 00 and has length 3.
            packed.push_back(0);
            // Data is appended in fetch order, but the table entry belongs to the file row. With
            // the top row first the starts therefore run backwards within a channel: the row
            // fetched first takes the channel's last entry.
            const size_t i = static_cast<size_t>(FileRow(img, j, orientation) + c * img.h);
            // The start is the file's size before the row is appended, so this must come before
            // Cat.
            PutBE32(f, 512 + 4 * i, static_cast<uint32_t>(f.size()));
            PutBE32(f, 512 + t + 4 * i, static_cast<uint32_t>(packed.size()));
            f = Cat(f, packed);
        }
    }
    return f;
}

// One request over one image, served by a counting host.
struct Saving {
    // The request points at the bitmap beside it, so a Saving must stay where it was built; a
    // copy's request would still refer to the first object's bitmap. Tests may change bitmap and
    // request between construction and Run.
    FltBitmap bitmap{};
    FltSaveRequest request{};
    ConvHost host;

    Saving(const Image &img, int32_t format, int32_t orientation, const char *name = kName)
        : host(img.rows, static_cast<size_t>(img.w * img.n)) {
        bitmap.width = img.w;
        bitmap.height = img.h;
        bitmap.bitsPerPixel = 8 * img.n;
        bitmap.orientation = orientation;
        // Keeps the caller's pointer rather than the text, so the name must outlive the call to
        // Run.
        request.fileName = name;
        request.bitmap = &bitmap;
        request.bitsPerPixel = 8 * img.n;
        request.format = format;
        host.Install(&request);
    }
    int32_t Run() { return fltSave(&request); }
};

TEST(SaverHeader, DescribesTheDepthWritten) {
    struct Case {
        int32_t requestBits, bitmapBits, format, w, h;
        const char *first20;
    };
    const Case cases[] = {
        {32, 32, FLT_FORMAT_SGI, 300, 200, "01 DA 00 01 00 03 01 2C 00 C8 00 04 00 00 00 00 00 00 00 FF"},
        {24, 24, FLT_FORMAT_SGI_RLE, 5, 7, "01 DA 01 01 00 03 00 05 00 07 00 03 00 00 00 00 00 00 00 FF"},
        // The bitmap's own depth plays no part.
        {8, 4, FLT_FORMAT_SGI, 2, 1, "01 DA 00 01 00 02 00 02 00 01 00 01 00 00 00 00 00 00 00 FF"},
        {8, 32, FLT_FORMAT_SGI_RLE, 32767, 1, "01 DA 01 01 00 02 7F FF 00 01 00 01 00 00 00 00 00 00 00 FF"},
    };
    for (const Case &c : cases) {
        MemoryIo io;
        Saving s(Pattern(c.w, c.h, c.requestBits / 8), c.format, kBottomUp);
        // Replaces the depth the constructor derived from the image, so that the two depths differ
        // in the cases with 4 and 32 bits while the host still serves rows at the request's depth.
        s.bitmap.bitsPerPixel = c.bitmapBits;
        ASSERT_EQ(s.Run(), FLT_SUCCESS);
        const Bytes &f = io.File(kName);
        // Must stop the test on a short file, since the slices below take iterators up to byte
        // 512.
        ASSERT_GE(f.size(), 512u);
        EXPECT_EQ(flttest::HexText(Bytes(f.begin(), f.begin() + 20)), flttest::HexText(flttest::HexBytes(c.first20))) << c.w;
        EXPECT_EQ(Bytes(f.begin() + 20, f.begin() + 512), Bytes(492, 0));
    }
}

// The worked examples: exact bytes, and the exact file operations.
TEST(SaverLayout, SmallFilesByteForByte) {
    struct Case {
        const char *what;
        Image img;
        int32_t format, orientation;
        std::string data;  // after the header
        std::vector<std::string> io;
        std::vector<int32_t> rowIndices;
    };
    // The logs show the two strategies. Verbatim seeks to each row's final offset: with the top
    // row first, bitmap row 0 is file row 1 and goes to 512 + 3 = 515. RLE writes two zero tables,
    // asks for the position before each row (seek 0 from the current position), then returns to
    // 512 and writes the real tables. There the rows of 3 and 5 bytes start at 528 and 528 + 3 =
    // 531 (0x213).
    const std::vector<Case> cases = {
        {"24-bit verbatim 2x1", Rows(2, 3, {"10 20 30 40 50 60"}), FLT_FORMAT_SGI, kBottomUp,
         "10 40 20 50 30 60",
         {"open out.sgi 33538 128", "write 0 512", "write 0 6", "seek 0 512 0", "write 0 2",
          "seek 0 514 0", "write 0 2", "seek 0 516 0", "write 0 2", "close 0"},
         {0, 0, 0}},
        {"8-bit verbatim, top row first", Rows(3, 1, {"01 02 03", "04 05 06"}), FLT_FORMAT_SGI,
         kTopDown, "04 05 06 01 02 03",
         // One channel: no pre-fill; the first row lands past the end.
         {"open out.sgi 33538 128", "write 0 512", "seek 0 515 0", "write 0 3", "seek 0 512 0",
          "write 0 3", "close 0"},
         {0, 1}},
        {"8-bit verbatim, bottom row first", Rows(3, 1, {"01 02 03", "04 05 06"}), FLT_FORMAT_SGI,
         kBottomUp, "01 02 03 04 05 06",
         {"open out.sgi 33538 128", "write 0 512", "seek 0 512 0", "write 0 3", "seek 0 515 0",
          "write 0 3", "close 0"},
         {0, 1}},
        // T = 8: the first packed row starts at 528 (0x210).
        {"8-bit RLE, bottom row first", Rows(3, 1, {"05 05 05", "01 02 03"}), FLT_FORMAT_SGI_RLE,
         kBottomUp, "00 00 02 10 00 00 02 13 00 00 00 03 00 00 00 05 03 05 00 83 01 02 03 00",
         {"open out.sgi 33538 128", "write 0 512", "write 0 8", "write 0 8", "seek 0 0 1",
          "write 0 3", "seek 0 0 1", "write 0 5", "seek 0 512 0", "write 0 8", "write 0 8",
          "close 0"},
         {0, 1}},
        {"8-bit RLE, top row first", Rows(3, 1, {"05 05 05", "01 02 03"}), FLT_FORMAT_SGI_RLE,
         kTopDown, "00 00 02 13 00 00 02 10 00 00 00 05 00 00 00 03 03 05 00 83 01 02 03 00",
         {"open out.sgi 33538 128", "write 0 512", "write 0 8", "write 0 8", "seek 0 0 1",
          "write 0 3", "seek 0 0 1", "write 0 5", "seek 0 512 0", "write 0 8", "write 0 8",
          "close 0"},
         {0, 1}},
        // T = 12: channels 0, 1, 2 follow each other from 536 (0x218).
        {"24-bit RLE 2x1", Rows(2, 3, {"10 20 30 40 50 60"}), FLT_FORMAT_SGI_RLE, kBottomUp,
         "00 00 02 18 00 00 02 1C 00 00 02 20 00 00 00 04 00 00 00 04 00 00 00 04 "
         "82 10 40 00 82 20 50 00 82 30 60 00",
         {"open out.sgi 33538 128", "write 0 512", "write 0 12", "write 0 12", "seek 0 0 1",
          "write 0 4", "seek 0 0 1", "write 0 4", "seek 0 0 1", "write 0 4", "seek 0 512 0",
          "write 0 12", "write 0 12", "close 0"},
         {0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MemoryIo io;
        Saving s(c.img, c.format, c.orientation);
        ASSERT_EQ(s.Run(), FLT_SUCCESS);
        EXPECT_EQ(flttest::HexText(io.File(kName)),
                  flttest::HexText(Cat(Header(c.img.w, c.img.h, c.img.n, c.format == FLT_FORMAT_SGI_RLE),
                           flttest::HexBytes(c.data))));
        // Comparing the whole log fixes the number, order and sizes of the operations as well as
        // the bytes, so a save that reaches the same file by another route fails here.
        EXPECT_EQ(io.Log(), c.io);
        EXPECT_EQ(s.host.RowIndices(), c.rowIndices);
    }
}

TEST(SaverLayout, PlanesAndRowsForEveryDepthAndOrientation) {
    for (int32_t n : {1, 3, 4}) {
        for (int32_t format : {FLT_FORMAT_SGI, FLT_FORMAT_SGI_RLE}) {
            // Orientation 1 is there to show that a value other than 2 is treated like 0, as
            // FileRow has it.
            for (int32_t orientation : {kTopDown, kBottomUp, 1}) {
                SCOPED_TRACE("n " + std::to_string(n) + " format " + std::to_string(format) +
                             " orientation " + std::to_string(orientation));
                const Image img = Pattern(7, 4, n);
                MemoryIo io;
                Saving s(img, format, orientation);
                ASSERT_EQ(s.Run(), FLT_SUCCESS);
                const Bytes want = format == FLT_FORMAT_SGI_RLE ? ExpectedRle(img, orientation)
                                                                : ExpectedVerbatim(img, orientation);
                EXPECT_EQ(flttest::HexText(io.File(kName)), flttest::HexText(want));
                // Rows are fetched anew for each channel, whatever the orientation: 3 channels of
                // 4 rows give 0 1 2 3 three times over. The host thus converts a bitmap row n
                // times.
                std::vector<int32_t> fetched;
                for (int32_t c = 0; c < n; ++c)
                    for (int32_t j = 0; j < img.h; ++j) fetched.push_back(j);
                EXPECT_EQ(s.host.RowIndices(), fetched);
            }
        }
    }
}

TEST(SaverLayout, NoRowsGiveTheHeaderAloneAndNoColumnsEmptyRows) {
    for (int32_t n : {1, 3}) {
        for (int32_t format : {FLT_FORMAT_SGI, FLT_FORMAT_SGI_RLE}) {
            SCOPED_TRACE("n " + std::to_string(n) + " format " + std::to_string(format));
            const bool rle = format == FLT_FORMAT_SGI_RLE;
            {  // No rows: the header alone.
                MemoryIo io;
                Saving s(Pattern(5, 0, n), format, kBottomUp);
                ASSERT_EQ(s.Run(), FLT_SUCCESS);
                // This holds for RLE too: with no rows both tables have no entries and take no
                // bytes.
                EXPECT_EQ(io.File(kName), Header(5, 0, n, rle));
                EXPECT_EQ(s.host.Count(ConvKind::kRow), 0);
            }
            {  // No columns: every row is fetched; an RLE row is its terminator.
                MemoryIo io;
                Saving s(Pattern(0, 2, n), format, kBottomUp);
                ASSERT_EQ(s.Run(), FLT_SUCCESS);
                EXPECT_EQ(s.host.Count(ConvKind::kRow), 2 * n);
                Bytes want = Header(0, 2, n, rle);
                if (rle) {
                    const size_t t = 8 * static_cast<size_t>(n);
                    // Two rows per channel make a table of 8 * n bytes, and each row adds a single
                    // 0. For n = 3 the tables end at 512 + 48 = 560, the six rows start at 560 to
                    // 565, and each has length 1.
                    want.resize(512 + 2 * t + 2 * static_cast<size_t>(n), 0);
                    for (size_t i = 0; i < 2 * static_cast<size_t>(n); ++i) {
                        PutBE32(want, 512 + 4 * i, static_cast<uint32_t>(512 + 2 * t + i));
                        PutBE32(want, 512 + t + 4 * i, 1);
                    }
                }
                EXPECT_EQ(flttest::HexText(io.File(kName)), flttest::HexText(want));
            }
        }
    }
}

TEST(SaverCalls, HostFunctionsGetTheirArgumentsInOrder) {
    for (int32_t format : {FLT_FORMAT_SGI, FLT_FORMAT_SGI_RLE}) {
        SCOPED_TRACE(format);
        MemoryIo io;
        Saving s(Pattern(3, 2, 3), format, kBottomUp);
        // The flags and the two arguments are all different, so a call that swaps them or passes
        // one twice shows up below.
        s.request.convFlags = 0x1000;
        s.request.convArg1 = 0xA1;
        s.request.convArg2 = 0xA2;
        // The start call raises the flags by 5, and the row calls below must see 0x1005. A saver
        // that kept a copy of the flags from before the start call would pass 0x1000 and fail.
        s.host.SetFlagsBump(5);  // the host may change the request's flags
        long openAtEnd = -1;
        // Runs inside the host's end call, the one moment at which the order of ending the
        // conversion and closing the file can be observed.
        s.host.onEnd = [&] { openAtEnd = io.OpenHandles(); };
        const FltBitmap before = s.bitmap;

        ASSERT_EQ(s.Run(), FLT_SUCCESS);
        const auto &calls = s.host.Calls();
        // One start, 3 channels times 2 rows, one end. The loop below indexes entries 1 to 6, so a
        // wrong count has to stop the test here.
        ASSERT_EQ(calls.size(), 1u + 6u + 1u);
        const auto &start = calls.front();
        EXPECT_EQ(start.kind, ConvKind::kStart);
        EXPECT_EQ(start.bitmap, &s.bitmap);
        EXPECT_EQ(start.bitsPerPixel, 24);
        // The host must receive the address of the field in the request itself, not of a copy, or
        // its change to the flags would not reach the request.
        EXPECT_EQ(static_cast<void *>(start.flagsAddr),
                  reinterpret_cast<uint8_t *>(&s.request) + offsetof(FltSaveRequest, convFlags));
        EXPECT_EQ(start.one, 1);
        EXPECT_EQ(start.arg1, 0xA1u);
        EXPECT_EQ(start.arg2, 0xA2u);
        for (size_t i = 1; i <= 6; ++i) {
            const auto &row = calls[i];
            EXPECT_EQ(row.kind, ConvKind::kRow);
            EXPECT_EQ(row.bitmap, &s.bitmap);
            EXPECT_EQ(row.handle, ConvHost::kHandle);
            EXPECT_EQ(row.rowBuffer, s.host.Buffer());
            EXPECT_EQ(row.rowIndex, static_cast<int32_t>((i - 1) % 2));
            EXPECT_EQ(row.one, 1);
            EXPECT_EQ(row.flags, 0x1005u);
            EXPECT_EQ(row.arg1, 0xA1u);
            EXPECT_EQ(row.arg2, 0xA2u);
            EXPECT_EQ(row.extra, ConvHost::kExtra);
        }
        const auto &end = calls.back();
        EXPECT_EQ(end.kind, ConvKind::kEnd);
        EXPECT_EQ(end.bitmap, &s.bitmap);
        // The end call gets the same addresses as the start call, so the host finds there the
        // handle, buffer and extra value that it stored at the start.
        EXPECT_EQ(end.handleAddr, start.handleAddr);
        EXPECT_EQ(end.flagsAddr, start.flagsAddr);
        EXPECT_EQ(end.rowBufferAddr, start.rowBufferAddr);
        EXPECT_EQ(end.extraAddr, start.extraAddr);
        // The file is closed after the host's conversion has ended.
        EXPECT_EQ(openAtEnd, 1);
        EXPECT_EQ(io.OpenHandles(), 0);
        EXPECT_EQ(0, std::memcmp(&before, &s.bitmap, sizeof before));
    }
}

// A 4 x 2 image whose channel rows each pack to 3 bytes (04 v 00).
// RLE, 3 channels: writes 1 header, 2-3 placeholders (24 each), 4-9 rows,
// 10-11 tables; seeks 1-6 position queries, 7 back to the tables.
// Verbatim, 3 channels: writes 1 header, 2 pre-fill, 3-8 rows; seeks 1-6.
Image Flat() {
    return Rows(4, 3, {"10 20 30 10 20 30 10 20 30 10 20 30", "40 50 60 40 50 60 40 50 60 40 50 60"});
}

TEST(SaverFailures, EachFailureGivesItsStatusAndCleansUp) {
    constexpr long kNoFile = -1;
    // Faults are counted per kind of operation, from 1. In these cases a true last member of the
    // fault means a write that takes half its bytes, or a seek that ends up elsewhere; false means
    // the call fails outright. A failRow of 0 lets the rows succeed.
    struct Case {
        const char *what;
        int32_t format;
        IoFault fault;
        int32_t startStatus;  // FltConvStart's answer
        long failRow;         // FltConvRow call that fails with -3
        int32_t status;
        long rowCalls;
        long writes;          // write calls made
        long fileSize;        // kNoFile: never created
        long kept;            // verbatim: row bytes written; RLE: table bytes written
    };
    const int32_t V = FLT_FORMAT_SGI, R = FLT_FORMAT_SGI_RLE;
    const IoFault none{};
    // The sizes follow from the layout. Tables of 24 bytes put the rows at 560, so five rows of 3
    // bytes give 575 and six give 578. A short second write leaves 512 + 12 = 524. In the length
    // table case 24 bytes of starts and 12 of lengths are kept, hence 36.
    const Case cases[] = {
        {"start refuses with 0", R, none, 0, 0, 0, 0, 0, kNoFile, 0},
        {"start refuses with -3", V, none, -3, 0, -3, 0, 0, kNoFile, 0},
        {"creation fails", R, {IoOp::kOpen, 1, false}, 1, 0, FLT_ERR_FILE_CREATE, 0, 0, kNoFile, 0},
        {"header write short", V, {IoOp::kWrite, 1, true}, 1, 0, FLT_ERR_FILE_WRITE, 0, 1, 256, 0},
        {"header write fails", R, {IoOp::kWrite, 1, false}, 1, 0, FLT_ERR_FILE_WRITE, 0, 1, 0, 0},
        {"start placeholder short", R, {IoOp::kWrite, 2, true}, 1, 0, FLT_ERR_FILE_WRITE, 0, 2, 524, 0},
        {"length placeholder short", R, {IoOp::kWrite, 3, true}, 1, 0, FLT_ERR_FILE_WRITE, 0, 3, 548, 0},
        {"row 1 of channel 2 not delivered", R, none, 1, 6, -3, 6, 8, 575, 0},
        {"first row not delivered", V, none, 1, 1, -3, 1, 2, 536, 0},
        {"verbatim row write short", V, {IoOp::kWrite, 3, true}, 1, 0, FLT_ERR_FILE_WRITE, 1, 3, 536, 2},
        {"packed row write short", R, {IoOp::kWrite, 4, true}, 1, 0, FLT_ERR_FILE_WRITE, 1, 4, 561, 0},
        {"start table write short", R, {IoOp::kWrite, 10, true}, 1, 0, FLT_ERR_FILE_WRITE, 6, 10, 578, 12},
        {"length table write short", R, {IoOp::kWrite, 11, true}, 1, 0, FLT_ERR_FILE_WRITE, 6, 11, 578, 36},
        // Positioning is checked: rows never land in the wrong place.
        {"verbatim row seek fails", V, {IoOp::kSeek, 2, false}, 1, 0, FLT_ERR_FILE_WRITE, 2, 3, 536, 4},
        {"verbatim row seek lands elsewhere", V, {IoOp::kSeek, 1, true}, 1, 0, FLT_ERR_FILE_WRITE, 1, 2, 536, 0},
        {"position query fails", R, {IoOp::kSeek, 2, false}, 1, 0, FLT_ERR_FILE_WRITE, 2, 4, 563, 0},
        {"table seek fails", R, {IoOp::kSeek, 7, false}, 1, 0, FLT_ERR_FILE_WRITE, 6, 9, 578, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MemoryIo io;
        Saving s(Flat(), c.format, kBottomUp);
        s.host.FailStart(c.startStatus);
        s.host.FailRow(c.failRow, -3);
        io.Arm(c.fault);

        EXPECT_EQ(s.Run(), c.status);
        EXPECT_EQ(s.host.Count(ConvKind::kStart), 1);
        EXPECT_EQ(s.host.Count(ConvKind::kRow), c.rowCalls);
        // The end call is owed once on each path, even when the start call refused or the file
        // could not be created, and it must be the last call the host sees.
        EXPECT_EQ(s.host.Count(ConvKind::kEnd), 1);
        EXPECT_EQ(s.host.Calls().back().kind, ConvKind::kEnd);
        EXPECT_EQ(io.Calls(IoOp::kWrite), c.writes);
        const bool created = c.fileSize != kNoFile;
        EXPECT_EQ(io.HasFile(kName), created);
        // A close is expected exactly when the open succeeded; closing a handle that was never
        // obtained would be counted here.
        EXPECT_EQ(io.Calls(IoOp::kClose), created ? 1 : 0);
        EXPECT_EQ(io.OpenHandles(), 0);
        EXPECT_EQ(io.DoubleCloses(), 0);
        if (!created) continue;
        // What was written is the good file's beginning, with zeros where
        // rows (verbatim) or the tables (RLE) have not been written yet.
        Bytes want = c.format == R ? ExpectedRle(Flat(), kBottomUp) : ExpectedVerbatim(Flat(), kBottomUp);
        // Zeroes the part that still holds pre-fill or placeholders, up to 560 for RLE and 536 for
        // verbatim. With 12 table bytes kept, bytes 512 to 523 stay real and 524 to 559 become 0.
        // This must precede the cut below: some files are shorter than 536, and the range would
        // then lie outside the vector.
        std::fill(want.begin() + 512 + c.kept, want.begin() + (c.format == R ? 560 : 536), 0);
        want.resize(static_cast<size_t>(c.fileSize));
        EXPECT_EQ(flttest::HexText(io.File(kName)), flttest::HexText(want));
    }
}

TEST(SaverFailures, DepthAndNameAreCheckedBeforeAnyFile) {
    {  // A depth other than 8, 24, 32: nothing happens at all.
        MemoryIo io;
        Saving s(Flat(), FLT_FORMAT_SGI, kBottomUp);
        s.request.bitsPerPixel = 16;
        EXPECT_EQ(s.Run(), FLT_ERR_BITS_PER_PIXEL);
        EXPECT_TRUE(s.host.Calls().empty());
        EXPECT_TRUE(io.Log().empty());
    }
    {  // No name: as a creation that failed.
        MemoryIo io;
        Saving s(Flat(), FLT_FORMAT_SGI, kBottomUp, nullptr);
        EXPECT_EQ(s.Run(), FLT_ERR_FILE_CREATE);
        // The host's start call comes before the file is created, so its end call is due even
        // though no open was attempted.
        EXPECT_EQ(s.host.Count(ConvKind::kEnd), 1);
        EXPECT_TRUE(io.Log().empty());
    }
    {  // No record, or no bitmap: refused before any host function or file.
        MemoryIo io;
        // With no record there is no depth to read, and the answer is the one for a wrong depth; a
        // missing bitmap answers as a wrong format.
        EXPECT_EQ(fltSave(nullptr), FLT_ERR_BITS_PER_PIXEL);
        Saving s(Flat(), FLT_FORMAT_SGI, kBottomUp);
        s.request.bitmap = nullptr;
        EXPECT_EQ(s.Run(), FLT_ERR_FILE_FORMAT);
        EXPECT_TRUE(s.host.Calls().empty());
        EXPECT_TRUE(io.Log().empty());
    }
}

TEST(SaverFailures, EveryAllocationFailingInTurn) {
    struct Case {
        int32_t format;
        long allocations;        // in a good save
        std::vector<long> rows;  // FltConvRow calls when allocation k fails
        std::vector<long> sizes; // file size then
    };
    // The RLE count is four buffers plus one per packed row: 4 + 3 * 2 = 10. Allocations 2 to 4
    // come after both placeholders are written, hence 560 bytes without a row fetched. Allocation
    // 6 is the encoder's second, so two rows have been fetched and one stored: 560 + 3 = 563.
    const Case cases[] = {
        // The channel-row buffer.
        {FLT_FORMAT_SGI, 1, {0}, {512}},
        // Channel-row buffer, start table, length table, packed-row buffer,
        // then the encoder's buffer once per row.
        {FLT_FORMAT_SGI_RLE, 10, {0, 0, 0, 0, 1, 2, 3, 4, 5, 6},
         {512, 560, 560, 560, 560, 563, 566, 569, 572, 575}},
    };
    for (const Case &c : cases) {
        // Runs one step past the expected count, where the save must succeed. This pins the count
        // from both sides: one more allocation would make the last step fail, and one fewer would
        // make step k = allocations succeed.
        for (long k = 1; k <= c.allocations + 1; ++k) {
            SCOPED_TRACE("format " + std::to_string(c.format) + " allocation " + std::to_string(k));
            MemoryIo io;
            Saving s(Flat(), c.format, kBottomUp);
            plat::HeapFailNth(k);
            const int32_t status = s.Run();
            // Ends the injected failure straight after the save, so that it cannot hit a later
            // step or test.
            plat::HeapFailNth(0);
            EXPECT_EQ(s.host.Count(ConvKind::kEnd), 1);
            EXPECT_EQ(io.OpenHandles(), 0);
            if (k > c.allocations) {
                EXPECT_EQ(status, FLT_SUCCESS);
                continue;
            }
            EXPECT_EQ(status, FLT_ERR_NO_MEMORY);
            EXPECT_EQ(s.host.Count(ConvKind::kRow), c.rows[static_cast<size_t>(k - 1)]);
            EXPECT_EQ(static_cast<long>(io.File(kName).size()), c.sizes[static_cast<size_t>(k - 1)]);
        }
    }
}

TEST(SaverFailures, NoOtherOpenerWhileTheSaveRuns) {
    const std::string name = "saver_test_exclusive.sgi";
    // No MemoryIo is set up here, so the save goes through the table already in force and the
    // probe below opens the same name through it.
    Saving s(Flat(), FLT_FORMAT_SGI_RLE, kBottomUp, name.c_str());
    std::vector<int32_t> opens;
    // Tries to open the file for reading at each row request, while the saver holds it. The handle
    // is closed if the open does succeed, so a failing test leaves none behind.
    s.host.onRow = [&](int32_t) {
        const int32_t h = FltIoOpen(name.c_str(), FLT_IO_BINARY | FLT_IO_RDONLY, FLT_IO_PERM_READ);
        opens.push_back(h);
        if (h >= 0) FltIoClose(h);
    };
    ASSERT_EQ(s.Run(), FLT_SUCCESS);
    // One refused open for each of the 3 * 2 row requests.
    EXPECT_EQ(opens, std::vector<int32_t>(6, -1));
    const int32_t after = FltIoOpen(name.c_str(), FLT_IO_BINARY | FLT_IO_RDONLY, FLT_IO_PERM_READ);
    EXPECT_GE(after, 0);
    // Larger than the 578 bytes expected, so a single read can also reveal surplus bytes at the
    // end.
    Bytes content(1024);
    const int32_t got = FltIoRead(after, content.data(), static_cast<uint32_t>(content.size()));
    FltIoClose(after);
    // A failed read gives -1, which would turn into an enormous size if converted directly; it
    // becomes an empty vector and fails the comparison instead.
    content.resize(got < 0 ? 0 : static_cast<size_t>(got));
    EXPECT_EQ(flttest::HexText(content), flttest::HexText(ExpectedRle(Flat(), kBottomUp)));
    std::remove(name.c_str());
}

TEST(SaverChosen, SizesTheHeaderCannotHoldAreRefusedBeforeAnything) {
    struct Case {
        int32_t w, h;
    };
    // The limit is 32767 although the header gives each side 16 bits: 32768 is already refused.
    // The two extreme values check that the test of the range does not depend on arithmetic that
    // could overflow.
    for (const Case &c : {Case{-1, 1}, Case{1, -1}, Case{32768, 1}, Case{1, 32768},
                          Case{INT32_MIN, 1}, Case{1, INT32_MAX}}) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        MemoryIo io;
        Saving s(Pattern(1, 1, 1), FLT_FORMAT_SGI_RLE, kBottomUp);
        // The host keeps its 1 x 1 image and just the bitmap claims the size, which is enough
        // because the refusal must come before the first row is asked for.
        s.bitmap.width = c.w;
        s.bitmap.height = c.h;
        EXPECT_EQ(s.Run(), FLT_ERR_FILE_FORMAT);
        EXPECT_TRUE(s.host.Calls().empty());
        EXPECT_TRUE(io.Log().empty());
    }
    {  // The depth check comes first.
        MemoryIo io;
        Saving s(Pattern(1, 1, 1), FLT_FORMAT_SGI, kBottomUp);
        // Both width and depth are wrong here, so the status returned tells which check runs
        // first.
        s.bitmap.width = -1;
        s.request.bitsPerPixel = 16;
        EXPECT_EQ(s.Run(), FLT_ERR_BITS_PER_PIXEL);
    }
    {  // The largest height the header holds is written.
        MemoryIo io;
        // With the top row first the offsets run downwards: bitmap row 0 goes to 512 + 32766 =
        // 33278 and the last row to 512.
        const Image tall = Pattern(1, 32767, 1);
        Saving s(tall, FLT_FORMAT_SGI, kTopDown);
        ASSERT_EQ(s.Run(), FLT_SUCCESS);
        EXPECT_EQ(io.File(kName), ExpectedVerbatim(tall, kTopDown));
    }
}

TEST(SaverChosen, FormatCodesOtherThanRleWriteVerbatim) {
    const Image img = Pattern(5, 3, 3);
    // An unknown format code is not an error: each of these must succeed and give the same
    // verbatim file.
    for (int32_t format : {0, 141, 144, -1}) {
        SCOPED_TRACE(format);
        MemoryIo io;
        Saving s(img, format, kBottomUp);
        ASSERT_EQ(s.Run(), FLT_SUCCESS);
        EXPECT_EQ(io.File(kName), ExpectedVerbatim(img, kBottomUp));
    }
}

// A file as large as the format allows that keeps only what lands past
// 2 GiB, as runs of equal bytes (every write there must be one such run), and
// the file's length. Seeks follow the I/O table's rules: signed 32-bit
// offsets, answers the position's low 32 bits.
struct FarFile {
    static constexpr int64_t kFrom = int64_t{1} << 31;
    struct Run {
        int64_t end;
        uint8_t value;
    };
    // Each run covers its start up to, but not including, its end, and runs never overlap; Write
    // keeps this by splitting and erasing before it inserts. This state is static and shared by
    // both large tests, so each must reset it before saving.
    static inline std::map<int64_t, Run> runs;  // by start
    static inline int64_t pos = 0, size = 0;
    static inline long writes = 0, mixed = 0;

    static void Split(int64_t at) {
        // Finds the first run that starts after the position; the one before it is the only run
        // that can contain it. Nothing happens if the position is already a boundary. Splitting
        // 100 to 200 at 150 leaves 100 to 150 and 150 to 200.
        auto it = runs.upper_bound(at);
        if (it == runs.begin()) return;
        --it;
        if (it->first < at && at < it->second.end) {
            // The new tail copies the old end, so it must be made before the front part is
            // shortened. Inserting into a map leaves the iterator valid.
            runs[at] = it->second;
            it->second.end = at;
        }
    }
    static int32_t Open(const char *, int32_t, int32_t, FltWord) { return 3; }
    static int32_t Read(int32_t, void *, uint32_t, FltWord) { return -1; }
    static int32_t Write(int32_t, const void *data, uint32_t count, FltWord) {
        ++writes;
        const auto *bytes = static_cast<const uint8_t *>(data);
        // Clips the write to the part past 2 GiB. A write that straddles the limit keeps its tail;
        // one that ends at or before it changes just the position and size.
        const int64_t from = std::max(pos, kFrom), to = pos + count;
        if (from < to) {
            const uint8_t *part = bytes + (from - pos);
            const size_t n = static_cast<size_t>(to - from);
            // Comparing the bytes with themselves shifted by one finds whether they are all equal.
            // A mixed write is counted and still stored under its first byte, so the count has to
            // be checked before the runs mean anything.
            if (n > 1 && std::memcmp(part, part + 1, n - 1) != 0) ++mixed;
            // Splitting at both ends turns the overwritten range into whole runs, which the erase
            // can then remove exactly. Without it, an earlier run that crosses an edge, such as
            // the zero pre-fill under a row, would be lost outside the range or overlap the new
            // run.
            Split(from);
            Split(to);
            runs.erase(runs.lower_bound(from), runs.lower_bound(to));
            runs[from] = Run{to, part[0]};
        }
        pos = to;
        size = std::max(size, pos);
        return static_cast<int32_t>(count);
    }
    static int32_t Seek(int32_t, int32_t off, int32_t origin, FltWord) {
        // The position has 64 bits but the offset is signed 32-bit, so one seek from the beginning
        // reaches no further than 2147483647. Later positions need a step from the current
        // position or the end.
        pos = (origin == FLT_SEEK_BEGIN ? 0 : origin == FLT_SEEK_CURRENT ? pos : size) + off;
        // Past 2 GiB the answer is negative without being an error: position 3220996612 comes back
        // as -1073970684. A saver must compare the low 32 bits, not test the sign.
        return static_cast<int32_t>(static_cast<uint32_t>(pos));
    }
    static int32_t Close(int32_t, FltWord) { return 0; }

    // Runs with neighbours of equal value joined.
    static std::vector<std::pair<int64_t, Run>> Joined(const std::map<int64_t, Run> &from) {
        // Joining makes the comparison independent of how the writes were divided. Runs with a gap
        // between them stay apart, so missing bytes still show.
        std::vector<std::pair<int64_t, Run>> out;
        for (const auto &[start, run] : from) {
            if (!out.empty() && out.back().second.end == start && out.back().second.value == run.value)
                out.back().second.end = run.end;
            else
                out.push_back({start, run});
        }
        return out;
    }
};

// Bitmap row j with channel c of every pixel (j * 3 + c * 101 + 7) mod 256.
struct RowsByIndex {
    static inline std::vector<uint8_t> row;
    static inline int32_t n = 3;
    static inline long rows = 0;
    // Neighbouring rows differ by 3 and the channels are offset by 101, so a misplaced row shows
    // by its value: row 0 holds 7, 108 and 209. As 3 is odd, values within a channel repeat only
    // after 256 rows.
    static uint8_t Value(int32_t j, int32_t c) { return static_cast<uint8_t>(j * 3 + c * 101 + 7); }
    static int32_t FLT_CDECL Start(FltBitmap *, FltWord *, int32_t, FltWord *, uint8_t **buffer,
                                   int32_t, FltWord, FltWord, FltWord *) {
        *buffer = row.data();
        return FLT_SUCCESS;
    }
    static int32_t FLT_CDECL Row(FltBitmap *, FltWord, uint8_t *buffer, int32_t j, int32_t, FltWord,
                                 FltWord, FltWord, FltWord) {
        ++rows;
        // The copies that follow take 3, 6, 12 bytes and so on. Source and target never overlap,
        // as each copy starts where the filled part ends, and the last one is cut to the row: with
        // 49152 of 98301 bytes filled, 49149 remain.
        for (int32_t c = 0; c < n; ++c) buffer[c] = Value(j, c);
        // One pixel, then doubling copies: cheap in every build.
        for (size_t have = static_cast<size_t>(n); have < row.size(); have *= 2)
            std::memcpy(buffer + have, buffer, std::min(have, row.size() - have));
        return FLT_SUCCESS;
    }
    static int32_t FLT_CDECL End(FltBitmap *, FltWord *, FltWord *, uint8_t **, FltWord *) {
        return FLT_SUCCESS;
    }
};

TEST(SaverLarge, TheLargestVerbatimImageLandsWherePositionsPast2GiBSay) {
    // 3 planes of 32767 x 32767, top row first: 3 221 029 379 bytes, and
    // channel 2's first row fetched starts at 3 220 996 612.
    constexpr int32_t kSide = 32767;
    const flttest::IoTableSwap swap(FltIoTable{FarFile::Open, FarFile::Read, FarFile::Write,
                                               FarFile::Seek, FarFile::Close, 0});
    FarFile::runs.clear();
    FarFile::pos = FarFile::size = 0;
    FarFile::writes = FarFile::mixed = 0;
    RowsByIndex::row.assign(3 * static_cast<size_t>(kSide), 0);
    RowsByIndex::rows = 0;

    // The bitmap's own depth stays 0 here; the request's depth is the one the save goes by.
    FltBitmap bitmap{};
    bitmap.width = kSide;
    bitmap.height = kSide;
    bitmap.orientation = kTopDown;
    FltSaveRequest request{};
    request.fileName = "big.sgi";
    request.bitmap = &bitmap;
    request.bitsPerPixel = 24;
    request.format = FLT_FORMAT_SGI;
    request.convStart = RowsByIndex::Start;
    request.convRow = RowsByIndex::Row;
    request.convEnd = RowsByIndex::End;
    const int32_t status = fltSave(&request);

    EXPECT_EQ(status, FLT_SUCCESS);
    EXPECT_EQ(RowsByIndex::rows, 3L * kSide);
    const int64_t plane = int64_t{kSide} * kSide;
    EXPECT_EQ(FarFile::size, 512 + 3 * plane);
    // The pre-fill goes out in blocks of 65536 bytes, rounded up: 3221028867 bytes take 49149 full
    // blocks and one of 3 bytes, 49150 writes in all.
    const long prefillWrites = static_cast<long>((3 * plane + 65535) / 65536);
    EXPECT_EQ(FarFile::writes, 1 + prefillWrites + 3L * kSide);
    EXPECT_EQ(FarFile::mixed, 0);
    // What lies past 2 GiB: plane 1's last rows, then all of plane 2.
    std::map<int64_t, FarFile::Run> expected;
    // Builds the runs from the layout formula. Plane 2 starts at 2147353090, so its file rows 0 to
    // 2 end before 2 GiB and are skipped. Row 3 ends at 2147484158 and is cut to start at
    // 2147483648, leaving 510 bytes.
    for (int32_t c = 0; c < 3; ++c) {
        for (int32_t y = 0; y < kSide; ++y) {
            const int64_t at = 512 + c * plane + int64_t{y} * kSide, end = at + kSide;
            if (end <= FarFile::kFrom) continue;
            // The top row comes first in the bitmap, so file row y holds bitmap row kSide - 1 - y.
            const uint8_t v = RowsByIndex::Value(kSide - 1 - y, c);
            expected[std::max(at, FarFile::kFrom)] = FarFile::Run{end, v};
        }
    }
    const auto got = FarFile::Joined(FarFile::runs), want = FarFile::Joined(expected);
    // Equal counts are required before the loop, which indexes both lists. The loop asserts as
    // well, so one misplaced row does not produce thousands of messages.
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k) {
        ASSERT_EQ(got[k].first, want[k].first) << "run " << k;
        ASSERT_EQ(got[k].second.end, want[k].second.end) << "run " << k;
        ASSERT_EQ(got[k].second.value, want[k].second.value) << "run " << k;
    }
}

// One converted row for every request: noise, so that every packed row is
// as long as the encoder's worst case allows.
struct NoiseRows {
    static inline std::vector<uint8_t> row;
    static inline long rows = 0;
    static int32_t FLT_CDECL Start(FltBitmap *, FltWord *, int32_t, FltWord *, uint8_t **buffer,
                                   int32_t, FltWord, FltWord, FltWord *) {
        *buffer = row.data();
        return FLT_SUCCESS;
    }
    static int32_t FLT_CDECL Row(FltBitmap *, FltWord, uint8_t *, int32_t, int32_t, FltWord, FltWord,
                                 FltWord, FltWord) {
        // The buffer handed out by Start already holds the samples, so the row function just
        // counts the request and writes nothing.
        ++rows;
        return FLT_SUCCESS;
    }
    static int32_t FLT_CDECL End(FltBitmap *, FltWord *, FltWord *, uint8_t **, FltWord *) {
        return FLT_SUCCESS;
    }
};

TEST(SaverLarge, AnRleRowThatWouldStartPast4GiBFailsAtThatRow) {
    // 4 channels of 32767 x 32767 noise pack to about 4.33 GB: the rows near
    // the end cannot be recorded in 32 bits.
    constexpr int32_t kSide = 32767;
    NoiseRows::row.resize(4 * static_cast<size_t>(kSide));
    // A fixed start value gives the same noise on each run, and so the same packed lengths and the
    // same failing row.
    uint32_t state = 12345;
    for (uint8_t &b : NoiseRows::row) {
        state = state * 1103515245u + 12345u;
        b = static_cast<uint8_t>(state >> 23);
    }
    NoiseRows::rows = 0;
    // Where each row would start, from the encoder's own lengths (each
    // channel row is the same every time) plus the terminating 0.
    int64_t stored[4];
    for (int32_t c = 0; c < 4; ++c) {
        std::vector<uint8_t> channel(kSide), packed(2 * static_cast<size_t>(kSide));
        for (int32_t k = 0; k < kSide; ++k)
            channel[static_cast<size_t>(k)] = NoiseRows::row[static_cast<size_t>(4 * k + c)];
        stored[c] = FltPackRleRow(channel.data(), kSide, packed.data()) + 1;
    }
    // One table: 4 bytes for each of 32767 rows in 4 channels, 524272 bytes. The first packed row
    // therefore starts at 512 + 1048544 = 1049056.
    const int64_t t = 4 * int64_t{kSide} * 4;
    int64_t next = 512 + 2 * t;
    // The loop below replays the file's growth and counts the rows that start below 0xFFFFFFFF.
    // Rows are stored channel by channel, so dividing the row count by kSide gives the channel
    // whose length to add. Afterwards next is where the first refused row would have started.
    long fit = 0;
    while (next < 0xFFFFFFFF) next += stored[fit++ / kSide];
    // The limit has to fall inside the image, or the save would have no row to fail at.
    ASSERT_LT(fit, 4L * kSide);

    const flttest::IoTableSwap swap(FltIoTable{FarFile::Open, FarFile::Read, FarFile::Write,
                                               FarFile::Seek, FarFile::Close, 0});
    FarFile::runs.clear();
    FarFile::pos = FarFile::size = 0;
    FarFile::writes = FarFile::mixed = 0;
    FltBitmap bitmap{};
    bitmap.width = kSide;
    bitmap.height = kSide;
    bitmap.orientation = kBottomUp;
    FltSaveRequest request{};
    request.fileName = "big.sgi";
    request.bitmap = &bitmap;
    request.bitsPerPixel = 32;
    request.format = FLT_FORMAT_SGI_RLE;
    request.convStart = NoiseRows::Start;
    request.convRow = NoiseRows::Row;
    request.convEnd = NoiseRows::End;
    const int32_t status = fltSave(&request);
    // Noise gives a separate run for each row write past 2 GiB, so the map is dropped as soon as
    // the save returns. The position, size and write counts are separate and stay for the checks
    // below; mixed is not checked, since noise rows are mixed by nature.
    FarFile::runs.clear();

    EXPECT_EQ(status, FLT_ERR_FILE_WRITE);
    EXPECT_EQ(NoiseRows::rows, fit + 1);  // the row that does not fit was fetched and packed
    // Each table is filled in blocks of 65536 bytes: 524272 bytes take 8 writes, so the two take
    // 16.
    const long placeholderWrites = static_cast<long>(2 * ((t + 65535) / 65536));
    // Header, placeholders and the rows that fit, with nothing after them: once a row is refused,
    // the real tables are not written.
    EXPECT_EQ(FarFile::writes, 1 + placeholderWrites + fit);
    // The refused row leaves no bytes behind, so the file ends exactly where that row would have
    // started.
    EXPECT_EQ(FarFile::size, next);
}

}  // namespace
