// The platform layer's thread identity, which keys every per-thread context.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "platform/platform.h"

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

// Ids need only differ among threads alive at the same moment, so the worker threads are all kept
// running together while they compare.
TEST(ThreadId, StableWithinAThreadAndDistinctAcrossLiveThreads) {
    const uint32_t mine = plat::CurrentThreadId();
    EXPECT_EQ(mine, plat::CurrentThreadId());
    std::vector<uint32_t> ids(8);
    std::vector<std::thread> threads;
    std::atomic<int> arrived{0};
    for (size_t i = 0; i < ids.size(); ++i)
        threads.emplace_back([&, i] {
            ids[i] = plat::CurrentThreadId();
            // Counting in and then spinning holds every worker until all eight have stored an id.
            // Without this wait an early thread could end and the system could reuse its id,
            // leaving the set below nine entries (eight workers and this thread).
            ++arrived;
            while (arrived.load() < static_cast<int>(ids.size())) std::this_thread::yield();
            EXPECT_EQ(ids[i], plat::CurrentThreadId());
        });
    for (auto &t : threads) t.join();
    std::set<uint32_t> distinct(ids.begin(), ids.end());
    distinct.insert(mine);
    EXPECT_EQ(distinct.size(), ids.size() + 1);
}

#if !defined(_WIN32)
TEST(ThreadId, AForkedChildHasItsOwnId) {
    const uint32_t parent = plat::CurrentThreadId();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child's only thread has the process's id, not the parent's.
        const uint32_t id = plat::CurrentThreadId();
        // _exit skips the exit handlers and buffered output copied from the parent, so the child
        // reports through its exit code alone.
        _exit(id == static_cast<uint32_t>(getpid()) && id != parent ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif
