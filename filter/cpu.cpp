#include "filter/cpu.h"

#if defined(FLT_TESTING)
#include <atomic>

namespace {
std::atomic<bool> gVectorsAllowed{true};
}

void FltCpuUseVectors(bool use) { gVectorsAllowed.store(use, std::memory_order_relaxed); }
#endif

namespace {

bool Allowed(bool has) {
#if defined(FLT_TESTING)
    return has && gVectorsAllowed.load(std::memory_order_relaxed);
#else
    return has;
#endif
}

}  // namespace

bool FltCpuHasSse2() {
#if defined(__SSE2__)
    return Allowed(true);
#elif defined(__GNUC__) && defined(__i386__)
    static const bool has = __builtin_cpu_supports("sse2");
    return Allowed(has);
#else
    return false;
#endif
}

bool FltCpuHasSsse3() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    static const bool has = __builtin_cpu_supports("ssse3");
    return Allowed(has);
#else
    return false;
#endif
}
