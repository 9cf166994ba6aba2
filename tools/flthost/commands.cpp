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
#include "pipeline.h"
#include "pixels.h"
#include "progress.h"
#include "sgiflt.h"
#include "status_text.h"
#include "temporary.h"
#include "view.h"

namespace {

Outcome Failure(const std::string &file, const std::string &message) {
    return Outcome{false, file, message};
}

// A reader for any input kind: SGI through the module, the others by
// content; `sgi` asks for SGI alone.
std::unique_ptr<ImageReader> OpenImage(const InputFile &input, bool sgi, std::string *error) {
    if (sgi || IsSgiFile(input.path())) return OpenSgiReader(input, error);
    std::unique_ptr<ImageReader> reader = OpenImageReader(input.path(), error);
    if (!reader) *error = input.Explain(*error);
    return reader;
}

// An input and an output opened together, as every command that writes
// begins, and what the pumping of rows between them says.
struct Conversion {
    Conversion(const std::string &from, const std::string &to, InputFile *opened)
        : in(from), out(to), shown(InputFile::Describe(from)), output(to),
          input(opened ? opened : &own) {}
    std::string in, out, shown;
    OutputFile output;
    InputFile own;
    InputFile *input;  // `own`, or the caller's, already open
    std::unique_ptr<ImageReader> reader;

    // Refuses writing over the input; then the output's temporary first (a
    // missing folder shows before a pipe is read, and a signal while the
    // input arrives finds both), then the input, spooled when it is a pipe
    // beside the output (for standard output in the system's folder for
    // temporaries: the current folder may be one nobody can write to), and
    // its reader (`sgi`: an SGI one). The first step that fails says why.
    Outcome Open(bool sgi = false) {
        // An output may be its own input where it goes through a temporary
        // put in place once the input is read through, as sed -i does (a
        // crash between the rename and the write-back would lose both); a
        // target written directly (a device, a FIFO) would be made from itself.
        if (in != "-" && out != "-" && hostos::SameFile(in, out)) {
            if (output.direct())
                return Failure(out, "is the input file " + in + " itself, and not a regular "
                                    "file that can be replaced when done; write to another name");
            output.ReplacesInput();
        }
        std::string error;
        if (!output.Prepare(&error)) return Failure(out, error);
        const std::string dir = out == "-" ? temporary::Folder() : DirectoryOf(out);
        if (input == &own && !input->Open(in, dir, &error)) return Failure(shown, error);
        reader = OpenImage(*input, sgi, &error);
        if (!reader) return Failure(shown, error);
        return {};
    }

    // What a pump's status says, and about which file.
    Outcome Pumped(int32_t status, const std::string &error) const {
        if (status == FLT_SUCCESS) return {};
        if (status == FLTHOST_ERR_STOPPED) return Failure(out, DescribeStatus(status, "fltLoad"));
        if (status == FLTHOST_ERR_OUTPUT) return Failure(out, error);
        return Failure(shown, input->Explain(error));
    }

