// What a few hostile bytes may cost flthost: memory bounded by the picture
// whatever a length field claims, and streams read no further than the
// file they can hold.
#include <gtest/gtest.h>

#include "support/flthost_support.h"

namespace {

using namespace flthost_test;

class FlthostLimitsTest : public ScratchTest {};

// A PNG that stops just after a chunk header claiming `length` bytes: the
// signature, a 1 x 1 IHDR and 9 bytes of the claimed chunk.
std::string ChunkBomb(const char *type, uint32_t length) {
    std::string png = PngFile(1, 1, 8, 0, std::string(2, '\0'));
    png.resize(8 + 25);  // signature and IHDR
    png += {char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
    return png + type + "abcdefghi";
}

constexpr uint64_t kMiB = 1024 * 1024;

TEST_F(FlthostLimitsTest, AChunkLongerThanTheFileFailsAtOnceAsTruncated) {
    for (const char *type : {"tEXt", "zTXt", "iTXt", "sCAL", "pCAL", "sPLT", "iCCP", "eXIf"}) {
        for (uint32_t length : {0x7FFFFFFFu, 0x40000000u}) {
            SCOPED_TRACE(std::string(type) + " of " + std::to_string(length));
            const std::string bomb = Put("bomb.png", ChunkBomb(type, length));
            for (const char *command : {"save", "view"}) {
                std::vector<std::string> args{command, bomb};
                if (*command == 's') args.push_back(Path("out.sgi"));
                RunResult run = FltMeasured(args);
                EXPECT_EQ(run.status, 1) << run.err;
                EXPECT_NE(run.err.find("truncated PNG: the " + std::string(type) +
                                       " chunk runs past the end of the file"),
                          std::string::npos)
                    << run.err;
                // 2 GiB before; a few MiB now.
                ASSERT_GT(run.peakBytes, 0u) << "the system gave no figure for the child";
                EXPECT_LT(run.peakBytes, 64 * kMiB) << command;
            }
            EXPECT_FALSE(fs::exists(Path("out.sgi")));
        }
    }
}

TEST_F(FlthostLimitsTest, ABatchOfBombsStaysSmall) {
    fs::create_directories(dir_ / "in");
    for (int i = 0; i < 16; ++i)
        Put("in/bomb" + std::to_string(i) + ".png", ChunkBomb(i % 2 ? "zTXt" : "tEXt", 0x7FFFFFFFu));
    RunResult run = FltMeasured({"convert", "-q", Path("in"), "-o", Path("out")});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("16 of 16 files failed"), std::string::npos) << run.err;
    EXPECT_LT(run.peakBytes, 1024 * kMiB);
}

TEST_F(FlthostLimitsTest, ChunksFlthostDoesNotUseAreSkippedUnread) {
    // A whole, valid 12 MiB text chunk: more than the reader keeps of any
    // chunk, so it must be skipped, not refused.
    std::string text = "Comment";
    text += '\0';
    text += std::string(12 * kMiB, 'x');
    const std::string body = "tEXt" + text;
    uint32_t crc = 0xFFFFFFFFu;
    for (char c : body) {
        crc ^= static_cast<uint8_t>(c);
        for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    crc ^= 0xFFFFFFFFu;
    auto be32 = [](uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    Image gray{2, 1, 1, {7, 200}};
    const std::string chunk = be32(static_cast<uint32_t>(text.size())) + body + be32(crc);
    RunResult run =
        FltMeasured({"save", Put("big.png", EncodePngStored(gray, 0, "", chunk)), Path("out.sgi")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(LoadPam(Path("out.sgi")), gray);
    EXPECT_LT(run.peakBytes, 64 * kMiB);
}

// An interlaced PNG decodes into a store of every row; a save, which takes
// the rows once per channel, reads them from there rather than keeping
// them a second time: its peak stays within a fraction of the image above
// the same picture's save from a plain PNG. Also when the store spills to
// a temporary file, where the last pass's rows must reach it too.
TEST_F(FlthostLimitsTest, AnInterlacedPngIsKeptOnceForASave) {
    const Image picture = TestPicture(2048, 2048, 4, 5);  // 16 MiB of rows
    const std::string plain = Put("plain.png", EncodePngStored(picture, 6));
    const std::string interlaced = Put("adam7.png", EncodePngStored(picture, 6, "", "", true));
    RunResult flat = FltMeasured({"save", plain, Path("plain.sgi")});
    RunResult adam7 = FltMeasured({"save", interlaced, Path("adam7.sgi")});
    ASSERT_EQ(flat.status, 0) << flat.err;
    ASSERT_EQ(adam7.status, 0) << adam7.err;
    ASSERT_GT(flat.peakBytes, 0u) << "the system gave no figure for the child";
    EXPECT_EQ(ReadFile(Path("adam7.sgi")), ReadFile(Path("plain.sgi")));
    EXPECT_LT(adam7.peakBytes, flat.peakBytes + 8 * kMiB);
    SetEnvironment("FLTHOST_ROW_MEMORY", "1K");
    RunResult spilled = Flt({"save", interlaced, Path("spilled.sgi")});
    SetEnvironment("FLTHOST_ROW_MEMORY", "");
    ASSERT_EQ(spilled.status, 0) << spilled.err;
    EXPECT_EQ(ReadFile(Path("spilled.sgi")), ReadFile(Path("plain.sgi")));
}

// A stream is read no further than its header allows: info reads only the
// header, load and save stop once the input passes the largest file an
// image of its header's size can be. Nothing stays on the disk.
TEST_F(FlthostLimitsTest, StreamsAreReadNoFurtherThanTheirHeaderAllows) {
    const Image picture = TestPicture(40, 6, 3);
    const std::string sgi = EncodeSgiVerbatim(picture);
    fs::create_directories(dir_ / "tmp");
    struct Case {
        std::vector<std::string> args;
        std::string input;  // standard input's bytes, then `zeros` zero bytes
        uint64_t zeros;
        const char *error;  // "" for success
    } cases[] = {
        // 512 + 40 x 6 x 3
        {{"load", "-", Path("out.png")}, sgi, 4 * kMiB, "it goes on past 1232 bytes"},
        // 12 bytes of header, the raster and 64 KiB of trailing space
        {{"save", "-", Path("out.sgi")}, EncodePnm(picture), 4 * kMiB, "it goes on past 66268 bytes"},
        // twice the filtered rows and 64 MiB of other chunks
        {{"save", "-", Path("out.sgi")}, EncodePngStored(picture, 2), 65 * kMiB,
         "it goes on past 67110316 bytes"},
        {{"info", "-"}, sgi, 4 * kMiB, ""},
        {{"load", "-", Path("out.png")}, sgi, 0, ""},
        {{"save", "-", Path("out.sgi")}, EncodePnm(picture), 64 * 1024, ""},
#if !defined(_WIN32)
        {{"info", "/dev/zero"}, "", 0, "not an SGI image"},
        {{"load", "/dev/zero", Path("out.png")}, "", 0, "not an SGI image"},
        {{"save", "/dev/zero", Path("out.sgi")}, "", 0, "not a PNG, PAM, PPM, PGM or PBM file"},
#endif
    };
#if defined(_WIN32)
    SetEnvironmentVariableA("TMP", Path("tmp").c_str());
#else
    setenv("TMPDIR", Path("tmp").c_str(), 1);
    setenv("FLTHOST_TEMPORARIES", "named", 1);
#endif
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " of " + std::to_string(c.input.size()));
        fs::remove(Path("out.png"));
        fs::remove(Path("out.sgi"));
        std::string input;
        if (!c.input.empty()) {
            input = Put("stdin", c.input);
            fs::resize_file(input, c.input.size() + c.zeros);  // sparse
        }
        RunResult run = Flt(c.args, input);
        if (*c.error) {
            EXPECT_EQ(run.status, 1);
            EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
            EXPECT_FALSE(fs::exists(Path("out.png")) || fs::exists(Path("out.sgi")));
        } else {
            EXPECT_EQ(run.status, 0) << run.err;
        }
        EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    }
#if defined(_WIN32)
    SetEnvironmentVariableA("TMP", nullptr);
#else
    unsetenv("TMPDIR");
    unsetenv("FLTHOST_TEMPORARIES");
#endif
}

}  // namespace
