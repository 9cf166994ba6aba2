// Busy-wait lock on one 32-bit word, taken by atomic increment until the
// result is 1. Not re-entrant: a holder that takes it again spins for ever.
#pragma once

#include <cstdint>

using SpinLock = volatile int32_t;

void SpinLockAcquire(SpinLock *lock);
void SpinLockRelease(SpinLock *lock);
