// Every way out of a load or a save, reached by failing each heap allocation,
// each open, read, write and seek in turn (and making each read, write and
// seek come back short), until the operation runs through. Each run must give
// the failure's status, deliver or write only correct data, close every
// handle it opened exactly once and end the host's conversion exactly once;
// under LeakSanitizer the same loops prove that every buffer is released.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "filter/palette.h"
#include "platform/platform.h"
#include "sgiflt.h"
#include "support/conv_host.h"
#include "support/memory_io.h"
#include "support/sgi_fixture.h"

namespace {

using flttest::Bytes;
using flttest::ConvHost;
using flttest::ConvKind;
using flttest::IoFault;
using flttest::IoOp;
using flttest::MemoryIo;

constexpr char kName[] = "f.sgi";
constexpr int32_t kW = 5;
constexpr int32_t kH = 3;
// A loop that has not run through by then has lost its way.
constexpr long kMaxFaults = 200;

long gInjected = 0;
long gUnseen = 0;  // faults in operations whose result is not examined

struct Shape {
    const char *name;
    int32_t channels;  // as loaded and saved
    bool rle;
    int32_t planes = 0;  // the file's, when not `channels`
    int32_t Planes() const { return planes != 0 ? planes : channels; }
};

void PrintTo(const Shape &s, std::ostream *os) { *os << s.name; }

const Shape kShapes[] = {
    {"gray_verbatim", 1, false}, {"gray_rle", 1, true},  {"rgb_verbatim", 3, false},
    {"rgb_rle", 3, true},        {"rgba_verbatim", 4, false}, {"rgba_rle", 4, true},
};

// Loads only: files whose planes a pixel does not hold one to one.
const Shape kPlaneShapes[] = {
    {"gray_alpha_verbatim_as_rgba", 4, false, 2}, {"gray_alpha_rle_as_rgba", 4, true, 2},
    {"gray_alpha_rle_as_gray", 1, true, 2},       {"five_planes_rle_as_rgb", 3, true, 5},
};

Bytes Planar(const Shape &s) { return flttest::PatternPlanar(kW, kH, s.Planes()); }

Bytes FileOf(const Shape &s) {
    const auto fields = flttest::SgiFields(kW, kH, s.Planes(), s.rle);
    return s.rle ? flttest::SgiRle(fields, Planar(s)) : flttest::SgiVerbatim(fields, Planar(s));
}

void ExpectHandlesClosedOnce(const MemoryIo &io) {
    EXPECT_EQ(io.OpenHandles(), 0);
    EXPECT_EQ(io.DoubleCloses(), 0);
}

// ---- Loads ---------------------------------------------------------------

struct LoadRun {
    int32_t status = 0;
    std::vector<int32_t> indices;
    std::vector<Bytes> rows;
    FltPalette palette = nullptr;
    long stopAt = 0;  // the sink returns -3 on this call (1 = first)
    int32_t depth = 0;  // as asked: the descriptor afterwards tells the file's
};

int32_t FLT_CDECL RecordRow(FltWord, FltBitmap *bitmap, uint8_t *row, int32_t, int32_t y, int32_t,
                            FltWord user) {
    auto *run = reinterpret_cast<LoadRun *>(user);
    const size_t bytes = static_cast<size_t>(bitmap->width * (run->depth / 8));
    run->indices.push_back(y);
    run->rows.emplace_back(row, row + bytes);
    return static_cast<long>(run->rows.size()) == run->stopAt ? -3 : FLT_SUCCESS;
}

LoadRun Load(const Shape &s, long stopAt = 0, const char *name = kName) {
    FltBitmap bitmap{};
    bitmap.width = kW;
    bitmap.height = kH;
    bitmap.bitsPerPixel = 8 * s.channels;
    LoadRun run;
    run.stopAt = stopAt;
    run.depth = bitmap.bitsPerPixel;
    FltLoadRequest request{};
    request.fileName = name;
    request.bitmap = &bitmap;
    request.rowSink = RecordRow;
    request.userData = reinterpret_cast<FltWord>(&run);
    run.status = fltLoad(&request);
    run.palette = bitmap.palette;
    return run;
}

// Rows handed over before a failure are the file's top rows, each complete.
void ExpectDeliveredRowsCorrect(const Shape &s, const LoadRun &run) {
    const Bytes planar = Planar(s);
    for (size_t i = 0; i < run.rows.size(); ++i) {
        const int32_t y = kH - 1 - static_cast<int32_t>(i);
        ASSERT_EQ(run.indices[i], y);
        EXPECT_EQ(run.rows[i], flttest::PlanesRow(planar, kW, kH, flttest::LoadedPlanes(s.Planes(), s.channels), y))
            << "row " << y;
    }
}

void Release(LoadRun &run) {
    if (run.palette != nullptr) plat::DeletePalette(run.palette);
    run.palette = nullptr;
}

// Allocations the gray palette takes; an 8-bit load makes it first of all.
long PaletteAllocations() {
    plat::HeapFailNth(0);
    FltPalette palette = FltGrayPalette(8);
    const long n = plat::HeapAllocCount();
    if (palette != nullptr) plat::DeletePalette(palette);
    return n;
}

// Loads run over both lists of shapes, saves over kShapes.
class LoadFaultInjection : public ::testing::TestWithParam<Shape> {};
class SaveFaultInjection : public ::testing::TestWithParam<Shape> {};

TEST_P(LoadFaultInjection, LoadSurvivesEveryAllocationFailure) {
    const Shape &s = GetParam();
    const long paletteAllocs = s.channels == 1 ? PaletteAllocations() : 0;
    for (long nth = 1; nth < kMaxFaults; ++nth) {
        MemoryIo io;  // before the switch: the thread's context is made here
        io.SetFile(kName, FileOf(s));
        plat::HeapFailNth(nth);
        LoadRun run = Load(s);
        const long allocs = plat::HeapAllocCount();
        plat::HeapFailNth(0);
        ExpectHandlesClosedOnce(io);
        ExpectDeliveredRowsCorrect(s, run);
        if (nth > allocs) {
            EXPECT_EQ(run.status, FLT_SUCCESS);
            EXPECT_EQ(run.rows.size(), static_cast<size_t>(kH));
            Release(run);
            return;
        }
        ++gInjected;
        SCOPED_TRACE("allocation " + std::to_string(nth));
        if (nth <= paletteAllocs) {
            // No palette is no failure of the load.
            EXPECT_EQ(run.status, FLT_SUCCESS);
            EXPECT_EQ(run.palette, nullptr);
        } else {
            EXPECT_EQ(run.status, FLT_ERR_NO_MEMORY);
            EXPECT_TRUE(run.rows.empty());  // every buffer is taken before the first row
        }
        Release(run);
    }
    FAIL() << "the load never ran through";
}

struct IoCase {
    const char *name;
    IoOp op;
    bool shortResult;
    int32_t expected;
};

TEST_P(LoadFaultInjection, LoadSurvivesEveryFailedOrShortFileOperation) {
    const Shape &s = GetParam();
    // A seek is checked by where it lands: a wrong position would read
    // wrong samples under a success status.
    const IoCase cases[] = {
        {"open fails", IoOp::kOpen, false, FLT_ERR_FILE_OPEN},
        {"read fails", IoOp::kRead, false, FLT_ERR_FILE_READ},
        {"read short", IoOp::kRead, true, FLT_ERR_FILE_READ},
        {"seek fails", IoOp::kSeek, false, FLT_ERR_FILE_READ},
        {"seek lands off", IoOp::kSeek, true, FLT_ERR_FILE_READ},
    };
    for (const IoCase &c : cases) {
        SCOPED_TRACE(c.name);
        long nth = 1;
        for (; nth < kMaxFaults; ++nth) {
            MemoryIo io;
            io.SetFile(kName, FileOf(s));
            io.Arm(IoFault{c.op, nth, c.shortResult});
            LoadRun run = Load(s);
            ExpectHandlesClosedOnce(io);
            ExpectDeliveredRowsCorrect(s, run);
            Release(run);
            if (io.Calls(c.op) < nth) {
                EXPECT_EQ(run.status, FLT_SUCCESS);
                EXPECT_EQ(run.rows.size(), static_cast<size_t>(kH));
                break;
            }
            ++gInjected;
            EXPECT_EQ(run.status, c.expected) << "call " << nth;
            EXPECT_LT(run.rows.size(), static_cast<size_t>(kH)) << "call " << nth;
        }
        EXPECT_LT(nth, kMaxFaults);
    }
}

TEST_P(LoadFaultInjection, LoadStoppedBySinkAtEveryRow) {
    const Shape &s = GetParam();
    for (long stop = 1; stop <= kH; ++stop) {
        MemoryIo io;
        io.SetFile(kName, FileOf(s));
        LoadRun run = Load(s, stop);
        ++gInjected;
        EXPECT_EQ(run.status, -3);
        EXPECT_EQ(run.rows.size(), static_cast<size_t>(stop));
        ExpectDeliveredRowsCorrect(s, run);
        ExpectHandlesClosedOnce(io);
        Release(run);
    }
}

// ---- Saves ---------------------------------------------------------------

std::vector<Bytes> BitmapRows(const Shape &s) {
    // Bitmap row j is file row j (orientation 2).
    std::vector<Bytes> rows;
    for (int32_t j = 0; j < kH; ++j)
        rows.push_back(flttest::InterleavedRow(Planar(s), kW, kH, s.channels, j));
    return rows;
}

struct SaveRun {
    int32_t status;
    Bytes file;
    bool created;
};

// The request of a save of the shape's bitmap to `name`.
FltSaveRequest SaveRequest(const Shape &s, FltBitmap &bitmap, ConvHost &host, const char *name) {
    bitmap.width = kW;
    bitmap.height = kH;
    bitmap.bitsPerPixel = 8 * s.channels;
    bitmap.orientation = 2;
    FltSaveRequest request{};
    request.fileName = name;
    request.bitmap = &bitmap;
    request.bitsPerPixel = 8 * s.channels;
    request.format = s.rle ? FLT_FORMAT_SGI_RLE : FLT_FORMAT_SGI;
    host.Install(&request);
    return request;
}

SaveRun Save(const Shape &s, MemoryIo &io, ConvHost &host) {
    FltBitmap bitmap{};
    FltSaveRequest request = SaveRequest(s, bitmap, host, kName);
    SaveRun run{fltSave(&request), {}, io.HasFile(kName)};
    run.file = io.File(kName);
    return run;
}

// FltConvStart first, FltConvEnd exactly once and last of the host's calls.
void ExpectConversionBracketed(const ConvHost &host) {
    ASSERT_FALSE(host.Calls().empty());
    EXPECT_EQ(host.Calls().front().kind, ConvKind::kStart);
    EXPECT_EQ(host.Count(ConvKind::kStart), 1);
    EXPECT_EQ(host.Count(ConvKind::kEnd), 1);
    EXPECT_EQ(host.Calls().back().kind, ConvKind::kEnd);
}

Bytes CleanSave(const Shape &s) {
    MemoryIo io;
    ConvHost host(BitmapRows(s), static_cast<size_t>(kW * s.channels));
    const SaveRun run = Save(s, io, host);
    EXPECT_EQ(run.status, FLT_SUCCESS);
    return run.file;
}

// A file that a faulty run still called a success must load back to the
// bitmap's pixels.
void ExpectLoadsBack(const Shape &s, const Bytes &file) {
    MemoryIo io;
    io.SetFile(kName, file);
    LoadRun run = Load(s);
    EXPECT_EQ(run.status, FLT_SUCCESS);
    EXPECT_EQ(run.rows.size(), static_cast<size_t>(kH));
    ExpectDeliveredRowsCorrect(s, run);
    Release(run);
}

TEST_P(SaveFaultInjection, SaveSurvivesEveryAllocationFailure) {
    const Shape &s = GetParam();
    const Bytes reference = CleanSave(s);
    for (long nth = 1; nth < kMaxFaults; ++nth) {
        MemoryIo io;
        ConvHost host(BitmapRows(s), static_cast<size_t>(kW * s.channels));
        plat::HeapFailNth(nth);
        const SaveRun run = Save(s, io, host);
        const long allocs = plat::HeapAllocCount();
        plat::HeapFailNth(0);
        SCOPED_TRACE("allocation " + std::to_string(nth));
        ExpectHandlesClosedOnce(io);
        ExpectConversionBracketed(host);
        if (nth > allocs) {
            EXPECT_EQ(run.status, FLT_SUCCESS);
            EXPECT_EQ(run.file, reference);
            return;
        }
        ++gInjected;
        EXPECT_EQ(run.status, FLT_ERR_NO_MEMORY);
        EXPECT_TRUE(run.created);  // a failed save leaves its partial file
    }
    FAIL() << "the save never ran through";
}

// The same through the system's files, where the file layer's own records
// and buffers come from the module heap too: a record that cannot be made
// fails the open, a buffer that cannot be had leaves the file read or
// written directly, and nothing else changes.
TEST_P(SaveFaultInjection, RealFilesSurviveEveryAllocationFailure) {
    const Shape &s = GetParam();
    const std::string path = flttest::TempFilePath(std::string("fault-") + s.name + ".sgi");
    const Bytes reference = CleanSave(s);
    const long paletteAllocs = s.channels == 1 ? PaletteAllocations() : 0;
    bool loadOpenFailed = false, saveCreateFailed = false, loadDone = false, saveDone = false;
    for (long nth = 1; nth < kMaxFaults && !(loadDone && saveDone); ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth));
        if (!loadDone) {
            ASSERT_TRUE(flttest::WriteFileBytes(path, FileOf(s)));
            FltIoSeek(-1, 0, FLT_SEEK_BEGIN);  // the thread's context, before the switch
            plat::HeapFailNth(nth);
            LoadRun run = Load(s, 0, path.c_str());
            loadDone = plat::HeapAllocCount() < nth;
            plat::HeapFailNth(0);
            ExpectDeliveredRowsCorrect(s, run);
            if (run.status == FLT_SUCCESS) {
                EXPECT_EQ(run.rows.size(), static_cast<size_t>(kH));
            } else if (run.status == FLT_ERR_FILE_OPEN) {
                loadOpenFailed = true;
                EXPECT_GT(nth, paletteAllocs);
            } else {
                EXPECT_EQ(run.status, FLT_ERR_NO_MEMORY);
            }
            EXPECT_TRUE(!loadDone || run.status == FLT_SUCCESS);
            Release(run);
        }
        if (!saveDone) {
            std::remove(path.c_str());
            ConvHost host(BitmapRows(s), static_cast<size_t>(kW * s.channels));
            FltBitmap bitmap{};
            FltSaveRequest request = SaveRequest(s, bitmap, host, path.c_str());
            plat::HeapFailNth(nth);
            const int32_t status = fltSave(&request);
            saveDone = plat::HeapAllocCount() < nth;
            plat::HeapFailNth(0);
            ExpectConversionBracketed(host);
            if (status == FLT_SUCCESS) {
                EXPECT_EQ(flttest::ReadFileBytes(path), reference);
            } else if (status == FLT_ERR_FILE_CREATE) {
                saveCreateFailed = true;
            } else {
                EXPECT_EQ(status, FLT_ERR_NO_MEMORY);
            }
            EXPECT_TRUE(!saveDone || status == FLT_SUCCESS);
        }
    }
    EXPECT_TRUE(loadDone && saveDone) << "a loop never ran through";
    EXPECT_TRUE(loadOpenFailed) << "no allocation of the file layer was reached by a load";
    EXPECT_TRUE(saveCreateFailed) << "no allocation of the file layer was reached by a save";
    std::remove(path.c_str());
}

