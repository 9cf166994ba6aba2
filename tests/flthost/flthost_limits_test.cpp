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
                RunResult run = Flt(args);
                EXPECT_EQ(run.status, 1) << run.err;
                EXPECT_NE(run.err.find("truncated PNG: the " + std::string(type) +
                                       " chunk runs past the end of the file"),
                          std::string::npos)
                    << run.err;
                // 2 GiB before; a few MiB now.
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
    RunResult run = Flt({"convert", "-q", Path("in"), "-o", Path("out")});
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
    RunResult run = Flt({"save", Put("big.png", EncodePngStored(gray, 0, "", chunk)), Path("out.sgi")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(LoadPam(Path("out.sgi")), gray);
    EXPECT_LT(run.peakBytes, 64 * kMiB);
}

}  // namespace
