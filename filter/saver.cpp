// fltSave: writes a host bitmap as an SGI file, one channel plane at a time.
// The host converts each bitmap row on request, so no image-sized buffer is
// ever held; verbatim rows go to fixed offsets, RLE rows are appended and
// located by two tables written last over zero placeholders.
#include <cstddef>
#include <cstring>

#include "filter/channels.h"
#include "filter/file_access.h"
#include "filter/rle.h"
#include "filter/sgi_format.h"
#include "platform/platform.h"
#include "runtime/call_scope.h"
#include "runtime/io.h"
#include "sgiflt.h"

namespace {

// xsize and ysize are read back as signed 16-bit values.
constexpr int32_t kMaxSide = 32767;

// Placeholders and the verbatim pre-fill go out from this block in chunks.
constexpr uint32_t kZeroChunk = 64 * 1024;
const uint8_t kZeros[kZeroChunk] = {};

// One write of `total` zero bytes per chunk; at least one write, so a total
// of 0 behaves like any other zero-length write (truncation at the position).
bool WriteZeros(int32_t file, int64_t total) {
    do {
        const uint32_t chunk =
            total < kZeroChunk ? static_cast<uint32_t>(total) : kZeroChunk;
        if (FltIoWrite(file, kZeros, chunk) != static_cast<int32_t>(chunk)) return false;
        total -= chunk;
    } while (total > 0);
    return true;
}

using sgi::Alloc;
using sgi::WriteExact;

struct Save {
    FltSaveRequest *request;
    FltBitmap *bitmap;
    int32_t channels, width, height;
    bool bottomUp;  // bitmap row 0 is the bottom row, as in the file
    bool rle;
    int64_t tableBytes;  // bytes of each RLE table
    int64_t plane;  // bytes of one verbatim plane
    int64_t end = 0;  // RLE: where the next packed row starts

    FltConvRow convRow;
    FltWord convHandle = 0;
    uint8_t *rowBuffer = nullptr;
    FltWord convExtra = 0;
    FltWord *convFlags;  // inside the request: the host may change it

    int32_t file = -1;
    uint8_t *channelRow = nullptr;
    uint8_t *startTable = nullptr;
    uint8_t *lengthTable = nullptr;
    uint8_t *packed = nullptr;

    // Every way out releases the buffers, as the loader's record does; the
    // conversion's end and the close stay explicit, since their order and
    // the close's result matter.
    ~Save() {
        plat::HeapFree(startTable);
        plat::HeapFree(lengthTable);
        plat::HeapFree(channelRow);
        plat::HeapFree(packed);
    }

    int32_t Body();
    int32_t WriteRow(int32_t y, int32_t c, const uint8_t *samples);
};

int32_t Save::Body() {
    uint8_t header[sgi::kHeaderSize];
    sgi::BuildHeader(header, width, height, channels, rle);
    if (!WriteExact(file, header, static_cast<int32_t>(sizeof header))) return FLT_ERR_FILE_WRITE;

    channelRow = Alloc(width);
    if (channelRow == nullptr) return FLT_ERR_NO_MEMORY;

    if (rle) {
        if (!WriteZeros(file, tableBytes) || !WriteZeros(file, tableBytes)) return FLT_ERR_FILE_WRITE;
        startTable = Alloc(tableBytes);
        if (startTable == nullptr) return FLT_ERR_NO_MEMORY;
        lengthTable = Alloc(tableBytes);
        if (lengthTable == nullptr) return FLT_ERR_NO_MEMORY;
        // Room for the row's terminating 0 after the encoder's worst case.
        packed = Alloc(sgi::RleMaxPacked(width) + 1);
        if (packed == nullptr) return FLT_ERR_NO_MEMORY;
        end = static_cast<int64_t>(sgi::kHeaderSize) + 2 * tableBytes;
    } else if (channels > 1) {
        // Gives the file its final length up front. Every byte is overwritten
        // by a row, but a layer that gathers writes may report a refusal of
        // earlier bytes only here (a zero-length write of an empty image).
        if (!WriteZeros(file, channels * plane)) return FLT_ERR_FILE_WRITE;
    }

    for (int32_t c = 0; c < channels; ++c) {
        for (int32_t j = 0; j < height; ++j) {
            FltWord flags;
            std::memcpy(&flags, convFlags, sizeof flags);
            const int32_t got = convRow(bitmap, convHandle, rowBuffer, j, 1, flags,
                                        request->convArg1, request->convArg2, convExtra);
            if (got != FLT_SUCCESS) return got;
            const uint8_t *samples = rowBuffer;
            if (channels > 1) {
                sgi::ExtractChannel(rowBuffer, width, channels, c, channelRow);
                samples = channelRow;
            }
            const int32_t y = bottomUp ? j : height - 1 - j;
            const int32_t status = WriteRow(y, c, samples);
            if (status != FLT_SUCCESS) return status;
        }
    }

    if (rle) {
        if (!sgi::SeekTo(file, sgi::kHeaderSize)) return FLT_ERR_FILE_WRITE;
        if (!WriteExact(file, startTable, static_cast<int32_t>(tableBytes))) return FLT_ERR_FILE_WRITE;
        if (!WriteExact(file, lengthTable, static_cast<int32_t>(tableBytes))) return FLT_ERR_FILE_WRITE;
    }
    return FLT_SUCCESS;
}

int32_t Save::WriteRow(int32_t y, int32_t c, const uint8_t *samples) {
    if (!rle) {
        if (!sgi::SeekTo(file, sgi::VerbatimRowOffset(y, c, plane, width)))
            return FLT_ERR_FILE_WRITE;
        return WriteExact(file, samples, width) ? FLT_SUCCESS : FLT_ERR_FILE_WRITE;
    }
    const int32_t len = FltPackRleRow(samples, width, packed);
    if (len < 0) return len;
    // Readers other than ours insist on a 0 count byte ending every row.
    packed[len] = 0;
    const int32_t stored = len + 1;
    // The start table holds 32 bits: a row that would start past them
    // (only a huge noisy image gets there) cannot be recorded.
    if (end >= sgi::kPositionLimit) return FLT_ERR_FILE_WRITE;
    // Every earlier write appended, so the answer must be the end of the
    // file; any other would be recorded as a bogus offset.
    if (!sgi::IsPosition(FltIoSeek(file, 0, FLT_SEEK_CURRENT), end)) return FLT_ERR_FILE_WRITE;
    const int64_t i = sgi::RleTableIndex(y, c, height);
    sgi::WriteBE32(startTable + 4 * i, static_cast<uint32_t>(end));
    sgi::WriteBE32(lengthTable + 4 * i, static_cast<uint32_t>(stored));
    if (!WriteExact(file, packed, stored)) return FLT_ERR_FILE_WRITE;
    end += stored;
    return FLT_SUCCESS;
}

}  // namespace

