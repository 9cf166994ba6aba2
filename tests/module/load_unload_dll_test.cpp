// The module loaded and unloaded 100 times with real work in between, as a
// host that loads filters on demand does: each unload must take the module
// out of the process, leave the hot-key window class unregistered and leave
// no file handle behind (and, under LeakSanitizer, no memory).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "sgiflt.h"
#include "support/host_file.h"
#include "support/load_request.h"

namespace {

// The parity of the cycle number picks the save format, so 100 cycles give 50 saves as
// FLT_FORMAT_SGI (0, 2, ... 98) and 50 as FLT_FORMAT_SGI_RLE (1, 3, ... 99).
constexpr int kCycles = 100;
constexpr int32_t kW = 9, kH = 4, kN = 3;
constexpr char kClassName[] = "VaroGlobalHotKeyClass";

using InfoFn = int32_t(FLT_CDECL *)(FltProbeRequest *);
using LoadFn = int32_t(FLT_CDECL *)(FltLoadRequest *);
using SaveFn = int32_t(FLT_CDECL *)(FltSaveRequest *);

#if defined(_WIN32)
void *Open() { return LoadLibraryA(SGIFLT_MODULE_NAME); }
void *Find(void *m, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(m), name));
}
bool Close(void *m) { return FreeLibrary(static_cast<HMODULE>(m)) != 0; }
bool StillLoaded() { return GetModuleHandleA(SGIFLT_MODULE_NAME) != nullptr; }
// The lookup goes through the host executable's instance handle, not the module's, so it still
// works after the module is gone.
bool ClassRegistered() {
    WNDCLASSA wc;
    return GetClassInfoA(GetModuleHandleA(nullptr), kClassName, &wc) != 0;
}
long OpenHandleCount() {
    DWORD n = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &n) ? static_cast<long>(n) : -1;
}
#else
void *Open() { return dlopen(SGIFLT_MODULE_PATH, RTLD_NOW | RTLD_LOCAL); }
void *Find(void *m, const char *name) { return dlsym(m, name); }
bool Close(void *m) { return dlclose(m) == 0; }
bool StillLoaded() {
    // RTLD_NOLOAD never loads the module, but a successful call does take a reference. Without the
    // dlclose below, the check itself would keep the module in the process.
    void *m = dlopen(SGIFLT_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (m != nullptr) dlclose(m);
    return m != nullptr;
}
// The class table lives inside the module here, so it goes with it.
bool ClassRegistered() { return StillLoaded(); }
long OpenHandleCount() {
    long n = 0;
    // The iterator's own descriptor is counted too. It adds the same one to each count, so
    // comparisons between counts still hold.
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}
#endif

// The sum wraps modulo 256: j = 3, k = 26, cycle = 99 gives 111 + 286 + 99 = 496, stored as 240.
// Since cycle stays below 256, every byte differs from the same byte of any other cycle, so rows
// left over from an earlier save cannot pass.
uint8_t Pixel(int32_t j, int32_t k, int cycle) { return static_cast<uint8_t>(j * 37 + k * 11 + cycle); }

// Shared by the test and the callbacks, which reach it as a global and not through their
// arguments. The buffer holds one row of 27 bytes and is handed out again for each save; Work
// resets the other fields.
struct Host {
    int cycle = 0;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kW * kN);
    int ends = 0;
    int32_t rowsOk = 0;
} host;

int32_t FLT_CDECL Start(FltBitmap *, FltWord *handle, int32_t, FltWord *, uint8_t **rowBuffer, int32_t,
                        FltWord, FltWord, FltWord *) {
    *handle = 1;
    *rowBuffer = host.buffer.data();
    return FLT_SUCCESS;
}
int32_t FLT_CDECL Row(FltBitmap *, FltWord, uint8_t *rowBuffer, int32_t j, int32_t, FltWord, FltWord,
                      FltWord, FltWord) {
    for (int32_t k = 0; k < kW * kN; ++k) rowBuffer[k] = Pixel(j, k, host.cycle);
    return FLT_SUCCESS;
}
int32_t FLT_CDECL End(FltBitmap *, FltWord *, FltWord *, uint8_t **, FltWord *) {
    ++host.ends;
    return FLT_SUCCESS;
}
// A mismatch still returns success, so the load runs on and the fault shows up in Work as rowsOk
// below kH.
int32_t FLT_CDECL Sink(FltWord, FltBitmap *, uint8_t *row, int32_t, int32_t y, int32_t, FltWord) {
    bool same = true;
    for (int32_t k = 0; k < kW * kN; ++k) same = same && row[k] == Pixel(y, k, host.cycle);
    host.rowsOk += same;
    return FLT_SUCCESS;
}

