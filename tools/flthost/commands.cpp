// How a host drives the module: fltInfo on a file it opened itself, then
// fltLoad with a row sink, or fltSave with three row-conversion functions.
// Rows stream straight between the module and the other file; no image is
// ever held whole.
#include "commands.h"

#include <new>
#include <vector>

#include "host_os.h"
#include "image_files.h"
#include "output_file.h"
#include "pixels.h"
#include "sgiflt.h"
#include "status_text.h"

namespace {

// The SGI header stores sizes in 16 bits and readers take 32768 as negative.
constexpr int32_t kMaxSgiSide = 32767;

Outcome Failure(const std::string &file, const std::string &message) {
    return Outcome{false, file, message};
}

// The module reads the header through a handle the host opened.
Outcome Probe(const std::string &path, FltFileInfo *info) {
    std::string error;
    int32_t handle = hostos::OpenForProbe(path, &error);
    if (handle < 0) return Failure(path, "cannot open: " + error);
    FltProbeRequest request{};
    request.file = handle;
    request.info = info;
    int32_t status = fltInfo(&request);
    hostos::CloseProbe(handle);
    if (status != FLT_SUCCESS) return Failure(path, DescribeStatus(status, "fltInfo"));
    return {};
}

// ---- Loading ---------------------------------------------------------------

struct LoadJob {
    RowWriter *writer;
    ImageShape shape;        // as the probe described the file
    int32_t outChannels;     // what the output stores
    int32_t nextRow;         // rows arrive top first: height - 1 down to 0
    std::vector<uint8_t> converted;
};

int32_t FLT_CDECL ReceiveRow(FltWord /*sinkArg*/, FltBitmap *bitmap, uint8_t *row,
                             int32_t /*flags*/, int32_t rowIndex, int32_t lineCount,
                             FltWord userData) {
    auto *job = reinterpret_cast<LoadJob *>(userData);
    // The loader read the header again; if the file changed since the probe,
    // its rows no longer fit what the output was set up for.
    if (rowIndex != job->nextRow || lineCount != 1 || bitmap->width != job->shape.width ||
        bitmap->height != job->shape.height || bitmap->bitsPerPixel != job->shape.channels * 8)
        return FLTHOST_ERR_ROW_ORDER;
    const uint8_t *out = row;
    if (job->outChannels != job->shape.channels) {
        ConvertRow(row, job->shape.channels, job->converted.data(), job->outChannels,
                   job->shape.width);
        out = job->converted.data();
    }
    if (!job->writer->WriteRow(out)) return FLTHOST_ERR_OUTPUT;
    --job->nextRow;
    return FLT_SUCCESS;
}

// ---- Saving ----------------------------------------------------------------

// The job travels in the request's convFlags word, the one word that all
// three conversion functions receive (by address to start and end).
struct SaveJob {
    RowReader *reader = nullptr;
    int32_t outChannels = 0;  // set from the depth fltSave asks for
    std::vector<uint8_t> input;
    std::vector<uint8_t> converted;
};

int32_t FLT_CDECL StartConversion(FltBitmap *bitmap, FltWord *convHandle, int32_t bitsPerPixel,
                                  FltWord *convFlags, uint8_t **rowBuffer, int32_t /*one*/,
                                  FltWord, FltWord, FltWord *convExtra) {
    auto *job = reinterpret_cast<SaveJob *>(*convFlags);
    try {
        job->outChannels = bitsPerPixel / 8;
        job->input.assign(static_cast<size_t>(bitmap->width) *
                              static_cast<size_t>(job->reader->shape().channels), 0);
        job->converted.assign(static_cast<size_t>(bitmap->width) *
                                  static_cast<size_t>(job->outChannels), 0);
    } catch (const std::bad_alloc &) {
        return FLT_ERR_NO_MEMORY;  // no exception may cross into the module
    }
    *convHandle = 0;
    *convExtra = 0;
    *rowBuffer = job->converted.data();
    return FLT_SUCCESS;
}

// fltSave asks for every row once per channel, rows 0 to height - 1 each
// time; with orientation 0 row 0 is the top, the input's own order, so each
// pass reads the input from its start.
int32_t FLT_CDECL ConvertRowForSave(FltBitmap *bitmap, FltWord /*convHandle*/, uint8_t *rowBuffer,
                                    int32_t rowIndex, int32_t /*one*/, FltWord convFlags, FltWord,
                                    FltWord, FltWord) {
    auto *job = reinterpret_cast<SaveJob *>(convFlags);
    const int32_t inChannels = job->reader->shape().channels;
    // Without a change of channels the row is read where the module wants it.
    uint8_t *target = inChannels == job->outChannels ? rowBuffer : job->input.data();
    try {
        if (!job->reader->ReadRow(rowIndex, target)) return FLTHOST_ERR_INPUT;
    } catch (const std::exception &) {
        return FLTHOST_ERR_INPUT;
    }
    if (target != rowBuffer)
        ConvertRow(job->input.data(), inChannels, rowBuffer, job->outChannels, bitmap->width);
    return FLT_SUCCESS;
}

// Called on every way out, also after a failed start.
int32_t FLT_CDECL EndConversion(FltBitmap *, FltWord *, FltWord *convFlags, uint8_t **,
                                FltWord *) {
    auto *job = reinterpret_cast<SaveJob *>(*convFlags);
    std::vector<uint8_t>().swap(job->converted);
    std::vector<uint8_t>().swap(job->input);
    return FLT_SUCCESS;
}

int32_t DefaultBitsPerPixel(int32_t channels) {
    switch (channels) {
    case 1: return 8;
    case 3: return 24;
    default: return 32;  // alpha kept: gray + alpha becomes RGBA
    }
}

}  // namespace

