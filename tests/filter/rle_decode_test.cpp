// The RLE row decoder: the packet rules, and its bounds on hostile rows
// (it never reads past the packed length nor writes past the width, and
// samples a row does not yield read as 0), and its answer: the samples the
// packets give, or width + 1 when they would give more.
#include <gtest/gtest.h>

#include <string>

#include "filter/rle.h"
#include "support/cpu_paths.h"
#include "support/sgi_fixture.h"

namespace {

using flttest::Bytes;
using flttest::HexBytes;
using flttest::HexText;

constexpr uint8_t kCanary = 0xEE;

struct Case {
    const char *packed;
    int32_t width;
    const char *row;  // all `width` samples afterwards
    int32_t yielded;  // the answer: width + 1 for packets that give too many
};

TEST(RleDecodeRow, FollowsThePacketRulesWithinItsBounds) {
    flttest::OnEveryPath([&] {
        const Case cases[] = {
            {"03 41 00", 3, "41 41 41", 3},
            {"82 10 20 00", 2, "10 20", 2},
            {"00 7F 02 41 00", 2, "41 41", 2},  // a zero count skips the byte after it
            {"80 02 41 00", 2, "41 41", 2},     // 0x80 skips only itself
            {"02 41 05", 2, "41 41", 2},        // a count in the last position is ignored
            {"05", 2, "00 00", 0},
            {"", 2, "00 00", 0},
            {"02 41", 2, "41 41", 2},           // no terminator needed
            {"01 41 00 00 01 42 00", 3, "41 42 00", 2},  // a zero count does not end the row
            // Bounds: cut at the width, literals cut at the packed end, the rest 0.
            {"05 41 00", 3, "41 41 41", 4},
            {"84 01 02 03 04 00", 2, "01 02", 3},
            {"02 41 02 42 02 43 00", 3, "41 41 42", 4},
            {"85 01 02", 4, "01 02 00 00", 5},
            {"84 01 02", 4, "01 02 00 00", 2},
            {"01 41 00", 4, "41 00 00 00", 1},
            {"03 41 00", 0, "", 1},
            // After the width only a zero count (or none) may follow; what
            // comes after that zero is not looked at.
            {"82 10 20 01 30 00", 2, "10 20", 3},
            {"82 10 20 00 01 30", 2, "10 20", 2},
            {"82 10 20 80 01 30", 2, "10 20", 2},
            {"82 10 20 01", 2, "10 20", 2},
            {"00 00", 0, "", 0},
            {"7F 09 00", 127, nullptr, 127},
        };
        for (const Case &c : cases) {
            // Exactly `length` bytes on the heap, so an over-read shows under ASan.
            const Bytes packed = HexBytes(c.packed);
            const Bytes expected = c.row ? HexBytes(c.row) : Bytes(127, 0x09);
            Bytes row(static_cast<size_t>(c.width) + 8, kCanary);
            const int32_t got = FltRleDecodeRow(packed.data(), static_cast<int32_t>(packed.size()),
                                                row.data(), c.width);
            EXPECT_EQ(got, c.yielded) << c.packed;
            EXPECT_EQ(HexText(Bytes(row.begin(), row.begin() + c.width)), HexText(expected)) << c.packed;
            EXPECT_EQ(Bytes(row.begin() + c.width, row.end()), Bytes(8, kCanary))
                << c.packed << ": wrote past the width";
        }
    });
}

TEST(RleDecodeRow, ZeroFillsOverOldContent) {
    const Bytes packed = HexBytes("81 07 00");
    Bytes row(5, 0x33);
    EXPECT_EQ(FltRleDecodeRow(packed.data(), 3, row.data(), 5), 1);
    EXPECT_EQ(HexText(row), "07 00 00 00 00");
}

TEST(RleDecodeRow, ExpandsWhatAnotherWriterPacked) {
    flttest::OnEveryPath([&] {
        // Runs and literals longer than one packet, as other writers split them.
        Bytes samples(300, 0x5A);
        for (int i = 0; i < 200; ++i) samples.push_back(static_cast<uint8_t>(i * 13));
        samples.insert(samples.end(), {1, 1, 2, 3, 3, 3});
        const int32_t w = static_cast<int32_t>(samples.size());
        const Bytes packed = flttest::PackRow(samples.data(), w);
        Bytes row(samples.size(), kCanary);
        EXPECT_EQ(FltRleDecodeRow(packed.data(), static_cast<int32_t>(packed.size()), row.data(), w), w);
        EXPECT_EQ(row, samples);
    });
}

// Two-byte samples: the same rules in big-endian words.
TEST(RleDecodeRow16, FollowsThePacketRulesInWords) {
    const Case cases[] = {
        {"00 03 12 34 00 00", 3, "12 34 12 34 12 34", 3},
        {"00 82 10 20 30 40 00 00", 2, "10 20 30 40", 2},
        {"FF 82 10 20 30 40", 2, "10 20 30 40", 2},          // the count word's high byte is ignored
        {"00 00 7F 7F 00 02 41 42", 2, "41 42 41 42", 2},    // a zero count skips the word after it
        {"00 80 00 02 41 42", 2, "41 42 41 42", 2},          // 0x80 skips only itself
        {"00 02 41 42 00 05", 2, "41 42 41 42", 2},          // a count word last is ignored
        {"00 02 41 42 00", 2, "41 42 41 42", 2},             // an odd last byte is no word
        {"00 05", 2, "00 00 00 00", 0},
        {"00 02 41", 2, "00 00 00 00", 0},                   // a run without its whole value
        {"", 2, "00 00 00 00", 0},
        {"00 05 41 42 00 00", 3, "41 42 41 42 41 42", 4},    // cut at the width
        {"00 84 01 02 03 04", 3, "01 02 03 04 00 00", 4},    // cut at both ends
        {"00 83 01 02 03 04", 3, "01 02 03 04 00 00", 2},    // cut at the packed end
        {"00 82 01 02 03 04 01 01 05 06", 2, "01 02 03 04", 3},  // a packet after the width
        {"00 82 01 02 03 04 00 00 00 01 05 06", 2, "01 02 03 04", 2},  // ended by its zero
        {"00 81 01", 2, "00 00 00 00", 0},
        {"00 01 41 42 00 00 00 00 00 01 43 44", 3, "41 42 43 44 00 00", 2},  // a zero count does not end the row
        {"00 03 41 42", 0, "", 1},
    };
    for (const Case &c : cases) {
        const Bytes packed = HexBytes(c.packed);
        const Bytes expected = HexBytes(c.row);
        Bytes row(2 * static_cast<size_t>(c.width) + 8, kCanary);
        const int32_t got = sgi::RleDecodeRow16(packed.data(), static_cast<int32_t>(packed.size()),
                                              row.data(), c.width);
        EXPECT_EQ(got, c.yielded) << c.packed;
        EXPECT_EQ(HexText(Bytes(row.begin(), row.begin() + 2 * c.width)), HexText(expected)) << c.packed;
        EXPECT_EQ(Bytes(row.begin() + 2 * c.width, row.end()), Bytes(8, kCanary))
            << c.packed << ": wrote past the width";
    }
}

TEST(RleDecodeRow16, ExpandsWhatAnotherWriterPackedAcrossPacketLimits) {
    flttest::Wide samples(300, 0x5A5B);
    for (int i = 0; i < 200; ++i) samples.push_back(static_cast<uint16_t>(i * 1237));
    samples.insert(samples.end(), {1, 1, 2, 3, 3, 3});
    const int32_t w = static_cast<int32_t>(samples.size());
    for (bool terminate : {true, false}) {
        const Bytes packed = flttest::PackRow16(samples.data(), w, terminate);
        Bytes row(2 * samples.size(), kCanary);
        EXPECT_EQ(sgi::RleDecodeRow16(packed.data(), static_cast<int32_t>(packed.size()), row.data(), w), w);
        for (size_t i = 0; i < samples.size(); ++i)
            ASSERT_EQ(row[2 * i] << 8 | row[2 * i + 1], samples[i]) << "sample " << i;
    }
}

}  // namespace
