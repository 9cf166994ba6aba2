// fltInfo: what it reports for each kind of header, what it refuses, and
// that it touches nothing but the answer's fields and one seek and one read.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/io_context.h"
#include "sgiflt.h"
#include "support/memory_io.h"
#include "support/sgi_fixture.h"

namespace {

using flttest::Bytes;
using flttest::IoFault;
using flttest::IoOp;
using flttest::MemoryIo;
using flttest::SgiFields;
using flttest::SgiHeaderFields;

// A nonzero fill, so that a field cleared or written by mistake differs from what the host had
// left there.
constexpr uint8_t kHost = 0xA5;
// Longer than either compression name expected below, so part of it must survive behind the new
// terminator: 15 bytes after "None", 9 after "Run Length".
constexpr char kPrior[] = "ABCDEFGHIJKLMNOPQRS";  // 19 letters and a terminator

// The fields that vary from case to case. Orientation and order are left out because every
// successful probe must give the same two values, 2 and 0.
struct Answer {
    // Signed, because zsize 0xFFFF comes back as -8 bits per pixel and xsize 0x8000 as a width of
    // -32768.
    int32_t format, width, height, bitsPerPixel, sizeInBytes;
    const char *compression;
};

// One header to probe. The fields function edits a default header in place, so a case states only
// what differs from it.
struct Case {
    const char *what;
    std::function<void(SgiHeaderFields &)> fields;
    size_t fileSize;  // bytes of the file kept (the header is 512)
    int32_t status;
    Answer answer;
};

// Gives the same bytes on each call, so a second call serves as the reference when a test must
// show that a record was left alone.
FltFileInfo HostInfo() {
    FltFileInfo info;
    std::memset(&info, kHost, sizeof info);
    std::memcpy(info.compression, kPrior, sizeof kPrior);
    return info;
}

// Holds only for a successful probe; after a refusal the whole record is compared with a new
// HostInfo instead.
void ExpectOnlyAnswerWritten(const FltFileInfo &info, const Answer &a, const char *what) {
    EXPECT_EQ(info.format, a.format) << what;
    EXPECT_EQ(info.width, a.width) << what;
    EXPECT_EQ(info.height, a.height) << what;
    EXPECT_EQ(info.bitsPerPixel, a.bitsPerPixel) << what;
    EXPECT_EQ(info.sizeInBytes, a.sizeInBytes) << what;
    EXPECT_EQ(info.orientation, 2) << what;
    EXPECT_EQ(info.order, 0) << what;
    EXPECT_STREQ(info.compression, a.compression) << what;
    // The host's bytes, and the old text after the new terminator.
    const size_t textEnd = std::strlen(a.compression) + 1;
    EXPECT_EQ(std::memcmp(info.compression + textEnd, kPrior + textEnd, sizeof kPrior - textEnd), 0)
        << what;
    EXPECT_EQ(Bytes(info.hostReserved1, info.hostReserved1 + 16), Bytes(16, kHost)) << what;
    EXPECT_EQ(Bytes(info.hostReserved2, info.hostReserved2 + 4), Bytes(4, kHost)) << what;
}

TEST(Probe, ReportsOrRefusesEachKindOfHeader) {
    // Placeholder for the refused cases, whose answer is never compared.
    const Answer none{};
    // Expected sizes round each row up to a multiple of 4 bytes, then multiply by the height. Gray
    // 3 x 2 has 24-bit rows, padded to 4 bytes, so 8 in all; 4 x 3 at 24 bits has 12-byte rows, so
    // 36. With zsize -1 a row is -32 bits: adding 31 and dividing by 32 as an unsigned 32-bit
    // value gives 0x07FFFFFF, times 4 bytes times 3 rows is 1610612724.
    const Case cases[] = {
        {"fewer than 512 bytes", [](SgiHeaderFields &) {}, 511, FLT_INFO_SHORT_HEADER, none},
        {"empty file", [](SgiHeaderFields &) {}, 0, FLT_INFO_SHORT_HEADER, none},
        {"magic DA 01", [](SgiHeaderFields &f) { f.magic = 0xDA01; }, 512, FLT_ERR_FILE_FORMAT, none},
        {"storage 2", [](SgiHeaderFields &f) { f.storage = 2; }, 512, FLT_ERR_FILE_FORMAT, none},
        {"bytes per channel 3", [](SgiHeaderFields &f) { f.bytesPerChannel = 3; }, 512,
         FLT_ERR_FILE_FORMAT, none},
        {"dimension 0x0101", [](SgiHeaderFields &f) { f.dimension = 0x0101; }, 512,
         FLT_ERR_FILE_FORMAT, none},
        {"colormap 00 00 00 04", [](SgiHeaderFields &f) { f.colormap[3] = 4; }, 512,
         FLT_ERR_FILE_FORMAT, none},
        {"RLE, 2 bytes per channel, 4 channels",
         [](SgiHeaderFields &f) {
             // Replaces the whole header, so it must come before the edit of bytesPerChannel. The
             // expected depth stays at 8 bits per channel, 4 x 8 = 32, although the file stores
             // two bytes.
             f = SgiFields(100, 50, 4, true);
             f.bytesPerChannel = 2;
         },
         512, FLT_SUCCESS, {FLT_FORMAT_SGI_RLE, 100, 50, 32, 20000, "Run Length"}},
        {"gray 3 x 2: rows padded to 4 bytes", [](SgiHeaderFields &f) { f = SgiFields(3, 2, 1, false); },
         518, FLT_SUCCESS, {FLT_FORMAT_SGI, 3, 2, 8, 8, "None"}},
        {"colormap 00 00 01 00", [](SgiHeaderFields &f) { f.colormap[2] = 1; }, 512, FLT_SUCCESS,
         {FLT_FORMAT_SGI, 4, 3, 24, 36, "None"}},
        {"zsize 2", [](SgiHeaderFields &f) { f.zsize = 2; }, 512, FLT_SUCCESS,
         {FLT_FORMAT_SGI, 4, 3, 16, 24, "None"}},
        {"zsize 0", [](SgiHeaderFields &f) { f.zsize = 0; }, 512, FLT_SUCCESS,
         {FLT_FORMAT_SGI, 4, 3, 0, 0, "None"}},
        {"zsize -1", [](SgiHeaderFields &f) { f.zsize = 0xFFFF; }, 512, FLT_SUCCESS,
         {FLT_FORMAT_SGI, 4, 3, -8, 1610612724, "None"}},
        {"xsize 0x8000", [](SgiHeaderFields &f) { f.xsize = 0x8000; }, 512, FLT_SUCCESS,
         {FLT_FORMAT_SGI, -32768, 3, 24, 1610317824, "None"}},  // wraps at 32 bits
        {"data after the header is not read", [](SgiHeaderFields &) {}, 100000, FLT_SUCCESS,
         {FLT_FORMAT_SGI, 4, 3, 24, 36, "None"}},
    };
    for (const Case &c : cases) {
        // The default is a valid uncompressed 4 x 3 header with 3 channels, so a refusal comes
        // from the case's own edit or file size.
        SgiHeaderFields f = SgiFields(4, 3, 3, false);
        c.fields(f);
        Bytes file = flttest::SgiHeaderBytes(f);
        // Cuts the header for the 511 and 0 byte cases, and otherwise pads with filler that must
        // not affect the answer.
        file.resize(c.fileSize, 0x77);

        MemoryIo io;
        io.SetFile("f", file);
        const int32_t handle = io.OpenForHost("f");
        FltFileInfo info = HostInfo();
        FltProbeRequest request;
        // Must precede the two assignments below, which it would otherwise overwrite.
        std::memset(&request, kHost, sizeof request);
        request.file = handle;
        request.info = &info;
        const FltProbeRequest requestBefore = request;

        EXPECT_EQ(fltInfo(&request), c.status) << c.what;
        // Compared as a whole and in order, so an extra read, a close or a query of the file size
        // would fail here. Refused and short files must make the same two calls.
        const std::vector<std::string> calls = {"seek " + std::to_string(handle) + " 0 0",
                                                "read " + std::to_string(handle) + " 512"};
        EXPECT_EQ(io.Log(), calls) << c.what;
        EXPECT_EQ(std::memcmp(&request, &requestBefore, sizeof request), 0) << c.what;
        if (c.status == FLT_SUCCESS) {
            ExpectOnlyAnswerWritten(info, c.answer, c.what);
        } else {
            const FltFileInfo untouched = HostInfo();
            EXPECT_EQ(std::memcmp(&info, &untouched, sizeof info), 0) << c.what;
        }
    }
}

TEST(Probe, ReadsFromTheStartWhereverTheHostLeftTheFile) {
    MemoryIo io;
    Bytes file = flttest::SgiVerbatim(SgiFields(2, 1, 1, false), {9, 8});
    io.SetFile("f", file);
    const int32_t handle = io.OpenForHost("f");
    uint8_t skip[7];
    // Moves the position to 7, so a probe that did not seek back would take its header from the
    // wrong bytes.
    ASSERT_EQ(FltIoRead(handle, skip, sizeof skip), 7);
    FltFileInfo info = HostInfo();
    FltProbeRequest request{{}, handle, &info};
    ASSERT_EQ(fltInfo(&request), FLT_SUCCESS);
    EXPECT_EQ(info.width, 2);
    // Left just after the header, not restored, not closed.
    uint8_t next[2];
    // The probe consumed exactly 512 bytes, so this read yields the two samples, 9 and then 8.
    EXPECT_EQ(FltIoRead(handle, next, 2), 2);
    EXPECT_EQ(next[0], 9);
    EXPECT_EQ(io.Calls(IoOp::kClose), 0);
}

TEST(Probe, IgnoresTheSeekResultAndReportsAFailedReadAsShort) {
    MemoryIo io;
    io.SetFile("f", flttest::SgiHeaderBytes(SgiFields(4, 3, 3, true)));
    const int32_t handle = io.OpenForHost("f");
    FltFileInfo info = HostInfo();
    FltProbeRequest request{{}, handle, &info};

    io.Arm(IoFault{IoOp::kSeek, 1, false});  // fails, but the file is already at 0
    EXPECT_EQ(fltInfo(&request), FLT_SUCCESS);
    EXPECT_EQ(info.format, FLT_FORMAT_SGI_RLE);

    // The successful probe above filled the record, so it needs the host's bytes again before the
    // untouched check.
    info = HostInfo();
    for (bool shortResult : {false, true}) {
        // Armed again on each pass; an outright failure and a short count must give the same
        // status.
        io.Arm(IoFault{IoOp::kRead, 1, shortResult});
        EXPECT_EQ(fltInfo(&request), FLT_INFO_SHORT_HEADER) << shortResult;
        const FltFileInfo untouched = HostInfo();
        EXPECT_EQ(std::memcmp(&info, &untouched, sizeof info), 0);
    }
}

TEST(Probe, WithoutARecordReadsNothing) {
    MemoryIo io;
    // The request itself is valid here and only its info pointer is null; both forms must return
    // before any seek or read.
    FltProbeRequest request{{}, 0, nullptr};
    EXPECT_EQ(fltInfo(nullptr), FLT_INFO_SHORT_HEADER);
    EXPECT_EQ(fltInfo(&request), FLT_INFO_SHORT_HEADER);
    EXPECT_TRUE(io.Log().empty());
}

}  // namespace
