// Process-wide registry of per-thread values. A slot is one kind of value
// with a destructor; inside it each thread that stored a value owns an entry
// keyed by its thread id. Every operation holds the registry lock for its
// whole run, destructor calls included.
#pragma once

#include <cstdint>

#include "spinlock.h"

#if defined(_WIN32)
#define PLAT_ENTRY_CC __stdcall
#else
#define PLAT_ENTRY_CC
#endif

using ThreadSlotDestructor = void (*)(void *value);

struct ThreadSlotEntry {
    ThreadSlotEntry *prev;
    ThreadSlotEntry *next;
    void *value;
    uint32_t threadId;
    void *threadHandle;  // recorded only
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
bool ThreadSlotRegistryHeldBySelf();
#endif

// Module entry hook: process attach (1) counts up, the last process detach
// (0) shuts the registry down. Always 1.
extern "C" int32_t PLAT_ENTRY_CC DllMain(void *module, uint32_t reason,
                                         void *reserved);
