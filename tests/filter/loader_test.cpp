// fltLoad: the rows the sink receives (order, flags, interleaving), the
// descriptor it leaves, the exact file calls, every status with its
// clean-up, the gray palette, and hostile files: a descriptor for another
// file, packed rows beyond their buffers, short rows, unreachable offsets.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "filter/palette.h"
#include "platform/platform.h"
#include "runtime/io_context.h"
#include "sgiflt.h"
#include "support/memory_io.h"
#include "support/sgi_fixture.h"

namespace {

using flttest::Bytes;
using flttest::HexBytes;
using flttest::HexText;
using flttest::IoFault;
using flttest::IoOp;
using flttest::MemoryIo;
using flttest::PatternPlanar;
using flttest::SgiFields;
using flttest::SgiHeaderFields;

// A filler that the loader has no reason to write, so a descriptor byte still holding it after a
// load was left alone.
constexpr uint8_t kHost = 0xA5;
constexpr char kName[] = "in.sgi";
// An arbitrary value: the sink must get back exactly what the request carried, and the loader
// gives it no meaning.
constexpr FltWord kSinkArg = 0x5EED;
// The palette field as the fill leaves it: ~0 / 0xFF is 0x0101...01, and times 0xA5 it has A5 in
// each byte at either pointer width. Equality with it means the loader did not write the field. It
// is no real palette, so it must not reach the platform's palette calls.
const FltPalette kOldPalette = reinterpret_cast<FltPalette>(~uintptr_t{0} / 0xFF * kHost);

// What one sink call was given. The row is copied during the call, so the checks made after the
// load do not depend on how long the loader's buffer lives or what it holds later.
struct SinkCall {
    FltWord sinkArg;
    FltBitmap *bitmap;
    Bytes row;
    int32_t flags, index, lines;
};

// What RecordRow keeps, plus an optional stop: the call whose zero-based number is stopAt answers
// stopWith in place of FLT_SUCCESS. With the default of SIZE_MAX no call matches and the load runs
// to its end.
struct Sink {
    std::vector<SinkCall> calls;
    size_t stopAt = SIZE_MAX;  // the call that returns stopWith
    int32_t stopWith = 0;
};

// The row sink behind Host. It takes the row's length from the descriptor, which holds the file's
// depth by the time rows arrive. That equals the row's real bytes per pixel only where the file
// has as many channels as the depth asked for, as in these tests. A gray + alpha file loaded at 8
// bits would make it read past the row.
int32_t FLT_CDECL RecordRow(FltWord sinkArg, FltBitmap *bitmap, uint8_t *row, int32_t flags,
                            int32_t index, int32_t lines, FltWord userData) {
    Sink &sink = *reinterpret_cast<Sink *>(userData);
    // A width of 0 gives an empty row, which is still recorded as a call.
    const size_t bytes = static_cast<size_t>(bitmap->width * (bitmap->bitsPerPixel / 8));
    sink.calls.push_back({sinkArg, bitmap, Bytes(row, row + bytes), flags, index, lines});
    // The call was pushed just above, so size() - 1 is its own zero-based number: stopAt = 1 stops
    // at the second row.
    return sink.calls.size() - 1 == sink.stopAt ? sink.stopWith : FLT_SUCCESS;
}

// A host's request and descriptor, every byte pre-filled with kHost.
struct Host {
    FltBitmap bitmap;
    FltLoadRequest request;
    Sink sink;

