#include "output_file.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "host_os.h"

namespace {

std::atomic<unsigned> gTempCounter{0};

// Output goes out in blocks of this size (see stream_buffer.h).
constexpr size_t kStreamBuffer = 256 * 1024;

// ".NAME.flthost-PID-N" in the target's own directory, so the final rename
// never crosses file systems.
std::string TempNameFor(const std::string &target) {
    size_t slash = target.find_last_of("/\\");
    std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    return dir + "." + name + ".flthost-" + std::to_string(hostos::ProcessId()) + "-" +
           std::to_string(gTempCounter.fetch_add(1));
}

}  // namespace

OutputFile::OutputFile(std::string target) : target_(std::move(target)) {
    // A device or pipe (/dev/null, a FIFO) is written as it is: renaming a
    // file over it would replace it.
    std::error_code ec;
    auto status = std::filesystem::status(hostos::NativePath(target_), ec);
    direct_ = target_ == "-" ||
              (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status));
    temp_ = direct_ ? target_ : TempNameFor(target_);
}

OutputFile::~OutputFile() {
    if (target_ == "-") return;
    if (stream_) std::fclose(stream_);
    if (!committed_ && !direct_) std::remove(temp_.c_str());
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
    stream_ = std::fopen(temp_.c_str(), "wb");
    if (!stream_) {
        *error = "cannot create: " + hostos::ErrnoText(errno);
        return nullptr;
    }
    buffer_.Install(stream_, kStreamBuffer);
    return stream_;
}

bool OutputFile::Commit(std::string *error) {
    if (target_ == "-") {
        committed_ = std::fflush(stdout) == 0;
        if (!committed_) *error = "write failed: " + hostos::ErrnoText(errno);
        return committed_;
    }
    if (stream_) {
        int closed = std::fclose(stream_);
        stream_ = nullptr;
        if (closed != 0) {
            *error = "write failed: " + hostos::ErrnoText(errno);
            return false;
        }
    }
    if (direct_) return committed_ = true;
    committed_ = hostos::MoveIntoPlace(temp_, target_, error);
    if (!committed_) *error = "cannot rename the finished file into place: " + *error;
    return committed_;
}
