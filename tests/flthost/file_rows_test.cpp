// flthost's reads of a binary raster's rows at their offsets: every row in
// any order whatever the block holds, a file shorter than its rows failing
// at the row it lacks, and one that another program cuts between passes
// failing with its own words.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "file_rows.h"
#include "support/cut_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kOffset = 13;  // a header before the rows
constexpr size_t kRowBytes = 7;
constexpr int32_t kRows = 50;

// A file of kOffset header bytes and then `rows` rows (the last one
// `partial` bytes short), removed however the test ends.
struct RowFile {
    std::string path;
    Bytes bytes;
    FILE *file = nullptr;
    RowFile(int32_t rows, size_t partial = 0) {
        std::random_device rd;
        const std::string name = "sgiflt-rows-" + std::to_string(rd());
        path = (std::filesystem::temp_directory_path() / name).string();
        bytes.resize(kOffset + static_cast<size_t>(rows) * kRowBytes - partial);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
        FILE *out = std::fopen(path.c_str(), "wb");
        EXPECT_NE(out, nullptr);
        if (out) {
            EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
            std::fclose(out);
        }
        file = std::fopen(path.c_str(), "rb");
        EXPECT_NE(file, nullptr);
    }
    ~RowFile() {
        if (file) std::fclose(file);
        std::remove(path.c_str());
    }
    Bytes Row(int32_t index) const {
        const size_t at = kOffset + static_cast<size_t>(index) * kRowBytes;
        return Bytes(bytes.begin() + static_cast<ptrdiff_t>(at),
                     bytes.begin() + static_cast<ptrdiff_t>(at + kRowBytes));
    }
};

Bytes Got(const uint8_t *row) { return row ? Bytes(row, row + kRowBytes) : Bytes(); }

TEST(FileRows, GivesEveryRowInAnyOrder) {
    const RowFile file(kRows);
    ASSERT_NE(file.file, nullptr);
    std::vector<int32_t> order;
    for (int pass = 0; pass < 2; ++pass)
        for (int32_t y = 0; y < kRows; ++y) order.push_back(y);
    for (int32_t y = kRows - 1; y >= 0; --y) order.push_back(y);
    std::vector<int32_t> shuffled(order.begin(), order.begin() + kRows);
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
    order.insert(order.end(), shuffled.begin(), shuffled.end());
    // One row, three, a block that the rows do not fill evenly, more than
    // the file.
    for (size_t block : {size_t{1}, 3 * kRowBytes, size_t{64}, size_t{1} << 20}) {
        SCOPED_TRACE(block);
        FileRows rows;
        std::string error;
        ASSERT_TRUE(rows.Open(file.file, kOffset, kRowBytes, kRows, &error, block)) << error;
        for (int32_t y : order) {
            ASSERT_EQ(Got(rows.Row(y, &error)), file.Row(y)) << "row " << y << ": " << error;
        }
    }
}

TEST(FileRows, AShortFileFailsAtTheRowItLacks) {
    for (size_t partial : {size_t{0}, size_t{1}, kRowBytes - 1}) {
        SCOPED_TRACE(partial);
        // 30 rows whole, then `partial` bytes short of the 31st (none: the
        // file ends after 30 rows).
        const RowFile file(31, partial ? partial : kRowBytes);
        ASSERT_NE(file.file, nullptr);
        FileRows rows;
        std::string error;
        ASSERT_TRUE(rows.Open(file.file, kOffset, kRowBytes, kRows, &error, 4 * kRowBytes));
        for (int32_t y = 0; y < 30; ++y) ASSERT_EQ(Got(rows.Row(y, &error)), file.Row(y)) << y;
        for (int32_t y : {30, 31, kRows - 1}) {
            error.clear();
            EXPECT_EQ(rows.Row(y, &error), nullptr) << y;
            EXPECT_EQ(error, "the file ends before its last row");
        }
        EXPECT_EQ(Got(rows.Row(29, &error)), file.Row(29)) << "an earlier row after the failure";
    }
}

TEST(FileRows, AFileCutBetweenPassesFailsItsNextPass) {
    const RowFile file(kRows);
    ASSERT_NE(file.file, nullptr);
    FileRows rows;
    std::string error;
    ASSERT_TRUE(rows.Open(file.file, kOffset, kRowBytes, kRows, &error, 3 * kRowBytes));
    for (int32_t y = 0; y < kRows; ++y) ASSERT_NE(rows.Row(y, &error), nullptr) << error;
    // The cut comes from another process, as from a program the system's
    // sharing does not stop (a Linux program under Wine).
    if (flttest::NativePath(file.path).empty()) GTEST_SKIP() << "no native program to cut the file";
    ASSERT_TRUE(flttest::CutFromAnotherProcess(file.path, kOffset + 20 * kRowBytes + 3));
    for (int32_t y = 0; y < 20; ++y) ASSERT_EQ(Got(rows.Row(y, &error)), file.Row(y)) << y;
    EXPECT_EQ(rows.Row(20, &error), nullptr);
    EXPECT_EQ(error, "the file was cut short while it was read");
}

}  // namespace
