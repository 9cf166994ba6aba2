// flthost's commands on one file: the readers and writers they pair, the
// outputs put in place, and what they say. The module itself is driven in
// drive_module.cpp.
#include "commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "drive_module.h"
#include "host_os.h"
#include "image_files.h"
#include "input_file.h"
#include "output_file.h"
#include "pixels.h"
#include "progress.h"
#include "row_store.h"
#include "sgiflt.h"
#include "status_text.h"
#include "temporary.h"
#include "view.h"

namespace {

Outcome Failure(const std::string &file, const std::string &message) {
    return Outcome{false, file, message};
}

// What -v says about a file done: what was read and what was written.
Outcome Done(const std::string &shown, const std::string &out, const ImageShape &shape,
             const InputFile &input) {
    const int32_t c = shape.channels;
    std::string line = "read " + shown + " (" + std::to_string(shape.width) + " x " +
                       std::to_string(shape.height) + ", " + std::to_string(c) +
                       (c == 1 ? " channel), wrote " : " channels), wrote ");
    std::error_code ec;
    const uintmax_t bytes = out == "-" ? 0 : std::filesystem::file_size(hostos::NativePath(out), ec);
    if (out == "-")
        line += "standard output";
    else
        line += out + (ec ? "" : " (" + std::to_string(bytes) + " bytes)");
    return Outcome{true, out, line, input.size()};
}

// What a failed Decode of `path` says, and about which file (`in`).
Outcome DecodeFailure(int32_t status, const std::string &in, const std::string &out,
                      const std::string &outputError, const std::string &path, int32_t depth) {
    if (status == FLTHOST_ERR_STOPPED) return Failure(out, DescribeStatus(status, "fltLoad"));
    if (status == FLTHOST_ERR_OUTPUT) return Failure(out, outputError);
    return Failure(in, LoadFailure(status, path, depth));
}

// A writer for `kind`. A default PNG first sees every row, shown by
// `showRows` to a writer it passes, to learn the image's colours (and
// stops it as soon as they fit no smaller layout); `census` keeps them for
// the writer's life.
template <typename ShowRows>
std::unique_ptr<RowWriter> MakeWriter(FileKind kind, FILE *stream, const ImageShape &shape,
                                      std::unique_ptr<ColourCensus> *census, ShowRows showRows,
                                      std::string *error) {
    if (kind == FileKind::kPng && PngReduces() && shape.channels != 2) {
        // Rows to the census; false ends the showing.
        class Counter : public RowWriter {
        public:
            Counter(ColourCensus *counted, int32_t width) : counted_(counted), width_(width) {}
            bool WriteRow(const uint8_t *row, std::string *) override {
                return counted_->Add(row, width_);
            }
            bool Finish(std::string *) override { return true; }

        private:
            ColourCensus *counted_;
            int32_t width_;
        };
        *census = std::make_unique<ColourCensus>(shape.channels);
        Counter counter(census->get(), shape.width);
        // A failure, the census's own included, leaves the usual layout.
        if (!showRows(&counter)) census->reset();
        return MakeReducedPngWriter(stream, shape, census->get(), error);
    }
    return MakeRowWriter(kind, stream, shape, error);
}

// An SGI file as a saver's input. The module decodes it once, top row
// first, into the row store that keeps a PNG's rows (shown on the progress
// line like a PNG's decoding); the saver then reads them once per channel.
class SgiReader : public RowReader {
public:
    bool Open(const std::string &path, const std::string &shown, std::string *error) {
        FltFileInfo info{};
        if (!Probe(path, &info, error)) return false;
        const Planes planes = PlanesFor(info.bitsPerPixel);
        if (planes.depth == 0) return Bad(error, DepthRefused(info.bitsPerPixel));
        shape_ = {info.width, info.height, planes.channels};
        const size_t rowBytes = static_cast<size_t>(shape_.width) * static_cast<size_t>(shape_.channels);
        if (!rows_.Open(rowBytes, shape_.height, error)) return false;
        Keeper keeper(&rows_);
        progress::Meter meter(shown, shape_.height);
        std::string kept;
        int32_t status = Decode(path, info, &keeper, shape_.channels, &kept, &meter);
        if (status == FLTHOST_ERR_OUTPUT) return Bad(error, kept);
        if (status != FLT_SUCCESS) return Bad(error, LoadFailure(status, path, planes.depth));
        return true;
    }

