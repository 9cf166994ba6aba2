// The hostile-file table through fltInfo and fltLoad on in-memory files:
// every case ends in one of the loader's statuses or in success, delivers at
// most the header's rows (each read whole here, so a short buffer shows under
// ASan and Valgrind) and closes its one handle. Run under Valgrind as well
// (hostile_files_valgrind).
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>

#include "support/hostile_cases.h"
#include "platform/platform.h"
#include "sgiflt.h"
#include "support/memory_io.h"

namespace {

using flttest::MemoryIo;
using hostile::Case;
using hostile::Expect;

constexpr char kName[] = "h.sgi";

struct Delivery {
    std::vector<int32_t> indices;
    std::vector<hostile::Bytes> rows;
    int32_t depth;  // bits per pixel as passed in: the row's bytes per pixel
    uint32_t mix = 0;
};

int32_t FLT_CDECL Sink(FltWord, FltBitmap *bitmap, uint8_t *row, int32_t, int32_t y, int32_t,
                       FltWord user) {
    auto *d = reinterpret_cast<Delivery *>(user);
    const size_t bytes = static_cast<size_t>(bitmap->width) * static_cast<size_t>(d->depth / 8);
    d->indices.push_back(y);
    d->rows.emplace_back(row, row + bytes);
    // Branch on every byte, so an uninitialised one shows under Valgrind.
    for (size_t i = 0; i < bytes; ++i)
        if (row[i] & 1) ++d->mix;
    return FLT_SUCCESS;
}

TEST(HostileFiles, LoadEndsInAStatusWithBoundedRows) {
    const std::set<int32_t> statuses = {FLT_SUCCESS, FLT_ERR_NO_MEMORY, FLT_ERR_FILE_READ,
                                        FLT_ERR_FILE_FORMAT, FLT_ERR_BITS_PER_PIXEL};
    std::map<int32_t, long> seen;
    const std::vector<Case> cases = hostile::AllCases();
    for (const Case &c : cases) {
        MemoryIo io;
        io.SetFile(kName, c.file);
        FltBitmap bitmap{};
        bitmap.width = c.width;
        bitmap.height = c.height;
        bitmap.bitsPerPixel = c.bitsPerPixel;
        Delivery d;
        d.depth = c.bitsPerPixel;
        FltLoadRequest request{};
        request.fileName = kName;
        request.bitmap = &bitmap;
        request.rowSink = Sink;
        request.userData = reinterpret_cast<FltWord>(&d);
        const int32_t status = fltLoad(&request);
        ++seen[status];
        if (bitmap.palette != nullptr) plat::DeletePalette(bitmap.palette);

        EXPECT_EQ(statuses.count(status), 1u) << c.name << ": status " << status;
        EXPECT_EQ(io.OpenHandles(), 0) << c.name;
        EXPECT_EQ(io.DoubleCloses(), 0) << c.name;
        // Top row first, one step down each time, never more than the header says.
        const int32_t h = bitmap.height;
        EXPECT_LE(static_cast<int64_t>(d.rows.size()), h > 0 ? h : 0) << c.name;
        for (size_t i = 0; i < d.indices.size(); ++i)
            EXPECT_EQ(d.indices[i], h - 1 - static_cast<int32_t>(i)) << c.name;
        if (status == FLT_SUCCESS) {
            EXPECT_EQ(static_cast<int64_t>(d.rows.size()), h > 0 ? h : 0) << c.name;
        }

        if (c.expect == Expect::kAnyStatus) continue;
        EXPECT_EQ(status, hostile::StatusFor(c.expect)) << c.name;
        if (c.expect == Expect::kRefused) {
            EXPECT_TRUE(d.rows.empty()) << c.name;
            EXPECT_EQ(bitmap.width, hostile::kW) << c.name;
            EXPECT_EQ(bitmap.height, hostile::kH) << c.name;
            EXPECT_EQ(bitmap.bitsPerPixel, 8 * c.zsize) << c.name;
        }
        if (c.expect == Expect::kBadDepth) {
            EXPECT_EQ(bitmap.width, c.width) << c.name;
            EXPECT_EQ(io.Calls(flttest::IoOp::kOpen), 0) << c.name;
        }
        for (size_t i = 0; i < d.rows.size(); ++i)
            EXPECT_EQ(d.rows[i], hostile::PixelRow(d.indices[i], c.zsize, c.bitsPerPixel / 8))
                << c.name << " row " << d.indices[i];
    }
    std::printf("[figures] hostile_files cases=%zu", cases.size());
    for (const auto &[status, n] : seen) std::printf(" status%d=%ld", status, n);
    std::printf("\n");
}

TEST(HostileFiles, ProbeAnswersOrRefuses) {
    for (const Case &c : hostile::AllCases()) {
        MemoryIo io;
        io.SetFile(kName, c.file);
        FltFileInfo info{};
        FltProbeRequest request{};
        request.file = io.OpenForHost(kName);
        request.info = &info;
        plat::HeapFailNth(0);  // restarts the allocation count
        const int32_t status = fltInfo(&request);
        EXPECT_EQ(plat::HeapAllocCount(), 0) << c.name;  // the probe allocates nothing
        if (c.file.size() < 512) {
            EXPECT_EQ(status, 0) << c.name;
        } else {
            EXPECT_TRUE(status == FLT_SUCCESS || status == FLT_ERR_FILE_FORMAT) << c.name << ": " << status;
        }
        EXPECT_EQ(io.Calls(flttest::IoOp::kClose), 0) << c.name;  // the host's file stays open
        EXPECT_EQ(io.Calls(flttest::IoOp::kRead), 1) << c.name;   // the header, nothing more
    }
}

}  // namespace
