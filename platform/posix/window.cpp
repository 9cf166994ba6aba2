// An in-process stand-in for the window services the hot-key window needs:
// classes by (name, instance), windows owned by their creating thread and
// found by searching (a handle is a number, never a pointer), a process-wide
// hot-key table that refuses a taken key, and per-thread message queues.
// Like Windows, a thread's windows and hot keys go when the thread ends.
// Its records live in small arrays over the C heap, so a full heap makes an
// operation fail as the system's would, and nothing here throws.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>

#include "platform/platform.h"

namespace plat {
namespace {

// MOD_ALT | MOD_CONTROL | MOD_SHIFT | MOD_WIN: the bits that name a key
// combination (MOD_NOREPEAT does not).
constexpr uint32_t kModifierMask = 0x000F;

// RegisterClassA's limit on a class name.
constexpr size_t kMaxClassName = 256;

struct ClassRecord {
    char name[kMaxClassName + 1];
    void *instance;
    WindowProc proc;
    uint32_t atom;  // what its windows name it by
};

struct WindowRecord {
    WindowHandle handle;
    WindowProc proc;
    uint32_t classAtom;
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
    uint32_t thread;  // whose queue it is in
};

// A growable array of plain records. Add says false when the heap is full;
// the memory goes back whenever the array empties.
template <typename T>
class Records {
    static_assert(std::is_trivially_copyable<T>::value, "moved with realloc");

public:
    size_t Size() const { return count_; }
    T &operator[](size_t i) { return items_[i]; }
    T *begin() { return items_; }
    T *end() { return items_ + count_; }

    bool Add(const T &item) {
        if (count_ == capacity_) {
            const size_t grown = capacity_ == 0 ? 4 : capacity_ * 2;
            void *bigger = std::realloc(items_, grown * sizeof(T));
            if (bigger == nullptr) return false;
            items_ = static_cast<T *>(bigger);
            capacity_ = grown;
        }
        items_[count_++] = item;
        return true;
    }

    // Keeps the order of the others.
    void RemoveAt(size_t i) {
        std::memmove(items_ + i, items_ + i + 1, (count_ - i - 1) * sizeof(T));
        --count_;
        ReleaseIfEmpty();
    }

    template <typename Pred>
    void RemoveIf(Pred drop) {
        size_t kept = 0;
        for (size_t i = 0; i < count_; ++i)
            if (!drop(items_[i])) items_[kept++] = items_[i];
        count_ = kept;
        ReleaseIfEmpty();
    }

private:
    void ReleaseIfEmpty() {
        if (count_ != 0) return;
        std::free(items_);
        items_ = nullptr;
        capacity_ = 0;
    }

