// Whole pixels from channel samples, a fixed number of pixels at a time:
// the vector bodies of the one-pass interleaves (channels.cpp), one per
// instruction set. A caller is a function built for the body's instruction
// set with the flatten attribute (FLT_CHUNK_CALLER). Each Put reads its
// kPixels samples of every source before it stores anything, so a source
// may lie in the pixel row itself where no store of an earlier chunk
// reaches it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "filter/cpu.h"

#if defined(FLT_X86_CLONES)
#include <immintrin.h>
#define FLT_CHUNK_CALLER(isa) __attribute__((target(isa), flatten))
#endif

namespace sgi::chunk {

// The portable body: byte by byte, each pixel's samples read before its
// bytes are written.
template <int N>
struct Bytes {
    static constexpr int kPixels = 8;
    void Load() {}
    FLT_ALWAYS_INLINE void Put(const uint8_t *const *src, uint8_t *out) const {
        for (int i = 0; i < kPixels; ++i) {
            uint8_t s[std::size_t{N}];
            for (int c = 0; c < N; ++c) s[c] = src[c][i];
            for (int c = 0; c < N; ++c) out[N * i + c] = s[c];
        }
    }
};

#if defined(FLT_X86_CLONES)

// For channel c of N, vector k of the N vectors that hold 16 pixels:
// spread[c][k] moves 16 channel samples to their lanes (0x80 elsewhere, which
// gives 0).
template <int N>
struct SpreadLanes {
    alignas(16) uint8_t spread[std::size_t{N}][std::size_t{N}][16];

    constexpr SpreadLanes() : spread() {
        for (int c = 0; c < N; ++c)
            for (int k = 0; k < N; ++k)
                for (int j = 0; j < 16; ++j) {
                    const int lane = 16 * k + j;  // byte of the 16-pixel group
                    spread[c][k][j] = lane % N == c ? static_cast<uint8_t>(lane / N) : 0x80;
                }
    }
};

template <int N>
inline constexpr SpreadLanes<N> kSpread{};

// Not always_inline: a caller built for the instruction set (target and
// flatten attributes) takes them in, which a generic template in between
// could not.
#define FLT_CHUNK_FN(isa) __attribute__((target(isa))) inline

// Three channels, 16 pixels: three byte shuffles per output vector.
struct ThreeSsse3 {
    static constexpr int kPixels = 16;
    __m128i spread[3][3];

    FLT_CHUNK_FN("ssse3") void Load() {
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k)
                spread[c][k] = _mm_load_si128(reinterpret_cast<const __m128i *>(kSpread<3>.spread[c][k]));
    }
    FLT_CHUNK_FN("ssse3") void Put(const uint8_t *const *src, uint8_t *out) const {
        const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src[0]));
        const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src[1]));
        const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src[2]));
        auto *p = reinterpret_cast<__m128i *>(out);
        for (int k = 0; k < 3; ++k) {
            const __m128i v = _mm_or_si128(
                _mm_or_si128(_mm_shuffle_epi8(v0, spread[0][k]), _mm_shuffle_epi8(v1, spread[1][k])),
                _mm_shuffle_epi8(v2, spread[2][k]));
            _mm_storeu_si128(p + k, v);
        }
    }
};

// The same, 32 pixels: each 128-bit lane shuffles its own 16 pixels, and
// three lane swaps put the six 16-byte results in order.
struct ThreeAvx2 {
    static constexpr int kPixels = 32;
    __m256i spread[3][3];

    FLT_CHUNK_FN("avx2") void Load() {
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k)
                spread[c][k] = _mm256_broadcastsi128_si256(
                    _mm_load_si128(reinterpret_cast<const __m128i *>(kSpread<3>.spread[c][k])));
    }
    FLT_CHUNK_FN("avx2") void Put(const uint8_t *const *src, uint8_t *out) const {
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src[0]));
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src[1]));
        const __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src[2]));
        __m256i s[3];
        for (int k = 0; k < 3; ++k)
            s[k] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(v0, spread[0][k]),
                                                   _mm256_shuffle_epi8(v1, spread[1][k])),
                                   _mm256_shuffle_epi8(v2, spread[2][k]));
        auto *p = reinterpret_cast<__m256i *>(out);
        _mm256_storeu_si256(p, _mm256_permute2x128_si256(s[0], s[1], 0x20));
        _mm256_storeu_si256(p + 1, _mm256_permute2x128_si256(s[2], s[0], 0x30));
        _mm256_storeu_si256(p + 2, _mm256_permute2x128_si256(s[1], s[2], 0x31));
    }
};

// Four channels, 16 pixels: two rounds of unpacking, bytes then pairs.
struct FourSse2 {
    static constexpr int kPixels = 16;
    FLT_CHUNK_FN("sse2") void Load() {}
    FLT_CHUNK_FN("sse2") void Put(const uint8_t *const *src, uint8_t *out) const {
        const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src[0]));
        const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src[1]));
        const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src[2]));
        const __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src[3]));
        const __m128i t0 = _mm_unpacklo_epi8(v0, v1), t1 = _mm_unpackhi_epi8(v0, v1);
        const __m128i u0 = _mm_unpacklo_epi8(v2, v3), u1 = _mm_unpackhi_epi8(v2, v3);
        auto *p = reinterpret_cast<__m128i *>(out);
        _mm_storeu_si128(p, _mm_unpacklo_epi16(t0, u0));
        _mm_storeu_si128(p + 1, _mm_unpackhi_epi16(t0, u0));
        _mm_storeu_si128(p + 2, _mm_unpacklo_epi16(t1, u1));
        _mm_storeu_si128(p + 3, _mm_unpackhi_epi16(t1, u1));
    }
};

// The same, 32 pixels: the unpacking works within 128-bit lanes, so each
// result holds 4 pixels of the first 16 and 4 of the second; lane swaps put
// them in order.
struct FourAvx2 {
    static constexpr int kPixels = 32;
    FLT_CHUNK_FN("avx2") void Load() {}
    FLT_CHUNK_FN("avx2") void Put(const uint8_t *const *src, uint8_t *out) const {
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src[0]));
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src[1]));
        const __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src[2]));
        const __m256i v3 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src[3]));
        const __m256i t0 = _mm256_unpacklo_epi8(v0, v1), t1 = _mm256_unpackhi_epi8(v0, v1);
        const __m256i u0 = _mm256_unpacklo_epi8(v2, v3), u1 = _mm256_unpackhi_epi8(v2, v3);
        const __m256i a = _mm256_unpacklo_epi16(t0, u0);  // pixels 0-3 | 16-19
        const __m256i b = _mm256_unpackhi_epi16(t0, u0);  // 4-7 | 20-23
        const __m256i c = _mm256_unpacklo_epi16(t1, u1);  // 8-11 | 24-27
        const __m256i d = _mm256_unpackhi_epi16(t1, u1);  // 12-15 | 28-31
        auto *p = reinterpret_cast<__m256i *>(out);
        _mm256_storeu_si256(p, _mm256_permute2x128_si256(a, b, 0x20));
        _mm256_storeu_si256(p + 1, _mm256_permute2x128_si256(c, d, 0x20));
        _mm256_storeu_si256(p + 2, _mm256_permute2x128_si256(a, b, 0x31));
        _mm256_storeu_si256(p + 3, _mm256_permute2x128_si256(c, d, 0x31));
    }
};

#undef FLT_CHUNK_FN

#endif

}  // namespace sgi::chunk
