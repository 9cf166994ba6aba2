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

namespace {
// Every file operation looks its context up by thread id; asking the kernel
// each time cost a system call per operation. 0 means not asked yet (no
// thread has id 0).
thread_local uint32_t tThreadId = 0;

// A forked child runs on a new thread with the forking thread's copy.
void ForgetThreadIdInChild() { tThreadId = 0; }
}  // namespace

// The kernel's thread id: unique among live threads and 32 bits wide, like
// the Windows thread id (pthread_t is neither).
uint32_t CurrentThreadId() {
    if (tThreadId == 0) {
        static const int kAtFork = pthread_atfork(nullptr, nullptr, ForgetThreadIdInChild);
        (void)kAtFork;
        tThreadId = static_cast<uint32_t>(syscall(SYS_gettid));
    }
    return tThreadId;
}

}  // namespace plat
