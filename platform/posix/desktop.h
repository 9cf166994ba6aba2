// The stand-in desktop behind platform/posix/window.cpp: its records and
// the lookups that the tests' drivers (platform/posix/window_drivers.cpp)
// share with it. Everything is under the desktop's mutex.
#pragma once

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "platform/platform.h"

namespace plat {
namespace desktop {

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
    Records<ClassRecord> classes;
    Records<WindowRecord> windows;
    Records<HotKeyRecord> hotKeys;
    uintptr_t nextHandle = 0x10010;
    uint32_t nextAtom = 1;
};

// The one desktop of the process.
Desktop &TheDesktop();
WindowRecord *FindWindow(Desktop &d, WindowHandle handle);
ClassRecord *FindClass(Desktop &d, const char *className, void *instance);
// Call without the desktop lock. The calling thread's id, or 0 when it
// cannot be marked (no key, or no memory for its value): it then owns
// nothing here.
uint32_t JoinDesktop();

}  // namespace desktop
}  // namespace plat
