// Files written by other SGI writers (ImageMagick, netpbm) load to the same
// pixels that the writer's own reader decodes from them; files of two-byte
// samples, from those writers and from the tests' own, load as netpbm rounds
// them to 8 bits; gray + alpha files (OpenImageIO's and the tests' own) and
// files of five or six planes load each depth's planes as netpbm and
// ImageMagick read them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sgiflt.h"
#include "support/sgi_fixture.h"

namespace {

using flttest::Bytes;

// The shell's own lookup through PATH, so nothing is started. The name goes in unquoted and must
// be a plain word.
bool Have(const char *tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// True only for exit status 0. In a pipeline the redirection covers just the last command, so
// earlier ones need their own.
bool Run(const std::string &command) { return std::system((command + " 2>/dev/null").c_str()) == 0; }

// The common form in which pictures are compared, whichever program decoded them; n can be other
// than 1 or 3 when the data comes from ParsePam or LoadTopDown.
struct Pnm {
    int32_t w = 0, h = 0, n = 0;
    Bytes pixels;  // top row first, n bytes per pixel
};

// Binary P5/P6 with maxval 255, as the writers and readers here produce it.
Bytes PnmBytes(const Pnm &p) {
    // Anything but one channel is headed as P6, so n must be 1 or 3.
    const std::string head = std::string(p.n == 1 ? "P5" : "P6") + "\n" + std::to_string(p.w) + " " +
                             std::to_string(p.h) + "\n255\n";
    Bytes out(head.begin(), head.end());
    out.insert(out.end(), p.pixels.begin(), p.pixels.end());
    return out;
}

// Returns false for another format, another maxval or too few samples. By then width, height and
// channels may already be set, so the result counts only when this returns true.
bool ParsePnm(const Bytes &b, Pnm *out) {
    size_t i = 0;
    // Gives the next word of the header, skipping whitespace and # comments before it, and an
    // empty string at the end of the data.
    auto token = [&]() {
        std::string t;
        while (i < b.size()) {
            if (b[i] == '#') {
                while (i < b.size() && b[i] != '\n') ++i;
            } else if (std::isspace(b[i])) {
                // Whitespace ahead of a word is skipped, but the byte that ends the word stays
                // unread. The step past one byte before the samples depends on this; skipping more
                // could swallow samples that happen to look like spaces.
                if (!t.empty()) break;
                ++i;
            } else {
                t += static_cast<char>(b[i++]);
            }
        }
        return t;
    };
    const std::string magic = token();
    if (magic != "P5" && magic != "P6") return false;
    out->n = magic == "P5" ? 1 : 3;
    out->w = std::atoi(token().c_str());
    out->h = std::atoi(token().c_str());
    // A larger maxval would mean two bytes per sample, which the size below does not allow for.
    if (token() != "255") return false;
    ++i;  // the one whitespace byte before the samples
    const size_t size = static_cast<size_t>(out->w) * static_cast<size_t>(out->h) * static_cast<size_t>(out->n);
    // Checked before the copy, which would otherwise run past the end; bytes after the samples are
    // ignored.
    if (b.size() < i + size) return false;
    out->pixels.assign(b.begin() + static_cast<long>(i), b.begin() + static_cast<long>(i + size));
    return true;
}

// Runs, literals and a gradient, so that RLE writers use both packet kinds.
Pnm Picture(int32_t n) {
    Pnm p;
    p.w = 150;  // a run longer than one packet
    p.h = 7;
    p.n = n;
    // Row 3 is one run of 200 across all 150 columns. Elsewhere the first 40 columns hold one
    // value per channel, and from there neighbours differ by 53 modulo 251, so no runs form: in
    // row 0, channel 0, columns 40 and 41 hold 112 and 165.
    for (int32_t y = 0; y < p.h; ++y)
        for (int32_t x = 0; x < p.w; ++x)
            for (int32_t c = 0; c < n; ++c)
                p.pixels.push_back(static_cast<uint8_t>(
                    y == 3 ? 200 : x < 40 ? 30 * c + y : (x * 53 + y * 17 + c * 101) % 251));
    return p;
}

// LoadTopDown sizes this before fltLoad and Keep fills it during the call. Being global, like
// gDepth, it allows one load at a time.
std::vector<Bytes> gRows;
int32_t gDepth = 0;  // as asked: the descriptor afterwards tells the file's
// The row sink that LoadTopDown hands to fltLoad: it copies each row to the place its index names.
// The index must be below the height gRows was sized for.
int32_t FLT_CDECL Keep(FltWord, FltBitmap *bitmap, uint8_t *row, int32_t, int32_t index, int32_t,
                       FltWord) {
    // Takes only the pixels themselves, at the depth asked for: 150 pixels at 24 bits are 450
    // bytes, and any padding behind them is left out.
    const size_t bytes = static_cast<size_t>(bitmap->width * (gDepth / 8));
    gRows[static_cast<size_t>(index)] = Bytes(row, row + bytes);
    return 1;
}

// Probes and loads a file as a host would, at `depth` or else the probe's;
// the image top row first.
bool LoadTopDown(const std::string &path, Pnm *out, int32_t depth = 0) {
    FltBitmap bitmap{};
    const Bytes raw = flttest::ReadFileBytes(path);
    // An SGI header takes 512 bytes; a shorter file has no fields to read below.
    if (raw.size() < 512) return false;
    // Header numbers are stored high byte first: 0x00 0x96 is a width of 150.
    bitmap.width = raw[6] << 8 | raw[7];
    bitmap.height = raw[8] << 8 | raw[9];
    // Without a depth, each plane gets 8 bits, so three planes ask for 24. The size of the file's
    // samples plays no part: files with two-byte samples are asked for 8 bits per channel as well.
    bitmap.bitsPerPixel = depth != 0 ? depth : 8 * (raw[10] << 8 | raw[11]);
    gDepth = bitmap.bitsPerPixel;
    // Also drops the rows of an earlier load. A row that never arrives stays empty, which leaves
    // the picture short and makes the comparison fail.
    gRows.assign(static_cast<size_t>(bitmap.height), {});
    FltLoadRequest request{};
    request.fileName = path.c_str();
    request.bitmap = &bitmap;
    request.rowSink = Keep;
    const int32_t status = fltLoad(&request);
#if !defined(_WIN32)
    // Comes before the status check, so that a failed load releases its palette as well.
    fltPaletteFree(bitmap.palette);
#endif
    if (status != FLT_SUCCESS) return false;
    out->w = bitmap.width;
    out->h = bitmap.height;
    out->n = gDepth / 8;
    out->pixels.clear();
    // Row 0 is the bottom row, as in an SGI file, so going from the last index down puts the top
    // row first, as PNM has it.
    for (int32_t y = out->h - 1; y >= 0; --y) {
        const Bytes &row = gRows[static_cast<size_t>(y)];
        out->pixels.insert(out->pixels.end(), row.begin(), row.end());
    }
    return true;
}

// Shell templates for one outside writer. CheckWriter runs both through Fill, so each needs one
// %in and one %out.
struct Writer {
    std::string write;   // %in (a PNM) -> %out (SGI)
    std::string what;
    std::string decode;  // %in (SGI) -> %out (PNM), by the writer's own reader
};

// Only the first of each mark is replaced, and a missing one makes replace throw. The quotes come
// with the path: "sgitopnm %in > %out" becomes "sgitopnm 'a.sgi' > 'b.pnm'".
std::string Fill(std::string s, const std::string &in, const std::string &out) {
    s.replace(s.find("%in"), 3, "'" + in + "'");
    s.replace(s.find("%out"), 4, "'" + out + "'");
    return s;
}

// One picture goes through the outside writer, then the resulting SGI file is decoded twice, by
// that writer's own reader and by fltLoad, and the results must agree. It returns void because the
// ASSERTs need that.
void CheckWriter(const Writer &w) {
    const std::string source = flttest::TempFilePath("interop_source.pnm");
    const std::string sgi = flttest::TempFilePath("interop.sgi");
    const std::string decoded = flttest::TempFilePath("interop_decoded.pnm");
    for (int32_t n : {1, 3}) {
        const std::string what = std::string(w.what) + ", " + std::to_string(n) + " channel(s)";
        const Pnm picture = Picture(n);
        ASSERT_TRUE(flttest::WriteFileBytes(source, PnmBytes(picture)));
        ASSERT_TRUE(Run(Fill(w.write, source, sgi))) << what;
        ASSERT_TRUE(Run(Fill(w.decode, sgi, decoded))) << what;
        Pnm theirs;
        ASSERT_TRUE(ParsePnm(flttest::ReadFileBytes(decoded), &theirs)) << what;
        Pnm ours;
        ASSERT_TRUE(LoadTopDown(sgi, &ours)) << what;
        EXPECT_EQ(ours.w, theirs.w) << what;
        EXPECT_EQ(ours.h, theirs.h) << what;
        EXPECT_EQ(ours.n, n) << what;
        EXPECT_EQ(theirs.n, n) << what;
        EXPECT_TRUE(ours.pixels == theirs.pixels) << what;
        // Two readers could agree and both be wrong, so the result is also held against the
        // source; neither storage loses anything at 8 bits.
        EXPECT_TRUE(ours.pixels == picture.pixels) << what << ": the picture itself";
    }
    std::remove(source.c_str());
    std::remove(sgi.c_str());
    std::remove(decoded.c_str());
}

TEST(LoaderInterop, ImageMagickFilesLoadToItsOwnPixels) {
    if (!Have("convert")) GTEST_SKIP() << "ImageMagick (convert) is not installed";
    for (const char *compress : {"RLE", "None"}) {
        SCOPED_TRACE(compress);
        // The sgi: prefix names the format whatever the file is called. pnm: leaves the choice
        // between gray and colour to ImageMagick, and the channel check in CheckWriter covers that
        // choice.
        CheckWriter({std::string("convert %in -depth 8 -compress ") + compress + " sgi:%out",
                     std::string("ImageMagick ") + compress, "convert sgi:%in -depth 8 pnm:%out"});
    }
}

TEST(LoaderInterop, NetpbmFilesLoadToItsOwnPixels) {
    if (!Have("pnmtosgi") || !Have("sgitopnm")) GTEST_SKIP() << "netpbm is not installed";
    for (const char *storage : {"-rle", "-verbatim"}) {
        SCOPED_TRACE(storage);
        CheckWriter({std::string("pnmtosgi ") + storage + " %in > %out", std::string("netpbm ") + storage,
                     "sgitopnm %in > %out"});
    }
}

// Layouts that older writers use, made here from the picture: identical
// rows stored once under one offset, rows stored in reverse order, length
// entries that leave out each row's terminating zero, rows without one, and
// rows whose length covers bytes after their zero. Each loads to the
// picture, as ImageMagick reads it. What the other readers did with the
// same layouts (and what the loader refuses: tests/filter/loader_test.cpp):
//   layout                  ImageMagick  GraphicsMagick  netpbm   Pillow
//   one offset, many rows   reads        reads           reads    reads
//   any order               reads        reads           reads    reads
//   length without its 0    reads        refuses         refuses  reads
//   no terminating 0        reads        refuses         refuses  refuses
//   bytes after the 0       reads        reads           reads    reads
enum class Layout { kShared, kReversed, kLengthWithoutZero, kNoZero, kBytesAfterZero };

Bytes LayoutFile(const Pnm &picture, Layout layout) {
    const int32_t w = picture.w, h = picture.h, n = picture.n;
    const int64_t entries = static_cast<int64_t>(h) * n;
    std::vector<Bytes> rows;  // by table index y + c * h
    for (int32_t c = 0; c < n; ++c)
        for (int32_t y = 0; y < h; ++y) {
            Bytes samples;
            for (int32_t x = 0; x < w; ++x)
                samples.push_back(picture.pixels[static_cast<size_t>(((h - 1 - y) * w + x) * n + c)]);
            Bytes packed = flttest::PackRow(samples.data(), w, layout != Layout::kNoZero);
            if (layout == Layout::kBytesAfterZero) packed.insert(packed.end(), {0x05, 0x99});
            rows.push_back(packed);
        }
    Bytes file = flttest::SgiRleFromRows(flttest::SgiFields(w, h, n, true), rows);
    file.resize(512 + 8 * static_cast<size_t>(entries));
    std::vector<uint32_t> where(static_cast<size_t>(entries));
    for (int64_t k = 0; k < entries; ++k) {
        const size_t i = static_cast<size_t>(layout == Layout::kReversed ? entries - 1 - k : k);
        const Bytes &row = rows[i];
        where[i] = static_cast<uint32_t>(file.size());
        size_t same = 0;
        while (layout == Layout::kShared && same < i && rows[same] != row) ++same;
        if (layout == Layout::kShared && same < i)
            where[i] = where[same];
        else
            file.insert(file.end(), row.begin(), row.end());
        flttest::SetStartEntry(file, entries, static_cast<int64_t>(i), where[i]);
        const bool dropZero = layout == Layout::kLengthWithoutZero;
        flttest::SetLengthEntry(file, entries, static_cast<int64_t>(i),
                                static_cast<uint32_t>(row.size() - (dropZero ? 1 : 0)));
    }
    return file;
}

TEST(LoaderInterop, LayoutsOfOlderWritersLoadAsImageMagickReadsThem) {
    if (!Have("convert")) GTEST_SKIP() << "ImageMagick (convert) is not installed";
    Pnm picture = Picture(3);
    // Rows 1 and 5 the same, row 3 one value in every channel: rows to share.
    std::copy(picture.pixels.begin() + 1 * 150 * 3, picture.pixels.begin() + 2 * 150 * 3,
              picture.pixels.begin() + 5 * 150 * 3);
    const std::string sgi = flttest::TempFilePath("interop_layout.sgi");
    const std::string decoded = flttest::TempFilePath("interop_layout.pnm");
    for (Layout layout : {Layout::kShared, Layout::kReversed, Layout::kLengthWithoutZero, Layout::kNoZero,
                          Layout::kBytesAfterZero}) {
        SCOPED_TRACE(static_cast<int>(layout));
        const Bytes file = LayoutFile(picture, layout);
        if (layout == Layout::kShared) {
            const Bytes plain = LayoutFile(picture, Layout::kReversed);
            EXPECT_LT(file.size(), plain.size());  // rows were shared
        }
        ASSERT_TRUE(flttest::WriteFileBytes(sgi, file));
        Pnm ours, theirs;
        ASSERT_TRUE(LoadTopDown(sgi, &ours));
        EXPECT_TRUE(ours.pixels == picture.pixels);
        ASSERT_TRUE(::Run("convert sgi:'" + sgi + "' -depth 8 pnm:'" + decoded + "'"));
        ASSERT_TRUE(ParsePnm(flttest::ReadFileBytes(decoded), &theirs));
        EXPECT_TRUE(ours.pixels == theirs.pixels);
    }
    std::remove(sgi.c_str());
    std::remove(decoded.c_str());
}

// ---- Two bytes per sample --------------------------------------------------

// 150 x 7 samples of 16 bits: runs across the 128th sample and over a row,
// literals, and values on both sides of each rounding step.
flttest::Wide Picture16(int32_t n) {
    // One 8-bit step is 65535 / 255 = 257, so the halves lie at 128.5, 385.5 and 32767.5: 128
    // rounds to 0 but 129 to 1, 385 to 1 but 386 to 2, and 32767 to 127 but 32768 to 128.
    static const uint16_t kEdges[] = {0, 128, 129, 257, 385, 386, 32767, 32768, 65407, 65408, 65535};
    flttest::Wide p;  // planar, file row 0 the bottom row
    // The loop order fixes the layout the other helpers index: sample x of row y in plane c is at
    // (c * 7 + y) * 150 + x. Row 3 is a single run of 51400, which is 200 x 257 and so exactly 200
    // in 8 bits; columns 100 to 139 of the other rows form a run of 40.
    for (int32_t c = 0; c < n; ++c)
        for (int32_t y = 0; y < 7; ++y)
            for (int32_t x = 0; x < 150; ++x)
                p.push_back(y == 3 ? 51400 : (x >= 100 && x < 140) ? static_cast<uint16_t>(7000 * c + 11 * y)
                            : x % 3 == 0 ? kEdges[(x + y + c) % 11]
                                         : static_cast<uint16_t>(x * 4099 + y * 613 + c * 12345));
    return p;
}

// The picture as a PNM (P5, P6, or a P7 with alpha) of maxval 65535.
Bytes Pnm16(const flttest::Wide &planar, int32_t n) {
    const int32_t w = 150, h = 7;
    std::string head = n == 1 ? "P5\n150 7\n65535\n"
                       : n == 3 ? "P6\n150 7\n65535\n"
                                : "P7\nWIDTH 150\nHEIGHT 7\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    Bytes out(head.begin(), head.end());
    // The planes start with the bottom row and a PNM with the top one, so rows are taken in
    // reverse while the planes are interleaved.
    for (int32_t y = h - 1; y >= 0; --y)
        for (int32_t x = 0; x < w; ++x)
            for (int32_t c = 0; c < n; ++c) {
                const uint16_t v = planar[static_cast<size_t>((c * h + y) * w + x)];
                // PNM stores the high byte first: 386 goes out as 1, then 130.
                out.push_back(static_cast<uint8_t>(v >> 8));
                out.push_back(static_cast<uint8_t>(v));
            }
    return out;
}

// netpbm's reading of a file, each channel rounded to 8 bits by pamdepth,
// interleaved top row first; false when netpbm refuses the file.
bool NetpbmRounded(const std::string &sgi, int32_t n, Bytes *out) {
    const std::string channel = flttest::TempFilePath("interop_channel.pgm");
    Bytes all;
    // sgitopnm is run once per plane, which also reaches planes beyond the colour ones, as in
    // files of five or six.
    for (int32_t c = 0; c < n; ++c) {
        // The shell reports only pamdepth's status. When sgitopnm refuses the file, pamdepth finds
        // no header in its input and fails in turn.
        if (!Run("sgitopnm -channel=" + std::to_string(c) + " '" + sgi + "' 2>/dev/null | pamdepth 255 > '" + channel + "'"))
            return false;
        Pnm plane;
        if (!ParsePnm(flttest::ReadFileBytes(channel), &plane) || plane.n != 1) return false;
        const size_t stride = static_cast<size_t>(n);
        // The first plane sets the full size; later ones are equally large, so resizing leaves
        // what is already there.
        all.resize(plane.pixels.size() * stride);
        // With three channels, pixel 2 of channel 1 goes to 2 * 3 + 1 = 7.
        for (size_t i = 0; i < plane.pixels.size(); ++i) all[i * stride + static_cast<size_t>(c)] = plane.pixels[i];
    }
    std::remove(channel.c_str());
    *out = all;
    return true;
}

// ImageMagick's 8-bit reading (it truncates), interleaved top row first.
bool ImageMagickEight(const std::string &sgi, int32_t n, Bytes *out) {
    const std::string raw = flttest::TempFilePath("interop_raw.bin");
    // These formats are bare samples without a header, so the caller has to check the size.
    // Anything other than one or three channels is asked for as rgba.
    const char *kind = n == 1 ? "gray" : n == 3 ? "rgb" : "rgba";
    if (!Run("convert 'sgi:" + sgi + "' -depth 8 " + kind + ":'" + raw + "'")) return false;
    *out = flttest::ReadFileBytes(raw);
    std::remove(raw.c_str());
    return true;
}

TEST(LoaderInterop, SixteenBitFilesLoadAsNetpbmRoundsThem) {
    if (!Have("convert") || !Have("pnmtosgi") || !Have("sgitopnm") || !Have("pamdepth"))
        GTEST_SKIP() << "ImageMagick and netpbm are needed";
    const std::string source = flttest::TempFilePath("interop16.pnm");
    const std::string sgi = flttest::TempFilePath("interop16.sgi");
    // One way to produce a file of two-byte samples. netpbmReads is an expectation in both
    // directions: a file marked false must be refused by netpbm.
    struct Writer16 {
        const char *what;
        std::string command;  // %in -> %out; empty: the tests' own writer
        int storage;          // own writer: 0 verbatim, 1 RLE, 2 RLE without terminators
        bool netpbmReads;
    };
    const Writer16 writers[] = {
        {"ImageMagick -depth 16", "convert %in -depth 16 -compress None sgi:%out", 0, true},
        {"pnmtosgi -verbatim", "pnmtosgi -verbatim %in > %out", 0, true},
        {"pnmtosgi -rle", "pnmtosgi -rle %in > %out", 0, true},
        {"own verbatim", "", 0, true},
        {"own RLE", "", 1, true},
        {"own RLE without terminators", "", 2, false},  // netpbm refuses those rows
    };
    for (const Writer16 &w : writers) {
        for (int32_t n : {1, 3, 4}) {
            // Matches names that begin with pnmtosgi, whatever option follows.
            if (n == 4 && std::string(w.what).rfind("pnmtosgi", 0) == 0) continue;  // PNM input only
            const std::string what = std::string(w.what) + ", " + std::to_string(n) + " channel(s)";
            const flttest::Wide planar = Picture16(n);
            if (w.command.empty()) {
                const flttest::SgiHeaderFields f = flttest::SgiFields16(150, 7, n, w.storage != 0);
                ASSERT_TRUE(flttest::WriteFileBytes(
                    sgi, w.storage == 0 ? flttest::SgiVerbatim16(f, planar) : flttest::SgiRle16(f, planar, w.storage == 1)));
            } else {
                ASSERT_TRUE(flttest::WriteFileBytes(source, Pnm16(planar, n)));
                // Within a TEST body a plain Run would find the member of that name in
                // testing::Test; the leading :: reaches the helper above.
                ASSERT_TRUE(::Run(Fill(w.command, source, sgi))) << what;
            }
            const Bytes file = flttest::ReadFileBytes(sgi);
            ASSERT_GE(file.size(), 512u) << what;
            // Guards the premise: had the writer fallen back to one byte per sample, no rounding
            // would be tested.
            EXPECT_EQ(file[3], 2) << what << ": two bytes per sample";

            Pnm ours;
            ASSERT_TRUE(LoadTopDown(sgi, &ours)) << what;
            Bytes expected;  // the picture rounded, top row first
            std::vector<bool> wraps;  // see ImageMagick below
            const Bytes narrowed = flttest::Narrowed(planar);
            // expected and wraps are filled in the same order, top row first with channels
            // interleaved, so one index means the same sample in them and in every reader's
            // output.
            for (int32_t y = 6; y >= 0; --y) {
                const Bytes row = flttest::InterleavedRow(narrowed, 150, 7, n, y);
                expected.insert(expected.end(), row.begin(), row.end());
                for (int32_t x = 0; x < 150; ++x)
                    for (int32_t c = 0; c < n; ++c)
                        wraps.push_back(n == 1 && planar[static_cast<size_t>((c * 7 + y) * 150 + x)] == 65535);
            }
            EXPECT_TRUE(ours.pixels == expected) << what << ": the picture itself";
            Bytes netpbm;
            ASSERT_EQ(NetpbmRounded(sgi, n, &netpbm), w.netpbmReads) << what;
            if (w.netpbmReads) {
                EXPECT_TRUE(ours.pixels == netpbm) << what << ": netpbm's rounding";
            }
            Bytes magick;
            ASSERT_TRUE(ImageMagickEight(sgi, n, &magick)) << what;
            // Must hold before the loop below, which uses one index for all the arrays.
            ASSERT_EQ(magick.size(), ours.pixels.size()) << what;
            // ImageMagick reads one channel of two-byte samples through a
            // 256-entry colormap, and 65535 wraps to entry 0
            // ("InvalidColormapIndex"): those samples are left out.
            long apart = 0, wrapped = 0;
            for (size_t i = 0; i < magick.size(); ++i) {
                if (wraps[i]) {
                    // Adds 1 only if ImageMagick gives 0 where the loader gives 255, the exact
                    // pair the wrap should produce.
                    wrapped += magick[i] == 0 && ours.pixels[i] == 255;
                    continue;
                }
                // Truncating and rounding may differ by one: 386 / 257 is 1 when cut and 2 when
                // rounded. A larger gap counts as an error.
                apart += std::abs(static_cast<int>(magick[i]) - static_cast<int>(ours.pixels[i])) > 1;
            }
            EXPECT_EQ(apart, 0) << what << ": samples more than 1 from ImageMagick's";
            // The samples left out are still checked: each must show the wrap, so another
            // ImageMagick result for 65535 fails here.
            EXPECT_EQ(wrapped, std::count(wraps.begin(), wraps.end(), true)) << what;
        }
    }
    std::remove(source.c_str());
    std::remove(sgi.c_str());
}

// ---- Planes a pixel does not hold one to one ------------------------------

// PAM of 8-bit samples (ImageMagick writes SGI files read as gray as RGB).
bool ParsePam(const Bytes &b, Pnm *out) {
    const std::string text(b.begin(), b.end());
    const size_t end = text.find("ENDHDR\n");
    if (text.rfind("P7\n", 0) != 0 || end == std::string::npos) return false;
    // The newline in front keeps a name from matching inside another word. For WIDTH the number
    // starts 5 + 2 = 7 characters after the match. A missing field, or a match only among the
    // samples, gives -1.
    auto field = [&](const char *name) {
        const size_t at = text.find(std::string("\n") + name + " ");
        return at < end ? std::atoi(text.c_str() + at + std::strlen(name) + 2) : -1;
    };
    out->w = field("WIDTH");
    out->h = field("HEIGHT");
    out->n = field("DEPTH");
    // A missing field arrives here as -1 and is refused along with bad values.
    if (field("MAXVAL") != 255 || out->w < 0 || out->h < 0 || out->n < 1) return false;
    // 7 is the length of "ENDHDR\n", so the samples start right behind it.
    const size_t from = end + 7, size = static_cast<size_t>(out->w * out->h * out->n);
    if (b.size() < from + size) return false;
    out->pixels.assign(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + size));
    return true;
}

// 150 x 7 samples of 8 or 16 bits as in Picture16, gray + alpha, written to a
// PAM and through ImageMagick to PNG for OpenImageIO.
bool GrayAlphaPng(bool wide, const std::string &png) {
    const flttest::Wide planar = Picture16(2);
    const std::string pam = flttest::TempFilePath("interop_ga.pam");
    std::string head = "P7\nWIDTH 150\nHEIGHT 7\nDEPTH 2\nMAXVAL " + std::string(wide ? "65535" : "255") +
                       "\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n";
    Bytes out(head.begin(), head.end());
    for (int32_t y = 6; y >= 0; --y)
        for (int32_t x = 0; x < 150; ++x)
            for (int32_t c = 0; c < 2; ++c) {
                const uint16_t v = planar[static_cast<size_t>((c * 7 + y) * 150 + x)];
                if (wide) out.push_back(static_cast<uint8_t>(v >> 8));
                // A wide sample adds its low byte after the high one; a narrow sample is the high
                // byte alone, so 386 becomes 1, 130 or just 1.
                out.push_back(static_cast<uint8_t>(wide ? v : v >> 8));
            }
    // ImageMagick runs only if the PAM was written, and the PAM is removed whatever the outcome.
    const bool made = flttest::WriteFileBytes(pam, out) && Run("convert-im6.q16 '" + pam + "' '" + png + "'");
    std::remove(pam.c_str());
    return made;
}

TEST(LoaderInterop, PlanesBeyondOnePerByteLoadAsNetpbmAndImageMagickReadThem) {
    if (!Have("sgitopnm") || !Have("pamdepth") || !Have("convert-im6.q16"))
        GTEST_SKIP() << "netpbm and ImageMagick are needed";
    // Only two of the eight writers need oiiotool, so its absence does not skip the rest.
    const bool oiio = Have("oiiotool");
    const std::string png = flttest::TempFilePath("interop_ga.png");
    const std::string sgi = flttest::TempFilePath("interop_planes.sgi");
    const std::string pam = flttest::TempFilePath("interop_planes.pam");
    // One kind of SGI file: its planes, its sample size and who writes it. Every file is then
    // loaded at all three depths.
    struct PlaneWriter {
        const char *what;
        int32_t z;
        bool wide;
        int storage;  // own writer: 0 verbatim, 1 RLE; -1 OpenImageIO (verbatim)
    };
    const PlaneWriter writers[] = {
        {"OpenImageIO gray + alpha, 8 bits", 2, false, -1}, {"OpenImageIO gray + alpha, 16 bits", 2, true, -1},
        {"own gray + alpha RLE, 8 bits", 2, false, 1},      {"own gray + alpha RLE, 16 bits", 2, true, 1},
        {"own gray + alpha verbatim, 8 bits", 2, false, 0}, {"own 5 planes RLE", 5, false, 1},
        {"own 6 planes verbatim, 16 bits", 6, true, 0},     {"own 6 planes RLE, 16 bits", 6, true, 1},
    };
    long compared = 0;
    for (const PlaneWriter &w : writers) {
        SCOPED_TRACE(w.what);
        if (w.storage < 0) {
            if (!oiio) continue;  // counted below: the skip is reported
            ASSERT_TRUE(GrayAlphaPng(w.wide, png));
            // The option leaves gray unmultiplied by alpha. The 8-bit case names its sample type;
            // the wide one keeps that of the PNG.
            ASSERT_TRUE(::Run("oiiotool --iconfig oiio:UnassociatedAlpha 1 '" + png + "'" +
                            (w.wide ? "" : " -d uint8") + " -o '" + sgi + "'"));
        } else if (w.wide) {
            const flttest::SgiHeaderFields f = flttest::SgiFields16(150, 7, w.z, w.storage == 1);
            const flttest::Wide planar = Picture16(w.z);
            ASSERT_TRUE(flttest::WriteFileBytes(sgi, w.storage == 1 ? flttest::SgiRle16(f, planar)
                                                                    : flttest::SgiVerbatim16(f, planar)));
        } else {
            const flttest::SgiHeaderFields f = flttest::SgiFields(150, 7, w.z, w.storage == 1);
            const Bytes planar = flttest::PatternPlanar(150, 7, w.z);
            ASSERT_TRUE(flttest::WriteFileBytes(sgi, w.storage == 1 ? flttest::SgiRle(f, planar)
                                                                    : flttest::SgiVerbatim(f, planar)));
        }
        const Bytes file = flttest::ReadFileBytes(sgi);
        ASSERT_GE(file.size(), 512u);
        // Confirms that the file has the planes the case is about, since a writer could have
        // dropped the alpha or expanded gray to colour.
        ASSERT_EQ(file[10] << 8 | file[11], w.z) << "planes";
        ASSERT_EQ(file[3], w.wide ? 2 : 1) << "bytes per sample";
        Bytes netpbm;  // every plane, interleaved
        ASSERT_TRUE(NetpbmRounded(sgi, w.z, &netpbm));
        Pnm magick;  // ImageMagick reads gray + alpha as gray and refuses more planes
        // The conversion runs only for 8-bit gray + alpha, and its output is parsed only if it
        // succeeded. For every other file this is false, as the check below expects.
        const bool magickReads = w.z == 2 && !w.wide && ::Run("convert-im6.q16 '" + sgi + "' '" + pam + "'") &&
                                 ParsePam(flttest::ReadFileBytes(pam), &magick);
        EXPECT_EQ(magickReads, w.z == 2 && !w.wide);
        for (int32_t depth : {8, 24, 32}) {
            const int32_t n = depth / 8;
            const std::string what = std::to_string(depth) + " bits";
            Pnm ours;
            ASSERT_TRUE(LoadTopDown(sgi, &ours, depth)) << what;
            // Netpbm's data has z bytes per pixel and the loader's n. For the 1050 pixels here, a
            // load at 24 bits must give 3150 bytes whatever the file's planes.
            ASSERT_EQ(ours.pixels.size(), netpbm.size() / static_cast<size_t>(w.z) * static_cast<size_t>(n)) << what;
            // For each byte of a loaded pixel, the plane of the file it should come from.
            const std::vector<int32_t> planes = flttest::LoadedPlanes(w.z, n);
            // The second count covers only bytes that come from plane 0, held against the first
            // sample of ImageMagick's pixel. It stays 0 when ImageMagick was not asked.
            long apart = 0, magickApart = 0;
            for (size_t i = 0; i < ours.pixels.size(); ++i) {
                // At 24 bits, i = 7 is byte 1 of pixel 2; in a file of five planes its counterpart
                // is netpbm's byte 2 * 5 + planes[1].
                const size_t pixel = i / static_cast<size_t>(n), c = i % static_cast<size_t>(n);
                apart += ours.pixels[i] != netpbm[pixel * static_cast<size_t>(w.z) + static_cast<size_t>(planes[c])];
                // ImageMagick's gray: its three colour samples.
                if (magickReads && planes[c] == 0)
                    magickApart += ours.pixels[i] != magick.pixels[pixel * static_cast<size_t>(magick.n)];
            }
            EXPECT_EQ(apart, 0) << what << ": samples other than netpbm's";
            EXPECT_EQ(magickApart, 0) << what << ": gray samples other than ImageMagick's";
            ++compared;
        }
    }
    std::remove(png.c_str());
    std::remove(sgi.c_str());
    std::remove(pam.c_str());
    // Placed last so that the other writers are tested first; a failure among them still counts as
    // a failure, not as a skip.
    if (!oiio) GTEST_SKIP() << "OpenImageIO (oiiotool) is not installed: its files were left out";
    // Eight writers at three depths each make 24, so a round lost on the way does not go
    // unnoticed.
    EXPECT_EQ(compared, 24);
}

}  // namespace
