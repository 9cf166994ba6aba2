// The codec's row functions on rows of 4096 samples: RLE decode and pack,
// and moving channels between planar and interleaved rows. Figures are
// bytes of channel samples per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "filter/channels.h"
#include "filter/rle.h"
#include "pictures.h"
#include "rows.h"
#include "support/sgi_fixture.h"

namespace {

using namespace benchrows;

void BM_RleDecodeRow(benchmark::State &state) {
    const Content content = static_cast<Content>(state.range(0));
    const std::vector<Row> packed = PackRows(MakeRows(content));
    int64_t packedBytes = 0;
    for (const Row &p : packed) packedBytes += static_cast<int64_t>(p.size());
    Row out(kWidth);
    size_t r = 0;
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

// The same rows with two bytes per sample (v * 257 plus a little), packed as
// netpbm packs them (the tests' reference packer): runs of 2 or more,
// literals otherwise, then a 0 word.
void BM_RleDecodeRow16(benchmark::State &state) {
    const Content content = static_cast<Content>(state.range(0));
    std::vector<Row> packed;
    for (const Row &row : MakeRows(content)) {
        std::vector<uint16_t> wide(row.size());
        for (size_t x = 0; x < row.size(); ++x)
            wide[x] = static_cast<uint16_t>(row[x] * 257 + (row[x] < 255 ? (x % 3) : 0));
        packed.push_back(flttest::PackRow16(wide.data(), kWidth));
    }
    Row out(2 * kWidth);
    size_t r = 0;
    for (auto _ : state) {
        const Row &p = packed[r];
        sgi::RleDecodeRow16(p.data(), static_cast<int32_t>(p.size()), out.data(), kWidth);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        r = (r + 1) % kRows;
    }
    state.SetBytesProcessed(state.iterations() * kWidth * 2);
    state.SetLabel(kContentName[content]);
}
BENCHMARK(BM_RleDecodeRow16)->DenseRange(kNoise, kMixed)->ArgName("content");

// Two-byte samples of a row rounded to 8 bits, as the loader does for every
// channel row of such files.
void BM_Narrow16(benchmark::State &state) {
    const Row wide = [] {
        Row p(2 * static_cast<size_t>(kWidth));
        benchpic::Rng rng(7);
        for (uint8_t &s : p) s = static_cast<uint8_t>(rng.Next());
        return p;
    }();
    Row out(kWidth);
    for (auto _ : state) {
        sgi::Narrow16(wide.data(), kWidth, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kWidth * 2);
}
BENCHMARK(BM_Narrow16);

void BM_PackRleRow(benchmark::State &state) {
    const Content content = static_cast<Content>(state.range(0));
    const std::vector<Row> rows = MakeRows(content);
    Row out(static_cast<size_t>(sgi::RleMaxPacked(kWidth)));
    size_t r = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(FltPackRleRow(rows[r].data(), kWidth, out.data()));
        benchmark::ClobberMemory();
        r = (r + 1) % kRows;
    }
    state.SetBytesProcessed(state.iterations() * kWidth);
    state.SetLabel(kContentName[content]);
}
BENCHMARK(BM_PackRleRow)->DenseRange(kNoise, kMixed)->ArgName("content");

// The three channels of a pixel row in one pass, the first one staged in
// the row's own last third, as the loader does for RGB rows.
void BM_InterleaveThree(benchmark::State &state) {
    const std::vector<Row> planes = MakeRows(kNoise);
    Row pixels(static_cast<size_t>(kWidth) * 3);
    for (auto _ : state) {
        std::copy(planes[0].begin(), planes[0].end(), pixels.begin() + 2 * kWidth);
        sgi::InterleaveThree(pixels.data() + 2 * kWidth, planes[1].data(), planes[2].data(), kWidth,
                           pixels.data());
        benchmark::DoNotOptimize(pixels.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kWidth * 3);
}
BENCHMARK(BM_InterleaveThree);

// The four channels of a pixel row in one pass, the first one staged in the
// row's last quarter, as the loader does for RGBA rows.
void BM_InterleaveFour(benchmark::State &state) {
    const std::vector<Row> planes = MakeRows(kNoise);
    Row pixels(static_cast<size_t>(kWidth) * 4);
    uint8_t *first = pixels.data() + 3 * kWidth;
    const uint8_t *rows[4] = {first, planes[1].data(), planes[2].data(), planes[3].data()};
    for (auto _ : state) {
        std::copy(planes[0].begin(), planes[0].end(), first);
        sgi::InterleaveFour(rows, kWidth, pixels.data());
        benchmark::DoNotOptimize(pixels.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kWidth * 4);
}
BENCHMARK(BM_InterleaveFour);

// Every channel out of one pixel row, as the saver does once per channel.
void BM_Deinterleave(benchmark::State &state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    const Row pixels = [n] {
        Row p(static_cast<size_t>(kWidth * n));
        benchpic::Rng rng(42);
        for (uint8_t &s : p) s = static_cast<uint8_t>(rng.Next());
        return p;
    }();
    Row plane(kWidth);
    for (auto _ : state) {
        for (int32_t c = 0; c < n; ++c) {
            sgi::ExtractChannel(pixels.data(), kWidth, n, c, plane.data());
            benchmark::DoNotOptimize(plane.data());
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(state.iterations() * kWidth * n);
}
BENCHMARK(BM_Deinterleave)->Arg(1)->Arg(3)->Arg(4)->ArgName("channels");

}  // namespace
