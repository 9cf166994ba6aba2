// flthost's whole conversation with the module, to read on its own: fltInfo
// on a handle the host opened, fltLoad with a row sink, fltSave with three
// row-conversion functions. Rows go through a RowPump (pipeline.h) both
// ways; this file keeps none of them.
#include "drive_module.h"

#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <system_error>
#include <vector>

#include "host_os.h"
#include "input_file.h"
#include "pipeline.h"
#include "pixels.h"
#include "sgi_damage.h"
#include "status_text.h"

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
        std::string other;
        if (readStart && std::memcmp(start, kPngSignature, 8) == 0)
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

namespace {

// How a file of the probe's depth loads: the depth flthost asks the module
// for and the channels it keeps. Gray + alpha (2 planes) arrives as gray,
// gray, gray, alpha and is kept as gray + alpha; of more than four planes
// the first four arrive, the fourth taken as alpha (OpenImageIO's reading).
struct Planes {
    int32_t depth = 0;     // 8, 24 or 32; 0: the file does not load
    int32_t channels = 0;  // 1 to 4 (ImageShape's meaning)
};

Planes PlanesFor(int32_t bitsPerPixel) {
    switch (bitsPerPixel) {
    case 8: return {8, 1};
    case 16: return {32, 2};
    case 24: return {24, 3};
    case 32: return {32, 4};
    default: return bitsPerPixel > 32 && bitsPerPixel % 8 == 0 ? Planes{32, 4} : Planes{};
    }
}

struct LoadJob {
    RowPump *pump;
    ImageShape shape;          // as the module delivers rows
    int32_t kept;              // the channels the pump takes
    int32_t fileDepth;         // the probe's, which the loader writes back
    int32_t nextRow;           // rows arrive top first: height - 1 down to 0
    std::string *outputError;  // why the writer failed
    std::vector<uint8_t> narrowed;  // gray + alpha out of gray, gray, gray, alpha
};

int32_t FLT_CDECL ReceiveRow(FltWord /*sinkArg*/, FltBitmap *bitmap, uint8_t *row,
                             int32_t /*flags*/, int32_t rowIndex, int32_t lineCount,
                             FltWord userData) {
    auto *job = reinterpret_cast<LoadJob *>(userData);
    // The loader read the header again; if the file changed since the probe,
    // its rows no longer fit what the output was set up for.
    if (rowIndex != job->nextRow || lineCount != 1 || bitmap->width != job->shape.width ||
        bitmap->height != job->shape.height || bitmap->bitsPerPixel != job->fileDepth)
        return FLTHOST_ERR_ROW_ORDER;
    if (!job->narrowed.empty()) {
        ConvertRow(row, job->shape.channels, job->narrowed.data(), job->kept, job->shape.width);
        row = job->narrowed.data();
    }
    const int32_t status = job->pump->Push(row, job->outputError);
    if (status == FLT_SUCCESS) --job->nextRow;
    return status;
}

class SgiReader : public ImageReader {
public:
    bool Open(const InputFile &input, std::string *error) {
        path_ = input.path();
        // Read by name at each send: each must be of the file the probe saw.
        stamped_ = hostos::StampFile(path_, &stamp_);
        if (!Probe(path_, &info_, error)) return Bad(error, input.Explain(*error));
        planes_ = PlanesFor(info_.bitsPerPixel);
        if (planes_.depth == 0)
            return Bad(error, DescribeStatus(FLT_ERR_BITS_PER_PIXEL, "fltLoad") +
                                  ", this file has " + std::to_string(info_.bitsPerPixel));
        shape_ = {info_.width, info_.height, planes_.channels};
        return true;
    }

    int32_t Send(RowPump *pump, std::string *error) override {
        int32_t status = Load(pump, error);
        hostos::FileStamp now;
        if (stamped_ && !(hostos::StampFile(path_, &now) && now == stamp_)) {
            *error = "the file changed while it was read; nothing was written";
            return FLTHOST_ERR_INPUT;
        }
        if (status == FLT_SUCCESS || status == FLTHOST_ERR_OUTPUT || status == FLTHOST_ERR_STOPPED)
            return status;
        // A damaged RLE row by its number when that is why the read failed.
        const std::string damage =
            status == FLT_ERR_FILE_READ ? RleRowDamage(path_, planes_.depth) : "";
        *error = damage.empty() ? DescribeStatus(status, "fltLoad") : damage;
        return FLTHOST_ERR_INPUT;
    }

