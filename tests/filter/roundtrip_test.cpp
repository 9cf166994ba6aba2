// fltSave then fltLoad gives the saved pixels back, for every depth,
// storage and orientation, at widths around the encoder's 127-sample limits.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/resource.h>

#include <csignal>
#endif

#include "platform/platform.h"
#include "sgiflt.h"
#include "support/conv_host.h"
#include "support/cpu_paths.h"
#include "support/memory_io.h"
#include "support/size_limit_cases.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr char kName[] = "round.sgi";

// Stretches of 1 to 300 equal samples mixed with noise, from a fixed seed.
std::vector<Bytes> MakeRows(int32_t w, int32_t h, int32_t n, uint32_t seed) {
    uint32_t state = seed * 2654435761u + 1;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    std::vector<Bytes> rows(static_cast<size_t>(h), Bytes(static_cast<size_t>(w * n)));
    for (int32_t j = 0; j < h; ++j) {
        for (int32_t c = 0; c < n; ++c) {
            int32_t k = 0;
            while (k < w) {
                const uint32_t r = next();
                const int32_t len = r % 3 == 0 ? 1 + static_cast<int32_t>(r >> 8) % 300 : 1;
                const uint8_t v = static_cast<uint8_t>(r >> 16);
                for (int32_t e = 0; e < len && k < w; ++e, ++k)
                    rows[static_cast<size_t>(j)][static_cast<size_t>(k * n + c)] = v;
            }
        }
    }
    return rows;
}

struct Loaded {
    std::vector<Bytes> rows;  // by file row index
    size_t rowBytes;
};

int32_t FLT_CDECL Sink(FltWord sinkArg, FltBitmap *, uint8_t *row, int32_t, int32_t rowIndex,
                       int32_t, FltWord) {
    auto *out = reinterpret_cast<Loaded *>(sinkArg);
    if (rowIndex < 0 || static_cast<size_t>(rowIndex) >= out->rows.size()) return -100;
    out->rows[static_cast<size_t>(rowIndex)].assign(row, row + out->rowBytes);
    return FLT_SUCCESS;
}

// Saves `rows` (n channels, h rows of w pixels) as `fileName` through the
// calling thread's file operations.
int32_t Save(const std::vector<Bytes> &rows, int32_t w, int32_t n, int32_t format,
             const std::string &fileName, int32_t orientation = 0) {
    flttest::ConvHost host(rows, static_cast<size_t>(w * n));
    FltBitmap bitmap{};
    bitmap.width = w;
    bitmap.height = static_cast<int32_t>(rows.size());
    bitmap.bitsPerPixel = 8 * n;
    bitmap.orientation = orientation;
    FltSaveRequest save{};
    save.fileName = fileName.c_str();
    save.bitmap = &bitmap;
    save.bitsPerPixel = 8 * n;
    save.format = format;
    host.Install(&save);
    return fltSave(&save);
}

void SavedPixelsLoadBack() {
    constexpr int32_t kHeight = 3;
    uint32_t seed = 1;
    for (int32_t n : {1, 3, 4}) {
        for (int32_t format : {FLT_FORMAT_SGI, FLT_FORMAT_SGI_RLE}) {
            for (int32_t orientation : {0, 2}) {
                for (int32_t w : {1, 2, 3, 127, 128, 129, 256, 1000}) {
                    SCOPED_TRACE("n " + std::to_string(n) + " format " + std::to_string(format) +
                                 " orientation " + std::to_string(orientation) + " width " +
                                 std::to_string(w));
                    const std::vector<Bytes> rows = MakeRows(w, kHeight, n, seed++);
                    flttest::MemoryIo io;
                    ASSERT_EQ(Save(rows, w, n, format, kName, orientation), FLT_SUCCESS);

                    FltBitmap bitmap{};
                    bitmap.width = w;
                    bitmap.height = kHeight;
                    bitmap.bitsPerPixel = 8 * n;
                    Loaded loaded{std::vector<Bytes>(kHeight), static_cast<size_t>(w * n)};
                    FltLoadRequest load{};
                    load.fileName = kName;
                    load.bitmap = &bitmap;
                    load.rowSink = Sink;
                    load.sinkArg = reinterpret_cast<FltWord>(&loaded);
                    const int32_t status = fltLoad(&load);
                    if (bitmap.palette != nullptr) plat::DeletePalette(bitmap.palette);
                    ASSERT_EQ(status, FLT_SUCCESS);
                    EXPECT_EQ(bitmap.orientation, 2);
                    for (int32_t j = 0; j < kHeight; ++j) {
                        const int32_t y = orientation == 2 ? j : kHeight - 1 - j;
                        EXPECT_EQ(loaded.rows[static_cast<size_t>(y)], rows[static_cast<size_t>(j)])
                            << "bitmap row " << j;
                    }
                }
            }
        }
    }
}

