// Deterministic test pictures for the benchmarks and bench/jobs.sh: the
// same seed gives the same bytes on every machine, so figures from two runs
// describe the same work.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace benchpic {

// splitmix64: fast, and good enough that noise does not form runs by accident.
class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t Next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // As if Next() had been called n times: the state only counts.
    void Skip(uint64_t n) { state_ += n * 0x9E3779B97F4A7C15ull; }

private:
    uint64_t state_;
};

enum class Kind {
    kPhoto,  // smooth light and shade, sensor noise, clipped highlights
    kFlat,   // the same scene posterised to four levels: long runs
    kNoisy,  // the same scene under strong noise: hardly two equal neighbours,
             // so that RLE storage is larger than verbatim
};

// The kinds by the names make_picture and bench/jobs.sh use.
inline bool KindNamed(const char *name, Kind *kind) {
    static const struct {
        const char *name;
        Kind kind;
    } kNames[] = {{"photo", Kind::kPhoto}, {"flat", Kind::kFlat}, {"noisy", Kind::kNoisy}};
    for (const auto &k : kNames) {
        if (std::strcmp(name, k.name) == 0) {
            *kind = k.kind;
            return true;
        }
    }
    return false;
}

// Rows of a width x height picture with `channels` interleaved samples,
// produced top row first. The smooth field is separable, so a row costs a
// few table look-ups per sample.
class Picture {
public:
    Picture(Kind kind, int32_t width, int32_t height, int32_t channels)
        : kind_(kind), width_(width), height_(height), channels_(channels), rng_(kSeed) {
        for (int32_t c = 0; c < channels; ++c) {
            std::vector<float> cx(static_cast<size_t>(width)), cy(static_cast<size_t>(height));
            for (int32_t x = 0; x < width; ++x)
                cx[static_cast<size_t>(x)] =
                    static_cast<float>(std::sin(x / 610.0 + 1.3 * c) + x / (2.0 * width));
            for (int32_t y = 0; y < height; ++y)
                cy[static_cast<size_t>(y)] =
                    static_cast<float>(std::cos(y / 470.0 - 0.7 * c) + y / (3.0 * height));
            colX_.push_back(cx);
            rowY_.push_back(cy);
        }
    }

    // Row y (0 = top) into `out`, width * channels bytes. Each row draws
    // one number per sample from its own stretch of the sequence, so rows
    // come out the same in any order.
    void Row(int32_t y, uint8_t *out) {
        rng_ = Rng(kSeed);
        rng_.Skip(static_cast<uint64_t>(y) * static_cast<uint64_t>(width_) * static_cast<uint64_t>(channels_));
        for (int32_t x = 0; x < width_; ++x) {
            for (int32_t c = 0; c < channels_; ++c) {
                // Ranges past 0..255 so that shadows and highlights clip
                // into flat stretches, as they do in photographs.
                const float fx = colX_[static_cast<size_t>(c)][static_cast<size_t>(x)];
                const float fy = rowY_[static_cast<size_t>(c)][static_cast<size_t>(y)];
                float v = 140.0f + 95.0f * fx * fy + 40.0f * fx;
                int32_t s;
                if (kind_ == Kind::kPhoto) {
                    s = static_cast<int32_t>(v) + static_cast<int32_t>(rng_.Next() % 9) - 4;
                } else if (kind_ == Kind::kNoisy) {
                    // Half the scene, clipped first so that no stretch
                    // clips flat, plus noise of half the range.
                    const int32_t scene = static_cast<int32_t>(v);
                    s = (scene < 0 ? 0 : scene > 255 ? 255 : scene) / 2 +
                        static_cast<int32_t>(rng_.Next() % 128);
                } else {
                    s = static_cast<int32_t>(v) / 64 * 85;
                }
                out[x * channels_ + c] = static_cast<uint8_t>(s < 0 ? 0 : s > 255 ? 255 : s);
            }
        }
    }

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    int32_t channels() const { return channels_; }

private:
    static constexpr uint64_t kSeed = 0x5A17C0DEu;
    Kind kind_;
    int32_t width_, height_, channels_;
    Rng rng_;
    std::vector<std::vector<float>> colX_, rowY_;
};

}  // namespace benchpic
