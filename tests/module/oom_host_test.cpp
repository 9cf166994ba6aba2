// A host whose allocator fails: this program replaces operator new (every
// replaceable form) and the malloc family with wrappers over the real ones,
// and the k-th allocation made while one filter call runs fails. Each k runs
// in a fresh process (the driver starts itself again with the case and k),
// so that the failing call is also the one that creates the thread's I/O
// context and registers the window class. Every run must give a documented
// status, let no exception out, close every descriptor it opened, end a
// save's conversion exactly once and leave the module usable: a later call
// on another thread must come back, and succeed. Under LeakSanitizer nothing
// may leak. k grows until the call runs through without meeting the failure.
//
// Only the public header and the built module: no test framework, whose own
// allocations would run between the armed calls.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "sgiflt.h"
#include "support/host_file.h"

// ---- The host's allocator ----------------------------------------------------

// The wrappers run before a sanitizer's runtime is ready (its own start-up
// allocates through them), so they are built without its checks.
#if defined(__GNUC__)
#define NO_SANITIZE __attribute__((no_sanitize("address", "undefined")))
#else
#define NO_SANITIZE
#endif

namespace {

using MallocFn = void *(*)(size_t);
using CallocFn = void *(*)(size_t, size_t);
using ReallocFn = void *(*)(void *, size_t);
using FreeFn = void (*)(void *);
using PosixMemalignFn = int (*)(void **, size_t, size_t);
using AlignedAllocFn = void *(*)(size_t, size_t);
using NewFn = void *(*)(size_t);
using NewNothrowFn = void *(*)(size_t, const std::nothrow_t &);
using NewAlignedFn = void *(*)(size_t, std::align_val_t);
using NewAlignedNothrowFn = void *(*)(size_t, std::align_val_t, const std::nothrow_t &);

struct Real {
    MallocFn malloc;
    CallocFn calloc;
    ReallocFn realloc;
    FreeFn free;
    PosixMemalignFn posixMemalign;
    AlignedAllocFn alignedAlloc;
    AlignedAllocFn memalign;
    NewFn newSingle, newArray;
    NewNothrowFn newSingleNothrow, newArrayNothrow;
    NewAlignedFn newSingleAligned, newArrayAligned;
    NewAlignedNothrowFn newSingleAlignedNothrow, newArrayAlignedNothrow;
};

Real gReal;
bool gResolved = false;
bool gResolving = false;

// dlsym may allocate while the real functions are being looked up: those
// requests come from here and are never given back.
alignas(64) unsigned char gBoot[64 * 1024];
size_t gBootUsed = 0;

NO_SANITIZE bool FromBoot(const void *p) {
    const auto *b = static_cast<const unsigned char *>(p);
    return b >= gBoot && b < gBoot + sizeof gBoot;
}

NO_SANITIZE void *BootAlloc(size_t n) {
    const size_t start = (gBootUsed + 15) & ~size_t{15};
    if (n > sizeof gBoot - start) return nullptr;
    gBootUsed = start + n;
    return gBoot + start;
}

template <typename Fn>
NO_SANITIZE Fn Next(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// The process starts single-threaded, and its first allocation comes long
// before any thread, so this runs once, alone.
NO_SANITIZE void Resolve() {
    gResolving = true;
    gReal.malloc = Next<MallocFn>("malloc");
    gReal.calloc = Next<CallocFn>("calloc");
    gReal.realloc = Next<ReallocFn>("realloc");
    gReal.free = Next<FreeFn>("free");
    gReal.posixMemalign = Next<PosixMemalignFn>("posix_memalign");
    gReal.alignedAlloc = Next<AlignedAllocFn>("aligned_alloc");
    gReal.memalign = Next<AlignedAllocFn>("memalign");
    gReal.newSingle = Next<NewFn>("_Znwm");
    gReal.newArray = Next<NewFn>("_Znam");
    gReal.newSingleNothrow = Next<NewNothrowFn>("_ZnwmRKSt9nothrow_t");
    gReal.newArrayNothrow = Next<NewNothrowFn>("_ZnamRKSt9nothrow_t");
    gReal.newSingleAligned = Next<NewAlignedFn>("_ZnwmSt11align_val_t");
    gReal.newArrayAligned = Next<NewAlignedFn>("_ZnamSt11align_val_t");
    gReal.newSingleAlignedNothrow = Next<NewAlignedNothrowFn>("_ZnwmSt11align_val_tRKSt9nothrow_t");
    gReal.newArrayAlignedNothrow = Next<NewAlignedNothrowFn>("_ZnamSt11align_val_tRKSt9nothrow_t");
    gResolving = false;
    gResolved = true;
    if (!gReal.malloc || !gReal.calloc || !gReal.realloc || !gReal.free || !gReal.newSingle ||
        !gReal.newArray || !gReal.newSingleNothrow || !gReal.newArrayNothrow) {
        static const char kMessage[] = "oom_host_test: the real allocator was not found\n";
        (void)!write(2, kMessage, sizeof kMessage - 1);
        _exit(70);
    }
}

NO_SANITIZE bool Ready() {
    if (gResolved) return true;
    if (gResolving) return false;
    Resolve();
    return true;
}

// Only the armed thread counts, and only its outermost calls: the real
// operator new allocating through malloc is one allocation, not two.
thread_local bool tArmed = false;
thread_local int tDepth = 0;
thread_local long tCalls = 0;
thread_local long tFailAt = 0;

NO_SANITIZE bool FailThisOne() {
    if (!tArmed || tDepth > 0) return false;
    return ++tCalls == tFailAt;
}

struct Nested {
    NO_SANITIZE Nested() { ++tDepth; }
    NO_SANITIZE ~Nested() { --tDepth; }
};

NO_SANITIZE void Arm(long k) {
    tCalls = 0;
    tFailAt = k;
    tArmed = true;
}

// Disarms; true when the armed call reached the k-th allocation.
NO_SANITIZE bool Disarm() {
    tArmed = false;
    return tCalls >= tFailAt;
}

template <typename Fn, typename... Args>
NO_SANITIZE void *Forward(Fn fn, Args... args) {
    Nested nested;
    return fn(args...);
}

[[noreturn]] NO_SANITIZE void ThrowBadAlloc() {
    Nested nested;  // the exception's own allocation is the runtime's
    throw std::bad_alloc();
}

}  // namespace

extern "C" {

NO_SANITIZE void *malloc(size_t n) {
    if (!Ready()) return BootAlloc(n);
    if (FailThisOne()) return nullptr;
    return Forward(gReal.malloc, n);
}

NO_SANITIZE void *calloc(size_t count, size_t size) {
    if (!Ready()) return count != 0 && size > SIZE_MAX / count ? nullptr : BootAlloc(count * size);
    if (FailThisOne()) return nullptr;
    return Forward(gReal.calloc, count, size);
}

NO_SANITIZE void *realloc(void *p, size_t n) {
    if (!Ready()) return nullptr;
    if (FromBoot(p)) {
        void *q = malloc(n);
        if (q != nullptr) {
            const size_t left =
                static_cast<size_t>(gBoot + sizeof gBoot - static_cast<unsigned char *>(p));
            const size_t copied = n < left ? n : left;
            for (size_t i = 0; i < copied; ++i)
                static_cast<unsigned char *>(q)[i] = static_cast<unsigned char *>(p)[i];
        }
        return q;
    }
    if (FailThisOne()) return nullptr;
    return Forward(gReal.realloc, p, n);
}

NO_SANITIZE void free(void *p) {
    if (p == nullptr || FromBoot(p)) return;
    if (!Ready()) return;
    Nested nested;
    gReal.free(p);
}

NO_SANITIZE int posix_memalign(void **out, size_t alignment, size_t n) {
    if (!Ready() || gReal.posixMemalign == nullptr) return ENOMEM;
    if (FailThisOne()) return ENOMEM;
    Nested nested;
    return gReal.posixMemalign(out, alignment, n);
}

NO_SANITIZE void *aligned_alloc(size_t alignment, size_t n) {
    if (!Ready() || gReal.alignedAlloc == nullptr) return nullptr;
    if (FailThisOne()) return nullptr;
    return Forward(gReal.alignedAlloc, alignment, n);
}

NO_SANITIZE void *memalign(size_t alignment, size_t n) {
    if (!Ready() || gReal.memalign == nullptr) return nullptr;
    if (FailThisOne()) return nullptr;
    return Forward(gReal.memalign, alignment, n);
}

}  // extern "C"

NO_SANITIZE void *operator new(size_t n) {
    if (!Ready()) ThrowBadAlloc();
    if (FailThisOne()) ThrowBadAlloc();
    return Forward(gReal.newSingle, n);
}

NO_SANITIZE void *operator new[](size_t n) {
    if (!Ready()) ThrowBadAlloc();
    if (FailThisOne()) ThrowBadAlloc();
    return Forward(gReal.newArray, n);
}

NO_SANITIZE void *operator new(size_t n, const std::nothrow_t &tag) noexcept {
    if (!Ready() || FailThisOne()) return nullptr;
    Nested nested;
    return gReal.newSingleNothrow(n, tag);
}

NO_SANITIZE void *operator new[](size_t n, const std::nothrow_t &tag) noexcept {
    if (!Ready() || FailThisOne()) return nullptr;
    Nested nested;
    return gReal.newArrayNothrow(n, tag);
}

NO_SANITIZE void *operator new(size_t n, std::align_val_t a) {
    if (!Ready() || gReal.newSingleAligned == nullptr || FailThisOne()) ThrowBadAlloc();
    return Forward(gReal.newSingleAligned, n, a);
}

NO_SANITIZE void *operator new[](size_t n, std::align_val_t a) {
    if (!Ready() || gReal.newArrayAligned == nullptr || FailThisOne()) ThrowBadAlloc();
    return Forward(gReal.newArrayAligned, n, a);
}

NO_SANITIZE void *operator new(size_t n, std::align_val_t a, const std::nothrow_t &tag) noexcept {
    if (!Ready() || gReal.newSingleAlignedNothrow == nullptr || FailThisOne()) return nullptr;
    Nested nested;
    return gReal.newSingleAlignedNothrow(n, a, tag);
}

NO_SANITIZE void *operator new[](size_t n, std::align_val_t a, const std::nothrow_t &tag) noexcept {
    if (!Ready() || gReal.newArrayAlignedNothrow == nullptr || FailThisOne()) return nullptr;
    Nested nested;
    return gReal.newArrayAlignedNothrow(n, a, tag);
}

// ---- The host ------------------------------------------------------------------

namespace {

constexpr int32_t kW = 19;  // odd: the row functions end on a scalar tail
constexpr int32_t kH = 4;
// A run that has not met its failure by then has lost its way.
constexpr long kMaxK = 500;

enum class Op { kProbe, kLoad, kSave };

struct Case {
    const char *name;
    Op op;
    int32_t bits;
    bool rle;
};

const Case kCases[] = {
    {"probe_rgb_rle", Op::kProbe, 24, true},
    {"load_gray_rle", Op::kLoad, 8, true},
    {"load_rgba_verbatim", Op::kLoad, 32, false},
    {"save_rgb_rle", Op::kSave, 24, true},
    {"save_gray_verbatim", Op::kSave, 8, false},
};

// Exit codes of one run.
constexpr int kRanThrough = 0;   // the call never reached the k-th allocation
constexpr int kFailureMet = 10;  // it did, and every check held

std::string gDir;
std::string gRun;  // which case and k, for the messages
int gProblems = 0;

void Problem(const char *what, const std::string &detail = "") {
    std::fprintf(stderr, "  %s: %s%s%s\n", gRun.c_str(), what, detail.empty() ? "" : ": ",
                 detail.c_str());
    ++gProblems;
}

std::string FixturePath(int32_t bits, bool rle) {
    return gDir + "/fixture_" + std::to_string(bits) + (rle ? "_rle" : "_verbatim") + ".sgi";
}

uint8_t Sample(int32_t x, int32_t y, int32_t c) {
    // Runs on the left half, literals on the right: both RLE packet kinds.
    return x < kW / 2 ? static_cast<uint8_t>(40 * c + y)
                      : static_cast<uint8_t>(x * 7 + y * 13 + c * 31);
}

// ---- Saving: the host's conversion, with no allocation of its own.

uint8_t gConverted[kW * 4];
int gConvStarts = 0, gConvEnds = 0;

int32_t FLT_CDECL ConvStart(FltBitmap *, FltWord *, int32_t bits, FltWord *, uint8_t **rowBuffer,
                            int32_t, FltWord, FltWord, FltWord *extra) {
    ++gConvStarts;
    *rowBuffer = gConverted;
    *extra = static_cast<FltWord>(bits / 8);
    return FLT_SUCCESS;
}

int32_t FLT_CDECL ConvRow(FltBitmap *, FltWord, uint8_t *rowBuffer, int32_t y, int32_t, FltWord,
                          FltWord, FltWord, FltWord extra) {
    const auto n = static_cast<int32_t>(extra);
    for (int32_t x = 0; x < kW; ++x)
        for (int32_t c = 0; c < n; ++c) rowBuffer[x * n + c] = Sample(x, y, c);
    return FLT_SUCCESS;
}

int32_t FLT_CDECL ConvEnd(FltBitmap *, FltWord *, FltWord *, uint8_t **, FltWord *) {
    ++gConvEnds;
    return FLT_SUCCESS;
}

int32_t Save(const std::string &path, int32_t bits, bool rle) {
    FltBitmap bitmap = {};
    bitmap.width = kW;
    bitmap.height = kH;
    bitmap.bitsPerPixel = bits;
    bitmap.orientation = 2;  // bitmap rows are file rows, as the sink gets them
    FltSaveRequest request = {};
    request.fileName = path.c_str();
    request.bitmap = &bitmap;
    request.bitsPerPixel = bits;
    request.format = rle ? FLT_FORMAT_SGI_RLE : FLT_FORMAT_SGI;
    FltConvStart start = ConvStart;
    FltConvEnd end = ConvEnd;
    FltConvRow row = ConvRow;
    std::memcpy(&request.convStart, &start, sizeof start);
    std::memcpy(&request.convEnd, &end, sizeof end);
    std::memcpy(&request.convRow, &row, sizeof row);
    return fltSave(&request);
}

// ---- Loading: rows land in a fixed buffer, checked after the call.

struct Loaded {
    uint8_t pixels[kH][kW * 4];
    int rows;
    bool misplaced;  // a row index out of range, or delivered twice
};

int32_t FLT_CDECL Sink(FltWord, FltBitmap *bitmap, uint8_t *row, int32_t, int32_t y, int32_t,
                       FltWord user) {
    auto *loaded = reinterpret_cast<Loaded *>(user);
    if (y < 0 || y >= kH || loaded->rows >= kH) {
        loaded->misplaced = true;
        return FLT_SUCCESS;
    }
    std::memcpy(loaded->pixels[y], row, static_cast<size_t>(kW * (bitmap->bitsPerPixel / 8)));
    ++loaded->rows;
    return FLT_SUCCESS;
}

int32_t Load(const std::string &path, int32_t bits, Loaded *loaded) {
    std::memset(loaded, 0, sizeof *loaded);
    FltBitmap bitmap = {};
    bitmap.width = kW;
    bitmap.height = kH;
    bitmap.bitsPerPixel = bits;
    FltLoadRequest request = {};
    request.fileName = path.c_str();
    request.bitmap = &bitmap;
    request.rowSink = Sink;
    request.userData = reinterpret_cast<FltWord>(loaded);
    const int32_t status = fltLoad(&request);
    fltPaletteFree(bitmap.palette);  // the host's from now on
    return status;
}

bool LoadedPattern(const Loaded &loaded, int32_t bits) {
    const int32_t n = bits / 8;
    if (loaded.rows != kH || loaded.misplaced) return false;
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x)
            for (int32_t c = 0; c < n; ++c)
                if (loaded.pixels[y][x * n + c] != Sample(x, y, c)) return false;
    return true;
}

// ---- Probing.

int32_t Probe(int32_t file, FltFileInfo *info) {
    std::memset(info, 0, sizeof *info);
    FltProbeRequest request = {};
    request.file = file;
    request.info = info;
    return fltInfo(&request);
}

bool ProbedRight(const FltFileInfo &info, const Case &c) {
    return info.width == kW && info.height == kH && info.bitsPerPixel == c.bits &&
           info.format == (c.rle ? FLT_FORMAT_SGI_RLE : FLT_FORMAT_SGI);
}

// ---- Checks around the call.

int OpenDescriptors() {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int n = 0;
    while (readdir(dir) != nullptr) ++n;
    closedir(dir);
    return n;
}

std::vector<uint8_t> FileBytes(const std::string &path) {
    std::vector<uint8_t> bytes;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        int ch;
        while ((ch = std::fgetc(f)) != EOF) bytes.push_back(static_cast<uint8_t>(ch));
        std::fclose(f);
    }
    return bytes;
}