    // Then the reader goes before the output is put in place (Windows
    // renames nothing over a file that is open, and the output may be the
    // input itself); what -v says about a file done.
    Outcome Commit() {
        std::string error;
        const ImageShape shape = reader->shape();
        reader.reset();
        if (!output.Commit(&error)) return Failure(out, error);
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
        return Outcome{true, out, line, input->size()};
    }
};

// The opened input's rows to PNG, PAM, PPM or PGM. A default PNG first
// sees every row to learn the image's colours (and stops as soon as they
// fit no smaller layout).
Outcome WriteImage(Conversion &c, FileKind kind) {
    std::string error;
    FILE *stream = c.output.OpenStream(&error);
    if (!stream) return Failure(c.out, error);
    const ImageShape shape = c.reader->shape();
    const ImageShape outShape{shape.width, shape.height, ChannelsForKind(kind, shape.channels)};
    KeptRows rows(c.reader.get());
    std::unique_ptr<ColourCensus> census;
    if (kind == FileKind::kPng && PngTakesCensus(outShape)) {
        if (Outcome kept = c.Pumped(rows.Keep(false, c.shown, &error), error); !kept.ok)
            return kept;
        census = std::make_unique<ColourCensus>(outShape);
        RowPump pump(census.get(), shape.width, shape.channels, outShape.channels, nullptr);
        // A failure, the census's own included, leaves the usual layout.
        if (rows.Send(&pump, &error) != FLT_SUCCESS) census.reset();
    }
    std::unique_ptr<RowWriter> writer = MakeRowWriter(kind, stream, outShape, &error, census.get());
    if (!writer) return Failure(c.out, error);
    progress::Meter meter(c.shown, shape.height);
    RowPump pump(writer.get(), shape.width, shape.channels, outShape.channels, &meter);
    if (Outcome sent = c.Pumped(rows.Send(&pump, &error), error); !sent.ok) return sent;
    if (!writer->Finish(&error)) return Failure(c.out, error);
    return c.Commit();
}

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
    // An SGI file replaced by another format is not a conversion in place
    // but a lost input (x.png that is really SGI, a hard link named .pam).
    if (in != "-" && out != "-" && hostos::SameFile(in, out))
        return Failure(out, "is the input file " + in + " itself; load writes another format, "
                            "give another name");
    Conversion c(in, out, opened);
    if (Outcome opening = c.Open(true); !opening.ok) return opening;
    return WriteImage(c, kind);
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
    Conversion c(in, out, opened);
    const std::string &shown = c.shown;
    if (Outcome opening = c.Open(); !opening.ok) return opening;
    std::string error;
    // The module seeks in what it writes: standard output's file, or a
    // FIFO's or device's, is a nameless temporary first, copied out whole
    // (a FIFO's reader gets the complete file or nothing).
    const bool copied = toStandardOutput || c.output.direct();
    const std::string shownOut = toStandardOutput ? "standard output" : out;
    temporary::File piped;
    if (copied && !piped.Create(temporary::Folder(), "", &error)) return Failure(shownOut, error);
    const std::string target = copied ? piped.path() : c.output.path();
    const ImageShape shape = c.reader->shape();
    if (std::string problem = CheckSides(shape.width, shape.height); !problem.empty())
        return Failure(shown, problem);

    // The saver asks for every row once per channel.
    KeptRows rows(c.reader.get());
    if (Outcome kept = c.Pumped(rows.Keep(true, shown, &error), error); !kept.ok) return kept;
    const int32_t bits =
        options.bitsPerPixel ? options.bitsPerPixel : DefaultBitsPerPixel(shape.channels);
    progress::Meter meter(shown, shape.height, bits / 8);
    hostos::ClearLastError();
    int32_t status = Encode(target, rows.rows(), shape, bits, options.rle, &meter, &error);
    const std::string why = status == FLT_ERR_FILE_WRITE ? hostos::LastErrorWords() : "";

    if (status == FLTHOST_ERR_INPUT) return Failure(shown, c.input->Explain(error));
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
    if (copied && !CopyOut(piped, c.output, &error)) return Failure(shownOut, error);
    return c.Commit();
}

Outcome Transcode(const std::string &in, const std::string &out, InputFile *opened) {
    FileKind kind = KindFromName(out);
    if (kind == FileKind::kSgi || kind == FileKind::kUnknown)
        return Failure(out, "cannot tell the output format; name it .png, .pam, .ppm or .pgm");
    Conversion c(in, out, opened);
    if (Outcome opening = c.Open(); !opening.ok) return opening;
    return WriteImage(c, kind);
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
    std::unique_ptr<ImageReader> reader = OpenImage(input, false, &error);
    if (!reader) return Failure(shown, error);
    int columns = 80, lines = 0;
    const bool colour = hostos::ColourTerminal(stdout, &columns, &lines);
    const ImageShape &shape = reader->shape();
    Thumbnail thumbnail(shape, columns, lines);
    RowPump pump(&thumbnail, shape.width, shape.channels, shape.channels, nullptr);
    if (const int32_t status = reader->Send(&pump, &error); status != FLT_SUCCESS)
        return Failure(shown, status == FLTHOST_ERR_STOPPED ? DescribeStatus(status, "fltLoad")
                                                            : input.Explain(error));
    static const char *const kLayouts[] = {"gray", "gray + alpha", "RGB", "RGBA"};
    const std::string text = thumbnail.Draw(colour) + shown + ": " + std::to_string(shape.width) +
                             " x " + std::to_string(shape.height) + ", " +
                             kLayouts[shape.channels - 1] + "\n";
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
