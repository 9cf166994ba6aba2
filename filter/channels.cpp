// A constant stride per channel count. On x86 processors with SSSE3 (every
// x86-64 processor of the last fifteen years), byte shuffles move sixteen
// samples per step; elsewhere eight samples per step go through one word on
// the channel row's side (compilers vectorise neither loop well when it is
// written sample by sample). One channel is a plain copy.
#include "filter/channels.h"

#include <cstring>

#include "filter/cpu.h"

#if defined(FLT_X86_CLONES)
#include <immintrin.h>
#endif

namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "sample words assume little-endian");

template <int N>
void InterleaveWords(const uint8_t *plane, int32_t width, uint8_t *pixels) {
    int32_t i = 0;
    for (; i + 8 <= width; i += 8) {
        uint64_t v;
        std::memcpy(&v, plane + i, sizeof v);
        uint8_t *p = pixels + i * N;
        p[0] = static_cast<uint8_t>(v);
        p[N] = static_cast<uint8_t>(v >> 8);
        p[2 * N] = static_cast<uint8_t>(v >> 16);
        p[3 * N] = static_cast<uint8_t>(v >> 24);
        p[4 * N] = static_cast<uint8_t>(v >> 32);
        p[5 * N] = static_cast<uint8_t>(v >> 40);
        p[6 * N] = static_cast<uint8_t>(v >> 48);
        p[7 * N] = static_cast<uint8_t>(v >> 56);
    }
    for (; i < width; ++i) pixels[i * N] = plane[i];
}

template <int N>
void ExtractWords(const uint8_t *pixels, int32_t width, uint8_t *plane) {
    int32_t i = 0;
    for (; i + 8 <= width; i += 8) {
        const uint8_t *p = pixels + i * N;
        const uint64_t v = uint64_t{p[0]} | uint64_t{p[N]} << 8 | uint64_t{p[2 * N]} << 16 |
                           uint64_t{p[3 * N]} << 24 | uint64_t{p[4 * N]} << 32 |
                           uint64_t{p[5 * N]} << 40 | uint64_t{p[6 * N]} << 48 |
                           uint64_t{p[7 * N]} << 56;
        std::memcpy(plane + i, &v, sizeof v);
    }
    for (; i < width; ++i) plane[i] = pixels[i * N];
}

#if defined(FLT_X86_CLONES)

// For channel c of N, vector k of the N vectors that hold 16 pixels:
// spread[c][k] moves 16 channel samples to their lanes (0x80 elsewhere, which
// gives 0), and gather[c][k] the other way round.
template <int N>
struct Lanes {
    alignas(16) uint8_t spread[std::size_t{N}][std::size_t{N}][16];
    alignas(16) uint8_t keep[std::size_t{N}][std::size_t{N}][16];  // 0xFF on the other channels' lanes
    alignas(16) uint8_t gather[std::size_t{N}][std::size_t{N}][16];

    constexpr Lanes() : spread(), keep(), gather() {
        for (int c = 0; c < N; ++c) {
            for (int k = 0; k < N; ++k) {
                for (int j = 0; j < 16; ++j) {
                    const int lane = 16 * k + j;  // byte of the 16-pixel group
                    const bool mine = lane % N == c;
                    spread[c][k][j] = mine ? static_cast<uint8_t>(lane / N) : 0x80;
                    keep[c][k][j] = mine ? 0x00 : 0xFF;
                    const int from = N * j + c - 16 * k;  // sample j's byte in vector k
                    gather[c][k][j] = from >= 0 && from < 16 ? static_cast<uint8_t>(from) : 0x80;
                }
            }
        }
    }
};

template <int N>
constexpr Lanes<N> kLanes{};

