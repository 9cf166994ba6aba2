// The least work a whole-process job can do, timed beside flthost: read the
// input once, write the output's bytes once as a new file renamed over the
// old one (as flthost writes its outputs), and for a save also make the
// row copies a host makes (every bitmap row converted once per channel,
// from the picture mapped whole: no read calls at all).
// Linked statically, so its start-up is the least a program's is.
//   floor IN OUT OUT_BYTES [ROW_BYTES COPIES]
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int Fail(const char *what) {
    std::perror(what);
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4 && argc != 6) {
        std::fprintf(stderr, "usage: floor IN OUT OUT_BYTES [ROW_BYTES COPIES]\n");
        return 2;
    }
    const long long outBytes = std::atoll(argv[3]);
    const size_t rowBytes = argc == 6 ? static_cast<size_t>(std::atoll(argv[4])) : 0;
    const long long copies = argc == 6 ? std::atoll(argv[5]) : 0;

    const int in = ::open(argv[1], O_RDONLY);
    struct stat st {};
    if (in < 0 || ::fstat(in, &st) != 0) return Fail(argv[1]);
    const size_t size = static_cast<size_t>(st.st_size);
    std::vector<char> block(1 << 20);
    unsigned sum = 0;
    if (rowBytes == 0) {
        // A load streams: one buffer, read into again and again.
        for (ssize_t n; (n = ::read(in, block.data(), block.size())) != 0;) {
            if (n < 0) return Fail(argv[1]);
            sum += static_cast<unsigned char>(block[0]);
        }
    } else if (rowBytes <= size) {
        const char *picture = static_cast<const char *>(::mmap(nullptr, size, PROT_READ, MAP_SHARED, in, 0));
        if (picture == MAP_FAILED) return Fail(argv[1]);
        // The host's conversions: row after row of the picture, in a row buffer.
        std::vector<char> row(rowBytes);
        const size_t rows = size / rowBytes;
        for (long long i = 0; i < copies; ++i) {
            std::memcpy(row.data(), picture + static_cast<size_t>(i) % rows * rowBytes, rowBytes);
            sum += static_cast<unsigned char>(row[static_cast<size_t>(i) % rowBytes]);
        }
    }
    ::close(in);

    const std::string temporary = std::string(argv[2]) + ".floor-" + std::to_string(::getpid());
    const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (out < 0) return Fail(temporary.c_str());
    std::memset(block.data(), static_cast<int>(sum), block.size());
    for (long long left = outBytes; left > 0;) {
        const size_t n = left < static_cast<long long>(block.size()) ? static_cast<size_t>(left) : block.size();
        if (::write(out, block.data(), n) != static_cast<ssize_t>(n)) return Fail(temporary.c_str());
        left -= static_cast<long long>(n);
    }
    if (::close(out) != 0) return Fail(temporary.c_str());
    if (std::rename(temporary.c_str(), argv[2]) != 0) return Fail(argv[2]);
    return 0;
}
