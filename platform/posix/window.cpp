// An in-process stand-in for the window services the hot-key window needs:
// classes by (name, instance), windows owned by their creating thread and
// found by searching (a handle is a number, never a pointer), a process-wide
// hot-key table that refuses a taken key, and per-thread message queues.
// Like Windows, a thread's windows and hot keys go when the thread ends.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace plat {
namespace {

// MOD_ALT | MOD_CONTROL | MOD_SHIFT | MOD_WIN: the bits that name a key
// combination (MOD_NOREPEAT does not).
constexpr uint32_t kModifierMask = 0x000F;

struct ClassRecord {
    std::string name;
    void *instance;
    WindowProc proc;
};

struct WindowRecord {
    WindowHandle handle;
    WindowProc proc;
    std::string className;
    void *instance;
    uint32_t owner;
};

struct HotKeyRecord {
    uint32_t modifiers;
    uint32_t virtualKey;
    WindowHandle window;  // null: a thread hot key
    int32_t id;
    uint32_t owner;
};

struct Message {
    WindowHandle window;
    uint32_t message;
    uintptr_t wparam;
    intptr_t lparam;
};

struct Desktop {
    std::mutex mutex;
    std::condition_variable posted;
    std::vector<ClassRecord> classes;
    std::vector<WindowRecord> windows;
    std::vector<HotKeyRecord> hotKeys;
    std::map<uint32_t, std::deque<Message>> queues;
    uintptr_t nextHandle = 0x10010;
};

// Never destroyed: windows may be destroyed from the library's destructor.
// Built in static storage, and its lists give their memory back when they
// empty, so unloading the library leaves nothing on the heap.
Desktop &TheDesktop() {
    alignas(Desktop) static unsigned char storage[sizeof(Desktop)];
    static Desktop *desktop = new (storage) Desktop;
    return *desktop;
}

template <typename T>
void ReleaseIfEmpty(std::vector<T> &v) {
    if (v.empty()) std::vector<T>().swap(v);
}

char gMainInstance;  // a token: there is one "executable module" per process

WindowRecord *FindWindow(Desktop &d, WindowHandle handle) {
    if (handle == nullptr) return nullptr;
    for (auto &w : d.windows)
        if (w.handle == handle) return &w;
    return nullptr;
}

void DropWindowLocked(Desktop &d, WindowHandle handle) {
    for (auto it = d.hotKeys.begin(); it != d.hotKeys.end();)
        it = it->window == handle ? d.hotKeys.erase(it) : it + 1;
    for (auto &[thread, queue] : d.queues) {
        (void)thread;
        for (auto it = queue.begin(); it != queue.end();)
            it = it->window == handle ? queue.erase(it) : it + 1;
    }
    for (auto it = d.windows.begin(); it != d.windows.end(); ++it) {
        if (it->handle == handle) {
            d.windows.erase(it);
            break;
        }
    }
    ReleaseIfEmpty(d.windows);
    ReleaseIfEmpty(d.hotKeys);
}

// Created in each thread that owns windows, hot keys or a queue; its
// destructor plays the system's clean-up at thread exit.
struct ThreadPresence {
    uint32_t thread = CurrentThreadId();
    ~ThreadPresence() {
        Desktop &d = TheDesktop();
        std::lock_guard<std::mutex> guard(d.mutex);
        std::vector<WindowHandle> mine;
        for (const auto &w : d.windows)
            if (w.owner == thread) mine.push_back(w.handle);
        for (WindowHandle h : mine) DropWindowLocked(d, h);
        for (auto it = d.hotKeys.begin(); it != d.hotKeys.end();)
            it = it->owner == thread ? d.hotKeys.erase(it) : it + 1;
        d.queues.erase(thread);
    }
};

// Call without the desktop lock: the first call constructs the presence.
uint32_t JoinDesktop() {
    thread_local ThreadPresence presence;
    return presence.thread;
}

}  // namespace

void *MainModuleInstance() { return &gMainInstance; }

bool RegisterWindowClass(const char *className, void *instance, WindowProc proc) {
    if (className == nullptr || proc == nullptr) return false;
    Desktop &d = TheDesktop();
    std::lock_guard<std::mutex> guard(d.mutex);
    for (const auto &c : d.classes)
        if (c.name == className && c.instance == instance) return false;  // already exists
    d.classes.push_back(ClassRecord{className, instance, proc});
    return true;
}

void UnregisterWindowClass(const char *className, void *instance) {
    if (className == nullptr) return;
    Desktop &d = TheDesktop();
    std::lock_guard<std::mutex> guard(d.mutex);
    // As on Windows, a class that still has windows stays.
    for (const auto &w : d.windows)
        if (w.className == className && w.instance == instance) return;
    for (auto it = d.classes.begin(); it != d.classes.end(); ++it) {
        if (it->name == className && it->instance == instance) {
            d.classes.erase(it);
            ReleaseIfEmpty(d.classes);
            return;
        }
    }
}

bool IsWindowClassRegistered(const char *className, void *instance) {
    if (className == nullptr) return false;
    Desktop &d = TheDesktop();
    std::lock_guard<std::mutex> guard(d.mutex);
    for (const auto &c : d.classes)
        if (c.name == className && c.instance == instance) return true;
    return false;
}

