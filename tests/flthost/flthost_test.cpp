// flthost as a user runs it: a process with arguments, files in and out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#endif

#include "support/flthost_support.h"
#include "support/hostile_cases.h"

namespace {

using namespace flthost_test;

class FlthostTest : public ScratchTest {};

Image Pixels(int width, int channels, std::vector<uint8_t> samples) {
    return Image{width, static_cast<int>(samples.size()) / (width * channels), channels,
                 std::move(samples)};
}

TEST_F(FlthostTest, InfoDescribesEachFile) {
    std::string gray = Put("gray.sgi", EncodeSgiVerbatim(TestPicture(5, 3, 1)));
    std::string rgba = Put("rgba.sgi", EncodeSgiVerbatim(TestPicture(300, 2, 4)));
    std::string rle = Path("rle.sgi");
    ASSERT_EQ(Flt({"save", Put("in.ppm", EncodePnm(TestPicture(7, 9, 3))), rle, "--rle"}).status, 0);

    RunResult run = Flt({"info", gray, rgba, rle});
    EXPECT_EQ(run.status, 0) << run.err;
    std::string expected = gray + ": 5 x 3, 8 bits per pixel, verbatim, 1 channel, 1 byte per sample\n" +
                           rgba + ": 300 x 2, 32 bits per pixel, verbatim, 4 channels, 1 byte per sample\n" +
                           rle + ": 7 x 9, 24 bits per pixel, RLE, 3 channels, 1 byte per sample\n";
    std::string out = run.out;
    out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
    EXPECT_EQ(out, expected);
}

TEST_F(FlthostTest, LoadGivesTheFilePixelsTopRowFirst) {
    for (int channels : {1, 3, 4}) {
        SCOPED_TRACE(channels);
        Image picture = TestPicture(300, 6, channels, channels);
        EXPECT_EQ(LoadPam(Put("in.sgi", EncodeSgiVerbatim(picture))), picture);
    }
}

TEST_F(FlthostTest, LoadConvertsToWhatTheOutputHolds) {
    // Pure red, green and blue, the last half transparent.
    Image rgba = Pixels(3, 4, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 128});
    Image gray = Pixels(2, 1, {9, 200});
    struct Case {
        const Image *image;
        const char *out;
        Image expected;
    } cases[] = {
        {&rgba, "x.ppm", Pixels(3, 3, {255, 0, 0, 0, 255, 0, 0, 0, 255})},
        {&rgba, "x.pgm", Pixels(3, 1, {76, 150, 29})},  // Rec. 601 luma
        {&rgba, "x.pam", rgba},
        {&gray, "x.ppm", Pixels(2, 3, {9, 9, 9, 200, 200, 200})},
        {&gray, "x.pam", gray},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.out) + " from " + std::to_string(c.image->channels));
        RunResult run = Flt({"load", Put("in.sgi", EncodeSgiVerbatim(*c.image)), Path(c.out)});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(DecodePnm(ReadFile(Path(c.out))), c.expected);
    }
}

