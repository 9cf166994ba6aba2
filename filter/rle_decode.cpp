// The RLE row decoder. Hostile rows are normal input here: every packet is
// clipped to the packed bytes that exist and to the row's width, and the
// answer says whether the row gave exactly its width.
#include <cstddef>
#include <cstring>

#include "filter/cpu.h"
#include "filter/rle.h"

namespace {

// A packet never carries more than 127 samples. While a whole block of this
// size fits in the row (and, for a literal, in the packed row after the
// count byte), a packet is expanded as one fixed-size block fill or copy,
// with no bounds decided per sample; the bytes past the packet's own
// samples are overwritten by the packets that follow, or by the zeros after
// the yield.
constexpr size_t kBlock = 128;

#if defined(__GNUC__)
// Blocks are moved in chunks of 16 or 32 bytes, each one vector register of
// the calling function's target (four words on i686 without SSE2). Written
// out because a compiler's own fixed-size memset or memcpy of a block
// becomes a string instruction on i686, which starts slowly every packet.
typedef uint8_t Chunk16 __attribute__((vector_size(16)));
typedef uint8_t Chunk32 __attribute__((vector_size(32)));

template <typename Chunk>
FLT_ALWAYS_INLINE void FillBlock(uint8_t *to, uint8_t value) {
    const Chunk v = Chunk{} + value;
    for (size_t i = 0; i < kBlock; i += sizeof v) std::memcpy(to + i, &v, sizeof v);
}

template <typename Chunk>
FLT_ALWAYS_INLINE void CopyBlock(uint8_t *to, const uint8_t *from) {
    for (size_t i = 0; i < kBlock; i += sizeof(Chunk)) {
        Chunk v;
        std::memcpy(&v, from + i, sizeof v);
        std::memcpy(to + i, &v, sizeof v);
    }
}
#else
typedef int Chunk16;
template <typename>
inline void FillBlock(uint8_t *to, uint8_t value) { std::memset(to, value, kBlock); }
template <typename>
inline void CopyBlock(uint8_t *to, const uint8_t *from) { std::memcpy(to, from, kBlock); }
#endif

// The packets that fit a whole block from (*p, *q) on: packed unit *p,
// sample *q; both advance past them.
template <typename Chunk>
FLT_ALWAYS_INLINE void BlockPackets(const uint8_t *packed, size_t len, uint8_t *row, size_t width,
                                    size_t *p, size_t *q) {
    size_t i = *p, o = *q;
    // Runs need their two bytes, literals the count byte and a whole block.
    while (o + kBlock <= width && i + 1 < len) {
        const uint8_t b = packed[i];
        const size_t k = b & 0x7Fu;
        if ((b & 0x80) == 0) {
            FillBlock<Chunk>(row + o, packed[i + 1]);
            i += 2;
        } else if (i + 1 + kBlock <= len) {
            CopyBlock<Chunk>(row + o, packed + i + 1);
            i += k + 1;
        } else {
            break;
        }
        o += k;
    }
    *p = i;
    *q = o;
}

void BlockPacketsBaseline(const uint8_t *packed, size_t len, uint8_t *row, size_t width,
                          size_t *p, size_t *q) {
    BlockPackets<Chunk16>(packed, len, row, width, p, q);
}

#if defined(FLT_SSE2_CLONES)
__attribute__((target("sse2"))) void BlockPacketsSse2(const uint8_t *packed, size_t len,
                                                      uint8_t *row, size_t width, size_t *p,
                                                      size_t *q) {
    BlockPackets<Chunk16>(packed, len, row, width, p, q);
}
#endif

#if defined(FLT_X86_CLONES)
__attribute__((target("avx2"))) void BlockPacketsAvx2(const uint8_t *packed, size_t len,
                                                      uint8_t *row, size_t width, size_t *p,
                                                      size_t *q) {
    BlockPackets<Chunk32>(packed, len, row, width, p, q);
}
#endif

// n samples of S bytes, each a copy of the one at `value`.
template <int S>
inline void Fill(uint8_t *to, const uint8_t *value, int32_t n) {
    if (S == 1) {
        std::memset(to, value[0], static_cast<size_t>(n));
        return;
    }
    for (int32_t i = 0; i < n; ++i) std::memcpy(to + static_cast<int64_t>(S) * i, value, S);
}

// The packets from unit p on, where a unit is one sample of S bytes and a
// count is the low byte of its unit, each packet clipped to the units that
// exist and to the row's width; then the samples not yielded read as 0,
// never as stale buffer content. A count in the last unit has no data after
// it and is never acted upon; a well-formed row keeps its terminating zero
// there. Returns the samples the packets give, or width + 1 when they would
// give more than the row holds: a packet cut at the width, or a nonzero
// count after the last sample (a zero count there ends the row, and what
// follows it is not looked at: writers' rows may carry bytes after it).
template <int S>
int32_t ClippedPackets(const uint8_t *packed, int64_t len, int64_t p, int32_t q, uint8_t *row,
                       int32_t width) {
    while (p < len - 1 && q < width) {
        const uint8_t b = packed[S * p + S - 1];
        const int32_t k = b & 0x7F;
        const int32_t room = width - q;
        if ((b & 0x80) == 0) {
            if (k > room) {
                Fill<S>(row + static_cast<int64_t>(S) * q, packed + S * (p + 1), room);
                return width + 1;
            }
            Fill<S>(row + static_cast<int64_t>(S) * q, packed + S * (p + 1), k);
            q += k;
            p += 2;
        } else {
            const int64_t there = len - (p + 1);
            const int32_t n = k < there ? k : static_cast<int32_t>(there);
            if (k > room) {
                const int32_t fits = n < room ? n : room;
                std::memcpy(row + static_cast<int64_t>(S) * q, packed + S * (p + 1),
                            static_cast<size_t>(S) * static_cast<size_t>(fits));
                std::memset(row + static_cast<int64_t>(S) * (q + fits), 0,
                            static_cast<size_t>(S) * static_cast<size_t>(room - fits));
                return width + 1;
            }
            std::memcpy(row + static_cast<int64_t>(S) * q, packed + S * (p + 1),
                        static_cast<size_t>(S) * static_cast<size_t>(n));
            q += n;
            p += k + 1;
        }
    }
    if (q < width) {
        std::memset(row + static_cast<int64_t>(S) * q, 0,
                    static_cast<size_t>(S) * static_cast<size_t>(width - q));
        return q;
    }
    return p < len - 1 && (packed[S * p + S - 1] & 0x7F) != 0 ? width + 1 : q;
}

}  // namespace

