// The platform's files behind the default operations: sharing, creation
// and cuts, positions past 4 GiB, read buffers and gathered writes checked
// call by call against model files, a host's own handles, and a file
// system that refuses bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>  // another process's lock, played by a second open file description
#include <sys/resource.h>  // a file size limit, as a file system that refuses bytes
#include <unistd.h>

#include <csignal>
#endif

#include "platform/buffered_file.h"
#include "support/host_file.h"
#include "support/io_fixture.h"

namespace {

using namespace flttest::io;

class FileLayerTest : public IoFixture {};

TEST_F(FileLayerTest, LoaderOpenOfMissingFileFailsAndCreatesNothing) {
    const std::string p = Path("missing.sgi");
    EXPECT_EQ(FltIoOpen(p.c_str(), kLoaderMode, kLoaderShare), -1);
    EXPECT_FALSE(fs::exists(p));
}

TEST_F(FileLayerTest, SaverOpenEmptiesFileAndExcludesOtherOpens) {
    const std::string p = MakeFile("saved.sgi", 100);
    const int32_t h = FltIoOpen(p.c_str(), kSaverMode, kSaverShare);
    ASSERT_GE(h, 0);
    EXPECT_EQ(FltIoSeek(h, 0, FLT_SEEK_END), 0);
    EXPECT_EQ(fs::file_size(p), 0u);
    EXPECT_EQ(FltIoOpen(p.c_str(), kLoaderMode, kLoaderShare), -1);
    EXPECT_EQ(FltIoOpen(p.c_str(), kSaverMode, kSaverShare), -1);
    OnOtherThread([&] { EXPECT_EQ(FltIoOpen(p.c_str(), kLoaderMode, kLoaderShare), -1); });
    EXPECT_EQ(FltIoClose(h), 0);

    const int32_t again = FltIoOpen(p.c_str(), kLoaderMode, kLoaderShare);
    EXPECT_GE(again, 0) << "the exclusion ends with the handle";
    FltIoClose(again);
}

TEST_F(FileLayerTest, ReadSharingAdmitsReadersButNotASaver) {
    const std::string p = MakeFile("shared.sgi", 100);
    const int32_t first = FltIoOpen(p.c_str(), kLoaderMode, kLoaderShare);
    const int32_t second = FltIoOpen(p.c_str(), kLoaderMode, kLoaderShare);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_EQ(FltIoOpen(p.c_str(), kSaverMode, kSaverShare), -1);
    EXPECT_EQ(fs::file_size(p), 100u) << "a refused saver open must not cut the file";
    FltIoClose(first);
    FltIoClose(second);
}

#if !defined(_WIN32)
TEST_F(FileLayerTest, LocksOfOtherProcessesAreRespected) {
    const struct {
        short lockType;
        bool loaderAdmitted;
    } cases[] = {{F_WRLCK, false}, {F_RDLCK, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lockType == F_WRLCK ? "writer elsewhere" : "reader elsewhere");
        const std::string p = MakeFile("locked.sgi", 100);
        const int other = ::open(p.c_str(), O_RDWR);
        ASSERT_GE(other, 0);
        struct flock lock = {};
        lock.l_type = c.lockType;
        lock.l_whence = SEEK_SET;
        ASSERT_EQ(fcntl(other, F_OFD_SETLK, &lock), 0);

        const int32_t reader = FltIoOpen(p.c_str(), kLoaderMode, kLoaderShare);
        EXPECT_EQ(reader >= 0, c.loaderAdmitted);
        if (reader >= 0) FltIoClose(reader);
        EXPECT_EQ(FltIoOpen(p.c_str(), kSaverMode, kSaverShare), -1);
        EXPECT_EQ(fs::file_size(p), 100u);
        ::close(other);
    }
}
#endif

#if !defined(_WIN32)
// A descriptor closed behind the layer's back and handed out again by the
// kernel: the new open's record replaces the old one, whose gathered bytes
// must not reach the new file and whose buffers go with it (LeakSanitizer
// sees to the latter in the ASan build).
TEST_F(FileLayerTest, ADescriptorClosedBehindTheLayersBackGivesWay) {
    const std::string first = Path("first.sgi");
    const std::string second = MakeFile("second.sgi", 100);
    const int32_t w = FltIoOpen(first.c_str(), kSaverMode, kSaverShare);
    ASSERT_GE(w, 0);
    const uint8_t bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(FltIoWrite(w, bytes, 10), 10);  // gathered, not yet written
    ASSERT_EQ(::close(w), 0);
    const int32_t r = FltIoOpen(second.c_str(), kLoaderMode, kLoaderShare);
    ASSERT_EQ(r, w) << "the kernel hands out the lowest free number";
    uint8_t got[100];
    EXPECT_EQ(FltIoRead(r, got, 100), 100);  // through a read buffer
    EXPECT_EQ(FltIoClose(r), 0);
    EXPECT_EQ(fs::file_size(second), 100u);
    EXPECT_EQ(fs::file_size(first), 0u);
}
#endif

// A saver's create over what is there: a missing file, an empty one and one
// with bytes (cut).
TEST_F(FileLayerTest, CreateStartsEveryFileEmpty) {
    for (const int before : {-1, 0, 300}) {
        SCOPED_TRACE(before);
        const std::string p = Path("created.sgi");
        std::error_code ec;
        fs::remove(p, ec);
        if (before >= 0) MakeFile("created.sgi", static_cast<size_t>(before));
        const int32_t h = FltIoOpen(p.c_str(), kSaverMode, kSaverShare);
        ASSERT_GE(h, 0);
        const uint8_t bytes[5] = {9, 8, 7, 6, 5};
        EXPECT_EQ(FltIoWrite(h, bytes, 5), 5);
        EXPECT_EQ(FltIoClose(h), 0);
        std::ifstream in(p, std::ios::binary);
        const std::vector<char> got((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(got, (std::vector<char>{9, 8, 7, 6, 5}));
    }
}

TEST_F(FileLayerTest, ReadOnlyCreateMakesEmptyReadOnlyFile) {
    const std::string p = Path("readonly.sgi");
    const int32_t h = FltIoOpen(p.c_str(), FLT_IO_RDONLY | FLT_IO_CREATE, FLT_IO_PERM_READ);
    ASSERT_GE(h, 0);
    EXPECT_EQ(FltIoClose(h), 0);
    ASSERT_TRUE(fs::exists(p));
    EXPECT_EQ(fs::file_size(p), 0u);
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::owner_write, fs::perms::none);
}

TEST_F(FileLayerTest, ReadAtEndOfFileGivesZero) {
    const std::string p = MakeFile("ten.sgi", 10);
    const int32_t h = FltIoOpen(p.c_str(), kLoaderMode, kLoaderShare);
    ASSERT_GE(h, 0);
    uint8_t buf[16] = {};
    EXPECT_EQ(FltIoRead(h, buf, sizeof buf), 10);
    EXPECT_EQ(buf[9], 9);
    EXPECT_EQ(FltIoRead(h, buf, sizeof buf), 0);
    EXPECT_EQ(FltIoRead(h, buf, sizeof buf), 0);
    FltIoClose(h);
}

TEST_F(FileLayerTest, ZeroLengthWriteEndsFileAtPosition) {
    for (const size_t before : {size_t{0}, size_t{200}}) {
        SCOPED_TRACE(before);
        const std::string p = Path("cut.sgi");
        const int32_t h = FltIoOpen(p.c_str(), kSaverMode, kSaverShare);
        ASSERT_GE(h, 0);
        const std::vector<uint8_t> bytes(before, 0xAB);
        if (before > 0) {
            ASSERT_EQ(FltIoWrite(h, bytes.data(), static_cast<uint32_t>(before)),
                      static_cast<int32_t>(before));
        }
        EXPECT_EQ(FltIoSeek(h, 100, FLT_SEEK_BEGIN), 100);
        EXPECT_EQ(FltIoWrite(h, bytes.data(), 0), 0);
        EXPECT_EQ(FltIoClose(h), 0);
        EXPECT_EQ(fs::file_size(p), 100u);
    }
}

TEST_F(FileLayerTest, SeeksCountFromStartHereOrEndAndUnknownOriginsFromTheEnd) {
    const std::string p = MakeFile("fifty.sgi", 50);
    const int32_t h = FltIoOpen(p.c_str(), kLoaderMode, kLoaderShare);
    ASSERT_GE(h, 0);
    const struct {
        int32_t offset, origin, expected;
    } cases[] = {
        {7, FLT_SEEK_BEGIN, 7},   {5, FLT_SEEK_CURRENT, 15}, {-4, FLT_SEEK_CURRENT, 6},
        {0, FLT_SEEK_END, 50},    {-10, FLT_SEEK_END, 40},   {0, 5, 50},
        {-3, 5, 47},              {-1, FLT_SEEK_BEGIN, -1},  {60, FLT_SEEK_BEGIN, 60},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(FltIoSeek(h, 10, FLT_SEEK_BEGIN), 10);
        EXPECT_EQ(FltIoSeek(h, c.offset, c.origin), c.expected)
            << "offset " << c.offset << " origin " << c.origin;
    }
    FltIoClose(h);
}

TEST_F(FileLayerTest, SecondCloseFails) {
    const std::string p = MakeFile("twice.sgi", 1);
    const int32_t h = FltIoOpen(p.c_str(), kLoaderMode, kLoaderShare);
    ASSERT_GE(h, 0);
    EXPECT_EQ(FltIoClose(h), 0);
    EXPECT_EQ(FltIoClose(h), -1);
}

// A random mix of appends (short ones and ones beyond any buffer), overwrites
// after seeks, position queries, reads, cuts and seeks past the end, checked
// call by call and byte by byte against a model of the file. The exclusive
// saver's handle and a shared one must behave alike.
TEST_F(FileLayerTest, OperationSequencesMatchAModelFile) {
    const struct {
        const char *name;
        int32_t share;
    } handles[] = {{"exclusive.sgi", kSaverShare},
                   {"shared.sgi", FLT_IO_PERM_READ | FLT_IO_PERM_WRITE}};
    std::mt19937 random(20261222);
    for (const auto &which : handles) {
        SCOPED_TRACE(which.name);
        const std::string p = Path(which.name);
        const int32_t h = FltIoOpen(p.c_str(), kSaverMode, which.share);
        ASSERT_GE(h, 0);
        std::vector<uint8_t> model;
        size_t pos = 0, lastWrite = 0;
        std::vector<uint8_t> data(200000), got(200000);
        for (int step = 0; step < 3000; ++step) {
            SCOPED_TRACE(step);
            const uint32_t pick = static_cast<uint32_t>(random() % 100);
            if (pick < 55) {  // write, mostly short; at times just below the last one
                const size_t n = pick < 50 ? random() % 5000 + 1 : random() % 150000 + 1;
                if (pick < 25 && lastWrite >= n) {
                    pos = lastWrite - n;
                    ASSERT_EQ(FltIoSeek(h, static_cast<int32_t>(pos), FLT_SEEK_BEGIN),
                              static_cast<int32_t>(pos));
                }
                lastWrite = pos;
                for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(random());
                ASSERT_EQ(FltIoWrite(h, data.data(), static_cast<uint32_t>(n)),
                          static_cast<int32_t>(n));
                if (model.size() < pos + n) model.resize(pos + n, 0);
                std::copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n),
                          model.begin() + static_cast<std::ptrdiff_t>(pos));
                pos += n;
            } else if (pick < 75) {  // where am I
                ASSERT_EQ(FltIoSeek(h, 0, FLT_SEEK_CURRENT), static_cast<int32_t>(pos));
            } else if (pick < 85) {  // somewhere, at times past the end
                pos = random() % (model.size() + 100);
                ASSERT_EQ(FltIoSeek(h, static_cast<int32_t>(pos), FLT_SEEK_BEGIN),
                          static_cast<int32_t>(pos));
            } else if (pick < 88) {
                pos = model.size();
                ASSERT_EQ(FltIoSeek(h, 0, FLT_SEEK_END), static_cast<int32_t>(pos));
            } else if (pick < 97) {
                const size_t n = random() % 20000;
                const size_t expect = pos < model.size() ? std::min(n, model.size() - pos) : 0;
                ASSERT_EQ(FltIoRead(h, got.data(), static_cast<uint32_t>(n)),
                          static_cast<int32_t>(expect));
                ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(expect),
                                       model.begin() + static_cast<std::ptrdiff_t>(pos)));
                pos += expect;
            } else {  // the file ends here
                ASSERT_EQ(FltIoWrite(h, data.data(), 0), 0);
                model.resize(pos, 0);
            }
        }
        ASSERT_EQ(FltIoClose(h), 0);
        std::ifstream in(p, std::ios::binary);
        const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        EXPECT_EQ(file.size(), model.size());
        EXPECT_TRUE(file == model) << "contents differ from the model";
    }
}