    // Both records are filled first and the known fields set after. What the test does not set
    // keeps the fill, so the later checks can tell written fields from untouched ones.
    Host(int32_t w, int32_t h, int32_t bpp, const char *name = kName) {
        std::memset(&bitmap, kHost, sizeof bitmap);
        std::memset(&request, kHost, sizeof request);
        bitmap.width = w;
        bitmap.height = h;
        bitmap.bitsPerPixel = bpp;
        request.fileName = name;
        request.bitmap = &bitmap;
        request.rowSink = RecordRow;
        // The request points into this same object, so a Host has to stay where it was built: a
        // copy would go on recording into the first one's sink.
        request.userData = reinterpret_cast<FltWord>(&sink);
        request.sinkArg = kSinkArg;
    }
    // A palette the loader put in the descriptor belongs to the host, so it is freed here. The
    // filler value is skipped because it is not a handle. A field set to null, as when the palette
    // could not be made, is passed on.
    ~Host() {
        if (bitmap.palette != kOldPalette) plat::DeletePalette(bitmap.palette);
    }
    int32_t Load() { return fltLoad(&request); }
    // Row indices in order of arrival, for tests that care about which rows came and not about
    // their bytes.
    std::vector<int32_t> Indices() const {
        std::vector<int32_t> out;
        for (const SinkCall &c : sink.calls) out.push_back(c.index);
        return out;
    }
};

// Checks the descriptor after a header was accepted. The palette is left to the caller, since its
// value depends on the depth asked for and not on the file.
void ExpectGeometry(const FltBitmap &b, int32_t w, int32_t h, int32_t bpp, const char *what) {
    EXPECT_EQ(b.width, w) << what;
    EXPECT_EQ(b.height, h) << what;
    EXPECT_EQ(b.bitsPerPixel, bpp) << what;
    EXPECT_EQ(b.order, 0) << what;
    EXPECT_EQ(b.orientation, 2) << what;
    // Rows padded to 4 bytes, in unsigned 32-bit arithmetic as the host record has it.
    const uint32_t row = (static_cast<uint32_t>(bpp * w) + 31u) / 32u * 4u;
    // Width 5 at 24 bits is 120 bits, (120 + 31) / 32 = 4 words or 16 bytes, and 3 rows make 48.
    // Negative sizes wrap: 3 pixels at 24 bits take 12 bytes, and a height of -1 gives -12. A
    // width of -1 gives -24 + 31 = 7 bits, which rounds down to 0.
    EXPECT_EQ(b.sizeInBytes, static_cast<int32_t>(row * static_cast<uint32_t>(h))) << what;
    // The host's reserved bytes must come through a load unchanged, so they still hold the fill.
    EXPECT_EQ(Bytes(b.hostReserved1, b.hostReserved1 + 8), Bytes(8, kHost)) << what;
    EXPECT_EQ(Bytes(b.hostReserved2, b.hostReserved2 + 20), Bytes(20, kHost)) << what;
}

// Every byte but width, height, bitsPerPixel (set by the test) and palette
// as the host left them.
void ExpectUntouchedButPalette(const Host &host, int32_t w, int32_t h, int32_t bpp,
                               const char *what) {
    // The expected record is built the way Host builds its own, fill first and fields after, so
    // that the memcmp below can cover the whole struct, reserved bytes and any padding included.
    FltBitmap expected;
    std::memset(&expected, kHost, sizeof expected);
    expected.width = w;
    expected.height = h;
    expected.bitsPerPixel = bpp;
    // Taken from the record under test, so the palette cannot make the comparison fail. Callers
    // check it on their own.
    expected.palette = host.bitmap.palette;
    EXPECT_EQ(std::memcmp(&expected, &host.bitmap, sizeof expected), 0) << what;
}

// Lists the entries that differ from gray level i at index i, as pairs of index and red value, and
// passes the palette's size back through count. An entry wrong only in green, blue or flags is
// listed too, though the pair shows its red.
std::vector<std::pair<uint8_t, uint8_t>> GrayCheck(FltPalette palette, uint32_t *count) {
    plat::PaletteEntry e[256];
    *count = plat::PaletteEntries(palette, e, 256);
    std::vector<std::pair<uint8_t, uint8_t>> wrong;
    // The second bound keeps the loop inside e even if the reported count were larger than the
    // array.
    for (uint32_t i = 0; i < *count && i < 256; ++i)
        if (e[i].red != i || e[i].green != i || e[i].blue != i || e[i].flags != 0)
            wrong.push_back({static_cast<uint8_t>(i), e[i].red});
    return wrong;
}

// True for a full 256-level gray palette that the loader made itself.
bool IsGrayPalette(FltPalette palette) {
    uint32_t count = 0;
    // Tested before the palette is read: neither null nor the filler is something to ask for
    // entries.
    if (palette == nullptr || palette == kOldPalette) return false;
    // The count matters as well, because a palette with no entries has no wrong ones either.
    return GrayCheck(palette, &count).empty() && count == 256;
}

// A handle as it appears in the I/O log.
std::string H(int32_t handle) { return std::to_string(handle); }

// ---- Rows, flags, interleaving, descriptor --------------------------------

TEST(Load, HandsTheTopRowFirstWithItsChannelsInFileOrder) {
    // 3 channels, 2 x 2: planes R, G, B, each row 0 (bottom) then row 1.
    const Bytes planar = HexBytes("10 11 12 13  20 21 22 23  30 31 32 33");
    MemoryIo io;
    io.SetFile(kName, flttest::SgiVerbatim(SgiFields(2, 2, 3, false), planar));
    Host host(2, 2, 24);
    ASSERT_EQ(host.Load(), FLT_SUCCESS);
    // A wrong count has to end the test here, since the lines below index the calls.
    ASSERT_EQ(host.sink.calls.size(), 2u);
    const SinkCall &top = host.sink.calls[0];
    EXPECT_EQ(top.index, 1);
    // Across these tests the flags are 3 for a middle row, with 4 added on the first row delivered
    // and 8 on the last: 3 + 4 = 7 here, 3 + 8 = 11 for the bottom row.
    EXPECT_EQ(top.flags, 7);
    // Row 1 is the second half of each plane: 12 13, 22 23 and 32 33. Taking one sample from each
    // plane in turn gives 12 22 32, then 13 23 33.
    EXPECT_EQ(HexText(top.row), "12 22 32 13 23 33");
    EXPECT_EQ(top.sinkArg, kSinkArg);
    // The sink gets the host's own descriptor, not a copy of it.
    EXPECT_EQ(top.bitmap, &host.bitmap);
    EXPECT_EQ(top.lines, 1);
    const SinkCall &bottom = host.sink.calls[1];
    EXPECT_EQ(bottom.index, 0);
    EXPECT_EQ(bottom.flags, 11);
    EXPECT_EQ(HexText(bottom.row), "10 20 30 11 21 31");
    EXPECT_EQ(host.bitmap.palette, kOldPalette) << "a 24-bit load keeps the palette field";
}

// Heights 1, 2 and 3 cover a row that is both first and last, a load without middle rows and one
// with a middle row. At width 5 a row of 1 or 3 channels is not a multiple of 4 bytes, so the
// padded size in the descriptor differs from the bytes delivered.
TEST(Load, DeliversEveryRowInterleavedInBothStorages) {
    for (int32_t n : {1, 3, 4})
        for (bool rle : {false, true})
            for (int32_t h : {1, 2, 3}) {
                const std::string what = "n " + std::to_string(n) + (rle ? " RLE" : " verbatim") +
                                         " h " + std::to_string(h);
                const int32_t w = 5;
                const Bytes planar = PatternPlanar(w, h, n);
                const SgiHeaderFields f = SgiFields(w, h, n, rle);
                MemoryIo io;
                io.SetFile(kName, rle ? flttest::SgiRle(f, planar) : flttest::SgiVerbatim(f, planar));
                Host host(w, h, 8 * n);
                ASSERT_EQ(host.Load(), FLT_SUCCESS) << what;
                ASSERT_EQ(host.sink.calls.size(), static_cast<size_t>(h)) << what;
                for (int32_t k = 0; k < h; ++k) {
                    const SinkCall &call = host.sink.calls[static_cast<size_t>(k)];
                    // Files hold the bottom row first and the sink gets the top row first, so
                    // delivery k is file row h - 1 - k.
                    const int32_t y = h - 1 - k;
                    EXPECT_EQ(call.index, y) << what;
                    // A single row is first and last at once: 3 + 4 + 8 = 15.
                    const int32_t flags = h == 1 ? 15 : k == 0 ? 7 : y == 0 ? 11 : 3;
                    EXPECT_EQ(call.flags, flags) << what << " row " << y;
                    EXPECT_EQ(call.row, flttest::InterleavedRow(planar, w, h, n, y)) << what;
                }
                ExpectGeometry(host.bitmap, w, h, 8 * n, what.c_str());
                // Depth 8 alone gets a palette. For the others the field must not have become one.
                EXPECT_EQ(n == 1, IsGrayPalette(host.bitmap.palette)) << what;
                EXPECT_EQ(io.OpenHandles(), 0) << what;
                EXPECT_EQ(io.Calls(IoOp::kClose), 1) << what;
            }
}

// The same file in one- and two-byte samples: what a case has per sample
// size.
struct BySampleSize {
    int32_t bytes;  // per sample
    // The header's fields, and the file for them from a pattern.
    SgiHeaderFields Fields(int32_t w, int32_t h, int32_t n, bool rle) const {
        return bytes == 1 ? SgiFields(w, h, n, rle) : flttest::SgiFields16(w, h, n, rle);
    }
    Bytes Verbatim(int32_t w, int32_t h, int32_t n) const {
        return bytes == 1 ? flttest::SgiVerbatim(SgiFields(w, h, n, false), PatternPlanar(w, h, n))
                          : flttest::SgiVerbatim16(flttest::SgiFields16(w, h, n, false),
                                                   flttest::PatternPlanar16(w, h, n));
    }
};

std::string SampleTrace(int32_t bytes) { return std::to_string(bytes) + "-byte samples"; }

TEST(Load, MakesOneSeekAndOneReadPerChannelRowAndReadsTablesWhole) {
    // Verbatim, 2 x 2 x 3: rows of 2 or 4 bytes, planes of 4 or 8.
    const struct {
        BySampleSize size;
        std::vector<std::string> log;
    } verbatim[] = {
        {{1},
         {"open in.sgi 32768 256", "read 0 512", "seek 0 514 0", "read 0 2", "seek 0 518 0", "read 0 2",
          "seek 0 522 0", "read 0 2", "seek 0 512 0", "read 0 2", "seek 0 516 0", "read 0 2",
          "seek 0 520 0", "read 0 2", "close 0"}},
        {{2},
         {"open in.sgi 32768 256", "read 0 512", "seek 0 516 0", "read 0 4", "seek 0 524 0", "read 0 4",
          "seek 0 532 0", "read 0 4", "seek 0 512 0", "read 0 4", "seek 0 520 0", "read 0 4",
          "seek 0 528 0", "read 0 4", "close 0"}},
    };
    for (const auto &c : verbatim) {
        SCOPED_TRACE(SampleTrace(c.size.bytes));
        MemoryIo io;
        io.SetFile(kName, c.size.Verbatim(2, 2, 3));
        Host host(2, 2, 24);
        ASSERT_EQ(host.Load(), FLT_SUCCESS);
        EXPECT_EQ(io.Log(), c.log);
    }
    {
        // Packed rows stored in reverse order: only the tables locate them.
        const std::vector<Bytes> rows = {HexBytes("03 41 00"), HexBytes("83 10 20 30 00")};
        Bytes file = flttest::SgiRleFromRows(SgiFields(3, 2, 1, true), {rows[1], rows[0]});
        flttest::SetStartEntry(file, 2, 0, 528 + 5);
        flttest::SetLengthEntry(file, 2, 0, 3);
        flttest::SetStartEntry(file, 2, 1, 528);
        flttest::SetLengthEntry(file, 2, 1, 5);
        MemoryIo io;
        io.SetFile(kName, file);
        Host host(3, 2, 8);
        ASSERT_EQ(host.Load(), FLT_SUCCESS);
        const std::string h = H(0);
        const std::vector<std::string> want = {
            "open in.sgi 32768 256", "read " + h + " 512", "read " + h + " 8", "read " + h + " 8",
            "seek " + h + " 528 0", "read " + h + " 5", "seek " + h + " 533 0", "read " + h + " 3",
            "close " + h};
        EXPECT_EQ(io.Log(), want);
        ASSERT_EQ(host.sink.calls.size(), 2u);
        EXPECT_EQ(HexText(host.sink.calls[0].row), "10 20 30");
        EXPECT_EQ(HexText(host.sink.calls[1].row), "41 41 41");
    }
}

// ---- Statuses and clean-up ---------------------------------------------

TEST(Load, RefusesOtherDepthsBeforeAnythingElse) {
    // Besides odd values the list has 16, a whole number of bytes that is still refused, and 25
    // and 33, which come just above accepted depths.
    for (int32_t bpp : {16, 0, 7, 33, -8, 25}) {
        MemoryIo io;
        io.SetFile(kName, flttest::SgiVerbatim(SgiFields(1, 1, 1, false), {5}));
        Host host(1, 1, bpp);
        // The comma runs HeapFailNth(0) first, which restarts the allocation count. What is kept
        // is therefore the baseline for the load, and an equal count afterwards means the load
        // allocated nothing.
        const long allocations = (plat::HeapFailNth(0), plat::HeapAllocCount());
        EXPECT_EQ(host.Load(), FLT_ERR_BITS_PER_PIXEL) << bpp;
        // Needed beside the next check, which ignores the palette: at a refused depth not even the
        // gray palette is made.
        EXPECT_EQ(host.bitmap.palette, kOldPalette) << bpp;
        ExpectUntouchedButPalette(host, 1, 1, bpp, "depth");
        // An empty log shows that the depth is judged before the file is opened.
        EXPECT_TRUE(io.Log().empty()) << bpp;
        EXPECT_EQ(plat::HeapAllocCount(), allocations) << bpp;
    }
}

// Fixes an order the host can see: at depth 8 the gray palette is made before the file name is
// looked at, so these failures still hand the host a palette to free. Nothing else in the
// descriptor changes until a header has been accepted.
TEST(Load, FailsBeforeTheHeaderWithThePaletteAlreadyMade) {
    struct Case {
        const char *what;
        int32_t bpp;
        const char *name;
        int32_t status;
        std::vector<std::string> log;
    } cases[] = {
        {"8-bit, no name", 8, nullptr, FLT_ERR_NO_FILENAME, {}},
        {"24-bit, no name", 24, nullptr, FLT_ERR_NO_FILENAME, {}},
        {"8-bit, missing file", 8, "missing.sgi", FLT_ERR_FILE_OPEN, {"open missing.sgi 32768 256"}},
        {"32-bit, missing file", 32, "missing.sgi", FLT_ERR_FILE_OPEN, {"open missing.sgi 32768 256"}},
    };
    for (const Case &c : cases) {
        // No file is set, so an open by any name fails. Without a name the log has to stay empty.
        MemoryIo io;
        Host host(3, 3, c.bpp, c.name);
        EXPECT_EQ(host.Load(), c.status) << c.what;
        EXPECT_EQ(io.Log(), c.log) << c.what;
        if (c.bpp == 8)
            EXPECT_TRUE(IsGrayPalette(host.bitmap.palette)) << c.what;
        else
            EXPECT_EQ(host.bitmap.palette, kOldPalette) << c.what;
        ExpectUntouchedButPalette(host, 3, 3, c.bpp, c.what);
    }
}

// Three ways to fail at the header, with one outcome: one read, the close, and a descriptor that
// keeps the host's own geometry. A header that is accepted but does not match the descriptor
// behaves differently, see ADescriptorForAnotherImageGetsTheFileGeometryAndNoRows.
TEST(Load, AHeaderNotReadOrRefusedClosesTheFileAndKeepsThePalette) {
    Bytes badMagic = flttest::SgiVerbatim(SgiFields(2, 1, 1, false), {1, 2});
    // Changes the second byte of the file's magic number, so the header is read in full and then
    // refused.
    badMagic[1] = 0xDB;
    struct Case {
        const char *what;
        Bytes file;
        IoFault fault;
        int32_t status;
    } cases[] = {
        {"file of 100 bytes", Bytes(100, 1), {}, FLT_ERR_FILE_READ},
        {"header read fails", flttest::SgiVerbatim(SgiFields(2, 1, 1, false), {1, 2}),
         {IoOp::kRead, 1, false}, FLT_ERR_FILE_READ},
        {"header refused", badMagic, {}, FLT_ERR_FILE_FORMAT},
    };
    for (const Case &c : cases) {
        MemoryIo io;
        io.SetFile(kName, c.file);
        io.Arm(c.fault);
        Host host(2, 1, 8);
        EXPECT_EQ(host.Load(), c.status) << c.what;
        const std::vector<std::string> want = {"open in.sgi 32768 256", "read 0 512", "close 0"};
        EXPECT_EQ(io.Log(), want) << c.what;
        EXPECT_EQ(io.OpenHandles(), 0) << c.what;
        EXPECT_TRUE(IsGrayPalette(host.bitmap.palette)) << c.what;
        ExpectUntouchedButPalette(host, 2, 1, 8, c.what);
    }
}

TEST(Load, ASinkResultOtherThanOneStopsTheLoadAndIsReturned) {
    // FLT_SUCCESS is 1. The 0 and the positive 2 rule out a loader that would go on for any
    // nonzero or any positive answer.
    for (int32_t value : {0, -3, 2, INT32_MIN}) {
        MemoryIo io;
        io.SetFile(kName, flttest::SgiRle(SgiFields(2, 3, 3, true), PatternPlanar(2, 3, 3)));
        Host host(2, 3, 24);
        // The second call stops the load: rows 2 and 1 arrive, and row 0 is neither read nor
        // delivered.
        host.sink.stopAt = 1;
        host.sink.stopWith = value;
        EXPECT_EQ(host.Load(), value);
        EXPECT_EQ(host.Indices(), (std::vector<int32_t>{2, 1})) << value;
        // Headers, two tables, two rows of three channel rows; then only the close.
        EXPECT_EQ(io.Calls(IoOp::kRead), 3 + 2 * 3) << value;
        EXPECT_EQ(io.Log().back(), "close 0") << value;
        EXPECT_EQ(io.OpenHandles(), 0) << value;
    }
}

// Walks a failure through each read and each seek of one load, both as an outright error and as a
// short result. Whatever the point of failure, the status is the same and the file is closed once.
TEST(Load, EveryFailedReadOrSeekGivesFileReadAfterTheClose) {
    // RLE, 3 channels, 2 rows: reads are the header, two tables, then three
    // channel rows per row; each channel row also has one seek.
    const SgiHeaderFields f = SgiFields(3, 2, 3, true);
    const Bytes file = flttest::SgiRle(f, PatternPlanar(3, 2, 3));
    for (IoOp op : {IoOp::kRead, IoOp::kSeek})
        for (bool shortResult : {false, true}) {
            // Header and two tables are 3 reads, and 2 rows of 3 channels add 6. The tables need
            // no seek here, so there are 6 seeks.
            const long total = op == IoOp::kRead ? 3 + 6 : 6;
            for (long nth = 1; nth <= total; ++nth) {
                MemoryIo io;
                io.SetFile(kName, file);
                io.Arm(IoFault{op, nth, shortResult});
                Host host(3, 2, 24);
                const std::string what = std::string(op == IoOp::kRead ? "read " : "seek ") +
                                         std::to_string(nth) + (shortResult ? " short" : " failed");
                EXPECT_EQ(host.Load(), FLT_ERR_FILE_READ) << what;
                // A failure in a row's reads means that row never arrives.
                const long rowCall = op == IoOp::kRead ? nth - 3 : nth;
                // Read 7 is channel row 7 - 3 = 4, the first of the second row, and (4 - 1) / 3 =
                // 1 row has arrived by then. Read 6 is channel row 3, and (3 - 1) / 3 = 0, because
                // the first row was still incomplete.
                const size_t delivered = rowCall <= 0 ? 0 : static_cast<size_t>((rowCall - 1) / 3);
                EXPECT_EQ(host.sink.calls.size(), delivered) << what;
                EXPECT_EQ(io.Calls(IoOp::kClose), 1) << what;
                EXPECT_EQ(io.OpenHandles(), 0) << what;
                // The descriptor takes the file's geometry as soon as the header is accepted, so
                // only a failure of the first read, the header itself, comes too early for it.
                if (nth > 1 || op == IoOp::kSeek) ExpectGeometry(host.bitmap, 3, 2, 24, what.c_str());
            }
        }
}

TEST(Load, EveryFailedAllocationGivesNoMemoryAfterTheCleanUp) {
    // Allocations: palette quads, pixel row, plane row, start table, length
    // table, packed row. A palette that cannot be made is no failure.
    const Bytes planar = PatternPlanar(3, 2, 1);
    const Bytes file = flttest::SgiRle(SgiFields(3, 2, 1, true), planar);
    // The loop fails allocation 1, then 2, and so on. It ends at the first number that the load
    // does not reach.
    long nth = 1;
    for (;; ++nth) {
        MemoryIo io;
        io.SetFile(kName, file);
        Host host(3, 2, 8);
        // Set after the file and the host exist, right before the load, so that the count covers
        // the load's own allocations.
        plat::HeapFailNth(nth);
        const int32_t status = host.Load();
        // Has to be read before the next line, which restarts the count as it turns the failure
        // off.
        const bool tripped = plat::HeapAllocCount() >= nth;
        plat::HeapFailNth(0);
        EXPECT_EQ(io.OpenHandles(), 0) << nth;
        // The load made fewer than nth allocations, so nothing failed and it must have succeeded.
        // All its allocations have then had their turn.
        if (!tripped) {
            EXPECT_EQ(status, FLT_SUCCESS);
            break;
        }
        // The load goes on without a palette and writes null to the field, replacing the filler.
        if (nth == 1) {
            EXPECT_EQ(status, FLT_SUCCESS);
            EXPECT_EQ(host.bitmap.palette, nullptr);
            EXPECT_EQ(host.sink.calls.size(), 2u);
        } else {
            EXPECT_EQ(status, FLT_ERR_NO_MEMORY) << nth;
            EXPECT_TRUE(host.sink.calls.empty()) << nth;
            // The buffers are allocated after the header was accepted, so the geometry is already
            // the file's.
            ExpectGeometry(host.bitmap, 3, 2, 8, "allocation");
            EXPECT_TRUE(IsGrayPalette(host.bitmap.palette)) << nth;
        }
    }
    // Six allocations fail in turn and the seventh is not reached. An allocation added to or
    // removed from the loader changes this number, and the list at the top with it.
    EXPECT_EQ(nth, 7) << "allocations made by one RLE load";
}

// ---- Header edge cases (descriptor prepared from the same header) ----------

TEST(Load, SizesAtTheEdgesOfTheHeader) {
    struct Case {
        const char *what;
        bool rle;
        uint16_t xsize, ysize;
        uint8_t bytesPerChannel;
        int32_t status;
        size_t rows;
    } cases[] = {
        {"height 0, verbatim", false, 3, 0, 1, FLT_SUCCESS, 0},
        {"height 0, RLE", true, 3, 0, 1, FLT_SUCCESS, 0},
        {"negative height, verbatim: no rows", false, 3, 0x8000, 1, FLT_SUCCESS, 0},
        {"negative height, RLE: negative tables", true, 3, 0xFFFF, 1, FLT_ERR_NO_MEMORY, 0},
        {"negative width, verbatim", false, 0x8000, 2, 1, FLT_ERR_NO_MEMORY, 0},
        {"negative width, RLE", true, 0xFFFF, 2, 1, FLT_ERR_NO_MEMORY, 0},
        {"width 0, verbatim: empty rows", false, 0, 3, 1, FLT_SUCCESS, 3},
        {"width 0, RLE: empty rows", true, 0, 3, 1, FLT_SUCCESS, 3},
    };
    for (const Case &c : cases) {
        SgiHeaderFields f = SgiFields(c.xsize, c.ysize, 3, c.rle);
        f.bytesPerChannel = c.bytesPerChannel;
        // The header's sizes are read as signed 16-bit values: 0x8000 becomes -32768 and 0xFFFF
        // becomes -1. The descriptor is given the same values, so the load is not refused for a
        // mismatch.
        const int32_t w = static_cast<int16_t>(c.xsize), h = static_cast<int16_t>(c.ysize);
        const Bytes planar = w > 0 && h > 0 ? PatternPlanar(w, h, 3) : Bytes{};
        // The RLE file gets one empty packed row for each table entry, 3 x h of them, and none
        // when the height is 0 or negative. With width 0 there is nothing to decode from them.
        Bytes file = c.rle ? flttest::SgiRleFromRows(f, std::vector<Bytes>(h > 0 ? static_cast<size_t>(3 * h) : 0))
                           : flttest::SgiVerbatim(f, planar);
        MemoryIo io;
        io.SetFile(kName, file);
        Host host(w, h, 24);
        EXPECT_EQ(host.Load(), c.status) << c.what;
        ASSERT_EQ(host.sink.calls.size(), c.rows) << c.what;
        for (size_t k = 0; k < c.rows; ++k) {
            const int32_t y = h - 1 - static_cast<int32_t>(k);
            // A width of 0 still makes one sink call per row, with no bytes in it.
            EXPECT_EQ(host.sink.calls[k].row, w > 0 ? flttest::InterleavedRow(planar, w, h, 3, y) : Bytes{})
                << c.what;
        }
        // Holds for the failed cases too: the geometry is written before the buffer sizes are
        // found impossible.
        ExpectGeometry(host.bitmap, w, h, 24, c.what);
        EXPECT_EQ(io.OpenHandles(), 0) << c.what;
    }
}

// Empty rows are not skipped. With rows of 0 bytes each offset is 512 + y x 0, so both rows seek
// to 512, and a read of 0 bytes that returns 0 counts as complete.
TEST(Load, WidthZeroReadsZeroBytesPerChannelRow) {
    MemoryIo io;
    io.SetFile(kName, flttest::SgiVerbatim(SgiFields(0, 2, 1, false), {}));
    Host host(0, 2, 8);
    ASSERT_EQ(host.Load(), FLT_SUCCESS);
    const std::vector<std::string> want = {"open in.sgi 32768 256", "read 0 512", "seek 0 512 0",
                                           "read 0 0", "seek 0 512 0", "read 0 0", "close 0"};
    EXPECT_EQ(io.Log(), want);
    EXPECT_EQ(host.Indices(), (std::vector<int32_t>{1, 0}));
}

TEST(Load, AVerbatimFileShortOfItsLastByteFailsBeforeAnyRow) {
    const struct {
        BySampleSize size;
        int32_t w, h, n;
    } cases[] = {{{1}, 4, 3, 3}, {{2}, 3, 2, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(SampleTrace(c.size.bytes));
        Bytes file = c.size.Verbatim(c.w, c.h, c.n);
        file.pop_back();
        MemoryIo io;
        io.SetFile(kName, file);
        Host host(c.w, c.h, 8 * c.n);
        EXPECT_EQ(host.Load(), FLT_ERR_FILE_READ);
        EXPECT_TRUE(host.sink.calls.empty());
        EXPECT_EQ(io.OpenHandles(), 0);
    }
}

// ---- Hostile files --------------------------------------------------------

TEST(Load, ADescriptorForAnotherImageGetsTheFileGeometryAndNoRows) {
    struct Case {
        const char *what;
        int32_t w0, h0, bpp;
    } cases[] = {
        {"wider", 5, 3, 24}, {"narrower", 3, 3, 24}, {"taller", 4, 4, 24},
        {"more channels", 4, 3, 32}, {"one channel", 4, 3, 8},
    };
    for (bool rle : {false, true})
        for (const Case &c : cases) {
            // The file is the same 4 x 3 image with 3 channels in each case. What varies is the
            // host's descriptor, wrong in one field at a time.
            const SgiHeaderFields f = SgiFields(4, 3, 3, rle);
            const Bytes planar = PatternPlanar(4, 3, 3);
            MemoryIo io;
            io.SetFile(kName, rle ? flttest::SgiRle(f, planar) : flttest::SgiVerbatim(f, planar));
            Host host(c.w0, c.h0, c.bpp);
            EXPECT_EQ(host.Load(), FLT_ERR_FILE_FORMAT) << c.what;
            // Although the load is refused, the descriptor now tells the file's geometry, so the
            // host can see what it should have asked for.
            ExpectGeometry(host.bitmap, 4, 3, 24, c.what);
            EXPECT_TRUE(host.sink.calls.empty()) << c.what;
            // The refusal comes straight after the header: no table is read and no row is looked
            // for.
            const std::vector<std::string> want = {"open in.sgi 32768 256", "read 0 512", "close 0"};
            EXPECT_EQ(io.Log(), want) << c.what;
            // The palette follows the depth the host asked for, since it is made before the header
            // is read. The 8-bit request gets one even for this 3-channel file.
            EXPECT_EQ(c.bpp == 8, IsGrayPalette(host.bitmap.palette)) << c.what;
        }
}

// One pixel wide, rows 01 v 00 as other writers end them are 2 x W + 1
// sample units, as much as the packed row buffer takes: one seek and one
// read each. Two-byte rows that give other than the width (a literal of two
// cut at the packed row's end, an empty row) end the load before any row.
TEST(Load, OnePixelRowsAsOtherWritersEndThemAreReadInOneReadAndDamagedOnesEndTheLoad) {
    std::vector<Bytes> narrow;  // 01 v 00
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < 2; ++y) narrow.push_back({0x01, static_cast<uint8_t>(0x10 * c + y), 0x00});
    const Bytes ff = HexBytes("00 01 FF FF 00 00"), x80 = HexBytes("00 81 80 00 00 00");
    const struct {
        BySampleSize size;
        int32_t h;
        std::vector<Bytes> rows;
        std::string seek, read;           // of the first packed row
        std::vector<std::string> loaded;  // top row first; none: the load fails
    } cases[] = {
        {{1}, 2, narrow, "seek 0 563 0", "read 0 3", {"01 11 21", "00 10 20"}},
        // 00 01 vv vv 00 00: 6 bytes, read whole.
        {{2}, 1, {ff, x80, HexBytes("00 81 40 00 00 00")}, "seek 0 536 0", "read 0 6", {"FF 80 40"}},
        {{2}, 1, {ff, x80, HexBytes("00 82 40 00")}, "seek 0 536 0", "read 0 6", {}},
        {{2}, 1, {ff, x80, HexBytes("")}, "seek 0 536 0", "read 0 6", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(SampleTrace(c.size.bytes) + ", last row " + HexText(c.rows.back()));
        MemoryIo io;
        io.SetFile(kName, flttest::SgiRleFromRows(c.size.Fields(1, c.h, 3, true), c.rows));
        Host host(1, c.h, 24);
        ASSERT_EQ(host.Load(), c.loaded.empty() ? FLT_ERR_FILE_READ : FLT_SUCCESS);
        EXPECT_EQ(io.OpenHandles(), 0);
        ASSERT_GE(io.Log().size(), 6u);
        EXPECT_EQ(io.Log()[4], c.seek);
        EXPECT_EQ(io.Log()[5], c.read);
        ASSERT_EQ(host.sink.calls.size(), c.loaded.size());
        for (size_t k = 0; k < c.loaded.size(); ++k)
            EXPECT_EQ(HexText(host.sink.calls[k].row), c.loaded[k]) << "call " << k;
    }
}

// A length entry beyond the packed row buffer: the row's last byte is read
// first, and a row that ends past the file ends the load; otherwise the
// buffer's 2 x W + 1 sample units are read and decoded, and packets that
// give more than W samples end the load.
TEST(Load, ALengthEntryBeyondTheBufferFillsItOnceTheFileHoldsTheRowsLastByte) {
    const struct {
        BySampleSize size;
        int32_t w;
        const char *row;
        uint32_t held, length;         // bytes of the file from the row's start; its entry
        std::vector<std::string> log;  // after the tables
        const char *loaded;            // nullptr: the load fails
    } cases[] = {
        {{1}, 4, "04 33 00", 29, 29, {"seek 0 548 0", "read 0 1", "seek 0 520 0", "read 0 9", "close 0"},
         "33 33 33 33"},
        {{1}, 4, "04 33 00", 29, 30, {"seek 0 549 0", "read 0 1", "close 0"}, nullptr},
        {{1}, 4, "04 33 00", 29, 1000000, {"seek 0 1000519 0", "read 0 1", "close 0"}, nullptr},
        {{2}, 3, "00 03 12 34 00 00", 26, 26,
         {"seek 0 545 0", "read 0 1", "seek 0 520 0", "read 0 14", "close 0"}, "12 12 12"},  // 0x1234 rounds to 0x12
        {{2}, 3, "00 03 12 34 00 00", 26, 27, {"seek 0 546 0", "read 0 1", "close 0"}, nullptr},
        // A run past the width.
        {{2}, 3, "00 7F 12 34 00 00", 26, 26,
         {"seek 0 545 0", "read 0 1", "seek 0 520 0", "read 0 14", "close 0"}, nullptr},
        {{2}, 3, "00 7F 12 34 00 00", 26, 1000000, {"seek 0 1000519 0", "read 0 1", "close 0"}, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(SampleTrace(c.size.bytes) + ", " + c.row + ", length " + std::to_string(c.length));
        const Bytes row = HexBytes(c.row);
        Bytes file = flttest::SgiRleFromRows(c.size.Fields(c.w, 1, 1, true), {row});
        file.resize(file.size() - row.size() + c.held, 0);
        flttest::SetLengthEntry(file, 1, 0, c.length);
        MemoryIo io;
        io.SetFile(kName, file);
        Host host(c.w, 1, 8);
        ASSERT_EQ(host.Load(), c.loaded ? FLT_SUCCESS : FLT_ERR_FILE_READ);
        EXPECT_EQ(io.OpenHandles(), 0);
        ASSERT_GE(io.Log().size(), 4u);
        EXPECT_EQ(std::vector<std::string>(io.Log().begin() + 4, io.Log().end()), c.log);
        ASSERT_EQ(host.sink.calls.size(), c.loaded ? 1u : 0u);
        if (c.loaded) {
            EXPECT_EQ(HexText(host.sink.calls[0].row), c.loaded);
        }
    }
}

// A row whose packets give fewer samples than the width, or would give
// more, or that starts inside the header ends the load as a failed read:
// the rows above it are delivered, it and those below are not. A zero
// count ends a row once it has its samples; what follows the zero is not
// looked at. Rows 0 to 2 of 3 pixels, one channel; row 1 is damaged.
// The other readers on such rows (files of 6 x 4 x 3 pixels, one row
// changed; "reads" means a picture came out):
//   row                         ImageMagick   GraphicsMagick  netpbm   Pillow
//   one sample short            reads, 0      reads, 0        reads    reads
//   a run past the width        refuses       refuses         refuses  refuses
//   a packet after the width    reads         refuses         refuses  refuses
//   a literal past its row      refuses       refuses         refuses  refuses
//   inside the header           reads         refuses         reads    refuses
//   past the end of the file    refuses       refuses         refuses  reads
//   bytes after its zero        reads         reads           reads    reads
// Two-byte rows a sample short or a run past the width: the same verdicts.
// None of them ever reports a sample short, so the rule is the loader's own:
// no sample the packets did not give, none of what the width has no room for.
TEST(Load, RowsGivingOtherThanTheirWidthEndTheLoadAfterTheRowsAbove) {
    struct Case {
        const char *row1;
        uint32_t start;  // 0: where the writer put it
        bool whole;
    } cases[] = {
        {"82 11 12 00", 0, false},           // 2 samples
        {"", 0, false},
        {"00 00 00 00", 0, false},
        {"04 11 00", 0, false},              // a run past the width
        {"83 11 12 13 01 14 00", 0, false},  // a packet after the width
        {"84 11 12 13", 0, false},           // a literal past the width, cut by the row's end
        {"83 11 12", 0, false},              // a literal cut by the row's end
        {"83 11 12 13 00", 40, false},       // inside the header, which holds this row at 40
        {"83 11 12 13 00", 511, false},
        {"83 11 12 13 00", 0, true},
        {"83 11 12 13", 0, true},            // no terminating zero
        {"83 11 12 13 00 05 99", 0, true},   // bytes after the zero
        {"83 11 12 13 80 05", 0, true},      // 0x80 ends it as 0 does
        {"83 11 12 13 7F", 0, true},         // a count in the last byte is never acted upon
        {"00 7F 03 11 00", 0, true},         // a zero count before the width skips a byte
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.row1) + " at " + std::to_string(c.start));
        const std::vector<Bytes> rows = {HexBytes("83 01 02 03 00"), HexBytes(c.row1), HexBytes("83 21 22 23 00")};
        Bytes file = flttest::SgiRleFromRows(SgiFields(3, 3, 1, true), rows);
        if (c.start != 0) {
            const Bytes row1 = HexBytes(c.row1);
            std::copy(row1.begin(), row1.end(), file.begin() + 40);  // in the ignored image name
            flttest::SetStartEntry(file, 3, 1, c.start);
        }
        MemoryIo io;
        io.SetFile(kName, file);
        Host host(3, 3, 8);
        const int32_t status = host.Load();
        EXPECT_EQ(io.OpenHandles(), 0);
        if (c.whole) {
            ASSERT_EQ(status, FLT_SUCCESS);
            ASSERT_EQ(host.sink.calls.size(), 3u);
            EXPECT_EQ(HexText(host.sink.calls[1].row), HexText(c.row1[0] == '0' ? HexBytes("11 11 11") : HexBytes("11 12 13")));
            continue;
        }
        EXPECT_EQ(status, FLT_ERR_FILE_READ);
        ASSERT_EQ(host.sink.calls.size(), 1u);
        EXPECT_EQ(host.sink.calls[0].index, 2);
        EXPECT_EQ(HexText(host.sink.calls[0].row), "21 22 23");
    }
}

// A start entry inside the tables is no damage by itself: the bytes there
// are the file's, and ImageMagick, netpbm and Pillow read them as the row
// (GraphicsMagick refuses). Row 0 of a 1 x 2 image starts at 517, in the
// start table: 01 09 00, the low bytes of row 1's entry 0x10900.
TEST(Load, ARowStartingInsideTheTablesIsReadFromThere) {
    Bytes file = flttest::SgiRleFromRows(SgiFields(1, 2, 1, true), {{}, {}});
    file.resize(0x10900);
    const Bytes row1 = HexBytes("01 05 00");
    file.insert(file.end(), row1.begin(), row1.end());
    flttest::SetStartEntry(file, 2, 0, 517);
    flttest::SetLengthEntry(file, 2, 0, 3);
    flttest::SetStartEntry(file, 2, 1, 0x10900);
    flttest::SetLengthEntry(file, 2, 1, 3);
    MemoryIo io;
    io.SetFile(kName, file);
    Host host(1, 2, 8);
    ASSERT_EQ(host.Load(), FLT_SUCCESS);
    ASSERT_EQ(host.sink.calls.size(), 2u);
    EXPECT_EQ(HexText(host.sink.calls[0].row), "05");
    EXPECT_EQ(HexText(host.sink.calls[1].row), "09");
}

// ---- Two bytes per sample ------------------------------------------------

// Stretches of 40 equal samples among literals, per row and channel, so that
// runs and literals cross the 128th sample; values on both sides of each
// rounding step (128 -> 0, 129 -> 1, 65407 -> 254, 65408 -> 255).
flttest::Wide Stretches16(int32_t w, int32_t h, int32_t n) {
    static const uint16_t kEdges[] = {0, 128, 129, 257, 385, 386, 32767, 32768, 65407, 65408, 65535};
    // Samples go in by channel, then row, then x. A stretch of 40 is constant when x / 40 + y + c
    // divides by 3. For row 0 of channel 0 these are x 0 to 39, all 0, and x 120 to 159, all 3000,
    // so that run crosses sample 128. Elsewhere every fifth sample is an edge value and the others
    // change with x.
    flttest::Wide p;
    for (int32_t c = 0; c < n; ++c)
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                p.push_back((x / 40 + y + c) % 3 == 0 ? static_cast<uint16_t>(1000 * (x / 40) + 7 * c + y)
                                                       : x % 5 == 0 ? kEdges[(x + y + c) % 11]
                                                                    : static_cast<uint16_t>(x * 4099 + y * 31 + c));
    return p;
}

// The widths lie on both sides of 128 samples, and 300 needs several packets. The third storage
// leaves out the terminators, so a row has to end at its width or at its packed length.
TEST(Load, TwoByteSamplesArriveRoundedToEightBits) {
    for (int32_t n : {1, 3, 4})
        for (int storage : {0, 1, 2})  // verbatim, RLE, RLE rows without a terminator
            for (int32_t w : {1, 2, 127, 128, 129, 300}) {
                const int32_t h = 3;
                const std::string what = "n " + std::to_string(n) + " storage " +
                                         std::to_string(storage) + " w " + std::to_string(w);
                const flttest::Wide planar = Stretches16(w, h, n);
                const SgiHeaderFields f = flttest::SgiFields16(w, h, n, storage != 0);
                MemoryIo io;
                io.SetFile(kName, storage == 0 ? flttest::SgiVerbatim16(f, planar)
                                               : flttest::SgiRle16(f, planar, storage == 1));
                // The host asks for 8 bits per channel although the file stores 16, and the
                // descriptor still says 8 x n after the load.
                Host host(w, h, 8 * n);
                ASSERT_EQ(host.Load(), FLT_SUCCESS) << what;
                ASSERT_EQ(host.sink.calls.size(), static_cast<size_t>(h)) << what;
                // The planes are rounded as a whole and then interleaved by the helper for
                // one-byte samples, so the expected rows differ from that case in the rounding
                // alone.
                const Bytes narrowed = flttest::Narrowed(planar);
                for (int32_t k = 0; k < h; ++k) {
                    const int32_t y = h - 1 - k;
                    EXPECT_EQ(host.sink.calls[static_cast<size_t>(k)].index, y) << what;
                    EXPECT_EQ(HexText(host.sink.calls[static_cast<size_t>(k)].row),
                              HexText(flttest::InterleavedRow(narrowed, w, h, n, y)))
                        << what << " row " << y;
                }
                ExpectGeometry(host.bitmap, w, h, 8 * n, what.c_str());
                EXPECT_EQ(io.OpenHandles(), 0) << what;
            }
}

// Files that ImageMagick and netpbm wrote, committed with what netpbm reads
// from them rounded to 8 bits (tests/fixtures/make_sixteen.sh).
TEST(Load, TwoByteFilesOfOtherWritersLoadAsNetpbmRoundsThem) {
    const std::string dir = std::string(SGIFLT_SOURCE_DIR) + "/tests/fixtures/";
    for (const char *name : {"im16-rgba-verbatim", "netpbm16-gray-verbatim", "netpbm16-rgb-rle"}) {
        SCOPED_TRACE(name);
        const Bytes file = flttest::ReadFileBytes(dir + name + ".sgi");
        const Bytes expected = flttest::ReadFileBytes(dir + name + ".expected");
        // The header bytes are indexed below, so a fixture that is missing or cut short must stop
        // the test here.
        ASSERT_GE(file.size(), 512u);
        // Byte 3 of the header is the number of bytes per sample, which confirms that the fixture
        // tests two-byte samples at all.
        ASSERT_EQ(file[3], 2);
        // Width, height and channel count are 16-bit big-endian values at offsets 6, 8 and 10.
        const int32_t w = file[6] << 8 | file[7], h = file[8] << 8 | file[9], n = file[10] << 8 | file[11];
        ASSERT_EQ(expected.size(), static_cast<size_t>(w * h * n));
        MemoryIo io;
        io.SetFile(kName, file);
        Host host(w, h, 8 * n);
        ASSERT_EQ(host.Load(), FLT_SUCCESS);
        ASSERT_EQ(host.sink.calls.size(), static_cast<size_t>(h));
        for (int32_t k = 0; k < h; ++k) {
            // The expected file has interleaved rows with the top one first, the order of
            // delivery, so k is used directly and not turned into a file row.
            const auto from = expected.begin() + static_cast<long>(k) * w * n;
            EXPECT_EQ(HexText(host.sink.calls[static_cast<size_t>(k)].row), HexText(Bytes(from, from + w * n)))
                << "row " << h - 1 - k;
        }
    }
}

// A file as large as the format allows: `head` (header and tables), then
// 0x42 at every position. Seeks follow the I/O table's rules (signed 32-bit
// offsets, answers the position's low 32 bits) and are logged; `skew` makes
// one seek land a byte off.
struct EndlessFile {
    // The I/O table holds plain function pointers, so the state is static and shared by its five
    // functions. Load sets it anew each time, and one load at a time can use it.
    static inline Bytes head;
    // 64 bits wide, so the true position is kept where the 32-bit answers wrap.
    static inline int64_t pos = 0;
    static inline std::vector<std::string> seeks;
    // Counts from 1, as seeks.size() does after the push. 0 matches no seek.
    static inline size_t skew = 0;  // 1 = the first seek lands off
    // The comma rewinds the file and then returns 3 as its handle.
    static int32_t Open(const char *, int32_t, int32_t, FltWord) { return pos = 0, 3; }
    static int32_t Read(int32_t, void *buffer, uint32_t count, FltWord) {
        auto *out = static_cast<uint8_t *>(buffer);
        for (uint32_t i = 0; i < count; ++i, ++pos)
            out[i] = pos < static_cast<int64_t>(head.size()) ? head[static_cast<size_t>(pos)] : 0x42;
        // A read is complete at any position, so a failed load through this file comes from the
        // seeks or from an offset out of reach.
        return static_cast<int32_t>(count);
    }
    static int32_t Write(int32_t, const void *, uint32_t, FltWord) { return -1; }
    static int32_t Seek(int32_t, int32_t offset, int32_t origin, FltWord) {
        seeks.push_back(std::to_string(offset) + " " + std::to_string(origin));
        // An origin other than FLT_SEEK_CURRENT counts from the start.
        pos = (origin == FLT_SEEK_CURRENT ? pos : 0) + offset;
        // The seek is logged as it was asked for, and the answer below tells where it really
        // landed. A caller notices the skew only by comparing that answer.
        if (seeks.size() == skew) ++pos;
        // Positions from 2 GiB on come back negative: 0x80000000 as INT32_MIN, and 0xFFFFFFFF as
        // -1, the same as a failure.
        return static_cast<int32_t>(static_cast<uint32_t>(pos));
    }
    static int32_t Close(int32_t, FltWord) { return 0; }

