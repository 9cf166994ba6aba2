// Atomics, thread identity and the heap over POSIX and the C runtime.
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "platform/platform.h"

namespace plat {

int32_t AtomicIncrement(volatile int32_t *word) {
    return __atomic_add_fetch(word, 1, __ATOMIC_SEQ_CST);
}

int32_t AtomicDecrement(volatile int32_t *word) {
    return __atomic_sub_fetch(word, 1, __ATOMIC_SEQ_CST);
}

int32_t AtomicRead(const volatile int32_t *word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }

void YieldThread() { sched_yield(); }

// The kernel's thread id: unique among live threads and 32 bits wide, like
// the Windows thread id (pthread_t is neither).
uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

void *CurrentThreadHandle() { return reinterpret_cast<void *>(pthread_self()); }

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
