// The module as a host sees it: loaded at run time, called with records
// laid out byte by byte at their documented offsets (not through the public
// header's structs), every byte pre-filled so that any write outside the
// documented fields shows.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
// Must match the convention the module was built with: on 32-bit Windows, caller and callee would
// otherwise disagree about who removes the arguments from the stack.
#define HOST_CDECL __cdecl
#else
#include <dlfcn.h>
#define HOST_CDECL
#endif

// This program links nothing of the module; the fixture writer is compiled in.
#include "support/sgi_fixture.cpp"
#include "support/host_file.h"

namespace {

using flttest::Bytes;

// Nonzero, so that zeroing a field the module should leave alone shows as well. An untouched byte
// prints as 165 in Differences.
constexpr uint8_t kHost = 0xA5;
constexpr size_t kSlack = 32;  // bytes past each record's end, also watched
constexpr size_t P = sizeof(void *);  // 4 in the product

// Offsets of the fields the module may touch; pointer-sized fields widen on
// 64-bit builds and shift what follows them.
namespace probe {
// The file handle is 32 bits wide on every build; only the pointer after it widens, so the size is
// 12 or 16.
constexpr size_t file = 4, info = 8, size = 8 + P;
}
namespace info {
// No pointers here, so the offsets hold for every build. The gaps, such as 4 to 19 and 32 to 35,
// belong to no expected answer and must keep their fill.
constexpr size_t format = 0, width = 20, height = 24, bitsPerPixel = 28, sizeInBytes = 36,
                 compression = 40, orientation = 60, order = 64, size = 68;
}
namespace bitmap {
// Only the palette is pointer-sized. With 4-byte pointers the orientation is at 44 and the record
// ends at 56; with 8-byte pointers they move to 48 and 60.
constexpr size_t width = 8, height = 12, bitsPerPixel = 16, palette = 40, orientation = 40 + P,
                 order = 44 + P, sizeInBytes = 48 + P, size = 52 + P;
}
namespace load {
// The 76 host bytes do not grow with the pointer size. On a 64-bit build sinkArg lands at 4 * 8 +
// 76 = 108, which is not a multiple of 8, so it has to be written bytewise.
constexpr size_t fileName = 0, bitmap = P, rowSink = 2 * P, userData = 3 * P,
                 hostBytes = 4 * P, sinkArg = 4 * P + 76, size = 5 * P + 76;
}
// Passes trivially unless pointers have 4 bytes; then 4 * 4 = 16, 16 + 76 = 92 and 92 + 4 = 96.
static_assert(P != 4 || (load::hostBytes == 16 && load::sinkArg == 92 && load::size == 96),
              "the 32-bit load request");

using InfoFn = int32_t(HOST_CDECL *)(void *);
using LoadFn = int32_t(HOST_CDECL *)(void *);
using SinkFn = int32_t(HOST_CDECL *)(uintptr_t, void *, uint8_t *, int32_t, int32_t, int32_t,
                                     uintptr_t);

// Copied with memcpy because an offset need not be aligned for T. T also decides how many bytes
// are written, which is why callers spell it out.
template <typename T>
void Put(Bytes &record, size_t at, T value) {
    std::memcpy(&record[at], &value, sizeof value);
}
template <typename T>
T Get(const Bytes &record, size_t at) {
    T value;
    std::memcpy(&value, &record[at], sizeof value);
    return value;
}

// The slack is filled like the record itself, so a write past the end turns up in Differences at
// an offset of size or more.
Bytes Record(size_t size) { return Bytes(size + kSlack, kHost); }

// Bytes of `got` that differ from `want`, as "offset: want -> got".
std::string Differences(const Bytes &want, const Bytes &got) {
    // Stays empty when nothing differs, so tests compare it with "" and a failure lists the
    // changed offsets. got must be at least as long as want.
    std::string out;
    for (size_t i = 0; i < want.size(); ++i)
        if (want[i] != got[i])
            out += std::to_string(i) + ": " + std::to_string(want[i]) + " -> " + std::to_string(got[i]) + "; ";
    return out;
}

// Owns the loaded module for its lifetime. Pointers from Find are valid only while the object
// exists, and a failed load leaves a null handle for Loaded to report.
class Module {
public:
    Module() {
#if defined(_WIN32)
        handle_ = LoadLibraryA(SGIFLT_MODULE_NAME);
#else
        // RTLD_NOW resolves every function reference here, so an unresolved one makes loading fail
        // instead of a later call. RTLD_LOCAL keeps the module's symbols out of the lookup for
        // other libraries.
        handle_ = dlopen(SGIFLT_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
#endif
    }
    ~Module() {
#if defined(_WIN32)
        if (handle_) FreeLibrary(static_cast<HMODULE>(handle_));
#else
        if (handle_) dlclose(handle_);
#endif
    }
    bool Loaded() const { return handle_ != nullptr; }
    void *Find(const char *name) const {
#if defined(_WIN32)
        return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(handle_), name));
#else
        return dlsym(handle_, name);
#endif
    }
#if defined(_WIN32)
    void *FindOrdinal(int ordinal) const {
        // MAKEINTRESOURCEA puts the ordinal in the low word of a pointer whose high part is zero,
        // which is how GetProcAddress tells an ordinal from a name.
        return reinterpret_cast<void *>(
            GetProcAddress(static_cast<HMODULE>(handle_), MAKEINTRESOURCEA(ordinal)));
    }
#endif

private:
    void *handle_ = nullptr;
};

