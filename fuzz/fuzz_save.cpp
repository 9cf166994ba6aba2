// fltSave with a host whose geometry, request and rows come from the input:
//   0-1  width: 0-511, or with bit 15 one of the sizes the header cannot hold
//   2    height: 0-31, or with bit 7 one of those sizes
//   3    request depth (8, 24, 32 or a refused one), 4 format and host faults,
//   5    bitmap orientation, 6 one I/O fault (as in the load harness),
//   7    the nth heap allocation fails, 8 the nth FltConvRow fails,
//   9-   pixel bytes, repeated over the rows
// On success the file must be exactly what the layout says and must load back
// to the host's pixels; on every path the host's three functions keep their
// contract and every handle and buffer is released.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "filter/rle.h"
#include "filter/sgi_format.h"
#include "fuzz/fuzz_io.h"
#include "platform/platform.h"
#include "sgiflt.h"

namespace {

constexpr FltWord kHandle = 0x1234, kExtra = 0x5678, kArg2 = 0x9ABC;

struct Host {
    const uint8_t *pixels;
    size_t pixelCount;
    int32_t w, h, n;
    int32_t startStatus = FLT_SUCCESS;
    long failRow = 0;  // 1 = the first FltConvRow call
    int32_t failRowStatus = -3;
    std::unique_ptr<uint8_t[]> buffer;
    long starts = 0, rows = 0, ends = 0;

    std::vector<uint8_t> image;  // all rows, made once: the callbacks stay cheap

    // The input's pixel bytes repeated over the rows; only for sizes that a
    // save gets as far as converting.
    void Prepare() {
        if (w < 0 || w > 32767 || h < 0 || h > 32767 || n < 1) return;
        image.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * static_cast<size_t>(n));
        for (size_t i = 0; i < image.size(); ++i)
            image[i] = pixelCount == 0 ? static_cast<uint8_t>(i * 7) : pixels[i % pixelCount];
    }
    uint8_t Pixel(int32_t j, int64_t k) const { return image[static_cast<size_t>(int64_t{j} * w * n + k)]; }
};

Host &Of(FltWord word) { return *reinterpret_cast<Host *>(word); }

int32_t FLT_CDECL Start(FltBitmap *, FltWord *handle, int32_t bpp, FltWord *flags, uint8_t **rowBuffer,
                        int32_t one, FltWord arg1, FltWord arg2, FltWord *extra) {
    Host &h = Of(arg1);
    FUZZ_CHECK(h.starts++ == 0 && one == 1 && arg2 == kArg2 && bpp == 8 * h.n);
    FUZZ_CHECK(*flags == 0x77);
    if (h.startStatus != FLT_SUCCESS) return h.startStatus;
    // Exactly one converted row: the saver must not read past it.
    const size_t bytes = static_cast<size_t>(h.w) * static_cast<size_t>(h.n);
    h.buffer.reset(new uint8_t[bytes > 0 ? bytes : 1]);
    *handle = kHandle;
    *rowBuffer = h.buffer.get();
    *extra = kExtra;
    return FLT_SUCCESS;
}

int32_t FLT_CDECL Row(FltBitmap *, FltWord handle, uint8_t *rowBuffer, int32_t rowIndex, int32_t one,
                      FltWord flags, FltWord arg1, FltWord arg2, FltWord extra) {
    Host &h = Of(arg1);
    FUZZ_CHECK(h.starts == 1 && h.ends == 0);
    FUZZ_CHECK(handle == kHandle && rowBuffer == h.buffer.get() && extra == kExtra);
    FUZZ_CHECK(one == 1 && flags == 0x77 && arg2 == kArg2);
    // Channel-major: rows 0 .. H-1 once per channel, in order.
    FUZZ_CHECK(h.h > 0 && rowIndex == h.rows % h.h && h.rows < static_cast<long>(h.h) * h.n);
    if (++h.rows == h.failRow) return h.failRowStatus;
    const size_t bytes = static_cast<size_t>(h.w) * static_cast<size_t>(h.n);
    if (bytes > 0) std::memcpy(rowBuffer, h.image.data() + static_cast<size_t>(rowIndex) * bytes, bytes);
    return FLT_SUCCESS;
}

// FltConvEnd gets no host argument: the host is found through the thread.
thread_local Host *gCurrent = nullptr;

int32_t FLT_CDECL End(FltBitmap *, FltWord *, FltWord *flags, uint8_t **, FltWord *) {
    FUZZ_CHECK(gCurrent != nullptr && gCurrent->starts == 1 && gCurrent->ends++ == 0);
    FUZZ_CHECK(*flags == 0x77);
    return 1;
}

struct Loaded {
    const Host *host;
    bool bottomUp;
    long rows = 0;
};

