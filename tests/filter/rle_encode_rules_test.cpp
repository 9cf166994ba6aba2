// The encoder against a sample-by-sample transcription of its packing rules
// (the four cases a to d, then the row end). The encoder itself works a
// stretch at a time, so the two share no code; they must agree on every
// byte of every row.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "filter/rle.h"
#include "support/cpu_paths.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes PackByTheRules(const Bytes &s) {
    const size_t w = s.size();
    Bytes out, lit;
    if (w == 0) return out;
    if (w == 1) return {1, s[0]};
    auto run = [&out](int32_t k, uint8_t v) {
        out.push_back(static_cast<uint8_t>(k));
        out.push_back(v);
    };
    auto flush = [&out, &lit] {
        for (size_t at = 0; at < lit.size();) {
            const size_t k = std::min<size_t>(127, lit.size() - at);
            out.push_back(static_cast<uint8_t>(0x80 + k));
            out.insert(out.end(), lit.data() + at, lit.data() + at + k);
            at += k;
        }
        lit.clear();
    };
    auto same = [&s, w](size_t j, uint8_t v) { return j < w && s[j] == v; };
    int32_t count = 1;
    for (size_t i = 1; i < w; ++i) {
        const uint8_t cur = s[i], prev = s[i - 1];
        if (cur == prev) {  // a
            if (count < 127) {
                ++count;
            } else {
                run(127, prev);
                count = 1;
                if (!same(i + 1, cur)) lit.push_back(cur);
            }
        } else if (i == 1) {  // b
            if (same(2, s[1])) {
                run(1, s[0]);
            } else {
                lit.push_back(s[0]);
                lit.push_back(s[1]);
            }
        } else if (i >= w - 2) {  // c
            if (count == 2) {
                if (lit.empty()) lit.push_back(s[i - 2]);
                lit.push_back(s[i - 1]);
                lit.push_back(cur);
                count = 1;
            } else {
                lit.push_back(cur);
                if (count >= 3) {
                    run(count, prev);
                    count = 1;
                }
            }
        } else if (same(i + 1, cur) && same(i + 2, cur)) {  // d, a stretch of three
            if (lit.empty()) {
                if (count >= 2) run(count, prev);
            } else {
                if (count == 2) lit.push_back(prev);
                flush();
            }
            count = 1;
        } else {  // d
            if (count == 2) {
                if (lit.empty()) lit.push_back(s[i - 2]);
                lit.push_back(s[i - 1]);
                count = 1;
            }
            lit.push_back(cur);
            if (count >= 3) {
                run(count, prev);
                count = 1;
            }
        }
    }
    if (!lit.empty()) {
        if (count == 2) lit.push_back(s[w - 1]);
        flush();
    } else {
        run(count, s[w - 1]);
    }
    return out;
}

// Exactly sized, so a sanitizer sees any read past the row.
void ExpectSamePacking(const Bytes &row) {
    Bytes packed(static_cast<size_t>(sgi::RleMaxPacked(static_cast<int64_t>(row.size()))));
    const int32_t n = FltPackRleRow(row.data(), static_cast<int32_t>(row.size()), packed.data());
    ASSERT_GE(n, 0);
    packed.resize(static_cast<size_t>(n));
    ASSERT_EQ(packed, PackByTheRules(row)) << "row of " << row.size() << " samples";
}

TEST(RleEncodeRules, EveryRowUpToElevenSamplesOverThreeValues) {
    for (int w = 0; w <= 11; ++w) {
        int total = 1;
        for (int i = 0; i < w; ++i) total *= 3;
        Bytes row(static_cast<size_t>(w));
        for (int code = 0; code < total; ++code) {
            for (int i = 0, c = code; i < w; ++i, c /= 3) row[static_cast<size_t>(i)] = static_cast<uint8_t>(c % 3);
            ExpectSamePacking(row);
            if (HasFatalFailure()) return;
        }
    }
}

// Stretches around every length where the packing changes (1, 2, 3 and the
// multiples of 127), amid noise and pairs, in rows long enough for the
// word-wide scans to take every path.
TEST(RleEncodeRules, SeededRowsOfMixedStretches) {
    flttest::OnEveryPath([&] {
        static const int kLengths[] = {1, 1, 1, 2, 2, 3, 4, 7, 8, 9, 17, 126, 127, 128, 129, 130,
                                       253, 254, 255, 256, 257, 381, 382};
        uint64_t state = 0x243F6A8885A308D3ull;
        auto next = [&state](uint32_t below) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            return static_cast<uint32_t>(state >> 33) % below;
        };
        for (int seed = 0; seed < 20000; ++seed) {
            const uint32_t values = 2 + static_cast<uint32_t>(seed % 3) * 127;  // 2, 129 or 256 sample values
            Bytes row;
            const uint32_t target = next(seed % 10 == 0 ? 3000 : 200);
            while (row.size() < target) {
                const int len = next(3) == 0 ? kLengths[next(sizeof kLengths / sizeof *kLengths)] : 1;
                row.insert(row.end(), static_cast<size_t>(len), static_cast<uint8_t>(next(values)));
            }
            row.resize(target);
            ExpectSamePacking(row);
            if (HasFatalFailure()) return;
        }
    });
}

}  // namespace
