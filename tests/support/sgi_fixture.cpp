/*
 * Builds SGI image files in memory, 8 or 16 bits per sample, and rearranges planar samples into
 * interleaved rows. A filled header struct is turned into bytes, followed either by the raw
 * samples or by an offset table, a length table and packed rows. Planar data holds one channel
 * after another, so sample x of row y in channel c sits at (c * h + y) * w + x throughout. Small
 * helpers at the end convert hex text and handle temporary files.
 */
#include "support/sgi_fixture.h"

#include <filesystem>
#include <fstream>
#include <cstdio>
#include <iterator>
#include <random>

namespace flttest {
namespace {

// SGI files store the most significant byte first on every host, so 0x0102 is written as 01 02.
void Put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Raw samples, or the offset table of a packed file, begin right after these bytes.
constexpr int64_t kHeader = 512;

}  // namespace

// One channel is declared as two-dimensional, more as three. Sizes keep only their low 16 bits, so
// 65536 becomes 0.
SgiHeaderFields SgiFields(int32_t w, int32_t h, int32_t n, bool rle) {
    SgiHeaderFields f;
    f.storage = rle ? 1 : 0;
    f.dimension = n == 1 ? 2 : 3;
    f.xsize = static_cast<uint16_t>(w);
    f.ysize = static_cast<uint16_t>(h);
    f.zsize = static_cast<uint16_t>(n);
    return f;
}

// Nothing is checked, so contradictory fields are written as given. Bytes not set here stay zero.
Bytes SgiHeaderBytes(const SgiHeaderFields &f) {
    Bytes h(kHeader, 0);
    Put16(&h[0], f.magic);
    h[2] = f.storage;
    h[3] = f.bytesPerChannel;
    Put16(&h[4], f.dimension);
    Put16(&h[6], f.xsize);
    Put16(&h[8], f.ysize);
    Put16(&h[10], f.zsize);
    Put32(&h[12], f.pixmin);
    Put32(&h[16], f.pixmax);
    for (size_t i = 0; i < 4; ++i) h[104 + i] = f.colormap[i];
    return h;
}

// Values wrap at 256; x = 2, y = 1, c = 1 gives 14 + 31 + 85 + 1 = 131. Neighbours in a row differ
// by 7, so PackRow finds no runs in this pattern and emits literals only.
Bytes PatternPlanar(int32_t w, int32_t h, int32_t n) {
    Bytes p(static_cast<size_t>(w) * static_cast<size_t>(h) * static_cast<size_t>(n));
    size_t i = 0;
    for (int32_t c = 0; c < n; ++c)
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) p[i++] = static_cast<uint8_t>(x * 7 + y * 31 + c * 85 + 1);
    return p;
}

Bytes SgiVerbatim(const SgiHeaderFields &fields, const Bytes &planar) {
    Bytes file = SgiHeaderBytes(fields);
    file.insert(file.end(), planar.begin(), planar.end());
    return file;
}

// Packs one row greedily. A count byte with the high bit clear repeats the next sample; with it
// set, that many literal samples follow. The row 5 5 5 1 2 2 becomes 03 05 81 01 02 02. Counts
// stop at 127, the most seven bits hold, so 200 equal samples take two runs, 127 and 73. A zero
// count ends the row if asked for.
Bytes PackRow(const uint8_t *row, int32_t w, bool terminate) {
    Bytes out;
    int32_t x = 0;
    while (x < w) {
        int32_t run = 1;
        while (x + run < w && run < 127 && row[x + run] == row[x]) ++run;
        if (run >= 2) {
            out.push_back(static_cast<uint8_t>(run));
            out.push_back(row[x]);
            x += run;
            continue;
        }
        // A literal up to the next pair of equal samples.
        int32_t n = 1;
        while (x + n < w && n < 127 && !(x + n + 1 < w && row[x + n] == row[x + n + 1])) ++n;
        out.push_back(static_cast<uint8_t>(0x80 | n));
        out.insert(out.end(), row + x, row + x + n);
        x += n;
    }
    if (terminate) out.push_back(0);
    return out;
}