struct SinkLog {
    // Set before the load: the sink is told no row length and copies this many bytes from each
    // row.
    size_t rowBytes = 0;
    struct Call {
        uintptr_t sinkArg;
        void *bitmap;
        Bytes row;
        int32_t flags, index, lines;
        uintptr_t userData;
    };
    std::vector<Call> calls;
};
// Points at a log only while a load runs; Sink dereferences it without a check.
SinkLog *gSink = nullptr;

int32_t HOST_CDECL Sink(uintptr_t sinkArg, void *bitmap, uint8_t *row, int32_t flags,
                        int32_t index, int32_t lines, uintptr_t userData) {
    // The row is copied because the checks run after the load has returned. The bitmap is kept
    // only as an address to compare.
    gSink->calls.push_back({sinkArg, bitmap, Bytes(row, row + gSink->rowBytes), flags, index, lines,
                            userData});
    return 1;
}

// Each test gets its own fixture object and so loads the module afresh. A fatal failure in SetUp
// keeps the test body from running with a null handle.
class Abi : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(module_.Loaded()) << "cannot load the module"; }
    Module module_;
};

#if defined(_WIN32)
TEST_F(Abi, ExportsByNameAndByOrdinalAreTheSameFunctions) {
    const struct {
        const char *name;
        int ordinal;
    } exports[] = {{"fltInfo", 100}, {"fltLoad", 101}, {"fltSave", 102}, {"DllMain", 1}};
    for (const auto &e : exports) {
        void *byName = module_.Find(e.name);
        ASSERT_NE(byName, nullptr) << e.name;
        EXPECT_EQ(module_.FindOrdinal(e.ordinal), byName) << e.name;
    }
}
#endif