template <int N>
__attribute__((target("ssse3"))) void InterleaveShuffles(const uint8_t *plane, int32_t width,
                                                          int32_t c, uint8_t *pixels) {
    const Lanes<N> &lanes = kLanes<N>;
    __m128i spread[std::size_t{N}], keep[std::size_t{N}];
    for (int k = 0; k < N; ++k) {
        spread[k] = _mm_load_si128(reinterpret_cast<const __m128i *>(lanes.spread[c][k]));
        keep[k] = _mm_load_si128(reinterpret_cast<const __m128i *>(lanes.keep[c][k]));
    }
    int32_t i = 0;
    for (; i + 16 <= width; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(plane + i));
        auto *p = reinterpret_cast<__m128i *>(pixels + i * N);
        for (int k = 0; k < N; ++k) {
            const __m128i old = _mm_and_si128(_mm_loadu_si128(p + k), keep[k]);
            _mm_storeu_si128(p + k, _mm_or_si128(old, _mm_shuffle_epi8(v, spread[k])));
        }
    }
    for (; i < width; ++i) pixels[i * N + c] = plane[i];
}

// Sixteen pixels per step: all 48 samples are loaded before the 48 bytes
// are stored, and no store reaches the samples of a later step (see the
// header: 3i + 47 < 2 * width + i + 16 whenever a later step exists).
__attribute__((target("ssse3"))) void InterleaveThreeShuffles(const uint8_t *c0, const uint8_t *c1,
                                                               const uint8_t *c2, int32_t width,
                                                               uint8_t *pixels) {
    const Lanes<3> &lanes = kLanes<3>;
    __m128i spread[3][3];
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k)
            spread[c][k] = _mm_load_si128(reinterpret_cast<const __m128i *>(lanes.spread[c][k]));
    int32_t i = 0;
    for (; i + 16 <= width; i += 16) {
        const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(c0 + i));
        const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(c1 + i));
        const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(c2 + i));
        auto *p = reinterpret_cast<__m128i *>(pixels + i * 3);
        for (int k = 0; k < 3; ++k) {
            const __m128i v = _mm_or_si128(
                _mm_or_si128(_mm_shuffle_epi8(v0, spread[0][k]), _mm_shuffle_epi8(v1, spread[1][k])),
                _mm_shuffle_epi8(v2, spread[2][k]));
            _mm_storeu_si128(p + k, v);
        }
    }
    for (; i < width; ++i) {
        const uint8_t a = c0[i], b = c1[i], c = c2[i];
        pixels[3 * i] = a;
        pixels[3 * i + 1] = b;
        pixels[3 * i + 2] = c;
    }
}

// The same, 32 pixels per step: each 128-bit lane shuffles its own 16
// pixels as above, and three lane swaps put the six 16-byte results in
// order. No store reaches the samples of a later step (3i + 95 < 2 * width +
// i + 32 whenever one exists).
__attribute__((target("avx2"))) void InterleaveThreeAvx2(const uint8_t *c0, const uint8_t *c1,
                                                          const uint8_t *c2, int32_t width,
                                                          uint8_t *pixels) {
    const Lanes<3> &lanes = kLanes<3>;
    __m256i spread[3][3];
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k)
            spread[c][k] = _mm256_broadcastsi128_si256(
                _mm_load_si128(reinterpret_cast<const __m128i *>(lanes.spread[c][k])));
    int32_t i = 0;
    for (; i + 32 <= width; i += 32) {
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(c0 + i));
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(c1 + i));
        const __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(c2 + i));
        __m256i s[3];
        for (int k = 0; k < 3; ++k)
            s[k] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(v0, spread[0][k]),
                                                   _mm256_shuffle_epi8(v1, spread[1][k])),
                                   _mm256_shuffle_epi8(v2, spread[2][k]));
        auto *p = reinterpret_cast<__m256i *>(pixels + i * 3);
        _mm256_storeu_si256(p, _mm256_permute2x128_si256(s[0], s[1], 0x20));
        _mm256_storeu_si256(p + 1, _mm256_permute2x128_si256(s[2], s[0], 0x30));
        _mm256_storeu_si256(p + 2, _mm256_permute2x128_si256(s[1], s[2], 0x31));
    }
    // At most 31 pixels are left: the 16-pixel steps and the last few.
    if (i < width) InterleaveThreeShuffles(c0 + i, c1 + i, c2 + i, width - i, pixels + 3 * i);
}

