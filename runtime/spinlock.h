// Busy-wait lock on one 32-bit word, taken by atomic increment until the
// result is 1. Not re-entrant: a holder that takes it again spins for ever.
//
// Debug builds also record the holder's thread, so that taking a lock twice,
// releasing one not held, or breaking the lock order aborts with a message
// instead of hanging a host (the predicates are for assertions only).
#pragma once

#include <cstdint>

#if !defined(NDEBUG)
#define FLT_LOCK_CHECKS 1
#include <cassert>
#else
#define FLT_LOCK_CHECKS 0
#endif

struct SpinLock {
    volatile int32_t word;  // 0 when free
#if FLT_LOCK_CHECKS
    volatile uint32_t owner;  // the holder's thread id, 0 when free
#endif
};

void SpinLockAcquire(SpinLock *lock);
void SpinLockRelease(SpinLock *lock);

#if FLT_LOCK_CHECKS
// True when the calling thread holds the lock.
bool SpinLockHeldBySelf(const SpinLock *lock);
#define FLT_ASSERT_HELD(lock) assert(SpinLockHeldBySelf(lock) && "lock not held")
#define FLT_ASSERT_NOT_HELD(lock) assert(!SpinLockHeldBySelf(lock) && "lock already held")
#else
#define FLT_ASSERT_HELD(lock) ((void)0)
#define FLT_ASSERT_NOT_HELD(lock) ((void)0)
#endif
