// The hostile-file table, shared by the in-process test (in-memory files,
// counted handles) and the test that loads the built module (real files):
// truncations at every offset, every header and table byte corrupted, tables
// that point anywhere, geometry whose offsets overflow, descriptors that
// disagree with the file, and files whose planes a pixel does not hold one
// to one (gray + alpha, five planes). Standard library only, so both can
// include it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace hostile {

using Bytes = std::vector<uint8_t>;

// How much a case promises beyond "a status, never a crash".
enum class Expect {
    kAnyStatus,   // any of the loader's statuses, output bounded
    kReadError,   // exactly FLT_ERR_FILE_READ (-7), earlier rows correct
    kSuccess,     // FLT_SUCCESS with every row correct
    kRefused,     // FLT_ERR_FILE_FORMAT before any row: the descriptor disagrees
    kBadDepth,    // FLT_ERR_BITS_PER_PIXEL: nothing read, descriptor untouched
};

// The one status a case with a firm expectation must give (the values of
// FLT_SUCCESS and the error codes).
inline int32_t StatusFor(Expect e) {
    switch (e) {
    case Expect::kSuccess: return 1;
    case Expect::kReadError: return -7;
    case Expect::kRefused: return -9;
    case Expect::kBadDepth: return -27;
    default: return 0;
    }
}

struct Case {
    std::string name;
    Bytes file;
    int32_t width, height, bitsPerPixel;  // the descriptor the host passes
    Expect expect;
    int32_t zsize = 3;                    // the planes of the intact file
    std::string damage = "";              // a damaged row, as flthost names it
};

// The base images: 4 x 3 pixels of 3 channels, small enough to try every
// byte and wide enough for real packets.
constexpr int32_t kW = 4, kH = 3, kN = 3;

