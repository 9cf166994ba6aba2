// The RLE row encoder: its exact packet choices, and pack-then-decode over
// many rows with the worst-case size bound.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "filter/rle.h"
#include "platform/platform.h"
#include "sgiflt.h"
#include "support/cpu_paths.h"
#include "support/sgi_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// "05 07", with "127x05" for 127 samples of 05.
Bytes Parse(const std::string &text) {
    Bytes out;
    std::istringstream in(text);
    std::string tok;
    while (in >> tok) {
        // A token splits at its x: a decimal count before it, one hexadecimal sample after it. So
        // 127x05 gives 127 bytes of 5, while a bare 10 gives one byte of 16.
        size_t x = tok.find('x');
        unsigned long count = 1;
        if (x != std::string::npos) {
            count = std::stoul(tok.substr(0, x));
            tok = tok.substr(x + 1);
        }
        out.insert(out.end(), count, static_cast<uint8_t>(std::stoul(tok, nullptr, 16)));
    }
    return out;
}

// Packs one row into a buffer filled with EE and cuts it to the length the encoder returned. The
// size 2 * samples + 1 allows two bytes per sample and leaves a real address for an empty row. A
// negative result is recorded as a failure and becomes an empty packing, since a function that
// returns a value cannot use the ASSERT macros.
Bytes Pack(const Bytes &row) {
    Bytes packed(2 * row.size() + 1, 0xEE);
    const int32_t n = FltPackRleRow(row.data(), static_cast<int32_t>(row.size()), packed.data());
    EXPECT_GE(n, 0);
    packed.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return packed;
}

// A row and the one packing accepted for it. Several packings can decode to the same samples, so
// the round trips below could not pin these choices down.
struct Case {
    Bytes row;
    Bytes packed;
};

// Samples that each differ from their neighbours.
Bytes Alternating(int count) {
    Bytes b;
    // Odd positions hold 22, so the 128th sample (index 127) is 22, the lone literal in the
    // expected 81 22.
    for (int i = 0; i < count; ++i) b.push_back(static_cast<uint8_t>(i & 1 ? 0x22 : 0x11));
    return b;
}

Bytes Cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(RleEncode, PacksExactlyAsTheTablesSay) {
    std::vector<Case> cases = {
        {{}, {}},
        {Parse("05"), Parse("01 05")},
        {Parse("05 05"), Parse("02 05")},
        {Parse("05 07"), Parse("82 05 07")},
        {Parse("05 05 05"), Parse("03 05")},
        {Parse("05 05 07"), Parse("83 05 05 07")},
        {Parse("05 07 07"), Parse("01 05 02 07")},
        {Parse("05 07 09"), Parse("83 05 07 09")},
        {Parse("01 01 01 01"), Parse("04 01")},
        {Parse("05 05 07 07"), Parse("84 05 05 07 07")},
        {Parse("05 05 07 09"), Parse("84 05 05 07 09")},
        {Parse("05 07 07 09"), Parse("01 05 83 07 07 09")},
        {Parse("05 07 07 07 09"), Parse("01 05 03 07 81 09")},
        {Parse("05 05 07 07 07"), Parse("02 05 03 07")},
        {Parse("05 07 09 09 09 09"), Parse("82 05 07 04 09")},
        {Parse("05 07 05 07 05 07"), Parse("86 05 07 05 07 05 07")},
        {Parse("09 09 09 05 05 07"), Parse("03 09 83 05 05 07")},
        {Parse("09 09 09 05 05 07 07 07"), Parse("03 09 82 05 05 03 07")},
        {Parse("01 02 02 03 04 04 04"), Parse("01 01 83 02 02 03 03 04")},
        {Parse("05 07 09 09 04 04 04"), Parse("84 05 07 09 09 03 04")},
        {Parse("01 02 03 03 03 03 03 03 02 01"), Parse("82 01 02 06 03 82 02 01")},
        // Long stretches.
        {Parse("126x05"), Parse("7E 05")},
        {Parse("127x05"), Parse("7F 05")},
        {Parse("128x05"), Parse("7F 05 81 05")},
        {Parse("129x05"), Parse("7F 05 02 05")},
        {Parse("130x05"), Parse("7F 05 03 05")},
        {Parse("254x05"), Parse("7F 05 7F 05")},
        {Parse("255x05"), Parse("7F 05 7F 05 81 05")},
        {Parse("256x05"), Parse("7F 05 7F 05 02 05")},
        {Parse("127x05 07"), Parse("7F 05 81 07")},
        {Parse("128x05 07"), Parse("7F 05 82 05 07")},
        {Parse("129x05 07"), Parse("7F 05 83 05 05 07")},
        {Parse("128x05 07 07 07"), Parse("7F 05 81 05 03 07")},
        {Parse("129x05 07 07 07"), Parse("7F 05 02 05 03 07")},
        {Parse("129x05 07 09 09 09"), Parse("7F 05 83 05 05 07 03 09")},
        // Literal stretches: 127 fill one packet, the 128th opens another.
        {Alternating(127), Cat(Parse("FF"), Alternating(127))},
        {Alternating(128), Cat(Cat(Parse("FF"), Alternating(127)), Parse("81 22"))},
    };
    // The size bound's witness: 00 01 01 02 03 ... 80 packs to 133 bytes.
    Bytes bound = Parse("00 01");
    // The pair 01 01 right after 00 makes the encoder store 00 as a run of one; everything after
    // it is literal.
    for (int v = 1; v <= 0x80; ++v) bound.push_back(static_cast<uint8_t>(v));
    Bytes boundPacked = Parse("01 00 FF 01");
    // The first literal holds 01 and then 01 to 7E, 127 samples, which fills a packet; 7F and 80
    // need a second one. That makes 2 + 128 + 3 = 133 bytes.
    for (int v = 1; v <= 0x7E; ++v) boundPacked.push_back(static_cast<uint8_t>(v));
    boundPacked = Cat(boundPacked, Parse("82 7F 80"));
    ASSERT_EQ(bound.size(), 130u);
    ASSERT_EQ(boundPacked.size(), 133u);
    cases.push_back({bound, boundPacked});

    for (const Case &c : cases) {
        EXPECT_EQ(flttest::HexText(Pack(c.row)), flttest::HexText(c.packed)) << "row " << flttest::HexText(c.row);
    }
}

