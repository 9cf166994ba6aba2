#include "runtime/spinlock.h"

#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

// Taken by atomic increment until the result is 1. Each increment and
// decrement pulls the word's cache line to the caller and away from the
// holder, whose release then waits for it, so a waiter touches nothing
// shared between attempts: a failed attempt undoes its increment and
// pauses for a random stretch that doubles with each failure, so that a
// release is not met by every waiter's increment at once. On the file
// operations from 8 to 15 threads that passes about twice the lookups per
// second of waiters that read the word until it is 0, and of waiters that
// yield at once (bench/threads_vs_processes, `calls`). Every 1024 pauses a
// waiter also yields: on a machine with fewer cores than threads the holder
// may be waiting for this core (with other builds loading the machine to
// 12, that doubled the lookups per second of 15 threads against yielding
// only after each longest pause). Waiters that kept incrementing without
// undoing would hold the word above 0 between them, and none would ever
// see 1.
void SpinLockAcquire(SpinLock *lock) {
    FLT_ASSERT_NOT_HELD(lock);
    constexpr uint32_t kLongestPause = 1024;     // pauses: some 20-40 us
    constexpr uint32_t kPausesPerYield = 1024;
    uint32_t pause = 8, paused = 0;
    // Any bits that differ between threads will do; the stack address does.
    uint32_t random = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&pause) >> 4) | 1;
    while (plat::AtomicIncrement(&lock->word) != 1) {
        plat::AtomicDecrement(&lock->word);
        random = random * 1103515245u + 12345u;
        const uint32_t n = pause / 2 + (random >> 16) % pause;
        for (uint32_t i = 0; i < n; ++i) plat::SpinPause();
        if (pause < kLongestPause) pause *= 2;
        paused += n;
        if (paused >= kPausesPerYield) {
            plat::YieldThread();
            paused = 0;
        }
    }
#if FLT_LOCK_CHECKS
    __atomic_store_n(&lock->owner, plat::CurrentThreadId(), __ATOMIC_RELAXED);
#endif
}

void SpinLockRelease(SpinLock *lock) {
    FLT_ASSERT_HELD(lock);
#if FLT_LOCK_CHECKS
    __atomic_store_n(&lock->owner, 0u, __ATOMIC_RELAXED);
#endif
    plat::AtomicDecrement(&lock->word);
}

#if FLT_LOCK_CHECKS
void rt::LockCheckFailed(const char *what) {
    std::fprintf(stderr, "sgiflt: %s\n", what);
    std::abort();
}

bool rt::SpinLockHeldBySelf(const SpinLock *lock) {
    // Only the holder writes its own id, so a match cannot be stale.
    return plat::AtomicRead(&lock->word) != 0 &&
           __atomic_load_n(&lock->owner, __ATOMIC_RELAXED) == plat::CurrentThreadId();
}
#endif
