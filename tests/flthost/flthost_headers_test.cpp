// flthost on hostile headers: every size is checked before anything is
// sized from it, so a few header bytes claiming a huge image are refused
// at once, under a memory limit too, and a batch goes on past them.
#include <gtest/gtest.h>

#include "support/flthost_support.h"

namespace {

using namespace flthost_test;

// Runs flthost on files whose headers claim impossible sizes or sample formats, and checks that
// each is refused by name with the reason. The helpers below patch the size fields of tiny valid
// PNG and SGI files, while the netpbm cases are written out as text. One table of cases feeds both
// tests: the first gives each file to its own load or save, the second puts them all into a single
// convert between two good pictures. Both go through Limited, so an allocation sized from a header
// would hit the memory cap.
class FlthostHeadersTest : public ScratchTest {
protected:
    // Natively under `ulimit -v`, so that sizing anything from the header
    // (gigabytes here) fails the run instead of passing slowly. Sanitizers
    // reserve terabytes of shadow memory and cannot run so limited.
    RunResult Limited(const std::vector<std::string> &args) const {
#if defined(_WIN32) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        return Flt(args);
#else
        // The word after the script becomes $0, so the shell execs flthost with the remaining
        // words as its arguments, unsplit. The limit is in KiB, about 1.5 GB, and && keeps flthost
        // from running without it.
        std::vector<std::string> line{"-c", "ulimit -v 1500000 && exec \"$0\" \"$@\"",
                                      FLTHOST_PATH};
        line.insert(line.end(), args.begin(), args.end());
        return RunProgram("/bin/sh", line, dir_);
#endif
    }
};

uint32_t Crc32(const std::string &bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (char c : bytes) {
        // The cast keeps bytes from 0x80 up from being sign-extended into the upper 24 bits of the
        // CRC.
        crc ^= static_cast<uint8_t>(c);
        for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc ^ 0xFFFFFFFFu;
}

// A 1-bit gray PNG whose IHDR claims width x height; its one IDAT is tiny.
std::string PngClaiming(uint32_t width, uint32_t height) {
    std::string png = EncodePngStored(Image{1, 1, 1, {0}}, 0);
    auto put32 = [&](size_t at, uint32_t v) {
        // Big-endian, as PNG stores numbers: 40000 is 0x9C40 and becomes 00 00 9C 40.
        for (size_t i = 0; i < 4; ++i) png[at + i] = static_cast<char>(v >> (24 - 8 * i));
    };
    put32(16, width);
    put32(20, height);
    png[24] = 1;  // bit depth
    // The CRC covers the chunk type and its 13 data bytes, 17 from offset 12, and is stored right
    // after them at 29. It must come after the edits above, or the file would be refused as
    // damaged and not for its size.
    put32(29, Crc32(png.substr(12, 17)));
    return png;
}

// The SGI header has no checksum, so patching its big-endian 16-bit fields is enough. Values must
// fit 16 bits: 40000 is stored as 9C 40. The pixel data stays that of a 2 x 2 gray image.
std::string SgiClaiming(int width, int height, int channels) {
    std::string sgi = EncodeSgiVerbatim(TestPicture(2, 2, 1));
    auto put16 = [&](size_t at, int v) {
        sgi[at] = static_cast<char>(v >> 8);
        sgi[at + 1] = static_cast<char>(v);
    };
    put16(6, width);
    put16(8, height);
    put16(10, channels);
    return sgi;
}

struct Hostile {
    const char *name;
    std::string bytes;
    // Every one of these must appear in the error output.
    std::vector<std::string> says;
};

// The sizes sit at the edges: 0, 32768 (one past the limit) and 2147483648 (one more than a signed
// 32-bit int holds).
std::vector<Hostile> HostileHeaders() {
    const std::string pam = "P7\nWIDTH 1\nHEIGHT 1\nDEPTH ";
    return {
        {"huge.pam", "P7\nWIDTH 999999999\nHEIGHT 1\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
         {"999999999 x 1 pixels", "at most 32767 x 32767"}},
        {"huge.pgm", "P5\n999999999 1\n65535\n", {"999999999 x 1 pixels", "at most 32767"}},
        {"huge-plain.pgm", "P2\n999999999 999999999\n65535\n1 2 3\n",
         {"999999999 x 999999999 pixels", "at most 32767"}},
        {"width0.ppm", "P6\n0 1\n255\n", {"0 x 1 pixels", "1 to 32767 pixels a side"}},
        {"height0.pam", "P7\nWIDTH 1\nHEIGHT 0\nDEPTH 1\nMAXVAL 255\nENDHDR\n",
         {"1 x 0 pixels", "1 to 32767"}},
        {"width32768.pgm", "P5\n32768 1\n255\n", {"32768 x 1 pixels", "at most 32767"}},
        {"height2-31.pgm", "P5\n1 2147483648\n255\n", {"1 x 2147483648 pixels", "at most 32767"}},
        {"width2-31.pbm", "P4\n2147483648 1\n", {"2147483648 x 1 pixels", "at most 32767"}},
        {"depth0.pam", pam + "0\nMAXVAL 255\nENDHDR\n", {"DEPTH 0", "1 to 4 channels"}},
        {"depth5.pam", pam + "5\nMAXVAL 255\nENDHDR\nabcde", {"DEPTH 5", "1 to 4 channels"}},
        {"maxval0.pgm", "P5\n1 1\n0\na", {"maxval 0", "1 to 65535"}},
        {"maxval65536.pam", pam + "1\nMAXVAL 65536\nENDHDR\nab", {"MAXVAL 65536", "1 to 65535"}},
        {"lineart.png", PngClaiming(40000, 8000), {"40000 x 8000 pixels", "at most 32767"}},
        {"wide.sgi", SgiClaiming(40000, 2, 1), {"40000 x 2 pixels", "1 to 32767 pixels a side"}},
    };
}

TEST_F(FlthostHeadersTest, ImpossibleSizesAreRefusedAtOnce) {
    for (const Hostile &c : HostileHeaders()) {
        SCOPED_TRACE(c.name);
        // The extension picks the direction: SGI files are loaded to PNG, the others saved as SGI.
        const bool sgi = std::string(c.name).find(".sgi") != std::string::npos;
        const std::string in = Put(c.name, c.bytes);
        const std::string out = Path(sgi ? "t.png" : "t.sgi");
        RunResult run = Limited({sgi ? "load" : "save", in, out});
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find(in + ": "), std::string::npos) << run.err;
        for (const std::string &text : c.says)
            EXPECT_NE(run.err.find(text), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    }
}

TEST_F(FlthostHeadersTest, ABatchGoesOnPastThem) {
    Image picture = TestPicture(21, 5, 3);
    std::vector<std::string> args{"convert", "-j", "2", Put("before.ppm", EncodePnm(picture))};
    const std::vector<Hostile> hostile = HostileHeaders();
    for (const Hostile &c : hostile) args.push_back(Put(c.name, c.bytes));
    args.push_back(Put("after.pam", EncodePnm(picture, true)));
    args.insert(args.end(), {"-o", Path("out")});
    RunResult run = Limited(args);
    EXPECT_EQ(run.status, 1) << run.err;
    // With the 14 cases above this reads "14 of 16 files failed"; the two extra are the good
    // pictures.
    EXPECT_NE(run.err.find(std::to_string(hostile.size()) + " of " +
                           std::to_string(hostile.size() + 2) + " files failed"),
              std::string::npos)
        << run.err;
    for (const Hostile &c : hostile) EXPECT_NE(run.err.find(c.name), std::string::npos) << c.name;
    // The good files stand first and last, so the second shows that the batch carried on after the
    // refusals.
    EXPECT_EQ(LoadPam(Path("out/before.sgi")), picture);
    EXPECT_EQ(LoadPam(Path("out/after.sgi")), picture);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

}  // namespace
