// flthost: reads and writes SGI images through the sgiflt module, as any
// host of the module would. Commands: info, load, save, view, convert.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "convert.h"
#include "host_os.h"
#include "image_files.h"
#include "progress.h"
#include "temporary.h"

namespace {

// The statuses the usage text promises to scripts. Two more can leave main: kExitOutputClosed, and
// the status of a stop request, which is returned as temporary::StopRequested gives it.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Printed on standard error when no command is given and on standard output when help is asked
// for. The options, choices and ranges named here are enforced in Parse, so a change to either
// needs the other.
const char kUsage[] =
    "Usage: flthost info FILE...\n"
    "  or:  flthost load IN.sgi OUT [--to KIND] [--png-level 0-9]\n"
    "  or:  flthost save IN OUT.sgi [--rle] [--bpp 8|24|32]\n"
    "  or:  flthost view FILE\n"
    "  or:  flthost convert [-j N] [-r] [--to KIND] [--rle] [--bpp N] FILE|DIR... -o DIR\n"
    "Read and write SGI images through the sgiflt module.\n"
    "\n"
    "  info      print size, bits per pixel, storage, channels and bytes per\n"
    "            sample of SGI files\n"
    "  load      SGI to OUT: .png, .pam, .ppm or .pgm by its name or --to, or -\n"
    "            for standard output (PAM unless --to)\n"
    "  save      PNG, PAM, PPM, PGM, PBM or SGI to SGI (verbatim unless --rle);\n"
    "            OUT may be - for standard output\n"
    "  view      a thumbnail of an SGI, PNG or PNM file in the terminal (24-bit\n"
    "            colour, alpha over a checkerboard; plain text elsewhere)\n"
    "  convert   many files into DIR at once: SGI files to PNG, others to SGI;\n"
    "            a folder given stands for the image files in it\n"
    "\n"
    "IN may be - for standard input (info, load, save), or a FIFO; such input\n"
    "is first copied to a temporary file beside the output.\n"
    "\n"
    "Options:\n"
    "      --rle        write RLE storage\n"
    "      --png-level N\n"
    "                   zlib level 0-9 for PNG output (load, convert); by\n"
    "                   default a palette where the colours allow and fast\n"
    "                   settings about as small as ImageMagick's PNG\n"
    "      --bpp N      SGI depth to write: 8 (gray), 24 (RGB) or 32 (RGBA);\n"
    "                   by default the input's (gray + alpha becomes RGBA)\n"
    "  -j, --jobs N     threads for convert (default: one per processor)\n"
    "      --to KIND    what convert writes: sgi, png, pam, ppm or pgm; for load,\n"
    "                   png, pam, ppm or pgm\n"
    "  -q, --quiet      no progress line on a terminal, no summary\n"
    "  -v, --verbose    say what was read and written\n"
    "  -o, --output DIR where convert writes\n"
    "  -r, --recursive  convert: folders' folders too, their tree mirrored\n"
    "                   under the output folder\n"
    "  -h, --help       show this help and exit\n"
    "      --version    show the version and exit\n"
    "\n"
    "Gray SGI images load as gray, 4-channel ones as RGBA. Nothing is left\n"
    "behind when a conversion fails or is interrupted. Exit status: 0 when\n"
    "every file was done, 1 when one failed, 2 for a usage error, 128 + N when\n"
    "signal N stopped the run (130 for Ctrl-C, 143 for SIGTERM).\n";

// Returns the status as well as printing, so that a caller can refuse a command line in a single
// return statement.
int UsageError(const std::string &message) {
    std::fprintf(stderr, "flthost: %s\nTry 'flthost --help' for more information.\n",
                 message.c_str());
    return kExitUsage;
}

// Set once in main, after parsing, and read by Report alone; convert gets its own flag through
// ConvertOptions.
bool gVerbose = false;

// A reader that closed the pipe early took what it wanted: quiet, like cat.
constexpr int kExitOutputClosed = 128 + 13;

// Turns a command's Outcome into an exit status. Messages go to standard error even on success,
// because standard output may be carrying the image itself.
int Report(const Outcome &outcome) {
    if (outcome.ok) {
        if (gVerbose && !outcome.message.empty())
            std::fprintf(stderr, "flthost: %s\n", outcome.message.c_str());
        return kExitOk;
    }
    // Asked before the message is printed: once the reader of the pipe is gone, the failure is
    // only its consequence and is not reported as an error.
    if (hostos::OutputClosed()) return kExitOutputClosed;
    std::fprintf(stderr, "flthost: %s: %s\n", outcome.file.c_str(), outcome.message.c_str());
    return kExitFailed;
}

// What went to standard output must have got there: a full disk, or a
// file that cannot be written, fails the run in the system's words. A
// standard output closed before the start that nothing was written to is
// no failure.
int gOutputError = 0;  // errno of the first failed Say

// Text to standard output; a failure's cause is kept, since the flush at
// the end no longer sees it.
void Say(const std::string &text) {
    // Cleared so that an error left by some earlier call is not recorded as the cause of this
    // write's failure.
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() && !gOutputError)
        gOutputError = errno;
}

