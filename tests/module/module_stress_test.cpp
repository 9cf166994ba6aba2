// Load through one module instance: 32 threads each save, probe and load
// their own real files for a fixed count while more threads only probe one
// shared file. Every thread gets its own I/O context on its first call; the
// results must be exact in every thread (and race-free under ThreadSanitizer).
// On Windows the calls go to the product itself, sgiflt.dll beside this
// program, rather than to the linked-in copy.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "platform/platform.h"
#include "runtime/io_context.h"
#include "sgiflt.h"
#include "support/conv_host.h"
#include "support/host_file.h"
#include "support/load_request.h"
#include "support/sgi_fixture.h"

namespace {

using flttest::Bytes;
using flttest::ConvHost;

constexpr int kWorkers = 32;
constexpr int kProbers = 8;
constexpr int kRounds = 25;
constexpr int kProbesPerProber = 400;

struct Entries {
    int32_t(FLT_CDECL *info)(FltProbeRequest *);
    int32_t(FLT_CDECL *load)(FltLoadRequest *);
    int32_t(FLT_CDECL *save)(FltSaveRequest *);
};

#if defined(_WIN32)
// The cast goes through `void *` because compilers may warn about casting directly between
// unrelated function pointer types. A missing export gives null, which the test asserts against
// before starting threads.
template <typename F>
F Find(HMODULE module, const char *name) {
    return reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}
Entries Module() {
    // A function-local static is initialised once even when threads race to it. The library is not
    // freed here, so the pointers handed out stay valid.
    static const HMODULE module = LoadLibraryA("sgiflt.dll");
    return Entries{Find<decltype(Entries::info)>(module, "fltInfo"),
                   Find<decltype(Entries::load)>(module, "fltLoad"),
                   Find<decltype(Entries::save)>(module, "fltSave")};
}
// The host opens the file itself: an operating-system handle.
int32_t HostOpen(const std::string &path) { return flttest::HostOpenFile(path); }
void HostClose(int32_t file) { flttest::HostCloseFile(file); }
#else
Entries Module() { return Entries{fltInfo, fltLoad, fltSave}; }
// The host opens the file itself; here through this thread's own table.
int32_t HostOpen(const std::string &path) {
    // The descriptor belongs to the calling thread's table, so it must be used and closed on the
    // thread that opened it, as `Probe` does.
    return FltIoOpen(path.c_str(), FLT_IO_BINARY | FLT_IO_RDONLY, FLT_IO_PERM_READ);
}
void HostClose(int32_t file) { FltIoClose(file); }
#endif

struct Failures {
    std::atomic<long> count{0};
    std::mutex m;
    std::string first;
    void Check(bool ok, const std::string &what) {
        if (ok) return;
        // `fetch_add` returns the old value, so just one thread sees 0 and writes `first`; later
        // failures are only counted.
        if (count.fetch_add(1) == 0) {
            std::lock_guard<std::mutex> lock(m);
            first = what;
        }
    }
};

// The geometry of a round varies with the thread, so threads do different
// work at the same moment: every depth, both storages, odd widths.
struct Shape {
    int32_t w, h, n;
    bool rle;
};

// Widths run from 7 to 67 and heights from 1 to 9. Thread 3 in round 2 gets width 7 + 21 % 61 =
// 28, height 1 + 5 % 9 = 6, kChannels[2] = 4 channels and RLE, since 3 ^ 2 is odd.
Shape ShapeFor(int thread, int round) {
    static const int32_t kChannels[3] = {1, 3, 4};
    return Shape{7 + (thread * 5 + round * 3) % 61, 1 + (thread + round) % 9,
                 kChannels[(thread + round) % 3], ((thread ^ round) & 1) != 0};
}

// Depends on nothing but its arguments, so `CompareRow` can recompute what `Worker` saved without
// sharing the pixels. The cast wraps modulo 256. Thread 1, round 2, row 1, byte 7 gives 31 + 14 +
// 13 + 21 + 1 = 80.
uint8_t Sample(int thread, int round, int32_t j, int32_t k) {
    return static_cast<uint8_t>(thread * 31 + round * 7 + j * 13 + k * 3 + (k % 5 == 0 ? 0 : k / 5));
}

struct Loaded {
    int thread, round;
    Shape s;
    int32_t rows = 0;
    bool same = true;
};

// A mismatch is recorded, not returned as an error, so the load carries on and the row count still
// tells whether every row arrived.
int32_t FLT_CDECL CompareRow(FltWord, FltBitmap *, uint8_t *row, int32_t, int32_t y, int32_t,
                             FltWord user) {
    auto *l = reinterpret_cast<Loaded *>(user);
    for (int32_t k = 0; k < l->s.w * l->s.n; ++k)
        if (row[k] != Sample(l->thread, l->round, y, k)) l->same = false;
    ++l->rows;
    return FLT_SUCCESS;
}

int32_t Probe(const std::string &path, FltFileInfo *info) {
    const int32_t file = HostOpen(path);
    // The host's own open failed, so the module was not called; callers see it as a status other
    // than success.
    if (file < 0) return -1000;
    FltProbeRequest request{};
    request.file = file;
    request.info = info;
    const int32_t status = Module().info(&request);
    // Closed whatever the status, so failed probes do not pile up open files over the rounds.
    HostClose(file);
    return status;
}

// Counts attempts, successful or not: the final total shows that every loop ran to its end, while
// `Failures` holds the outcomes.
std::atomic<long> gOperations{0};

void Worker(int thread, Failures &f) {
    // The thread number in the name keeps workers off each other's files; each round overwrites
    // the same one.
    const std::string path = flttest::TempFilePath("stress-" + std::to_string(thread) + ".sgi");
    for (int round = 0; round < kRounds; ++round) {
        const Shape s = ShapeFor(thread, round);
        const std::string tag = "thread " + std::to_string(thread) + " round " + std::to_string(round);

        std::vector<Bytes> rows(static_cast<size_t>(s.h), Bytes(static_cast<size_t>(s.w * s.n)));
        for (int32_t j = 0; j < s.h; ++j)
            for (int32_t k = 0; k < s.w * s.n; ++k)
                rows[static_cast<size_t>(j)][static_cast<size_t>(k)] = Sample(thread, round, j, k);
        {
            ConvHost host(rows, static_cast<size_t>(s.w * s.n));
            FltBitmap bitmap{};
            bitmap.width = s.w;
            bitmap.height = s.h;
            // With this orientation bitmap rows are file rows, so row j saved here comes back to
            // `CompareRow` as y = j.
            bitmap.orientation = 2;
            FltSaveRequest request{};
            request.fileName = path.c_str();
            request.bitmap = &bitmap;
            request.bitsPerPixel = 8 * s.n;
            request.format = s.rle ? FLT_FORMAT_SGI_RLE : FLT_FORMAT_SGI;
            host.Install(&request);
            f.Check(Module().save(&request) == FLT_SUCCESS, tag + ": save");
        }

        FltFileInfo info{};
        // `Probe` runs first and `&&` stops on failure, so the fields are compared only after a
        // successful probe.
        f.Check(Probe(path, &info) == FLT_SUCCESS && info.width == s.w && info.height == s.h &&
                    info.bitsPerPixel == 8 * s.n,
                tag + ": probe");

        Loaded loaded{thread, round, s};
        FltBitmap bitmap;
        FltLoadRequest request = flttest::LoadRequest(path.c_str(), &bitmap, s.w, s.h, 8 * s.n, CompareRow, &loaded);
        // `same` starts true and would stay so if no row came, hence the row count beside it.
        f.Check(Module().load(&request) == FLT_SUCCESS && loaded.rows == s.h && loaded.same, tag + ": load");
        // After the load the palette is the host's to release.
        if (bitmap.palette != nullptr) plat::DeletePalette(bitmap.palette);
        gOperations.fetch_add(3);
    }
    std::remove(path.c_str());
}

void Prober(const std::string &path, Failures &f) {
    for (int i = 0; i < kProbesPerProber; ++i) {
        FltFileInfo info{};
        f.Check(Probe(path, &info) == FLT_SUCCESS && info.width == 3 && info.height == 2 &&
                    info.format == FLT_FORMAT_SGI_RLE,
                "prober");
        gOperations.fetch_add(1);
    }
}

TEST(ModuleStress, ThirtyTwoThreadsSaveProbeAndLoadWhileOthersProbe) {
    const std::string shared = flttest::TempFilePath("stress-shared.sgi");
    const auto fields = flttest::SgiFields(3, 2, 3, true);
    // Written before any thread starts; from then on the probers only read it.
    ASSERT_TRUE(flttest::WriteFileBytes(shared, flttest::SgiRle(fields, flttest::PatternPlanar(3, 2, 3))));

    // Looking the entries up here makes a missing library or export fail the test before any
    // thread calls through a null pointer.
    const Entries entries = Module();
    ASSERT_TRUE(entries.info && entries.load && entries.save);
    Failures f;
    std::vector<std::thread> threads;
    // `std::thread` copies its arguments, and `Failures` cannot be copied because of its atomic
    // and mutex, hence `std::ref`. `f` must therefore outlive the threads.
    for (int t = 0; t < kWorkers; ++t) threads.emplace_back(Worker, t, std::ref(f));
    for (int p = 0; p < kProbers; ++p) threads.emplace_back(Prober, shared, std::ref(f));
    // Joining comes before the shared file is removed and before `f.first` is read without its
    // lock.
    for (auto &t : threads) t.join();
    std::remove(shared.c_str());

    EXPECT_EQ(f.count.load(), 0) << "first failure: " << f.first;
    // 32 * 25 * 3 = 2400 from the workers plus 8 * 400 = 3200 from the probers, 5600 in all.
    EXPECT_EQ(gOperations.load(), static_cast<long>(kWorkers) * kRounds * 3 +
                                      static_cast<long>(kProbers) * kProbesPerProber);
    std::printf("[figures] module_stress threads=%d operations=%ld\n", kWorkers + kProbers,
                gOperations.load());
}

}  // namespace