// A reader that shares only reading: rows of several planes read in turn,
// upwards and downwards (more streams than the layer has read buffers),
// reads across buffer edges and beyond any buffer, random seeks from every origin
// and reads past the end, checked call by call against the file's bytes.
TEST_F(FileLayerTest, ReadSequencesOfAReaderMatchAModelFile) {
    std::mt19937 random(20261224);
    const std::string p = Path("planes.sgi");
    const std::vector<uint8_t> model = MakeModelFile(p, 6 * plat::kReadBufferBytes + 4321, random);
    {
        const int32_t h = FltIoOpen(p.c_str(), kLoaderMode, kLoaderShare);
        ASSERT_GE(h, 0);
        struct Stream {
            int64_t at, step;
        } streams[6];
        for (Stream &s : streams) {
            s.at = static_cast<int64_t>(random() % model.size());
            s.step = static_cast<int64_t>(random() % 9000) * (random() % 2 ? 1 : -1);
        }
        std::vector<uint8_t> got(3 * plat::kReadBufferBytes / 2);
        int64_t pos = 0;
        const int64_t size = static_cast<int64_t>(model.size());
        for (int step = 0; step < 6000; ++step) {
            SCOPED_TRACE(step);
            const uint32_t pick = static_cast<uint32_t>(random() % 100);
            size_t n = random() % 9000;
            if (pick < 60) {  // the next row of one plane
                Stream &s = streams[random() % (pick < 40 ? 4 : 6)];
                if (s.at < 0 || s.at >= size) s.at = static_cast<int64_t>(random() % model.size());
                pos = s.at;
                ASSERT_EQ(FltIoSeek(h, static_cast<int32_t>(pos), FLT_SEEK_BEGIN), pos);
                s.at += s.step;
            } else if (pick < 70) {
                pos = static_cast<int64_t>(random() % (model.size() + 20000));
                ASSERT_EQ(FltIoSeek(h, static_cast<int32_t>(pos), FLT_SEEK_BEGIN), pos);
                if (pick < 64) n = random() % got.size();  // beyond any read buffer
            } else if (pick < 78) {
                const int32_t by = static_cast<int32_t>(random() % 40000) - 20000;
                const int32_t expect = pos + by < 0 ? -1 : static_cast<int32_t>(pos + by);
                ASSERT_EQ(FltIoSeek(h, by, FLT_SEEK_CURRENT), expect);
                if (expect >= 0) pos = expect;
            } else if (pick < 84) {
                const int32_t by = -static_cast<int32_t>(random() % 30000);
                pos = size + by;
                ASSERT_EQ(FltIoSeek(h, by, FLT_SEEK_END), pos);
            } else if (pick < 90) {
                ASSERT_EQ(FltIoSeek(h, 0, FLT_SEEK_CURRENT), pos);
                continue;
            }
            const size_t expect =
                pos < size ? std::min<size_t>(n, static_cast<size_t>(size - pos)) : 0;
            ASSERT_EQ(FltIoRead(h, got.data(), static_cast<uint32_t>(n)),
                      static_cast<int32_t>(expect));
            ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(expect),
                                   model.begin() + static_cast<std::ptrdiff_t>(pos)));
            pos += static_cast<int64_t>(expect);
        }
        EXPECT_EQ(FltIoWrite(h, got.data(), 10), -1) << "a reader's handle writes nothing";
        EXPECT_EQ(FltIoClose(h), 0);
    }
    EXPECT_EQ(fs::file_size(p), model.size());
}