    bool ReadRow(int32_t index, uint8_t *row, std::string *error) override {
        if (index < 0 || index >= shape_.height) return Bad(error, "row out of range");
        return rows_.Get(index, row, error);
    }

private:
    // The decoded rows into the store, in the order they arrive.
    class Keeper : public RowWriter {
    public:
        explicit Keeper(RowStore *rows) : rows_(rows) {}
        bool WriteRow(const uint8_t *row, std::string *error) override {
            return rows_->Put(next_++, row, error);
        }
        bool Finish(std::string *) override { return true; }

    private:
        RowStore *rows_;
        int32_t next_ = 0;
    };

    bool Bad(std::string *error, const std::string &what) {
        *error = what;
        return false;
    }

    RowStore rows_;
};

// A reader for any input kind: SGI through the module, the others by
// content.
std::unique_ptr<RowReader> OpenImage(const InputFile &input, const std::string &shown,
                                     std::string *error) {
    if (IsSgiFile(input.path())) {
        auto reader = std::make_unique<SgiReader>();
        if (!reader->Open(input.path(), shown, error)) return nullptr;
        return reader;
    }
    std::unique_ptr<RowReader> reader = OpenRowReader(input.path(), error, shown);
    if (!reader) *error = input.Explain(*error);
    return reader;
}

// An output may be its own input where it goes through a temporary put in
// place once the input is read through, as sed -i does; a target written
// directly (a device, a FIFO) would be made from itself.
bool WritesOverInput(const std::string &in, const OutputFile &output, const std::string &out) {
    return output.direct() && in != "-" && out != "-" && hostos::SameFile(in, out);
}

Outcome OverInput(const std::string &in, const std::string &out) {
    return Failure(out, "is the input file " + in + " itself, and not a regular file that "
                        "can be replaced when done; write to another name");
}

// An input and an output opened together, as save and transcode begin.
struct Conversion {
    Conversion(const std::string &out, InputFile *opened)
        : output(out), input(opened ? opened : &own), given(opened != nullptr) {}
    OutputFile output;
    InputFile own;
    InputFile *input;  // `own`, or the caller's, already open
    bool given;
    std::unique_ptr<RowReader> reader;

    // Refuses writing over the input; then the output's temporary first (a
    // missing folder shows before a pipe is read, and a signal while the
    // input arrives finds both), then the input, spooled into `dir` when it
    // is a pipe, and its reader. The first step that fails says why.
    Outcome Open(const std::string &in, const std::string &out, const std::string &dir,
                 const std::string &shown) {
        if (WritesOverInput(in, output, out)) return OverInput(in, out);
        // A crash between the rename and the write-back would lose both.
        if (in != "-" && out != "-" && hostos::SameFile(in, out)) output.ReplacesInput();
        std::string error;
        if (!output.Prepare(&error)) return Failure(out, error);
        if (!given && !input->Open(in, dir, &error)) return Failure(shown, error);
        reader = OpenImage(*input, shown, &error);
        if (!reader) return Failure(shown, error);
        return {};
    }

    // Once every row is read, before the output is put in place: Windows
    // renames nothing over a file that is open, and the output may be the
    // input itself.
    bool Commit(std::string *error) {
        reader.reset();
        return output.Commit(error);
    }
};

}  // namespace

bool IsSgiFile(const std::string &path) {
    // A FIFO or standard input cannot be looked into without using it up.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(hostos::NativePath(path), ec)) return false;
    FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    unsigned char magic[2] = {};
    bool sgi = std::fread(magic, 1, 2, file) == 2 && magic[0] == 0x01 && magic[1] == 0xDA;
    std::fclose(file);
    return sgi;
}