    // Loads through this file with `host`, until the sink stops it.
    static int32_t Load(Host &host, const Bytes &start, size_t skewAt = 0) {
        head = start;
        pos = 0;
        seeks.clear();
        skew = skewAt;
        const flttest::IoTableSwap swap(FltIoTable{Open, Read, Write, Seek, Close, 0});
        host.sink.stopAt = 0;
        host.sink.stopWith = -50;
        return host.Load();
    }
};

// The longest step one signed 32-bit offset can make, in the form the seek log uses.
const std::string kMaxSeek = std::to_string(INT32_MAX);

TEST(Load, RleRowsPast2GiBAreReachedInStepsAndCheckedWhereTheyLand) {
    struct Case {
        uint32_t start;
        std::vector<std::string> seeks;
        size_t skew;
        int32_t status;
    } cases[] = {
        {0x7FFFFFFFu, {kMaxSeek + " 0"}, 0, -50},
        {0x80000000u, {kMaxSeek + " 0", "1 1"}, 0, -50},
        {0xFFFFFFFEu, {kMaxSeek + " 0", kMaxSeek + " 1"}, 0, -50},
        // Not told apart from a failed seek's -1: out of reach.
        {0xFFFFFFFFu, {}, 0, FLT_ERR_FILE_READ},
        // A landing one byte off, at either step, reads nothing.
        {0x80000000u, {kMaxSeek + " 0"}, 1, FLT_ERR_FILE_READ},
        {0x80000000u, {kMaxSeek + " 0", "1 1"}, 2, FLT_ERR_FILE_READ},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + " skew " + std::to_string(c.skew));
        // 66 pixels: the 42 42 42 read there is a run of 0x42 samples.
        Bytes head = flttest::SgiRleFromRows(SgiFields(0x42, 1, 1, true), {HexBytes("02 41 00")});
        flttest::SetStartEntry(head, 1, 0, c.start);
        head.resize(512 + 8);
        Host host(0x42, 1, 8);
        EXPECT_EQ(EndlessFile::Load(host, head, c.skew), c.status);
        EXPECT_EQ(EndlessFile::seeks, c.seeks);
        if (c.status == -50) {
            ASSERT_EQ(host.sink.calls.size(), 1u);
            EXPECT_EQ(host.sink.calls[0].row, Bytes(0x42, 0x42));
        }
    }
}

