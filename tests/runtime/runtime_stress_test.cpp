// Many threads use the registry and the file layer at once: contexts are
// created concurrently, each thread's values stay its own, and read-shared
// and exclusive opens of one file keep their rules under contention.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/buffered_file.h"
#include "platform/open_files.h"
#include "runtime/io_context.h"

namespace fs = std::filesystem;

namespace {

constexpr int kThreads = 24;
constexpr int kRounds = 150;
constexpr size_t kSharedSize = 4096;

std::atomic<int> gDestroyed{0};
void CountDestroyed(void *) { gDestroyed.fetch_add(1); }

// Every thread waits here until all have arrived, so all of them are alive
// (and hold distinct thread ids) at once.
class Gate {
public:
    explicit Gate(int parties) : left_(parties) {}
    void ArriveAndWait() {
        std::unique_lock<std::mutex> lock(m_);
        if (--left_ == 0) cv_.notify_all();
        cv_.wait(lock, [this] { return left_ == 0; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int left_;
};

struct Failures {
    std::atomic<int> count{0};
    void Note(bool ok) {
        if (!ok) count.fetch_add(1);
    }
};

TEST(RuntimeStress, ThreadsShareRegistryAndFilesSafely) {
    DllMain(nullptr, 1, nullptr);
    DllMain(nullptr, 0, nullptr);
    std::random_device rd;
    const fs::path dir = fs::temp_directory_path() / ("sgiflt-stress-" + std::to_string(rd()));
    fs::create_directories(dir);
    const std::string shared = (dir / "shared.sgi").string();
    {
        std::ofstream out(shared, std::ios::binary);
        for (size_t i = 0; i < kSharedSize; ++i) out.put(static_cast<char>(i * 7));
    }
    const ThreadSlotHandle slot = ThreadSlotCreate(CountDestroyed);
    ASSERT_NE(slot, THREAD_SLOT_NONE);

    Gate start(kThreads), end(kThreads);
    Failures failures;
    std::atomic<int> exclusiveWins{0}, sharedReads{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string own = (dir / ("own" + std::to_string(t) + ".sgi")).string();
            start.ArriveAndWait();
            for (int round = 0; round < kRounds; ++round) {
                // This thread's value stays its own while others store theirs.
                auto *mine = reinterpret_cast<void *>(static_cast<uintptr_t>(t * 1000 + round + 1));
                failures.Note(ThreadSlotSetValue(slot, mine) == 1);
                failures.Note(ThreadSlotGetValue(slot) == mine);

                // A slot that lives for one round beside the busy ones.
                const ThreadSlotHandle scratch = ThreadSlotCreate(nullptr);
                failures.Note(ThreadSlotSetValue(scratch, mine) == 1);
                failures.Note(ThreadSlotDelete(scratch) == 1);

                // Write and read back a file of its own.
                const int32_t w = FltIoOpen(own.c_str(), 0x8302, FLT_IO_PERM_WRITE);
                failures.Note(w >= 0);
                const uint32_t word = static_cast<uint32_t>(t * 1000 + round);
                failures.Note(FltIoWrite(w, &word, sizeof word) == 4);
                failures.Note(FltIoClose(w) == 0);
                const int32_t r = FltIoOpen(own.c_str(), 0x8000, FLT_IO_PERM_READ);
                uint32_t back = 0;
                failures.Note(FltIoRead(r, &back, sizeof back) == 4 && back == word);
                failures.Note(FltIoClose(r) == 0);

                // Readers of the shared file admit each other; an exclusive
                // open (read access, so nothing is cut) gets in only alone.
                if (t % 4 == 0) {
                    const int32_t x = FltIoOpen(shared.c_str(), FLT_IO_RDONLY, FLT_IO_PERM_WRITE);
                    if (x >= 0) {
                        exclusiveWins.fetch_add(1);
                        failures.Note(FltIoOpen(shared.c_str(), 0x8000, FLT_IO_PERM_READ) == -1);
                        failures.Note(FltIoClose(x) == 0);
                    }
                } else if (round % 2 == 0) {  // leave gaps for the exclusive opens
                    const int32_t s = FltIoOpen(shared.c_str(), 0x8000, FLT_IO_PERM_READ);
                    if (s >= 0) {
                        uint8_t buf[64];
                        const int32_t at = (round * 64) % static_cast<int32_t>(kSharedSize);
                        failures.Note(FltIoSeek(s, at, FLT_SEEK_BEGIN) == at);
                        failures.Note(FltIoRead(s, buf, sizeof buf) == 64 &&
                                      buf[0] == static_cast<uint8_t>(at * 7));
                        failures.Note(FltIoClose(s) == 0);
                        sharedReads.fetch_add(1);
                    }
                }
            }
            end.ArriveAndWait();
        });
    }
    for (auto &th : threads) th.join();

    EXPECT_EQ(failures.count.load(), 0);
    EXPECT_GT(sharedReads.load(), 0);
    EXPECT_GT(exclusiveWins.load(), 0);
    EXPECT_EQ(rt::LiveContextCount(), kThreads) << "one context per thread, made concurrently";
    EXPECT_EQ(fs::file_size(shared), kSharedSize);

    gDestroyed = 0;
    DllMain(nullptr, 1, nullptr);
    DllMain(nullptr, 0, nullptr);
    EXPECT_EQ(gDestroyed.load(), kThreads) << "one entry per thread in the test slot";
    EXPECT_EQ(rt::LiveContextCount(), 0);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// Threads read one reader's handle at once, and each a handle of its own,
// while others open, fill and close writers: the windows and positions of
// a shared handle stay whole (every read returns a stretch of the file as
// it is), and no handle's cache leaks into another's.
TEST(RuntimeStress, ThreadsReadThroughWindowsOfSharedAndOwnHandles) {
    std::random_device rd;
    const fs::path dir = fs::temp_directory_path() / ("sgiflt-windows-" + std::to_string(rd()));
    fs::create_directories(dir);
    const std::string name = (dir / "planes.sgi").string();
    constexpr size_t kSize = 4 * plat::kReadBufferBytes + 77;  // more than one handle's windows
    const auto byteAt = [](size_t i) { return static_cast<uint8_t>(i * 7 + (i >> 12)); };
    {
        std::ofstream out(name, std::ios::binary);
        for (size_t i = 0; i < kSize; ++i) out.put(static_cast<char>(byteAt(i)));
    }
    const int32_t shared = FltIoOpen(name.c_str(), 0x8000, FLT_IO_PERM_READ);
    ASSERT_GE(shared, 0);
    constexpr int kReaders = 8;
    Failures failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < kReaders; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<uint32_t>(t));
            const int32_t own = FltIoOpen(name.c_str(), 0x8000, FLT_IO_PERM_READ);
            failures.Note(own >= 0);
            const std::string written = (dir / ("w" + std::to_string(t) + ".sgi")).string();
            std::vector<uint8_t> buf(20000);
            for (int round = 0; round < 400; ++round) {
                const size_t at = random() % kSize;
                const size_t n = random() % buf.size();
                // Shared: another thread may move the position between the
                // seek and the read, so only the stretch itself is checked.
                FltIoSeek(shared, static_cast<int32_t>(at), FLT_SEEK_BEGIN);
                const int32_t got = FltIoRead(shared, buf.data(), static_cast<uint32_t>(n));
                failures.Note(got >= 0 && static_cast<size_t>(got) <= n);
                for (int32_t i = 1; i < got; i += 13) {  // consecutive bytes of the file
                    const uint8_t d =
                        static_cast<uint8_t>(buf[static_cast<size_t>(i)] - buf[static_cast<size_t>(i - 1)]);
                    failures.Note(d == 7 || d == 8);
                }
                const int32_t here = FltIoSeek(shared, 0, FLT_SEEK_CURRENT);
                failures.Note(here >= 0 && static_cast<size_t>(here) <= kSize);
                // Own: exactly the bytes at the position.
                failures.Note(FltIoSeek(own, static_cast<int32_t>(at), FLT_SEEK_BEGIN) ==
                              static_cast<int32_t>(at));
                const size_t expect = std::min(n, kSize - at);
                failures.Note(FltIoRead(own, buf.data(), static_cast<uint32_t>(n)) ==
                              static_cast<int32_t>(expect));
                for (size_t i = 0; i < expect; i += 97) failures.Note(buf[i] == byteAt(at + i));
                if (round % 50 == 0) {
                    const int32_t w = FltIoOpen(written.c_str(), 0x8302, FLT_IO_PERM_WRITE);
                    for (int row = 0; row < 20; ++row)
                        failures.Note(FltIoWrite(w, buf.data(), 1000) == 1000);
                    failures.Note(FltIoSeek(w, 0, FLT_SEEK_CURRENT) == 20000);
                    failures.Note(FltIoClose(w) == 0);
                    failures.Note(fs::file_size(written) == 20000);
                }
            }
            failures.Note(FltIoClose(own) == 0);
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures.count.load(), 0);
    EXPECT_EQ(FltIoClose(shared), 0);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// More handles open at once than the table has buckets, so that some share
// one: each thread reads its own handles of its own file while the others
// close and reopen theirs, which changes the lists those reads search.
// Every read must give its own file's bytes.
TEST(RuntimeStress, HandlesSharingABucketKeepTheirOwnRecords) {
    std::random_device rd;
    const fs::path dir = fs::temp_directory_path() / ("sgiflt-buckets-" + std::to_string(rd()));
    fs::create_directories(dir);
    constexpr int kReaders = 8;
    constexpr int kHandlesEach = static_cast<int>(plat::sys::kBuckets) / kReaders + 3;
    constexpr size_t kSize = 3000;
    const auto byteAt = [](int file, size_t i) {
        return static_cast<uint8_t>(static_cast<size_t>(file) * 37 + i * 7 + (i >> 8));
    };
    std::vector<std::string> names;
    for (int f = 0; f < kReaders; ++f) {
        names.push_back((dir / ("f" + std::to_string(f) + ".sgi")).string());
        std::ofstream out(names.back(), std::ios::binary);
        for (size_t i = 0; i < kSize; ++i) out.put(static_cast<char>(byteAt(f, i)));
    }
    const auto open = [&](int file) { return FltIoOpen(names[static_cast<size_t>(file)].c_str(), 0x8000, FLT_IO_PERM_READ); };
    Failures failures;
    Gate opened(kReaders);
    std::vector<std::thread> threads;
    for (int t = 0; t < kReaders; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<uint32_t>(t));
            std::vector<int32_t> own;
            for (int h = 0; h < kHandlesEach; ++h) own.push_back(open(t));
            for (int32_t h : own) failures.Note(h >= 0);
            opened.ArriveAndWait();
            uint8_t buf[200];
            for (int round = 0; round < 3000; ++round) {
                int32_t &h = own[random() % own.size()];
                const size_t at = random() % kSize;
                failures.Note(FltIoSeek(h, static_cast<int32_t>(at), FLT_SEEK_BEGIN) == static_cast<int32_t>(at));
                const size_t expect = std::min(sizeof buf, kSize - at);
                failures.Note(FltIoRead(h, buf, sizeof buf) == static_cast<int32_t>(expect));
                for (size_t i = 0; i < expect; i += 11) failures.Note(buf[i] == byteAt(t, at + i));
                if (round % 40 == 0) {
                    failures.Note(FltIoClose(h) == 0);
                    h = open(t);
                    failures.Note(h >= 0);
                }
            }
            for (int32_t h : own) failures.Note(FltIoClose(h) == 0);
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures.count.load(), 0);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
