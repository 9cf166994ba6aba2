// flthost's whole conversation with the module, to read on its own: fltInfo
// on a handle the host opened, fltLoad with a row sink, fltSave with three
// row-conversion functions. Rows stream straight between the module and
// the other file; no image is ever held whole.
#include "drive_module.h"

#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <optional>
#include <system_error>

#include "host_os.h"
#include "pixels.h"
#include "progress.h"
#include "sgi_damage.h"
#include "status_text.h"
#include "temporary.h"

namespace {

bool Bad(std::string *error, const std::string &what) {
    *error = what;
    return false;
}

}  // namespace

bool Probe(const std::string &path, FltFileInfo *info, std::string *error, int *bytesPerSample) {
    std::error_code ec;
    if (std::filesystem::is_directory(hostos::NativePath(path), ec))
        return Bad(error, "is a directory");
    std::string why;
    int32_t handle = hostos::OpenForProbe(path, &why);
    if (handle < 0) return Bad(error, "cannot open: " + why);
    FltProbeRequest request{};
    request.file = handle;
    request.info = info;
    int32_t status = fltInfo(&request);
    // The header's own 16-bit sizes (offsets 6, 8, 10), for the message
    // when the module's signed reading of them makes no image.
    // On failure, the first bytes say what else the file may be.
    uint8_t start[12] = {};
    const bool readStart = hostos::ReadStart(handle, start, sizeof start) ||
                           hostos::ReadStart(handle, start, 2);
    if (bytesPerSample) *bytesPerSample = readStart ? start[3] : 0;
    hostos::CloseProbe(handle);
    if (status != FLT_SUCCESS) {
        static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        std::string other;
        if (readStart && std::memcmp(start, kPng, 8) == 0)
            other = "a PNG image, not SGI";
        else if (readStart && start[0] == 'P' && start[1] >= '1' && start[1] <= '7')
            other = start[1] == '7' ? "a PAM image, not SGI" : "a PNM image, not SGI";
        if (!other.empty() && (status == FLT_ERR_FILE_FORMAT || status == FLT_INFO_SHORT_HEADER))
            return Bad(error, other + "; save makes an SGI file of it");
        return Bad(error, DescribeStatus(status, "fltInfo"));
    }
    if (info->width < 1 || info->height < 1 || info->bitsPerPixel < 1) {
        auto side = [&](int at) { return std::to_string(start[at] << 8 | start[at + 1]); };
        return Bad(error, "the header gives " + side(6) + " x " + side(8) + " pixels, " +
                              side(10) +
                              " channels: the module reads 1 to 32767 pixels a side "
                              "and 1 to 4 channels");
    }
    return true;
}

// ---- Loading ---------------------------------------------------------------

Planes PlanesFor(int32_t bitsPerPixel) {
    switch (bitsPerPixel) {
    case 8: return {8, 1};
    case 16: return {32, 2};
    case 24: return {24, 3};
    case 32: return {32, 4};
    default: return bitsPerPixel > 32 && bitsPerPixel % 8 == 0 ? Planes{32, 4} : Planes{};
    }
}

// What flthost says when a file's depth does not load.
std::string DepthRefused(int32_t bitsPerPixel) {
    return DescribeStatus(FLT_ERR_BITS_PER_PIXEL, "fltLoad") + ", this file has " +
           std::to_string(bitsPerPixel);
}

int32_t RowPump::Push(const uint8_t *row, std::string *error) {
    if (temporary::StopRequested()) return FLTHOST_ERR_STOPPED;
    const uint8_t *put = row;
    if (out_ != in_) {
        ConvertRow(row, in_, converted_.data(), out_, width_);
        put = converted_.data();
    }
    try {
        if (!to_->WriteRow(put, error)) return FLTHOST_ERR_OUTPUT;
    } catch (const std::exception &) {
        return FLTHOST_ERR_OUTPUT;
    }
    if (meter_) meter_->Step();
    return FLT_SUCCESS;
}

namespace {

struct LoadJob {
    RowPump *pump;
    ImageShape shape;        // as the module delivers rows
    int32_t fileDepth;       // the probe's, which the loader writes back
    int32_t nextRow;         // rows arrive top first: height - 1 down to 0
    std::string *outputError;  // why the writer failed
};

int32_t FLT_CDECL ReceiveRow(FltWord /*sinkArg*/, FltBitmap *bitmap, uint8_t *row,
                             int32_t /*flags*/, int32_t rowIndex, int32_t lineCount,
                             FltWord userData) {
    auto *job = reinterpret_cast<LoadJob *>(userData);
    if (temporary::StopRequested()) return FLTHOST_ERR_STOPPED;
    // The loader read the header again; if the file changed since the probe,
    // its rows no longer fit what the output was set up for.
    if (rowIndex != job->nextRow || lineCount != 1 || bitmap->width != job->shape.width ||
        bitmap->height != job->shape.height || bitmap->bitsPerPixel != job->fileDepth)
        return FLTHOST_ERR_ROW_ORDER;
    const int32_t status = job->pump->Push(row, job->outputError);
    if (status == FLT_SUCCESS) --job->nextRow;
    return status;
}

}  // namespace