extern "C" FLT_API int32_t FLT_CDECL fltSave(FltSaveRequest *request) {
    const rt::CallScope inFlight;  // a detach meanwhile frees nothing (see DllMain)
    // As fltLoad does: no record means no depth to read, and no bitmap no
    // geometry; nothing is called and no file is touched.
    if (request == nullptr) return FLT_ERR_BITS_PER_PIXEL;
    const int32_t bitsPerPixel = request->bitsPerPixel;
    if (bitsPerPixel != 8 && bitsPerPixel != 24 && bitsPerPixel != 32)
        return FLT_ERR_BITS_PER_PIXEL;
    FltBitmap *bitmap = request->bitmap;
    if (bitmap == nullptr) return FLT_ERR_FILE_FORMAT;
    const int32_t w = bitmap->width;
    const int32_t h = bitmap->height;
    // The header holds 16 bits that every reader takes as signed.
    if (w < 0 || w > kMaxSide || h < 0 || h > kMaxSide) return FLT_ERR_FILE_FORMAT;

    Save s{};
    s.request = request;
    s.bitmap = bitmap;
    s.channels = bitsPerPixel / 8;
    s.width = w;
    s.height = h;
    s.bottomUp = bitmap->orientation == 2;
    s.rle = request->format == FLT_FORMAT_SGI_RLE;
    s.tableBytes = 4 * static_cast<int64_t>(h) * s.channels;
    s.plane = static_cast<int64_t>(w) * h;
    s.convRow = request->convRow;
    // The record is byte-packed: the request's own word, possibly unaligned.
    s.convFlags = reinterpret_cast<FltWord *>(reinterpret_cast<uint8_t *>(request) +
                                              offsetof(FltSaveRequest, convFlags));
    const FltConvEnd convEnd = request->convEnd;

    const int32_t started =
        request->convStart(bitmap, &s.convHandle, bitsPerPixel, s.convFlags, &s.rowBuffer, 1,
                           request->convArg1, request->convArg2, &s.convExtra);
    if (started != FLT_SUCCESS) {
        convEnd(bitmap, &s.convHandle, s.convFlags, &s.rowBuffer, &s.convExtra);
        return started;
    }

    s.file = request->fileName != nullptr
                 ? FltIoOpen(request->fileName, FLT_IO_BINARY | FLT_IO_TRUNC | FLT_IO_CREATE | FLT_IO_RDWR,
                             FLT_IO_PERM_WRITE)
                 : -1;
    if (s.file < 0) {
        convEnd(bitmap, &s.convHandle, s.convFlags, &s.rowBuffer, &s.convExtra);
        return FLT_ERR_FILE_CREATE;
    }

    int32_t status = s.Body();

    convEnd(bitmap, &s.convHandle, s.convFlags, &s.rowBuffer, &s.convExtra);
    // The last bytes may reach the file only now, with a layer that gathers
    // writes: a save whose close fails is not done.
    if (FltIoClose(s.file) < 0 && status == FLT_SUCCESS) status = FLT_ERR_FILE_WRITE;
    return status;
}
