/*
 * Drives the FltIo open, read, write, seek and close calls against real files in a temporary
 * directory and compares return values and file bytes with what plain file semantics predict. The
 * calls run through a table held in a per-thread context that the first call on a thread creates,
 * so the tests also count contexts and check the slot and window class that live and end with
 * them. The fixture detaches the module before and after each test, so each starts with no
 * context. Failed allocations, refused bytes and foreign locks are provoked to see that calls
 * report them and leave files alone. The closing tests hold the in-memory table to the same
 * behaviour.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>  // another process's lock, played by a second open file description
#include <sys/resource.h>  // a file size limit, as a file system that refuses bytes
#include <unistd.h>

#include <csignal>
#endif

#include "platform/buffered_file.h"
#include "runtime/hotkey.h"
#include "runtime/io_context.h"
#include "support/host_file.h"
#include "support/memory_io.h"

namespace fs = std::filesystem;

namespace {

// The two requests the codec makes.
constexpr int32_t kLoaderMode = FLT_IO_BINARY | FLT_IO_RDONLY;
// Mode and share reach the table's open entry as plain numbers: the loader's pair shows up as
// 32768 and 256 in the MemoryIo log further down.
constexpr int32_t kLoaderShare = FLT_IO_PERM_READ;
// The combined value is 0x8302, or 33538, the number that the dispatch test passes by hand and the
// MemoryIo log expects.
constexpr int32_t kSaverMode = FLT_IO_BINARY | FLT_IO_TRUNC | FLT_IO_CREATE | FLT_IO_RDWR;
constexpr int32_t kSaverShare = FLT_IO_PERM_WRITE;

bool ClassRegistered() {
    return plat::IsWindowClassRegistered(FLT_HOTKEY_CLASS, plat::MainModuleInstance());
}

// Ends the module's life as the loader would, destroying every context.
void DetachModule() {
    // On Windows, reason 1 is a process attach and 0 a process detach. The attach goes first so
    // that the detach has one to answer, whatever state the previous test left.
    DllMain(nullptr, 1, nullptr);
    DllMain(nullptr, 0, nullptr);
}

// The join means the thread has already ended when this returns, so jobs may capture locals by
// reference and the caller may check what an ended thread leaves behind.
void OnOtherThread(const std::function<void()> &job) { std::thread(job).join(); }

class IoContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Contexts belong to the process, not to a test; without this, one left by an earlier test
        // would break the exact counts checked below.
        DetachModule();
        std::random_device rd;
        // The random suffix keeps test processes that run at the same time out of each other's
        // directories.
        dir_ = fs::temp_directory_path() / ("sgiflt-io-" + std::to_string(rd()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // A test that leaves early through an ASSERT may still have an allocation failure armed,
        // so it is cleared before the detach and the cleanup run.
        plat::HeapFailNth(0);
        DetachModule();  // closes nothing: every test closes its handles
        std::error_code ec;
        // ReadOnlyCreateMakesEmptyReadOnlyFile leaves a file without the write bit, which Windows
        // refuses to delete. The error_code overloads keep a failed cleanup from throwing out of
        // TearDown.
        for (const auto &e : fs::directory_iterator(dir_, ec))
            fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }

    std::string Path(const char *name) const { return (dir_ / name).string(); }

    std::string MakeFile(const char *name, size_t size) const {
        const std::string p = Path(name);
        std::ofstream out(p, std::ios::binary);
        // Byte i holds i modulo 256, so a byte read back tells its own offset: offset 110 holds
        // 110, and offset 300 holds 44.
        for (size_t i = 0; i < size; ++i) out.put(static_cast<char>(i));
        return p;
    }

    // A file of `size` bytes drawn from `random` at `p`; returns the bytes.
    static std::vector<uint8_t> MakeModelFile(const std::string &p, size_t size,
                                              std::mt19937 &random) {
        // The generator is taken by reference, so the caller's later draws continue the same
        // sequence and one seed fixes both the contents and the operations.
        std::vector<uint8_t> model(size);
        for (uint8_t &b : model) b = static_cast<uint8_t>(random());
        std::ofstream out(p, std::ios::binary);
        out.write(reinterpret_cast<const char *>(model.data()),
                  static_cast<std::streamsize>(model.size()));
        return model;
    }

    fs::path dir_;
};

TEST_F(IoContextTest, FirstCallCreatesContextPerThreadThatOutlivesTheThread) {
    ASSERT_EQ(FltLiveContextCount(), 0);
    ASSERT_EQ(FltContextSlot(), THREAD_SLOT_NONE);

    // No file has handle -1; the call is made only because any operation creates the calling
    // thread's context, and its result does not matter.
    FltIoSeek(-1, 0, FLT_SEEK_BEGIN);
    ASSERT_EQ(FltLiveContextCount(), 1);
    void *mine = ThreadSlotGetValue(FltContextSlot());
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine, FltCurrentContext());
    EXPECT_EQ(FltCurrentContext()->io.open, FltDefaultOpen);
    EXPECT_EQ(FltCurrentContext()->io.userWord, 0u);

    void *theirs = nullptr;
    OnOtherThread([&] {
        FltIoSeek(-1, 0, FLT_SEEK_BEGIN);
        theirs = ThreadSlotGetValue(FltContextSlot());
    });
    EXPECT_NE(theirs, nullptr);
    EXPECT_NE(theirs, mine);
    // The other thread was joined before this count, so its context is still counted although
    // nobody runs on it any more. Only the detach below brings the count to 0.
    EXPECT_EQ(FltLiveContextCount(), 2) << "a thread's end destroys nothing";
    EXPECT_EQ(FltCurrentContext(), mine);

    DetachModule();
    EXPECT_EQ(FltLiveContextCount(), 0);
}

TEST_F(IoContextTest, LoaderOpenOfMissingFileFailsAndCreatesNothing) {
    const std::string p = Path("missing.sgi");
    EXPECT_EQ(FltIoOpen(p.c_str(), kLoaderMode, kLoaderShare), -1);
    EXPECT_FALSE(fs::exists(p));
}

TEST_F(IoContextTest, SaverOpenEmptiesFileAndExcludesOtherOpens) {
    const std::string p = MakeFile("saved.sgi", 100);
    const int32_t h = FltIoOpen(p.c_str(), kSaverMode, kSaverShare);
    ASSERT_GE(h, 0);
    // Both the layer's own idea of the end and the size on disk must be 0 straight after the open,
    // before anything is written.
    EXPECT_EQ(FltIoSeek(h, 0, FLT_SEEK_END), 0);
    EXPECT_EQ(fs::file_size(p), 0u);
    EXPECT_EQ(FltIoOpen(p.c_str(), kLoaderMode, kLoaderShare), -1);
    EXPECT_EQ(FltIoOpen(p.c_str(), kSaverMode, kSaverShare), -1);
    // A second thread has its own context, so this shows that the exclusion does not depend on
    // both opens going through the same one.
    OnOtherThread([&] { EXPECT_EQ(FltIoOpen(p.c_str(), kLoaderMode, kLoaderShare), -1); });
    EXPECT_EQ(FltIoClose(h), 0);

    const int32_t again = FltIoOpen(p.c_str(), kLoaderMode, kLoaderShare);
    EXPECT_GE(again, 0) << "the exclusion ends with the handle";
    FltIoClose(again);
}

TEST_F(IoContextTest, ReadSharingAdmitsReadersButNotASaver) {
    const std::string p = MakeFile("shared.sgi", 100);
    const int32_t first = FltIoOpen(p.c_str(), kLoaderMode, kLoaderShare);
    const int32_t second = FltIoOpen(p.c_str(), kLoaderMode, kLoaderShare);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    // The saver's mode includes truncation, so the sharing check has to come before the cut;
    // otherwise a refused open would already have destroyed the file that two readers hold.
    EXPECT_EQ(FltIoOpen(p.c_str(), kSaverMode, kSaverShare), -1);
    EXPECT_EQ(fs::file_size(p), 100u) << "a refused saver open must not cut the file";
    FltIoClose(first);
    FltIoClose(second);
}

#if !defined(_WIN32)
TEST_F(IoContextTest, LocksOfOtherProcessesAreRespected) {
    const struct {
        short lockType;
        bool loaderAdmitted;
    } cases[] = {{F_WRLCK, false}, {F_RDLCK, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lockType == F_WRLCK ? "writer elsewhere" : "reader elsewhere");
        const std::string p = MakeFile("locked.sgi", 100);
        // Opened for both reading and writing because a write lock needs a writable descriptor and
        // a read lock a readable one.
        const int other = ::open(p.c_str(), O_RDWR);
        ASSERT_GE(other, 0);
        // Zeroing matters: start 0 with length 0 covers the whole file however long it is, and
        // locks of this kind require l_pid to be 0.
        struct flock lock = {};
        lock.l_type = c.lockType;
        lock.l_whence = SEEK_SET;
        // An open file description lock conflicts with other descriptions even inside one process.
        // A classic F_SETLK lock belongs to the process and would not stand in the way of the
        // opens below.
        ASSERT_EQ(fcntl(other, F_OFD_SETLK, &lock), 0);

        const int32_t reader = FltIoOpen(p.c_str(), kLoaderMode, kLoaderShare);
        EXPECT_EQ(reader >= 0, c.loaderAdmitted);
        if (reader >= 0) FltIoClose(reader);
        // The saver wants the file for itself, so it is refused under either kind of lock, and the
        // 100 bytes must survive both refusals.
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
TEST_F(IoContextTest, ADescriptorClosedBehindTheLayersBackGivesWay) {
    const std::string first = Path("first.sgi");
    const std::string second = MakeFile("second.sgi", 100);
    const int32_t w = FltIoOpen(first.c_str(), kSaverMode, kSaverShare);
    ASSERT_GE(w, 0);
    const uint8_t bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(FltIoWrite(w, bytes, 10), 10);  // gathered, not yet written
    // Goes straight to the kernel, so the layer still keeps a record for this number with ten
    // bytes waiting in it.
    ASSERT_EQ(::close(w), 0);
    const int32_t r = FltIoOpen(second.c_str(), kLoaderMode, kLoaderShare);
    ASSERT_EQ(r, w) << "the kernel hands out the lowest free number";
    uint8_t got[100];
    EXPECT_EQ(FltIoRead(r, got, 100), 100);  // through a read window
    EXPECT_EQ(FltIoClose(r), 0);
    // Had the old record's bytes been flushed through the reused number, they would have been
    // aimed at the second file. They are dropped instead, which is why the first file stays at 0
    // bytes.
    EXPECT_EQ(fs::file_size(second), 100u);
    EXPECT_EQ(fs::file_size(first), 0u);
}
#endif

// A saver's create over what is there: a missing file, an empty one and one
// with bytes (cut).
TEST_F(IoContextTest, CreateStartsEveryFileEmpty) {
    // Here -1 means that no file exists before the open. The 300-byte case shows the cut: without
    // it, five bytes written at the start would leave a 300-byte file.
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

TEST_F(IoContextTest, ReadOnlyCreateMakesEmptyReadOnlyFile) {
    const std::string p = Path("readonly.sgi");
    // With FLT_IO_CREATE the third argument also decides the new file's permissions: read alone,
    // as here, gives a file whose owner has no write bit.
    const int32_t h = FltIoOpen(p.c_str(), FLT_IO_RDONLY | FLT_IO_CREATE, FLT_IO_PERM_READ);
    ASSERT_GE(h, 0);
    EXPECT_EQ(FltIoClose(h), 0);
    ASSERT_TRUE(fs::exists(p));
    EXPECT_EQ(fs::file_size(p), 0u);
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::owner_write, fs::perms::none);
}

TEST_F(IoContextTest, ReadAtEndOfFileGivesZero) {
    const std::string p = MakeFile("ten.sgi", 10);
    const int32_t h = FltIoOpen(p.c_str(), kLoaderMode, kLoaderShare);
    ASSERT_GE(h, 0);
    uint8_t buf[16] = {};
    EXPECT_EQ(FltIoRead(h, buf, sizeof buf), 10);
    EXPECT_EQ(buf[9], 9);
    // Asked twice, because the end of the file must be a stable state: a read there returns 0, not
    // -1, and does not move the position.
    EXPECT_EQ(FltIoRead(h, buf, sizeof buf), 0);
    EXPECT_EQ(FltIoRead(h, buf, sizeof buf), 0);
    FltIoClose(h);
}

TEST_F(IoContextTest, ZeroLengthWriteEndsFileAtPosition) {
    // The two sizes lie on either side of the seek target 100: from 0 bytes the file grows to 100,
    // from 200 it is cut to 100. The same zero-length write does both.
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

TEST_F(IoContextTest, SeekOrigins) {
    const std::string p = MakeFile("fifty.sgi", 50);
    const int32_t h = FltIoOpen(p.c_str(), kLoaderMode, kLoaderShare);
    ASSERT_GE(h, 0);
    // Each case starts at position 10 in a file of 50 bytes, so 5 from the current position gives
    // 15 and -10 from the end gives 40. The unknown origin 5 counts from the end, so -3 gives 47.
    // A target before the start fails with -1, while 60, past the end, is accepted.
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

TEST_F(IoContextTest, SecondCloseFails) {
    const std::string p = MakeFile("twice.sgi", 1);
    const int32_t h = FltIoOpen(p.c_str(), kLoaderMode, kLoaderShare);
    ASSERT_GE(h, 0);
    EXPECT_EQ(FltIoClose(h), 0);
    // Nothing is opened between the two closes, so the number cannot have been given to another
    // file and the second close has to fail.
    EXPECT_EQ(FltIoClose(h), -1);
}

// A random mix of appends (short ones and ones beyond any buffer), overwrites
// after seeks, position queries, reads, cuts and seeks past the end, checked
// call by call and byte by byte against a model of the file. The exclusive
// saver's handle and a shared one must behave alike.
TEST_F(IoContextTest, OperationSequencesMatchAModelFile) {
    const struct {
        const char *name;
        int32_t share;
    } handles[] = {{"exclusive.sgi", kSaverShare},
                   {"shared.sgi", FLT_IO_PERM_READ | FLT_IO_PERM_WRITE}};
    // The seed is fixed, so a failing step number in the trace comes up again with the same
    // operations on the next run.
    std::mt19937 random(20261222);
    for (const auto &which : handles) {
        SCOPED_TRACE(which.name);
        const std::string p = Path(which.name);
        const int32_t h = FltIoOpen(p.c_str(), kSaverMode, which.share);
        ASSERT_GE(h, 0);
        std::vector<uint8_t> model;
        // The position a correct file would have, and the start of the most recent write; the
        // model and these two are updated only after the layer's call has been checked.
        size_t pos = 0, lastWrite = 0;
        std::vector<uint8_t> data(200000), got(200000);
        for (int step = 0; step < 3000; ++step) {
            SCOPED_TRACE(step);
            const uint32_t pick = static_cast<uint32_t>(random() % 100);
            if (pick < 55) {  // write, mostly short; at times just below the last one
                // The + 1 keeps n above zero, since a write of length 0 is a different operation
                // that ends the file at the position.
                const size_t n = pick < 50 ? random() % 5000 + 1 : random() % 150000 + 1;
                // Places the block so that it ends exactly where the last one began, as when rows
                // are written bottom up. With lastWrite 8000 and n 3000, it starts at 5000 and
                // fills 5000 to 7999.
                if (pick < 25 && lastWrite >= n) {
                    pos = lastWrite - n;
                    ASSERT_EQ(FltIoSeek(h, static_cast<int32_t>(pos), FLT_SEEK_BEGIN),
                              static_cast<int32_t>(pos));
                }
                lastWrite = pos;
                for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(random());
                ASSERT_EQ(FltIoWrite(h, data.data(), static_cast<uint32_t>(n)),
                          static_cast<int32_t>(n));
                // A write after a seek past the end leaves a gap that must read as zeros. With 100
                // bytes in the model, pos 150 and n 10, it grows to 160 and bytes 100 to 149 are
                // 0.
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
                // A position at or past the end yields 0 bytes; the test comes first because the
                // unsigned subtraction would wrap there.
                const size_t expect = pos < model.size() ? std::min(n, model.size() - pos) : 0;
                ASSERT_EQ(FltIoRead(h, got.data(), static_cast<uint32_t>(n)),
                          static_cast<int32_t>(expect));
                ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(expect),
                                       model.begin() + static_cast<std::ptrdiff_t>(pos)));
                pos += expect;
            } else {  // the file ends here
                ASSERT_EQ(FltIoWrite(h, data.data(), 0), 0);
                // Cuts when pos lies inside the model and pads with zeros when it lies beyond,
                // matching the zero-length write in both directions.
                model.resize(pos, 0);
            }
        }
        // Closing comes before the file is read back, because bytes the layer has gathered may
        // reach the file only then.
        ASSERT_EQ(FltIoClose(h), 0);
        std::ifstream in(p, std::ios::binary);
        const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        EXPECT_EQ(file.size(), model.size());
        // Compared as one boolean so that a mismatch does not print both files in full; the sizes
        // are reported separately above.
        EXPECT_TRUE(file == model) << "contents differ from the model";
    }
}

// A reader that shares only reading: rows of several planes read in turn,
// upwards and downwards (more streams than the layer has windows), reads
// across window edges and beyond any window, random seeks from every origin
// and reads past the end, checked call by call against the file's bytes.
TEST_F(IoContextTest, ReadSequencesOfAReaderMatchAModelFile) {
    std::mt19937 random(20261224);
    const std::string p = Path("planes.sgi");
    // The extra 4321 bytes keep the size from being a whole number of windows, so the last window
    // is a partial one.
    const std::vector<uint8_t> model = MakeModelFile(p, 6 * plat::kReadBufferBytes + 4321, random);
    {
        const int32_t h = FltIoOpen(p.c_str(), kLoaderMode, kLoaderShare);
        ASSERT_GE(h, 0);
        struct Stream {
            int64_t at, step;
        } streams[6];
        for (Stream &s : streams) {
            s.at = static_cast<int64_t>(random() % model.size());
            // Each stream stands for one plane. A negative step makes it walk towards the start of
            // the file, as a reader of bottom-up rows does.
            s.step = static_cast<int64_t>(random() % 9000) * (random() % 2 ? 1 : -1);
        }
        // One and a half windows long, so that some reads ask for more than a single window can
        // hold.
        std::vector<uint8_t> got(3 * plat::kReadBufferBytes / 2);
        int64_t pos = 0;
        const int64_t size = static_cast<int64_t>(model.size());
        for (int step = 0; step < 6000; ++step) {
            SCOPED_TRACE(step);
            const uint32_t pick = static_cast<uint32_t>(random() % 100);
            size_t n = random() % 9000;
            if (pick < 60) {  // the next row of one plane
                // Draws below 40 stay with the first four streams and 40 to 59 use all six, so the
                // layer sees both a steady set of streams and extra ones that compete for its
                // windows.
                Stream &s = streams[random() % (pick < 40 ? 4 : 6)];
                // A stream that has walked off either end of the file starts again at a random
                // place.
                if (s.at < 0 || s.at >= size) s.at = static_cast<int64_t>(random() % model.size());
                pos = s.at;
                ASSERT_EQ(FltIoSeek(h, static_cast<int32_t>(pos), FLT_SEEK_BEGIN), pos);
                // Advances by the step and not by the length read, so successive reads of one
                // stream may overlap or leave gaps.
                s.at += s.step;
            } else if (pick < 70) {
                pos = static_cast<int64_t>(random() % (model.size() + 20000));
                ASSERT_EQ(FltIoSeek(h, static_cast<int32_t>(pos), FLT_SEEK_BEGIN), pos);
                if (pick < 64) n = random() % got.size();  // beyond any buffered window
            } else if (pick < 78) {
                const int32_t by = static_cast<int32_t>(random() % 40000) - 20000;
                // A target before the start must fail and leave the position alone: from 5000, a
                // step of -6000 returns -1 and the next read still begins at 5000. That is why pos
                // changes only for a result of 0 or more.
                const int32_t expect = pos + by < 0 ? -1 : static_cast<int32_t>(pos + by);
                ASSERT_EQ(FltIoSeek(h, by, FLT_SEEK_CURRENT), expect);
                if (expect >= 0) pos = expect;
            } else if (pick < 84) {
                const int32_t by = -static_cast<int32_t>(random() % 30000);
                pos = size + by;
                ASSERT_EQ(FltIoSeek(h, by, FLT_SEEK_END), pos);
            } else if (pick < 90) {
                ASSERT_EQ(FltIoSeek(h, 0, FLT_SEEK_CURRENT), pos);
                // Only the position query skips the read. Draws of 90 and above make no seek at
                // all and read on from where the previous operation ended.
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
        // Ten bytes are offered to a handle opened read-only; the size check after the close
        // confirms that none of them arrived.
        EXPECT_EQ(FltIoWrite(h, got.data(), 10), -1) << "a reader's handle writes nothing";
        EXPECT_EQ(FltIoClose(h), 0);
    }
    EXPECT_EQ(fs::file_size(p), model.size());
}

// Without memory for a window (the n-th from the open on), reads go on
// straight from the file: rows of four planes read downwards in turn, past
// the end too, give the file's bytes.
TEST_F(IoContextTest, ReadsGoOnWithoutMemoryForAWindow) {
    std::mt19937 random(20261225);
    const std::string p = Path("no-window.sgi");
    const std::vector<uint8_t> model = MakeModelFile(p, 4 * plat::kReadBufferBytes + 333, random);
    constexpr int64_t kRow = 3001;
    // The file is treated as four planes of equal length, and a remainder of up to three bytes at
    // the end is left to the reads after the loop.
    const int64_t plane = static_cast<int64_t>(model.size()) / 4;
    for (const long nth : {1L, 2L, 4L}) {  // a window is taken once, on first use
        SCOPED_TRACE(nth);
        const int32_t h = FltIoOpen(p.c_str(), kLoaderMode, kLoaderShare);
        ASSERT_GE(h, 0);
        // Armed after the open, so the count begins with the allocations made on behalf of the
        // reads.
        plat::HeapFailNth(nth);
        std::vector<uint8_t> got(kRow);
        // Starts at the last row that fits entirely in a plane, so each read in the loop is a full
        // row and a short result is an error.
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
        // Without this the loop could pass because the armed allocation never came, and the path
        // without a window would go untested.
        EXPECT_GE(plat::HeapAllocCount(), nth) << "the failure was reached";
        plat::HeapFailNth(0);
        EXPECT_EQ(FltIoClose(h), 0);
    }
}

// A handle the host opened (the probe's) is not the layer's: each read
// moves the host's own position by exactly what it returned, no more.
TEST_F(IoContextTest, HostHandlesAreReadWithoutReadingAhead) {
    const std::string p = MakeFile("host.sgi", 5000);
    const int32_t h = flttest::HostOpenFile(p);
    ASSERT_GE(h, 0);
    uint8_t buf[16] = {};
    // The numbers follow from MakeFile's pattern: ten bytes from offset 100 end at 110, so the
    // host's own one-byte read must return 110 and leave the position at 111. Any reading ahead
    // would make that byte a later one.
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
TEST_F(IoContextTest, PositionsBeyondFourGibWork) {
    const std::string p = Path("sparse.sgi");
    const int64_t beyond = (int64_t{1} << 32) + 100;
    const auto reach = [](int32_t h) {
        // The largest 32-bit offset is used twice because one seek cannot pass 2 GiB. The
        // positions are 2147483647, then 4294967294, whose low 32 bits read as -2, then
        // 4294967396, which is 2^32 + 100 and reads as 100. None of them reads as -1, which would
        // look like a failure.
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
    // The low 32 bits alone, 106 here, could also describe a tiny file; the real size shows that
    // the marker landed beyond 4 GiB.
    ASSERT_EQ(fs::file_size(p), static_cast<uintmax_t>(beyond + 6));

    const int32_t r = FltIoOpen(p.c_str(), kLoaderMode, kLoaderShare);
    ASSERT_GE(r, 0);
    reach(r);
    uint8_t got[8] = {};
    EXPECT_EQ(FltIoRead(r, got, sizeof got), 6);
    EXPECT_TRUE(std::equal(marker, marker + 6, got));
    // Twelve bytes before the end is six before the marker, so the four bytes read from there lie
    // in the hole and must be zero.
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
TEST_F(IoContextTest, RefusedBytesFailACallBeforeTheWriterMovesOn) {
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // The default action of SIGXFSZ ends the process. With the signal ignored, a write beyond the
    // limit simply returns an error that the layer can pass on.
    void (*oldSignal)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit low = old;
    // Only the soft limit is lowered, since a process without privileges could not raise the hard
    // one again for the tests that follow.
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
            // Gathered writes may be accepted well past the limit, so a failure here is welcome
            // but not required. A partial count still adds to the accepted total.
            const int32_t put = FltIoWrite(h, row.data(), 100);
            failed = put != 100;
            if (put > 0) accepted += put;
        }
        if (!closeFirst) failed = failed || FltIoSeek(h, 0, FLT_SEEK_BEGIN) == -1;
        // The close stands first in the expression so that it runs even after an earlier failure;
        // otherwise the handle would stay open. In the close round it is the last call that can
        // report the refused bytes.
        failed = FltIoClose(h) != 0 || failed;
        // Restored before the checks, because the limit holds for the whole process and a failed
        // ASSERT would leave it in place.
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
        EXPECT_TRUE(failed) << "20000 bytes reported written under a 10000-byte limit";
        EXPECT_LE(fs::file_size(p), 10000u);
        EXPECT_LE(fs::file_size(p), static_cast<uintmax_t>(accepted));
        fs::remove(p);
    }
    signal(SIGXFSZ, oldSignal);
}
#endif

TEST_F(IoContextTest, WithoutMemoryForContextEveryOperationFailsAndTouchesNoFile) {
    const std::string p = MakeFile("untouched.sgi", 30);
    const int32_t h = FltIoOpen(p.c_str(), FLT_IO_RDWR, FLT_IO_PERM_READ | FLT_IO_PERM_WRITE);
    ASSERT_GE(h, 0);
    ASSERT_EQ(FltIoSeek(h, 4, FLT_SEEK_BEGIN), 4);
    const std::string created = Path("created.sgi");

    // The new thread has no context yet, so each operation on it must first try to create one,
    // while the handle itself was opened by the main thread.
    OnOtherThread([&] {
        uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        const std::function<int32_t()> ops[] = {
            [&] { return FltIoOpen(created.c_str(), kSaverMode, kSaverShare); },
            [&] { return FltIoRead(h, buf, sizeof buf); },
            [&] { return FltIoWrite(h, buf, sizeof buf); },
            [&] { return FltIoWrite(h, buf, 0); },
            [&] { return FltIoSeek(h, 0, FLT_SEEK_END); },
            [&] { return FltIoClose(h); },
        };
        for (const auto &op : ops) {
            // Armed anew for each operation. The slot already exists from the main thread's calls,
            // so the first allocation is the context.
            plat::HeapFailNth(1);  // the context itself
            EXPECT_EQ(op(), -1);
        }
        plat::HeapFailNth(0);
        EXPECT_EQ(ThreadSlotGetValue(FltContextSlot()), nullptr);
    });
    EXPECT_EQ(FltLiveContextCount(), 1);
    EXPECT_FALSE(fs::exists(created));
    EXPECT_EQ(fs::file_size(p), 30u);
    EXPECT_EQ(FltIoSeek(h, 0, FLT_SEEK_CURRENT), 4) << "position moved";
    uint8_t first = 0xFF;
    // One byte checks several operations at once: had the failed write gone through at position 4,
    // this would not read 4, and had the failed seek moved the position, it would not be reached.
    EXPECT_EQ(FltIoRead(h, &first, 1), 1);
    EXPECT_EQ(first, 4) << "contents changed";
    EXPECT_EQ(FltIoClose(h), 0) << "the handle was closed";
}

TEST_F(IoContextTest, FailedFirstCreationLeavesNoSlotAndNoClass) {
    // 1: the slot, 2: the context, 3: the registry entry.
    for (const long n : {1L, 2L, 3L}) {
        SCOPED_TRACE(n);
        plat::HeapFailNth(n);
        // A seek on -1 fails even with enough memory, so the result says little by itself; the
        // context count and the class check show whether the creation was undone.
        EXPECT_EQ(FltIoSeek(-1, 0, FLT_SEEK_BEGIN), -1);
        plat::HeapFailNth(0);
        EXPECT_EQ(FltLiveContextCount(), 0);
        EXPECT_FALSE(ClassRegistered());
        if (n < 3) {
            EXPECT_EQ(FltContextSlot(), THREAD_SLOT_NONE);
        }
    }
    // The fallback context is what a thread gets when none can be made. Getting another one proves
    // that the earlier failures were not remembered.
    EXPECT_NE(FltCurrentContext(), FltFallbackContext()) << "the next call tries again";
    EXPECT_EQ(FltLiveContextCount(), 1);
}

TEST_F(IoContextTest, LastDestructionEndsSlotAndClassAndNextCallStartsAgain) {
    const struct {
        const char *name;
        std::function<void()> destroyAll;
    } ends[] = {
        {"last detach", DetachModule},
        {"slot deleted", [] { ThreadSlotDelete(FltContextSlot()); }},
    };
    for (const auto &end : ends) {
        SCOPED_TRACE(end.name);
        // Relies on the detach at the end of the previous round; a class left registered would
        // make the check after the first call meaningless.
        ASSERT_FALSE(ClassRegistered());
        FltIoSeek(-1, 0, FLT_SEEK_BEGIN);
        OnOtherThread([] { FltIoSeek(-1, 0, FLT_SEEK_BEGIN); });
        EXPECT_EQ(FltLiveContextCount(), 2);
        EXPECT_NE(FltContextSlot(), THREAD_SLOT_NONE);
        EXPECT_TRUE(ClassRegistered());

        end.destroyAll();
        EXPECT_EQ(FltLiveContextCount(), 0);
        EXPECT_EQ(FltContextSlot(), THREAD_SLOT_NONE);
        EXPECT_FALSE(ClassRegistered());

        // Starting again must build the slot, the class and a context from nothing, so the count
        // is 1 and not 3.
        FltIoSeek(-1, 0, FLT_SEEK_BEGIN);
        EXPECT_NE(FltContextSlot(), THREAD_SLOT_NONE);
        EXPECT_TRUE(ClassRegistered());
        EXPECT_EQ(FltLiveContextCount(), 1);
        DetachModule();
    }
}

TEST_F(IoContextTest, DispatchPassesArgumentsAndUserWordUnchanged) {
    // Static because table entries are plain function pointers: a lambda that captured a local
    // vector could not be converted to one. The clear is needed when the test runs more than once
    // in a process.
    static std::vector<std::string> calls;
    calls.clear();
    FltIoTable table{};
    table.open = [](const char *name, int32_t mode, int32_t share, FltWord user) {
        calls.push_back(std::string(name) + " " + std::to_string(mode) + " " +
                        std::to_string(share) + " " + std::to_string(user));
        return 41;
    };
    table.seek = [](int32_t h, int32_t off, int32_t origin, FltWord user) {
        calls.push_back(std::to_string(h) + " " + std::to_string(off) + " " +
                        std::to_string(origin) + " " + std::to_string(user));
        return -7;
    };
    table.userWord = 0x5150;
    FltThreadContext *context = FltCurrentContext();
    // The table belongs to this thread's context and would serve later calls on the thread too, so
    // the original is put back before the results are compared.
    const FltIoTable saved = context->io;
    context->io = table;
    EXPECT_EQ(FltIoOpen("name", 0x8302, 0x80), 41);
    // Neither the unknown origin 9 nor the odd result -7 is corrected on the way; dispatch leaves
    // the meaning to the entry. In the log below, 33538 is 0x8302, 128 is 0x80 and 20816 is
    // 0x5150.
    EXPECT_EQ(FltIoSeek(3, -2, 9), -7);
    EXPECT_EQ(FltIoRead(3, nullptr, 1), -1) << "an unset entry";
    EXPECT_EQ(FltIoClose(3), -1);
    context->io = saved;
    EXPECT_EQ(calls, (std::vector<std::string>{"name 33538 128 20816", "3 -2 9 20816"}));
}

// The in-memory table other tests build on.
TEST(MemoryIo, BehavesLikeTheDefaultOperationsAndRestoresThem) {
    {
        // Lives in its own block so that its destructor has run before the last check, which
        // expects the default open entry back in the context.
        flttest::MemoryIo io;
        io.SetFile("f", {1, 2, 3, 4, 5});
        EXPECT_EQ(FltIoOpen("none", kLoaderMode, kLoaderShare), -1);
        const int32_t h = FltIoOpen("f", kLoaderMode, kLoaderShare);
        ASSERT_GE(h, 0);
        uint8_t buf[8] = {};
        EXPECT_EQ(FltIoSeek(h, -2, FLT_SEEK_END), 3);
        // Two bytes before the end of five is offset 3, so only the values 4 and 5 are left for a
        // read of eight.
        EXPECT_EQ(FltIoRead(h, buf, 8), 2);
        EXPECT_EQ(buf[1], 5);
        EXPECT_EQ(FltIoRead(h, buf, 8), 0);
        EXPECT_EQ(io.OpenHandles(), 1);
        EXPECT_EQ(FltIoClose(h), 0);
        EXPECT_EQ(FltIoClose(h), -1);
        EXPECT_EQ(io.DoubleCloses(), 1);

        const int32_t w = FltIoOpen("g", kSaverMode, kSaverShare);
        EXPECT_EQ(FltIoWrite(w, buf, 4), 4);
        EXPECT_EQ(FltIoSeek(w, 6, FLT_SEEK_BEGIN), 6);
        // Ends the file at 6 after four bytes were written, the same rule that
        // ZeroLengthWriteEndsFileAtPosition checks on disk.
        EXPECT_EQ(FltIoWrite(w, buf, 0), 0);
        EXPECT_EQ(io.File("g").size(), 6u);
        FltIoClose(w);
        // Calls that fail are logged too: the open of a missing name and the second close both
        // appear. The failed open used up no number, so the first file gets handle 0 and the
        // second handle 1.
        EXPECT_EQ(io.Log(), (std::vector<std::string>{
                                "open none 32768 256", "open f 32768 256", "seek 0 -2 2",
                                "read 0 8", "read 0 8", "close 0", "close 0",
                                "open g 33538 128", "write 1 4", "seek 1 6 0", "write 1 0",
                                "close 1"}));
        EXPECT_EQ(io.Calls(flttest::IoOp::kRead), 2);
    }
    EXPECT_EQ(FltCurrentContext()->io.open, FltDefaultOpen);
}

TEST(MemoryIo, ArmedFaultHitsOnlyTheNthCallOfItsOperation) {
    flttest::MemoryIo io;
    io.SetFile("f", std::vector<uint8_t>(10, 7));
    const int32_t h = io.OpenForHost("f");
    uint8_t buf[10];
    // Each fault names an operation, the call it strikes, counted from the arming, and whether
    // that call falls short instead of failing. A short read returns 2 of 4 bytes, a failing one
    // -1, and call 0 strikes nothing.
    const struct {
        flttest::IoFault fault;
        int32_t results[3];
    } cases[] = {
        {{flttest::IoOp::kRead, 2, false}, {4, -1, 4}},
        {{flttest::IoOp::kRead, 1, true}, {2, 4, 4}},
        {{flttest::IoOp::kSeek, 1, false}, {4, 4, 4}},
        {{flttest::IoOp::kRead, 0, false}, {4, 4, 4}},
    };
    for (const auto &c : cases) {
        io.Arm(c.fault);
        for (int i = 0; i < 3; ++i) {
            // Rewinding leaves four of the ten bytes available for each read. In the case where
            // the first seek fails, the position is still 4 from the case before, so six bytes
            // remain and the read gets its four.
            FltIoSeek(h, 0, FLT_SEEK_BEGIN);
            EXPECT_EQ(FltIoRead(h, buf, 4), c.results[i]) << "call " << i + 1;
        }
    }
    io.Arm({flttest::IoOp::kSeek, 1, true});
    EXPECT_EQ(FltIoSeek(h, 3, FLT_SEEK_BEGIN), 4) << "a short seek lands one byte off";
    io.Disarm();
    EXPECT_EQ(FltIoSeek(h, 3, FLT_SEEK_BEGIN), 3);
    // A handle from OpenForHost is left out of the count, so tests can use this number to find
    // handles that the codec itself did not close.
    EXPECT_EQ(io.OpenHandles(), 0) << "the host's handle is not the codec's";
}

}  // namespace
