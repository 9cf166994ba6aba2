#include "output_file.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "host_os.h"
#include "input_file.h"

namespace {

// Output goes out in blocks of this size (see stream_buffer.h).
constexpr size_t kStreamBuffer = 256 * 1024;

}  // namespace

OutputFile::OutputFile(std::string target) : target_(std::move(target)), report_(target_) {
    if (target_ == "-") {
        direct_ = true;
        return;
    }
    std::string resolved;
    if (!hostos::ResolveOutput(target_, &resolved, &refused_)) return;
    target_ = resolved;
    std::error_code ec;
    // A device or pipe (/dev/null, a FIFO) is written as it is: renaming a
    // file over it would replace it.
    auto status = std::filesystem::status(hostos::NativePath(target_), ec);
    direct_ = !ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status);
}

OutputFile::~OutputFile() {
    if (stream_ && stream_ != stdout) std::fclose(stream_);
}

bool OutputFile::Prepare(std::string *error) {
    if (!refused_.empty()) {
        *error = refused_;
        return false;
    }
    if (prepared_ || direct_) return prepared_ = true;
    // The folder by name: "No such file or directory" alone does not say
    // which part is missing.
    const std::string folder = DirectoryOf(target_);
    std::error_code ec;
    if (!folder.empty() && !std::filesystem::is_directory(hostos::NativePath(folder), ec)) {
        *error = "cannot create: no folder " + folder.substr(0, folder.size() - 1) +
                 (std::filesystem::exists(hostos::NativePath(folder.substr(0, folder.size() - 1)), ec)
                      ? " (it is not a folder)"
                      : " (No such file or directory)");
        return false;
    }
    prepared_ = temp_.Create(DirectoryOf(target_), report_, error);
    return prepared_;
}

FILE *OutputFile::OpenStream(std::string *error) {
    if (target_ == "-") {
        hostos::SetBinaryMode(stdout);
        // Standard output may still be flushed at exit: its buffer lives
        // as long as the process.
        static char outStorage[kStreamBuffer + kStreamPage];
        std::setvbuf(stdout, PageAligned(outStorage), _IOFBF, kStreamBuffer);
        stream_ = stdout;
        return stream_;
    }
    if (!Prepare(error)) return nullptr;
    if (direct_) {
        stream_ = std::fopen(target_.c_str(), "wb");
        if (!stream_) *error = "cannot create: " + hostos::ErrnoText(errno);
    } else {
        stream_ = temp_.OpenStream(error);
    }
    if (stream_) buffer_.Install(stream_, kStreamBuffer);
    return stream_;
}

bool OutputFile::Commit(std::string *error) {
    // A write that failed earlier and went unseen leaves the stream's error
    // flag set even when the flush and close that follow succeed.
    if (target_ == "-") {
        errno = 0;
        if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
        *error = "write failed: " + hostos::WriteFailure(stdout, errno);
        return false;
    }
    if (stream_) {
        errno = 0;
        const bool failed = std::ferror(stream_) != 0 || std::fflush(stream_) != 0;
        const std::string why = failed ? hostos::WriteFailure(stream_, errno) : "";
        errno = 0;
        const bool closed = std::fclose(stream_) == 0;
        stream_ = nullptr;
        if (failed || !closed) {
            *error = "write failed: " + (failed ? why : hostos::WriteFailure(nullptr, errno));
            return false;
        }
    }
    if (direct_) return true;
    if (temp_.Keep(target_, durable_, error)) return true;
    *error = "cannot put the finished file in place: " + *error;
    return false;
}
