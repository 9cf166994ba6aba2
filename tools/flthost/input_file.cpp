/*
 * Lets standard input, FIFOs and the like be handled through a temporary file. InputFile::Open
 * accepts regular files and missing names as they are, and copies anything else into the spool
 * before it returns. It also records whether it copied and whether anything arrived, which Explain
 * later adds to error messages.
 */
#include "input_file.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "host_os.h"

namespace {

// Also bounds how much is copied between two looks at StopRequested.
constexpr size_t kChunk = 256 * 1024;

}  // namespace

// The slash is kept, so a file name can be appended directly: "a/b" gives "a/", and a bare "b"
// gives an empty string.
std::string DirectoryOf(const std::string &path) {
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string TemporaryFolder() {
    std::error_code ec;
    std::filesystem::path system = std::filesystem::temp_directory_path(ec);
    return ec ? "" : hostos::NarrowPath(system);
}

std::string InputFile::Describe(const std::string &name) {
    return name == "-" ? "standard input" : name;
}

std::string InputFile::Explain(const std::string &error) const {
    if (!piped_) return error;
    return error + (empty_ ? " (reading from a pipe: it was empty)" : " (reading from a pipe)");
}

bool InputFile::Open(const std::string &name, const std::string &spoolDir, std::string *error) {
    name_ = name;
    std::error_code ec;
    if (name != "-") {
        auto status = std::filesystem::status(hostos::NativePath(name), ec);
        if (std::filesystem::is_directory(status)) {
            *error = "is a directory";
            return false;
        }
        // A missing file, or one that opens as it is: the reader says more.
        if (ec || !std::filesystem::exists(status) || std::filesystem::is_regular_file(status))
            return true;
    }
    const std::string dir = spoolDir.empty() ? TemporaryFolder() : spoolDir;
    // The spool first: opening a FIFO waits for its writer.
    if (!spool_.Create(dir, "", error)) return false;
    FILE *out = spool_.OpenStream(error);
    if (!out) return false;
    FILE *in = stdin;
    if (name == "-") {
        hostos::SetBinaryMode(stdin);
    } else if (!(in = std::fopen(name.c_str(), "rb"))) {
        *error = "cannot open: " + hostos::ErrnoText(errno);
        std::fclose(out);
        return false;
    }
    bool ok = true;
    std::vector<char> chunk(kChunk);
    size_t total = 0;
    while (ok) {
        // fread returns 0 both at the end and on an error; ferror tells them apart after the loop.
        size_t got = std::fread(chunk.data(), 1, chunk.size(), in);
        if (got == 0) break;
        total += got;
        if (std::fwrite(chunk.data(), 1, got, out) != got) {
            *error = "cannot spool the input: " + hostos::ErrnoText(errno);
            ok = false;
        }
        if (temporary::StopRequested()) {
            *error = "cut short; nothing was written";
            ok = false;
        }
    }
    // A stop can arrive while fread waits, and the loop then ends without reaching its own check.
    // Without this one a partial copy would pass as complete.
    if (ok && temporary::StopRequested()) {
        *error = "cut short; nothing was written";
        ok = false;
    }
    if (ok && std::ferror(in)) {
        *error = "read failed: " + hostos::ErrnoText(errno);
        ok = false;
    }
    // Closing flushes the last buffered bytes, so a full disk may only show here. An earlier error
    // keeps its message.
    if (std::fclose(out) != 0 && ok) {
        *error = "cannot spool the input: " + hostos::ErrnoText(errno);
        ok = false;
    }
    if (in != stdin) std::fclose(in);
    // Set even when the copy failed, so that Explain can mention the pipe.
    piped_ = true;
    empty_ = total == 0;
    return ok;
}