int32_t Decode(const std::string &path, const FltFileInfo &info, RowWriter *writer,
               int32_t outChannels, std::string *outputError, progress::Meter *meter) {
    const Planes planes = PlanesFor(info.bitsPerPixel);
    ImageShape shape{info.width, info.height, planes.depth / 8};
    FltBitmap bitmap{};
    bitmap.width = info.width;
    bitmap.height = info.height;
    bitmap.bitsPerPixel = planes.depth;
    std::optional<RowPump> pump;
    try {
        pump.emplace(writer, shape.width, shape.channels, outChannels, meter);
    } catch (const std::bad_alloc &) {
        return FLT_ERR_NO_MEMORY;
    }
    LoadJob job{&*pump, shape, info.bitsPerPixel, shape.height - 1, outputError};
    FltLoadRequest request{};
    request.fileName = path.c_str();
    request.bitmap = &bitmap;
    request.rowSink = ReceiveRow;
    request.userData = reinterpret_cast<FltWord>(&job);
    int32_t status = fltLoad(&request);
    // 8-bit loads come with a gray palette that now belongs to us.
    hostos::ReleasePalette(bitmap.palette);
    if (status == FLT_SUCCESS && job.nextRow != -1) return FLTHOST_ERR_ROW_ORDER;
    return status;
}

std::string LoadFailure(int32_t status, const std::string &path, int32_t depth) {
    const std::string damage = status == FLT_ERR_FILE_READ ? RleRowDamage(path, depth) : "";
    return damage.empty() ? DescribeStatus(status, "fltLoad") : damage;
}

// ---- Saving ----------------------------------------------------------------

namespace {

// The job travels in the request's convFlags word, the one word that all
// three conversion functions receive (by address to start and end).
struct SaveJob {
    RowReader *reader = nullptr;
    progress::Meter *meter = nullptr;
    int32_t outChannels = 0;  // set from the depth fltSave asks for
    std::string inputError;   // why a row could not be read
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
    if (temporary::StopRequested()) return FLTHOST_ERR_STOPPED;
    const int32_t inChannels = job->reader->shape().channels;
    // Without a change of channels the row is read where the module wants it.
    uint8_t *target = inChannels == job->outChannels ? rowBuffer : job->input.data();
    try {
        if (!job->reader->ReadRow(rowIndex, target, &job->inputError)) return FLTHOST_ERR_INPUT;
    } catch (const std::exception &) {
        return FLTHOST_ERR_INPUT;
    }
    if (target != rowBuffer)
        ConvertRow(job->input.data(), inChannels, rowBuffer, job->outChannels, bitmap->width);
    job->meter->Step();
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

}  // namespace

int32_t DefaultBitsPerPixel(int32_t channels) {
    switch (channels) {
    case 1: return 8;
    case 3: return 24;
    default: return 32;  // alpha kept: gray + alpha becomes RGBA
    }
}

int32_t Encode(const std::string &target, RowReader *reader, int32_t bitsPerPixel, bool rle,
               progress::Meter *meter, std::string *inputError) {
    const ImageShape &shape = reader->shape();
    // Row 0 is the top (orientation 0), as the input file stores it.
    FltBitmap bitmap{};
    bitmap.width = shape.width;
    bitmap.height = shape.height;
    bitmap.bitsPerPixel = shape.channels * 8;
    bitmap.orientation = 0;

    SaveJob job;
    job.reader = reader;
    FltSaveRequest request{};
    request.fileName = target.c_str();
    request.bitmap = &bitmap;
    request.bitsPerPixel = bitsPerPixel;
    request.format = rle ? FLT_FORMAT_SGI_RLE : FLT_FORMAT_SGI;
    job.meter = meter;
    request.convFlags = reinterpret_cast<FltWord>(&job);
    request.convStart = StartConversion;
    request.convRow = ConvertRowForSave;
    request.convEnd = EndConversion;
    const int32_t status = fltSave(&request);
    if (status == FLTHOST_ERR_INPUT) *inputError = job.inputError;
    return status;
}