inline void PutBE16(Bytes &b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
inline void PutBE32(Bytes &b, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

inline Bytes Header(bool rle, uint32_t w, uint32_t h, uint32_t z, uint8_t bytesPerSample = 1) {
    Bytes b(512, 0);
    PutBE16(b, 0, 474);
    b[2] = rle ? 1 : 0;
    b[3] = bytesPerSample;
    PutBE16(b, 4, z == 1 ? 2 : 3);
    PutBE16(b, 6, w);
    PutBE16(b, 8, h);
    PutBE16(b, 10, z);
    PutBE32(b, 16, 255);
    return b;
}

// Sample (x, y, c) of the base images.
inline uint8_t Sample(int32_t x, int32_t y, int32_t c) {
    return static_cast<uint8_t>(17 * x + 61 * y + 101 * c + 3);
}

// The file plane of pixel byte c: gray, gray, gray, alpha for gray + alpha
// files, else plane c.
inline int32_t PlaneOf(int32_t zsize, int32_t c) { return zsize == 2 ? (c == 3 ? 1 : 0) : c; }

// Pixel row y of n channels from a file of zsize planes, as the loader
// hands it over.
inline Bytes PixelRow(int32_t y, int32_t zsize = kN, int32_t n = kN) {
    Bytes row;
    for (int32_t x = 0; x < kW; ++x)
        for (int32_t c = 0; c < n; ++c) row.push_back(Sample(x, y, PlaneOf(zsize, c)));
    return row;
}

inline Bytes Verbatim(int32_t z = kN) {
    Bytes b = Header(false, kW, kH, static_cast<uint32_t>(z));
    for (int32_t c = 0; c < z; ++c)
        for (int32_t y = 0; y < kH; ++y)
            for (int32_t x = 0; x < kW; ++x) b.push_back(Sample(x, y, c));
    return b;
}

// Each row one literal packet and a 0 terminator, as peers write them.
constexpr size_t TableBytes(int32_t z) { return 4 * kH * static_cast<size_t>(z); }
constexpr size_t RowsAt(int32_t z) { return 512 + 2 * TableBytes(z); }
constexpr size_t kTableBytes = TableBytes(kN);
constexpr size_t kRowsAt = RowsAt(kN);
constexpr uint32_t kPackedLength = kW + 2;

inline Bytes Rle(int32_t z = kN) {
    Bytes b = Header(true, kW, kH, static_cast<uint32_t>(z));
    b.resize(RowsAt(z), 0);
    for (int32_t c = 0; c < z; ++c) {
        for (int32_t y = 0; y < kH; ++y) {
            const uint32_t i = static_cast<uint32_t>(y + c * kH);
            PutBE32(b, 512 + 4 * i, static_cast<uint32_t>(b.size()));
            PutBE32(b, 512 + TableBytes(z) + 4 * i, kPackedLength);
            b.push_back(static_cast<uint8_t>(0x80 | kW));
            for (int32_t x = 0; x < kW; ++x) b.push_back(Sample(x, y, c));
            b.push_back(0);
        }
    }
    return b;
}

// The same images with two bytes per sample: each 16-bit value lies within
// 128 of 257 x Sample, so that it rounds to Sample, and its low byte varies.
inline uint16_t Sample16(int32_t x, int32_t y, int32_t c) {
    const int32_t v = 257 * Sample(x, y, c) + (37 * x + 11 * y + 5 * c) % 257 - 128;
    return static_cast<uint16_t>(v < 0 ? 0 : v > 65535 ? 65535 : v);
}

inline Bytes Verbatim16(int32_t z = kN) {
    Bytes b = Header(false, kW, kH, static_cast<uint32_t>(z), 2);
    for (int32_t c = 0; c < z; ++c)
        for (int32_t y = 0; y < kH; ++y)
            for (int32_t x = 0; x < kW; ++x) {
                b.push_back(static_cast<uint8_t>(Sample16(x, y, c) >> 8));
                b.push_back(static_cast<uint8_t>(Sample16(x, y, c)));
            }
    return b;
}

// Each row one literal packet of words and a 0 count word.
constexpr uint32_t kPackedLength16 = 2 * (kW + 2);

inline Bytes Rle16(int32_t z = kN) {
    Bytes b = Header(true, kW, kH, static_cast<uint32_t>(z), 2);
    b.resize(RowsAt(z), 0);
    for (int32_t c = 0; c < z; ++c) {
        for (int32_t y = 0; y < kH; ++y) {
            const uint32_t i = static_cast<uint32_t>(y + c * kH);
            PutBE32(b, 512 + 4 * i, static_cast<uint32_t>(b.size()));
            PutBE32(b, 512 + TableBytes(z) + 4 * i, kPackedLength16);
            b.insert(b.end(), {0x00, static_cast<uint8_t>(0x80 | kW)});
            for (int32_t x = 0; x < kW; ++x)
                b.insert(b.end(), {static_cast<uint8_t>(Sample16(x, y, c) >> 8), static_cast<uint8_t>(Sample16(x, y, c))});
            b.insert(b.end(), {0x00, 0x00});
        }
    }
    return b;
}

// Gray + alpha (zsize 2) and five planes, each base at the depths a host
// asks for them. At 32 bits: every cut (a short read exactly when it cuts
// into the bytes the pixels need) and every header and table byte
// corrupted; at every depth the intact file, table entries of the planes
// not taken (never read, so never harmful), and the probe's own depth.
inline void AddPlaneCases(std::vector<Case> &cases) {
    for (int32_t z : {2, 5}) {
        for (int k = 0; k < 4; ++k) {
            const bool rle = k % 2 == 1, wide = k >= 2;
            const Bytes base = wide ? (rle ? Rle16(z) : Verbatim16(z)) : (rle ? Rle(z) : Verbatim(z));
            const std::string kind = std::string(rle ? "rle" : "verbatim") + (wide ? "16" : "") +
                                     " zsize " + std::to_string(z);
            const size_t unit = wide ? 2 : 1;
            for (int32_t depth : {8, 24, 32}) {
                const int32_t n = depth / 8;
                const int32_t used = z == 2 ? (n == 4 ? 2 : 1) : n;  // planes read for rows
                const std::string name = kind + " at " + std::to_string(depth);
                auto add = [&](std::string what, Bytes file, int32_t w, int32_t h, int32_t d, Expect e) {
                    cases.push_back(Case{name + " " + what, std::move(file), w, h, d, e, z});
                };
                add("intact", base, kW, kH, depth, Expect::kSuccess);
                add("probe's depth", base, kW, kH, 8 * z, Expect::kBadDepth);
                // Rows are stored plane after plane in both storages.
                const size_t needed = rle ? RowsAt(z) + unit * kPackedLength * kH * static_cast<size_t>(used)
                                          : 512 + unit * kW * kH * static_cast<size_t>(used);
                if (rle) {
                    for (int32_t c = used; c < z; ++c) {
                        Bytes f = base;
                        PutBE32(f, 512 + 4 * static_cast<size_t>(c * kH), 0xFFFFFFFFu);
                        PutBE32(f, 512 + TableBytes(z) + 4 * static_cast<size_t>(c * kH), 0xFFFFFFFFu);
                        add("plane " + std::to_string(c) + " entries anywhere", f, kW, kH, depth, Expect::kSuccess);
                    }
                }
                for (int32_t dw : {-1, 1})
                    add("descriptor width " + std::to_string(kW + dw), base, kW + dw, kH, depth, Expect::kRefused);
                if (depth != 32) {
                    add("cut before its last byte", Bytes(base.begin(), base.begin() + static_cast<long>(needed - 1)),
                        kW, kH, depth, Expect::kReadError);
                    continue;
                }
                for (size_t len = 0; len < base.size(); ++len)
                    add("cut at " + std::to_string(len), Bytes(base.begin(), base.begin() + static_cast<long>(len)),
                        kW, kH, depth, len < needed ? Expect::kReadError : Expect::kSuccess);
                const size_t tables = rle ? RowsAt(z) : 512;
                for (size_t at = 0; at < tables; ++at) {
                    if (at >= 12 && at < 512 && at != 107) continue;  // ignored header bytes
                    for (uint8_t value : {uint8_t(0x00), uint8_t(0xFF), uint8_t(base[at] ^ 0x80)}) {
                        if (value == base[at]) continue;
                        Bytes f = base;
                        f[at] = value;
                        add("byte " + std::to_string(at) + " = " + std::to_string(value), f,
                            static_cast<int16_t>(f[6] << 8 | f[7]), static_cast<int16_t>(f[8] << 8 | f[9]),
                            depth, Expect::kAnyStatus);
                    }
                }
            }
        }
    }
    // Plane counts whose tables or planes reach past 2^31 and 2^32.
    for (uint32_t z : {2u, 5u, 0x7FFFu})
        for (uint32_t side : {1u, 3u, 32767u})
            for (bool isRle : {false, true})
                for (uint8_t bytes : {uint8_t(1), uint8_t(2)}) {
                    Bytes f = Header(isRle, 32767, side, z, bytes);
                    f.resize(f.size() + 256, 0x81);
                    for (int32_t depth : {8, 32})
                        cases.push_back(Case{std::string(isRle ? "rle" : "verbatim") + std::to_string(8 * bytes) +
                                                 " geometry 32767x" + std::to_string(side) + "x" + std::to_string(z) +
                                                 " at " + std::to_string(depth),
                                             f, 32767, static_cast<int32_t>(side), depth, Expect::kAnyStatus,
                                             static_cast<int32_t>(z)});
                }
}

// Rows that would hand over samples the file does not give: packets that
// give fewer or more than the width, a row that starts inside the header,
// and packed bytes that run past the end of the file. Each is tried in the
// first channel row read (entry kH - 1: row kH - 1 of channel 0, nothing
// delivered) and in the last (entry (kN - 1) * kH: row 0 of channel kN - 1,
// every row above it delivered first), in one- and two-byte samples. The
// header and end-of-file rows hold the right samples, so only where they
// stand refuses them.
inline void AddRowDamageCases(std::vector<Case> &cases) {
    for (bool wide : {false, true}) {
        const Bytes base = wide ? Rle16() : Rle();
        const std::string kind = wide ? "rle16 " : "rle ";
        // Units: one byte, or a big-endian word whose low byte it is.
        auto units = [wide](const std::vector<uint8_t> &u) {
            Bytes b;
            for (uint8_t v : u) {
                if (wide) b.push_back(0);
                b.push_back(v);
            }
            return b;
        };
        for (uint32_t entry : {static_cast<uint32_t>(kH - 1), static_cast<uint32_t>((kN - 1) * kH)}) {
            const int32_t y = static_cast<int32_t>(entry) % kH, c = static_cast<int32_t>(entry) / kH;
            std::vector<uint8_t> samples;
            for (int32_t x = 0; x < kW; ++x) samples.push_back(Sample(x, y, c));
            auto row = [&](uint8_t count, std::vector<uint8_t> tail) {
                // Sized first: growing a one-byte vector by insert trips a
                // false -Warray-bounds of i686 GCC 12 at -O3.
                std::vector<uint8_t> u(1 + samples.size() + tail.size());
                u[0] = count;
                std::copy(tail.begin(), tail.end(), std::copy(samples.begin(), samples.end(), u.begin() + 1));
                return u;
            };
            std::vector<uint8_t> shortRow = row(static_cast<uint8_t>(0x80 | (kW - 1)), {0});
            shortRow.erase(shortRow.begin() + kW);  // the literal's last sample
            const std::string more = "gives more than " + std::to_string(kW) + " samples";
            const struct {
                const char *what;
                std::vector<uint8_t> packets;
                std::string says;
            } damaged[] = {
                {"one sample less", shortRow, "gives 3 of 4 samples"},
                {"a run past the width", {static_cast<uint8_t>(kW + 1), 0x41, 0}, more},
                {"a packet after the width", row(static_cast<uint8_t>(0x80 | kW), {0x01, 0x41, 0}), more},
                {"a literal past the width", row(static_cast<uint8_t>(0x80 | (kW + 1)), {}), more},
                {"only zero counts", {0, 0, 0, 0, 0}, "gives 0 of 4 samples"},
            };
            const std::string at = "row " + std::to_string(y) + " of channel " + std::to_string(c);
            auto add = [&](const std::string &what, Bytes f, const std::string &says) {
                cases.push_back(Case{kind + at + ": " + what, std::move(f), kW, kH, 8 * kN, Expect::kReadError,
                                     kN, at + " " + says});
            };
            for (const auto &d : damaged) {
                Bytes f = base;
                const Bytes packed = units(d.packets);
                PutBE32(f, 512 + 4 * entry, static_cast<uint32_t>(f.size()));
                PutBE32(f, 512 + kTableBytes + 4 * entry, static_cast<uint32_t>(packed.size()));
                f.insert(f.end(), packed.begin(), packed.end());
                add(d.what, f, d.says);
            }
            const Bytes right = units(row(static_cast<uint8_t>(0x80 | kW), {0}));
            Bytes f = base;
            std::copy(right.begin(), right.end(), f.begin() + 24);  // the ignored image name
            PutBE32(f, 512 + 4 * entry, 24);
            add("inside the header", f, "starts at byte 24, inside the header");
            // Longer than the packed-row buffer (2 x W + 1 samples' bytes),
            // whose read the file still fills: only the end of the file can tell.
            for (uint32_t length : {1000u, 0xFFFFFFFFu}) {
                f = base;
                PutBE32(f, 512 + 4 * entry, static_cast<uint32_t>(f.size()));
                PutBE32(f, 512 + kTableBytes + 4 * entry, length);
                f.insert(f.end(), right.begin(), right.end());
                f.resize(f.size() + 4 * kW, 0);
                add(std::to_string(length) + " bytes, past the end", f, "runs past the end of the file");
            }
        }
    }
}

inline std::vector<Case> AllCases() {
    std::vector<Case> cases;
    const int32_t bpp = 8 * kN;
    auto add = [&cases](std::string name, Bytes file, int32_t w, int32_t h, int32_t d, Expect e) {
        cases.push_back(Case{std::move(name), std::move(file), w, h, d, e});
    };
    const Bytes bases[2] = {Verbatim(), Rle()};
    const char *kinds[2] = {"verbatim", "rle"};

    for (int k = 0; k < 2; ++k) {
        const Bytes &base = bases[k];
        add(std::string(kinds[k]) + " intact", base, kW, kH, bpp, Expect::kSuccess);
        // Every byte is needed: any cut is a short read, never a success.
        for (size_t len = 0; len < base.size(); ++len)
            add(std::string(kinds[k]) + " cut at " + std::to_string(len),
                Bytes(base.begin(), base.begin() + static_cast<long>(len)), kW, kH, bpp,
                Expect::kReadError);
        // Each header byte (and in RLE each table byte) changed; the host
        // probes the changed header and passes what it says.
        const size_t corruptible = k == 0 ? 512 : kRowsAt;
        for (size_t at = 0; at < corruptible; ++at) {
            for (uint8_t value : {uint8_t(0x00), uint8_t(0xFF), uint8_t(base[at] ^ 0x80)}) {
                if (value == base[at]) continue;
                Bytes f = base;
                f[at] = value;
                const int32_t w = static_cast<int16_t>(f[6] << 8 | f[7]);
                const int32_t h = static_cast<int16_t>(f[8] << 8 | f[9]);
                const int32_t d = 8 * static_cast<int16_t>(f[10] << 8 | f[11]);
                add(std::string(kinds[k]) + " byte " + std::to_string(at) + " = " + std::to_string(value),
                    f, w, h, d, Expect::kAnyStatus);
            }
        }
    }

    // Tables that point anywhere, for the first row read (entry y = H-1, c = 0)
    // and the top row's last channel (entry H * N - 1: y = H-1, c = N-1).
    const Bytes rle = Rle();
    const uint32_t size = static_cast<uint32_t>(rle.size());
    const uint32_t starts[] = {0, 100, 511, 512, size - 1, size, size + 100, 0x7FFFFFFFu,
                               0x80000000u, 0x80000200u, 0xFFFFFFFFu};
    const uint32_t lengths[] = {0, 1, 2, 7, 8, 9, 1000000, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
    for (uint32_t entry : {static_cast<uint32_t>(kH - 1), static_cast<uint32_t>(kH * kN - 1)}) {
        for (uint32_t s : starts) {
            Bytes f = rle;
            PutBE32(f, 512 + 4 * entry, s);
            add("entry " + std::to_string(entry) + " start " + std::to_string(s), f, kW, kH, bpp,
                Expect::kAnyStatus);
        }
        for (uint32_t l : lengths) {
            Bytes f = rle;
            PutBE32(f, 512 + kTableBytes + 4 * entry, l);
            add("entry " + std::to_string(entry) + " length " + std::to_string(l), f, kW, kH, bpp,
                Expect::kAnyStatus);
        }
    }
    // Packets that yield too much, too little, or run off the packed row.
    const char *packets[] = {"\x7f\x41", "\xff\x01\x02", "\x00\x00\x00\x00\x00\x00",
                             "\x81", "\x7f\x41\x7f\x42\x7f\x43"};
    const uint32_t packetLen[] = {2, 3, 6, 1, 6};
    for (int p = 0; p < 5; ++p) {
        Bytes f = rle;
        const uint32_t at = static_cast<uint32_t>(f.size());
        f.insert(f.end(), packets[p], packets[p] + packetLen[p]);
        PutBE32(f, 512 + 4 * (kH - 1), at);
        PutBE32(f, 512 + kTableBytes + 4 * (kH - 1), packetLen[p]);
        add("packets " + std::to_string(p), f, kW, kH, bpp, Expect::kAnyStatus);
    }

    // Geometry the header can state: offsets past 2^31 and 2^32, negative
    // and zero sizes, odd channel counts. The host passes what it says.
    struct Geometry {
        uint32_t w, h, z;
    };
    const Geometry geometries[] = {
        {32767, 32767, 4}, {32767, 32767, 3}, {32767, 32767, 1}, {32767, 1, 4}, {1, 32767, 4},
        {0x8000, 3, 3},    {3, 0x8000, 3},    {0xFFFF, 0xFFFF, 3}, {0, 3, 3},   {4, 0, 3},
        {0, 0, 1},         {4, 3, 0},         {4, 3, 2},         {4, 3, 5},     {4, 3, 0xFFFF},
    };
    for (const Geometry &g : geometries) {
        for (bool isRle : {false, true}) {
            Bytes f = Header(isRle, g.w, g.h, g.z);
            f.resize(f.size() + 256, 0x81);  // some bytes: a table, or samples
            const int32_t w = static_cast<int16_t>(g.w), h = static_cast<int16_t>(g.h);
            const int32_t z = static_cast<int16_t>(g.z);
            add(std::string(isRle ? "rle" : "verbatim") + " geometry " + std::to_string(w) + "x" +
                    std::to_string(h) + "x" + std::to_string(z),
                f, w, h, 8 * z, Expect::kAnyStatus);
        }
    }

    // Two bytes per sample: cuts, corrupted header fields, tables and packed
    // rows, tables that point anywhere (lengths around the packed-row
    // buffer's 4 x W bytes), and packets of words that yield too much, too
    // little, or run off the packed row.
    const Bytes bases16[2] = {Verbatim16(), Rle16()};
    for (int k = 0; k < 2; ++k) {
        const Bytes &base = bases16[k];
        const std::string kind = std::string(kinds[k]) + "16";
        add(kind + " intact", base, kW, kH, bpp, Expect::kSuccess);
        for (size_t len = 0; len < base.size(); ++len)
            add(kind + " cut at " + std::to_string(len), Bytes(base.begin(), base.begin() + static_cast<long>(len)),
                kW, kH, bpp, Expect::kReadError);
        for (size_t at = 0; at < base.size(); ++at) {
            if ((at >= 12 && at < 512) || (k == 0 && at >= 512)) continue;
            for (uint8_t value : {uint8_t(0x00), uint8_t(0xFF), uint8_t(base[at] ^ 0x80)}) {
                if (value == base[at]) continue;
                Bytes f = base;
                f[at] = value;
                const int32_t w = static_cast<int16_t>(f[6] << 8 | f[7]);
                const int32_t h = static_cast<int16_t>(f[8] << 8 | f[9]);
                const int32_t d = 8 * static_cast<int16_t>(f[10] << 8 | f[11]);
                add(kind + " byte " + std::to_string(at) + " = " + std::to_string(value), f, w, h, d,
                    Expect::kAnyStatus);
            }
        }
    }
    const Bytes rle16 = Rle16();
    const uint32_t size16 = static_cast<uint32_t>(rle16.size());
    const uint32_t starts16[] = {0, 511, 512, size16 - 1, size16, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
    const uint32_t lengths16[] = {0, 1, 2, 3, 11, 12, 13, 15, 16, 17, 1000000, 0xFFFFFFFFu};
    for (uint32_t entry : {static_cast<uint32_t>(kH - 1), static_cast<uint32_t>(kH * kN - 1)}) {
        for (uint32_t st : starts16) {
            Bytes f = rle16;
            PutBE32(f, 512 + 4 * entry, st);
            add("rle16 entry " + std::to_string(entry) + " start " + std::to_string(st), f, kW, kH, bpp,
                Expect::kAnyStatus);
        }
        for (uint32_t l : lengths16) {
            Bytes f = rle16;
            PutBE32(f, 512 + kTableBytes + 4 * entry, l);
            add("rle16 entry " + std::to_string(entry) + " length " + std::to_string(l), f, kW, kH, bpp,
                Expect::kAnyStatus);
        }
    }
    const std::vector<Bytes> packets16 = {
        {0x00, 0x7F, 0x41, 0x42},                    // a run far past the width
        {0x00, 0xFF, 0x01, 0x02, 0x03},              // a literal of 127 words, 1.5 of them there
        {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // zero counts and an odd byte
        {0x00, 0x81},                                // a literal with no word after it
        {0x00, 0x02, 0x41},                          // a run without its whole value
        {0x80, 0x02, 0x41, 0x42, 0xFF, 0x83, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
    };
    for (size_t p = 0; p < packets16.size(); ++p) {
        Bytes f = rle16;
        const uint32_t at = static_cast<uint32_t>(f.size());
        f.insert(f.end(), packets16[p].begin(), packets16[p].end());
        PutBE32(f, 512 + 4 * (kH - 1), at);
        PutBE32(f, 512 + kTableBytes + 4 * (kH - 1), static_cast<uint32_t>(packets16[p].size()));
        add("rle16 packets " + std::to_string(p), f, kW, kH, bpp, Expect::kAnyStatus);
    }
    // Geometry whose two-byte planes reach past 4 GiB, which no position
    // answer can tell apart: refused, never read at a wrong place.
    for (const Geometry &g : geometries) {
        for (bool isRle : {false, true}) {
            Bytes f = Header(isRle, g.w, g.h, g.z, 2);
            f.resize(f.size() + 256, 0x81);
            const int32_t w = static_cast<int16_t>(g.w), h = static_cast<int16_t>(g.h);
            const int32_t z = static_cast<int16_t>(g.z);
            add(std::string(isRle ? "rle16" : "verbatim16") + " geometry " + std::to_string(w) + "x" +
                    std::to_string(h) + "x" + std::to_string(z),
                f, w, h, 8 * z, Expect::kAnyStatus);
        }
    }

    // Descriptors that disagree with an intact file: refused once the header
    // is read, with the header's geometry left in the descriptor.
    struct Descriptor {
        int32_t w, h, bpp;
    };
    const Descriptor descriptors[] = {
        {kW + 1, kH, bpp}, {kW - 1, kH, bpp}, {kW, kH + 1, bpp}, {kW, kH - 1, bpp},
        {kW, kH, 8},       {kW, kH, 32},      {0, 0, bpp},       {-1, -1, bpp},
        {32767, 32767, 32}, {INT32_MAX, INT32_MAX, 8}, {INT32_MIN, kH, bpp}, {kW, kH, 16},
    };
    for (int k = 0; k < 2; ++k)
        for (const Descriptor &d : descriptors)
            add(std::string(kinds[k]) + " descriptor " + std::to_string(d.w) + "x" + std::to_string(d.h) +
                    "x" + std::to_string(d.bpp),
                bases[k], d.w, d.h, d.bpp, d.bpp == 16 ? Expect::kBadDepth : Expect::kRefused);

    AddPlaneCases(cases);
    AddRowDamageCases(cases);
    return cases;
}

}  // namespace hostile

