/*
 * Tests the registry of per-thread slots through its create, set, get, delete and shutdown calls,
 * and through DllMain, whose last detach empties it. Most slots get a destructor that appends the
 * value to gDestroyed, so a test can check both what was destroyed and in which order. The
 * registry and that list are shared by all tests, so the fixture resets them around each one.
 * Entries belong to a thread id and stay after the thread ends, which is why tests that need
 * several entries keep their threads alive together.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "runtime/call_scope.h"
#include "runtime/thread_slot.h"

namespace {

// Values seen by the destructor, in call order. Destructors run one at a
// time under the registry lock.
std::vector<uintptr_t> gDestroyed;

void Record(void *value) { gDestroyed.push_back(reinterpret_cast<uintptr_t>(value)); }

// Turns a small number into a pointer-sized value. It points at nothing, so it may be stored,
// compared and recorded but never dereferenced.
void *V(uintptr_t n) { return reinterpret_cast<void *>(n); }

// Runs each job on its own thread, one after another, and keeps every thread
// alive until all have run, so no two of them share a thread id.
void RunOnDistinctThreads(const std::vector<std::function<void()>> &jobs) {
    std::mutex m;
    std::condition_variable cv;
    size_t done = 0;
    bool release = false;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < jobs.size(); ++i) {
        // The index is captured by value because the loop moves on while the thread lives; the
        // rest may be captured by reference since every thread is joined before the function
        // returns.
        threads.emplace_back([&, i] {
            jobs[i]();
            std::unique_lock<std::mutex> lock(m);
            ++done;
            // One condition variable serves both the caller waiting for done and the parked
            // threads waiting for release, so waking a single waiter could pick the wrong one.
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        });
        std::unique_lock<std::mutex> lock(m);
        // The next thread starts only after this job has finished, which fixes the order in which
        // entries are made. The predicate also covers a job that finished before the wait began.
        cv.wait(lock, [&] { return done == i + 1; });
    }
    {
        // Set under the mutex, so no thread can test release, find it false and then miss the
        // wake-up before it sleeps.
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    for (auto &t : threads) t.join();
}

class ThreadSlotTest : public ::testing::Test {
protected:
    void SetUp() override {
        ThreadSlotShutdown();  // a fresh, empty registry
        // Cleared after the shutdown, which may itself run destructors that add to the list.
        gDestroyed.clear();
    }
    void TearDown() override {
        // A test can end with a fault still armed, as NoMemoryLeavesRegistryUnchanged does, and it
        // must not reach the next test.
        plat::HeapFailNth(0);
        ThreadSlotShutdown();
    }
};

TEST_F(ThreadSlotTest, ValuesArePerThread) {
    const ThreadSlotHandle slot = ThreadSlotCreate(Record);
    ASSERT_NE(slot, THREAD_SLOT_NONE);
    ASSERT_EQ(ThreadSlotSetValue(slot, V(1)), 1);
    // Starts as non-null, so the null expected below must come from the registry and not from the
    // initial value.
    void *seenBefore = V(99);
    void *seenAfter = nullptr;
    std::thread([&] {
        seenBefore = ThreadSlotGetValue(slot);
        ThreadSlotSetValue(slot, V(2));
        seenAfter = ThreadSlotGetValue(slot);
    }).join();
    EXPECT_EQ(seenBefore, nullptr);
    EXPECT_EQ(seenAfter, V(2));
    EXPECT_EQ(ThreadSlotGetValue(slot), V(1));
    EXPECT_TRUE(gDestroyed.empty());
}

TEST_F(ThreadSlotTest, SecondStoreReplacesWithoutDestructor) {
    const ThreadSlotHandle slot = ThreadSlotCreate(Record);
    ASSERT_EQ(ThreadSlotSetValue(slot, V(1)), 1);
    ASSERT_EQ(ThreadSlotSetValue(slot, V(2)), 1);
    EXPECT_TRUE(gDestroyed.empty());
    EXPECT_EQ(ThreadSlotGetValue(slot), V(2));
    ASSERT_EQ(ThreadSlotDelete(slot), 1);
    EXPECT_EQ(gDestroyed, std::vector<uintptr_t>{2});  // one entry only
}

TEST_F(ThreadSlotTest, HandlesNamingNoSlotAreRefused) {
    int local = 0;
    // The address of a local variable stands for a handle the registry never gave out. It has to
    // be refused without being written through, and local still being 0 at the end checks that.
    const ThreadSlotHandle madeUp = reinterpret_cast<ThreadSlotHandle>(&local);
    for (const bool withLiveSlot : {false, true}) {
        SCOPED_TRACE(withLiveSlot ? "registry holds a slot" : "registry empty");
        const ThreadSlotHandle deleted = ThreadSlotCreate(Record);
        ThreadSlotSetValue(deleted, V(5));
        // Created before the deletion, so it cannot take the deleted address.
        const ThreadSlotHandle live = withLiveSlot ? ThreadSlotCreate(Record) : THREAD_SLOT_NONE;
        // In the first round live is THREAD_SLOT_NONE and this store is simply refused; in the
        // second it gives the neighbour a value that must survive all the refused calls.
        ThreadSlotSetValue(live, V(7));
        ASSERT_EQ(ThreadSlotDelete(deleted), 1);
        // Drops the 5 recorded by the deletion above, so whatever appears from here on would come
        // from a refused handle.
        gDestroyed.clear();

        for (const ThreadSlotHandle h : {THREAD_SLOT_NONE, deleted, madeUp}) {
            EXPECT_EQ(ThreadSlotGetValue(h), nullptr);
            EXPECT_EQ(ThreadSlotSetValue(h, V(8)), 0);
            EXPECT_EQ(ThreadSlotDelete(h), 0);
        }
        EXPECT_EQ(local, 0);
        EXPECT_TRUE(gDestroyed.empty());
        if (withLiveSlot) {
            EXPECT_EQ(ThreadSlotGetValue(live), V(7));
        }
    }
}

TEST_F(ThreadSlotTest, DeleteDestroysNewestEntryFirstThenRefusesHandle) {
    const ThreadSlotHandle slot = ThreadSlotCreate(Record);
    std::vector<std::function<void()>> jobs;
    for (uintptr_t v : {10u, 20u, 30u}) jobs.push_back([slot, v] { ThreadSlotSetValue(slot, V(v)); });
    // The threads must overlap: if the second reused the first one's id, its 20 would replace 10
    // in the same entry and only two or fewer values would be left to destroy.
    RunOnDistinctThreads(jobs);  // the threads have ended: their entries stay
    EXPECT_TRUE(gDestroyed.empty());

    ASSERT_EQ(ThreadSlotDelete(slot), 1);
    EXPECT_EQ(gDestroyed, (std::vector<uintptr_t>{30, 20, 10}));
    EXPECT_EQ(ThreadSlotDelete(slot), 0);
    EXPECT_EQ(ThreadSlotSetValue(slot, V(1)), 0);
    EXPECT_EQ(ThreadSlotGetValue(slot), nullptr);
    EXPECT_EQ(gDestroyed.size(), 3u);
}

TEST_F(ThreadSlotTest, NullDestructorForgetsValues) {
    const ThreadSlotHandle plain = ThreadSlotCreate(nullptr);
    const ThreadSlotHandle watched = ThreadSlotCreate(Record);
    ThreadSlotSetValue(plain, V(1));
    ThreadSlotSetValue(watched, V(2));
    // With no destructor the value 1 is dropped without a trace, and Record, which belongs to the
    // other slot, must not be called for it.
    EXPECT_EQ(ThreadSlotDelete(plain), 1);
    EXPECT_TRUE(gDestroyed.empty());
    EXPECT_EQ(ThreadSlotGetValue(watched), V(2));  // unlinking kept the neighbour
}

TEST_F(ThreadSlotTest, DeletingMiddleSlotKeepsTheOthersLinked) {
    const ThreadSlotHandle first = ThreadSlotCreate(Record);
    const ThreadSlotHandle middle = ThreadSlotCreate(Record);
    const ThreadSlotHandle last = ThreadSlotCreate(Record);
    ThreadSlotSetValue(first, V(1));
    ThreadSlotSetValue(middle, V(2));
    ThreadSlotSetValue(last, V(3));
    ASSERT_EQ(ThreadSlotDelete(middle), 1);
    EXPECT_EQ(ThreadSlotGetValue(first), V(1));
    EXPECT_EQ(ThreadSlotGetValue(last), V(3));
    ThreadSlotShutdown();
    // Deleting the middle slot recorded 2; the shutdown then takes the newer slot first, giving 3
    // and then 1.
    EXPECT_EQ(gDestroyed, (std::vector<uintptr_t>{2, 3, 1}));
}

TEST_F(ThreadSlotTest, LastDetachDestroysNewestSlotFirstAndLeavesFreshRegistry) {
    const ThreadSlotHandle older = ThreadSlotCreate(Record);
    const ThreadSlotHandle newer = ThreadSlotCreate(Record);
    // In each value the first hex digit tells the slot, 1 for older and 2 for newer, and the
    // second tells the thread.
    RunOnDistinctThreads({
        [&] { ThreadSlotSetValue(older, V(0x11)); ThreadSlotSetValue(newer, V(0x21)); },
        [&] { ThreadSlotSetValue(older, V(0x12)); ThreadSlotSetValue(newer, V(0x22)); },
    });

    // Attaches (reason 1) and detaches (reason 0) are counted. Two attaches and one detach leave
    // one, so only the second detach empties the registry.
    EXPECT_EQ(DllMain(nullptr, 1, nullptr), 1);
    EXPECT_EQ(DllMain(nullptr, 1, nullptr), 1);
    EXPECT_EQ(DllMain(nullptr, 0, nullptr), 1);
    EXPECT_TRUE(gDestroyed.empty()) << "one attach is still counted";
    EXPECT_EQ(DllMain(nullptr, 0, nullptr), 1);
    // Newest slot first and, within it, newest entry first: 0x22 and 0x21 from newer, then 0x12
    // and 0x11 from older.
    EXPECT_EQ(gDestroyed, (std::vector<uintptr_t>{0x22, 0x21, 0x12, 0x11}));

    // Handles from before the teardown name no slot now. They are tried before a new slot is
    // created, which could be given one of the old addresses.
    EXPECT_EQ(ThreadSlotGetValue(older), nullptr);
    EXPECT_EQ(ThreadSlotSetValue(newer, V(1)), 0);
    const ThreadSlotHandle fresh = ThreadSlotCreate(Record);
    ASSERT_NE(fresh, THREAD_SLOT_NONE);
    EXPECT_EQ(ThreadSlotGetValue(fresh), nullptr);
    EXPECT_EQ(ThreadSlotSetValue(fresh, V(3)), 1);
    EXPECT_EQ(ThreadSlotGetValue(fresh), V(3));
}

// The process is ending (the loader passes a non-null reserved pointer):
// other threads are gone, maybe holding a lock, so nothing is torn down.
TEST_F(ThreadSlotTest, DetachAtProcessEndLeavesTheRegistryAlone) {
    const ThreadSlotHandle slot = ThreadSlotCreate(Record);
    ThreadSlotSetValue(slot, V(5));
    // Only its address matters: any non-null pointer tells DllMain that the process is ending.
    int processEnding = 0;
    EXPECT_EQ(DllMain(nullptr, 1, nullptr), 1);
    EXPECT_EQ(DllMain(nullptr, 0, &processEnding), 1);
    EXPECT_TRUE(gDestroyed.empty());
    EXPECT_EQ(ThreadSlotGetValue(slot), V(5));
}

// exit() runs the last detach while other threads may be inside a call:
// their values stay until the process is gone. Once no call runs, the
// next last detach destroys them.
TEST_F(ThreadSlotTest, LastDetachDuringACallLeavesTheRegistryAlone) {
    const ThreadSlotHandle slot = ThreadSlotCreate(Record);
    ThreadSlotSetValue(slot, V(6));
    // Marks a call as running, so the detach below is the last one by count and still must destroy
    // nothing.
    rt::CallEnter();
    EXPECT_EQ(DllMain(nullptr, 1, nullptr), 1);
    EXPECT_EQ(DllMain(nullptr, 0, nullptr), 1);
    EXPECT_TRUE(gDestroyed.empty());
    EXPECT_EQ(ThreadSlotGetValue(slot), V(6));
    rt::CallLeave();
    // The earlier pair has already brought the count back to zero, so a new attach is needed
    // before there can be another last detach.
    EXPECT_EQ(DllMain(nullptr, 1, nullptr), 1);
    EXPECT_EQ(DllMain(nullptr, 0, nullptr), 1);
    EXPECT_EQ(gDestroyed, (std::vector<uintptr_t>{6}));
}

TEST_F(ThreadSlotTest, ThreadReasonsAndUnknownReasonsChangeNothing) {
    const ThreadSlotHandle slot = ThreadSlotCreate(Record);
    ThreadSlotSetValue(slot, V(4));
    // Reasons 2 and 3 are a thread's start and end on Windows, and 7 has no meaning. Even a
    // thread's end must leave its values in place.
    for (const uint32_t reason : {2u, 3u, 7u}) {
        EXPECT_EQ(DllMain(nullptr, reason, nullptr), 1) << reason;
    }
    EXPECT_TRUE(gDestroyed.empty());
    EXPECT_EQ(ThreadSlotGetValue(slot), V(4));
}

TEST_F(ThreadSlotTest, NoMemoryLeavesRegistryUnchanged) {
    const ThreadSlotHandle slot = ThreadSlotCreate(Record);
    ThreadSlotSetValue(slot, V(1));

    plat::HeapFailNth(1);
    EXPECT_EQ(ThreadSlotCreate(Record), THREAD_SLOT_NONE);

    int stored = -1;
    void *seen = V(99);
    // A new thread is needed because this one already has an entry, and storing into that would
    // not allocate.
    std::thread([&] {
        plat::HeapFailNth(1);  // the new thread's entry
        stored = ThreadSlotSetValue(slot, V(2));
        seen = ThreadSlotGetValue(slot);
    }).join();
    EXPECT_EQ(stored, 0);
    EXPECT_EQ(seen, nullptr);

    plat::HeapFailNth(1);  // an existing entry needs no allocation
    EXPECT_EQ(ThreadSlotSetValue(slot, V(3)), 1);
    // Zero shows that the store reused the entry, so the armed fault is never reached and stays
    // armed until TearDown.
    EXPECT_EQ(plat::HeapAllocCount(), 0);
    ThreadSlotShutdown();
    // Only 3 is destroyed: it replaced 1 without a destructor call, and the other thread's 2 was
    // never stored.
    EXPECT_EQ(gDestroyed, std::vector<uintptr_t>{3});
}

}  // namespace
