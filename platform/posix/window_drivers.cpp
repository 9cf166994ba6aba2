// The tests' drivers of the stand-in desktop (platform/posix/window.cpp),
// built only into the tests' variant: a key press posts a message to the
// queue of the thread that holds the key, and that thread's pump hands it
// to the window's procedure.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "platform/platform.h"
#include "platform/posix/desktop.h"

namespace plat {
namespace {

using namespace desktop;

struct Message {
    WindowHandle window;
    uint32_t message;
    uintptr_t wparam;
    intptr_t lparam;
    uint32_t thread;  // whose queue it is in
};

// Under the desktop's lock; built and kept as the desktop is.
struct Queues {
    std::condition_variable posted;
    Records<Message> queued;  // every thread's, in the order posted
};

Queues &TheQueues() {
    alignas(Queues) static unsigned char storage[sizeof(Queues)];
    static Queues *queues = new (storage) Queues;
    return *queues;
}

// The index of the oldest message in the thread's queue, or -1.
long OldestFor(Queues &q, uint32_t thread) {
    for (size_t i = 0; i < q.queued.Size(); ++i)
        if (q.queued[i].thread == thread) return static_cast<long>(i);
    return -1;
}

}  // namespace

bool IsWindowClassRegistered(const char *className, void *instance) {
    if (className == nullptr) return false;
    Desktop &d = TheDesktop();
    std::lock_guard<std::mutex> guard(d.mutex);
    return FindClass(d, className, instance) != nullptr;
}

int PumpMessages(uint32_t timeoutMs) {
    const uint32_t self = JoinDesktop();
    if (self == 0) return 0;  // then no message can be meant for it
    Desktop &d = TheDesktop();
    Queues &q = TheQueues();
    std::unique_lock<std::mutex> lock(d.mutex);
    // Messages for windows that went (with their thread, or destroyed) are
    // never delivered.
    q.queued.RemoveIf([&d](const Message &m) { return FindWindow(d, m.window) == nullptr; });
    q.posted.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&q, self] { return OldestFor(q, self) >= 0; });
    int dispatched = 0;
    for (long i; (i = OldestFor(q, self)) >= 0;) {
        const Message m = q.queued[static_cast<size_t>(i)];
        q.queued.RemoveAt(static_cast<size_t>(i));
        const WindowRecord *w = FindWindow(d, m.window);
        if (w == nullptr) continue;
        const WindowProc proc = w->proc;
        lock.unlock();
        proc(m.window, m.message, m.wparam, m.lparam);
        ++dispatched;
        lock.lock();
    }
    return dispatched;
}

bool TestPressKey(uint32_t modifiers, uint32_t virtualKey) {
    Desktop &d = TheDesktop();
    Queues &q = TheQueues();
    bool taken = true;
    {
        std::lock_guard<std::mutex> guard(d.mutex);
        for (const auto &k : d.hotKeys) {
            if ((k.modifiers & kModifierMask) != (modifiers & kModifierMask) ||
                k.virtualKey != virtualKey)
                continue;
            // lparam as WM_HOTKEY has it: modifiers low, virtual key high.
            const intptr_t lparam =
                static_cast<intptr_t>(((virtualKey & 0xFFFF) << 16) | (modifiers & 0xFFFF));
            taken = q.queued.Add(
                Message{k.window, kMsgHotKey, static_cast<uintptr_t>(k.id), lparam, k.owner});
            break;
        }
    }
    q.posted.notify_all();
    return taken;
}
}  // namespace plat
