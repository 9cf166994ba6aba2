// SGI RLE row encoder: one pass, looking at most two samples ahead, never
// revisiting emitted bytes. The exact packet choices are part of the file
// format contract (a row always packs to the same bytes).
//
// The rules are applied a stretch at a time rather than a sample at a time.
// Two facts make that exact:
// - pending literal bytes are always one contiguous piece of the row, so
//   they are emitted straight from the row;
// - while literals are pending, every sample joins them until a stretch of
//   three equal samples begins, so the scan for such a triple (a word at a
//   time) decides a whole literal group at once.
#include <cstring>

#include "filter/cpu.h"
#include "filter/rle.h"
#include "platform/platform.h"
#include "sgiflt.h"

#if defined(FLT_X86_CLONES)
#include <immintrin.h>
#endif

namespace {

constexpr int32_t kMaxCount = 127;

// Thirty-two samples per step with AVX2, sixteen with SSE2 (part of the
// x86-64 target), native words elsewhere, chosen at run time; all of them
// little-endian.
using Word = uintptr_t;
constexpr Word kOnes = ~Word(0) / 0xFF;  // 0x0101...01
constexpr Word kHighs = kOnes * 0x80;    // 0x8080...80
constexpr int32_t kWordBytes = sizeof(Word);
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "byte scans assume little-endian words");

inline Word Load(const uint8_t *p) {
    Word w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

inline int32_t LowestByte(Word flags) {
    return sizeof(Word) == 8 ? __builtin_ctzll(flags) / 8 : __builtin_ctz(static_cast<unsigned>(flags)) / 8;
}

#if defined(FLT_X86_CLONES)
// The vector steps of the two scans below: true with the answer in *k or
// *e, or false with the position the word steps go on from.
__attribute__((target("sse2"))) inline bool TripleVectors(const uint8_t *s, int32_t *k, int32_t width) {
    for (; *k + 18 <= width; *k += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + *k + 1));
        const __m128i ab = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s + *k)), b);
        const __m128i bc = _mm_cmpeq_epi8(b, _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + *k + 2)));
        const int found = _mm_movemask_epi8(_mm_and_si128(ab, bc));
        if (found != 0) {
            *k += __builtin_ctz(static_cast<unsigned>(found));
            return true;
        }
    }
    return false;
}

__attribute__((target("sse2"))) inline bool StretchVectors(const uint8_t *s, uint8_t v, int32_t *e, int32_t width) {
    const __m128i pattern16 = _mm_set1_epi8(static_cast<char>(v));
    for (; *e + 16 <= width; *e += 16) {
        const __m128i same = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s + *e)), pattern16);
        const int differs = ~_mm_movemask_epi8(same) & 0xFFFF;
        if (differs != 0) {
            *e += __builtin_ctz(static_cast<unsigned>(differs));
            return true;
        }
    }
    return false;
}

// Thirty-two samples per step.
__attribute__((target("avx2"))) inline bool TripleVectors32(const uint8_t *s, int32_t *k,
                                                            int32_t width) {
    for (; *k + 34 <= width; *k += 32) {
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + *k + 1));
        const __m256i ab =
            _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + *k)), b);
        const __m256i bc =
            _mm256_cmpeq_epi8(b, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + *k + 2)));
        const unsigned found = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(ab, bc)));
        if (found != 0) {
            *k += __builtin_ctz(found);
            return true;
        }
    }
    return false;
}

__attribute__((target("avx2"))) inline bool StretchVectors32(const uint8_t *s, uint8_t v, int32_t *e,
                                                             int32_t width) {
    const __m256i pattern = _mm256_set1_epi8(static_cast<char>(v));
    for (; *e + 32 <= width; *e += 32) {
        const __m256i same =
            _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + *e)), pattern);
        const unsigned differs = ~static_cast<unsigned>(_mm256_movemask_epi8(same));
        if (differs != 0) {
            *e += __builtin_ctz(differs);
            return true;
        }
    }
    return false;
}
#endif

// Scan widths: native words, then 16 samples (SSE2), then 32 (AVX2).
[[maybe_unused]] constexpr int kWords = 0;
constexpr int kSse2 = 1, kAvx2 = 2;

// First k in [from, width - 3] where s[k], s[k + 1] and s[k + 2] are equal,
// else width.
template <int kScan>
int32_t FindTriple(const uint8_t *s, int32_t from, int32_t width) {
    int32_t k = from;
#if defined(FLT_X86_CLONES)
    if (kScan >= kAvx2 && TripleVectors32(s, &k, width)) return k;
    if (kScan >= kSse2 && TripleVectors(s, &k, width)) return k;
#endif
    for (; k + kWordBytes + 2 <= width; k += kWordBytes) {
        const Word b = Load(s + k + 1);
        const Word x = (Load(s + k) ^ b) | (b ^ Load(s + k + 2));  // byte 0 <=> a triple there
        // The lowest flagged byte is exactly the lowest zero byte.
        const Word zero = (x - kOnes) & ~x & kHighs;
        if (zero != 0) return k + LowestByte(zero);
    }
    for (; k + 2 < width; ++k)
        if (s[k] == s[k + 1] && s[k] == s[k + 2]) return k;
    return width;
}

// First e > j where s[e] differs from s[j], else width.
template <int kScan>
int32_t StretchEnd(const uint8_t *s, int32_t j, int32_t width) {
    const uint8_t v = s[j];
    int32_t e = j + 1;
#if defined(FLT_X86_CLONES)
    if (kScan >= kAvx2 && StretchVectors32(s, v, &e, width)) return e;
    if (kScan >= kSse2 && StretchVectors(s, v, &e, width)) return e;
#endif
    const Word pattern = kOnes * v;
    for (; e + kWordBytes <= width; e += kWordBytes) {
        const Word x = Load(s + e) ^ pattern;
        if (x != 0) return e + LowestByte(x);
    }
    while (e < width && s[e] == v) ++e;
    return e;
}

