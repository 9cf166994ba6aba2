// Times of the codec's row functions on both builds (the win32 one under
// Wine, where Google Benchmark does not run): each figure is the best of
// kTrials runs over the rows of its kind (bench/rows.h), in nanoseconds per 4096-sample
// row, for each processor path the build has (AVX2, SSE, portable), so a
// vector body can be held against the one below it on the product's build.
//   row_times            one line per row function
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "filter/channels.h"
#include "filter/cpu.h"
#include "filter/rle.h"
#include "rows.h"

using namespace benchrows;

namespace {

constexpr int kTrials = 15;
constexpr int kPasses = 2;  // each trial: kPasses x kRows calls
volatile unsigned gSink;     // keeps the results alive

template <typename Work>
double BestPerRow(Work work) {
    double best = 1e30;
    for (int t = 0; t < kTrials; ++t) {
        const auto start = std::chrono::steady_clock::now();
        unsigned sum = 0;
        for (int pass = 0; pass < kPasses; ++pass)
            for (size_t r = 0; r < kRows; ++r) sum += work(r);
        const auto end = std::chrono::steady_clock::now();
        gSink = gSink + sum;
        const double ns = std::chrono::duration<double, std::nano>(end - start).count();
        if (ns < best) best = ns;
    }
    return best / (kPasses * kRows);
}

// One line: the row's time on each path, and each path's gain over the
// one below it; "-" where the function has no body of its own for AVX2
// (that column would time the SSE body again).
enum class Avx2 { kOwnBody, kNone };

template <typename Work>
void Report(const char *name, Avx2 avx2, Work work) {
    double perRow[3];
    int i = 0;
    for (const sgi::CpuLevel level : sgi::kCpuEveryLevel) {
        sgi::CpuLimit(level);
        perRow[i++] = BestPerRow(work);
    }
    sgi::CpuLimit(sgi::CpuLevel::kAvx2);
    if (avx2 == Avx2::kOwnBody) {
        std::printf("| %-24s | %9.0f | %9.0f | %9.0f | %5.2fx | %5.2fx |\n", name, perRow[0], perRow[1],
                    perRow[2], perRow[1] / perRow[0], perRow[2] / perRow[1]);
    } else {
        std::printf("| %-24s | %9s | %9.0f | %9.0f | %6s | %5.2fx |\n", name, "-", perRow[1], perRow[2], "-",
                    perRow[2] / perRow[1]);
    }
}

}  // namespace

int main() {
    std::printf("| row function, rows | AVX2 ns | SSE ns | portable ns | AVX2 gain | SSE gain |\n"
                "|---|---:|---:|---:|---:|---:|\n");
    for (int content = kNoise; content <= kMixed; ++content) {
        const std::vector<Row> rows = MakeRows(static_cast<Content>(content));
        const std::vector<Row> packed = PackRows(rows);
        Row out(static_cast<size_t>(sgi::RleMaxPacked(kWidth)));
        char name[64];
        std::snprintf(name, sizeof name, "decode %s", kContentName[content]);
        Report(name, Avx2::kOwnBody, [&](size_t r) {
            return static_cast<unsigned>(FltRleDecodeRow(
                packed[r].data(), static_cast<int32_t>(packed[r].size()), out.data(), kWidth));
        });
        std::snprintf(name, sizeof name, "pack %s", kContentName[content]);
        Report(name, Avx2::kOwnBody, [&](size_t r) {
            return static_cast<unsigned>(FltPackRleRow(rows[r].data(), kWidth, out.data()));
        });
    }
    // Few planes, in cache as a loader's just-decoded rows are.
    constexpr int kPlanes = 64;
    const std::vector<Row> planes = MakeRows(kNoise, kPlanes);
    Row pixels(static_cast<size_t>(kWidth) * 4), plane(kWidth);
    Report("interleave-three 3", Avx2::kOwnBody, [&](size_t r) {
        sgi::InterleaveThree(planes[r % kPlanes].data(), planes[(r + 1) % kPlanes].data(),
                           planes[(r + 2) % kPlanes].data(), kWidth, pixels.data());
        return unsigned{pixels[r]};
    });
    Report("interleave-four 4", Avx2::kOwnBody, [&](size_t r) {
        const uint8_t *rows[4] = {planes[r % kPlanes].data(), planes[(r + 1) % kPlanes].data(),
                                  planes[(r + 2) % kPlanes].data(), planes[(r + 3) % kPlanes].data()};
        sgi::InterleaveFour(rows, kWidth, pixels.data());
        return unsigned{pixels[r]};
    });
    for (int32_t n : {1, 3, 4}) {
        char name[64];
        std::snprintf(name, sizeof name, "extract %d", n);
        Report(name, Avx2::kNone, [&](size_t r) {
            unsigned sum = 0;
            for (int32_t c = 0; c < n; ++c) {
                sgi::ExtractChannel(pixels.data(), kWidth, n, c, plane.data());
                sum += plane[r];
            }
            return sum;
        });
    }
    return 0;
}
