// Interleaves build whole pixel rows from every channel row at once, a
// chunk of pixels per step (pixel_chunks.h). An extraction takes one channel
// at a constant stride per channel count: on x86 processors with SSSE3
// (every x86-64 processor of the last fifteen years), byte shuffles move
// sixteen samples per step; elsewhere eight samples per step go through one
// word on the channel row's side (compilers vectorise neither loop well when
// it is written sample by sample). One channel is a plain copy.
#include "filter/channels.h"

#include <cstring>

#include "filter/cpu.h"
#include "filter/pixel_chunks.h"

namespace {

// The word loops below tie the sample at the lowest address to bits 0 to 7. On a big-endian
// machine each group of eight would come out in reverse order.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "sample words assume little-endian");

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
// gather[c][k] moves the channel's samples out of their lanes (0x80
// elsewhere, which gives 0).
template <int N>
struct GatherLanes {
    alignas(16) uint8_t gather[std::size_t{N}][std::size_t{N}][16];

    constexpr GatherLanes() : gather() {
        for (int c = 0; c < N; ++c)
            for (int k = 0; k < N; ++k)
                for (int j = 0; j < 16; ++j) {
                    const int from = N * j + c - 16 * k;  // sample j's byte in vector k
                    gather[c][k][j] = from >= 0 && from < 16 ? static_cast<uint8_t>(from) : 0x80;
                }
    }
};

template <int N>
inline constexpr GatherLanes<N> kGather{};

// Whole rows from N channel rows, one chunk of pixels per step, then the
// last few pixels one by one. A chunk's stores never reach the samples of a
// later chunk when the first channel waits in the row's last 1/N (see the
// header: N i + N G - 1 < (N - 1) width + i + G whenever a later chunk exists).
template <int N, typename Chunk>
inline void InterleaveRow(Chunk chunk, const uint8_t *const *planes, int32_t width,
                          uint8_t *pixels) {
    chunk.Load();
    int32_t i = 0;
    for (; i + Chunk::kPixels <= width; i += Chunk::kPixels) {
        const uint8_t *src[std::size_t{N}];
        for (int c = 0; c < N; ++c) src[c] = planes[c] + i;
        chunk.Put(src, pixels + N * i);
    }
    for (; i < width; ++i) {
        // All N samples are read before the pixel is written, since a pixel can cover its own
        // channel 0 sample: with N = 3 and width 4, the last pixel fills bytes 9 to 11 and that
        // sample waits at byte 11.
        uint8_t s[std::size_t{N}];
        for (int c = 0; c < N; ++c) s[c] = planes[c][i];
        for (int c = 0; c < N; ++c) pixels[N * i + c] = s[c];
    }
}

// This and the three wrappers after it may be called only once the processor is known to have the
// named instruction set; InterleaveThree and InterleaveFour ask first.
FLT_CHUNK_CALLER("ssse3")
void InterleaveThreeSsse3(const uint8_t *const *planes, int32_t width, uint8_t *pixels) {
    InterleaveRow<3>(sgi::chunk::ThreeSsse3{}, planes, width, pixels);
}

FLT_CHUNK_CALLER("avx2")
void InterleaveThreeAvx2(const uint8_t *const *planes, int32_t width, uint8_t *pixels) {
    InterleaveRow<3>(sgi::chunk::ThreeAvx2{}, planes, width, pixels);
}

FLT_CHUNK_CALLER("sse2")
void InterleaveFourSse2(const uint8_t *const *planes, int32_t width, uint8_t *pixels) {
    InterleaveRow<4>(sgi::chunk::FourSse2{}, planes, width, pixels);
}

FLT_CHUNK_CALLER("avx2")
void InterleaveFourAvx2(const uint8_t *const *planes, int32_t width, uint8_t *pixels) {
    InterleaveRow<4>(sgi::chunk::FourAvx2{}, planes, width, pixels);
}

template <int N>
__attribute__((target("ssse3"))) void ExtractShuffles(const uint8_t *pixels, int32_t width,
                                                       int32_t c, uint8_t *plane) {
    __m128i gather[std::size_t{N}];
    for (int k = 0; k < N; ++k)
        gather[k] = _mm_load_si128(reinterpret_cast<const __m128i *>(kGather<N>.gather[c][k]));
    int32_t i = 0;
    for (; i + 16 <= width; i += 16) {
        const auto *p = reinterpret_cast<const __m128i *>(pixels + i * N);
        __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(p), gather[0]);
        for (int k = 1; k < N; ++k) v = _mm_or_si128(v, _mm_shuffle_epi8(_mm_loadu_si128(p + k), gather[k]));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(plane + i), v);
    }
    for (; i < width; ++i) plane[i] = pixels[i * N + c];
}