// Copies 1 to 127 bytes in overlapping 16-, 8- or 4-byte pieces, never
// touching a byte outside either range (a compiler's inline copy of a
// variable length starts slowly, and this runs once per literal packet).
inline void CopyShort(uint8_t *to, const uint8_t *from, int32_t k) {
    if (k >= 16) {
        for (int32_t i = 0; i + 16 < k; i += 16) std::memcpy(to + i, from + i, 16);
        std::memcpy(to + k - 16, from + k - 16, 16);
    } else if (k >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + k - 8, from + k - 8, 8);
    } else if (k >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + k - 4, from + k - 4, 4);
    } else {
        to[0] = from[0];
        to[k / 2] = from[k / 2];
        to[k - 1] = from[k - 1];
    }
}

struct Out {
    uint8_t *p;

    void Run(int32_t count, uint8_t value) {
        p[0] = static_cast<uint8_t>(count);
        p[1] = value;
        p += 2;
    }
    // Literal packets of up to 127 samples, front first.
    void Literals(const uint8_t *from, int32_t count) {
        while (count > 0) {
            const int32_t k = count < kMaxCount ? count : kMaxCount;
            p[0] = static_cast<uint8_t>(0x80 + k);
            CopyShort(p + 1, from, k);
            p += k + 1;
            from += k;
            count -= k;
        }
    }
};

// Rows of two or more samples.
template <int kScan>
int32_t Pack(const uint8_t *s, int32_t width, uint8_t *packed) {
    const int32_t w = width;
    Out out{packed};
    // Either a stretch starts at j with nothing pending, or literals
    // [ls, i) are pending and s[i - 1] does not start a stretch of three.
    bool pending;
    int32_t j = 0, ls = 0, i = 0;
    if (s[1] == s[0]) {
        pending = false;
    } else if (w >= 3 && s[2] == s[1]) {
        out.Run(1, s[0]);
        pending = false;
        j = 1;
    } else {
        pending = true;
        i = 2;
    }

    for (;;) {
        if (pending) {
            const int32_t k = FindTriple<kScan>(s, i, w);
            if (k == w) {
                out.Literals(s + ls, w - ls);
                break;
            }
            out.Literals(s + ls, k - ls);
            pending = false;
            j = k;
            continue;
        }
        // A stretch of L samples: runs of 127 while more than 127 remain,
        // then a rest r of 1 to 127.
        const uint8_t v = s[j];
        const int32_t e = StretchEnd<kScan>(s, j, w);
        const int32_t full = (e - j - 1) / kMaxCount;
        const int32_t r = e - j - full * kMaxCount;
        for (int32_t n = 0; n < full; ++n) out.Run(kMaxCount, v);
        if (r == 1 && full > 0) {
            // A lone sample after runs of 127 waits as a literal.
            pending = true;
            ls = e - 1;
            i = e;
            continue;
        }
        if (e == w) {
            out.Run(r, v);
            break;
        }
        // s[e] differs. Another run follows at once only if a stretch of
        // three starts at e (never checked in the last two positions).
        if (e + 2 < w && s[e + 1] == s[e] && s[e + 2] == s[e]) {
            out.Run(r, v);
            j = e;
            continue;
        }
        // A pair joins the literals that follow; a longer rest is a run and
        // s[e] starts the literals.
        if (r == 2) {
            ls = e - 2;
        } else {
            out.Run(r, v);
            ls = e;
        }
        pending = true;
        i = e + 1;
    }
    return static_cast<int32_t>(out.p - packed);
}

// One body per instruction set: each clone has every scan step inlined.
int32_t PackBaseline(const uint8_t *s, int32_t width, uint8_t *packed) {
#if defined(__SSE2__)
    return Pack<kSse2>(s, width, packed);
#else
    return Pack<kWords>(s, width, packed);
#endif
}

#if defined(FLT_SSE2_CLONES)
__attribute__((target("sse2"), flatten)) int32_t PackSse2(const uint8_t *s, int32_t width,
                                                           uint8_t *packed) {
    return Pack<kSse2>(s, width, packed);
}
#endif

#if defined(FLT_X86_CLONES)
__attribute__((target("avx2"), flatten)) int32_t PackAvx2(const uint8_t *s, int32_t width,
                                                           uint8_t *packed) {
    return Pack<kAvx2>(s, width, packed);
}
#endif

}  // namespace

int32_t FltPackRleRow(const uint8_t *s, int32_t width, uint8_t *packed) {
    if (width <= 0) return 0;
    // The literal buffer is the call's one allocation and its one way to
    // fail, for every row of samples; pending literals are read back from
    // the row itself.
    void *lit = plat::HeapAllocUninitialized(static_cast<size_t>(width));
    if (lit == nullptr) return FLT_ERR_NO_MEMORY;
    int32_t length;
    if (width == 1) {
        packed[0] = 1;
        packed[1] = s[0];
        length = 2;
    } else {
#if defined(FLT_X86_CLONES)
        if (sgi::CpuHasAvx2())
            length = PackAvx2(s, width, packed);
        else
#endif
#if defined(FLT_SSE2_CLONES)
        if (sgi::CpuHasSse2())
            length = PackSse2(s, width, packed);
        else
#endif
            length = PackBaseline(s, width, packed);
    }
    plat::HeapFree(lit);
    return length;
}
