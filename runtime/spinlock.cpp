#include "runtime/spinlock.h"

#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

// Taken by atomic increment until the result is 1. A failed attempt undoes
// its increment and then waits, only reading, until the word is 0 again:
// contenders that kept incrementing would hold the word above 0 between
// them and none would ever see 1 (with a dozen threads that is a hang).
void SpinLockAcquire(SpinLock *lock) {
    FLT_ASSERT_NOT_HELD(lock);  // a second take by the holder never returns
    while (plat::AtomicIncrement(&lock->word) != 1) {
        plat::AtomicDecrement(&lock->word);
        // Yield at once: on a machine with fewer cores than threads the
        // holder may be waiting for this core.
        while (plat::AtomicRead(&lock->word) != 0) plat::YieldThread();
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