// Every path that may have written to standard output ends here, since buffered text can fail as
// late as the flush or the close. Takes the status the run has earned and returns it, or a failure
// if the output did not arrive.
int FinishStandardOutput(int status) {
    errno = 0;
    // Both are asked: a flush with nothing left to write can succeed although an earlier write
    // failed, and only the stream's error flag still remembers that.
    const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    // The first failed Say is nearest to the cause, so its errno goes before whatever the flush
    // left.
    int why = gOutputError ? gOutputError : errno;
    if (!failed) {
        // Closing can still report an error the flush did not. errno is cleared first, so that
        // EBADF can only come from this fclose: it means the descriptor was not open, and with
        // nothing failed before, nothing was lost.
        errno = 0;
        if (std::fclose(stdout) == 0 || errno == EBADF) return status;
        why = errno;
    }
    if (hostos::OutputClosed()) return kExitOutputClosed;
    // A command that wrote its output itself has said why already.
    if (status != kExitOk && !gOutputError) return status;
    std::fprintf(stderr, "flthost: standard output: write failed: %s\n",
                 hostos::WriteFailure(stdout, why).c_str());
    return kExitFailed;
}

// Reads a whole decimal number within low..high; on failure *value keeps what it had, so a default
// survives.
bool ParseCount(const std::string &text, int low, int high, int *value) {
    char *end = nullptr;
    long parsed = std::strtol(text.c_str(), &end, 10);
    // Empty text needs its own test: strtol gives 0 for it with *end at the terminator, which
    // "--png-level=" would pass as level 0. "4x" stops at the x and fails on *end. A number too
    // big for long comes back as the largest long, which is above high, so errno need not be
    // looked at.
    if (text.empty() || *end != '\0' || parsed < low || parsed > high) return false;
    *value = static_cast<int>(parsed);
    return true;
}

// The command line after the command word: options in any position, "--"
// ending them, "-" an ordinary argument (standard output).
struct Arguments {
    std::vector<std::string> files;
    bool rle = false;
    bool help = false;
    bool quiet = false;
    bool verbose = false;
    bool recursive = false;
    // 0 stands for not given, which cannot clash with a request because Parse admits only 8, 24
    // and 32.
    int bitsPerPixel = 0;
    // 0 stands for not given; Parse takes no count below 1, and RunConvertCommand then goes by the
    // processors.
    int jobs = 0;
    // -1 is what SetPngLevel takes as flthost's own default, so it is passed on without a test.
    int pngLevel = -1;
    std::string to;
    std::string output;
};

