// fltLoad: reads an SGI file one channel row at a time (two-byte samples
// narrowed to 8 bits), interleaves the channels of each row into one pixel
// row and hands it to the host's sink, top row first. Only row-sized
// buffers and, for RLE, the two tables are held; nothing outlives the call
// but the descriptor fields and the palette.
//
// A pixel holds the file's planes one to one, with two exceptions that the
// probe's depth (8 x zsize) cannot ask for: a gray + alpha file (zsize 2)
// loads as gray spread over three bytes, then alpha; a file of five or more
// planes loads its first 1, 3 or 4.
//
// An RLE row that starts inside the header, runs past the end of the file,
// or whose packets give other than W samples ends the load as a failed
// read: no sample reaches the host that the file did not give.
#include "filter/channels.h"
#include "filter/file_access.h"
#include "filter/palette.h"
#include "filter/rle.h"
#include "filter/sgi_format.h"
#include "platform/platform.h"
#include "runtime/call_scope.h"
#include "runtime/io.h"
#include "sgiflt.h"

namespace {

constexpr int32_t kOpenMode = FLT_IO_BINARY | FLT_IO_RDONLY;
constexpr int32_t kOpenShare = FLT_IO_PERM_READ;

using sgi::Alloc;
using sgi::ReadExact;

struct Load {
    FltLoadRequest *request;
    FltBitmap *bitmap;
    int32_t channels;  // from the depth asked for
    int32_t width, height;  // the header's geometry
    int32_t zsize;     // the header's planes
    bool rle;
    bool wide;         // two bytes per sample
    int32_t file = -1;

    uint8_t *pixelRow = nullptr;
    uint8_t *planeRow = nullptr;
    uint8_t *startTable = nullptr;
    uint8_t *lengthTable = nullptr;
    uint8_t *packedRow = nullptr;
    int32_t packedBytes = 0;  // 2 * W + 1 samples' bytes: the most read of one packed row
    uint8_t *raw = nullptr;   // where two-byte samples are read before they are narrowed

    ~Load() {
        plat::HeapFree(pixelRow);
        plat::HeapFree(planeRow);
        plat::HeapFree(packedRow);
        plat::HeapFree(startTable);
        plat::HeapFree(lengthTable);
        if (file >= 0) FltIoClose(file);
    }

    int32_t Buffers();
    int32_t FetchRow(int32_t y, int32_t c, uint8_t *target);
    int32_t Rows();
};

int32_t Load::Buffers() {
    pixelRow = Alloc(sgi::BufferSize(width, channels));
    if (pixelRow == nullptr) return FLT_ERR_NO_MEMORY;
    // Channel rows wait here for the one pass that interleaves them (the
    // first one waits in the pixel row itself); two-byte samples are read
    // after them before they are narrowed.
    const int32_t waiting = channels == 4 && zsize != 2 ? 3 : 2;
    planeRow = Alloc(sgi::BufferSize(waiting + (wide ? 2 : 0), width));
    if (planeRow == nullptr) return FLT_ERR_NO_MEMORY;
    raw = planeRow + static_cast<size_t>(waiting) * static_cast<size_t>(width);
    // Room for a row of one-sample packets and its terminating zero, the
    // longest that any writer makes (01 v 00 for one pixel).
    packedBytes = sgi::BufferSize(wide ? 2 : 1, 2 * static_cast<int64_t>(width) + 1);
    if (!rle) return FLT_SUCCESS;

    // The entries of the planes a pixel takes: all of a file's up to four,
    // the first `channels` of more.
    const int32_t planes = zsize <= 4 ? zsize : channels;
    const int32_t tableBytes = sgi::BufferSize(4, height, planes);
    startTable = Alloc(tableBytes);
    if (startTable == nullptr) return FLT_ERR_NO_MEMORY;
    lengthTable = Alloc(tableBytes);
    if (lengthTable == nullptr) return FLT_ERR_NO_MEMORY;
    // Both tables stand right after the header, where its read stopped; the
    // length table begins after all of the file's start entries.
    if (!ReadExact(file, startTable, tableBytes)) return FLT_ERR_FILE_READ;
    const int64_t lengthTableAt = static_cast<int64_t>(sgi::kHeaderSize) + 4 * static_cast<int64_t>(height) * zsize;
    if (planes != zsize && !sgi::SeekTo(file, lengthTableAt))
        return FLT_ERR_FILE_READ;
    if (!ReadExact(file, lengthTable, tableBytes)) return FLT_ERR_FILE_READ;
    packedRow = Alloc(packedBytes);
    if (packedRow == nullptr) return FLT_ERR_NO_MEMORY;
    return FLT_SUCCESS;
}

// Channel row (y, c) into `target`, W samples.
int32_t Load::FetchRow(int32_t y, int32_t c, uint8_t *target) {
    uint8_t *read = wide ? raw : target;
    if (!rle) {
        // The descriptor agrees with the header's W and H: planes lie W x H apart.
        const int32_t rowBytes = wide ? 2 * width : width;
        const int64_t plane = static_cast<int64_t>(rowBytes) * height;
        if (!sgi::SeekTo(file, sgi::VerbatimRowOffset(y, c, plane, rowBytes)))
            return FLT_ERR_FILE_READ;
        if (!ReadExact(file, read, rowBytes)) return FLT_ERR_FILE_READ;
        if (wide) sgi::Narrow16(read, width, target);
        return FLT_SUCCESS;
    }
    const int64_t i = sgi::RleTableIndex(y, c, height);
    const uint32_t start = sgi::ReadBE32(startTable + 4 * i);
    const uint32_t length = sgi::ReadBE32(lengthTable + 4 * i);
    // A row inside the header would hand over header bytes as samples.
    if (start < sgi::kHeaderSize) return FLT_ERR_FILE_READ;
    // A longer row cannot be well formed at this width; what fits the
    // buffer is read and decoded, once its last byte is known to be in the
    // file.
    int32_t take = static_cast<int32_t>(length);
    if (length > static_cast<uint32_t>(packedBytes)) {
        uint8_t last;
        if (!sgi::SeekTo(file, static_cast<int64_t>(start) + length - 1) || !ReadExact(file, &last, 1))
            return FLT_ERR_FILE_READ;
        take = packedBytes;
    }
    if (!sgi::SeekTo(file, start)) return FLT_ERR_FILE_READ;
    if (!ReadExact(file, packedRow, take)) return FLT_ERR_FILE_READ;
    // Anything but exactly W samples would deliver samples the file did
    // not give: the rest of a short row, or the part of a row that the
    // width cut off from what its packets say.
    if (!wide)
        return FltRleDecodeRow(packedRow, take, target, width) == width ? FLT_SUCCESS : FLT_ERR_FILE_READ;
    if (sgi::RleDecodeRow16(packedRow, take, read, width) != width) return FLT_ERR_FILE_READ;
    sgi::Narrow16(read, width, target);
    return FLT_SUCCESS;
}

int32_t Load::Rows() {
    for (int32_t y = height - 1; y >= 0; --y) {
        if (channels == 1) {
            // One channel: the channel row is the pixel row.
            const int32_t status = FetchRow(y, 0, pixelRow);
            if (status != FLT_SUCCESS) return status;
        } else if (zsize == 2) {
            // Gray three times, then alpha when the pixel has room for it.
            int32_t status = FetchRow(y, 0, planeRow);
            if (status == FLT_SUCCESS && channels == 4) status = FetchRow(y, 1, planeRow + width);
            if (status != FLT_SUCCESS) return status;
            if (channels == 4)
                sgi::InterleaveGrayAlpha(planeRow, planeRow + width, width, pixelRow);
            else
                sgi::InterleaveThree(planeRow, planeRow, planeRow, width, pixelRow);
        } else {
            // Channel 0 waits in the pixel row's last 1/N and the others in
            // the plane-row buffer, so that one pass writes every pixel whole.
            uint8_t *planes[4];
            planes[0] = pixelRow + static_cast<size_t>(channels - 1) * static_cast<size_t>(width);
            for (int32_t c = 1; c < channels; ++c)
                planes[c] = planeRow + static_cast<size_t>(c - 1) * static_cast<size_t>(width);
            for (int32_t c = 0; c < channels; ++c) {
                const int32_t status = FetchRow(y, c, planes[c]);
                if (status != FLT_SUCCESS) return status;
            }
            if (channels == 3)
                sgi::InterleaveThree(planes[0], planes[1], planes[2], width, pixelRow);
            else
                sgi::InterleaveFour(planes, width, pixelRow);
        }
        int32_t flags = FLT_ROW_ALWAYS;
        if (y == height - 1) flags |= FLT_ROW_FIRST;
        if (y == 0) flags |= FLT_ROW_LAST;
        const int32_t result = request->rowSink(request->sinkArg, bitmap, pixelRow, flags, y, 1,
                                                request->userData);
        if (result != FLT_SUCCESS) return result;
    }
    return FLT_SUCCESS;
}

}  // namespace

