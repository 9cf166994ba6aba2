// Writes a benchmark picture as PAM, so every peer reads the same input:
//   make_picture photo|flat|noisy WIDTH HEIGHT CHANNELS OUT.pam
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pictures.h"

// Checks the arguments, writes the PAM header, then generates and writes one row at a time, so
// memory use stays at a single row whatever the height. Bad arguments return 2 and file errors
// return 1.
int main(int argc, char **argv) {
    benchpic::Kind kind;
    if (argc != 6 || !benchpic::KindNamed(argv[1], &kind)) {
        std::fprintf(stderr, "usage: make_picture photo|flat|noisy WIDTH HEIGHT CHANNELS OUT.pam\n");
        return 2;
    }
    const int32_t w = std::atoi(argv[2]), h = std::atoi(argv[3]), n = std::atoi(argv[4]);
    if (w < 1 || h < 1 || (n != 1 && n != 3 && n != 4)) {
        std::fprintf(stderr, "make_picture: bad geometry\n");
        return 2;
    }
    benchpic::Picture picture(kind, w, h, n);
    FILE *out = std::fopen(argv[5], "wb");
    if (!out) {
        std::perror(argv[5]);
        return 1;
    }
    // Indexed by channel count minus one. The empty entry stands for two channels, which the
    // geometry check has already refused.
    static const char *const kTupleType[] = {"GRAYSCALE", "", "RGB", "RGB_ALPHA"};
    std::fprintf(out, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n", w, h, n,
                 kTupleType[n - 1]);
    std::vector<uint8_t> row(static_cast<size_t>(w) * static_cast<size_t>(n));
    for (int32_t y = 0; y < h; ++y) {
        picture.Row(y, row.data());
        if (std::fwrite(row.data(), 1, row.size(), out) != row.size()) {
            std::perror(argv[5]);
            return 1;
        }
    }
    // Closing flushes buffered bytes, so a late write error still shows in the exit code.
    return std::fclose(out) == 0 ? 0 : 1;
}