// Without memory for a read buffer (the n-th from the open on), reads go on
// straight from the file: rows of four planes read downwards in turn, past
// the end too, give the file's bytes.
TEST_F(FileLayerTest, ReadsGoOnWithoutMemoryForAReadBuffer) {
    std::mt19937 random(20261225);
    const std::string p = Path("no-buffer.sgi");
    const std::vector<uint8_t> model = MakeModelFile(p, 4 * plat::kReadBufferBytes + 333, random);
    constexpr int64_t kRow = 3001;
    const int64_t plane = static_cast<int64_t>(model.size()) / 4;
    for (const long nth : {1L, 2L, 4L}) {  // a read buffer is taken once, on first use
        SCOPED_TRACE(nth);
        const int32_t h = FltIoOpen(p.c_str(), kLoaderMode, kLoaderShare);
        ASSERT_GE(h, 0);
        plat::HeapFailNth(nth);
        std::vector<uint8_t> got(kRow);
        for (int64_t row = plane / kRow - 1; row >= 0; --row) {
            for (int64_t at = row * kRow; at < 4 * plane; at += plane) {
                ASSERT_EQ(FltIoSeek(h, static_cast<int32_t>(at), FLT_SEEK_BEGIN), at);
                ASSERT_EQ(FltIoRead(h, got.data(), kRow), kRow);
                ASSERT_TRUE(std::equal(got.begin(), got.end(),
                                       model.begin() + static_cast<std::ptrdiff_t>(at)));
            }
        }
        ASSERT_EQ(FltIoSeek(h, -5, FLT_SEEK_END), static_cast<int32_t>(model.size() - 5));
        ASSERT_EQ(FltIoRead(h, got.data(), kRow), 5);
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + 5, model.end() - 5));
        EXPECT_EQ(FltIoRead(h, got.data(), kRow), 0);
        EXPECT_GE(plat::HeapAllocCount(), nth) << "the failure was reached";
        plat::HeapFailNth(0);
        EXPECT_EQ(FltIoClose(h), 0);
    }
}