Outcome InfoFile(const std::string &path) {
    // A pipe's header is spooled first, and nothing more: the module seeks.
    const std::string shown = InputFile::Describe(path);
    InputFile input;
    std::string error;
    if (!input.Open(path, "", &error, InputFile::Spool::kHeader)) return Failure(shown, error);
    FltFileInfo info{};
    int bytesPerSample = 0;
    if (!Probe(input.path(), &info, &error, &bytesPerSample))
        return Failure(shown, input.Explain(error));
    const int channels = info.bitsPerPixel / 8;
    // The module loads 8 bits a sample; a file of 2-byte samples holds twice that.
    const int fileBits = info.bitsPerPixel * (bytesPerSample == 2 ? 2 : 1);
    const std::string bits =
        fileBits == info.bitsPerPixel
            ? std::to_string(fileBits) + " bits per pixel"
            : std::to_string(fileBits) + " bits per pixel (loaded as " +
                  std::to_string(info.bitsPerPixel) + ")";
    // The words the options use: --rle, verbatim otherwise.
    const std::string storage = std::strcmp(info.compression, "Run Length") == 0 ? "RLE"
                                : std::strcmp(info.compression, "None") == 0     ? "verbatim"
                                                                                 : info.compression;
    // Planes that do not load one per channel say how they load.
    const char *how = channels == 2 ? " channels (gray + alpha), "
                      : channels > 4 ? " channels (the first four load as RGB + alpha), "
                                     : " channels, ";
    const std::string line = shown + ": " + std::to_string(info.width) + " x " + std::to_string(info.height) + ", " +
            bits + ", " + storage + ", " +
            std::to_string(channels) + (channels == 1 ? " channel, " : how) +
            std::to_string(bytesPerSample) + (bytesPerSample == 1 ? " byte" : " bytes") +
            " per sample";
    return Outcome{true, path, line};
}