TEST(RleEncode, LiteralBufferFailureIsNoMemory) {
    const Bytes row = Parse("05 07 09");
    Bytes packed(8, 0xEE);
    // The first heap request from here on fails. The encoder must report it before it writes any
    // output, which the untouched EE bytes confirm.
    plat::HeapFailNth(1);
    EXPECT_EQ(FltPackRleRow(row.data(), 3, packed.data()), FLT_ERR_NO_MEMORY);
    plat::HeapFailNth(0);
    EXPECT_EQ(packed, Bytes(8, 0xEE));
    // A row of one sample takes its buffer too; only an empty row needs none.
    plat::HeapFailNth(1);
    EXPECT_EQ(FltPackRleRow(row.data(), 1, packed.data()), FLT_ERR_NO_MEMORY);
    EXPECT_EQ(packed, Bytes(8, 0xEE));
    // The armed failure outlives the empty row, which asks for no memory, so the one-sample call
    // after it receives the failure.
    plat::HeapFailNth(1);
    EXPECT_EQ(FltPackRleRow(row.data(), 0, packed.data()), 0);
    EXPECT_EQ(FltPackRleRow(row.data(), 1, packed.data()), -1);
    plat::HeapFailNth(0);
    EXPECT_EQ(FltPackRleRow(row.data(), 1, packed.data()), 2);
}

// Deterministic on every platform, unlike the standard distributions.
struct Rng {
    uint64_t state;
    uint32_t Next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // Dropping the low 33 bits leaves a value below 2^31. The low bits of a generator of this
        // kind repeat after short periods.
        return static_cast<uint32_t>(state >> 33);
    }
    uint32_t Below(uint32_t n) { return Next() % n; }
};

