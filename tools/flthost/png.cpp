// PNG through libpng. libpng reports errors by longjmp, so every call into
// it stands in a small function whose frame has nothing to destroy.
#include <png.h>

#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <vector>

#include "host_os.h"
#include "image_files.h"
#include "pipeline.h"
#include "pixels.h"
#include "row_store.h"
#include "sgiflt.h"
#include "status_text.h"
#include "temporary.h"

namespace {

// zlib's output per IDAT chunk; libpng's 8 KiB means a chunk, and a write,
// every 8 KiB.
constexpr size_t kIdatBytes = 256 * 1024;

// What a PNG reader may spend on chunks other than the image: each at most
// this much memory, and at most this many of them (libpng's count of
// ancillary chunks read and skipped alike).
constexpr png_alloc_size_t kChunkMemory = 8 * 1024 * 1024;
constexpr png_uint_32 kChunkCount = 1000;

int gPngLevel = -1;

// Where libpng's error text goes before the longjmp back to our frame.
struct PngErrors {
    char message[200] = "";
};

void OnPngError(png_structp png, png_const_charp message) {
    auto *errors = static_cast<PngErrors *>(png_get_error_ptr(png));
    std::snprintf(errors->message, sizeof errors->message, "%s", message);
    png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

// Writes through stdio, failing with the system's words: libpng's own says
// only "Write Error", and its flush does not look at the result.
void FailedPngWrite(png_structp png, FILE *out) {
    const std::string why = hostos::WriteFailure(out, errno);
    auto *errors = static_cast<PngErrors *>(png_get_error_ptr(png));
    std::snprintf(errors->message, sizeof errors->message, "write failed: %s", why.c_str());
    png_longjmp(png, 1);
}

void WritePngData(png_structp png, png_bytep data, size_t length) {
    auto *out = static_cast<FILE *>(png_get_io_ptr(png));
    if (std::fwrite(data, 1, length, out) != length) FailedPngWrite(png, out);
}

void FlushPngData(png_structp png) {
    auto *out = static_cast<FILE *>(png_get_io_ptr(png));
    if (std::fflush(out) != 0) FailedPngWrite(png, out);
}

int ColorType(int32_t channels) {
    switch (channels) {
    case 1: return PNG_COLOR_TYPE_GRAY;
    case 2: return PNG_COLOR_TYPE_GRAY_ALPHA;
    case 3: return PNG_COLOR_TYPE_RGB;
    default: return PNG_COLOR_TYPE_RGB_ALPHA;
    }
}

// How a PNG stores the image: as given (8 bits a channel), as 1-bit gray,
// or as palette indices, one byte each before libpng packs them.
struct Layout {
    ImageShape shape;
    const ColourCensus *census = nullptr;  // bilevel() or palette(), or null
    size_t rowBytes = 0;                   // of a row as png_write_row takes it
};

// zlib's settings: a level, or -1 for the run-length strategy.
constexpr int kRunLength = -1;

void SetUp(png_structp png, png_infop info, const Layout &layout, int level, uint32_t height) {
    png_set_compression_buffer_size(png, kIdatBytes);
    if (level == kRunLength) {
        png_set_compression_strategy(png, Z_RLE);
    } else {
        png_set_compression_level(png, level);
        // Stored data gains nothing from filtering.
        if (level == 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    }
    const auto width = static_cast<png_uint_32>(layout.shape.width);
    if (!layout.census) {
        png_set_IHDR(png, info, width, height, 8, ColorType(layout.shape.channels),
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        return;
    }
    if (layout.census->bilevel()) {
        png_set_IHDR(png, info, width, height, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    } else {
        const std::vector<uint32_t> &colours = layout.census->colours();
        const size_t count = colours.size();
        const int depth = count <= 2 ? 1 : count <= 4 ? 2 : count <= 16 ? 4 : 8;
        png_set_IHDR(png, info, width, height, depth, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_color palette[256];
        png_byte alpha[256];
        size_t alphas = 0;
        for (size_t i = 0; i < count; ++i) {
            palette[i] = {static_cast<png_byte>(colours[i]), static_cast<png_byte>(colours[i] >> 8),
                          static_cast<png_byte>(colours[i] >> 16)};
            alpha[i] = static_cast<png_byte>(colours[i] >> 24);
            if (alpha[i] != 255) alphas = i + 1;  // tRNS may stop at the last translucent entry
        }
        png_set_PLTE(png, info, palette, static_cast<int>(count));
        if (alphas) png_set_tRNS(png, info, alpha, static_cast<int>(alphas), nullptr);
    }
    png_write_info(png, info);
    png_set_packing(png);
}

void CountBytes(png_structp png, png_bytep, size_t count) {
    *static_cast<uint64_t *>(png_get_io_ptr(png)) += count;
}

void NoFlush(png_structp) {}

bool TrialRun(png_structp png, png_infop info, const Layout &layout, int level,
              const uint8_t *rows, int32_t count, uint64_t *size) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, size, CountBytes, NoFlush);
    SetUp(png, info, layout, level, static_cast<uint32_t>(count));
    for (int32_t y = 0; y < count; ++y)
        png_write_row(png, rows + static_cast<size_t>(y) * layout.rowBytes);
    png_write_end(png, nullptr);
    return true;
}

// The bytes `count` rows take at `level`; the most there is when libpng
// fails (out of memory), so that the other setting wins.
uint64_t TrialSize(const Layout &layout, int level, const uint8_t *rows, int32_t count) {
    PngErrors errors;
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &errors, OnPngError, OnPngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    uint64_t size = 0;
    const bool done = info && TrialRun(png, info, layout, level, rows, count, &size);
    png_destroy_write_struct(&png, &info);
    return done ? size : UINT64_MAX;
}

// By default the first band of rows is compressed both ways and the rest
// follows the smaller: run-length matching is as small as zlib's full
// search on photographs in a fraction of the time, while repeated
// patterns, gradients and text need the full search.
constexpr size_t kTrialBytes = 1 << 20;
constexpr int kSearchLevel = 6;

class PngWriter : public RowWriter {
public:
    ~PngWriter() override { png_destroy_write_struct(&png_, &info_); }

    bool Start(FILE *out, const ImageShape &shape, const ColourCensus *census,
               std::string *error) {
        return Open(out, shape, census) || Copy(error);
    }

    bool WriteRow(const uint8_t *row, std::string *error) override {
        return Write(row) || Copy(error);
    }

    bool Finish(std::string *error) override { return End() || Copy(error); }

private:
    bool Open(FILE *out, const ImageShape &shape, const ColourCensus *census) {
        layout_.shape = shape;
        layout_.census = census && (census->bilevel() || census->palette()) ? census : nullptr;
        const auto width = static_cast<size_t>(shape.width);
        layout_.rowBytes = layout_.census ? width : width * static_cast<size_t>(shape.channels);
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &errors_, OnPngError, OnPngWarning);
        if (!png_) return Fail("out of memory");
        info_ = png_create_info_struct(png_);
        if (!info_) return Fail("out of memory");
        out_ = out;
        if (layout_.census) prepared_.resize(layout_.rowBytes);
        if (gPngLevel >= 0) return Begin(gPngLevel);
        trialRows_ = static_cast<int32_t>(std::min<size_t>(
            static_cast<size_t>(shape.height), std::max<size_t>(1, kTrialBytes / layout_.rowBytes)));
        band_.reserve(static_cast<size_t>(trialRows_) * layout_.rowBytes);
        return true;
    }

    bool Write(const uint8_t *row) {
        const uint8_t *put = Prepare(row);
        // The census saw other rows than these: the input is not the file it counted.
        if (!put) {
            error_ = "the input file changed while it was read: a colour its first reading "
                     "did not hold";
            return false;
        }
        if (begun_) return Put(put);
        band_.insert(band_.end(), put, put + layout_.rowBytes);
        if (++banded_ < trialRows_) return true;
        return Decide();
    }

    bool End() {
        if (!begun_ && !Decide()) return false;
        if (setjmp(png_jmpbuf(png_))) return Fail(errors_.message);
        png_write_end(png_, nullptr);
        png_write_flush(png_);
        return true;
    }

    // A row as png_write_row takes it in this layout; null for a pixel the
    // layout cannot hold.
    const uint8_t *Prepare(const uint8_t *row) {
        if (!layout_.census) return row;
        const int32_t channels = layout_.shape.channels;
        for (int32_t x = 0; x < layout_.shape.width; ++x) {
            const uint8_t *pixel = row + static_cast<size_t>(x) * static_cast<size_t>(channels);
            const int index = layout_.census->bilevel()
                                  ? (pixel[0] == 0 ? 0 : pixel[0] == 255 ? 1 : -1)
                                  : layout_.census->IndexOf(ColourCensus::Pack(pixel, channels));
            if (index < 0) return nullptr;
            prepared_[static_cast<size_t>(x)] = static_cast<uint8_t>(index);
        }
        return prepared_.data();
    }

    bool Decide() {
        const uint64_t runs = TrialSize(layout_, kRunLength, band_.data(), banded_);
        const uint64_t search = TrialSize(layout_, kSearchLevel, band_.data(), banded_);
        // Ties go to the faster setting.
        if (!Begin(search < runs - runs / 10 ? kSearchLevel : kRunLength)) return false;
        for (int32_t y = 0; y < banded_; ++y)
            if (!Put(band_.data() + static_cast<size_t>(y) * layout_.rowBytes)) return false;
        std::vector<uint8_t>().swap(band_);
        return true;
    }

    bool Begin(int level) {
        if (setjmp(png_jmpbuf(png_))) return Fail(errors_.message);
        png_set_write_fn(png_, out_, WritePngData, FlushPngData);
        SetUp(png_, info_, layout_, level, static_cast<uint32_t>(layout_.shape.height));
        begun_ = true;
        return true;
    }

    bool Put(const uint8_t *row) {
        if (setjmp(png_jmpbuf(png_))) return Fail(errors_.message);
        png_write_row(png_, row);
        return true;
    }

    bool Fail(const char *what) {
        // A failed write says so in the system's words already.
        const bool written = std::strncmp(what, "write failed: ", 14) == 0;
        error_ = std::string(written ? "" : "PNG: ") + what;
        return false;
    }
    bool Copy(std::string *error) const {
        *error = error_;
        return false;
    }

    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    PngErrors errors_;
    std::string error_;  // set by Fail, passed on by Copy
    FILE *out_ = nullptr;
    Layout layout_;
    std::vector<uint8_t> prepared_;
    bool begun_ = false;
    std::vector<uint8_t> band_;  // the first rows, until the trial
    int32_t trialRows_ = 0;
    int32_t banded_ = 0;
};

// Rows as they decode, once. An interlaced file fills in each pass's pixels
// over the earlier passes': its rows are kept in a RowStore, which then
// also serves a writer that takes them more than once.
class PngReader : public ImageReader {
public:
    ~PngReader() override { Stop(); }

    bool Open(const std::string &path, std::string *error) {
        if (Start(path)) return true;
        Stop();
        *error = error_;
        return false;
    }

    int32_t Send(RowPump *pump, std::string *error) override {
        int32_t status = FLTHOST_ERR_INPUT;
        if (png_)
            status = Decode(pump, error);
        else
            error_ = "PNG: the file was read already";
        Stop();
        if (status == FLTHOST_ERR_INPUT) *error = error_;
        decoded_ = status == FLT_SUCCESS;
        return status;
    }

    RowSource *rows() override { return passes_ > 1 && decoded_ ? &rows_ : nullptr; }
    bool HoldsRowsOnceSent() const override { return passes_ > 1; }

private:
    bool Start(const std::string &path) {
        file_ = std::fopen(path.c_str(), "rb");
        if (!file_) return Fail(hostos::ErrnoText(errno).c_str());
        if (!CheckChunks()) return false;
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors_, OnPngError, OnPngWarning);
        if (!png_) return Fail("out of memory");
        info_ = png_create_info_struct(png_);
        if (!info_) return Fail("out of memory");
        return ReadInfo() && SetUpRows();
    }

    // Every chunk's length against the file before libpng sees one: an
    // ancillary chunk claiming 2 GiB in a 57-byte file would otherwise be
    // allocated and zeroed before the read finds the end.
    bool CheckChunks() {
        if (std::fseek(file_, 0, SEEK_END) != 0) return Fail(hostos::ErrnoText(errno).c_str());
        const int64_t size = hostos::TellFile(file_);
        int64_t at = 8;  // past the signature
        for (;;) {
            uint8_t head[8];
            if (size - at < 12 || hostos::SeekFile(file_, at) != 0 ||
                std::fread(head, 1, sizeof head, file_) != sizeof head)
                return Truncated("the file ends before its IEND chunk");
            const uint32_t length = uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 |
                                    uint32_t{head[2]} << 8 | head[3];
            const std::string type(reinterpret_cast<const char *>(head + 4), 4);
            // PNG's own limit; libpng refuses it too, after the allocation.
            if (length > 0x7FFFFFFFu)
                return Fail(("the " + type + " chunk's length is out of range").c_str());
            if (length > size - at - 12)
                return Truncated("the " + type + " chunk runs past the end of the file");
            if (type == "IEND") break;
            at += 12 + int64_t{length};
        }
        std::rewind(file_);
        return true;
    }

    bool Truncated(const std::string &what) {
        error_ = "truncated PNG: " + what;
        return false;
    }

    // libpng's own ceilings, whatever it was built with: sides as the SGI
    // format takes them, no chunk over 8 MiB kept, and every ancillary chunk
    // but tRNS skipped unread (flthost uses none of them).
    void SetLimits() {
        png_set_user_limits(png_, kMaxSide, kMaxSide);
        png_set_chunk_malloc_max(png_, kChunkMemory);
        png_set_chunk_cache_max(png_, kChunkCount);
        png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    }

    bool ReadInfo() {
        if (setjmp(png_jmpbuf(png_))) return Fail(errors_.message);
        SetLimits();
        png_init_io(png_, file_);
        png_read_info(png_, info_);
        return true;
    }

    bool SetUpRows() {
        if (setjmp(png_jmpbuf(png_))) return Fail(errors_.message);
        // Everything arrives as 8-bit gray, gray + alpha, RGB or RGBA.
        png_byte type = png_get_color_type(png_, info_);
        if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png_);
        if (type == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png_, info_) < 8)
            png_set_expand_gray_1_2_4_to_8(png_);
        if (png_get_valid(png_, info_, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png_);
        png_set_scale_16(png_);
        if (png_get_interlace_type(png_, info_) != PNG_INTERLACE_NONE)
            passes_ = png_set_interlace_handling(png_);
        png_read_update_info(png_, info_);
        png_uint_32 width = png_get_image_width(png_, info_);
        png_uint_32 height = png_get_image_height(png_, info_);
        int channels = png_get_channels(png_, info_);
        if (channels < 1 || channels > 4) return Fail("unsupported PNG channel layout");
        shape_ = {static_cast<int32_t>(width), static_cast<int32_t>(height), channels};
        rowBytes_ = png_get_rowbytes(png_, info_);
        return true;
    }

    // FLTHOST_ERR_INPUT when error_ says why, or the pump's status.
    int32_t Decode(RowPump *pump, std::string *error) {
        if (passes_ > 1 && !rows_.Open(rowBytes_, shape_.height, &error_)) return FLTHOST_ERR_INPUT;
        std::vector<uint8_t> scratch(rowBytes_);
        for (int pass = 0; pass < passes_; ++pass) {
            for (int32_t y = 0; y < shape_.height; ++y) {
                // Ctrl-C on Windows: a large decode must not run to its end first.
                if (temporary::StopRequested()) return FLTHOST_ERR_STOPPED;
                // Rows kept in memory are decoded in place; spooled ones
                // through `scratch`, read back before each later pass.
                uint8_t *row = passes_ > 1 && !rows_.spooled() ? rows_.Row(y) : scratch.data();
                if (rows_.spooled() && pass > 0 && !rows_.Get(y, row, &error_))
                    return FLTHOST_ERR_INPUT;
                if (!NextRow(row)) return FLTHOST_ERR_INPUT;
                // Every pass's rows back, the last's too: the store then
                // holds the image (rows()).
                if (rows_.spooled() && !rows_.Put(y, row, &error_)) return FLTHOST_ERR_INPUT;
                if (pass + 1 == passes_) {
                    if (const int32_t status = pump->Push(row, error); status != FLT_SUCCESS)
                        return status;
                }
            }
        }
        return FLT_SUCCESS;
    }

    bool NextRow(uint8_t *row) {
        if (setjmp(png_jmpbuf(png_))) return Fail(errors_.message);
        png_read_row(png_, row, nullptr);
        return true;
    }

    void Stop() {
        if (png_) png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr);
        png_ = nullptr;
        info_ = nullptr;
        if (file_) std::fclose(file_);
        file_ = nullptr;
    }

    bool Fail(const char *what) {
        // libpng says only "Read Error" when the file ends early.
        error_ = std::string(file_ && std::feof(file_) ? "truncated PNG: " : "PNG: ") + what;
        return false;
    }

    FILE *file_ = nullptr;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    PngErrors errors_;
    std::string error_;  // set by Fail, passed on by Open and Send
    int passes_ = 1;
    size_t rowBytes_ = 0;
    RowStore rows_;  // an interlaced file's, every row
    bool decoded_ = false;
};

}  // namespace

void SetPngLevel(int level) { gPngLevel = level; }

bool PngTakesCensus(const ImageShape &shape) { return gPngLevel < 0 && shape.channels != 2; }

std::unique_ptr<RowWriter> MakePngWriter(FILE *out, const ImageShape &shape,
                                         const ColourCensus *census, std::string *error) {
    auto writer = std::make_unique<PngWriter>();
    if (!writer->Start(out, shape, census, error)) return nullptr;
    return writer;
}

std::unique_ptr<ImageReader> OpenPngReader(const std::string &path, std::string *error) {
    auto reader = std::make_unique<PngReader>();
    if (!reader->Open(path, error)) return nullptr;
    return reader;
}