// One save, probe and load through a freshly loaded module.
void Work(void *module, const std::string &path, int cycle) {
    // The exports are looked up again in every cycle, because addresses from an unloaded module
    // are no longer valid.
    auto save = reinterpret_cast<SaveFn>(Find(module, "fltSave"));
    auto info = reinterpret_cast<InfoFn>(Find(module, "fltInfo"));
    auto load = reinterpret_cast<LoadFn>(Find(module, "fltLoad"));
    // A failed ASSERT leaves only Work. The test still closes the module and then stops at its
    // HasFailure check.
    ASSERT_TRUE(save && info && load);
    host.cycle = cycle;
    host.ends = 0;
    host.rowsOk = 0;

    FltBitmap bitmap{};
    bitmap.width = kW;
    bitmap.height = kH;
    bitmap.orientation = 2;
    std::vector<uint8_t> raw(sizeof(FltSaveRequest), 0);
    auto *request = reinterpret_cast<FltSaveRequest *>(raw.data());
    request->fileName = path.c_str();
    request->bitmap = &bitmap;
    request->bitsPerPixel = 8 * kN;
    request->format = cycle % 2 ? FLT_FORMAT_SGI_RLE : FLT_FORMAT_SGI;
    FltConvStart start = Start;
    FltConvEnd end = End;
    FltConvRow row = Row;
    // The callbacks are copied bytewise because their fields need not be aligned: in the 32-bit
    // record convStart is at byte 1427, three past a multiple of four.
    std::memcpy(raw.data() + offsetof(FltSaveRequest, convStart), &start, sizeof start);
    std::memcpy(raw.data() + offsetof(FltSaveRequest, convEnd), &end, sizeof end);
    std::memcpy(raw.data() + offsetof(FltSaveRequest, convRow), &row, sizeof row);
    ASSERT_EQ(save(request), FLT_SUCCESS);
    EXPECT_EQ(host.ends, 1);

    FltFileInfo fileInfo{};
    FltProbeRequest probe{};
    probe.file = flttest::HostOpenFile(path);
    ASSERT_GE(probe.file, 0);
    probe.info = &fileInfo;
    // EXPECT, not ASSERT: the host's file must be closed below even when the probe fails, or it
    // would add to the handle count.
    EXPECT_EQ(info(&probe), FLT_SUCCESS);
    flttest::HostCloseFile(probe.file);
    EXPECT_EQ(fileInfo.width, kW);

    FltBitmap in;
    FltLoadRequest loadRequest = flttest::LoadRequest(path.c_str(), &in, kW, kH, 8 * kN, Sink);
    EXPECT_EQ(load(&loadRequest), FLT_SUCCESS);
    EXPECT_EQ(host.rowsOk, kH);
}

#if defined(_WIN32)
constexpr DWORD kHostException = 0xE0000001;
// Resumes after the host's own exception only; any other code goes on to the next handler.
LONG CALLBACK HostHandler(EXCEPTION_POINTERS *e) {
    return e->ExceptionRecord->ExceptionCode == kHostException ? EXCEPTION_CONTINUE_EXECUTION
                                                               : EXCEPTION_CONTINUE_SEARCH;
}
#endif

TEST(LoadUnload, HundredCyclesLeaveNothingBehind) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("sgiflt-load-unload-" + std::to_string(
#if defined(_WIN32)
                                                        GetCurrentProcessId()
#else
                                                        getpid()
#endif
                                                            ) + ".sgi"))
            .string();
    // If something else already held the module, Close would only drop one reference and the
    // unload checks would fail.
    ASSERT_FALSE(StillLoaded());
    long handlesAfterFirst = -1;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        void *module = Open();
        ASSERT_NE(module, nullptr);
        Work(module, path, cycle);
        // The first file operation registered the class; the check below
        // would prove nothing if it never had been.
        EXPECT_TRUE(ClassRegistered());
        ASSERT_TRUE(Close(module));
        EXPECT_FALSE(StillLoaded());
        EXPECT_FALSE(ClassRegistered());
        // The baseline follows one full cycle, so handles the process opens once and keeps do not
        // count as growth. One handle lost per cycle would add 99 by the end, far over the
        // allowance of 2.
        if (cycle == 0) handlesAfterFirst = OpenHandleCount();
        if (::testing::Test::HasFailure()) break;
    }
    // Nothing piles up over the cycles.
    EXPECT_LE(OpenHandleCount(), handlesAfterFirst + 2);
#if defined(_WIN32)
    // A handler of any kind left behind by an unloaded module would now run
    // code that is gone: the host's exception reaches the host's handler.
    void *const added = AddVectoredExceptionHandler(0, HostHandler);
    // The 0 passed above puts HostHandler last in the vectored list, so a handler left by the
    // module would be called before it.
    ASSERT_NE(added, nullptr);
    // Flags of 0 make the exception continuable, so this call returns once HostHandler asks to
    // continue.
    RaiseException(kHostException, 0, 0, nullptr);
    RemoveVectoredExceptionHandler(added);
#endif
    std::remove(path.c_str());
    std::printf("[figures] load_unload cycles=%d\n", kCycles);
}

}  // namespace
