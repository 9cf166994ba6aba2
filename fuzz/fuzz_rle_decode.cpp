// FltRleDecodeRow and sgi::RleDecodeRow16 alone, on exact-size buffers so that
// a byte read past the packed row or written past the row shows under ASan.
// A plain reading of the packet rules (runs, literals, the ignored last
// count, clipping at both ends, zeros after the yield, the answer of
// width + 1 for too many samples) is compared byte for
// byte, on every processor path; the 16-bit decoder's packets and samples
// are big-endian words.
// Input: two bytes of row width (big-endian, up to 4095; bit 15 picks the
// 16-bit decoder), then the packed row.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "filter/cpu.h"
#include "filter/rle.h"
#include "fuzz/fuzz_io.h"

namespace {

// Samples of `unit` bytes (1, or 2 for words); the count is the low byte of
// a count word. *answer: the samples given, or width + 1 when a packet
// reaches past the width or a nonzero count follows the last sample.
std::vector<uint8_t> Reference(const uint8_t *packed, int64_t length, int32_t width, int unit,
                               int32_t *answer) {
    std::vector<uint8_t> row;
    const int64_t units = length / unit;
    int64_t p = 0, given = 0;
    auto at = [&](int64_t u) { return packed + u * unit; };
    while (p < units - 1 && given < width) {
        const uint8_t b = at(p)[unit - 1];
        const int k = b & 0x7F;
        if (b & 0x80) {
            for (int i = 0; i < k && p + 1 + i < units; ++i) row.insert(row.end(), at(p + 1 + i), at(p + 2 + i));
            given += k > width - given ? k : std::min<int64_t>(k, units - (p + 1));
            p += k + 1;
        } else {
            for (int i = 0; i < k; ++i) row.insert(row.end(), at(p + 1), at(p + 2));
            given += k;
            p += 2;
        }
    }
    if (given == width && p < units - 1 && (at(p)[unit - 1] & 0x7F) != 0) given = width + 1;
    *answer = static_cast<int32_t>(given > width ? width + 1 : given);
    const size_t limit = static_cast<size_t>(width * unit);
    if (row.size() > limit) row.resize(limit);
    row.resize(limit, 0);
    return row;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const int32_t width = ((data[0] << 8) | data[1]) & 0x0FFF;
    const int unit = (data[0] & 0x80) ? 2 : 1;
    const auto decode = unit == 2 ? sgi::RleDecodeRow16 : FltRleDecodeRow;
    const size_t rowBytes = static_cast<size_t>(width * unit);
    // Copies: the packed row ends exactly at its length, the row at its width.
    const size_t length = size - 2;
    std::unique_ptr<uint8_t[]> packed(new uint8_t[length > 0 ? length : 1]);
    if (length > 0) std::memcpy(packed.get(), data + 2, length);
    std::unique_ptr<uint8_t[]> row(new uint8_t[rowBytes > 0 ? rowBytes : 1]);
    std::memset(row.get(), 0xEE, rowBytes > 0 ? rowBytes : 1);  // stale content must not survive

    int32_t want = 0;
    const std::vector<uint8_t> expected =
        Reference(packed.get(), static_cast<int64_t>(length), width, unit, &want);
    for (const sgi::CpuLevel level : sgi::kCpuEveryLevel) {
        sgi::CpuLimit(level);
        const int32_t got = decode(packed.get(), static_cast<int32_t>(length), row.get(), width);
        sgi::CpuLimit(sgi::CpuLevel::kAvx2);
        FUZZ_CHECK(got == want);
        FUZZ_CHECK(width == 0 || std::memcmp(row.get(), expected.data(), rowBytes) == 0);
        std::memset(row.get(), 0xEE, rowBytes > 0 ? rowBytes : 1);
    }

    // A packed row of less than two counts yields nothing, whatever the bytes are.
    if (length > 0) {
        const int32_t tooShort = static_cast<int32_t>(std::min(length, static_cast<size_t>(2 * unit - 1)));
        FUZZ_CHECK(decode(packed.get(), tooShort, row.get(), width) == 0);
        for (size_t i = 0; i < rowBytes; ++i) FUZZ_CHECK(row[i] == 0);
    }
    return 0;
}
