// The netpbm formats (PAM, PPM, PGM and PBM, plain and binary), and choosing
// a reader or a writer for a file.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "file_rows.h"
#include "host_os.h"
#include "image_files.h"
#include "pipeline.h"
#include "sgiflt.h"
#include "status_text.h"
#include "stream_buffer.h"

namespace {

// The header and a plain raster come through stdio in blocks of this size
// (see stream_buffer.h); a binary raster's rows through file_rows.h.
constexpr size_t kStreamBuffer = 256 * 1024;

std::string Lower(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool EndsWith(const std::string &text, const char *suffix) {
    size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// ---- Writing ---------------------------------------------------------------

class PnmWriter : public RowWriter {
public:
    PnmWriter(FILE *out, const ImageShape &shape) : out_(out), shape_(shape) {}

    bool WriteHeader(FileKind kind, std::string *error) {
        int n;
        if (kind == FileKind::kPam) {
            static const char *const kTupleTypes[] = {"GRAYSCALE", "GRAYSCALE_ALPHA", "RGB",
                                                      "RGB_ALPHA"};
            n = std::fprintf(out_,
                             "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n",
                             static_cast<int>(shape_.width), static_cast<int>(shape_.height),
                             static_cast<int>(shape_.channels), kTupleTypes[shape_.channels - 1]);
        } else {
            n = std::fprintf(out_, "%s\n%d %d\n255\n", kind == FileKind::kPpm ? "P6" : "P5",
                             static_cast<int>(shape_.width), static_cast<int>(shape_.height));
        }
        return n > 0 || Fail(error);
    }

    bool WriteRow(const uint8_t *row, std::string *error) override {
        size_t bytes = static_cast<size_t>(shape_.width) * static_cast<size_t>(shape_.channels);
        return std::fwrite(row, 1, bytes, out_) == bytes || Fail(error);
    }

    bool Finish(std::string *error) override { return std::fflush(out_) == 0 || Fail(error); }

private:
    bool Fail(std::string *error) {
        *error = "write failed: " + hostos::WriteFailure(out_, errno);
        return false;
    }

    FILE *out_;
    ImageShape shape_;
};

// ---- Reading ---------------------------------------------------------------

// Header tokens, as netpbm reads them: separated by whitespace, and a '#'
// anywhere, even inside a token, starts a comment to the end of its line
// that counts as one whitespace byte (so "3#c\n 2" is 3 and 2, and after
// "255# c\n" the raster starts on the next line).
class HeaderScanner {
public:
    explicit HeaderScanner(FILE *file) : file_(file) {}

    // A decimal number; one too long for any size reads as a huge value,
    // which the size checks refuse by name.
    bool Number(int64_t *value) {
        std::string word;
        if (!Word(&word)) return false;
        int64_t v = 0;
        for (char c : word) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
            v = std::min<int64_t>(v * 10 + (c - '0'), int64_t{1} << 40);
        }
        *value = v;
        return true;
    }

    bool Word(std::string *word) {
        int c = SkipSpace();
        word->clear();
        while (c != EOF && !std::isspace(c) && c != '#') {
            if (word->size() > 64) return false;
            word->push_back(static_cast<char>(c));
            c = std::fgetc(file_);
        }
        if (c == '#') c = SkipComment();
        last_ = c;
        return !word->empty();
    }

    // The byte that ended the last word; a PAM line ends at '\n'.
    int last() const { return last_; }

    std::string RestOfLine() {
        std::string line;
        int c = last_;
        while (c != '\n' && c != EOF) {
            c = std::fgetc(file_);
            if (c != '\n' && c != EOF && line.size() < 256) line.push_back(static_cast<char>(c));
        }
        last_ = '\n';
        return line;
    }

private:
    // After a '#': the comment's line end, which stands for the comment.
    int SkipComment() {
        int c = std::fgetc(file_);
        while (c != '\n' && c != '\r' && c != EOF) c = std::fgetc(file_);
        return c;
    }

    int SkipSpace() {
        int c = std::fgetc(file_);
        while (c != EOF && (std::isspace(c) || c == '#')) {
            if (c == '#') SkipComment();
            c = std::fgetc(file_);
        }
        return c;
    }

    FILE *file_;
    int last_ = EOF;
};

// Bytes of a plain (ASCII) raster, read in blocks: such a raster is read
// once, byte by byte.
class ByteSource {
public:
    explicit ByteSource(FILE *file) : file_(file), block_(64 * 1024) {}

    int Peek() {
        if (at_ == end_) {
            end_ = std::fread(block_.data(), 1, block_.size(), file_);
            at_ = 0;
            if (end_ == 0) return EOF;
        }
        return block_[at_];
    }
    int Next() {
        int c = Peek();
        if (c != EOF) ++at_;
        return c;
    }
    // Skips whitespace and '#' comments; returns the next byte, not taken.
    int SkipSpace() {
        for (int c = Peek();; c = Peek()) {
            if (c == '#') {
                while (c != '\n' && c != EOF) c = Next();
            } else if (c != EOF && std::isspace(c)) {
                Next();
            } else {
                return c;
            }
        }
    }

private:
    FILE *file_;
    std::vector<uint8_t> block_;
    size_t at_ = 0;
    size_t end_ = 0;
};

// The PAM tuple types whose samples are gray or RGB, with or without alpha
// (BLACKANDWHITE is gray with MAXVAL 1), and the depth each has.
std::string CheckTupleType(const std::string &type, int64_t depth) {
    static const struct {
        const char *name;
        int64_t depth;
    } kKnown[] = {{"GRAYSCALE", 1},     {"GRAYSCALE_ALPHA", 2},     {"RGB", 3},
                  {"RGB_ALPHA", 4},     {"BLACKANDWHITE", 1},       {"BLACKANDWHITE_ALPHA", 2}};
    if (type.empty()) return "";  // older writers leave it out: the depth says
    for (const auto &known : kKnown) {
        if (type != known.name) continue;
        if (depth == known.depth) return "";
        return "PAM TUPLTYPE " + type + " needs DEPTH " + std::to_string(known.depth) +
               ", this file has " + std::to_string(depth);
    }
    return "PAM TUPLTYPE " + type +
           " is not supported (GRAYSCALE, RGB, BLACKANDWHITE and their _ALPHA forms are)";
}

// Whitespace an image file may hold after its raster.
constexpr uint64_t kTrailingSpace = 64 * 1024;

const char kSeveralImages[] =
    "holds more than one image; flthost reads one per file (split them with pamsplit)";

// P1-P3 (plain), P4-P6 (binary) and P7 (PAM). Binary rows are read where
// they lie in the file (see file_rows.h); a plain raster is decoded as it
// is sent, once.
class PnmReader : public ImageReader, public RowSource {
public:
    explicit PnmReader(FILE *file) : file_(file) {}
    ~PnmReader() override { std::fclose(file_); }

    bool Open(std::string *error) {
        if (!ReadHeader(error)) return false;
        if (plain_) return true;
        if (!CheckOneBinaryImage(error)) return false;
        return inFile_.Open(file_, static_cast<uint64_t>(raster_), rowBytes_, shape_.height,
                            error);
    }

    int32_t Send(RowPump *pump, std::string *error) override {
        return plain_ ? SendPlain(pump, error) : SendRows(this, shape_, pump, error);
    }
    RowSource *rows() override { return plain_ ? nullptr : this; }

    // The most a file with this header can hold: the raster, and for a
    // plain one 16 bytes a sample (digits, spaces and comments); then some
    // whitespace, which may follow an image.
    uint64_t Largest() const {
        const uint64_t samples = static_cast<uint64_t>(shape_.width) *
                                 static_cast<uint64_t>(shape_.height) *
                                 static_cast<uint64_t>(shape_.channels);
        const uint64_t raster = plain_ ? samples * 16
                                       : static_cast<uint64_t>(rowBytes_) *
                                             static_cast<uint64_t>(shape_.height);
        return static_cast<uint64_t>(raster_) + raster + kTrailingSpace;
    }

    // The header, up to the raster's first byte; every size checked.
    bool ReadHeader(std::string *error) {
        buffer_.Install(file_, kStreamBuffer);
        char magic[2];
        if (std::fread(magic, 1, 2, file_) != 2 || magic[0] != 'P' || magic[1] < '1' ||
            magic[1] > '7')
            return Bad(error, "not a PNM file");
        const char type = magic[1];
        plain_ = type <= '3';
        bits_ = type == '1' || type == '4';
        HeaderScanner scan(file_);
        int64_t width = 0, height = 0, depth = 0, maxval = 1;
        if (type == '7') {
            std::string problem;
            if (!ReadPamHeader(&scan, &width, &height, &depth, &maxval, &problem))
                return Bad(error, problem.empty() ? "damaged PAM header" : problem);
        } else {
            depth = type == '3' || type == '6' ? 3 : 1;
            if (!scan.Number(&width) || !scan.Number(&height) || (!bits_ && !scan.Number(&maxval)))
                return Bad(error, "damaged PNM header");
            // Exactly one whitespace byte ends the header; Number consumed it.
            if (!std::isspace(scan.last())) return Bad(error, "damaged PNM header");
        }
        // Every size is checked before anything is sized from it.
        std::string problem = CheckSides(width, height);
        if (problem.empty() && (depth < 1 || depth > 4))
            problem = "PAM DEPTH " + std::to_string(depth) +
                      ": flthost reads 1 to 4 channels (gray, gray + alpha, RGB, RGB + alpha)";
        if (problem.empty() && (maxval < 1 || maxval > 65535))
            problem = (type == '7' ? "PAM MAXVAL " : "PNM maxval ") + std::to_string(maxval) +
                      ": netpbm allows 1 to 65535";
        if (problem.empty() && type == '7') problem = CheckTupleType(tupleType_, depth);
        if (!problem.empty()) return Bad(error, problem);
        shape_ = {static_cast<int32_t>(width), static_cast<int32_t>(height),
                  static_cast<int32_t>(depth)};
        maxval_ = static_cast<uint32_t>(maxval);
        sampleBytes_ = maxval > 255 ? 2 : 1;
        const size_t samples = static_cast<size_t>(width) * static_cast<size_t>(depth);
        rowBytes_ = plain_ ? samples : bits_ ? (samples + 7) / 8 : samples * sampleBytes_;
        raster_ = std::ftell(file_);
        if (raster_ < 0) return Bad(error, "cannot seek in the file");
        return true;
    }

    bool ReadRow(int32_t index, uint8_t *row, std::string *error) override {
        if (index < 0 || index >= shape_.height) return Bad(error, "row out of range");
        const uint8_t *raw = inFile_.Row(index, error);
        if (!raw) return false;
        ToRow(raw, row);
        return true;
    }

private:
    // netpbm's rules: WIDTH, HEIGHT, DEPTH and MAXVAL lines, each required,
    // then ENDHDR. `problem` says which is missing.
    bool ReadPamHeader(HeaderScanner *scan, int64_t *width, int64_t *height, int64_t *depth,
                       int64_t *maxval, std::string *problem) {
        static const char *const kRequired[] = {"WIDTH", "HEIGHT", "DEPTH", "MAXVAL"};
        int64_t *const fields[] = {width, height, depth, maxval};
        bool seen[4] = {};
        std::string key;
        while (scan->Word(&key)) {
            if (key == "ENDHDR") {
                if (scan->last() != '\n') return false;
                for (int i = 0; i < 4; ++i) {
                    if (seen[i]) continue;
                    *problem = std::string("PAM header has no ") + kRequired[i] +
                               " line (netpbm requires WIDTH, HEIGHT, DEPTH and MAXVAL)";
                    return false;
                }
                return true;
            }
            for (int i = 0; i < 4; ++i) {
                if (key != kRequired[i]) continue;
                if (!scan->Number(fields[i])) return false;
                seen[i] = true;
            }
            std::string rest = scan->RestOfLine();
            if (key == "TUPLTYPE") {
                // Several TUPLTYPE lines make one type, joined by a space.
                size_t first = rest.find_first_not_of(" \t\r");
                size_t last = rest.find_last_not_of(" \t\r");
                if (first == std::string::npos) continue;
                if (!tupleType_.empty()) tupleType_ += ' ';
                tupleType_ += rest.substr(first, last - first + 1);
            }
        }
        return false;
    }

    // Only whitespace, or nothing, may follow the raster; netpbm writes
    // several images as one stream, and the saver takes one.
    bool CheckOneBinaryImage(std::string *error) {
        // 64-bit: long and size_t are 32 bits on Windows, and a raster may
        // pass 4 GiB.
        const int64_t end = static_cast<int64_t>(raster_) +
                            static_cast<int64_t>(rowBytes_) * static_cast<int64_t>(shape_.height);
        if (hostos::SeekFile(file_, end) == 0) {
            int c = std::fgetc(file_);
            while (c != EOF && std::isspace(c)) c = std::fgetc(file_);
            int next = c == 'P' ? std::fgetc(file_) : EOF;
            if (next >= '1' && next <= '7') return Bad(error, kSeveralImages);
        }
        if (std::fseek(file_, raster_, SEEK_SET) != 0) return Bad(error, "cannot seek in the file");
        return true;
    }

    int32_t SendPlain(RowPump *pump, std::string *error) {
        ByteSource in(file_);
        std::vector<uint8_t> row(rowBytes_);
        for (int32_t y = 0; y < shape_.height; ++y) {
            for (size_t i = 0; i < rowBytes_; ++i) {
                uint32_t value = 0;
                if (!PlainSample(&in, &value, error)) return FLTHOST_ERR_INPUT;
                row[i] = bits_ ? (value ? 0 : 255) : Scale(value);
            }
            if (const int32_t status = pump->Push(row.data(), error); status != FLT_SUCCESS)
                return status;
        }
        int c = in.SkipSpace();
        if (c == 'P') {
            in.Next();
            int next = in.Peek();
            if (next >= '1' && next <= '7') {
                *error = kSeveralImages;
                return FLTHOST_ERR_INPUT;
            }
        }
        return FLT_SUCCESS;
    }

    // A decimal sample; a plain PBM's are single digits that need no space
    // between them.
    bool PlainSample(ByteSource *in, uint32_t *value, std::string *error) {
        int c = in->SkipSpace();
        if (c == EOF) return Bad(error, "the file ends before its last row");
        if (!std::isdigit(c))
            return Bad(error, "damaged plain PNM raster (a sample is not a number)");
        if (bits_) {
            in->Next();
            if (c != '0' && c != '1')
                return Bad(error, "damaged plain PBM raster (a bit is not 0 or 1)");
            *value = static_cast<uint32_t>(c - '0');
            return true;
        }
        uint32_t v = 0;
        for (; c != EOF && std::isdigit(c); c = in->Peek()) {
            in->Next();
            v = v * 10 + static_cast<uint32_t>(c - '0');
            if (v > 65535) return Bad(error, "damaged plain PNM raster (a sample is above 65535)");
        }
        if (v > maxval_)
            return Bad(error, "damaged plain PNM raster (a sample is " + std::to_string(v) +
                                  ", above the maxval " + std::to_string(maxval_) + ")");
        *value = v;
        return true;
    }

    uint8_t Scale(uint32_t v) const {
        v = std::min(v, maxval_);
        return static_cast<uint8_t>((v * 255u + maxval_ / 2) / maxval_);
    }

    bool Direct() const { return !bits_ && sampleBytes_ == 1 && maxval_ == 255; }

    // A row from the file's bytes (rowBytes_ of them).
    void ToRow(const uint8_t *raw, uint8_t *row) const {
        if (bits_)
            BitsToEightBits(raw, row);
        else if (!Direct())
            ToEightBits(raw, row);
        else
            std::memcpy(row, raw, rowBytes_);
    }

    void ToEightBits(const uint8_t *raw, uint8_t *row) const {
        size_t samples = rowBytes_ / sampleBytes_;
        for (size_t i = 0; i < samples; ++i)
            row[i] = Scale(sampleBytes_ == 1
                               ? raw[i]
                               : static_cast<uint32_t>(raw[2 * i] << 8 | raw[2 * i + 1]));
    }

    // PBM: 1 is black, eight pixels a byte, the first in the top bit.
    void BitsToEightBits(const uint8_t *raw, uint8_t *row) const {
        for (int32_t x = 0; x < shape_.width; ++x)
            row[x] = (raw[static_cast<size_t>(x) >> 3] >> (7 - (x & 7))) & 1 ? 0 : 255;
    }

    bool Bad(std::string *error, const std::string &what) {
        *error = what;
        return false;
    }

    FILE *file_;
    FileRows inFile_;  // a binary raster's rows
    StreamBuffer buffer_;  // the stream's, released after it closes
    bool plain_ = false;
    bool bits_ = false;
    uint32_t maxval_ = 255;
    size_t sampleBytes_ = 1;
    long raster_ = 0;
    std::string tupleType_;  // PAM: TUPLTYPE lines joined
    size_t rowBytes_ = 0;  // a row as the file stores it
};

}  // namespace

FileKind KindFromName(const std::string &path) {
    if (path == "-") return FileKind::kPam;
    std::string name = Lower(path);
    if (EndsWith(name, ".sgi") || EndsWith(name, ".rgb") || EndsWith(name, ".rgba") ||
        EndsWith(name, ".bw"))
        return FileKind::kSgi;
    if (EndsWith(name, ".png")) return FileKind::kPng;
    if (EndsWith(name, ".pam")) return FileKind::kPam;
    if (EndsWith(name, ".ppm")) return FileKind::kPpm;
    if (EndsWith(name, ".pgm")) return FileKind::kPgm;
    return FileKind::kUnknown;
}

std::string CheckSides(int64_t width, int64_t height) {
    const std::string sides = std::to_string(width) + " x " + std::to_string(height) + " pixels";
    if (width < 1 || height < 1)
        return "the header gives " + sides + ": no image (1 to 32767 pixels a side)";
    if (width > kMaxSide || height > kMaxSide)
        return "the header gives " + sides +
               ": too large for an SGI file (at most 32767 x 32767 pixels)";
    return "";
}

const char *KindName(FileKind kind) {
    switch (kind) {
    case FileKind::kSgi: return "sgi";
    case FileKind::kPng: return "png";
    case FileKind::kPam: return "pam";
    case FileKind::kPpm: return "ppm";
    case FileKind::kPgm: return "pgm";
    default: return "unknown";
    }
}

int32_t ChannelsForKind(FileKind kind, int32_t channels) {
    if (kind == FileKind::kPpm) return 3;
    if (kind == FileKind::kPgm) return 1;
    return channels;
}

std::unique_ptr<RowWriter> MakeRowWriter(FileKind kind, FILE *out, const ImageShape &shape,
                                         std::string *error, const ColourCensus *census) {
    if (kind == FileKind::kPng) return MakePngWriter(out, shape, census, error);
    if (kind != FileKind::kPam && kind != FileKind::kPpm && kind != FileKind::kPgm) {
        *error = "cannot write this kind of file";
        return nullptr;
    }
    auto writer = std::make_unique<PnmWriter>(out, shape);
    if (!writer->WriteHeader(kind, error)) return nullptr;
    return writer;
}

std::unique_ptr<ImageReader> OpenImageReader(const std::string &path, std::string *error) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) {
        *error = hostos::ErrnoText(errno);
        return nullptr;
    }
    unsigned char head[24] = {};
    size_t got = std::fread(head, 1, sizeof head, file);
    if (got >= 8 && std::memcmp(head, kPngSignature, 8) == 0) {
        std::fclose(file);
        // IHDR comes first: its sizes are checked here, for every PNG
        // decoder, before one sizes anything from them.
        auto be32 = [&](int at) {
            return int64_t{head[at]} << 24 | head[at + 1] << 16 | head[at + 2] << 8 | head[at + 3];
        };
        if (got == 24 && std::memcmp(head + 12, "IHDR", 4) == 0) {
            std::string problem = CheckSides(be32(16), be32(20));
            if (!problem.empty()) {
                *error = "PNG: " + problem;
                return nullptr;
            }
        }
        return OpenPngReader(path, error);
    }
    if (got >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7') {
        auto reader = std::make_unique<PnmReader>(file);  // takes the file
        std::rewind(file);
        if (!reader->Open(error)) return nullptr;
        return reader;
    }
    std::fclose(file);
    if (got >= 2 && head[0] == 0x01 && head[1] == 0xDA)
        *error = "is an SGI image; give a PNG, PAM, PPM, PGM or PBM file";
    else
        *error = "not a PNG, PAM, PPM, PGM or PBM file";
    return nullptr;
}