// A handle the host opened (the probe's) is not the layer's: each read
// moves the host's own position by exactly what it returned, no more.
TEST_F(FileLayerTest, HostHandlesAreReadWithoutReadingAhead) {
    const std::string p = MakeFile("host.sgi", 5000);
    const int32_t h = flttest::HostOpenFile(p);
    ASSERT_GE(h, 0);
    uint8_t buf[16] = {};
    ASSERT_EQ(FltIoSeek(h, 100, FLT_SEEK_BEGIN), 100);
    ASSERT_EQ(FltIoRead(h, buf, 10), 10);
    EXPECT_EQ(buf[0], 100);
#if defined(_WIN32)
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(reinterpret_cast<HANDLE>(static_cast<intptr_t>(h)), buf, 1, &got, nullptr));
    ASSERT_EQ(got, 1u);
#else
    ASSERT_EQ(::read(h, buf, 1), 1);
#endif
    EXPECT_EQ(buf[0], 110) << "the host's own read continues where the module's ended";
    EXPECT_EQ(FltIoSeek(h, 0, FLT_SEEK_CURRENT), 111);
    flttest::HostCloseFile(h);
}

// Positions are 64-bit inside: a writer and a reader reach beyond 4 GiB by
// seeks from the current position (in a sparse file) and see the low 32
// bits of each position reported, as the platform does.
TEST_F(FileLayerTest, PositionsBeyondFourGibWork) {
    const std::string p = Path("sparse.sgi");
    const int64_t beyond = (int64_t{1} << 32) + 100;
    const auto reach = [](int32_t h) {
        EXPECT_EQ(FltIoSeek(h, 0x7FFFFFFF, FLT_SEEK_BEGIN), 0x7FFFFFFF);
        EXPECT_EQ(FltIoSeek(h, 0x7FFFFFFF, FLT_SEEK_CURRENT), -2);
        EXPECT_EQ(FltIoSeek(h, 102, FLT_SEEK_CURRENT), 100);
    };
    const uint8_t marker[6] = {'f', 'a', 'r', 'o', 'u', 't'};
    const int32_t w = FltIoOpen(p.c_str(), kSaverMode, kSaverShare);
    ASSERT_GE(w, 0);
    reach(w);
    ASSERT_EQ(FltIoWrite(w, marker, sizeof marker), 6);
    EXPECT_EQ(FltIoSeek(w, 0, FLT_SEEK_END), 106);
    ASSERT_EQ(FltIoClose(w), 0);
    ASSERT_EQ(fs::file_size(p), static_cast<uintmax_t>(beyond + 6));

    const int32_t r = FltIoOpen(p.c_str(), kLoaderMode, kLoaderShare);
    ASSERT_GE(r, 0);
    reach(r);
    uint8_t got[8] = {};
    EXPECT_EQ(FltIoRead(r, got, sizeof got), 6);
    EXPECT_TRUE(std::equal(marker, marker + 6, got));
    EXPECT_EQ(FltIoSeek(r, -12, FLT_SEEK_END), 94);
    EXPECT_EQ(FltIoRead(r, got, 4), 4);
    EXPECT_EQ(got[0] | got[1] | got[2] | got[3], 0);
    EXPECT_EQ(FltIoClose(r), 0);
    fs::remove(p);
}