int32_t FltRleDecodeRow(const uint8_t *packed, int32_t length, uint8_t *row,
                        int32_t width) {
    if (width < 0) width = 0;
    const size_t len = length > 0 ? static_cast<size_t>(length) : 0;
    size_t p = 0, q = 0;
    const size_t samples = static_cast<size_t>(width);
#if defined(FLT_X86_CLONES)
    if (sgi::CpuHasAvx2())
        BlockPacketsAvx2(packed, len, row, samples, &p, &q);
    else
#endif
#if defined(FLT_SSE2_CLONES)
    if (sgi::CpuHasSse2())
        BlockPacketsSse2(packed, len, row, samples, &p, &q);
    else
#endif
        BlockPacketsBaseline(packed, len, row, samples, &p, &q);

    // The last packets, each clipped.
    return ClippedPackets<1>(packed, static_cast<int64_t>(len), static_cast<int64_t>(p),
                             static_cast<int32_t>(q), row, width);
}

int32_t sgi::RleDecodeRow16(const uint8_t *packed, int32_t length, uint8_t *row,
                          int32_t width) {
    if (width < 0) width = 0;
    // Words, so that every rule of the byte decoder carries over: a count
    // word in the last position is never acted upon, and a literal is
    // clipped to the words that exist.
    const int64_t len = length > 0 ? length / 2 : 0;
    return ClippedPackets<2>(packed, len, 0, 0, row, width);
}
