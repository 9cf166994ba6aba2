#include "spinlock.h"

#include "platform/platform.h"

void SpinLockAcquire(SpinLock *lock) {
    // No back-off: the holders only walk short lists.
    while (plat::AtomicIncrement(lock) != 1) plat::AtomicDecrement(lock);
}

void SpinLockRelease(SpinLock *lock) { plat::AtomicDecrement(lock); }