TEST(Load, VerbatimPlanesPast2GiBAreReachedAndPast4GiBRefused) {
    const int64_t plane = int64_t{32767} * 32767, top = int64_t{32766} * 32767;
    const std::string step = std::to_string(512 + 2 * plane + top - INT32_MAX);
    const std::string step3 = std::to_string(512 + 3 * plane + top - INT32_MAX);
    const struct {
        BySampleSize size;
        int32_t status;
        std::vector<std::string> seeks;
        size_t rows;  // each all 0x42
    } cases[] = {
        // One byte: the top row's channels 2 and 3 lie past 2 GiB.
        {{1}, -50,
         {std::to_string(512 + top) + " 0", std::to_string(512 + plane + top) + " 0", kMaxSeek + " 0",
          step + " 1", kMaxSeek + " 0", step3 + " 1"},
         1},
        // Two bytes: channel 2 starts past 4 GiB, which no position answer
        // can tell apart.
        {{2}, FLT_ERR_FILE_READ,
         {std::to_string(512 + 2 * top) + " 0", kMaxSeek + " 0",
          std::to_string(512 + 2 * plane + 2 * top - INT32_MAX) + " 1"},
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(SampleTrace(c.size.bytes));
        Host host(32767, 32767, 32);
        EXPECT_EQ(EndlessFile::Load(host, flttest::SgiHeaderBytes(c.size.Fields(32767, 32767, 4, false))),
                  c.status);
        EXPECT_EQ(EndlessFile::seeks, c.seeks);
        ASSERT_EQ(host.sink.calls.size(), c.rows);
        for (const SinkCall &call : host.sink.calls) EXPECT_EQ(call.row, Bytes(4 * 32767, 0x42));
    }
}

// ---- Palettes ------------------------------------------------------------

TEST(GrayPalette, SpreadsTheLevelsFromBlackToWhite) {
    // Level i is i x 255 / (count - 1), rounded down: with 3 bits, entry 2 is 510 / 7 = 72.86 and
    // becomes 72. A bit count of 0 gives the same 256 entries as 8.
    struct Case {
        int32_t bits;
        uint32_t count;
        std::vector<uint8_t> levels;  // the first ones
    } cases[] = {
        {1, 2, {0, 255}}, {2, 4, {0, 85, 170, 255}}, {3, 8, {0, 36, 72, 109}},
        {8, 256, {0, 1, 2, 3}}, {0, 256, {0, 1, 2, 3}},
    };
    for (const Case &c : cases) {
        FltPalette palette = FltGrayPalette(c.bits);
        ASSERT_NE(palette, nullptr) << c.bits;
        plat::PaletteEntry e[256];
        EXPECT_EQ(plat::PaletteEntries(palette, e, 256), c.count) << c.bits;
        for (size_t i = 0; i < c.levels.size(); ++i) {
            EXPECT_EQ(e[i].red, c.levels[i]) << c.bits << " entry " << i;
            EXPECT_EQ(e[i].green, c.levels[i]);
            EXPECT_EQ(e[i].blue, c.levels[i]);
            EXPECT_EQ(e[i].flags, 0);
        }
        // The last entry has to be full white whatever the size, since the short level lists do
        // not reach it for the larger palettes.
        EXPECT_EQ(e[c.count - 1].red, 255) << c.bits;
        plat::DeletePalette(palette);
    }
    // Values just above 8, far above it and below 0 give null and no palette.
    for (int32_t bits : {9, 16, 31, -1}) EXPECT_EQ(FltGrayPalette(bits), nullptr) << bits;
}

TEST(GrayPalette, ALoadOf8BitsGetsAllLevels) {
    MemoryIo io;
    io.SetFile(kName, flttest::SgiVerbatim(SgiFields(1, 1, 1, false), {7}));
    Host host(1, 1, 8);
    ASSERT_EQ(host.Load(), FLT_SUCCESS);
    uint32_t count = 0;
    // GrayCheck is called directly here, so that a failure of the levels and one of the count are
    // reported apart.
    EXPECT_TRUE(GrayCheck(host.bitmap.palette, &count).empty());
    EXPECT_EQ(count, 256u);
}

TEST(CreatePalette, TakesQuadsInRgbQuadOrderUpTo256) {
    // One quad more than a palette can hold, so that the call with 257 is refused for its count
    // while the data behind it really exists.
    std::vector<uint8_t> quads(4 * 257);
    for (size_t i = 0; i < quads.size(); ++i) quads[i] = static_cast<uint8_t>(i);
    // GDI keeps only its own flag bits; PC_NOCOLLAPSE (4) is one of them.
    quads[3] = 4;
    FltPalette palette = FltCreatePalette(quads.data(), 256);
    ASSERT_NE(palette, nullptr);
    plat::PaletteEntry e[256];
    EXPECT_EQ(plat::PaletteEntries(palette, e, 256), 256u);
    // The first quad is 00 01 02 04 in the order blue, green, red, flags, so red and blue change
    // places on the way into the palette entry.
    EXPECT_EQ(e[0].red, 2);
    EXPECT_EQ(e[0].green, 1);
    EXPECT_EQ(e[0].blue, 0);
    EXPECT_EQ(e[0].flags, 4);
    // Entry 255 has its red at byte 4 x 255 + 2 = 1022, which the 8-bit fill wrapped to 254.
    EXPECT_EQ(e[255].red, static_cast<uint8_t>(4 * 255 + 2));
    plat::DeletePalette(palette);
    EXPECT_EQ(FltCreatePalette(quads.data(), 257), nullptr);
    EXPECT_EQ(FltCreatePalette(quads.data(), -1), nullptr);
}

#if !defined(_WIN32)
TEST(CreatePalette, HostsElsewhereReadAndFreeItThroughTheModule) {
    FltPalette palette = FltGrayPalette(2);
    ASSERT_NE(palette, nullptr);
    // With no buffer and a maximum of 0 the call just reports the palette's size, so a host can
    // ask before it allocates.
    EXPECT_EQ(fltPaletteEntries(palette, nullptr, 0), 4);
    FltPaletteEntry e[3];
    // A marker in the entries shows which of them the next call writes.
    std::memset(e, 0xEE, sizeof e);
    // The answer is the palette's full size, 4, although only 2 entries are copied.
    EXPECT_EQ(fltPaletteEntries(palette, e, 2), 4);
    // Two bits give 4 levels, 255 / 3 = 85 apart.
    EXPECT_EQ(e[1].red, 85);
    EXPECT_EQ(e[1].green, 85);
    EXPECT_EQ(e[1].blue, 85);
    EXPECT_EQ(e[1].flags, 0);
    EXPECT_EQ(e[2].red, 0xEE) << "copied past max";
    // A null palette answers -1, which differs from an empty result.
    EXPECT_EQ(fltPaletteEntries(nullptr, e, 3), -1);
    fltPaletteFree(palette);
    // Freeing null is allowed, so a host need not test the field first.
    fltPaletteFree(nullptr);
}
#endif

// ---- Real files ------------------------------------------------------------

TEST(Load, AHostProbesAnOpenFileThenLoadsItByName) {
    // Goes through the real file system and not MemoryIo, in the order a host works: open, probe
    // the open handle, then load by name with what the probe said.
    const Bytes planar = PatternPlanar(6, 4, 4);
    const std::string path = flttest::TempFilePath("loader_probe_then_load.sgi");
    ASSERT_TRUE(flttest::WriteFileBytes(path, flttest::SgiRle(SgiFields(6, 4, 4, true), planar)));
    // The host keeps its own read handle open; the loader shares reading.
    const int32_t file = plat::FileOpen(path.c_str(), plat::kAccessRead, plat::kShareRead,
                                        plat::kOpenExisting, false);
    ASSERT_GE(file, 0);
    FltFileInfo info;
    FltProbeRequest probe{{}, file, &info};
    ASSERT_EQ(fltInfo(&probe), FLT_SUCCESS);
    // The descriptor is built from the probe's answer alone. That works for this file because 4
    // planes give 32 bits, a depth the loader takes.
    Host host(info.width, info.height, info.bitsPerPixel, path.c_str());
    EXPECT_EQ(host.Load(), FLT_SUCCESS);
    // The handle belongs to the host: the probe and the load both leave it open, and the load
    // opens the file a second time by name.
    plat::FileClose(file);
    ASSERT_EQ(host.sink.calls.size(), 4u);
    for (int32_t k = 0; k < 4; ++k)
        EXPECT_EQ(host.sink.calls[static_cast<size_t>(k)].row, flttest::InterleavedRow(planar, 6, 4, 4, 3 - k));
    // Removed so that the same path can serve as a missing file for the last check.
    std::remove(path.c_str());
    Host missing(6, 4, 32, path.c_str());
    EXPECT_EQ(missing.Load(), FLT_ERR_FILE_OPEN);
}

}  // namespace
