// FltPackRleRow as a round trip: the input is one channel row. The packed
// row must fit the stated worst case (the buffer is exactly that size), be
// made only of packets with counts 1 to 127, decode to the row, and be the
// same bytes every time and on every processor path.
#include <cstdint>
#include <memory>

#include "filter/cpu.h"
#include "filter/rle.h"
#include "fuzz/fuzz_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16) return 0;
    const int32_t width = static_cast<int32_t>(size);
    std::unique_ptr<uint8_t[]> row(new uint8_t[size > 0 ? size : 1]);
    if (size > 0) std::memcpy(row.get(), data, size);
    const int64_t bound = sgi::RleMaxPacked(width);
    FUZZ_CHECK(bound <= 2 * static_cast<int64_t>(width));
    std::unique_ptr<uint8_t[]> packed(new uint8_t[bound > 0 ? static_cast<size_t>(bound) : 1]);

    const int32_t n = FltPackRleRow(row.get(), width, packed.get());
    FUZZ_CHECK(n >= 0 && n <= bound);

    // Packet walk: every count 1..127, literals complete, nothing after.
    int64_t p = 0, samples = 0;
    while (p < n) {
        const uint8_t b = packed[static_cast<size_t>(p)];
        const int k = b & 0x7F;
        FUZZ_CHECK(k >= 1);
        p += (b & 0x80) ? k + 1 : 2;
        samples += k;
    }
    FUZZ_CHECK(p == n && samples == width);

    std::unique_ptr<uint8_t[]> back(new uint8_t[size > 0 ? size : 1]);
    FUZZ_CHECK(FltRleDecodeRow(packed.get(), n, back.get(), width) == width);
    FUZZ_CHECK(width == 0 || std::memcmp(back.get(), row.get(), size) == 0);
    // As the saver stores it: followed by a 0 count byte, which the decoder
    // must take as the end of the row.
    std::unique_ptr<uint8_t[]> stored(new uint8_t[static_cast<size_t>(n) + 1]);
    if (n > 0) std::memcpy(stored.get(), packed.get(), static_cast<size_t>(n));
    stored[static_cast<size_t>(n)] = 0;
    std::memset(back.get(), 0xEE, size > 0 ? size : 1);
    FUZZ_CHECK(FltRleDecodeRow(stored.get(), n + 1, back.get(), width) == width);
    FUZZ_CHECK(width == 0 || std::memcmp(back.get(), row.get(), size) == 0);

    std::unique_ptr<uint8_t[]> again(new uint8_t[bound > 0 ? static_cast<size_t>(bound) : 1]);
    for (const sgi::CpuLevel level : sgi::kCpuEveryLevel) {
        sgi::CpuLimit(level);
        const int32_t m = FltPackRleRow(row.get(), width, again.get());
        sgi::CpuLimit(sgi::CpuLevel::kAvx2);
        FUZZ_CHECK(m == n);
        FUZZ_CHECK(n == 0 || std::memcmp(again.get(), packed.get(), static_cast<size_t>(n)) == 0);
    }
    return 0;
}
