// Process-wide registry of per-thread values. A slot is one kind of value
// with a destructor; inside it each thread that stored a value owns an entry
// keyed by its thread id. Every operation holds the registry lock for its
// whole run, destructor calls included.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "runtime/spinlock.h"


using ThreadSlotDestructor = void (*)(void *value);

struct ThreadSlotEntry {
    ThreadSlotEntry *prev;
    ThreadSlotEntry *next;
    void *value;
    uint32_t threadId;
    // Left zero: nothing reads it, and GetCurrentThread gives every thread
    // the same pseudo-handle, so it could tell no two entries apart.
    void *threadHandle;
};

struct ThreadSlot {
    ThreadSlot *prev;
    ThreadSlot *next;
    ThreadSlotEntry *entries;
    ThreadSlotDestructor destructor;
};

// A slot handle is the slot's address; it is checked against the list before
// use, so a stale handle is refused, never followed.
using ThreadSlotHandle = uintptr_t;
constexpr ThreadSlotHandle THREAD_SLOT_NONE = ~static_cast<ThreadSlotHandle>(0);

ThreadSlotHandle ThreadSlotCreate(ThreadSlotDestructor destructor);
int32_t ThreadSlotDelete(ThreadSlotHandle slot);
int32_t ThreadSlotSetValue(ThreadSlotHandle slot, void *value);
void *ThreadSlotGetValue(ThreadSlotHandle slot);
void ThreadSlotShutdown();

#if FLT_LOCK_CHECKS
// Debug builds: true when the calling thread holds the registry lock (inside
// a destructor, for instance), for lock-order assertions.
namespace rt {
bool ThreadSlotRegistryHeldBySelf();
}  // namespace rt
#endif

// DllMain, the module entry hook declared in platform/platform.h, lives
// with the registry: process attach (1) counts up, the last process detach
// (0) shuts the registry down, except while the process ends. With
// `reserved` set (Windows: the other threads are already killed) it frees
// nothing and takes no lock; while a call still runs (only exit() allows
// that: a host never unloads the module under its own calls) it frees
// nothing. Always 1. The entry points count themselves in and out
// (runtime/call_scope.h).