Outcome InfoFile(const std::string &path, std::string *line) {
    FltFileInfo info{};
    Outcome probed = Probe(path, &info);
    if (!probed.ok) return probed;
    *line = path + ": " + std::to_string(info.width) + " x " + std::to_string(info.height) + ", " +
            std::to_string(info.bitsPerPixel) + " bits per pixel, " + info.compression;
    return {};
}

Outcome LoadFile(const std::string &in, const std::string &out) {
    FileKind kind = KindFromName(out);
    if (kind == FileKind::kSgi || kind == FileKind::kUnknown)
        return Failure(out, "cannot tell the output format; name it .png, .pam, .ppm or .pgm");
    if (kind == FileKind::kPng && !PngSupported())
        return Failure(out, "PNG is not supported by this build of flthost");

    // 1. Probe, and prepare the descriptor from the answer.
    FltFileInfo info{};
    Outcome probed = Probe(in, &info);
    if (!probed.ok) return probed;
    if (info.bitsPerPixel != 8 && info.bitsPerPixel != 24 && info.bitsPerPixel != 32)
        return Failure(in, DescribeStatus(FLT_ERR_BITS_PER_PIXEL, "fltLoad") + ", this file has " +
                               std::to_string(info.bitsPerPixel));
    if (info.width < 1 || info.height < 1)
        return Failure(in, "has no pixels (" + std::to_string(info.width) + " x " +
                               std::to_string(info.height) + ")");
    ImageShape shape{info.width, info.height, info.bitsPerPixel / 8};
    FltBitmap bitmap{};
    bitmap.width = info.width;
    bitmap.height = info.height;
    bitmap.bitsPerPixel = info.bitsPerPixel;

    // 2. Set up the output for rows of that shape.
    OutputFile output(out);
    std::string error;
    FILE *stream = output.OpenStream(&error);
    if (!stream) return Failure(out, error);
    ImageShape outShape{shape.width, shape.height, ChannelsForKind(kind, shape.channels)};
    std::unique_ptr<RowWriter> writer = MakeRowWriter(kind, stream, outShape, &error);
    if (!writer) return Failure(out, error);

    // 3. Load: each row goes to the output as it arrives.
    LoadJob job{writer.get(), shape, outShape.channels, shape.height - 1, {}};
    job.converted.resize(static_cast<size_t>(shape.width) * static_cast<size_t>(outShape.channels));
    FltLoadRequest request{};
    request.fileName = in.c_str();
    request.bitmap = &bitmap;
    request.rowSink = ReceiveRow;
    request.userData = reinterpret_cast<FltWord>(&job);
    int32_t status = fltLoad(&request);
    // 8-bit loads come with a gray palette that now belongs to us.
    hostos::ReleasePalette(bitmap.palette);

    if (status == FLTHOST_ERR_OUTPUT) return Failure(out, writer->error());
    if (status != FLT_SUCCESS) return Failure(in, DescribeStatus(status, "fltLoad"));
    if (job.nextRow != -1) return Failure(in, "the module delivered fewer rows than the header has");
    if (!writer->Finish()) return Failure(out, writer->error());
    if (!output.Commit(&error)) return Failure(out, error);
    return {};
}

Outcome SaveFile(const std::string &in, const std::string &out, const SaveOptions &options) {
    if (KindFromName(out) != FileKind::kSgi)
        return Failure(out, "an SGI file name should end in .sgi, .rgb, .rgba or .bw");
    std::string error;
    std::unique_ptr<RowReader> reader = OpenRowReader(in, &error);
    if (!reader) return Failure(in, error);
    const ImageShape &shape = reader->shape();
    if (shape.width > kMaxSgiSide || shape.height > kMaxSgiSide)
        return Failure(in, "too large for an SGI file (at most 32767 x 32767 pixels)");

    // Row 0 is the top (orientation 0), as the input file stores it.
    FltBitmap bitmap{};
    bitmap.width = shape.width;
    bitmap.height = shape.height;
    bitmap.bitsPerPixel = shape.channels * 8;
    bitmap.orientation = 0;

    OutputFile output(out);
    SaveJob job;
    job.reader = reader.get();
    FltSaveRequest request{};
    request.fileName = output.path().c_str();
    request.bitmap = &bitmap;
    request.bitsPerPixel =
        options.bitsPerPixel ? options.bitsPerPixel : DefaultBitsPerPixel(shape.channels);
    request.format = options.rle ? FLT_FORMAT_SGI_RLE : FLT_FORMAT_SGI;
    request.convFlags = reinterpret_cast<FltWord>(&job);
    request.convStart = StartConversion;
    request.convRow = ConvertRowForSave;
    request.convEnd = EndConversion;
    int32_t status = fltSave(&request);

    if (status == FLTHOST_ERR_INPUT) return Failure(in, reader->error());
    if (status == FLT_ERR_FILE_CREATE || status == FLT_ERR_FILE_WRITE)
        return Failure(out, DescribeStatus(status, "fltSave"));
    if (status != FLT_SUCCESS) return Failure(in, DescribeStatus(status, "fltSave"));
    if (!output.Commit(&error)) return Failure(out, error);
    return {};
}