bool HasShuffles() { return sgi::CpuHasSsse3(); }

#endif

template <int N>
void Extract(const uint8_t *pixels, int32_t width, int32_t c, uint8_t *plane) {
#if defined(FLT_X86_CLONES)
    if (HasShuffles()) return ExtractShuffles<N>(pixels, width, c, plane);
#endif
    ExtractWords<N>(pixels + c, width, plane);
}

}  // namespace

// The three sources may be one and the same row: the loader passes its gray row three times to
// make gray pixels.
void sgi::InterleaveThree(const uint8_t *c0, const uint8_t *c1, const uint8_t *c2, int32_t width,
                        uint8_t *pixels) {
    const uint8_t *planes[3] = {c0, c1, c2};
#if defined(FLT_X86_CLONES)
    // The widest set is asked for first, because a processor with AVX2 has SSSE3 as well and would
    // otherwise stop at the narrower path.
    if (sgi::CpuHasAvx2()) return InterleaveThreeAvx2(planes, width, pixels);
    if (HasShuffles()) return InterleaveThreeSsse3(planes, width, pixels);
#endif
    InterleaveRow<3>(sgi::chunk::Bytes<3>{}, planes, width, pixels);
}

void sgi::InterleaveFour(const uint8_t *const *planes, int32_t width, uint8_t *pixels) {
#if defined(FLT_X86_CLONES)
    if (sgi::CpuHasAvx2()) return InterleaveFourAvx2(planes, width, pixels);
    // Four channels need only SSE2, so a processor without SSSE3 still gets a vector path here,
    // while InterleaveThree falls back to single bytes.
    if (sgi::CpuHasSse2()) return InterleaveFourSse2(planes, width, pixels);
#endif
    InterleaveRow<4>(sgi::chunk::Bytes<4>{}, planes, width, pixels);
}

void sgi::InterleaveGrayAlpha(const uint8_t *gray, const uint8_t *alpha, int32_t width,
                            uint8_t *pixels) {
    // One word per pixel; compilers vectorise this form.
    for (int32_t i = 0; i < width; ++i) {
        // The product copies gray into the three low bytes without carries. Gray 0x12 and alpha
        // 0x80 give 0x80121212, stored as 12 12 12 80. Alpha is made unsigned before the shift, as
        // 0x80 and above would reach the sign bit of an int.
        const uint32_t v = gray[i] * 0x010101u | static_cast<uint32_t>(alpha[i]) << 24;
        std::memcpy(pixels + 4 * static_cast<size_t>(i), &v, sizeof v);
    }
}

void sgi::ExtractChannel(const uint8_t *pixels, int32_t width, int32_t channels, int32_t c,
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

void sgi::Narrow16(const uint8_t *wide, int32_t width, uint8_t *out) {
    for (int32_t i = 0; i < width; ++i) {
        const uint32_t v = static_cast<uint32_t>(wide[2 * i]) << 8 | wide[2 * i + 1];
        // Adding 32767 rounds where dropping the low byte would truncate: 0x0182 (386) gives
        // 131197 / 65535 = 2, not 1. The largest sample, 65535, makes 16744192, which fits 32 bits
        // and yields 255.
        out[i] = static_cast<uint8_t>((v * 255 + 32767) / 65535);
    }
}