#if !defined(_WIN32)
// A file system that refuses bytes (here a file size limit) must fail a call
// of the writer, at the latest when it moves elsewhere or closes, however the
// layer groups its writes; and the file never holds more than was accepted.
TEST_F(FileLayerTest, RefusedBytesFailACallBeforeTheWriterMovesOn) {
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    void (*oldSignal)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit low = old;
    low.rlim_cur = 10000;
    for (const bool closeFirst : {false, true}) {
        SCOPED_TRACE(closeFirst ? "close" : "seek");
        const std::string p = Path("limited.sgi");
        const int32_t h = FltIoOpen(p.c_str(), kSaverMode, kSaverShare);
        ASSERT_GE(h, 0);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
        const std::vector<uint8_t> row(100, 0x5A);
        bool failed = false;
        int32_t accepted = 0;
        for (int i = 0; i < 200 && !failed; ++i) {
            const int32_t put = FltIoWrite(h, row.data(), 100);
            failed = put != 100;
            if (put > 0) accepted += put;
        }
        if (!closeFirst) failed = failed || FltIoSeek(h, 0, FLT_SEEK_BEGIN) == -1;
        failed = FltIoClose(h) != 0 || failed;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
        EXPECT_TRUE(failed) << "20000 bytes reported written under a 10000-byte limit";
        EXPECT_LE(fs::file_size(p), 10000u);
        EXPECT_LE(fs::file_size(p), static_cast<uintmax_t>(accepted));
        fs::remove(p);
    }
    signal(SIGXFSZ, oldSignal);
}
#endif

}  // namespace
