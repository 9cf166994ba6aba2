// SGI RLE row encoder: one pass, looking at most two samples ahead, never
// revisiting emitted bytes. The exact packet choices are part of the file
// format contract (a row always packs to the same bytes), so the case
// structure below is deliberate and must not be "simplified".
#include <cstring>

#include "filter/rle.h"
#include "platform/platform.h"
#include "sgiflt.h"

namespace {

constexpr int32_t kMaxCount = 127;

struct Packer {
    uint8_t *out;      // packed-row buffer
    int32_t n;         // bytes emitted
    uint8_t *lit;      // pending literal bytes, in row order
    int32_t litLen;

    void Run(int32_t count, uint8_t value) {
        out[n] = static_cast<uint8_t>(count);
        out[n + 1] = value;
        n += 2;
    }
    // Emits the pending bytes as literal packets of up to 127, front first.
    void Flush() {
        const uint8_t *p = lit;
        int32_t left = litLen;
        while (left > 0) {
            const int32_t k = left < kMaxCount ? left : kMaxCount;
            out[n] = static_cast<uint8_t>(0x80 + k);
            std::memcpy(out + n + 1, p, static_cast<size_t>(k));
            n += k + 1;
            p += k;
            left -= k;
        }
        litLen = 0;
    }
};

}  // namespace

int32_t FltPackRleRow(const uint8_t *s, int32_t width, uint8_t *packed) {
    if (width <= 0) return 0;
    if (width == 1) {
        packed[0] = 1;
        packed[1] = s[0];
        return 2;
    }
    auto *lit = static_cast<uint8_t *>(plat::HeapAllocZero(static_cast<size_t>(width)));
    if (lit == nullptr) return FLT_ERR_NO_MEMORY;

    Packer pk{packed, 0, lit, 0};
    const int32_t w = width;
    int32_t run = 1;  // equal samples ending with s[i - 1]
    // Look-ahead that treats s[w] as unequal to everything.
    auto same = [s, w](int32_t j, uint8_t v) { return j < w && s[j] == v; };

    for (int32_t i = 1; i < w; ++i) {
        const uint8_t cur = s[i];
        const uint8_t prev = s[i - 1];
        if (cur == prev) {
            if (run < kMaxCount) {
                ++run;
            } else {
                pk.Run(kMaxCount, prev);
                run = 1;
                if (!same(i + 1, cur)) lit[pk.litLen++] = cur;
            }
        } else if (i == 1) {
            if (same(2, s[1])) {
                pk.Run(1, s[0]);
            } else {
                lit[pk.litLen++] = s[0];
                lit[pk.litLen++] = s[1];
            }
        } else if (i >= w - 2) {
            if (run == 2) {
                if (pk.litLen == 0) lit[pk.litLen++] = s[i - 2];
                lit[pk.litLen++] = s[i - 1];
                lit[pk.litLen++] = cur;
                run = 1;
            } else {
                lit[pk.litLen++] = cur;
                if (run >= 3) {
                    pk.Run(run, prev);
                    run = 1;
                }
            }
        } else if (s[i + 1] == cur && s[i + 2] == cur) {
            // A stretch of three or more starts here; cur is counted, not kept.
            if (pk.litLen == 0) {
                if (run >= 2) pk.Run(run, prev);
            } else {
                if (run == 2) lit[pk.litLen++] = prev;
                pk.Flush();
            }
            run = 1;
        } else {
            if (run == 2) {
                if (pk.litLen == 0) lit[pk.litLen++] = s[i - 2];
                lit[pk.litLen++] = s[i - 1];
                run = 1;
            }
            lit[pk.litLen++] = cur;
            if (run >= 3) {
                pk.Run(run, prev);
                run = 1;
            }
        }
    }

    if (pk.litLen > 0) {
        if (run == 2) lit[pk.litLen++] = s[w - 1];
        pk.Flush();
    } else {
        pk.Run(run, s[w - 1]);
    }
    plat::HeapFree(lit);
    return pk.n;
}