bool Documented(const Case &c, int32_t status) {
    switch (c.op) {
    case Op::kProbe:  // a failed read shows as a short header
        return status == FLT_SUCCESS || status == FLT_INFO_SHORT_HEADER;
    case Op::kLoad:
        return status == FLT_SUCCESS || status == FLT_ERR_NO_MEMORY || status == FLT_ERR_FILE_OPEN;
    case Op::kSave:
        return status == FLT_SUCCESS || status == FLT_ERR_NO_MEMORY ||
               status == FLT_ERR_FILE_CREATE;
    }
    return false;
}

// The same operation, unarmed, on a new thread; false when it does not
// come back in time (a lock left taken) or does not succeed.
bool LaterCallSucceeds(const Case &c) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        bool ok = false;
    };
    auto *shared = new Shared;  // leaked on a hang: the thread may still use it
    std::thread([c, shared] {
        bool ok = false;
        const std::string fixture = FixturePath(c.bits, c.rle);
        if (c.op == Op::kProbe) {
            const int32_t file = flttest::HostOpenFile(fixture);
            FltFileInfo info;
            ok = file >= 0 && Probe(file, &info) == FLT_SUCCESS && ProbedRight(info, c);
            if (file >= 0) flttest::HostCloseFile(file);
        } else if (c.op == Op::kLoad) {
            auto *loaded = new Loaded;
            ok = Load(fixture, c.bits, loaded) == FLT_SUCCESS && LoadedPattern(*loaded, c.bits);
            delete loaded;
        } else {
            const std::string out = gDir + "/" + c.name + ".later.sgi";
            ok = Save(out, c.bits, c.rle) == FLT_SUCCESS && FileBytes(out) == FileBytes(fixture);
            std::remove(out.c_str());
        }
        std::lock_guard<std::mutex> guard(shared->mutex);
        shared->ok = ok;
        shared->finished = true;
        shared->done.notify_one();
    }).detach();
    std::unique_lock<std::mutex> lock(shared->mutex);
    if (!shared->done.wait_for(lock, std::chrono::seconds(10),
                               [shared] { return shared->finished; })) {
        Problem("a later call on another thread did not come back");
        std::fflush(stderr);
        _exit(3);  // the stuck thread cannot be joined
    }
    const bool ok = shared->ok;
    lock.unlock();
    delete shared;
    return ok;
}

