// The heap: the C runtime's on every platform, with the test build's switch
// that makes a chosen allocation fail.
#include <atomic>
#include <cstdlib>

#include "platform/platform.h"

namespace plat {

#if defined(FLT_TESTING)
namespace {
std::atomic<long> gFailAt{0};
std::atomic<long> gAllocCount{0};
}  // namespace

void HeapFailNth(long n) {
    gAllocCount.store(0);
    gFailAt.store(n);
}

long HeapAllocCount() { return gAllocCount.load(); }
#endif

namespace {

// Whether the test switch fails this allocation.
bool Refused() {
#if defined(FLT_TESTING)
    const long n = gAllocCount.fetch_add(1) + 1;
    const long failAt = gFailAt.load();
    return failAt > 0 && n == failAt;
#else
    return false;
#endif
}

}  // namespace

// A zero-byte request still gets a distinct block, so null always means failure.
void *HeapAllocZero(size_t size) { return Refused() ? nullptr : std::calloc(1, size != 0 ? size : 1); }

void *HeapAllocUninitialized(size_t size) {
    return Refused() ? nullptr : std::malloc(size != 0 ? size : 1);
}

void HeapFree(void *block) { std::free(block); }

}  // namespace plat