// On every processor path: the saver's packing and the loader's decoding
// and interleaving each have one body per path.
TEST(RoundTrip, SavedPixelsLoadBack) {
    flttest::OnEveryPath([] { SavedPixelsLoadBack(); });
}

Bytes ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string TempPath(const char *name) {
    std::random_device rd;
    return (std::filesystem::temp_directory_path() /
            ("sgiflt-" + std::to_string(rd()) + "-" + name))
        .string();
}

// Files written through the system's file operations hold exactly the bytes
// the in-memory table receives: big enough that the rows go out in many
// groups and the tables after them.
TEST(RoundTrip, FileOnDiskHoldsTheSameBytesAsTheMemoryTable) {
    constexpr int32_t kWidth = 700, kHeight = 300;
    const std::string path = TempPath("disk.sgi");
    for (int32_t n : {1, 3}) {
        for (int32_t format : {FLT_FORMAT_SGI, FLT_FORMAT_SGI_RLE}) {
            SCOPED_TRACE("n " + std::to_string(n) + " format " + std::to_string(format));
            const std::vector<Bytes> rows = MakeRows(kWidth, kHeight, n, static_cast<uint32_t>(77 + n));
            Bytes expected;
            {
                flttest::MemoryIo io;
                ASSERT_EQ(Save(rows, kWidth, n, format, kName), FLT_SUCCESS);
                expected = io.File(kName);
            }
            ASSERT_EQ(Save(rows, kWidth, n, format, path), FLT_SUCCESS);
            const Bytes file = ReadFile(path);
            EXPECT_EQ(file.size(), expected.size());
            EXPECT_TRUE(file == expected);
            std::filesystem::remove(path);
        }
    }
}

#if !defined(_WIN32)
// A file system that takes only part of the file fails the save, even when
// it refuses no more than the last byte.
TEST(RoundTrip, SaveOntoAFileSystemThatRefusesBytesFails) {
    const std::string path = TempPath("limited.sgi");
    const std::vector<Bytes> rows = MakeRows(700, 300, 3, 5);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    void (*oldSignal)(int) = signal(SIGXFSZ, SIG_IGN);
    for (int32_t format : {FLT_FORMAT_SGI, FLT_FORMAT_SGI_RLE}) {
        size_t size;
        {
            flttest::MemoryIo io;
            ASSERT_EQ(Save(rows, 700, 3, format, kName), FLT_SUCCESS);
            size = io.File(kName).size();
        }
        for (const size_t limit : {size_t{4000}, size / 2, size - 1}) {
            SCOPED_TRACE("limit " + std::to_string(limit) + " format " + std::to_string(format));
            struct rlimit low = old;
            low.rlim_cur = limit;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
            const int32_t status = Save(rows, 700, 3, format, path);
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
            EXPECT_EQ(status, FLT_ERR_FILE_WRITE);
            std::filesystem::remove(path);
        }
    }
    signal(SIGXFSZ, oldSignal);
}

// The same with the last bytes refused, in every layout: bytes the file
// operations hold back until a later call (or the close) must still fail
// the save.
TEST(RoundTrip, EverySaveWhoseLastBytesAreRefusedFails) {
    const std::vector<std::string> broken = sizelimit::RunAll(fltSave, TempPath("last-bytes.sgi"));
    EXPECT_TRUE(broken.empty()) << broken.size() << " cases, the first: " << broken[0];
}
#endif

}  // namespace
