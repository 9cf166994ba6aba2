// PNG through libpng. libpng reports errors by longjmp, so every call into
// it stands in a small function whose frame has nothing to destroy.
#include <png.h>

#include <zlib.h>

#include <csetjmp>
#include <cerrno>
#include <cstring>
#include <vector>

#include "host_os.h"
#include "image_files.h"
#include "row_store.h"
#include "temporary.h"

namespace {

// zlib's output per IDAT chunk; libpng's 8 KiB means a chunk, and a write,
// every 8 KiB.
constexpr size_t kIdatBytes = 256 * 1024;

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

class PngWriter : public RowWriter {
public:
    ~PngWriter() override { png_destroy_write_struct(&png_, &info_); }

    bool Start(FILE *out, const ImageShape &shape) {
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &errors_, OnPngError, OnPngWarning);
        if (!png_) return Fail("out of memory");
        info_ = png_create_info_struct(png_);
        if (!info_) return Fail("out of memory");
        if (setjmp(png_jmpbuf(png_))) return Fail(errors_.message);
        png_set_write_fn(png_, out, WritePngData, FlushPngData);
        png_set_compression_buffer_size(png_, kIdatBytes);
        if (gPngLevel < 0) {
            // The default, from the level table in docs/performance.md: run-
            // length matching only, after libpng's per-row choice of filter.
            // Photographs come out about as small as at zlib's level 6 in a
            // sixth of the time or less: filtered photo rows hold few long
            // matches for the full search to find.
            png_set_compression_strategy(png_, Z_RLE);
        } else {
            png_set_compression_level(png_, gPngLevel);
            // Stored data gains nothing from filtering.
            if (gPngLevel == 0) png_set_filter(png_, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
        }
        png_set_IHDR(png_, info_, static_cast<png_uint_32>(shape.width),
                     static_cast<png_uint_32>(shape.height), 8, ColorType(shape.channels),
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png_, info_);
        return true;
    }

    bool WriteRow(const uint8_t *row) override {
        if (setjmp(png_jmpbuf(png_))) return Fail(errors_.message);
        png_write_row(png_, row);
        return true;
    }

    bool Finish() override {
        if (setjmp(png_jmpbuf(png_))) return Fail(errors_.message);
        png_write_end(png_, nullptr);
        png_write_flush(png_);
        return true;
    }

private:
    bool Fail(const char *what) {
        // A failed write says so in the system's words already.
        const bool written = std::strncmp(what, "write failed: ", 14) == 0;
        error_ = std::string(written ? "" : "PNG: ") + what;
        return false;
    }

    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    PngErrors errors_;
};

// Decodes the whole file once, when opened, into a RowStore: the saver asks
// for every row once per channel, and decoding again for each pass cost more
// than the rest of the save.
class PngReader : public RowReader {
public:
    ~PngReader() override { Stop(); }

    bool Begin(const std::string &path, std::string *error) {
        bool ok = Start(path) && rows_.Open(rowBytes_, shape_.height, &error_) && DecodeAll();
        Stop();
        if (!ok) *error = error_;
        return ok;
    }

    bool ReadRow(int32_t index, uint8_t *row) override {
        if (index < 0 || index >= shape_.height) return Fail("row out of range");
        return rows_.Get(index, row, &error_);
    }

private:
    bool Start(const std::string &path) {
        file_ = std::fopen(path.c_str(), "rb");
        if (!file_) return Fail(hostos::ErrnoText(errno).c_str());
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors_, OnPngError, OnPngWarning);
        if (!png_) return Fail("out of memory");
        info_ = png_create_info_struct(png_);
        if (!info_) return Fail("out of memory");
        return ReadInfo();
    }

    bool ReadInfo() {
        if (setjmp(png_jmpbuf(png_))) return Fail(errors_.message);
        png_init_io(png_, file_);
        png_read_info(png_, info_);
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
        if (width > 0x7FFFFFFF || height > 0x7FFFFFFF || channels < 1 || channels > 4)
            return Fail("unsupported PNG geometry");
        shape_ = {static_cast<int32_t>(width), static_cast<int32_t>(height), channels};
        rowBytes_ = png_get_rowbytes(png_, info_);
        return true;
    }

    // Rows in memory are decoded in place; spooled ones through one row of
    // our own, read back before each later pass of an interlaced file,
    // since libpng fills in the pixels of a pass over the earlier ones.
    bool DecodeAll() {
        std::vector<uint8_t> scratch;
        if (rows_.spooled()) scratch.assign(rowBytes_, 0);
        for (int pass = 0; pass < passes_; ++pass) {
            for (int32_t y = 0; y < shape_.height; ++y) {
                // Ctrl-C on Windows: a large decode must not run to its end first.
                if (temporary::StopRequested()) return Fail("stopped");
                uint8_t *row = rows_.spooled() ? scratch.data() : rows_.Row(y);
                if (rows_.spooled() && pass > 0 && !rows_.Get(y, row, &error_)) return false;
                if (!NextRow(row)) return false;
                if (rows_.spooled() && !rows_.Put(y, row, &error_)) return false;
            }
        }
        return true;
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
    int passes_ = 1;
    size_t rowBytes_ = 0;
    RowStore rows_;
};

}  // namespace

bool PngSupported() { return true; }

void SetPngLevel(int level) { gPngLevel = level; }

std::unique_ptr<RowWriter> MakePngWriter(FILE *out, const ImageShape &shape, std::string *error) {
    auto writer = std::make_unique<PngWriter>();
    if (!writer->Start(out, shape)) {
        *error = writer->error();
        return nullptr;
    }
    return writer;
}

std::unique_ptr<RowReader> OpenPngReader(const std::string &path, std::string *error) {
    auto reader = std::make_unique<PngReader>();
    if (!reader->Begin(path, error)) return nullptr;
    return reader;
}