TEST_F(Abi, TheProbeWritesOnlyTheAnswerFields) {
    const auto info_ = reinterpret_cast<InfoFn>(module_.Find("fltInfo"));
    ASSERT_NE(info_, nullptr);
    flttest::SgiHeaderFields f = flttest::SgiFields(100, 50, 4, true);
    // Two bytes per channel in the file, yet the answer expected below is 32 bits for four
    // channels: the probe reports 8 bits for each.
    f.bytesPerChannel = 2;
    const std::string good = flttest::TempFilePath("abi_probe.sgi");
    const std::string shortFile = flttest::TempFilePath("abi_probe_short.sgi");
    // The header alone is enough here: the probe has to answer without any row data behind it.
    ASSERT_TRUE(flttest::WriteFileBytes(good, flttest::SgiHeaderBytes(f)));
    // One byte short of a full header, so the probe must return 0.
    ASSERT_TRUE(flttest::WriteFileBytes(shortFile, Bytes(511, 1)));

    for (const std::string &path : {good, shortFile}) {
        const int32_t file = flttest::HostOpenFile(path);
        ASSERT_GE(file, 0);
        Bytes answer = Record(info::size);
        Bytes request = Record(probe::size);
        Put<int32_t>(request, probe::file, file);
        Put<void *>(request, probe::info, answer.data());
        const Bytes requestBefore = request;

        const int32_t status = info_(request.data());
        flttest::HostCloseFile(file);
        EXPECT_EQ(Differences(requestBefore, request), "");
        // Starts as an untouched record. For the short file nothing is added, so a failed probe
        // may not write a single byte of the answer.
        Bytes want = Record(info::size);
        if (path == good) {
            EXPECT_EQ(status, 1);
            Put<int32_t>(want, info::format, 143);
            Put<int32_t>(want, info::width, 100);
            Put<int32_t>(want, info::height, 50);
            Put<int32_t>(want, info::bitsPerPixel, 32);
            // 100 pixels * 4 bytes * 50 rows = 20000.
            Put<int32_t>(want, info::sizeInBytes, 20000);
            // Ten characters and the terminator. The other nine bytes before the orientation at 60
            // must keep their fill, so padding the text with zeros would fail.
            std::memcpy(&want[info::compression], "Run Length", 11);
            Put<int32_t>(want, info::orientation, 2);
            Put<int32_t>(want, info::order, 0);
        } else {
            EXPECT_EQ(status, 0);
        }
        EXPECT_EQ(Differences(want, answer), "") << path;
    }
    std::remove(good.c_str());
    std::remove(shortFile.c_str());
}

