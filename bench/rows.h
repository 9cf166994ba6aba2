// Rows of 4096 samples for the row-function benchmarks and the
// instruction counts: four kinds of content, 1024 rows of each.
#pragma once

#include <cstdint>
#include <vector>

#include "filter/rle.h"
#include "pictures.h"

namespace benchrows {

constexpr int32_t kWidth = 4096;
// Cycled through, and more than a branch predictor learns: 64 photo rows
// cycled packed in half the time each row of the picture takes.
constexpr int kRows = 1024;

using Row = std::vector<uint8_t>;

enum Content { kNoise, kPhoto, kFlat, kMixed };
inline const char *const kContentName[] = {"noise", "photo", "flat", "mixed"};

inline std::vector<Row> MakeRows(Content content, int count = kRows) {
    std::vector<Row> rows(static_cast<size_t>(count), Row(kWidth));
    benchpic::Rng rng(0xB16B00B5u + static_cast<uint32_t>(content));
    if (content == kPhoto || content == kFlat) {
        // Rows from the whole of the 4096-row picture, evenly spaced.
        benchpic::Picture picture(content == kPhoto ? benchpic::Kind::kPhoto : benchpic::Kind::kFlat,
                                  kWidth, 4096, 1);
        const int step = 4096 / count;
        Row row(kWidth);
        for (int y = 0; y < step * count; ++y) {
            picture.Row(y, row.data());
            if (y % step == step / 2) rows[static_cast<size_t>(y / step)] = row;
        }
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
            for (int32_t k = 0; k < run && x < kWidth; ++k) row[static_cast<size_t>(x++)] = v;
            const int32_t noise = 1 + static_cast<int32_t>(rng.Next() % 40);
            for (int32_t k = 0; k < noise && x < kWidth; ++k)
                row[static_cast<size_t>(x++)] = static_cast<uint8_t>(rng.Next());
        }
    }
    return rows;
}

// Each row packed by the module's encoder and ended with the 0 count byte a
// file's rows carry.
inline std::vector<Row> PackRows(const std::vector<Row> &rows) {
    std::vector<Row> packed;
    for (const Row &row : rows) {
        Row p(static_cast<size_t>(sgi::RleMaxPacked(kWidth)) + 1);
        const int32_t n = FltPackRleRow(row.data(), kWidth, p.data());
        p[static_cast<size_t>(n)] = 0;
        p.resize(static_cast<size_t>(n) + 1);
        packed.push_back(p);
    }
    return packed;
}

}  // namespace benchrows
