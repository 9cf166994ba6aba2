// An in-process stand-in for the window services the hot-key operations
// call (runtime/hotkey.cpp): classes by (name, instance), windows owned by
// their creating thread and found by searching (a handle is a number, never
// a pointer), and a process-wide hot-key table that refuses a taken key.
// Like Windows, a thread's windows and hot keys go when the thread ends.
// POSIX has no system-wide hot key, so nothing here delivers one: the
// message queues and key presses that let the tests drive a window are
// built only into the tests' variant (platform/posix/window_drivers.cpp).
// Its records live in small arrays over the C heap, so a full heap makes an
// operation fail as the system's would, and nothing here throws.
#include <pthread.h>

#include <cstring>
#include <mutex>
#include <new>

#include "platform/platform.h"
#include "platform/posix/desktop.h"

namespace plat {
namespace desktop {

// Never destroyed: windows may be destroyed from the library's destructor.
// Built in static storage, and its lists give their memory back when they
// empty, so unloading the library leaves nothing on the heap.
Desktop &TheDesktop() {
    alignas(Desktop) static unsigned char storage[sizeof(Desktop)];
    static Desktop *desktop = new (storage) Desktop;
    return *desktop;
}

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

}  // namespace desktop

namespace {

using namespace desktop;

char gMainInstance;  // a token: there is one "executable module" per process

void DropWindowLocked(Desktop &d, WindowHandle handle) {
    d.hotKeys.RemoveIf([handle](const HotKeyRecord &k) { return k.window == handle; });
    d.windows.RemoveIf([handle](const WindowRecord &w) { return w.handle == handle; });
}

// The system's clean-up at the exit of a thread that owns windows or hot
// keys. Such a thread is marked in a key rather than with a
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
}

pthread_key_t gPresence;
pthread_once_t gPresenceOnce = PTHREAD_ONCE_INIT;
bool gPresenceReady = false;

void CreatePresenceKey() { gPresenceReady = pthread_key_create(&gPresence, LeaveDesktop) == 0; }

// Threads that outlive the module must not call back into it.
__attribute__((destructor)) void DeletePresenceKey() {
    if (gPresenceReady) pthread_key_delete(gPresence);
}

}  // namespace

uint32_t desktop::JoinDesktop() {
    pthread_once(&gPresenceOnce, CreatePresenceKey);
    if (!gPresenceReady) return 0;
    static char marker;
    if (pthread_getspecific(gPresence) == nullptr && pthread_setspecific(gPresence, &marker) != 0)
        return 0;
    return CurrentThreadId();
}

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

}  // namespace plat