// Returns an empty string, or the usage error to report.
std::string Parse(const std::string &command, int argc, char **argv, Arguments *args) {
    // These flags tie each option to its commands. An option of another command, such as --rle
    // with load, matches no branch below and ends as unrecognized.
    const bool isSave = command == "save", isConvert = command == "convert";
    const bool isLoad = command == "load";
    bool optionsEnded = false;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        // An empty argument also counts as a file: arg[0] of an empty std::string is the
        // terminator, not '-'.
        if (optionsEnded || arg == "-" || arg[0] != '-') {
            args->files.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // --name=value and -jN spell the value inside the same argument.
        std::string name = arg, value;
        bool inlineValue = false;
        // Only long options split at '=', and at the first one: "--output=a=b" gives the value
        // "a=b". The short forms take all that follows the letter, so "-j4" gives "4", while
        // "-j=4" gives "=4", which ParseCount refuses.
        if (size_t eq = arg.find('='); arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inlineValue = true;
        } else if ((arg.compare(0, 2, "-j") == 0 || arg.compare(0, 2, "-o") == 0) && arg.size() > 2) {
            name = arg.substr(0, 2);
            value = arg.substr(2);
            inlineValue = true;
        }
        // Gives the inline value or else consumes the next argument, moving the loop's own i so
        // that it is not parsed again. That argument is taken whatever it looks like: in "-o -r"
        // the folder is "-r". False only when the command line ends first.
        auto takeValue = [&](std::string *out) -> bool {
            if (inlineValue) {
                *out = value;
                return true;
            }
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        if (name == "-h" || name == "--help") {
            args->help = true;
        } else if ((name == "-q" || name == "--quiet") && !inlineValue) {
            args->quiet = true;
        } else if ((name == "-v" || name == "--verbose") && !inlineValue) {
            args->verbose = true;
        } else if ((name == "-r" || name == "--recursive") && isConvert && !inlineValue) {
            args->recursive = true;
        } else if (name == "--rle" && (isSave || isConvert) && !inlineValue) {
            args->rle = true;
        } else if (name == "--bpp" && (isSave || isConvert)) {
            std::string text;
            if (!takeValue(&text)) return "option '--bpp' needs a value";
            // Compared as text, so "024" or "+8" is refused and the atoi below meets only these
            // three numbers.
            if (text != "8" && text != "24" && text != "32")
                return "invalid --bpp '" + text + "' (use 8, 24 or 32)";
            args->bitsPerPixel = std::atoi(text.c_str());
        } else if (name == "--png-level" && (isLoad || isConvert)) {
            std::string text;
            if (!takeValue(&text)) return "option '--png-level' needs a value";
            if (!ParseCount(text, 0, 9, &args->pngLevel))
                return "invalid --png-level '" + text + "' (use 0 to 9)";
        } else if ((name == "-j" || name == "--jobs") && isConvert) {
            std::string text;
            if (!takeValue(&text)) return "option '" + name + "' needs a value";
            if (!ParseCount(text, 1, 256, &args->jobs))
                return "invalid job count '" + text + "' (use 1 to 256)";
        } else if (name == "--to" && (isConvert || isLoad)) {
            if (!takeValue(&args->to)) return "option '--to' needs a value";
            // load --to sgi is refused later with a pointer to save.
            if (args->to != "sgi" && args->to != "png" && args->to != "pam" &&
                args->to != "ppm" && args->to != "pgm")
                return "invalid --to '" + args->to + "' (use " + (isLoad ? "" : "sgi, ") +
                       "png, pam, ppm or pgm)";
        } else if ((name == "-o" || name == "--output") && isConvert) {
            if (!takeValue(&args->output)) return "option '" + name + "' needs a value";
        } else {
            // Names the argument as typed, not the split name, so that "--rle=1" shows the value
            // that made it fail.
            return "unrecognized option '" + arg + "' for '" + command + "'";
        }
    }
    return "";
}

int RunInfo(const Arguments &args) {
    if (args.files.empty()) return UsageError("info: no file given");
    int status = kExitOk;
    // A file that fails does not stop the others, and a later success does not reset the status,
    // so one failure is enough for a non-zero exit.
    for (const std::string &file : args.files) {
        Outcome outcome = InfoFile(file);
        if (outcome.ok)
            Say(outcome.message + "\n");
        else
            status = Report(outcome);
    }
    return status;
}

// /dev/stdout is standard output: written directly, and so named in messages.
std::string Output(const std::string &name) { return name == "/dev/stdout" ? "-" : name; }

int RunView(const Arguments &args) {
    if (args.files.size() != 1) return UsageError("view: give one image file");
    return Report(ViewFile(args.files[0]));
}

int RunLoad(const Arguments &args) {
    if (args.files.size() != 2) return UsageError("load: give one SGI file and one output");
    // Parse lets sgi through for load so that this message can point to save.
    if (args.to == "sgi") return UsageError("load: --to sgi is save's work");
    // The dot makes the bare kind look like a file's extension, which is what KindFromName goes
    // by. kUnknown means that no kind was asked for.
    FileKind to = args.to.empty() ? FileKind::kUnknown : KindFromName("." + args.to);
    return Report(LoadFile(args.files[0], Output(args.files[1]), to));
}

int RunSave(const Arguments &args) {
    if (args.files.size() != 2) return UsageError("save: give one input and one SGI file");
    SaveOptions options;
    options.rle = args.rle;
    options.bitsPerPixel = args.bitsPerPixel;
    return Report(SaveFile(args.files[0], Output(args.files[1]), options));
}

int RunConvertCommand(const Arguments &args) {
    if (args.files.empty()) return UsageError("convert: no file given");
    if (args.output.empty()) return UsageError("convert: no output directory (-o DIR)");
    // Checked over the whole list before any work starts, so that a "-" at the end does not leave
    // the files before it already converted.
    for (const std::string &file : args.files)
        if (file == "-")
            return UsageError("convert: standard input has no name to give the output; use save or load");
    ConvertOptions options;
    unsigned processors = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is not known; convert then runs one job.
    options.jobs = args.jobs ? args.jobs : static_cast<int>(processors ? processors : 1);
    options.to = args.to.empty() ? FileKind::kUnknown : KindFromName("." + args.to);
    options.rle = args.rle;
    options.bitsPerPixel = args.bitsPerPixel;
    options.files = args.files;
    options.recursive = args.recursive;
    options.quiet = args.quiet;
    // Quiet wins when both are given, as it does for gVerbose in main.
    options.verbose = args.verbose && !args.quiet;
    options.outputDir = args.output;
    return RunConvert(options);
}

}  // namespace

