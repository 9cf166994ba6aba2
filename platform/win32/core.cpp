// Atomics, thread identity and the heap over the Windows kernel and the C
// runtime.
#include <windows.h>

#include <atomic>
#include <cstdlib>

#include "platform/platform.h"

namespace plat {

int32_t AtomicIncrement(volatile int32_t *word) {
    return InterlockedIncrement(reinterpret_cast<volatile LONG *>(word));
}

int32_t AtomicDecrement(volatile int32_t *word) {
    return InterlockedDecrement(reinterpret_cast<volatile LONG *>(word));
}

// A plain load, not an interlocked operation: waiters must not write the
// word they are waiting on.
int32_t AtomicRead(const volatile int32_t *word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }

void YieldThread() { SwitchToThread(); }

uint32_t CurrentThreadId() { return GetCurrentThreadId(); }

void *CurrentThreadHandle() { return GetCurrentThread(); }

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

void *HeapAllocZero(size_t size) {
#if defined(FLT_TESTING)
    const long n = gAllocCount.fetch_add(1) + 1;
    const long failAt = gFailAt.load();
    if (failAt > 0 && n == failAt) return nullptr;
#endif
    // A zero-byte request still gets a distinct block, so null always means failure.
    return std::calloc(1, size != 0 ? size : 1);
}

void HeapFree(void *block) { std::free(block); }

}  // namespace plat