// One armed call in this fresh process. Returns the run's exit code.
int RunOnce(const Case &c, long k) {
    alarm(120);  // a call that hangs still ends the run
    gRun = std::string(c.name) + ", allocation " + std::to_string(k) + " failed";
    const std::string fixture = FixturePath(c.bits, c.rle);
    const std::string out = gDir + "/" + c.name + ".k" + std::to_string(k) + ".sgi";
    auto *loaded = new Loaded;
    FltFileInfo info;
    const int32_t file = c.op == Op::kProbe ? flttest::HostOpenFile(fixture) : -1;
    if (c.op == Op::kProbe && file < 0) {
        Problem("cannot open the fixture", fixture);
        return 1;
    }
    const int before = OpenDescriptors();

    int32_t status = 0;
    bool escaped = false;
    Arm(k);
    try {
        switch (c.op) {
        case Op::kProbe:
            status = Probe(file, &info);
            break;
        case Op::kLoad:
            status = Load(fixture, c.bits, loaded);
            break;
        case Op::kSave:
            status = Save(out, c.bits, c.rle);
            break;
        }
    } catch (...) {
        escaped = true;
    }
    const bool met = Disarm();

    if (escaped) Problem("an exception left the module");
    if (!escaped && !Documented(c, status)) Problem("undocumented status", std::to_string(status));
    if (!escaped && !met && status != FLT_SUCCESS)
        Problem("failed unprompted", std::to_string(status));
    const int after = OpenDescriptors();
    if (after != before)
        Problem("descriptors open before and after",
                std::to_string(before) + " / " + std::to_string(after));
    if (c.op == Op::kSave && gConvEnds != 1) Problem("FltConvEnd calls", std::to_string(gConvEnds));
    if (!escaped && status == FLT_SUCCESS) {
        if (c.op == Op::kProbe && !ProbedRight(info, c)) Problem("wrong description");
        if (c.op == Op::kLoad && !LoadedPattern(*loaded, c.bits)) Problem("wrong rows");
        if (c.op == Op::kSave && FileBytes(out) != FileBytes(fixture)) Problem("wrong file");
    }
    if (c.op == Op::kSave) std::remove(out.c_str());
    if (file >= 0) flttest::HostCloseFile(file);
    delete loaded;

    if (!LaterCallSucceeds(c)) Problem("a later call on another thread failed");
    std::printf("%d\n", escaped ? 999 : status);  // for the driver's summary
    if (gProblems != 0) return 1;
    return met ? kFailureMet : kRanThrough;
}

