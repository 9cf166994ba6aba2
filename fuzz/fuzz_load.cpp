// A whole fltLoad through the in-memory table: the input is the file. The
// descriptor comes from fltInfo on the same bytes, unless header byte 108
// (reserved, ignored by every reader, zero in real files) asks otherwise:
//   108  nonzero: descriptor from 109-113: width, height (big-endian int16),
//        depth 8, 24, 32 or 8 x (int8) byte 113 by (108 & 3)
//   114  nonzero: one I/O fault: bits 5-6 pick read, seek, open or none,
//        bit 7 makes it short instead of failed, bits 0-4 the nth call
//   115  nonzero: the nth heap allocation fails
// Every delivered row is checked against the file's bytes, read here by the
// layout rules (gray + alpha files give gray three times, then alpha; files
// of five or more planes their first ones; an RLE row gives exactly W
// samples, from packed bytes between the header and the end of the file);
// rows must come top first with the right flags; every handle must be
// closed once and every buffer released (LeakSanitizer).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "filter/sgi_format.h"
#include "fuzz/fuzz_io.h"
#include "platform/platform.h"
#include "sgiflt.h"

namespace {

struct Expect {
    const std::vector<uint8_t> *file;
    bool checkPixels;  // no fault armed: the loader sees the file as it is
    bool rle;
    bool wide;  // two bytes per sample
    int32_t w, h, n, w0, h0;
    int32_t z;  // the header's planes
    FltBitmap *bitmap;
    int32_t delivered = 0;
    int32_t nextRow = 0;
    std::vector<uint8_t> plane;
};

// The bytes of channel row (y, c) as the layout locates them; false when the
// loader has no way to read them. Two-byte samples are read as words and
// rounded to 8 bits.
bool ChannelRow(Expect &e, int32_t y, int32_t c, uint8_t *out) {
    const std::vector<uint8_t> &f = *e.file;
    const int64_t size = static_cast<int64_t>(f.size());
    const int64_t unit = e.wide ? 2 : 1;
    std::vector<uint8_t> raw(static_cast<size_t>(e.w * unit));
    if (!e.rle) {
        const int64_t off = 512 + unit * (static_cast<int64_t>(c) * e.w0 * e.h0 + static_cast<int64_t>(y) * e.w);
        // Nothing to read is no failure, even past the end of the file.
        if (off > INT32_MAX || (e.w0 > 0 && off + unit * e.w0 > size)) return false;
        if (!raw.empty()) std::memcpy(raw.data(), f.data() + off, raw.size());  // rows reach the sink only when W0 = W
    } else {
        // The length table stands after all start entries; the loader reads
        // the entries of the planes it takes (all, up to four planes).
        const int64_t entries = static_cast<int64_t>(e.h) * e.z;
        const int64_t taken = static_cast<int64_t>(e.h) * (e.z <= 4 ? e.z : e.n);
        if (512 + 4 * entries + 4 * taken > size) return false;
        const int64_t i = y + static_cast<int64_t>(c) * e.h;
        const int64_t start = sgi::ReadBE32(f.data() + 512 + 4 * i);
        const int64_t stated = sgi::ReadBE32(f.data() + 512 + 4 * entries + 4 * i);
        // Rows in the header, or whose bytes run past the end of the file,
        // give nothing (a row of no bytes has none past it); only the
        // packed-row buffer's 2 x W + 1 units are decoded.
        if (start < 512 || (stated > 0 && start + stated > size)) return false;
        const int64_t len = std::min(stated, unit * (2 * static_cast<int64_t>(e.w) + 1));
        const uint8_t *p = f.data() + start;
        const int64_t words = len / unit;
        int64_t at = 0, q = 0;
        auto copy = [&](int64_t from) {
            std::memcpy(raw.data() + q * unit, p + from * unit, static_cast<size_t>(unit)), ++q;
        };
        // Exactly W samples: no packet reaches past the width, and after the
        // last sample comes the end, the ignored last count or a zero count.
        while (at < words - 1 && q < e.w) {
            const uint8_t b = p[at * unit + unit - 1];
            const int64_t k = b & 0x7F;
            if (k > e.w - q) return false;
            if (b & 0x80) {
                if (at + 1 + k > words) return false;
                for (int64_t j = 0; j < k; ++j) copy(at + 1 + j);
                at += k + 1;
            } else {
                for (int64_t j = 0; j < k; ++j) copy(at + 1);
                at += 2;
            }
        }
        if (q < e.w || (at < words - 1 && (p[at * unit + unit - 1] & 0x7F) != 0)) return false;
    }
    for (size_t x = 0; x < static_cast<size_t>(e.w); ++x)
        out[x] = e.wide ? static_cast<uint8_t>(
                              (static_cast<uint32_t>(raw[2 * x] << 8 | raw[2 * x + 1]) * 255u + 32767u) / 65535u)
                        : raw[x];
    return true;
}

int32_t FLT_CDECL Sink(FltWord sinkArg, FltBitmap *bitmap, uint8_t *row, int32_t flags,
                       int32_t rowIndex, int32_t lineCount, FltWord userData) {
    Expect &e = *reinterpret_cast<Expect *>(userData);
    FUZZ_CHECK(sinkArg == 0x5151 && bitmap == e.bitmap && lineCount == 1);
    // Rows of a descriptor that disagrees with the file are never delivered.
    FUZZ_CHECK(e.w == e.w0 && e.h == e.h0);
    FUZZ_CHECK(rowIndex == (e.delivered == 0 ? e.h - 1 : e.nextRow));
    FUZZ_CHECK(flags == (3 | (rowIndex == e.h - 1 ? 4 : 0) | (rowIndex == 0 ? 8 : 0)));
    fuzzio::Touch(row, static_cast<size_t>(e.w) * static_cast<size_t>(e.n));
    if (e.checkPixels) {
        e.plane.resize(static_cast<size_t>(e.w) + 1);
        static const int32_t kGrayAlpha[4] = {0, 0, 0, 1};
        for (int32_t c = 0; c < e.n; ++c) {
            FUZZ_CHECK(ChannelRow(e, rowIndex, e.z == 2 ? kGrayAlpha[c] : c, e.plane.data()));
            for (int32_t x = 0; x < e.w; ++x)
                FUZZ_CHECK(row[static_cast<size_t>(x * e.n + c)] == e.plane[static_cast<size_t>(x)]);
        }
    }
    ++e.delivered;
    e.nextRow = rowIndex - 1;
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzio::Disk disk;
    disk.Put("in.sgi", data, size);
    const std::vector<uint8_t> *file = disk.Get("in.sgi");
    const bool full = size >= sgi::kHeaderSize;
    const uint8_t control = full ? data[108] : 0;

    FltBitmap bitmap;
    std::memset(&bitmap, 0, sizeof bitmap);
    bitmap.bitsPerPixel = 8 * static_cast<int32_t>(1 + 2 * (size % 2));  // short inputs
    if (control != 0) {
        static const int32_t kDepth[3] = {8, 24, 32};
        bitmap.width = static_cast<int16_t>(sgi::ReadBE16(data + 109));
        bitmap.height = static_cast<int16_t>(sgi::ReadBE16(data + 111));
        bitmap.bitsPerPixel = (control & 3) < 3 ? kDepth[control & 3]
                                                : 8 * static_cast<int8_t>(data[113]);
    } else if (full) {
        FltFileInfo info;
        FltProbeRequest probe{};
        probe.file = disk.OpenForHost("in.sgi");
        probe.info = &info;
        if (fltInfo(&probe) == FLT_SUCCESS) {
            bitmap.width = info.width;
            bitmap.height = info.height;
            bitmap.bitsPerPixel = info.bitsPerPixel;
        }
    }

    sgi::Header header{};
    const bool valid = full && sgi::ParseHeader(data, &header) == FLT_SUCCESS;
    Expect e{};
    e.file = file;
    e.bitmap = &bitmap;
    e.rle = valid && header.storage == 1;
    e.wide = valid && header.bytesPerChannel == 2;
    e.n = bitmap.bitsPerPixel / 8;
    e.w0 = bitmap.width;
    e.h0 = bitmap.height;
    e.w = valid ? header.xsize : bitmap.width;
    e.h = valid ? header.ysize : bitmap.height;
    e.z = valid ? header.zsize : e.n;
    // Planes that no depth of 8 x zsize asks for load at any depth the loader takes.
    const bool agrees = valid && e.w == e.w0 && e.h == e.h0 && (e.n == e.z || e.z == 2 || e.z >= 5);

    const uint8_t faultByte = full ? data[114] : 0;
    if (faultByte != 0) {
        static const flttest::IoOp kOps[3] = {flttest::IoOp::kRead, flttest::IoOp::kSeek,
                                                flttest::IoOp::kOpen};
        fuzzio::ArmFault(disk, kOps, faultByte);
    }
    const uint8_t heapByte = full ? data[115] : 0;
    e.checkPixels = faultByte == 0 && heapByte == 0;

    FltLoadRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileName = "in.sgi";
    request.bitmap = &bitmap;
    request.rowSink = Sink;
    request.userData = reinterpret_cast<FltWord>(&e);
    request.sinkArg = 0x5151;
    if (heapByte != 0) plat::HeapFailNth(heapByte);
    const int32_t status = fltLoad(&request);
    plat::HeapFailNth(0);

    FUZZ_CHECK(disk.OpenHandles() == 0 && disk.DoubleCloses() == 0);
    if (status == FLT_SUCCESS) {
        FUZZ_CHECK(agrees);
        FUZZ_CHECK(e.delivered == (e.h > 0 ? e.h : 0));
        FUZZ_CHECK(bitmap.width == e.w && bitmap.height == e.h && bitmap.orientation == 2 &&
                   bitmap.order == 0);
    } else if (!agrees) {
        FUZZ_CHECK(e.delivered == 0);
    }
    if (bitmap.palette != nullptr) plat::DeletePalette(bitmap.palette);
    return 0;
}
