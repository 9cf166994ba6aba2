// Debug builds turn the runtime's lock mistakes into aborts with a message;
// in a host they would be a thread spinning for ever.
#include <gtest/gtest.h>

#include <thread>

#include "runtime/io_context.h"
#include "runtime/spinlock.h"
#include "runtime/thread_slot.h"

namespace {

#if FLT_LOCK_CHECKS
SpinLock gLock{};

// A destructor that breaks the rule: it calls the registry, whose lock it
// already holds.
void CallsTheRegistry(void *value) { ThreadSlotGetValue(reinterpret_cast<ThreadSlotHandle>(value)); }
#endif

class LockChecksTest : public ::testing::Test {
protected:
    void SetUp() override {
#if !FLT_LOCK_CHECKS
        GTEST_SKIP() << "lock checks exist in debug builds only";
#endif
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(LockChecksTest, HeldOnlyBetweenAcquireAndRelease) {
#if FLT_LOCK_CHECKS
    EXPECT_FALSE(rt::SpinLockHeldBySelf(&gLock));
    SpinLockAcquire(&gLock);
    EXPECT_TRUE(rt::SpinLockHeldBySelf(&gLock));
    bool seenElsewhere = true;
    std::thread([&] { seenElsewhere = rt::SpinLockHeldBySelf(&gLock); }).join();
    EXPECT_FALSE(seenElsewhere);
    SpinLockRelease(&gLock);
    EXPECT_FALSE(rt::SpinLockHeldBySelf(&gLock));
#endif
}

TEST_F(LockChecksTest, MistakesAbortInsteadOfHanging) {
#if FLT_LOCK_CHECKS
    EXPECT_DEATH(
        {
            SpinLockAcquire(&gLock);
            SpinLockAcquire(&gLock);
        },
        "lock already held");
    EXPECT_DEATH(SpinLockRelease(&gLock), "lock not held");
    EXPECT_DEATH(
        {
            const ThreadSlotHandle slot = ThreadSlotCreate(CallsTheRegistry);
            ThreadSlotSetValue(slot, reinterpret_cast<void *>(slot));
            ThreadSlotDelete(slot);
        },
        "lock already held");
    // Only the registry destroys contexts, with its lock held.
    EXPECT_DEATH(FltThreadContextDestroy(FltCurrentContext()), "only by the registry");
#endif
}

}  // namespace