int Child(const char *name, long k) {
    for (const Case &c : kCases)
        if (std::strcmp(c.name, name) == 0) return RunOnce(c, k);
    std::fprintf(stderr, "unknown case %s\n", name);
    return 1;
}

// Runs this program again for one case and k; the child's exit code, or -1.
// What the child printed (its call's status) goes to `printed`.
int Spawn(const char *self, const Case &c, long k, std::string *printed) {
    const std::string kText = std::to_string(k);
    int out[2];
    if (pipe(out) != 0) return -1;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl(self, self, "--run", gDir.c_str(), c.name, kText.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return -1;
    }
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        printed->append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(wstatus)) {
        std::fprintf(stderr, "  %s, allocation %ld failed: signal %d\n", c.name, k,
                     WTERMSIG(wstatus));
        return -1;
    }
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

int Driver(const char *self) {
    char dirTemplate[] = "/tmp/oom_host_test.XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    gDir = dirTemplate;
    // The fixtures, saved by an unarmed module: what every load reads and
    // every successful save must write again.
    for (const Case &c : kCases) {
        const std::string path = FixturePath(c.bits, c.rle);
        if (Save(path, c.bits, c.rle) != FLT_SUCCESS) {
            std::fprintf(stderr, "cannot save the fixture %s\n", path.c_str());
            return 1;
        }
    }
    int failed = 0;
    for (const Case &c : kCases) {
        long k = 1;
        int failures = 0;
        std::string statuses;
        for (; k <= kMaxK; ++k) {
            std::string printed;
            const int code = Spawn(self, c, k, &printed);
            if (code == kRanThrough) break;
            if (code != kFailureMet) ++failures;
            while (!printed.empty() && printed.back() == '\n') printed.pop_back();
            statuses += " " + (printed.empty() ? std::string("?") : printed);
        }
        if (k > kMaxK) {
            std::fprintf(stderr, "  %s: never ran through\n", c.name);
            ++failures;
        }
        std::printf("%-20s %3ld allocations failed in turn, %d run(s) failed; statuses:%s\n",
                    c.name, k - 1, failures, statuses.c_str());
        if (failures != 0) ++failed;
    }
    for (const Case &c : kCases) std::remove(FixturePath(c.bits, c.rle).c_str());
    rmdir(gDir.c_str());
    std::printf(failed == 0 ? "passed\n" : "FAILED\n");
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 5 && std::strcmp(argv[1], "--run") == 0) {
        gDir = argv[2];
        return Child(argv[3], std::strtol(argv[4], nullptr, 10));
    }
    return Driver("/proc/self/exe");
}
