// Busy-wait lock on one 32-bit word, taken by atomic increment until the
// result is 1. Not re-entrant: a holder that takes it again spins for ever.
//
// Debug builds, and the test builds that ask for it (SGIFLT_LOCK_CHECKS:
// the win32 and TSan ones), also record the holder's thread, so that taking
// a lock twice, releasing one not held, or breaking the lock order aborts
// with a message instead of hanging a host (the predicates are for these
// checks only).
#pragma once

#include <cstdint>

#if !defined(FLT_LOCK_CHECKS)
#if !defined(NDEBUG)
#define FLT_LOCK_CHECKS 1
#else
#define FLT_LOCK_CHECKS 0
#endif
#endif

#if FLT_LOCK_CHECKS
// Whatever NDEBUG says: a broken lock rule must stop the process.
namespace rt {
[[noreturn]] void LockCheckFailed(const char *what);
}  // namespace rt
#define FLT_LOCK_CHECK(condition, what) ((condition) ? (void)0 : rt::LockCheckFailed(what))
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
namespace rt {
bool SpinLockHeldBySelf(const SpinLock *lock);
}  // namespace rt
#define FLT_ASSERT_HELD(lock) FLT_LOCK_CHECK(rt::SpinLockHeldBySelf(lock), "lock not held")
#define FLT_ASSERT_NOT_HELD(lock) FLT_LOCK_CHECK(!rt::SpinLockHeldBySelf(lock), "lock already held")
#else
#define FLT_ASSERT_HELD(lock) ((void)0)
#define FLT_ASSERT_NOT_HELD(lock) ((void)0)
#endif
