/*
 * Tests a hot key that belongs to a thread: installing it creates a window recorded in the
 * thread's context, and a press reaches the callback only while that thread pumps messages. The
 * tests press a real key combination, pump until a call count or a deadline is reached, and probe
 * whether the system would still grant the combination. The combination is shared by the whole
 * display, so each test must give it up before the next one can install it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "runtime/hotkey.h"
#include "runtime/io_context.h"

namespace {

// Ctrl+Alt+Shift+F9: nothing on a test display holds it.
constexpr uint32_t kModifiers = 0x0002 | 0x0001 | 0x0004;  // MOD_CONTROL | MOD_ALT | MOD_SHIFT
constexpr int32_t kKey = 0x78;                             // VK_F9

struct Presses {
    int calls = 0;
    int32_t keepResult = 1;  // what the callback answers
    int32_t virtualKey = 0;
    uint32_t modifiers = 0;
};

// The user word carries the address of a Presses on the test's stack, so that object must outlive
// any pumping. The answer decides the window's fate: 1 keeps it, 0 ends it.
int32_t OnHotKey(int32_t virtualKey, uint32_t modifiers, FltWord user) {
    auto *p = reinterpret_cast<Presses *>(user);
    ++p->calls;
    p->virtualKey = virtualKey;
    p->modifiers = modifiers;
    return p->keepResult;
}

FltWord Word(Presses &p) { return reinterpret_cast<FltWord>(&p); }

// Pumps the thread's messages until the callback has run `calls` times or
// the wait gives up; the wait only bounds a failure, it measures nothing.
bool PressAndWait(Presses &p, int calls, int waitMs = 5000) {
    // The count waited for is the total since the Presses was made, not the number of new calls:
    // after one call has been seen, the next wait passes 2. A press that can't be produced gives
    // false at once, without pumping.
    if (!plat::TestPressKey(kModifiers, static_cast<uint32_t>(kKey))) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (p.calls < calls && std::chrono::steady_clock::now() < deadline) plat::PumpMessages(50);
    return p.calls >= calls;
}

// True when the key combination is free: it can be registered (and is
// released again at once).
bool KeyIsFree() {
    // A combination has one holder at a time, so this fails even when the holder is this same
    // thread's hot key window.
    if (!plat::RegisterHotKey(nullptr, 1, kModifiers, static_cast<uint32_t>(kKey))) return false;
    plat::UnregisterHotKey(nullptr, 1);
    return true;
}

class HotKeyTest : public ::testing::Test {
protected:
    // The removal's result is ignored, since many tests have already removed the key and it then
    // reports FLT_ERR_HOTKEY_NOT_SET. DllMain's reasons 1 and 0 are process attach and detach.
    void TearDown() override {
        FltHotKeySet(0, 0, nullptr, 0);
        DllMain(nullptr, 1, nullptr);
        DllMain(nullptr, 0, nullptr);
    }
};

TEST_F(HotKeyTest, KeyPressReachesCallbackThroughMessagePump) {
    Presses p;
    ASSERT_EQ(FltHotKeySet(kKey, kModifiers, OnHotKey, Word(p)), FLT_SUCCESS);
    const FltThreadContext *context = FltCurrentContext();
    ASSERT_NE(context->hotKeyWindow, nullptr);
    EXPECT_TRUE(plat::IsWindow(context->hotKeyWindow));
    EXPECT_FALSE(KeyIsFree());
    EXPECT_EQ(p.calls, 0) << "no call before the pump";

    ASSERT_TRUE(PressAndWait(p, 1));
    EXPECT_EQ(p.virtualKey, kKey);
    EXPECT_EQ(p.modifiers, kModifiers);
    ASSERT_TRUE(PressAndWait(p, 2)) << "a callback answering 1 keeps the key";
    EXPECT_TRUE(plat::IsWindow(context->hotKeyWindow));
}

TEST_F(HotKeyTest, RemovingTwiceGivesSuccessThenNotSet) {
    const struct {
        const char *name;
        std::function<int32_t()> remove;
    } removals[] = {
        {"key 0", [] { return FltHotKeySet(0, kModifiers, OnHotKey, 0); }},
        {"no callback", [] { return FltHotKeySet(kKey, kModifiers, nullptr, 0); }},
        {"context", [] { return FltHotKeyRemove(FltCurrentContext()); }},
    };
    // Each way of removal gets a fresh install, which succeeds only if the pass before really
    // released the key.
    for (const auto &r : removals) {
        SCOPED_TRACE(r.name);
        Presses p;
        ASSERT_EQ(FltHotKeySet(kKey, kModifiers, OnHotKey, Word(p)), FLT_SUCCESS);
        // Copied before the removal, which sets the context's field to null; the copy is what
        // shows that the window itself is gone.
        plat::WindowHandle window = FltCurrentContext()->hotKeyWindow;
        EXPECT_EQ(r.remove(), FLT_SUCCESS);
        EXPECT_FALSE(plat::IsWindow(window));
        EXPECT_EQ(FltCurrentContext()->hotKeyWindow, nullptr);
        EXPECT_EQ(FltCurrentContext()->hotKeyVirtualKey, kKey) << "the other fields stay";
        EXPECT_TRUE(KeyIsFree());
        EXPECT_EQ(r.remove(), FLT_ERR_HOTKEY_NOT_SET);
    }
}

TEST_F(HotKeyTest, CallbackAnsweringZeroEndsTheWindow) {
    Presses p;
    p.keepResult = 0;
    ASSERT_EQ(FltHotKeySet(kKey, kModifiers, OnHotKey, Word(p)), FLT_SUCCESS);
    plat::WindowHandle window = FltCurrentContext()->hotKeyWindow;
    ASSERT_TRUE(PressAndWait(p, 1));
    EXPECT_FALSE(plat::IsWindow(window));
    EXPECT_EQ(FltCurrentContext()->hotKeyWindow, window) << "the stale handle stays";

    // This wait is expected to run out, hence 300 ms instead of the default five seconds.
    EXPECT_FALSE(PressAndWait(p, 2, 300)) << "no later press reaches the callback";
    EXPECT_EQ(p.calls, 1);
    EXPECT_EQ(FltHotKeyRemove(FltCurrentContext()), FLT_ERR_HOTKEY_NOT_SET);
}

TEST_F(HotKeyTest, NegativeKeyGivesWindowWithoutKey) {
    Presses p;
    // The key passed is -120: a window is made, but no combination is registered for it.
    ASSERT_EQ(FltHotKeySet(-kKey, kModifiers, OnHotKey, Word(p)), FLT_SUCCESS);
    plat::WindowHandle window = FltCurrentContext()->hotKeyWindow;
    EXPECT_TRUE(plat::IsWindow(window));
    // Nothing to unregister: the window goes, the removal reports the key unset.
    EXPECT_EQ(FltHotKeyRemove(FltCurrentContext()), FLT_ERR_HOTKEY_NOT_SET);
    EXPECT_FALSE(plat::IsWindow(window));
    EXPECT_EQ(FltCurrentContext()->hotKeyWindow, nullptr);
}

TEST_F(HotKeyTest, KeyTakenElsewhereGivesNoWindow) {
    std::mutex m;
    std::condition_variable cv;
    int stage = 0;  // 1: key held, 2: let go
    bool held = false;
    std::thread holder([&] {
        // The holder registers and unregisters on its own thread, because a key registered without
        // a window belongs to the registering thread. It sets held before stage becomes 1 under
        // the mutex, so the main thread reads a settled value.
        held = plat::RegisterHotKey(nullptr, 7, kModifiers, static_cast<uint32_t>(kKey));
        std::unique_lock<std::mutex> lock(m);
        stage = 1;
        cv.notify_all();
        cv.wait(lock, [&] { return stage == 2; });
        if (held) plat::UnregisterHotKey(nullptr, 7);
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return stage == 1; });
    }
    Presses p;
    // A failed registration is not asserted here: leaving the test now would destroy a joinable
    // thread and terminate the program. The assertion waits until the holder has been released and
    // joined.
    if (held) {
        EXPECT_EQ(FltHotKeySet(kKey, kModifiers, OnHotKey, Word(p)), FLT_ERR_HOTKEY_WINDOW);
        const FltThreadContext *context = FltCurrentContext();
        EXPECT_EQ(context->hotKeyWindow, nullptr);
        // The failed install still records key, callback and user word; only the window stays
        // null.
        EXPECT_EQ(context->hotKeyVirtualKey, kKey);
        EXPECT_EQ(context->hotKeyCallback, OnHotKey);
        EXPECT_EQ(context->hotKeyUserWord, Word(p));
    }
    {
        std::lock_guard<std::mutex> lock(m);
        stage = 2;
    }
    cv.notify_all();
    holder.join();
    ASSERT_TRUE(held) << "the other thread could not take the key";
}

TEST_F(HotKeyTest, InstallingTwiceLeavesOneWindowAndOneKey) {
    Presses p;
    ASSERT_EQ(FltHotKeySet(kKey, kModifiers, OnHotKey, Word(p)), FLT_SUCCESS);
    plat::WindowHandle first = FltCurrentContext()->hotKeyWindow;
    // Succeeds only if the first window let go of the key before the second
    // window asked for it.
    ASSERT_EQ(FltHotKeySet(kKey, kModifiers, OnHotKey, Word(p)), FLT_SUCCESS);
    plat::WindowHandle second = FltCurrentContext()->hotKeyWindow;
    EXPECT_FALSE(plat::IsWindow(first));
    EXPECT_TRUE(plat::IsWindow(second));
    ASSERT_TRUE(PressAndWait(p, 1));
    // Sends the second press but waits for a third call, so the wait must run out. A total of
    // exactly 2 then shows that the press reached one window and not two.
    EXPECT_FALSE(PressAndWait(p, 3, 300)) << "one press, one call";
    EXPECT_EQ(p.calls, 2);
}

// As the system does when a thread ends; its context stays, with a handle
// that no longer names a window.
TEST_F(HotKeyTest, AThreadsWindowAndKeyEndWithTheThread) {
    Presses p;
    plat::WindowHandle window = nullptr;
    // The context is per thread, so the handle has to be fetched inside the thread. Joining before
    // the checks makes the thread's end complete and the write to window visible here.
    std::thread([&] {
        if (FltHotKeySet(kKey, kModifiers, OnHotKey, Word(p)) == FLT_SUCCESS)
            window = FltCurrentContext()->hotKeyWindow;
    }).join();
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(plat::IsWindow(window));
    EXPECT_TRUE(KeyIsFree());
}

TEST_F(HotKeyTest, DestroyingTheContextRemovesItsKey) {
    Presses p;
    ASSERT_EQ(FltHotKeySet(kKey, kModifiers, OnHotKey, Word(p)), FLT_SUCCESS);
    plat::WindowHandle window = FltCurrentContext()->hotKeyWindow;
    // Deleting the slot destroys the context in it, so the handle was copied beforehand and only
    // the copy is used afterwards.
    ASSERT_EQ(ThreadSlotDelete(rt::ContextSlot()), 1);
    EXPECT_FALSE(plat::IsWindow(window));
    EXPECT_TRUE(KeyIsFree());
    EXPECT_EQ(rt::LiveContextCount(), 0);
}

}  // namespace
