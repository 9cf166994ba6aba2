// Header parse and fltInfo on arbitrary bytes. The checks and the answer are
// recomputed here from the format's rules, so a mistake shows as a mismatch,
// and every byte of the host's record that is not ours must stay as it was.
#include <cstdint>
#include <cstring>

#include "filter/sgi_format.h"
#include "fuzz/fuzz_io.h"
#include "sgiflt.h"

namespace {

uint16_t Be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// All tests fold into one yes or no because every refusal yields the same status, so their order
// does not show. Reads up to byte 107, so callers must check the size first.
bool Acceptable(const uint8_t *h) {
    const uint16_t dim = Be16(h + 4);
    return Be16(h) == 474 && h[2] <= 1 && (h[3] == 1 || h[3] == 2) && dim >= 1 && dim <= 3 &&
           h[107] <= 3;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size >= sgi::kHeaderSize) {
        sgi::Header parsed;
        // A field the parser leaves unset keeps 0xA5 bytes and fails the comparisons below, unless
        // the input happens to hold the same value.
        std::memset(&parsed, 0xA5, sizeof parsed);
        const int32_t status = sgi::ParseHeader(data, &parsed);
        FUZZ_CHECK(status == (Acceptable(data) ? FLT_SUCCESS : FLT_ERR_FILE_FORMAT));
        if (status == FLT_SUCCESS) {
            FUZZ_CHECK(parsed.storage == data[2]);
            // The signed cast matters: bytes 80 00 must come back as -32768, not 32768.
            FUZZ_CHECK(parsed.xsize == static_cast<int16_t>(Be16(data + 6)));
            FUZZ_CHECK(parsed.ysize == static_cast<int16_t>(Be16(data + 8)));
            FUZZ_CHECK(parsed.zsize == static_cast<int16_t>(Be16(data + 10)));
        }
    }

    fuzzio::Disk disk;
    disk.Put("in.sgi", data, size);
    const int32_t file = disk.OpenForHost("in.sgi");

    FltFileInfo info;
    std::memset(&info, 0x5A, sizeof info);
    // Snapshot taken before the call; later checks compare against it to find bytes that changed.
    FltFileInfo before = info;
    FltProbeRequest request;
    // Fields not set below hold 0x33 bytes rather than zeros, so an answer that depends on them
    // can show up as a mismatch.
    std::memset(&request, 0x33, sizeof request);
    request.file = file;
    request.info = &info;
    const int32_t status = fltInfo(&request);

    // The size test comes first so that Acceptable never reads past a short input. A short file
    // expects 0, a refused header the format error, and both leave the record untouched.
    if (size < sgi::kHeaderSize || !Acceptable(data)) {
        FUZZ_CHECK(status == (size < sgi::kHeaderSize ? 0 : FLT_ERR_FILE_FORMAT));
        FUZZ_CHECK(std::memcmp(&info, &before, sizeof info) == 0);
        return 0;
    }
    FUZZ_CHECK(status == FLT_SUCCESS);
    const bool rle = data[2] == 1;
    const int32_t w = static_cast<int16_t>(Be16(data + 6));
    const int32_t h = static_cast<int16_t>(Be16(data + 8));
    const int32_t bpp = 8 * static_cast<int16_t>(Be16(data + 10));
    FUZZ_CHECK(info.format == (rle ? FLT_FORMAT_SGI_RLE : FLT_FORMAT_SGI));
    FUZZ_CHECK(info.width == w && info.height == h && info.bitsPerPixel == bpp);
    FUZZ_CHECK(info.orientation == 2 && info.order == 0);
    // Unsigned arithmetic wraps where signed would overflow, as with negative sizes. For 24 bits
    // and width 5: 120 + 31 = 151, / 8 = 18, rounded down to 16 bytes.
    const uint32_t row = ((static_cast<uint32_t>(bpp) * static_cast<uint32_t>(w) + 31u) / 8u) & ~3u;
    FUZZ_CHECK(info.sizeInBytes == static_cast<int32_t>(row * static_cast<uint32_t>(h)));
    const char *text = rle ? "Run Length" : "None";
    // Counts the terminator: 5 for None, 11 for Run Length.
    const size_t len = std::strlen(text) + 1;
    FUZZ_CHECK(std::memcmp(info.compression, text, len) == 0);
    // Only the text and its terminator are written; the host's bytes stay.
    FUZZ_CHECK(std::memcmp(info.compression + len, before.compression + len,
                           sizeof info.compression - len) == 0);
    FUZZ_CHECK(std::memcmp(info.hostReserved1, before.hostReserved1, sizeof info.hostReserved1) == 0);
    FUZZ_CHECK(std::memcmp(info.hostReserved2, before.hostReserved2, sizeof info.hostReserved2) == 0);
    FUZZ_CHECK(disk.DoubleCloses() == 0);
    return 0;
}