int32_t FLT_CDECL CompareSink(FltWord, FltBitmap *, uint8_t *row, int32_t, int32_t y, int32_t,
                              FltWord user) {
    Loaded &l = *reinterpret_cast<Loaded *>(user);
    const Host &h = *l.host;
    const int32_t j = l.bottomUp ? y : h.h - 1 - y;
    const size_t bytes = static_cast<size_t>(h.w) * static_cast<size_t>(h.n);
    FUZZ_CHECK(bytes == 0 || std::memcmp(row, h.image.data() + static_cast<size_t>(j) * bytes, bytes) == 0);
    ++l.rows;
    return 1;
}

// `exact`: no fault was armed, so the packed rows must also follow each other
// in production order with nothing between them.
void CheckFile(const std::vector<uint8_t> &f, const Host &h, bool rle, bool bottomUp, bool exact) {
    const int64_t w = h.w, hh = h.h, n = h.n, t = 4 * hh * n;
    FUZZ_CHECK(f.size() >= 512);
    uint8_t header[512] = {0x01, 0xDA, static_cast<uint8_t>(rle), 1, 0, static_cast<uint8_t>(n == 1 ? 2 : 3)};
    sgi::WriteBE16(header + 6, static_cast<uint16_t>(w));
    sgi::WriteBE16(header + 8, static_cast<uint16_t>(hh));
    sgi::WriteBE16(header + 10, static_cast<uint16_t>(n));
    header[19] = 0xFF;
    FUZZ_CHECK(std::memcmp(f.data(), header, 512) == 0);
    std::vector<uint8_t> expect(static_cast<size_t>(w) + 1), got(static_cast<size_t>(w) + 1);
    int64_t next = 512 + 2 * t;  // packed rows follow each other in production order
    for (int32_t c = 0; c < n; ++c) {
        for (int32_t j = 0; j < hh; ++j) {
            const int64_t y = bottomUp ? j : hh - 1 - j;
            for (int64_t x = 0; x < w; ++x) expect[static_cast<size_t>(x)] = h.Pixel(j, x * n + c);
            if (!rle) {
                const int64_t off = 512 + c * w * hh + y * w;
                FUZZ_CHECK(w == 0 || std::memcmp(f.data() + off, expect.data(), static_cast<size_t>(w)) == 0);
                continue;
            }
            const int64_t i = y + c * hh;
            const int64_t start = sgi::ReadBE32(f.data() + 512 + 4 * i);
            const int64_t len = sgi::ReadBE32(f.data() + 512 + t + 4 * i);
            FUZZ_CHECK(!exact || start == next);
            FUZZ_CHECK(len >= 1 && len <= sgi::RleMaxPacked(w) + 1);
            FUZZ_CHECK(start + len <= static_cast<int64_t>(f.size()) && f[static_cast<size_t>(start + len - 1)] == 0);
            FUZZ_CHECK(FltRleDecodeRow(f.data() + start, static_cast<int32_t>(len), got.data(),
                                       static_cast<int32_t>(w)) == w);
            FUZZ_CHECK(w == 0 || std::memcmp(got.data(), expect.data(), static_cast<size_t>(w)) == 0);
            next = start + len;
        }
    }
    if (exact) FUZZ_CHECK(static_cast<int64_t>(f.size()) == (rle ? next : 512 + n * w * hh));
}

