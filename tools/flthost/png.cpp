// PNG through libpng. libpng reports errors by longjmp, so every call into
// it stands in a small function whose frame has nothing to destroy.
#include <png.h>

#include <csetjmp>
#include <cerrno>
#include <cstring>
#include <vector>

#include "host_os.h"
#include "image_files.h"

namespace {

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
        png_init_io(png_, out);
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
        error_ = std::string("PNG: ") + what;
        return false;
    }

    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    PngErrors errors_;
};

// Decodes from the top; going back to an earlier row decodes the file again,
// so only one row is held (interlaced files excepted, see image_files.h).
class PngReader : public RowReader {
public:
    explicit PngReader(const std::string &path) : path_(path) {}
    ~PngReader() override { Stop(); }

    bool Begin(std::string *error) {
        if (!Start()) {
            *error = error_;
            return false;
        }
        return true;
    }

    bool ReadRow(int32_t index, uint8_t *row) override {
        if (index < 0 || index >= shape_.height) return Fail("row out of range");
        if (interlaced_) {
            if (whole_.empty() && !DecodeWhole()) return false;
            std::memcpy(row, &whole_[static_cast<size_t>(index) * rowBytes_], rowBytes_);
            return true;
        }
        if (index < next_) {
            // A new pass over the image: decode from the top again.
            Stop();
            if (!Start()) return false;
        }
        for (; next_ <= index; ++next_)
            if (!NextRow(row)) return false;
        return true;
    }

private:
    bool Start() {
        file_ = std::fopen(path_.c_str(), "rb");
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
        interlaced_ = png_get_interlace_type(png_, info_) != PNG_INTERLACE_NONE;
        if (interlaced_) passes_ = png_set_interlace_handling(png_);
        png_read_update_info(png_, info_);
        png_uint_32 width = png_get_image_width(png_, info_);
        png_uint_32 height = png_get_image_height(png_, info_);
        int channels = png_get_channels(png_, info_);
        if (width > 0x7FFFFFFF || height > 0x7FFFFFFF || channels < 1 || channels > 4)
            return Fail("unsupported PNG geometry");
        shape_ = {static_cast<int32_t>(width), static_cast<int32_t>(height), channels};
        rowBytes_ = png_get_rowbytes(png_, info_);
        next_ = 0;
        return true;
    }

    bool NextRow(uint8_t *row) {
        if (setjmp(png_jmpbuf(png_))) return Fail(errors_.message);
        png_read_row(png_, row, nullptr);
        return true;
    }

    bool DecodeWhole() {
        whole_.resize(rowBytes_ * static_cast<size_t>(shape_.height));
        for (int pass = 0; pass < passes_; ++pass)
            for (int32_t y = 0; y < shape_.height; ++y)
                if (!NextRow(&whole_[static_cast<size_t>(y) * rowBytes_])) return false;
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

    std::string path_;
    FILE *file_ = nullptr;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    PngErrors errors_;
    bool interlaced_ = false;
    int passes_ = 1;
    size_t rowBytes_ = 0;
    int32_t next_ = 0;
    std::vector<uint8_t> whole_;
};

}  // namespace

bool PngSupported() { return true; }

std::unique_ptr<RowWriter> MakePngWriter(FILE *out, const ImageShape &shape, std::string *error) {
    auto writer = std::make_unique<PngWriter>();
    if (!writer->Start(out, shape)) {
        *error = writer->error();
        return nullptr;
    }
    return writer;
}

std::unique_ptr<RowReader> OpenPngReader(const std::string &path, std::string *error) {
    auto reader = std::make_unique<PngReader>(path);
    if (!reader->Begin(error)) return nullptr;
    return reader;
}
