#include "input_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "host_os.h"
#include "image_files.h"

namespace {

// Also bounds how much is copied between two looks at StopRequested.
constexpr size_t kChunk = 256 * 1024;

// A stream's first bytes, spooled before its header says how far to read.
constexpr uint64_t kHead = 64 * 1024;
constexpr uint64_t kSgiHeader = 512;

}  // namespace

// The slash is kept, so a file name can be appended directly: "a/b" gives "a/", and a bare "b"
// gives an empty string.
std::string DirectoryOf(const std::string &path) {
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string InputFile::Describe(const std::string &name) {
    return name == "-" ? "standard input" : name;
}

std::string InputFile::Explain(const std::string &error) const {
    if (!piped_) return error;
    return error + (empty_ ? " (reading from a pipe: it was empty)" : " (reading from a pipe)");
}

bool InputFile::Open(const std::string &name, const std::string &spoolDir, std::string *error,
                     Spool spool) {
    name_ = name;
    std::error_code ec;
    if (name != "-") {
        auto status = std::filesystem::status(hostos::NativePath(name), ec);
        if (std::filesystem::is_directory(status)) {
            *error = "is a directory";
            return false;
        }
        // A missing file, or one that opens as it is: the reader says more.
        if (ec || !std::filesystem::exists(status)) return true;
        if (std::filesystem::is_regular_file(status)) {
            const uintmax_t bytes = std::filesystem::file_size(hostos::NativePath(name), ec);
            size_ = ec ? 0 : bytes;
            return true;
        }
    }
    const std::string dir = spoolDir.empty() ? temporary::Folder() : spoolDir;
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
    uint64_t total = 0;
    // Until the header is in, the most a stream may be is its first bytes.
    uint64_t largest = spool == Spool::kHeader ? kSgiHeader : kHead;
    bool sized = spool == Spool::kHeader;
    while (ok) {
        const size_t want =
            static_cast<size_t>(std::min<uint64_t>(chunk.size(), largest + 1 - total));
        size_t got = std::fread(chunk.data(), 1, want, in);
        if (got == 0) break;
        total += got;
        if (std::fwrite(chunk.data(), 1, got, out) != got) {
            *error = "cannot spool the input: " + hostos::ErrnoText(errno);
            ok = false;
        }
        if (ok && total > largest && !sized) {
            // The header is in: from now on the image it describes bounds the rest.
            sized = true;
            if (std::fflush(out) != 0) {
                *error = "cannot spool the input: " + hostos::ErrnoText(errno);
                ok = false;
            }
            largest = LargestImageFile(spool_.path());
            // No header flthost knows: what is here is enough for the reader to say so.
            if (largest == 0) break;
        }
        if (ok && total > largest) {
            if (spool == Spool::kHeader) break;  // all the probe reads
            *error = "it goes on past " + std::to_string(largest) +
                     " bytes, more than a file with its header can hold (an endless stream, "
                     "or more than one file?); nothing was written";
            ok = false;
        }
        if (temporary::StopRequested()) {
            *error = "cut short; nothing was written";
            ok = false;
        }
    }
    if (ok && temporary::StopRequested()) {
        *error = "cut short; nothing was written";
        ok = false;
    }
    if (ok && std::ferror(in)) {
        *error = "read failed: " + hostos::ErrnoText(errno);
        ok = false;
    }
    if (std::fclose(out) != 0 && ok) {
        *error = "cannot spool the input: " + hostos::ErrnoText(errno);
        ok = false;
    }
    if (in != stdin) std::fclose(in);
    piped_ = true;
    empty_ = total == 0;
    size_ = total;
    return ok;
}