int main(int argc, char **argv) {
    // Without a command the help is an error message, hence standard error and status 2; asked
    // for, it goes to standard output with status 0.
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    std::string command = argv[1];
    if (command == "-h" || command == "--help" || command == "help") {
        Say(kUsage);
        return FinishStandardOutput(kExitOk);
    }
    if (command == "--version") {
        Say(std::string("flthost ") + FLTHOST_VERSION + "\n");
        return FinishStandardOutput(kExitOk);
    }
    if (command != "info" && command != "load" && command != "save" && command != "convert" &&
        command != "view") {
        // The command word must come first, so "flthost --rle save" is refused here. Options are
        // parsed only after it.
        if (command[0] == '-') return UsageError("unrecognized option '" + command + "'");
        return UsageError("unknown command '" + command + "'");
    }
    Arguments args;
    // Skips the program's name and the command word, so Parse counts from the first argument after
    // them.
    std::string error = Parse(command, argc - 2, argv + 2, &args);
    if (!error.empty()) return UsageError(error);
    // Comes before the commands check their number of files, so "flthost load --help" works
    // without any; a mistake in the options is still reported first.
    if (args.help) {
        Say(kUsage);
        return FinishStandardOutput(kExitOk);
    }
    SetPngLevel(args.pngLevel);
    gVerbose = args.verbose && !args.quiet;
    // The progress line belongs on a terminal; with standard error sent to a file or a pipe it
    // stays off even without --quiet.
    progress::Enable(!args.quiet && hostos::IsTerminal(stderr));
    // Must come before any command runs, since a command may spool its input to a temporary file
    // that a signal has to remove.
    temporary::InstallCleanup();
    // Stays at failure when a command throws, so the handlers below only need to print.
    int status = kExitFailed;
    try {
        status = command == "info"   ? RunInfo(args)
                 : command == "view" ? RunView(args)
                 : command == "load" ? RunLoad(args)
                 : command == "save" ? RunSave(args)
                                     : RunConvertCommand(args);
    } catch (const std::bad_alloc &) {
        // Every file and temporary closed on the way here.
        std::fputs("flthost: out of memory\n", stderr);
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "flthost: %s\n", failure.what());
    }
    // Every temporary is gone by now: a console close may end the process.
    if (int stopped = temporary::StopRequested()) {
        // A stop request outranks the command's own status, and standard output is not checked in
        // that case. The status is fetched before this call and returned after it.
        temporary::FinishStop();
        return stopped;
    }
    return FinishStandardOutput(status);
}