uint64_t LargestImageFile(const std::string &path) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) return 0;
    uint8_t head[29] = {};
    const size_t got = std::fread(head, 1, sizeof head, file);
    auto be16 = [&](int at) { return uint64_t{head[at]} << 8 | head[at + 1]; };
    auto be32 = [&](int at) { return be16(at) << 16 | be16(at + 2); };
    uint64_t largest = 0;
    if (got >= 12 && head[0] == 0x01 && head[1] == 0xDA) {
        // SGI: the planes, verbatim; RLE, the tables and rows of one-sample
        // runs (a count and a value each, then the row's 0).
        const uint64_t width = std::max<uint64_t>(1, be16(6));
        const uint64_t height = std::max<uint64_t>(1, be16(8));
        const uint64_t planes = std::max<uint64_t>(1, be16(10));
        const uint64_t sample = head[3] == 2 ? 2 : 1;
        largest = 512 + (head[2] == 1 ? planes * height * (8 + (2 * width + 1) * sample)
                                      : planes * height * width * sample);
    } else if (got == sizeof head && std::memcmp(head, kPngSignature, 8) == 0) {
        // PNG: twice the filtered rows (stored deflate blocks and chunk
        // frames cost far less; Adam7's passes less than as much again),
        // and 64 MiB of other chunks.
        static const uint64_t kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
        const uint64_t bits = uint64_t{head[24]} * (head[25] < 7 ? kChannels[head[25]] : 0);
        const uint64_t rowBytes = 1 + (std::min<uint64_t>(be32(16), kMaxSide) * bits + 7) / 8;
        largest = 2 * rowBytes * std::min<uint64_t>(be32(20), kMaxSide) + (uint64_t{64} << 20);
    } else if (got >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7') {
        std::rewind(file);
        PnmReader reader(file);  // takes the file
        std::string ignored;
        return reader.ReadHeader(&ignored) ? reader.Largest() : 0;
    }
    std::fclose(file);
    return largest;
}
