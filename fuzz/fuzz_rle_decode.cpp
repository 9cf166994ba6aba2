// FltRleDecodeRow alone, on exact-size buffers so that a byte read past the
// packed row or written past the row shows under ASan. A plain reading of the
// packet rules (runs, literals, the ignored last count byte, clipping at both
// ends, zeros after the yield) is compared byte for byte.
// Input: two bytes of row width (big-endian, up to 4095), then the packed row.
#include <cstdint>
#include <memory>
#include <vector>

#include "filter/rle.h"
#include "fuzz/fuzz_io.h"

namespace {

std::vector<uint8_t> Reference(const uint8_t *packed, int64_t length, int32_t width,
                               int32_t *yielded) {
    std::vector<uint8_t> row;
    int64_t p = 0;
    while (p < length - 1 && static_cast<int32_t>(row.size()) < width) {
        const uint8_t b = packed[p];
        const int k = b & 0x7F;
        if (b & 0x80) {
            for (int i = 0; i < k && p + 1 + i < length; ++i) row.push_back(packed[p + 1 + i]);
            p += k + 1;
        } else {
            for (int i = 0; i < k; ++i) row.push_back(packed[p + 1]);
            p += 2;
        }
    }
    if (static_cast<int32_t>(row.size()) > width) row.resize(width);
    *yielded = static_cast<int32_t>(row.size());
    row.resize(width, 0);
    return row;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const int32_t width = ((data[0] << 8) | data[1]) & 0x0FFF;
    // Copies: the packed row ends exactly at its length, the row at its width.
    const size_t length = size - 2;
    std::unique_ptr<uint8_t[]> packed(new uint8_t[length > 0 ? length : 1]);
    if (length > 0) std::memcpy(packed.get(), data + 2, length);
    std::unique_ptr<uint8_t[]> row(new uint8_t[width > 0 ? width : 1]);
    std::memset(row.get(), 0xEE, width > 0 ? width : 1);  // stale content must not survive

    const int32_t got = FltRleDecodeRow(packed.get(), static_cast<int32_t>(length), row.get(), width);
    int32_t want = 0;
    const std::vector<uint8_t> expected = Reference(packed.get(), static_cast<int64_t>(length), width, &want);
    FUZZ_CHECK(got == want);
    FUZZ_CHECK(width == 0 || std::memcmp(row.get(), expected.data(), width) == 0);

    // A length of 0 or 1 yields nothing, whatever the bytes are.
    if (length > 0) {
        FUZZ_CHECK(FltRleDecodeRow(packed.get(), 1, row.get(), width) == 0);
        for (int32_t i = 0; i < width; ++i) FUZZ_CHECK(row[i] == 0);
    }
    return 0;
}