TEST_F(Abi, ALoadWritesOnlyTheDescriptorFieldsAndLeavesTheRequestAlone) {
    const auto load_ = reinterpret_cast<LoadFn>(module_.Find("fltLoad"));
    ASSERT_NE(load_, nullptr);
    for (int32_t n : {1, 3, 4})
        for (bool rle : {false, true}) {
            const std::string what = std::to_string(n) + (rle ? " RLE" : " verbatim");
            // Three pixels make rows of 3, 9 or 12 bytes, so for one and three channels the padded
            // size differs from the plain one.
            const int32_t w = 3, h = 2;
            const Bytes planar = flttest::PatternPlanar(w, h, n);
            const flttest::SgiHeaderFields f = flttest::SgiFields(w, h, n, rle);
            const std::string path = flttest::TempFilePath("abi_load.sgi");
            ASSERT_TRUE(flttest::WriteFileBytes(
                path, rle ? flttest::SgiRle(f, planar) : flttest::SgiVerbatim(f, planar)));

            // Only the size and depth are filled in, as input. The palette field keeps its fill
            // pattern, which later tells whether the load wrote it.
            Bytes bm = Record(bitmap::size);
            Put<int32_t>(bm, bitmap::width, w);
            Put<int32_t>(bm, bitmap::height, h);
            Put<int32_t>(bm, bitmap::bitsPerPixel, 8 * n);
            const Bytes bmBefore = bm;
            Bytes request = Record(load::size);
            Put<const char *>(request, load::fileName, path.c_str());
            Put<void *>(request, load::bitmap, bm.data());
            Put<SinkFn>(request, load::rowSink, Sink);
            // Differs from sinkArg, so a load that swapped the two values would be caught in the
            // sink calls.
            Put<uintptr_t>(request, load::userData, 0x05E7DA7A);
            Put<uintptr_t>(request, load::sinkArg, 0x5EED);
            const Bytes requestBefore = request;

            SinkLog log;
            // The plain row without padding: 9 bytes for three channels.
            log.rowBytes = static_cast<size_t>(w * n);
            gSink = &log;
            EXPECT_EQ(load_(request.data()), 1) << what;
            gSink = nullptr;
            std::remove(path.c_str());

            EXPECT_EQ(Differences(requestBefore, request), "") << what;
            // Fatal, because the loop below indexes two calls.
            ASSERT_EQ(log.calls.size(), 2u) << what;
            for (size_t k = 0; k < 2; ++k) {
                const SinkLog::Call &c = log.calls[k];
                EXPECT_EQ(c.sinkArg, 0x5EEDu);
                EXPECT_EQ(c.bitmap, bm.data());
                // File row 1 comes first and row 0 second, so the image arrives from its top row
                // down.
                EXPECT_EQ(c.index, 1 - static_cast<int32_t>(k));
                EXPECT_EQ(c.flags, k == 0 ? 7 : 11);
                EXPECT_EQ(c.lines, 1);
                EXPECT_EQ(c.userData, 0x05E7DA7Au);
                EXPECT_EQ(c.row, flttest::InterleavedRow(planar, w, h, n, c.index)) << what;
            }

            // The address of a new palette cannot be predicted, so for gray the value found is
            // taken over into want and checked separately below.
            void *palette = Get<void *>(bm, bitmap::palette);
            Bytes want = bmBefore;
            Put<int32_t>(want, bitmap::orientation, 2);
            Put<int32_t>(want, bitmap::order, 0);
            // Rows are padded to 32 bits. With three channels, (72 + 31) / 32 = 3 words make 12
            // bytes, and two rows make 24; gray gives 4 * 2 = 8.
            Put<int32_t>(want, bitmap::sizeInBytes, ((8 * n * w + 31) / 32) * 4 * h);
            Put<void *>(want, bitmap::palette, n == 1 ? palette : Get<void *>(bmBefore, bitmap::palette));
            EXPECT_EQ(Differences(want, bm), "") << what;
            if (n != 1) continue;

            // The gray palette belongs to the host now.
            ASSERT_NE(palette, nullptr);
            // Still holding the fill pattern would mean that the load never set the field.
            ASSERT_NE(palette, Get<void *>(bmBefore, bitmap::palette));
#if defined(_WIN32)
            PALETTEENTRY e[256];
            ASSERT_EQ(GetPaletteEntries(static_cast<HPALETTE>(palette), 0, 256, e), 256u);
            // Asking for no entries with a null buffer returns the palette's size, so this shows
            // there are exactly 256 and not more.
            EXPECT_EQ(GetPaletteEntries(static_cast<HPALETTE>(palette), 0, 0, nullptr), 256u);
            for (int i = 0; i < 256; ++i)
                ASSERT_TRUE(e[i].peRed == i && e[i].peGreen == i && e[i].peBlue == i && e[i].peFlags == 0) << i;
            DeleteObject(static_cast<HPALETTE>(palette));
#else
            using EntriesFn = int32_t (*)(void *, uint8_t *, int32_t);
            using FreeFn = void (*)(void *);
            // Without GDI the palette can be read and released only through the module's own
            // exports, so both are looked up before the handle is used.
            const auto entries = reinterpret_cast<EntriesFn>(module_.Find("fltPaletteEntries"));
            const auto release = reinterpret_cast<FreeFn>(module_.Find("fltPaletteFree"));
            ASSERT_TRUE(entries && release);
            uint8_t e[4 * 256];
            // Four bytes per entry, the fourth being zero: entry 200 must read 200, 200, 200, 0.
            ASSERT_EQ(entries(palette, e, 256), 256);
            for (int i = 0; i < 256; ++i)
                ASSERT_TRUE(e[4 * i] == i && e[4 * i + 1] == i && e[4 * i + 2] == i && e[4 * i + 3] == 0) << i;
            release(palette);
#endif
        }
}

}  // namespace
