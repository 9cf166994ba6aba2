#include "filter/cpu.h"

#if defined(FLT_TESTING)
#include <atomic>

namespace {
std::atomic<sgi::CpuLevel> gLimit{sgi::CpuLevel::kAvx2};
}

void sgi::CpuLimit(sgi::CpuLevel level) { gLimit.store(level, std::memory_order_relaxed); }
#endif

namespace {

#if defined(FLT_TESTING)
bool Allowed(bool has, sgi::CpuLevel level) {
    return has && gLimit.load(std::memory_order_relaxed) >= level;
}
#define FLT_ALLOWED(has, level) Allowed(has, sgi::CpuLevel::level)
#else
#define FLT_ALLOWED(has, level) (has)
#endif

#if defined(FLT_X86_CLONES)
// No function-local static: its guard would bring the threads library into
// the DLL, and with it an exception handler of the whole process. The
// answer is one load from the run-time library's table.
#define Supports(feature) (__builtin_cpu_init(), __builtin_cpu_supports(feature))
#endif

}  // namespace

bool sgi::CpuHasSse2() {
#if defined(__SSE2__)
    return FLT_ALLOWED(true, kSse);
#elif defined(FLT_X86_CLONES)
    return FLT_ALLOWED(Supports("sse2"), kSse);
#else
    return false;
#endif
}

bool sgi::CpuHasSsse3() {
#if defined(FLT_X86_CLONES)
    return FLT_ALLOWED(Supports("ssse3"), kSse);
#else
    return false;
#endif
}

// The run-time library's answer includes the system's saving of the wide
// registers, so true means the instructions may run.
bool sgi::CpuHasAvx2() {
#if defined(FLT_X86_CLONES)
    return FLT_ALLOWED(Supports("avx2"), kAvx2);
#else
    return false;
#endif
}