    T *items_ = nullptr;
    size_t count_ = 0;
    size_t capacity_ = 0;
};

struct Desktop {
    std::mutex mutex;
    std::condition_variable posted;
    Records<ClassRecord> classes;
    Records<WindowRecord> windows;
    Records<HotKeyRecord> hotKeys;
    Records<Message> queued;  // every thread's, in the order posted
    uintptr_t nextHandle = 0x10010;
    uint32_t nextAtom = 1;
};

// Never destroyed: windows may be destroyed from the library's destructor.
// Built in static storage, and its lists give their memory back when they
// empty, so unloading the library leaves nothing on the heap.
Desktop &TheDesktop() {
    alignas(Desktop) static unsigned char storage[sizeof(Desktop)];
    static Desktop *desktop = new (storage) Desktop;
    return *desktop;
}

char gMainInstance;  // a token: there is one "executable module" per process

WindowRecord *FindWindow(Desktop &d, WindowHandle handle) {
    if (handle == nullptr) return nullptr;
    for (auto &w : d.windows)
        if (w.handle == handle) return &w;
    return nullptr;
}

ClassRecord *FindClass(Desktop &d, const char *className, void *instance) {
    for (auto &c : d.classes)
        if (c.instance == instance && std::strcmp(c.name, className) == 0) return &c;
    return nullptr;
}

void DropWindowLocked(Desktop &d, WindowHandle handle) {
    d.hotKeys.RemoveIf([handle](const HotKeyRecord &k) { return k.window == handle; });
    d.queued.RemoveIf([handle](const Message &m) { return m.window == handle; });
    d.windows.RemoveIf([handle](const WindowRecord &w) { return w.handle == handle; });
}

#if defined(FLT_TESTING)
// The index of the oldest message in the thread's queue, or -1.
long OldestFor(Desktop &d, uint32_t thread) {
    for (size_t i = 0; i < d.queued.Size(); ++i)
        if (d.queued[i].thread == thread) return static_cast<long>(i);
    return -1;
}
#endif

// The system's clean-up at the exit of a thread that owns windows, hot keys
// or queued messages. Such a thread is marked in a key rather than with a
// thread_local object: registering that object's destructor allocates, and
// the C library aborts the process when it cannot.
void LeaveDesktop(void *) {
    const uint32_t thread = CurrentThreadId();
    Desktop &d = TheDesktop();
    std::lock_guard<std::mutex> guard(d.mutex);
    for (;;) {
        WindowHandle mine = nullptr;
        for (const auto &w : d.windows) {
            if (w.owner == thread) {
                mine = w.handle;
                break;
            }
        }
        if (mine == nullptr) break;
        DropWindowLocked(d, mine);
    }
    d.hotKeys.RemoveIf([thread](const HotKeyRecord &k) { return k.owner == thread; });
    d.queued.RemoveIf([thread](const Message &m) { return m.thread == thread; });
}

pthread_key_t gPresence;
pthread_once_t gPresenceOnce = PTHREAD_ONCE_INIT;
bool gPresenceReady = false;

void CreatePresenceKey() { gPresenceReady = pthread_key_create(&gPresence, LeaveDesktop) == 0; }

// Threads that outlive the module must not call back into it.
__attribute__((destructor)) void DeletePresenceKey() {
    if (gPresenceReady) pthread_key_delete(gPresence);
}

// Call without the desktop lock. The calling thread's id, or 0 when it
// cannot be marked (no key, or no memory for its value): it then owns
// nothing here.
uint32_t JoinDesktop() {
    pthread_once(&gPresenceOnce, CreatePresenceKey);
    if (!gPresenceReady) return 0;
    static char marker;
    if (pthread_getspecific(gPresence) == nullptr && pthread_setspecific(gPresence, &marker) != 0)
        return 0;
    return CurrentThreadId();
}

}  // namespace

void *MainModuleInstance() { return &gMainInstance; }

bool RegisterWindowClass(const char *className, void *instance, WindowProc proc) {
    if (className == nullptr || proc == nullptr) return false;
    const size_t length = std::strlen(className);
    if (length > kMaxClassName) return false;
    Desktop &d = TheDesktop();
    std::lock_guard<std::mutex> guard(d.mutex);
    if (FindClass(d, className, instance) != nullptr) return false;  // already exists
    ClassRecord c = {};
    std::memcpy(c.name, className, length);
    c.instance = instance;
    c.proc = proc;
    c.atom = d.nextAtom;
    if (!d.classes.Add(c)) return false;
    ++d.nextAtom;
    return true;
}

void UnregisterWindowClass(const char *className, void *instance) {
    if (className == nullptr) return;
    Desktop &d = TheDesktop();
    std::lock_guard<std::mutex> guard(d.mutex);
    const ClassRecord *c = FindClass(d, className, instance);
    if (c == nullptr) return;
    // As on Windows, a class that still has windows stays.
    for (const auto &w : d.windows)
        if (w.classAtom == c->atom) return;
    d.classes.RemoveAt(static_cast<size_t>(c - d.classes.begin()));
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
    if (self == 0) return nullptr;
    Desktop &d = TheDesktop();
    WindowHandle handle = nullptr;
    WindowProc proc = nullptr;
    {
        std::lock_guard<std::mutex> guard(d.mutex);
        const ClassRecord *c = FindClass(d, className, instance);
        if (c == nullptr) return nullptr;
        proc = c->proc;
        handle = reinterpret_cast<WindowHandle>(d.nextHandle);
        if (!d.windows.Add(WindowRecord{handle, proc, c->atom, self})) return nullptr;
        d.nextHandle += 4;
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
    if (self == 0) return false;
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
    return d.hotKeys.Add(HotKeyRecord{modifiers, virtualKey, window, id, self});
}

bool UnregisterHotKey(WindowHandle window, int32_t id) {
    const uint32_t self = CurrentThreadId();
    Desktop &d = TheDesktop();
    std::lock_guard<std::mutex> guard(d.mutex);
    if (window != nullptr) {
        const WindowRecord *w = FindWindow(d, window);
        if (w == nullptr || w->owner != self) return false;
    }
    for (size_t i = 0; i < d.hotKeys.Size(); ++i) {
        const HotKeyRecord &k = d.hotKeys[i];
        if (k.window == window && k.id == id && (window != nullptr || k.owner == self)) {
            d.hotKeys.RemoveAt(i);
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

#if defined(FLT_TESTING)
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
    std::unique_lock<std::mutex> lock(d.mutex);
    d.posted.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&d, self] { return OldestFor(d, self) >= 0; });
    int dispatched = 0;
    for (long i; (i = OldestFor(d, self)) >= 0;) {
        const Message m = d.queued[static_cast<size_t>(i)];
        d.queued.RemoveAt(static_cast<size_t>(i));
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

bool TestPressKey(uint32_t modifiers, uint32_t virtualKey) {
    Desktop &d = TheDesktop();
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
            taken = d.queued.Add(
                Message{k.window, kMsgHotKey, static_cast<uintptr_t>(k.id), lparam, k.owner});
            break;
        }
    }
    d.posted.notify_all();
    return taken;
}
#endif

}  // namespace plat
