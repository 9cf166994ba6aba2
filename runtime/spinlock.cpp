#include "spinlock.h"

#include "platform/platform.h"

// Taken by atomic increment until the result is 1. A failed attempt undoes
// its increment and then waits, only reading, until the word is 0 again:
// contenders that kept incrementing would hold the word above 0 between
// them and none would ever see 1 (with a dozen threads that is a hang).
void SpinLockAcquire(SpinLock *lock) {
    while (plat::AtomicIncrement(lock) != 1) {
        plat::AtomicDecrement(lock);
        // Yield at once: on a machine with fewer cores than threads the
        // holder may be waiting for this core.
        while (plat::AtomicRead(lock) != 0) plat::YieldThread();
    }
}

void SpinLockRelease(SpinLock *lock) { plat::AtomicDecrement(lock); }