// Rows are stored as given, so a caller can pass hand-made or broken ones. With two rows of 3 and
// 5 bytes the tables fill bytes 512 to 527, and the rows start at 528 and 531.
Bytes SgiRleFromRows(const SgiHeaderFields &fields, const std::vector<Bytes> &rows) {
    Bytes file = SgiHeaderBytes(fields);
    const int64_t entries = static_cast<int64_t>(rows.size());
    // Both tables need their space before the loop, since the entries are written in place and the
    // row offsets come from the file size.
    file.resize(static_cast<size_t>(kHeader + 8 * entries), 0);
    for (int64_t i = 0; i < entries; ++i) {
        // The size is this row's offset only until the row is appended.
        SetStartEntry(file, entries, i, static_cast<uint32_t>(file.size()));
        const Bytes &row = rows[static_cast<size_t>(i)];
        SetLengthEntry(file, entries, i, static_cast<uint32_t>(row.size()));
        file.insert(file.end(), row.begin(), row.end());
    }
    return file;
}

Bytes SgiRle(const SgiHeaderFields &fields, const Bytes &planar, bool terminate) {
    // The header fields are read as signed 16-bit values; a height or channel count of 32768 or
    // more turns negative and yields no rows.
    const int32_t w = static_cast<int16_t>(fields.xsize);
    const int32_t h = static_cast<int16_t>(fields.ysize);
    const int32_t n = static_cast<int16_t>(fields.zsize);
    std::vector<Bytes> rows;
    for (int32_t c = 0; c < n; ++c)
        for (int32_t y = 0; y < h; ++y)
            rows.push_back(PackRow(planar.data() + static_cast<size_t>((c * h + y) * w), w, terminate));
    return SgiRleFromRows(fields, rows);
}

SgiHeaderFields SgiFields16(int32_t w, int32_t h, int32_t n, bool rle) {
    SgiHeaderFields f = SgiFields(w, h, n, rle);
    f.bytesPerChannel = 2;
    f.pixmax = 65535;
    return f;
}

// Unsigned arithmetic wraps at 65536. The samples use both bytes, for example 4100 (0x1004) at x =
// 1, so swapped bytes give a different value.
Wide PatternPlanar16(int32_t w, int32_t h, int32_t n) {
    Wide p(static_cast<size_t>(w) * static_cast<size_t>(h) * static_cast<size_t>(n));
    size_t i = 0;
    for (int32_t c = 0; c < n; ++c)
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                p[i++] = static_cast<uint16_t>(static_cast<uint32_t>(x) * 4099u +
                                               static_cast<uint32_t>(y) * 31337u +
                                               static_cast<uint32_t>(c) * 12345u + 1u);
    return p;
}

