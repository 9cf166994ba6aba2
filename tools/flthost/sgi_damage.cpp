#include "sgi_damage.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "host_os.h"

namespace {

uint32_t BigEndian(const uint8_t *b, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | b[i];
    return v;
}

// The samples a packed row gives of `width`, or width + 1 when its packets
// would give more: a packet past the width, or a nonzero count after the
// last sample (a zero count ends the row). Units are bytes or words, the
// count the low byte of its unit; a count in the last unit has no data and
// is not acted upon, and a zero count before the width skips one unit.
int64_t SamplesGiven(const std::vector<uint8_t> &packed, int unit, int64_t width) {
    const int64_t units = static_cast<int64_t>(packed.size()) / unit;
    auto count = [&](int64_t at) { return packed[static_cast<size_t>(at * unit + unit - 1)]; };
    int64_t p = 0, q = 0;
    while (p < units - 1 && q < width) {
        const uint8_t b = count(p);
        const int64_t k = b & 0x7F;
        if (k > width - q) return width + 1;
        q += (b & 0x80) ? std::min(k, units - (p + 1)) : k;
        p += (b & 0x80) ? k + 1 : 2;
    }
    if (q == width && p < units - 1 && (count(p) & 0x7F) != 0) return width + 1;
    return q;
}

}  // namespace

std::string RleRowDamage(const std::string &path, int32_t depth) {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(hostos::NativePath(path), ec);
    std::ifstream file(hostos::NativePath(path), std::ios::binary);
    uint8_t header[512];
    if (ec || !file.read(reinterpret_cast<char *>(header), sizeof header)) return "";
    if (header[2] != 1) return "";
    const int unit = header[3] == 2 ? 2 : 1;
    const int64_t w = static_cast<int16_t>(BigEndian(header + 6, 2));
    const int64_t h = static_cast<int16_t>(BigEndian(header + 8, 2));
    const int64_t z = static_cast<int16_t>(BigEndian(header + 10, 2));
    const int64_t n = depth / 8;
    if (w < 0 || h <= 0 || z <= 0) return "";
    // The planes the module reads at this depth: gray + alpha files give
    // gray, then alpha at 32 bits; files of more planes their first n.
    const int64_t planes = z == 2 ? (n == 4 ? 2 : 1) : std::min(n, z);
    // Only those planes' entries: at most 4 of each table's.
    std::vector<uint8_t> starts(static_cast<size_t>(4 * h * planes)), lengths(starts.size());
    const auto bytes = static_cast<std::streamsize>(starts.size());
    if (!file.read(reinterpret_cast<char *>(starts.data()), bytes)) return "";
    file.seekg(512 + 4 * static_cast<std::streamoff>(h) * z);
    if (!file.read(reinterpret_cast<char *>(lengths.data()), bytes)) return "";
    // As much of a row as the module reads: 2 x W + 1 samples.
    const uint64_t most = static_cast<uint64_t>(unit) * static_cast<uint64_t>(2 * w + 1);
    std::vector<uint8_t> packed;
    for (int64_t y = h - 1; y >= 0; --y)
        for (int64_t c = 0; c < planes; ++c) {
            const size_t i = static_cast<size_t>(4 * (y + c * h));
            const uint64_t start = BigEndian(&starts[i], 4), length = BigEndian(&lengths[i], 4);
            const std::string row = "row " + std::to_string(y) + " of channel " + std::to_string(c);
            if (start < 512) return row + " starts at byte " + std::to_string(start) + ", inside the header";
            if (length > 0 && (start > size || length > size - start))
                return row + " runs past the end of the file (bytes " + std::to_string(start) + " to " +
                       std::to_string(start + length - 1) + " of a " + std::to_string(size) + "-byte file)";
            packed.resize(static_cast<size_t>(std::min(length, most)));
            file.seekg(static_cast<std::streamoff>(start));
            if (!file.read(reinterpret_cast<char *>(packed.data()), static_cast<std::streamsize>(packed.size())))
                return "";
            const int64_t given = SamplesGiven(packed, unit, w);
            if (given > w) return row + " gives more than " + std::to_string(w) + " samples";
            if (given < w)
                return row + " gives " + std::to_string(given) + " of " + std::to_string(w) + " samples";
        }
    return "";
}