namespace {

Outcome Load(const std::string &in, const std::string &out, FileKind to, InputFile *opened) {
    FileKind kind = to != FileKind::kUnknown ? to : KindFromName(out);
    if (kind == FileKind::kSgi)
        return Failure(out, "load writes PNG, PAM, PPM or PGM; use save for SGI");
    if (kind == FileKind::kUnknown)
        return Failure(out, "cannot tell the output format; name it .png, .pam, .ppm or .pgm, "
                            "or give --to");
    const std::string shown = InputFile::Describe(in);
    // The output's temporary first: a missing folder shows before a pipe
    // is read, and a signal while the input arrives finds both.
    // An SGI file replaced by another format is not a conversion in place
    // but a lost input (x.png that is really SGI, a hard link named .pam).
    if (in != "-" && out != "-" && hostos::SameFile(in, out))
        return Failure(out, "is the input file " + in + " itself; load writes another format, "
                            "give another name");
    OutputFile output(out);
    std::string error;
    if (!output.Prepare(&error)) return Failure(out, error);
    InputFile own;
    InputFile &input = opened ? *opened : own;
    if (!opened && !input.Open(in, out == "-" ? "" : DirectoryOf(out), &error))
        return Failure(shown, error);

    // 1. Probe, and prepare for rows of the shape it describes. The file is
    // read by name several times (the probe, the census, the load): each
    // reading must be of the file the first one saw.
    hostos::FileStamp stamp;
    const bool stamped = hostos::StampFile(input.path(), &stamp);
    auto unchanged = [&] {
        hostos::FileStamp now;
        return !stamped || (hostos::StampFile(input.path(), &now) && now == stamp);
    };
    const std::string changed = "the file changed while it was read; nothing was written";
    FltFileInfo info{};
    if (!Probe(input.path(), &info, &error)) return Failure(shown, input.Explain(error));
    const Planes planes = PlanesFor(info.bitsPerPixel);
    if (planes.depth == 0) return Failure(shown, DepthRefused(info.bitsPerPixel));
    ImageShape shape{info.width, info.height, planes.channels};

    // 2. Set up the output for rows of that shape.
    FILE *stream = output.OpenStream(&error);
    if (!stream) return Failure(out, error);
    ImageShape outShape{shape.width, shape.height, ChannelsForKind(kind, shape.channels)};
    std::unique_ptr<ColourCensus> census;
    std::unique_ptr<RowWriter> writer = MakeWriter(
        kind, stream, outShape, &census,
        [&](RowWriter *counter) {
            std::string ignored;  // a census that fails leaves the usual layout
            return Decode(input.path(), info, counter, outShape.channels, &ignored) == FLT_SUCCESS;
        },
        &error);
    if (!writer) return Failure(out, error);
    if (!unchanged()) return Failure(shown, changed);

    // 3. Load: each row goes to the output as it arrives.
    progress::Meter meter(shown, shape.height);
    std::string written;
    int32_t status = Decode(input.path(), info, writer.get(), outShape.channels, &written, &meter);
    if (!unchanged()) return Failure(shown, changed);
    if (status != FLT_SUCCESS) {
        Outcome failed = DecodeFailure(status, shown, out, written, input.path(), planes.depth);
        if (failed.file == shown) failed.message = input.Explain(failed.message);
        return failed;
    }
    if (!writer->Finish(&error)) return Failure(out, error);
    if (!output.Commit(&error)) return Failure(out, error);
    return Done(shown, out, shape, input);
}

// The finished SGI file onto an output that cannot seek (standard output,
// a FIFO, a device), whole.
bool CopyOut(temporary::File &file, OutputFile &output, std::string *error) {
    FILE *in = std::fopen(file.path().c_str(), "rb");
    if (!in) {
        *error = "cannot read a temporary file: " + hostos::ErrnoText(errno);
        return false;
    }
    FILE *out = output.OpenStream(error);
    std::vector<char> chunk(256 * 1024);
    bool ok = out != nullptr;
    for (size_t got; ok && (got = std::fread(chunk.data(), 1, chunk.size(), in)) > 0;)
        if (std::fwrite(chunk.data(), 1, got, out) != got) {
            *error = "write failed: " + hostos::WriteFailure(out, errno);
            ok = false;
        }
    if (ok && std::ferror(in)) {
        *error = "cannot read a temporary file";
        ok = false;
    }
    std::fclose(in);
    return ok;
}

// Where an RLE file's start table can point no further.
constexpr uint64_t kRleLimit = 0xFFFFFFFF;

Outcome Save(const std::string &in, const std::string &out, const SaveOptions &options,
             InputFile *opened) {
    const bool toStandardOutput = out == "-";
    if (!toStandardOutput && KindFromName(out) != FileKind::kSgi)
        return Failure(out, "an SGI file name should end in .sgi, .rgb, .rgba or .bw");
    const std::string shown = InputFile::Describe(in);
    Conversion c(out, opened);
    // Temporaries beside the output, or for standard output in the system's
    // folder for them: the current folder may be one nobody can write to.
    const std::string dir = toStandardOutput ? temporary::Folder() : DirectoryOf(out);
    if (Outcome opening = c.Open(in, out, dir, shown); !opening.ok) return opening;
    std::string error;
    // The module seeks in what it writes: standard output's file, or a
    // FIFO's or device's, is a nameless temporary first, copied out whole
    // (a FIFO's reader gets the complete file or nothing).
    const bool copied = toStandardOutput || c.output.direct();
    const std::string shownOut = toStandardOutput ? "standard output" : out;
    temporary::File piped;
    if (copied && !piped.Create(temporary::Folder(), "", &error)) return Failure(shownOut, error);
    const std::string target = copied ? piped.path() : c.output.path();
    const ImageShape shape = c.reader->shape();  // a copy: the reader goes before the commit
    if (std::string problem = CheckSides(shape.width, shape.height); !problem.empty())
        return Failure(shown, problem);

    const int32_t bits =
        options.bitsPerPixel ? options.bitsPerPixel : DefaultBitsPerPixel(shape.channels);
    progress::Meter meter(shown, shape.height, bits / 8);
    std::string inputError;
    hostos::ClearLastError();
    int32_t status = Encode(target, c.reader.get(), bits, options.rle, &meter, &inputError);
    const std::string why = status == FLT_ERR_FILE_WRITE ? hostos::LastErrorWords() : "";

    if (status == FLTHOST_ERR_INPUT) return Failure(shown, c.input->Explain(inputError));
    // The saver stops where the next row would start past the 32-bit offsets.
    hostos::FileStamp written;
    if (status == FLT_ERR_FILE_WRITE && options.rle && hostos::StampFile(target, &written) &&
        written.size >= kRleLimit)
        return Failure(out, "an RLE SGI file cannot exceed 4 GiB: use verbatim storage");
    if (!why.empty()) return Failure(out, "write failed: " + why);
    if (status == FLT_ERR_FILE_CREATE || status == FLT_ERR_FILE_WRITE ||
        status == FLTHOST_ERR_STOPPED)
        return Failure(out, DescribeStatus(status, "fltSave"));
    if (status != FLT_SUCCESS) return Failure(shown, DescribeStatus(status, "fltSave"));
    if (!c.reader->ReadThrough(&error)) return Failure(shown, c.input->Explain(error));
    if (copied && !CopyOut(piped, c.output, &error)) return Failure(shownOut, error);
    if (!c.Commit(&error)) return Failure(out, error);
    return Done(shown, out, shape, *c.input);
}

Outcome Transcode(const std::string &in, const std::string &out, InputFile *opened) {
    FileKind kind = KindFromName(out);
    if (kind == FileKind::kSgi || kind == FileKind::kUnknown)
        return Failure(out, "cannot tell the output format; name it .png, .pam, .ppm or .pgm");
    const std::string shown = InputFile::Describe(in);
    Conversion c(out, opened);
    const std::string dir = out == "-" ? temporary::Folder() : DirectoryOf(out);
    if (Outcome opening = c.Open(in, out, dir, shown); !opening.ok) return opening;
    std::string error;
    const ImageShape shape = c.reader->shape();  // a copy: the reader goes before the commit
    FILE *stream = c.output.OpenStream(&error);
    if (!stream) return Failure(out, error);
    ImageShape outShape{shape.width, shape.height, ChannelsForKind(kind, shape.channels)};
    std::vector<uint8_t> row(static_cast<size_t>(shape.width) * static_cast<size_t>(shape.channels));
    std::string readError, writeError;
    // Every row, top first, at the output's channels; false at the first
    // failure, the reader's or the writer's, or at a stop.
    auto copyRows = [&](RowWriter *to, progress::Meter *meter) {
        RowPump pump(to, shape.width, shape.channels, outShape.channels, meter);
        for (int32_t y = 0; y < shape.height; ++y)
            if (!c.reader->ReadRow(y, row.data(), &readError) || pump.Push(row.data(), &writeError) != FLT_SUCCESS)
                return false;
        return true;
    };
    std::unique_ptr<ColourCensus> census;
    std::unique_ptr<RowWriter> writer = MakeWriter(
        kind, stream, outShape, &census, [&](RowWriter *to) { return copyRows(to, nullptr); },
        &error);
    if (!writer) return Failure(out, error);
    progress::Meter meter(shown, shape.height);
    if (!copyRows(writer.get(), &meter)) {
        if (temporary::StopRequested())
            return Failure(out, DescribeStatus(FLTHOST_ERR_STOPPED, "fltLoad"));
        if (!writeError.empty()) return Failure(out, writeError);
        return Failure(shown, c.input->Explain(readError));
    }
    if (!writer->Finish(&error)) return Failure(out, error);
    if (!c.Commit(&error)) return Failure(out, error);
    return Done(shown, out, shape, *c.input);
}

// After a stop (Ctrl-C on Windows) every failure is the stop's doing: say
// so about the output, whatever part of the work noticed it first.
Outcome StopAware(Outcome outcome, const std::string &out) {
    if (outcome.ok || !temporary::StopRequested()) return outcome;
    return Failure(out, std::string("cut short by ") +
                            (temporary::StopRequested() == 130 ? "Ctrl-C" : "closing the console") +
                            "; nothing was written");
}

}  // namespace