template <int N>
__attribute__((target("ssse3"))) void ExtractShuffles(const uint8_t *pixels, int32_t width,
                                                       int32_t c, uint8_t *plane) {
    const Lanes<N> &lanes = kLanes<N>;
    __m128i gather[std::size_t{N}];
    for (int k = 0; k < N; ++k)
        gather[k] = _mm_load_si128(reinterpret_cast<const __m128i *>(lanes.gather[c][k]));
    int32_t i = 0;
    for (; i + 16 <= width; i += 16) {
        const auto *p = reinterpret_cast<const __m128i *>(pixels + i * N);
        __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(p), gather[0]);
        for (int k = 1; k < N; ++k) v = _mm_or_si128(v, _mm_shuffle_epi8(_mm_loadu_si128(p + k), gather[k]));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(plane + i), v);
    }
    for (; i < width; ++i) plane[i] = pixels[i * N + c];
}

bool HasShuffles() { return FltCpuHasSsse3(); }

#endif

template <int N>
void Interleave(const uint8_t *plane, int32_t width, int32_t c, uint8_t *pixels) {
#if defined(FLT_X86_CLONES)
    if (HasShuffles()) return InterleaveShuffles<N>(plane, width, c, pixels);
#endif
    InterleaveWords<N>(plane, width, pixels + c);
}

template <int N>
void Extract(const uint8_t *pixels, int32_t width, int32_t c, uint8_t *plane) {
#if defined(FLT_X86_CLONES)
    if (HasShuffles()) return ExtractShuffles<N>(pixels, width, c, plane);
#endif
    ExtractWords<N>(pixels + c, width, plane);
}

}  // namespace

void FltInterleaveChannel(const uint8_t *plane, int32_t width, int32_t channels, int32_t c,
                          uint8_t *pixels) {
    if (width <= 0) return;
    switch (channels) {
    case 1: std::memcpy(pixels, plane, static_cast<size_t>(width)); break;
    case 3: Interleave<3>(plane, width, c, pixels); break;
    case 4: Interleave<4>(plane, width, c, pixels); break;
    default:
        for (int32_t i = 0; i < width; ++i) pixels[i * channels + c] = plane[i];
    }
}

void FltInterleaveThree(const uint8_t *c0, const uint8_t *c1, const uint8_t *c2, int32_t width,
                        uint8_t *pixels) {
#if defined(FLT_X86_CLONES)
    if (FltCpuHasAvx2()) return InterleaveThreeAvx2(c0, c1, c2, width, pixels);
    if (HasShuffles()) return InterleaveThreeShuffles(c0, c1, c2, width, pixels);
#endif
    // Each pixel's samples are read before its bytes are written.
    for (int32_t i = 0; i < width; ++i) {
        const uint8_t a = c0[i], b = c1[i], c = c2[i];
        pixels[3 * i] = a;
        pixels[3 * i + 1] = b;
        pixels[3 * i + 2] = c;
    }
}

void FltInterleaveGrayAlpha(const uint8_t *gray, const uint8_t *alpha, int32_t width,
                            uint8_t *pixels) {
    // One word per pixel; compilers vectorise this form.
    for (int32_t i = 0; i < width; ++i) {
        const uint32_t v = gray[i] * 0x010101u | static_cast<uint32_t>(alpha[i]) << 24;
        std::memcpy(pixels + 4 * static_cast<size_t>(i), &v, sizeof v);
    }
}

void FltExtractChannel(const uint8_t *pixels, int32_t width, int32_t channels, int32_t c,
                       uint8_t *plane) {
    if (width <= 0) return;
    switch (channels) {
    case 1: std::memcpy(plane, pixels, static_cast<size_t>(width)); break;
    case 3: Extract<3>(pixels, width, c, plane); break;
    case 4: Extract<4>(pixels, width, c, plane); break;
    default:
        for (int32_t i = 0; i < width; ++i) plane[i] = pixels[i * channels + c];
    }
}

void FltNarrow16(const uint8_t *wide, int32_t width, uint8_t *out) {
    for (int32_t i = 0; i < width; ++i) {
        const uint32_t v = static_cast<uint32_t>(wide[2 * i]) << 8 | wide[2 * i + 1];
        out[i] = static_cast<uint8_t>((v * 255 + 32767) / 65535);
    }
}