TEST_F(FlthostTest, LoadToDashWritesPamOnStandardOutput) {
    Image picture = TestPicture(20, 4, 3);
    RunResult run = Flt({"load", Put("in.sgi", EncodeSgiVerbatim(picture)), "-"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(DecodePnm(run.out), picture);
}

TEST_F(FlthostTest, SaveWritesTheSgiLayoutAndRoundTrips) {
    for (int channels : {1, 3, 4}) {
        Image picture = TestPicture(301, 5, channels, channels + 10);
        std::string in = Put("in.pam", EncodePnm(picture, true));
        for (bool rle : {false, true}) {
            SCOPED_TRACE(std::to_string(channels) + (rle ? " rle" : " verbatim"));
            std::string sgi = Path(rle ? "rle.sgi" : "verbatim.sgi");
            std::vector<std::string> args{"save", in, sgi};
            if (rle) args.push_back("--rle");
            RunResult run = Flt(args);
            ASSERT_EQ(run.status, 0) << run.err;
            if (!rle) {
                EXPECT_EQ(ReadFile(sgi), EncodeSgiVerbatim(picture));
            }
            EXPECT_EQ(LoadPam(sgi), picture);
        }
    }
}

TEST_F(FlthostTest, SaveConvertsToTheDepthAsked) {
    Image rgba = Pixels(3, 4, {255, 0, 0, 10, 0, 255, 0, 20, 0, 0, 255, 255});
    Image grayAlpha = Pixels(2, 2, {9, 100, 200, 255});
    Image gray = Pixels(2, 1, {9, 200});
    Image rgb = Pixels(1, 3, {10, 20, 30});
    struct Case {
        const Image *image;
        const char *bpp;  // "" for the default
        Image expected;
    } cases[] = {
        {&rgba, "8", Pixels(3, 1, {76, 150, 29})},
        {&rgba, "24", Pixels(3, 3, {255, 0, 0, 0, 255, 0, 0, 0, 255})},
        {&rgba, "", rgba},
        {&grayAlpha, "", Pixels(2, 4, {9, 9, 9, 100, 200, 200, 200, 255})},
        {&grayAlpha, "8", gray},
        {&gray, "24", Pixels(2, 3, {9, 9, 9, 200, 200, 200})},
        {&gray, "32", Pixels(2, 4, {9, 9, 9, 255, 200, 200, 200, 255})},
        {&rgb, "32", Pixels(1, 4, {10, 20, 30, 255})},
        {&rgb, "8", Pixels(1, 1, {18})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.image->channels) + " to bpp '" + c.bpp + "'");
        std::vector<std::string> args{"save", Put("in.pam", EncodePnm(*c.image, true)),
                                      Path("out.sgi"), "--rle"};
        if (*c.bpp) args.insert(args.end(), {"--bpp", c.bpp});
        RunResult run = Flt(args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(LoadPam(Path("out.sgi")), c.expected);
    }
}

TEST_F(FlthostTest, SaveReadsPlainPnmWithOtherMaxvals) {
    // 16-bit samples scale to 8 bits with rounding.
    std::string ppm = "P6\n# a comment\n2 1\n65535\n";
    for (int v : {0, 0x8080, 0xFFFF, 0x0101, 0x7F7F, 0x1234}) ppm += {char(v >> 8), char(v & 255)};
    RunResult run = Flt({"save", Put("in.ppm", ppm), Path("out.sgi")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(LoadPam(Path("out.sgi")), Pixels(2, 3, {0, 128, 255, 1, 127, 18}));
}

// Every netpbm input: plain PBM, PGM and PPM, binary PBM, PAM tuple types.
TEST_F(FlthostTest, SaveReadsEveryNetpbmFormat) {
    const std::string pam = "P7\nWIDTH 2\nHEIGHT 1\nDEPTH ";
    struct Case {
        const char *name;
        std::string bytes;
        Image expected;
    } cases[] = {
        {"plain.pbm", "P1\n# a comment\n3 2\n010\n1 1 0\n", Pixels(3, 1, {255, 0, 255, 0, 0, 255})},
        // Digits need no space between them; a comment may come anywhere.
        {"packed.pbm", "P1 4 1 01# x\n10", Pixels(4, 1, {255, 0, 0, 255})},
        {"plain.pgm", "P2\n3 1\n15\n0 15 7\n", Pixels(3, 1, {0, 255, 119})},
        {"wide.pgm", "P2 3 1 65535 0 65535 32896", Pixels(3, 1, {0, 255, 128})},
        {"plain.ppm", "P3\n2 1\n255\n1 2 3\n250 251 252\n", Pixels(2, 3, {1, 2, 3, 250, 251, 252})},
        // 10 pixels a row: two bytes, the last six bits padding (set here).
        {"binary.pbm", std::string("P4\n10 2\n\xA0\x7F\x00\x80", 12),
         Pixels(10, 1, {0, 255, 0, 255, 255, 255, 255, 255, 255, 0,
                        255, 255, 255, 255, 255, 255, 255, 255, 0, 255})},
        {"bw.pam", pam + "1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n" + std::string("\1\0", 2),
         Pixels(2, 1, {255, 0})},
        {"bwa.pam", pam + "2\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE_ALPHA\nENDHDR\n" + std::string("\1\1\0\0", 4),
         Pixels(2, 4, {255, 255, 255, 255, 0, 0, 0, 0})},
        {"untyped.pam", pam + "3\nMAXVAL 255\nENDHDR\nabcdef", Pixels(2, 3, {'a', 'b', 'c', 'd', 'e', 'f'})},
        {"trailing.ppm", "P6 1 1 255 xyz\n\n", Pixels(1, 3, {'x', 'y', 'z'})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult run = Flt({"save", Put(c.name, c.bytes), Path("out.sgi")});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(LoadPam(Path("out.sgi")), c.expected);
    }
}

TEST_F(FlthostTest, SaveRefusesWhatItCannotTakeWhole) {
    const std::string pam = "P7\nWIDTH 1\nHEIGHT 1\nDEPTH ";
    const std::string ppm = "P6\n1 1\n255\nabc";
    struct Case {
        const char *name;
        std::string bytes;
        const char *says;
    } cases[] = {
        {"cmyk.pam", pam + "4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\nabcd", "TUPLTYPE CMYK is not supported"},
        {"odd.pam", pam + "3\nMAXVAL 255\nTUPLTYPE LAB\nENDHDR\nabc", "TUPLTYPE LAB is not supported"},
        {"joined.pam", pam + "3\nMAXVAL 255\nTUPLTYPE RGB\nTUPLTYPE X\nENDHDR\nabc",
         "TUPLTYPE RGB X is not supported"},
        {"deep.pam", pam + "4\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\nabcd", "TUPLTYPE RGB needs DEPTH 3"},
        {"two.ppm", ppm + ppm, "holds more than one image"},
        {"two.pam", pam + "1\nMAXVAL 255\nENDHDR\na" + pam + "1\nMAXVAL 255\nENDHDR\nb",
         "holds more than one image"},
        {"two.pgm", "P2 1 1 255 7\nP2 1 1 255 8\n", "holds more than one image"},
        {"bad.pbm", "P1 2 1 0 2", "not 0 or 1"},
        {"short.pgm", "P2 2 2 255 1 2 3", "ends before its last row"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult run = Flt({"save", Put(c.name, c.bytes), Path("t.sgi")});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(std::string(c.name) + ": "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(Path("t.sgi")));
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    }
}

// Headers as netpbm reads them: a comment anywhere, inside a number too,
// counts as one space; a PAM needs WIDTH, HEIGHT, DEPTH and MAXVAL; a plain
// sample above the maxval is refused. Where netpbm is installed, pamfile
// and pamtopnm (which reads the raster) agree on every case.
TEST_F(FlthostTest, HeadersAreReadByNetpbmsRules) {
    const std::string pam = "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\n";
    struct Case {
        const char *name;
        std::string bytes;
        std::vector<uint8_t> samples;  // gray, 3 x 2 or 2 x 1; empty: refused
        const char *says;              // the refusal's words, or what pamfile says
    } cases[] = {
        {"in-token.pgm", "P5\n#c\n3#c\n 2\n255\nabcdef", {'a', 'b', 'c', 'd', 'e', 'f'}, "3 by 2"},
        {"glued.pgm", "P5 3 2 255# c\nabcdef", {'a', 'b', 'c', 'd', 'e', 'f'}, "3 by 2"},
        {"plain.pgm", "P2 3#w\n2 9 1 2#s\n3 4 5 6\n", {28, 57, 85, 113, 142, 170}, "3 by 2"},
        {"comment.pam", "P7\n# made here\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\nab",
         {'a', 'b'}, "2 by 1"},
        {"no-maxval.pam", pam + "ENDHDR\nab", {}, "no MAXVAL line"},
        {"no-width.pam", "P7\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\nab", {}, "no WIDTH line"},
        {"above.pgm", "P2 2 1 100 50 101\n", {}, "above the maxval 100"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = Put(c.name, c.bytes);
        RunResult run = Flt({"save", in, Path("out.sgi")});
        if (c.samples.empty()) {
            EXPECT_EQ(run.status, 1);
            EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        } else {
            ASSERT_EQ(run.status, 0) << run.err;
            const int width = c.samples.size() == 6 ? 3 : 2;
            EXPECT_EQ(LoadPam(Path("out.sgi")), Pixels(width, 1, c.samples));
        }
#if !defined(_WIN32)
        if (!fs::exists("/usr/bin/pamfile") || !fs::exists("/usr/bin/pamtopnm")) continue;
        const std::string said = Path("netpbm.txt");
        const int status = std::system(("/usr/bin/pamfile '" + in + "' > '" + said +
                                        "' 2>&1 && /usr/bin/pamtopnm '" + in + "' 2>&1 >/dev/null")
                                           .c_str());
        EXPECT_EQ(status == 0, !c.samples.empty()) << ReadFile(said);
        if (!c.samples.empty()) {
            EXPECT_NE(ReadFile(said).find(c.says), std::string::npos) << ReadFile(said);
        }
#endif
    }
}

// Both builds read and write PNG through libpng, pixel for pixel: a PNG made here is saved as SGI, loaded back to PNG, and that
// PNG saved again.
TEST_F(FlthostTest, PngToSgiToPngKeepsEveryPixel) {
    Image gray = TestPicture(70, 9, 1, 3);
    Image rgb = TestPicture(70, 9, 3, 4);
    Image rgba = TestPicture(70, 9, 4, 5);
    Image grayAlpha = Pixels(2, 2, {9, 100, 200, 255});
    Image indices = Pixels(3, 1, {0, 1, 0});
    const std::string palette("\x10\x20\x30\xF0\xE0\xD0", 6);
    struct Case {
        const char *name;
        std::string png;
        Image expected;  // as SGI stores it (gray + alpha becomes RGBA)
    } cases[] = {
        {"gray", EncodePngStored(gray, 0), gray},
        {"rgb", EncodePngStored(rgb, 2), rgb},
        {"rgba", EncodePngStored(rgba, 6), rgba},
        {"gray-alpha", EncodePngStored(grayAlpha, 4), Pixels(2, 4, {9, 9, 9, 100, 200, 200, 200, 255})},
        {"palette", EncodePngStored(indices, 3, palette),
         Pixels(3, 3, {0x10, 0x20, 0x30, 0xF0, 0xE0, 0xD0, 0x10, 0x20, 0x30})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult save = Flt({"save", Put("in.png", c.png), Path("a.sgi"), "--rle"});
        ASSERT_EQ(save.status, 0) << save.err;
        EXPECT_EQ(LoadPam(Path("a.sgi")), c.expected);
        RunResult load = Flt({"load", Path("a.sgi"), Path("out.png")});
        ASSERT_EQ(load.status, 0) << load.err;
        RunResult again = Flt({"save", Path("out.png"), Path("b.sgi")});
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(LoadPam(Path("b.sgi")), c.expected);
    }
}

// Every PNG depth and colour type reaches the SGI file as 8-bit samples the
// same way on both builds, which share libpng: low gray depths scaled up,
// 16-bit samples rounded as (v * 255 + 32895) >> 16 (not cut to v >> 8),
// tRNS as alpha where it is valid and ignored where it is not; Adam7 too.
// Each comes back from the SGI file through PNG unchanged. A damaged IHDR
// is refused.
TEST_F(FlthostTest, PngOfEveryKindBecomesTheSameSamples) {
    auto be16 = [](std::initializer_list<int> values) {
        std::string bytes;
        for (int v : values) bytes += {char(v >> 8), char(v)};
        return bytes;
    };
    const std::string palette("\x10\x20\x30\xF0\xE0\xD0", 6);
    auto trns = [](const std::string &data) {
        // A chunk as EncodePngStored splices it in: length, type, data, CRC.
        std::string body = "tRNS" + data;
        uint32_t crc = 0xFFFFFFFFu;
        for (char c : body) {
            crc ^= static_cast<uint8_t>(c);
            for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
        crc ^= 0xFFFFFFFFu;
        auto n = static_cast<uint32_t>(data.size());
        return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + body +
               std::string{char(crc >> 24), char(crc >> 16), char(crc >> 8), char(crc)};
    };
    Image rgb = TestPicture(11, 9, 3, 6);
    struct Case {
        const char *name;
        std::string png;
        Image expected;
    } cases[] = {
        {"gray-1", PngFile(10, 1, 1, 0, std::string("\0\xB3\x80", 3)),
         Pixels(10, 1, {255, 0, 255, 255, 0, 0, 255, 255, 255, 0})},
        {"gray-2", PngFile(5, 1, 2, 0, std::string("\0\x1B\x40", 3)), Pixels(5, 1, {0, 85, 170, 255, 85})},
        {"gray-4", PngFile(3, 1, 4, 0, std::string("\0\x07\xF0", 3)), Pixels(3, 1, {0, 119, 255})},
        {"gray-16", PngFile(5, 1, 16, 0, std::string(1, '\0') + be16({0, 0x81, 0x12F0, 0x7F80, 0xFFFF})),
         Pixels(5, 1, {0, 1, 19, 127, 255})},
        {"rgb-16", PngFile(2, 1, 16, 2, std::string(1, '\0') +
                                            be16({0x12F0, 0x81, 0xFFFF, 0x7F80, 0, 0x80FF})),
         Pixels(2, 3, {19, 1, 255, 127, 0, 128})},
        {"palette-trns", EncodePngStored(Pixels(3, 1, {0, 1, 0}), 3, palette, trns("\x40")),
         Pixels(3, 4, {0x10, 0x20, 0x30, 0x40, 0xF0, 0xE0, 0xD0, 0xFF, 0x10, 0x20, 0x30, 0x40})},
        // tRNS for RGB holds 6 bytes; a short one is dropped, not alpha.
        {"rgb-bad-trns", EncodePngStored(Pixels(1, 3, {1, 2, 3}), 2, "", trns("\0\x01")),
         Pixels(1, 3, {1, 2, 3})},
        {"adam7-rgb", EncodePngStored(rgb, 2, "", "", true), rgb},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult save = Flt({"save", Put("in.png", c.png), Path("a.sgi"), "--rle"});
        ASSERT_EQ(save.status, 0) << save.err;
        EXPECT_EQ(LoadPam(Path("a.sgi")), c.expected);
        ASSERT_EQ(Flt({"load", Path("a.sgi"), Path("out.png")}).status, 0);
        ASSERT_EQ(Flt({"save", Path("out.png"), Path("b.sgi"), "--rle"}).status, 0);
        EXPECT_EQ(ReadFile(Path("b.sgi")), ReadFile(Path("a.sgi")));
    }
    std::string damaged = EncodePngStored(Pixels(1, 3, {1, 2, 3}), 2);
    damaged[29] = static_cast<char>(damaged[29] ^ 1);  // the IHDR's CRC
    RunResult refused = Flt({"save", Put("damaged.png", damaged), Path("d.sgi")});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("damaged.png"), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(Path("d.sgi")));
}

// --png-level picks zlib's level (libpng writes PNG on both builds); every
// level keeps the pixels.
TEST_F(FlthostTest, PngLevelSetsCompression) {
    Image picture = TestPicture(64, 16, 3, 11);
    std::string sgi = Put("in.sgi", EncodeSgiVerbatim(picture));
    struct Case {
        std::vector<std::string> options;
        int status;
        const char *says;
    } cases[] = {
        {{}, 0, ""},
        {{"--png-level", "0"}, 0, ""},
        {{"--png-level=1"}, 0, ""},
        {{"--png-level", "9"}, 0, ""},
        {{"--png-level", "10"}, 2, "invalid --png-level '10' (use 0 to 9)"},
        {{"--png-level", "-1"}, 2, "invalid --png-level '-1'"},
        {{"--png-level"}, 2, "option '--png-level' needs a value"},
    };
    std::vector<uintmax_t> sizes;
    for (const Case &c : cases) {
        std::vector<std::string> args{"load", sgi, Path("out.png")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        SCOPED_TRACE(args.size() > 3 ? args.back() : "default");
        RunResult run = Flt(args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        if (c.status != 0) continue;
        sizes.push_back(fs::file_size(Path("out.png")));
        ASSERT_EQ(Flt({"save", Path("out.png"), Path("back.sgi")}).status, 0);
        EXPECT_EQ(LoadPam(Path("back.sgi")), picture);
    }
    // Level 0 stores the rows (with a filter byte each); level 9 compresses.
    EXPECT_GT(sizes[1], picture.pixels.size());
    EXPECT_LT(sizes[3], sizes[1]);
    RunResult help = Flt({"--help"});
    EXPECT_NE(help.out.find("--png-level"), std::string::npos) << help.out;
    // The option writes PNG; save takes none.
    EXPECT_EQ(Flt({"save", Put("in.ppm", EncodePnm(picture)), Path("t.sgi"), "--png-level", "1"}).status, 2);
}

// By default a PNG takes the layout its colours allow, as other converters
// write it: 1-bit gray for black and white, a palette (with tRNS for
// alpha) for at most 256 colours, 8 bits a channel otherwise.
TEST_F(FlthostTest, DefaultPngTakesTheLayoutItsColoursAllow) {
    auto colours = [](int count, int channels) {
        Image image{64, 8, channels, {}};
        for (int i = 0; i < 64 * 8; ++i) {
            const int k = i % count;  // colour k: distinct for every k below 512
            const int samples[4] = {k & 255, 40 + 90 * (k >> 8), 200, 255 - 9 * k};
            image.pixels.insert(image.pixels.end(), samples, samples + channels);
        }
        return image;
    };
    Image blackAndWhite = TestPicture(61, 5, 1, 2);
    for (uint8_t &v : blackAndWhite.pixels) v = v & 0x80 ? 255 : 0;
    struct Case {
        const char *name;
        Image picture;
        int colourType;  // IHDR's
        int bitDepth;
        bool tRNS;
    } cases[] = {
        {"black and white", blackAndWhite, 0, 1, false},
        {"gray", TestPicture(61, 5, 1, 3), 0, 8, false},
        {"three colours", colours(3, 3), 3, 2, false},
        {"sixteen colours", colours(16, 3), 3, 4, false},
        {"256 colours", colours(256, 3), 3, 8, false},
        {"257 colours", colours(257, 3), 2, 8, false},
        {"translucent colours", colours(20, 4), 3, 8, true},
        {"noise", TestPicture(61, 40, 3, 4), 2, 8, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult run = Flt({"load", Put("in.sgi", EncodeSgiVerbatim(c.picture)), Path("out.png")});
        ASSERT_EQ(run.status, 0) << run.err;
        std::string png = ReadFile(Path("out.png"));
        ASSERT_GT(png.size(), 26u);
        EXPECT_EQ(png[25], c.colourType);
        EXPECT_EQ(png[24], c.bitDepth);
        EXPECT_EQ(png.find("tRNS") != std::string::npos, c.tRNS);
        ASSERT_EQ(Flt({"save", Path("out.png"), Path("back.sgi")}).status, 0);
        EXPECT_EQ(LoadPam(Path("back.sgi")), c.picture);
    }
    // Any input to PNG takes the same layout.
    RunResult run = Flt({"convert", "--to", "png", Put("three.ppm", EncodePnm(colours(3, 3))),
                         "-o", Path("out")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadFile(Path("out/three.png"))[25], 3);
}

// Inputs that decode only from the top (PNG, interlaced or not, plain PNM
// and SGI through the module) are decoded once for the saver's passes: in memory, or past
// FLTHOST_ROW_MEMORY in a temporary file of which nothing is left, nameless
// or named.
TEST_F(FlthostTest, DecodedRowsAreKeptInMemoryOrInATemporaryFile) {
    Image rgb = TestPicture(37, 19, 3, 7);
    Image rgba = TestPicture(37, 19, 4, 8);
    Image gray = TestPicture(3, 2, 1, 9);  // Adam7 passes with no pixels
    std::string plain = "P3 37 19 255\n";
    for (uint8_t v : rgb.pixels) plain += std::to_string(v) + (v % 7 ? " " : "\n");
    struct Case {
        const char *name;
        std::string bytes;
        const Image *expected;
    } cases[] = {
        {"rgb.png", EncodePngStored(rgb, 2), &rgb},
        {"adam7-rgb.png", EncodePngStored(rgb, 2, "", "", true), &rgb},
        {"adam7-rgba.png", EncodePngStored(rgba, 6, "", "", true), &rgba},
        {"adam7-gray.png", EncodePngStored(gray, 0, "", "", true), &gray},
        {"plain.ppm", plain, &rgb},
        {"rgba.sgi", EncodeSgiVerbatim(rgba), &rgba},
    };
    fs::path temporaries = dir_ / "tmp";
    fs::create_directories(temporaries);
    const char *const kNames[] = {"TMPDIR", "TMP", "TEMP", "FLTHOST_ROW_MEMORY",
                                  "FLTHOST_TEMPORARIES"};
    std::vector<std::string> before;
    for (const char *name : kNames) before.push_back(std::getenv(name) ? std::getenv(name) : "");
    for (const char *name : {"TMPDIR", "TMP", "TEMP"}) SetEnvironment(name, temporaries.string());
    for (const char *limit : {"", "1", "1 named"}) {
        SetEnvironment("FLTHOST_ROW_MEMORY", std::string(limit).substr(0, 1));
        SetEnvironment("FLTHOST_TEMPORARIES", std::strchr(limit, ' ') ? "named" : "");
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " with FLTHOST_ROW_MEMORY='" + limit + "'");
            RunResult run = Flt({"save", Put(c.name, c.bytes), Path("out.sgi"), "--rle"});
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(LoadPam(Path("out.sgi")), *c.expected);
            EXPECT_TRUE(fs::is_empty(temporaries));
        }
    }
    for (size_t i = 0; i < before.size(); ++i) SetEnvironment(kNames[i], before[i]);
}

// A writer that takes the rows once gets them as they decode, kept
// nowhere: with no memory for rows and no folder for a temporary, convert
// and view of such inputs still work, while save (one pass a channel)
// says why it cannot keep them.
TEST_F(FlthostTest, RowsTakenOnceAreNotKept) {
    Image rgb = TestPicture(37, 19, 3, 7);
    std::string plain = "P3 37 19 255\n";
    for (uint8_t v : rgb.pixels) plain += std::to_string(v) + " ";
    const std::pair<const char *, std::string> inputs[] = {{"rgb.png", EncodePngStored(rgb, 2)},
                                                           {"plain.ppm", plain}};
    const char *const kNames[] = {"TMPDIR", "TMP", "TEMP", "FLTHOST_ROW_MEMORY"};
    std::vector<std::string> before;
    for (const char *name : kNames) before.push_back(std::getenv(name) ? std::getenv(name) : "");
    for (const char *name : {"TMPDIR", "TMP", "TEMP"})
        SetEnvironment(name, (dir_ / "missing").string());
    SetEnvironment("FLTHOST_ROW_MEMORY", "1");
    for (const auto &[name, bytes] : inputs) {
        SCOPED_TRACE(name);
        const std::string in = Put(name, bytes);
        RunResult convert = Flt({"convert", in, "--to", "pam", "-o", Path("out")});
        ASSERT_EQ(convert.status, 0) << convert.err;
        const std::string base = std::string(name).substr(0, std::string(name).find('.'));
        EXPECT_EQ(DecodePnm(ReadFile(dir_ / "out" / (base + ".pam"))), rgb);
        RunResult view = Flt({"view", in});
        EXPECT_EQ(view.status, 0) << view.err;
        EXPECT_NE(view.out.find("37 x 19, RGB"), std::string::npos) << view.out;
        RunResult save = Flt({"save", in, Path("out.sgi")});
        EXPECT_NE(save.status, 0);
        EXPECT_NE(save.err.find("cannot create a temporary file for the decoded rows"),
                  std::string::npos)
            << save.err;
    }
    for (size_t i = 0; i < before.size(); ++i) SetEnvironment(kNames[i], before[i]);
}

// Binary rasters are read in blocks of rows (256 KiB): rasters of one
// block and of several, the last one short, and rows that need converting
// make the SGI file of their pixels, the same when another program holds
// the file open for writing; one cut short fails at the row it lacks.
TEST_F(FlthostTest, BinaryRastersReadInBlocks) {
    Image rgb = TestPicture(301, 230, 3, 11);
    Image tall = TestPicture(301, 700, 3, 13);
    Image rgba = TestPicture(160, 130, 4, 12);
    std::string wide = "P6\n301 230\n65535\n", hundred = "P5\n301 230\n100\n";
    for (uint8_t v : rgb.pixels) wide += {char(v), char(255 - v)};
    for (size_t i = 0; i < rgb.pixels.size() / 3; ++i) hundred += char(rgb.pixels[i] % 101);
    std::string bits = "P4 2000 300\n";
    for (size_t i = 0; i < 250 * 300; ++i) bits += char(rgb.pixels[i]);
    struct Case {
        const char *name;
        std::string bytes;
        size_t cut;  // bytes off the end for the short copy
        const Image *expected;
    } cases[] = {
        {"rgb.ppm", EncodePnm(rgb), 1000, &rgb},
        {"tall.ppm", EncodePnm(tall), 1000, &tall},
        {"rgba.pam", EncodePnm(rgba), 160 * 129 * 4, &rgba},
        {"wide.ppm", wide, 301 * 6 + 1, nullptr},
        {"hundred.pgm", hundred, 301 * 229, nullptr},
        {"bits.pbm", bits, 1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = Put(c.name, c.bytes);
        const std::string cut =
            Put(std::string("cut-") + c.name, c.bytes.substr(0, c.bytes.size() - c.cut));
        RunResult run = Flt({"save", in, Path("out.sgi"), "--rle"});
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string expected = ReadFile(Path("out.sgi"));
        run = Flt({"save", cut, Path("short.sgi"), "--rle"});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("the file ends before its last row"), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(Path("short.sgi")));
        if (c.expected) {
            EXPECT_EQ(LoadPam(Path("out.sgi")), *c.expected) << c.name;
        }
        FILE *writer = std::fopen(in.c_str(), "ab");
        ASSERT_NE(writer, nullptr);
        run = Flt({"save", in, Path("out.sgi"), "--rle"});
        std::fclose(writer);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(ReadFile(Path("out.sgi")), expected) << c.name << " held open for writing";
    }
}

// Names with spaces, accents and CJK characters, as UTF-8 arguments: the
// Windows build takes them through its UTF-8 code page.
TEST_F(FlthostTest, NamesWithAnyCharactersLoadAndSave) {
    Image picture = TestPicture(21, 5, 3, 6);
    for (const char *base : {u8"two words", u8"façade ü", u8"图像 テスト", u8"é 目录"}) {
        SCOPED_TRACE(base);
        auto named = [&](const std::string &suffix) { return dir_ / fs::u8path(base + suffix); };
        WriteFile(named(".ppm"), EncodePnm(picture));
        const std::string sgi = named(".sgi").u8string();
        RunResult save = Flt({"save", named(".ppm").u8string(), sgi, "--rle"});
        ASSERT_EQ(save.status, 0) << save.err;
        RunResult info = Flt({"info", sgi});
        EXPECT_EQ(TrimLine(info.out).rfind(sgi + ": 21 x 5, 24 bits per pixel, RLE", 0), 0u)
            << info.out << info.err;
        RunResult load = Flt({"load", sgi, named(".png").u8string()});
        ASSERT_EQ(load.status, 0) << load.err;
        // The SGI file is told from the PNG by its content, and each goes the other way.
        RunResult convert =
            Flt({"convert", named(".png").u8string(), sgi, "-o", named(" dir").u8string()});
        ASSERT_EQ(convert.status, 0) << convert.err;
        EXPECT_TRUE(fs::exists(named(" dir") / fs::u8path(base + std::string(".png"))));
        EXPECT_EQ(LoadPam((named(" dir") / fs::u8path(base + std::string(".sgi"))).u8string()),
                  picture);
    }
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(FlthostTest, ConvertGoesBothWaysAndSummarisesFailures) {
    Image picture = TestPicture(33, 8, 3);
    std::vector<std::string> args{"convert", "-j", "3", "--rle",
                                  Put("a.ppm", EncodePnm(picture)),
                                  Put("b.sgi", EncodeSgiVerbatim(picture)),
                                  Put("broken.sgi", EncodeSgiVerbatim(picture).substr(0, 600)),
                                  Put("a.pam", EncodePnm(picture, true)),  // also out/a.sgi
                                  "-o", Path("out")};
    RunResult run = Flt(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("2 of 4 files failed"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("broken.sgi: read failed"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("a.pam: would overwrite"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("converted"), std::string::npos) << "progress without a terminal";
    EXPECT_EQ(LoadPam(Path("out/a.sgi")), picture);
    EXPECT_TRUE(fs::exists(Path("out/b.png")));
    EXPECT_FALSE(fs::exists(Path("out/broken.png")));
}

// An output that is another file's input in the same batch would destroy
// that input before it is read: the whole batch is refused, each clash
// named, and nothing is written. A file's own input may still be replaced.
TEST_F(FlthostTest, ConvertNeverWritesOverAnotherFilesInput) {
    const Image red{64, 64, 3, std::vector<uint8_t>(64 * 64 * 3, 0)};
    Image blue{32, 32, 3, std::vector<uint8_t>(32 * 32 * 3, 0)};
    Image redPixels = red;
    for (size_t i = 0; i < redPixels.pixels.size(); i += 3) redPixels.pixels[i] = 255;
    for (size_t i = 2; i < blue.pixels.size(); i += 3) blue.pixels[i] = 255;
    fs::create_directories(Path("d"));
    fs::create_directories(Path("e"));
    const std::string png = EncodePngStored(redPixels, 2), sgi = EncodeSgiVerbatim(blue);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> clashes;  // outputs named as clashing
    } cases[] = {
        {{"convert", "-j", "1", Path("d"), "-o", Path("d")}, {Path("d/a.sgi"), Path("d/a.png")}},
        {{"convert", "-j", "2", Path("d"), "-o", Path("d")}, {Path("d/a.sgi"), Path("d/a.png")}},
        // One way only: e/a.sgi from the PNG is the second file's input.
        {{"convert", Path("d/a.png"), Path("e/a.sgi"), "-o", Path("e")}, {Path("e/a.sgi")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2] + " " + c.args.back());
        Put("d/a.png", png);
        Put("d/a.sgi", sgi);
        Put("e/a.sgi", sgi);
        RunResult run = Flt(c.args);
        EXPECT_EQ(run.status, 1);
        for (const std::string &clash : c.clashes)
            EXPECT_NE(run.err.find(clash + ": would write over"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("nothing was written"), std::string::npos) << run.err;
        EXPECT_EQ(ReadFile(Path("d/a.png")), png);
        EXPECT_EQ(ReadFile(Path("d/a.sgi")), sgi);
        EXPECT_EQ(ReadFile(Path("e/a.sgi")), sgi);
    }
    // Each file onto its own input: a recompression in place.
    fs::remove(Path("d/a.png"));
    RunResult inPlace = Flt({"convert", "-q", "--to", "sgi", "--rle", Path("d"), "-o", Path("d")});
    ASSERT_EQ(inPlace.status, 0) << inPlace.err;
    EXPECT_EQ(LoadPam(Path("d/a.sgi")), blue);
    EXPECT_NE(ReadFile(Path("d/a.sgi")), sgi);
}

// A folder given to convert stands for its image files; -r takes its
// folders' too and mirrors the tree under -o. A summary line ends the run
// unless -q; -v says what each file read and wrote.
TEST_F(FlthostTest, ConvertTakesFoldersAndMirrorsTheirTree) {
    Image picture = TestPicture(33, 8, 3);
    fs::create_directories(Path("tree/sub/deeper"));
    Put("tree/a.ppm", EncodePnm(picture));
    Put("tree/notes.txt", "not an image");
    Put("tree/sub/b.sgi", EncodeSgiVerbatim(picture));
    Put("tree/sub/deeper/c.pam", EncodePnm(picture, true));
    RunResult deep = Flt({"convert", "-r", "-v", Path("tree"), "-o", Path("out")});
    ASSERT_EQ(deep.status, 0) << deep.err;
    EXPECT_EQ(LoadPam(Path("out/a.sgi")), picture);
    EXPECT_TRUE(fs::exists(Path("out/sub/b.png")));
    EXPECT_EQ(LoadPam(Path("out/sub/deeper/c.sgi")), picture);
    EXPECT_FALSE(fs::exists(Path("out/notes.sgi")));
    EXPECT_NE(deep.err.find("3 of 3 files done"), std::string::npos) << deep.err;
    EXPECT_NE(deep.err.find("b.sgi (33 x 8, 3 channels), wrote "), std::string::npos)
        << deep.err;

    RunResult flat = Flt({"convert", Path("tree"), "-o", Path("flat")});
    ASSERT_EQ(flat.status, 0) << flat.err;
    EXPECT_TRUE(fs::exists(Path("flat/a.sgi")));
    EXPECT_FALSE(fs::exists(Path("flat/sub")) || fs::exists(Path("flat/b.png")));
    EXPECT_NE(flat.err.find("1 of 1 files done"), std::string::npos) << flat.err;
    EXPECT_EQ(flat.err.find("read "), std::string::npos) << flat.err;

    RunResult quiet = Flt({"convert", "-q", "-r", Path("tree"), "-o", Path("quiet")});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
}

// Every way to fail: a message naming the file and the reason, a non-zero
// exit, and nothing left behind.
TEST_F(FlthostTest, EachFailureNamesFileAndReasonExitsNonZeroAndLeavesNothing) {
    Image picture = TestPicture(50, 20, 3);
    std::string good = Put("good.sgi", EncodeSgiVerbatim(picture));
    std::string truncated = Put("truncated.sgi", EncodeSgiVerbatim(picture).substr(0, 1500));
    std::string tiny = Put("tiny.sgi", EncodeSgiVerbatim(picture).substr(0, 100));
    std::string notSgi = Put("text.sgi", std::string(600, 'x'));
    std::string ppm = Put("in.ppm", EncodePnm(picture));
    std::string shortPpm = Put("short.ppm", EncodePnm(picture).substr(0, 1000));
    std::string missing = Path("missing.sgi");
    std::string noDir = Path("no-such-dir/out.pam");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> says;  // each must appear in the message
    } cases[] = {
        {{"load", truncated, Path("t.pam")}, 1, {"truncated.sgi: ", "truncated", "FLT_ERR_FILE_READ"}},
        {{"load", tiny, Path("t.pam")}, 1, {"tiny.sgi: ", "shorter than the 512-byte header"}},
        {{"info", notSgi}, 1, {"text.sgi: ", "not an SGI image", "FLT_ERR_FILE_FORMAT"}},
        {{"load", notSgi, Path("t.pam")}, 1, {"text.sgi: ", "not an SGI image"}},
        {{"info", missing}, 1, {"missing.sgi: ", "cannot open"}},
        {{"load", missing, Path("t.pam")}, 1, {"missing.sgi: ", "cannot open"}},
        {{"save", Path("missing.ppm"), Path("t.sgi")}, 1, {"missing.ppm: "}},
        {{"load", good, noDir}, 1, {"out.pam: ", "cannot create"}},
        {{"save", ppm, Path("no-such-dir/out.sgi")}, 1, {"out.sgi: ", "No such file or directory"}},
        {{"save", shortPpm, Path("t.sgi"), "--rle"}, 1, {"short.ppm: ", "ends before its last row"}},
        {{"load", good, Path("t.txt")}, 1, {"t.txt: ", "output format"}},
        {{"load", "--frobnicate", good, Path("t.pam")}, 2, {"unrecognized option '--frobnicate'", "--help"}},
        {{"save", ppm, Path("t.sgi"), "--bpp", "16"}, 2, {"invalid --bpp '16'"}},
        {{"convert", ppm, "-j", "0", "-o", Path("o")}, 2, {"invalid job count '0'"}},
        // Each command lists what it writes.
        {{"load", good, Path("t.pam"), "--to", "jpg"}, 2, {"invalid --to 'jpg' (use png, pam, ppm or pgm)"}},
        {{"convert", ppm, "--to", "jpg", "-o", Path("o")}, 2, {"invalid --to 'jpg' (use sgi, png, pam, ppm or pgm)"}},
        {{"convert", ppm}, 2, {"no output directory"}},
        {{"convert", "-", "-o", Path("o")}, 2, {"standard input has no name"}},
        {{"load", good}, 2, {"load: give one SGI file and one output"}},
        {{"frobnicate"}, 2, {"unknown command 'frobnicate'"}},
        {{}, 2, {"Usage: flthost"}},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &arg : c.args) line += " " + arg;
        SCOPED_TRACE(line);
        RunResult run = Flt(c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        for (const std::string &text : c.says)
            EXPECT_NE(run.err.find(text), std::string::npos) << run.err;
        EXPECT_TRUE(run.out.empty()) << run.out;
        EXPECT_FALSE(fs::exists(Path("t.pam")) || fs::exists(Path("t.sgi")) ||
                     fs::exists(Path("t.txt")));
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    }
}

// A damaged RLE row ends a load with one line naming the file and the row's
// fault, whatever the output, and leaves nothing behind.
TEST_F(FlthostTest, DamagedRleRowsAreNamed) {
    std::vector<hostile::Case> cases;
    hostile::AddRowDamageCases(cases);
    ASSERT_FALSE(cases.empty());
    for (const hostile::Case &c : cases) {
        for (const char *out : {"t.png", "t.pam"}) {
            SCOPED_TRACE(c.name + " to " + out);
            const std::string sgi = Put("damaged.sgi", std::string(c.file.begin(), c.file.end()));
            RunResult run = Flt({"load", sgi, Path(out)});
            EXPECT_EQ(run.status, 1);
            const std::string head = "flthost: " + sgi + ": " + c.damage;
            EXPECT_EQ(run.err.substr(0, head.size()), head) << run.err;
            EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
            EXPECT_TRUE(run.out.empty()) << run.out;
            EXPECT_FALSE(fs::exists(Path(out)));
            EXPECT_EQ(Leftovers(), std::vector<std::string>{});
        }
    }
}

TEST_F(FlthostTest, HelpAndVersionGoToStandardOutput) {
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--help"}, {"load", "--help"}, {"--version"}}) {
        RunResult run = Flt(args);
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(run.err.empty());
        EXPECT_EQ(run.out.rfind("flthost", 0) == 0 || run.out.rfind("Usage: flthost", 0) == 0, true)
            << run.out;
    }
}

// Every command's output is checked: where standard output is a full
// disk, each fails in the system's words instead of exiting 0.
TEST_F(FlthostTest, LostStandardOutputFailsEveryCommand) {
#if defined(_WIN32)
    // Wine: a Linux device, and the system's words for it.
    const std::string full = "Z:\\dev\\full", words = "write failed: Disk full";
#else
    const std::string full = "/dev/full", words = "write failed: No space left on device";
#endif
#if !defined(_WIN32)
    if (!fs::exists(full)) GTEST_SKIP() << "no " << full;
#endif
    const std::string sgi = Put("in.sgi", EncodeSgiVerbatim(TestPicture(40, 6, 3)));
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"info", sgi}, {"--help"}, {"load", "--help"}, {"--version"},
          {"view", sgi}, {"load", sgi, "-"}, {"save", sgi, "-"}}) {
        SCOPED_TRACE(args[0] + " " + args.back());
        RunResult run = FltTo(full, args);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(words), std::string::npos) << run.err;
        // One message, not one per layer that saw it.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
}

// A save whose writes fail says why in the system's words where the
// system gives some, and plain "write failed" where it gives none: never a
// guess at a full disk. Natively the writes fail under a file size limit
// and through tests/support/failing_writes.c; under Wine under a size limit
// that tests/CMakeLists.txt sets for this test alone (Wine's words for it).
TEST_F(FlthostTest, AFailedSaveSaysWhatTheSystemSaid) {
    struct Case {
        const char *name;
        const char *failing;  // FAILING_WRITES, or null for the size limit
        std::string words;
    };
    std::vector<Case> cases;
#if defined(_WIN32)
    if (!std::getenv("FLTHOST_TEST_FILE_LIMIT")) GTEST_SKIP() << "no file size limit on this run";
    cases = {{"size limit", nullptr, "write failed: General failure"}};
#else
    cases = {{"size limit", nullptr, "write failed: File too large"},
             {"device error", "eio", "write failed: Input/output error"},
             {"nothing stored, no error", "none", "write failed (FLT_ERR_FILE_WRITE)"}};
#endif
    // 256 KiB in, 1 MiB out: under a 512 KiB limit only the output fails.
    const std::string pgm = Put("in.pgm", EncodePnm(TestPicture(512, 512, 1)));
    const std::string out = Path("out.sgi");
    for (const Case &c : cases) {
        for (bool rle : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (rle ? ", RLE" : ", verbatim"));
            std::vector<std::string> args{"save", pgm, out, "--bpp", "32"};
            if (rle) args.push_back("--rle");
#if defined(_WIN32)
            RunResult run = Flt(args);
#else
            rlimit old{};
            getrlimit(RLIMIT_FSIZE, &old);
            struct sigaction ignore {}, previous {};
            ignore.sa_handler = SIG_IGN;
            const char *asan = std::getenv("ASAN_OPTIONS");
            const std::string asanBefore = asan ? asan : "";
            if (!c.failing) {
                rlimit limit{512 * 1024, old.rlim_max};
                setrlimit(RLIMIT_FSIZE, &limit);
                sigaction(SIGXFSZ, &ignore, &previous);  // ignored, flthost's writes fail
            } else {
                setenv("LD_PRELOAD", FAILING_WRITES_PATH, 1);
                setenv("FAILING_WRITES", c.failing, 1);
                // Under AddressSanitizer its runtime no longer comes first.
                setenv("ASAN_OPTIONS", (asanBefore + ":verify_asan_link_order=0").c_str(), 1);
            }
            RunResult run = Flt(args);
            if (!c.failing) {
                setrlimit(RLIMIT_FSIZE, &old);
                sigaction(SIGXFSZ, &previous, nullptr);
            } else {
                unsetenv("LD_PRELOAD");
                unsetenv("FAILING_WRITES");
                if (asan) setenv("ASAN_OPTIONS", asanBefore.c_str(), 1);
                else unsetenv("ASAN_OPTIONS");
            }
#endif
            EXPECT_EQ(run.status, 1);
            // One line (CRLF on Windows).
            EXPECT_EQ(run.err.substr(0, run.err.find_first_of("\r\n")),
                      "flthost: " + out + ": " + c.words);
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
            EXPECT_FALSE(fs::exists(out));
            EXPECT_EQ(Leftovers(), std::vector<std::string>{});
        }
    }
}

#if !defined(_WIN32)
// The dynamic loader must not search the folder flthost is started from: a
// file there named like one of its libraries would be loaded (here it is
// not even an ELF file, and the old build refused to start).
TEST_F(FlthostTest, StartsInAFolderHoldingFilesNamedLikeItsLibraries) {
    for (const char *name : {"libsgiflt.so.0", "libpng16.so.16", "libz.so.1", "libstdc++.so.6",
                             "libgcc_s.so.1", "libm.so.6", "libc.so.6"})
        Put(name, "not a library");
    RunResult run = RunProgram("/bin/sh", {"-c", "cd \"$0\" && exec \"$1\" --version",
                                           dir_.string(), FLTHOST_PATH}, dir_);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind("flthost", 0), 0u) << run.out;
}
#endif

// The example host (examples/host_example.c), run as a host of its own, agrees with flthost.
TEST_F(FlthostTest, HostExampleAgreesWithFlthost) {
    std::string sample = std::string(SGIFLT_SOURCE_DIR) + "/samples/sample.sgi";
    RunResult example = RunProgram(SiblingProgram("host_example"), {sample}, dir_);
    ASSERT_EQ(example.status, 0) << example.err;
    RunResult info = Flt({"info", sample});
    // flthost's line goes on with what the module's answer does not carry,
    // and names the storage as its options do.
    std::string firstLine = example.out.substr(0, example.out.find('\n'));
    if (size_t at = firstLine.find("Run Length"); at != std::string::npos)
        firstLine.replace(at, 10, "RLE");
    EXPECT_EQ(TrimLine(info.out).rfind(TrimLine(firstLine) + ", 3 channels, 1 byte per sample", 0), 0u)
        << info.out;

    Image pixels = LoadPam(sample);
    double sum = 0;
    for (uint8_t v : pixels.pixels) sum += v;
    char expected[64];
    std::snprintf(expected, sizeof expected, "%d rows, mean sample %.3f", pixels.height,
                  sum / static_cast<double>(pixels.pixels.size()));
    EXPECT_NE(example.out.find(expected), std::string::npos) << example.out;
}

}  // namespace