TEST_P(SaveFaultInjection, SaveSurvivesEveryFailedOrShortFileOperation) {
    const Shape &s = GetParam();
    const Bytes reference = CleanSave(s);
    const IoCase cases[] = {
        {"open fails", IoOp::kOpen, false, FLT_ERR_FILE_CREATE},
        {"write fails", IoOp::kWrite, false, FLT_ERR_FILE_WRITE},
        {"write short", IoOp::kWrite, true, FLT_ERR_FILE_WRITE},
        {"seek fails", IoOp::kSeek, false, FLT_ERR_FILE_WRITE},
        {"seek lands off", IoOp::kSeek, true, FLT_ERR_FILE_WRITE},
    };
    for (const IoCase &c : cases) {
        SCOPED_TRACE(c.name);
        long nth = 1;
        for (; nth < kMaxFaults; ++nth) {
            MemoryIo io;
            ConvHost host(BitmapRows(s), static_cast<size_t>(kW * s.channels));
            io.Arm(IoFault{c.op, nth, c.shortResult});
            const SaveRun run = Save(s, io, host);
            ExpectHandlesClosedOnce(io);
            ExpectConversionBracketed(host);
            if (io.Calls(c.op) < nth) {
                EXPECT_EQ(run.status, FLT_SUCCESS);
                EXPECT_EQ(run.file, reference);
                break;
            }
            ++gInjected;
            if (run.status == FLT_SUCCESS) {
                // Every result is examined, the verbatim pre-fill's and each
                // position answer included: no fault may go unseen.
                ADD_FAILURE() << "call " << nth << " failed unseen";
                ++gUnseen;
                ExpectLoadsBack(s, run.file);
                if (c.op == IoOp::kWrite) {
                    EXPECT_EQ(run.file, reference) << "call " << nth;
                }
                continue;
            }
            EXPECT_EQ(run.status, c.expected) << "call " << nth;
            EXPECT_EQ(run.created, c.op != IoOp::kOpen) << "call " << nth;
        }
        EXPECT_LT(nth, kMaxFaults);
    }
}

