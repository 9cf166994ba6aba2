// A host that ends its process with exit() while its other threads are in
// the middle of loads. exit() runs the module's detach while those threads
// keep running, so the detach must neither free what they use nor wait for a
// lock in a way that never ends. Each run is a child process; a child that
// has not ended after a minute is taken to hang. (Windows: the same with
// ExitProcess, whose threads are killed first, is in foreign_host_lifecycle_dll_test.)
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "sgiflt.h"
#include "support/load_request.h"

#if defined(__SANITIZE_ADDRESS__)
// exit() with other threads still loading: LeakSanitizer's check at exit
// then races those threads (and may crash in its tracer), and what they
// still hold is no leak.
extern "C" int __lsan_is_turned_off() { return 1; }
#endif

namespace {

constexpr int32_t kW = 33, kH = 4, kN = 3;
constexpr int kThreads = 8;
constexpr int kExitCode = 42;

using LoadFn = int32_t(FLT_CDECL *)(FltLoadRequest *);
using SaveFn = int32_t(FLT_CDECL *)(FltSaveRequest *);

uint8_t gRow[kW * kN];

int32_t FLT_CDECL Start(FltBitmap *, FltWord *handle, int32_t, FltWord *, uint8_t **rowBuffer, int32_t,
                        FltWord, FltWord, FltWord *) {
    *handle = 1;
    *rowBuffer = gRow;
    return FLT_SUCCESS;
}
int32_t FLT_CDECL Row(FltBitmap *, FltWord, uint8_t *rowBuffer, int32_t j, int32_t, FltWord, FltWord,
                      FltWord, FltWord) {
    for (int32_t k = 0; k < kW * kN; ++k) rowBuffer[k] = static_cast<uint8_t>(j * 7 + k / 5);
    return FLT_SUCCESS;
}
int32_t FLT_CDECL End(FltBitmap *, FltWord *, FltWord *, uint8_t **, FltWord *) { return FLT_SUCCESS; }
int32_t FLT_CDECL Sink(FltWord, FltBitmap *, uint8_t *, int32_t, int32_t, int32_t, FltWord) {
    return FLT_SUCCESS;
}

// The child: one save, then threads that load in a loop until exit() ends
// them. Returns only on a setup failure.
int Child(const std::string &path) {
    void *module = dlopen(SGIFLT_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return 2;
    auto save = reinterpret_cast<SaveFn>(dlsym(module, "fltSave"));
    auto load = reinterpret_cast<LoadFn>(dlsym(module, "fltLoad"));
    if (save == nullptr || load == nullptr) return 2;

    FltBitmap bitmap{};
    bitmap.width = kW;
    bitmap.height = kH;
    std::vector<uint8_t> raw(sizeof(FltSaveRequest), 0);
    auto *request = reinterpret_cast<FltSaveRequest *>(raw.data());
    request->fileName = path.c_str();
    request->bitmap = &bitmap;
    request->bitsPerPixel = 8 * kN;
    request->format = FLT_FORMAT_SGI_RLE;
    FltConvStart start = Start;
    FltConvEnd end = End;
    FltConvRow row = Row;
    std::memcpy(raw.data() + offsetof(FltSaveRequest, convStart), &start, sizeof start);
    std::memcpy(raw.data() + offsetof(FltSaveRequest, convEnd), &end, sizeof end);
    std::memcpy(raw.data() + offsetof(FltSaveRequest, convRow), &row, sizeof row);
    if (save(request) != FLT_SUCCESS) return 2;

    for (int t = 0; t < kThreads; ++t) {
        std::thread([&path, load] {
            for (;;) {
                FltBitmap in;
                FltLoadRequest loadRequest = flttest::LoadRequest(path.c_str(), &in, kW, kH, 8 * kN, Sink);
                load(&loadRequest);
            }
        }).detach();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + getpid() % 30));
    std::exit(kExitCode);
}

TEST(ExitWhileBusy, ExitEndsTheProcessWhileThreadsLoad) {
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("sgiflt-exit-busy-" + std::to_string(getpid()) + ".sgi"))
                                 .string();
    constexpr int kRuns = 10;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) _exit(Child(path));
        int status = 0;
        pid_t done = 0;
        // Generous: a run takes milliseconds; no end means a hang.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (done == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            FAIL() << "the process did not end within 60 s of exit()";
        }
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        ASSERT_EQ(WEXITSTATUS(status), kExitCode);
    }
    std::remove(path.c_str());
}

}  // namespace

#else

TEST(ExitWhileBusy, CoveredByTheForeignHostOnWindows) {
    GTEST_SKIP() << "ExitProcess while threads are inside the module: foreign_host_lifecycle_dll_test";
}

#endif