    bool SendsAgain() const override { return true; }

private:
    int32_t Load(RowPump *pump, std::string *error) {
        LoadJob job{pump,   {info_.width, info_.height, planes_.depth / 8}, planes_.channels,
                    info_.bitsPerPixel, info_.height - 1, error, {}};
        try {
            if (job.kept != job.shape.channels)
                job.narrowed.resize(static_cast<size_t>(info_.width) * static_cast<size_t>(job.kept));
        } catch (const std::bad_alloc &) {
            return FLT_ERR_NO_MEMORY;
        }
        FltBitmap bitmap{};
        bitmap.width = info_.width;
        bitmap.height = info_.height;
        bitmap.bitsPerPixel = planes_.depth;
        FltLoadRequest request{};
        request.fileName = path_.c_str();
        request.bitmap = &bitmap;
        request.rowSink = ReceiveRow;
        request.userData = reinterpret_cast<FltWord>(&job);
        int32_t status = fltLoad(&request);
        // 8-bit loads come with a gray palette that now belongs to us.
        hostos::ReleasePalette(bitmap.palette);
        if (status == FLT_SUCCESS && job.nextRow != -1) return FLTHOST_ERR_ROW_ORDER;
        return status;
    }

    std::string path_;
    bool stamped_ = false;
    hostos::FileStamp stamp_;
    FltFileInfo info_{};
    Planes planes_;
};

}  // namespace

std::unique_ptr<ImageReader> OpenSgiReader(const InputFile &input, std::string *error) {
    auto reader = std::make_unique<SgiReader>();
    if (!reader->Open(input, error)) return nullptr;
    return reader;
}

// ---- Saving ----------------------------------------------------------------

namespace {

// The job travels in the request's convFlags word, the one word that all
// three conversion functions receive (by address to start and end).
struct SaveJob {
    RowSource *rows = nullptr;
    ImageShape shape;
    progress::Meter *meter = nullptr;
    std::optional<RowPump> pump;  // set up for the depth fltSave asks for
    std::string inputError;       // why a row could not be read
    std::vector<uint8_t> row;
};

int32_t FLT_CDECL StartConversion(FltBitmap *bitmap, FltWord *convHandle, int32_t bitsPerPixel,
                                  FltWord *convFlags, uint8_t **rowBuffer, int32_t /*one*/,
                                  FltWord, FltWord, FltWord *convExtra) {
    auto *job = reinterpret_cast<SaveJob *>(*convFlags);
    try {
        const int32_t outChannels = bitsPerPixel / 8;
        job->pump.emplace(nullptr, bitmap->width, job->shape.channels, outChannels, job->meter);
        job->row.assign(static_cast<size_t>(bitmap->width) * static_cast<size_t>(outChannels), 0);
    } catch (const std::bad_alloc &) {
        return FLT_ERR_NO_MEMORY;  // no exception may cross into the module
    }
    *convHandle = 0;
    *convExtra = 0;
    *rowBuffer = job->row.data();
    return FLT_SUCCESS;
}

// fltSave asks for every row once per channel, rows 0 to height - 1 each
// time; with orientation 0 row 0 is the top, the input's own order.
int32_t FLT_CDECL ConvertRowForSave(FltBitmap *, FltWord /*convHandle*/, uint8_t *rowBuffer,
                                    int32_t rowIndex, int32_t /*one*/, FltWord convFlags, FltWord,
                                    FltWord, FltWord) {
    auto *job = reinterpret_cast<SaveJob *>(convFlags);
    return job->pump->Pull(job->rows, rowIndex, rowBuffer, &job->inputError);
}

// Called on every way out, also after a failed start.
int32_t FLT_CDECL EndConversion(FltBitmap *, FltWord *, FltWord *convFlags, uint8_t **,
                                FltWord *) {
    auto *job = reinterpret_cast<SaveJob *>(*convFlags);
    job->pump.reset();
    std::vector<uint8_t>().swap(job->row);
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

int32_t Encode(const std::string &target, RowSource *rows, const ImageShape &shape,
               int32_t bitsPerPixel, bool rle, progress::Meter *meter, std::string *inputError) {
    // Row 0 is the top (orientation 0), as the input file stores it.
    FltBitmap bitmap{};
    bitmap.width = shape.width;
    bitmap.height = shape.height;
    bitmap.bitsPerPixel = shape.channels * 8;
    bitmap.orientation = 0;

    SaveJob job;
    job.rows = rows;
    job.shape = shape;
    job.meter = meter;
    FltSaveRequest request{};
    request.fileName = target.c_str();
    request.bitmap = &bitmap;
    request.bitsPerPixel = bitsPerPixel;
    request.format = rle ? FLT_FORMAT_SGI_RLE : FLT_FORMAT_SGI;
    request.convFlags = reinterpret_cast<FltWord>(&job);
    request.convStart = StartConversion;
    request.convRow = ConvertRowForSave;
    request.convEnd = EndConversion;
    const int32_t status = fltSave(&request);
    if (status == FLTHOST_ERR_INPUT) *inputError = job.inputError;
    return status;
}
