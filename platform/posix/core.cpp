// Atomics, thread identity over POSIX.
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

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

}  // namespace plat