WindowHandle CreateWindowEx(uint32_t exStyle, const char *className, uint32_t style, int32_t x,
                            int32_t y, int32_t width, int32_t height, void *instance) {
    (void)exStyle;
    (void)style;
    (void)x;
    (void)y;
    (void)width;
    (void)height;
    if (className == nullptr) return nullptr;
    const uint32_t self = JoinDesktop();
    Desktop &d = TheDesktop();
    WindowHandle handle = nullptr;
    WindowProc proc = nullptr;
    {
        std::lock_guard<std::mutex> guard(d.mutex);
        for (const auto &c : d.classes) {
            if (c.name == className && c.instance == instance) {
                proc = c.proc;
                break;
            }
        }
        if (proc == nullptr) return nullptr;
        handle = reinterpret_cast<WindowHandle>(d.nextHandle);
        d.nextHandle += 4;
        d.windows.push_back(WindowRecord{handle, proc, className, instance, self});
    }
    // The procedure runs unlocked: it registers hot keys from here.
    if (proc(handle, kMsgCreate, 0, 0) == -1) {
        std::lock_guard<std::mutex> guard(d.mutex);
        DropWindowLocked(d, handle);
        return nullptr;
    }
    return handle;
}

bool DestroyWindow(WindowHandle window) {
    const uint32_t self = CurrentThreadId();
    Desktop &d = TheDesktop();
    std::lock_guard<std::mutex> guard(d.mutex);
    const WindowRecord *w = FindWindow(d, window);
    // Windows refuses to destroy another thread's window.
    if (w == nullptr || w->owner != self) return false;
    DropWindowLocked(d, window);
    return true;
}

bool IsWindow(WindowHandle window) {
    Desktop &d = TheDesktop();
    std::lock_guard<std::mutex> guard(d.mutex);
    return FindWindow(d, window) != nullptr;
}

bool RegisterHotKey(WindowHandle window, int32_t id, uint32_t modifiers, uint32_t virtualKey) {
    const uint32_t self = JoinDesktop();
    Desktop &d = TheDesktop();
    std::lock_guard<std::mutex> guard(d.mutex);
    if (window != nullptr) {
        const WindowRecord *w = FindWindow(d, window);
        if (w == nullptr || w->owner != self) return false;
    }
    for (const auto &k : d.hotKeys)
        if ((k.modifiers & kModifierMask) == (modifiers & kModifierMask) &&
            k.virtualKey == virtualKey)
            return false;  // taken, by this process or another
    d.hotKeys.push_back(HotKeyRecord{modifiers, virtualKey, window, id, self});
    return true;
}

bool UnregisterHotKey(WindowHandle window, int32_t id) {
    const uint32_t self = CurrentThreadId();
    Desktop &d = TheDesktop();
    std::lock_guard<std::mutex> guard(d.mutex);
    if (window != nullptr) {
        const WindowRecord *w = FindWindow(d, window);
        if (w == nullptr || w->owner != self) return false;
    }
    for (auto it = d.hotKeys.begin(); it != d.hotKeys.end(); ++it) {
        if (it->window == window && it->id == id && (window != nullptr || it->owner == self)) {
            d.hotKeys.erase(it);
            ReleaseIfEmpty(d.hotKeys);
            return true;
        }
    }
    return false;
}

intptr_t DefWindowProc(WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
    (void)window;
    (void)message;
    (void)wparam;
    (void)lparam;
    return 0;
}

int PumpMessages(uint32_t timeoutMs) {
    const uint32_t self = JoinDesktop();
    Desktop &d = TheDesktop();
    std::unique_lock<std::mutex> lock(d.mutex);
    std::deque<Message> &queue = d.queues[self];
    d.posted.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&queue] { return !queue.empty(); });
    int dispatched = 0;
    while (!queue.empty()) {
        const Message m = queue.front();
        queue.pop_front();
        const WindowRecord *w = FindWindow(d, m.window);
        if (w == nullptr) continue;  // thread messages have no procedure
        const WindowProc proc = w->proc;
        lock.unlock();
        proc(m.window, m.message, m.wparam, m.lparam);
        ++dispatched;
        lock.lock();
    }
    return dispatched;
}

#if defined(FLT_TESTING)
bool TestPressKey(uint32_t modifiers, uint32_t virtualKey) {
    Desktop &d = TheDesktop();
    {
        std::lock_guard<std::mutex> guard(d.mutex);
        for (const auto &k : d.hotKeys) {
            if ((k.modifiers & kModifierMask) != (modifiers & kModifierMask) ||
                k.virtualKey != virtualKey)
                continue;
            // lparam as WM_HOTKEY has it: modifiers low, virtual key high.
            const intptr_t lparam =
                static_cast<intptr_t>(((virtualKey & 0xFFFF) << 16) | (modifiers & 0xFFFF));
            d.queues[k.owner].push_back(
                Message{k.window, kMsgHotKey, static_cast<uintptr_t>(k.id), lparam});
            break;
        }
    }
    d.posted.notify_all();
    return true;
}
#endif

}  // namespace plat