Outcome ViewFile(const std::string &path) {
    const std::string shown = InputFile::Describe(path);
    InputFile input;
    std::string error;
    if (!input.Open(path, "", &error)) return Failure(shown, error);
    std::unique_ptr<RowReader> reader = OpenImage(input, shown, &error);
    if (!reader) return Failure(shown, error);
    int columns = 80, lines = 0;
    const bool colour = hostos::ColourTerminal(stdout, &columns, &lines);
    std::string text;
    if (!DrawThumbnail(*reader, columns, lines, colour, &text, &error))
        return Failure(shown, input.Explain(error));
    const ImageShape &shape = reader->shape();
    static const char *const kLayouts[] = {"gray", "gray + alpha", "RGB", "RGBA"};
    text += shown + ": " + std::to_string(shape.width) + " x " + std::to_string(shape.height) +
            ", " + kLayouts[shape.channels - 1] + "\n";
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        return Failure("standard output", "write failed: " + hostos::WriteFailure(stdout, errno));
    return {};
}

Outcome LoadFile(const std::string &in, const std::string &out, FileKind to, InputFile *opened) {
    return StopAware(Load(in, out, to, opened), out);
}

Outcome SaveFile(const std::string &in, const std::string &out, const SaveOptions &options,
                 InputFile *opened) {
    return StopAware(Save(in, out, options, opened), out);
}

Outcome TranscodeFile(const std::string &in, const std::string &out, InputFile *opened) {
    return StopAware(Transcode(in, out, opened), out);
}