// Checks one row: every packet well formed (counts 1..127, no zero count),
// the packets tile the packed row, the decoder gives the row back, and the
// length stays within the bound.
void CheckRoundTrip(const Bytes &row) {
    // A failed ASSERT leaves this function alone, so a caller that loops has to test
    // HasFatalFailure to stop.
    const int32_t w = static_cast<int32_t>(row.size());
    const Bytes packed = Pack(row);
    const int64_t n = static_cast<int64_t>(packed.size());
    ASSERT_LE(n, sgi::RleMaxPacked(w)) << flttest::HexText(row);
    if (w >= 4) {
        // One byte per sample, one more for a run of one, and one header per literal packet begun.
        // For 130 samples that is 130 + 1 + 255 / 127 = 133, the size of the witness row above.
        ASSERT_LE(n, w + 1 + (w - 1 + 126) / 127);
    }
    ASSERT_LE(n, 2 * static_cast<int64_t>(w));

    size_t p = 0;
    size_t samples = 0;
    while (p < packed.size()) {
        const uint8_t k = packed[p] & 0x7F;
        ASSERT_NE(k, 0) << "zero count at " << p << " in " << flttest::HexText(packed);
        const bool literal = packed[p] & 0x80;
        // A literal takes its header and k samples; a run takes two bytes whatever its count. A
        // last packet that claims more bytes than remain leaves p past the end, and the check
        // after the loop catches that.
        p += literal ? 1 + k : 2;
        samples += k;
    }
    ASSERT_EQ(p, packed.size()) << flttest::HexText(packed);
    ASSERT_EQ(samples, row.size());

    Bytes out(row.size() + 1, 0xEE);
    const int32_t got = FltRleDecodeRow(packed.data(), static_cast<int32_t>(n), out.data(), w);
    ASSERT_EQ(got, w) << flttest::HexText(row);
    out.resize(row.size());
    ASSERT_EQ(out, row) << "packed " << flttest::HexText(packed);
}

TEST(RleEncode, EveryShortRowOverThreeValuesRoundTrips) {
    // Exhaustive up to 9 samples: every arrangement of stretches of 1, 2, 3+.
    for (int w = 0; w <= 9; ++w) {
        // There are 3 to the power w rows: 19683 at nine samples, and a single empty row at zero.
        int total = 1;
        for (int i = 0; i < w; ++i) total *= 3;
        for (int code = 0; code < total; ++code) {
            Bytes row;
            // The base-3 digits of code become the samples, lowest digit first: code 5 at width 3
            // gives 2 1 0.
            for (int i = 0, c = code; i < w; ++i, c /= 3) row.push_back(static_cast<uint8_t>(c % 3));
            CheckRoundTrip(row);
            if (HasFatalFailure()) return;
        }
    }
}

TEST(RleEncode, SeededRandomRowsRoundTripWithinTheBound) {
    flttest::OnEveryPath([&] {
        static const int kStretches[] = {1, 1, 1, 2, 2, 3, 4, 126, 127, 128, 129, 130, 253, 254, 255, 256, 257};
        constexpr int kNumStretches = sizeof kStretches / sizeof kStretches[0];
        for (uint64_t seed = 1; seed <= 3000; ++seed) {
            Rng rng{seed};
            Bytes row;
            // The seed picks the kind of row and also starts the generator, so the number in the
            // trace is enough to rebuild a failing row.
            const uint32_t kind = seed % 4;
            const uint32_t target = rng.Below(1200);
            uint8_t last = 0;
            while (row.size() < target) {
                switch (kind) {
                case 0:  // noise
                    row.push_back(static_cast<uint8_t>(rng.Next()));
                    break;
                case 1: {  // stretches of the lengths around each boundary
                    const int len = kStretches[rng.Below(kNumStretches)];
                    // The new value is 1 to 3 above the last, modulo 256, so it always differs and
                    // two stretches never merge into one of an unplanned length.
                    const uint8_t v = static_cast<uint8_t>(last + 1 + rng.Below(3));
                    row.insert(row.end(), static_cast<size_t>(len), v);
                    last = v;
                    break;
                }
                case 2:  // two values: many pairs and short stretches
                    row.push_back(static_cast<uint8_t>(rng.Below(2)));
                    break;
                default: {  // mixes: noise, short and long stretches
                    // With four values, neighbouring stretches can share one and merge into
                    // lengths outside the table. The row is not cut at target, so it may end up to
                    // 256 samples beyond it.
                    const int len = rng.Below(2) ? kStretches[rng.Below(kNumStretches)]
                                                 : static_cast<int>(1 + rng.Below(5));
                    row.insert(row.end(), static_cast<size_t>(len), static_cast<uint8_t>(rng.Below(4)));
                    break;
                }
                }
            }
            SCOPED_TRACE("seed " + std::to_string(seed));
            CheckRoundTrip(row);
            if (HasFatalFailure()) return;
        }
    });
}

}  // namespace