int32_t Side(bool special, uint32_t code, int32_t small) {
    static const int32_t kSpecial[8] = {-1, -32768, 32768, 65535, INT32_MIN, INT32_MAX, 32767, 0};
    return special ? kSpecial[code & 7] : small;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 9) return 0;
    const uint16_t wcode = sgi::ReadBE16(data);
    int32_t w = Side((wcode & 0x8000) != 0, wcode, wcode & 0x1FF);
    int32_t height = Side((data[2] & 0x80) != 0, data[2], data[2] & 0x1F);
    // Keep one save cheap: a large side goes with a short other side.
    if (static_cast<int64_t>(w) * height > (1 << 18) && w <= 32767 && height <= 32767) height = 2;
    static const int32_t kDepth[8] = {8, 24, 32, 16, 0, -8, 8, 24};
    const int32_t depth = kDepth[data[3] & 7];
    static const int32_t kFormat[4] = {FLT_FORMAT_SGI, FLT_FORMAT_SGI_RLE, 0, FLT_FORMAT_SGI_RLE};
    const int32_t format = kFormat[data[4] & 3];
    const bool rle = format == FLT_FORMAT_SGI_RLE;

    fuzzio::Disk disk;
    Host host;
    host.pixels = data + 9;
    host.pixelCount = size - 9;
    host.w = w;
    host.h = height;
    host.n = depth / 8;
    if (data[4] & 4) host.startStatus = (data[4] & 8) ? 0 : -3;
    host.failRow = data[8];
    host.Prepare();
    gCurrent = &host;

    FltBitmap bitmap;
    std::memset(&bitmap, 0, sizeof bitmap);
    bitmap.width = w;
    bitmap.height = height;
    bitmap.bitsPerPixel = 4;  // the request's depth is what counts
    bitmap.orientation = data[5] & 1 ? 2 : data[5];
    const bool bottomUp = bitmap.orientation == 2;

    std::unique_ptr<uint8_t[]> raw(new uint8_t[sizeof(FltSaveRequest)]);
    std::memset(raw.get(), 0xC3, sizeof(FltSaveRequest));
    auto *request = reinterpret_cast<FltSaveRequest *>(raw.get());
    request->fileName = "out.sgi";
    request->bitmap = &bitmap;
    request->bitsPerPixel = depth;
    request->format = format;
    request->convFlags = 0x77;
    request->convArg1 = reinterpret_cast<FltWord>(&host);
    request->convArg2 = kArg2;
    FltConvStart start = Start;
    FltConvEnd end = End;
    FltConvRow row = Row;
    std::memcpy(raw.get() + offsetof(FltSaveRequest, convStart), &start, sizeof start);
    std::memcpy(raw.get() + offsetof(FltSaveRequest, convEnd), &end, sizeof end);
    std::memcpy(raw.get() + offsetof(FltSaveRequest, convRow), &row, sizeof row);
    std::vector<uint8_t> before(raw.get(), raw.get() + sizeof(FltSaveRequest));

    if (data[6] != 0) {
        static const flttest::IoOp kOps[3] = {flttest::IoOp::kWrite, flttest::IoOp::kSeek,
                                                flttest::IoOp::kOpen};
        fuzzio::ArmFault(disk, kOps, data[6]);
    }
    if (data[7] != 0) plat::HeapFailNth(data[7]);
    const int32_t status = fltSave(request);
    plat::HeapFailNth(0);
    disk.Disarm();
    gCurrent = nullptr;

    FUZZ_CHECK(std::memcmp(raw.get(), before.data(), before.size()) == 0);
    FUZZ_CHECK(disk.OpenHandles() == 0 && disk.DoubleCloses() == 0);
    FUZZ_CHECK(host.ends == host.starts);
    const bool depthOk = depth == 8 || depth == 24 || depth == 32;
    const bool fits = w >= 0 && w <= 32767 && height >= 0 && height <= 32767;
    if (!depthOk) FUZZ_CHECK(status == FLT_ERR_BITS_PER_PIXEL);
    if (!depthOk || !fits) {
        FUZZ_CHECK(host.starts == 0 && disk.Get("out.sgi") == nullptr);
        if (depthOk) FUZZ_CHECK(status == FLT_ERR_FILE_FORMAT);
        return 0;
    }
    FUZZ_CHECK(host.starts == 1);
    if (host.startStatus != FLT_SUCCESS) {
        FUZZ_CHECK(status == host.startStatus && disk.Get("out.sgi") == nullptr);
        return 0;
    }
    const bool ioFault = data[6] != 0 && ((data[6] >> 5) & 3) != 3 && (data[6] & 0x1F) != 0;
    const bool rowFault = host.failRow != 0 && host.failRow <= static_cast<long>(height) * host.n;
    if (!ioFault && data[7] == 0 && !rowFault) FUZZ_CHECK(status == FLT_SUCCESS);
    if (status != FLT_SUCCESS) {
        FUZZ_CHECK(status == FLT_ERR_FILE_WRITE || status == FLT_ERR_NO_MEMORY ||
                   status == FLT_ERR_FILE_CREATE || status == host.failRowStatus);
        return 0;
    }
    FUZZ_CHECK(host.rows == static_cast<long>(height) * host.n);
    const std::vector<uint8_t> *file = disk.Get("out.sgi");
    FUZZ_CHECK(file != nullptr);
    CheckFile(*file, host, rle, bottomUp, !ioFault);

    // And it loads back to the host's pixels through our own reader.
    FltBitmap in;
    std::memset(&in, 0, sizeof in);
    in.width = w;
    in.height = height;
    in.bitsPerPixel = depth;
    Loaded loaded{&host, true};
    FltLoadRequest load;
    std::memset(&load, 0, sizeof load);
    load.fileName = "out.sgi";
    load.bitmap = &in;
    load.rowSink = CompareSink;
    load.userData = reinterpret_cast<FltWord>(&loaded);
    loaded.bottomUp = bottomUp;
    FUZZ_CHECK(fltLoad(&load) == FLT_SUCCESS && loaded.rows == height);
    if (in.palette != nullptr) plat::DeletePalette(in.palette);
    FUZZ_CHECK(disk.OpenHandles() == 0);
    return 0;
}