// Scales 0..65535 to 0..255, rounding to the nearest: 128 gives 0, 129 gives 1 and 65535 gives
// 255. The largest product still fits 32 bits.
Bytes Narrowed(const Wide &samples) {
    Bytes out(samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        out[i] = static_cast<uint8_t>((samples[i] * 255u + 32767u) / 65535u);
    return out;
}

Bytes SgiVerbatim16(const SgiHeaderFields &fields, const Wide &planar) {
    Bytes file = SgiHeaderBytes(fields);
    for (uint16_t v : planar) {
        file.push_back(static_cast<uint8_t>(v >> 8));
        file.push_back(static_cast<uint8_t>(v));
    }
    return file;
}

// Same scheme as PackRow, but counts are 16-bit words too, with the literal flag still at 0x80.
// The row 300 300 7 becomes 00 02 01 2C 00 81 00 07.
Bytes PackRow16(const uint16_t *row, int32_t w, bool terminate) {
    Bytes out;
    auto word = [&out](uint32_t v) {
        out.push_back(static_cast<uint8_t>(v >> 8));
        out.push_back(static_cast<uint8_t>(v));
    };
    int32_t x = 0;
    while (x < w) {
        int32_t run = 1;
        while (x + run < w && run < 127 && row[x + run] == row[x]) ++run;
        if (run >= 2) {
            word(static_cast<uint32_t>(run));
            word(row[x]);
            x += run;
            continue;
        }
        int32_t n = 1;
        while (x + n < w && n < 127 && !(x + n + 1 < w && row[x + n] == row[x + n + 1])) ++n;
        word(0x80u | static_cast<uint32_t>(n));
        for (int32_t i = 0; i < n; ++i) word(row[x + i]);
        x += n;
    }
    if (terminate) word(0);
    return out;
}

Bytes SgiRle16(const SgiHeaderFields &fields, const Wide &planar, bool terminate) {
    const int32_t w = static_cast<int16_t>(fields.xsize);
    const int32_t h = static_cast<int16_t>(fields.ysize);
    const int32_t n = static_cast<int16_t>(fields.zsize);
    std::vector<Bytes> rows;
    for (int32_t c = 0; c < n; ++c)
        for (int32_t y = 0; y < h; ++y)
            rows.push_back(PackRow16(planar.data() + static_cast<size_t>((c * h + y) * w), w, terminate));
    // The packed rows are already bytes, so the table offsets and lengths count bytes, not
    // samples.
    return SgiRleFromRows(fields, rows);
}

// The offset table comes first, so its entries don't depend on the number of rows. The index is
// not checked against the file's size.
void SetStartEntry(Bytes &file, int64_t, int64_t index, uint32_t offset) {
    Put32(&file[static_cast<size_t>(kHeader + 4 * index)], offset);
}

// Lengths follow all the offsets: with 6 entries, index 2 lies at 512 + 24 + 8 = 544.
void SetLengthEntry(Bytes &file, int64_t entries, int64_t index, uint32_t length) {
    Put32(&file[static_cast<size_t>(kHeader + 4 * entries + 4 * index)], length);
}

Bytes InterleavedRow(const Bytes &planar, int32_t w, int32_t h, int32_t n, int32_t y) {
    Bytes row(static_cast<size_t>(w * n));
    for (int32_t x = 0; x < w; ++x)
        for (int32_t c = 0; c < n; ++c)
            row[static_cast<size_t>(x * n + c)] = planar[static_cast<size_t>((c * h + y) * w + x)];
    return row;
}

// Lists the source plane for each output channel. With two planes and n = 4 this is 0, 0, 0, 1:
// gray three times, then alpha. For zsize 2, n must not exceed 4, the size of the table.
std::vector<int32_t> LoadedPlanes(int32_t zsize, int32_t n) {
    static const int32_t kGrayAlpha[4] = {0, 0, 0, 1};
    std::vector<int32_t> planes;
    for (int32_t c = 0; c < n; ++c) planes.push_back(zsize == 2 ? kGrayAlpha[c] : c);
    return planes;
}

// Like InterleavedRow, but a plane may appear more than once: planes 0, 0, 0, 1 turn each pixel
// into g g g a.
Bytes PlanesRow(const Bytes &planar, int32_t w, int32_t h, const std::vector<int32_t> &planes,
                int32_t y) {
    const size_t n = planes.size();
    Bytes row(static_cast<size_t>(w) * n);
    for (int32_t x = 0; x < w; ++x)
        for (size_t c = 0; c < n; ++c)
            row[static_cast<size_t>(x) * n + c] =
                planar[static_cast<size_t>((planes[c] * h + y) * w + x)];
    return row;
}

// Characters that aren't hex digits are skipped even inside a pair, and a last single digit is
// dropped. A 0x prefix is not understood: its 0 counts as a digit, so "0x10" yields the one byte
// 01.
Bytes HexBytes(const std::string &text) {
    Bytes out;
    unsigned value = 0;
    int digits = 0;
    for (char ch : text) {
        const int d = ch >= '0' && ch <= '9'   ? ch - '0'
                      : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                      : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                               : -1;
        if (d < 0) continue;
        value = value * 16 + static_cast<unsigned>(d);
        if (++digits == 2) {
            out.push_back(static_cast<uint8_t>(value));
            value = 0;
            digits = 0;
        }
    }
    return out;
}

std::string HexText(const Bytes &bytes) {
    std::string s;
    // Holds a space, two digits and the terminator.
    char buf[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, i == 0 ? "%02X" : " %02X", bytes[i]);
        s += buf;
    }
    return s;
}

// The prefix is drawn once per process, so the same name gives the same path on every call.
std::string TempFilePath(const std::string &name) {
    // A random prefix: several builds may run the same tests at once.
    static const std::string prefix = [] {
        std::random_device rd;
        char buf[32];
        std::snprintf(buf, sizeof buf, "sgiflt-%08x-", static_cast<unsigned>(rd()));
        return std::string(buf);
    }();
    return (std::filesystem::temp_directory_path() / (prefix + name)).string();
}

bool WriteFileBytes(const std::string &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// A file that can't be opened gives the same empty result as an empty file.
Bytes ReadFileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace flttest
