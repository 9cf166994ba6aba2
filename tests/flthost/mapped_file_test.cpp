// flthost's mapped views of an input: copies hold the file's bytes, a range
// past the end has no view, and a copy from pages that another program cut
// away fails instead of killing the process (SIGBUS on POSIX, an exception
// on Windows), while a cut inside a page (read as zeros, no fault) shows
// once the rows are read.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "mapped_file.h"
#include "support/cut_file.h"

namespace {

using hostos::MappedFile;
using Bytes = std::vector<uint8_t>;

std::string TempFile(const Bytes &bytes) {
    std::random_device rd;
    const std::string path =
        (std::filesystem::temp_directory_path() / ("sgiflt-mapped-" + std::to_string(rd()))).string();
    FILE *f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f) {
        EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        std::fclose(f);
    }
    return path;
}

// Removes the file however the test ends.
struct Removed {
    std::string path;
    ~Removed() { std::remove(path.c_str()); }
};

TEST(MappedFile, CopiesTheBytesAndSurvivesACut) {
    Bytes file(3 * 65536);
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 7 + i / 251);
    const Removed temp{TempFile(file)};
    const std::string &path = temp.path;
    MappedFile mapped;
    ASSERT_TRUE(mapped.Open(path));
    EXPECT_EQ(mapped.size(), file.size());
    Bytes out(1000);
    ASSERT_EQ(mapped.Copy(70000, out.size(), out.data()), MappedFile::Copied::kAll);
    EXPECT_EQ(out, Bytes(file.begin() + 70000, file.begin() + 71000));
    EXPECT_EQ(mapped.Copy(file.size() - 10, 11, out.data()), MappedFile::Copied::kNoView);
    EXPECT_TRUE(mapped.StillHoldsCopies());
    // The cut comes from another process: Windows refuses to cut a mapped
    // file for a program of its own, not for a Linux one under Wine or a
    // writer on a network share.
    if (flttest::NativePath(path).empty()) GTEST_SKIP() << "no native program to cut the file";
    // A cut inside the page of a row: the copy reads zeros past the new end
    // and cannot tell; the file's length can.
    ASSERT_TRUE(flttest::CutFromAnotherProcess(path, 70500));
    ASSERT_EQ(mapped.Copy(70000, out.size(), out.data()), MappedFile::Copied::kAll);
    EXPECT_EQ(out[600], 0) << "zeros where the file lost its bytes";
    EXPECT_FALSE(mapped.StillHoldsCopies());
    // The first page stays; the rest is gone.
    ASSERT_TRUE(flttest::CutFromAnotherProcess(path, 4096));
    EXPECT_EQ(mapped.Copy(70000, out.size(), out.data()), MappedFile::Copied::kCut);
    ASSERT_EQ(mapped.Copy(100, out.size(), out.data()), MappedFile::Copied::kAll);
    EXPECT_EQ(out, Bytes(file.begin() + 100, file.begin() + 1100));
    EXPECT_EQ(mapped.Copy(70000, out.size(), out.data()), MappedFile::Copied::kCut) << "a second cut copy";
}

TEST(MappedFile, NothingIsMappedWhenViewsAreOff) {
    const Removed temp{TempFile(Bytes(8192, 1))};
#if defined(_WIN32)
    _putenv_s("FLTHOST_VIEW_BYTES", "0");
#else
    setenv("FLTHOST_VIEW_BYTES", "0", 1);
#endif
    MappedFile none;
    EXPECT_FALSE(none.Open(temp.path)) << "FLTHOST_VIEW_BYTES=0 maps nothing";
#if defined(_WIN32)
    _putenv_s("FLTHOST_VIEW_BYTES", "");
#else
    unsetenv("FLTHOST_VIEW_BYTES");
#endif
}

}  // namespace
