// A fixed amount of row work for callgrind, whose instruction counts do not
// vary from run to run the way times do (bench/instructions.sh):
//   row_work pack|decode noise|photo|flat|mixed
//   row_work extract 1|3|4
//   row_work interleave-three 3
// Each call sees the rows of its kind (bench/rows.h) once; the program prints
// the samples processed, the divisor for instructions per sample.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "filter/channels.h"
#include "filter/rle.h"
#include "rows.h"

using namespace benchrows;

namespace {

constexpr int kPasses = 1;

int Usage() {
    std::fprintf(stderr, "usage: row_work pack|decode noise|photo|flat|mixed\n"
                         "       row_work extract 1|3|4\n"
                         "       row_work interleave-three 3\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) return Usage();
    const std::string work = argv[1], what = argv[2];
    long long samples = 0;
    unsigned sum = 0;  // keeps the results alive
    if (work == "pack" || work == "decode") {
        int content = -1;
        for (int c = kNoise; c <= kMixed; ++c)
            if (what == kContentName[c]) content = c;
        if (content < 0) return Usage();
        const std::vector<Row> rows = MakeRows(static_cast<Content>(content));
        // Packed only for decoding: callgrind counts every call of the
        // function, so packing them here would count twice for "pack".
        const std::vector<Row> packed = work == "decode" ? PackRows(rows) : std::vector<Row>{};
        Row out(static_cast<size_t>(sgi::RleMaxPacked(kWidth)));
        for (int pass = 0; pass < kPasses; ++pass) {
            for (size_t r = 0; r < kRows; ++r) {
                if (work == "pack")
                    sum += static_cast<unsigned>(FltPackRleRow(rows[r].data(), kWidth, out.data()));
                else
                    sum += static_cast<unsigned>(FltRleDecodeRow(
                        packed[r].data(), static_cast<int32_t>(packed[r].size()), out.data(), kWidth));
                sum += out[r];
                samples += kWidth;
            }
        }
    } else if (work == "extract") {
        const int32_t n = std::atoi(what.c_str());
        if (n != 1 && n != 3 && n != 4) return Usage();
        Row pixels(static_cast<size_t>(kWidth * n)), plane(kWidth);
        for (int pass = 0; pass < kPasses * kRows; ++pass) {
            for (int32_t c = 0; c < n; ++c) {
                sgi::ExtractChannel(pixels.data(), kWidth, n, c, plane.data());
                sum += plane[static_cast<size_t>(pass % kWidth)];
                samples += kWidth;
            }
            sum += pixels[static_cast<size_t>(pass % kWidth)];
        }
    } else if (work == "interleave-three" && what == "3") {
        const std::vector<Row> planes = MakeRows(kNoise);
        Row pixels(static_cast<size_t>(kWidth) * 3);
        for (int pass = 0; pass < kPasses * kRows; ++pass) {
            sgi::InterleaveThree(planes[0].data(), planes[1].data(), planes[2].data(), kWidth,
                               pixels.data());
            sum += pixels[static_cast<size_t>(pass % kWidth)];
            samples += 3 * kWidth;
        }
    } else {
        return Usage();
    }
    std::printf("%lld samples (checksum %u)\n", samples, sum);
    return 0;
}