TEST_P(SaveFaultInjection, SaveStoppedByHostAtEveryRow) {
    const Shape &s = GetParam();
    const long rows = static_cast<long>(kH) * s.channels;
    for (long nth = 1; nth <= rows; ++nth) {
        MemoryIo io;
        ConvHost host(BitmapRows(s), static_cast<size_t>(kW * s.channels));
        host.FailRow(nth, -3);
        const SaveRun run = Save(s, io, host);
        ++gInjected;
        EXPECT_EQ(run.status, -3) << "row call " << nth;
        EXPECT_EQ(host.Count(ConvKind::kRow), nth);
        ExpectConversionBracketed(host);
        ExpectHandlesClosedOnce(io);
    }
}

TEST_P(SaveFaultInjection, SaveWhoseConversionDoesNotStart) {
    const Shape &s = GetParam();
    MemoryIo io;
    ConvHost host(BitmapRows(s), static_cast<size_t>(kW * s.channels));
    host.FailStart(0);
    const SaveRun run = Save(s, io, host);
    ++gInjected;
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(run.created);
    EXPECT_EQ(host.Count(ConvKind::kRow), 0);
    ExpectConversionBracketed(host);
    EXPECT_EQ(io.Calls(IoOp::kOpen), 0);
}

std::string ShapeName(const ::testing::TestParamInfo<Shape> &p) { return p.param.name; }

INSTANTIATE_TEST_SUITE_P(Shapes, LoadFaultInjection, ::testing::ValuesIn(kShapes), ShapeName);
INSTANTIATE_TEST_SUITE_P(PlaneShapes, LoadFaultInjection, ::testing::ValuesIn(kPlaneShapes), ShapeName);
INSTANTIATE_TEST_SUITE_P(Shapes, SaveFaultInjection, ::testing::ValuesIn(kShapes), ShapeName);

// One line for the reliability report.
class Figures : public ::testing::Environment {
public:
    void TearDown() override {
        std::printf("[figures] fault_injection injected=%ld unseen_by_design=%ld\n", gInjected, gUnseen);
    }
};
const auto *const kFigures = ::testing::AddGlobalTestEnvironment(new Figures);

}  // namespace
