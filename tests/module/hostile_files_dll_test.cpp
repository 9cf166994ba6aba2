// The hostile-file table once more, as a host meets it: real files loaded
// through the built module (sgiflt.dll under Wine, libsgiflt.so natively)
// with its own file operations. Every case must end in a status with at most
// the header's rows, never a crash; the rows of a firm case are the file's.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "support/built_module.h"
#include "support/hostile_cases.h"
#include "support/load_request.h"

namespace {

struct Delivery {
    int32_t depth;
    const hostile::Case *firm;  // rows to compare, or null
    int32_t last = INT32_MAX;
    long wrong = 0;
    long rows = 0;
    bool ordered = true;
    uint32_t mix = 0;
};

int32_t FLT_CDECL Sink(FltWord, FltBitmap *bitmap, uint8_t *row, int32_t, int32_t y, int32_t, FltWord user) {
    auto *d = reinterpret_cast<Delivery *>(user);
    d->ordered = d->ordered && y < d->last && y >= 0;
    d->last = y;
    ++d->rows;
    const size_t bytes = static_cast<size_t>(bitmap->width) * static_cast<size_t>(d->depth / 8);
    for (size_t i = 0; i < bytes; ++i) d->mix += row[i];
    if (d->firm && hostile::Bytes(row, row + bytes) != hostile::PixelRow(y, d->firm->zsize, d->depth / 8))
        ++d->wrong;
    return FLT_SUCCESS;
}

TEST(HostileFilesModule, EveryCaseEndsInAStatus) {
    flttest::BuiltModule module;
    ASSERT_NE(module.handle, nullptr);
    const flttest::LoadFn load = module.Load();
    ASSERT_NE(load, nullptr);
    const std::set<int32_t> statuses = {FLT_SUCCESS, FLT_ERR_NO_MEMORY, FLT_ERR_FILE_READ,
                                        FLT_ERR_FILE_FORMAT, FLT_ERR_BITS_PER_PIXEL};
    const std::string path =
        (std::filesystem::temp_directory_path() / "sgiflt-hostile-module.sgi").string();
    long tried = 0;
    for (const hostile::Case &c : hostile::AllCases()) {
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char *>(c.file.data()), static_cast<std::streamsize>(c.file.size()));
            ASSERT_TRUE(out.good()) << c.name;
        }
        const bool firm = c.expect == hostile::Expect::kSuccess || c.expect == hostile::Expect::kReadError;
        Delivery d{c.bitsPerPixel, firm ? &c : nullptr};
        FltBitmap bitmap;
        FltLoadRequest request = flttest::LoadRequest(path.c_str(), &bitmap, c.width, c.height, c.bitsPerPixel, Sink, &d);
        const int32_t status = load(&request);
        ++tried;
        EXPECT_EQ(statuses.count(status), 1u) << c.name << ": status " << status;
        EXPECT_TRUE(d.ordered) << c.name;
        EXPECT_LE(d.rows, bitmap.height > 0 ? bitmap.height : 0) << c.name;
        if (c.expect != hostile::Expect::kAnyStatus) {
            EXPECT_EQ(status, hostile::StatusFor(c.expect)) << c.name;
        }
        EXPECT_EQ(d.wrong, 0) << c.name << ": rows unlike the file's";
        if (c.expect == hostile::Expect::kRefused) {
            EXPECT_EQ(d.rows, 0) << c.name;
        }
        // The palette is the host's; this host does not keep it.
        module.FreePalette(bitmap.palette);
        // The module's handle is closed: the file can be replaced at once.
        ASSERT_TRUE(std::filesystem::remove(path)) << c.name;
    }
    std::printf("[figures] hostile_files_module cases=%ld\n", tried);
}

}  // namespace
