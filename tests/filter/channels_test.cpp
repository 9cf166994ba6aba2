// Moving channels between channel rows and a pixel row, for every
// channel count the module handles and widths around the 8-, 16- and
// 32-sample steps, on the processor's fast path and on the portable one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "filter/channels.h"
#include "support/cpu_paths.h"

namespace {

using Bytes = std::vector<uint8_t>;

class Channels : public ::testing::TestWithParam<sgi::CpuLevel> {
protected:
    void SetUp() override { sgi::CpuLimit(GetParam()); }
    void TearDown() override { sgi::CpuLimit(sgi::CpuLevel::kAvx2); }
};

const int32_t kWidths[] = {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 100, 4099};

// All channels in one pass, from separate rows and with the first channel
// staged in the pixel row's last 1/N, as the loader does.
TEST_P(Channels, InterleaveAllFromSeparateRowsAndInPlace) {
    for (int32_t n : {3, 4}) {
        for (int32_t w : kWidths) {
            const size_t width = static_cast<size_t>(w), channels = static_cast<size_t>(n);
            std::vector<Bytes> planes(channels, Bytes(width));
            Bytes expected(channels * width + 1, 0x5A);
            for (size_t c = 0; c < channels; ++c)
                for (size_t i = 0; i < width; ++i) {
                    planes[c][i] = static_cast<uint8_t>(i * (2 * c + 3) + c + 1);
                    expected[channels * i + c] = planes[c][i];
                }
            const auto interleave = [&](const uint8_t *first, uint8_t *pixels) {
                const uint8_t *rows[4] = {first, planes[1].data(), planes[2].data(),
                                          n == 4 ? planes[3].data() : nullptr};
                if (n == 3)
                    sgi::InterleaveThree(rows[0], rows[1], rows[2], w, pixels);
                else
                    sgi::InterleaveFour(rows, w, pixels);
            };
            Bytes pixels(channels * width + 1, 0x5A);
            interleave(planes[0].data(), pixels.data());
            ASSERT_EQ(pixels, expected) << n << " channels, width " << w;

            Bytes staged(channels * width + 1, 0x5A);
            uint8_t *last = staged.data() + (channels - 1) * width;
            std::copy(planes[0].begin(), planes[0].end(), last);
            interleave(last, staged.data());
            ASSERT_EQ(staged, expected) << n << " channels in place, width " << w;
        }
    }
}

TEST_P(Channels, ExtractTakesItsChannel) {
    for (int32_t n : {1, 3, 4}) {
        for (int32_t w : kWidths) {
            Bytes pixels(static_cast<size_t>(w * n));
            for (size_t b = 0; b < pixels.size(); ++b) pixels[b] = static_cast<uint8_t>(b * 13 + 5);
            for (int32_t c = 0; c < n; ++c) {
                Bytes plane(static_cast<size_t>(w) + 1, 0xEE), expected(static_cast<size_t>(w) + 1, 0xEE);
                for (int32_t i = 0; i < w; ++i)
                    expected[static_cast<size_t>(i)] = pixels[static_cast<size_t>(i * n + c)];
                sgi::ExtractChannel(pixels.data(), w, n, c, plane.data());
                ASSERT_EQ(plane, expected) << n << " channels, width " << w << ", channel " << c;
            }
        }
    }
}

// Gray + alpha rows: the byte past the row stays as it was.
TEST(InterleaveGrayAlpha, SpreadsGrayOverThreeBytesThenAlpha) {
    for (int32_t w : kWidths) {
        const size_t n = static_cast<size_t>(w);
        Bytes gray(n), alpha(n), pixels(4 * n + 1, 0x5A), expected(4 * n + 1, 0x5A);
        for (size_t i = 0; i < n; ++i) {
            gray[i] = static_cast<uint8_t>(i * 3 + 1);
            alpha[i] = static_cast<uint8_t>(0xFF - i * 5);
            expected[4 * i] = expected[4 * i + 1] = expected[4 * i + 2] = gray[i];
            expected[4 * i + 3] = alpha[i];
        }
        sgi::InterleaveGrayAlpha(gray.data(), alpha.data(), w, pixels.data());
        ASSERT_EQ(pixels, expected) << "width " << w;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryPath, Channels, ::testing::ValuesIn(sgi::kCpuEveryLevel),
                         [](const ::testing::TestParamInfo<sgi::CpuLevel> &p) {
                             return flttest::LevelName(p.param);
                         });

// Every 16-bit value goes to the nearest 8-bit level (there are no ties:
// v * 255 / 65535 = v / 257 is never an odd multiple of one half), also in place.
TEST(Narrow16, RoundsEveryValueToTheNearestLevel) {
    std::vector<uint8_t> wide(2 * 65536);
    for (uint32_t v = 0; v < 65536; ++v) {
        wide[2 * v] = static_cast<uint8_t>(v >> 8);
        wide[2 * v + 1] = static_cast<uint8_t>(v);
    }
    std::vector<uint8_t> out(65536);
    sgi::Narrow16(wide.data(), 65536, out.data());
    sgi::Narrow16(wide.data(), 65536, wide.data());
    for (uint32_t v = 0; v < 65536; ++v) {
        ASSERT_EQ(out[v], static_cast<uint8_t>(std::lround(v / 257.0))) << v;
        ASSERT_EQ(wide[v], out[v]) << v << " in place";
    }
}

}  // namespace
