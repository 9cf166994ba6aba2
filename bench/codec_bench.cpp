// The codec's row functions on rows of 4096 samples: RLE decode and pack,
// and moving channels between planar and interleaved rows. Figures are
// bytes of channel samples per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "filter/channels.h"
#include "filter/rle.h"
#include "pictures.h"

namespace {

constexpr int32_t kWidth = 4096;
constexpr int kRows = 64;  // cycled, so branch history cannot learn one row

using Row = std::vector<uint8_t>;

enum Content { kNoise, kPhoto, kFlat, kMixed };
const char *const kContentName[] = {"noise", "photo", "flat", "mixed"};

std::vector<Row> MakeRows(Content content) {
    std::vector<Row> rows(kRows, Row(kWidth));
    benchpic::Rng rng(0xB16B00B5u + content);
    if (content == kPhoto || content == kFlat) {
        // A band from the middle of the 4096-row picture, red channel.
        benchpic::Picture picture(content == kPhoto ? benchpic::Kind::kPhoto : benchpic::Kind::kFlat,
                                  kWidth, 4096, 1);
        Row skip(kWidth);
        for (int y = 0; y < 2048; ++y) picture.Row(y, skip.data());
        for (int r = 0; r < kRows; ++r) picture.Row(2048 + r, rows[r].data());
        return rows;
    }
    for (Row &row : rows) {
        if (content == kNoise) {
            for (uint8_t &s : row) s = static_cast<uint8_t>(rng.Next());
            continue;
        }
        // Runs of 1 to 40 equal samples and noise stretches of 1 to 40,
        // alternating: both packet kinds, in unpredictable lengths.
        for (int32_t x = 0; x < kWidth;) {
            const int32_t run = 1 + static_cast<int32_t>(rng.Next() % 40);
            const uint8_t v = static_cast<uint8_t>(rng.Next());
            for (int32_t k = 0; k < run && x < kWidth; ++k) row[x++] = v;
            const int32_t noise = 1 + static_cast<int32_t>(rng.Next() % 40);
            for (int32_t k = 0; k < noise && x < kWidth; ++k) row[x++] = static_cast<uint8_t>(rng.Next());
        }
    }
    return rows;
}

void BM_RleDecodeRow(benchmark::State &state) {
    const Content content = static_cast<Content>(state.range(0));
    std::vector<Row> packed;
    int64_t packedBytes = 0;
    for (const Row &row : MakeRows(content)) {
        Row p(static_cast<size_t>(FltRleMaxPacked(kWidth)) + 1);
        const int32_t n = FltPackRleRow(row.data(), kWidth, p.data());
        p[n] = 0;  // the terminating zero a file's rows carry
        p.resize(static_cast<size_t>(n) + 1);
        packedBytes += n + 1;
        packed.push_back(p);
    }
    Row out(kWidth);
    int r = 0;
    for (auto _ : state) {
        const Row &p = packed[r];
        FltRleDecodeRow(p.data(), static_cast<int32_t>(p.size()), out.data(), kWidth);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        r = (r + 1) % kRows;
    }
    state.SetBytesProcessed(state.iterations() * kWidth);
    state.counters["packed/row"] = static_cast<double>(packedBytes) / kRows;
    state.SetLabel(kContentName[content]);
}
BENCHMARK(BM_RleDecodeRow)->DenseRange(kNoise, kMixed)->ArgName("content");

void BM_PackRleRow(benchmark::State &state) {
    const Content content = static_cast<Content>(state.range(0));
    const std::vector<Row> rows = MakeRows(content);
    Row out(static_cast<size_t>(FltRleMaxPacked(kWidth)));
    int r = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(FltPackRleRow(rows[r].data(), kWidth, out.data()));
        benchmark::ClobberMemory();
        r = (r + 1) % kRows;
    }
    state.SetBytesProcessed(state.iterations() * kWidth);
    state.SetLabel(kContentName[content]);
}
BENCHMARK(BM_PackRleRow)->DenseRange(kNoise, kMixed)->ArgName("content");

// All channels of one pixel row, one channel row at a time, as the loader
// does after each channel's read.
void BM_Interleave(benchmark::State &state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    const std::vector<Row> planes = MakeRows(kNoise);
    Row pixels(static_cast<size_t>(kWidth) * n);
    for (auto _ : state) {
        for (int32_t c = 0; c < n; ++c) FltInterleaveChannel(planes[c].data(), kWidth, n, c, pixels.data());
        benchmark::DoNotOptimize(pixels.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kWidth * n);
}
BENCHMARK(BM_Interleave)->Arg(1)->Arg(3)->Arg(4)->ArgName("channels");

// Every channel out of one pixel row, as the saver does once per channel.
void BM_Deinterleave(benchmark::State &state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    const Row pixels = [n] {
        Row p(static_cast<size_t>(kWidth) * n);
        benchpic::Rng rng(42);
        for (uint8_t &s : p) s = static_cast<uint8_t>(rng.Next());
        return p;
    }();
    Row plane(kWidth);
    for (auto _ : state) {
        for (int32_t c = 0; c < n; ++c) {
            FltExtractChannel(pixels.data(), kWidth, n, c, plane.data());
            benchmark::DoNotOptimize(plane.data());
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(state.iterations() * kWidth * n);
}
BENCHMARK(BM_Deinterleave)->Arg(1)->Arg(3)->Arg(4)->ArgName("channels");

}  // namespace