extern "C" FLT_API int32_t FLT_CDECL fltLoad(FltLoadRequest *request) {
    const rt::CallScope inFlight;  // a detach meanwhile frees nothing (see DllMain)
    // No record means no name and no descriptor to read.
    if (request == nullptr) return FLT_ERR_NO_FILENAME;
    FltBitmap *bitmap = request->bitmap;
    if (bitmap == nullptr) return FLT_ERR_BITS_PER_PIXEL;

    const int32_t depth = bitmap->bitsPerPixel;
    const int32_t n = depth / 8;
    const int32_t w0 = bitmap->width;
    const int32_t h0 = bitmap->height;
    if (depth == 8) {
        // Made before the name is looked at; it stays the host's whatever
        // happens next.
        bitmap->palette = FltGrayPalette(8);
    } else if (depth != 24 && depth != 32) {
        return FLT_ERR_BITS_PER_PIXEL;
    }
    if (request->fileName == nullptr) return FLT_ERR_NO_FILENAME;

    Load load{request, bitmap, n, 0, 0, 0, false, false};
    load.file = FltIoOpen(request->fileName, kOpenMode, kOpenShare);
    if (load.file < 0) return FLT_ERR_FILE_OPEN;

    // From where the open left the file: offset 0.
    uint8_t raw[sgi::kHeaderSize];
    if (!ReadExact(load.file, raw, sgi::kHeaderSize)) return FLT_ERR_FILE_READ;
    sgi::Header header;
    const int32_t parsed = sgi::ParseHeader(raw, &header);
    if (parsed != FLT_SUCCESS) return parsed;

    sgi::WriteGeometry(header, bitmap);

    // A descriptor prepared for another file would size the reads and
    // locate planes and tables wrongly; the host now sees the file's truth.
    // Planes that no depth of 8 x zsize can ask for are the one exception.
    const int32_t z = header.zsize;
    const bool planesFit = n == z || z == 2 || z >= 5;
    if (w0 != header.xsize || h0 != header.ysize || !planesFit) return FLT_ERR_FILE_FORMAT;

    load.width = header.xsize;
    load.height = header.ysize;
    load.zsize = z;
    load.rle = header.storage == 1;
    load.wide = header.bytesPerChannel == 2;
    const int32_t status = load.Buffers();
    if (status != FLT_SUCCESS) return status;
    return load.Rows();
}
