#include "runtime/thread_slot.h"

#include "platform/platform.h"
#include "runtime/call_scope.h"
#include "runtime/spinlock.h"

namespace {

// The lock and the list head share a cache line of their own, which every
// lookup of every thread writes; the count of calls in flight, written at
// each entry point, is kept off it.
struct alignas(64) Registry {
    SpinLock lock;
    ThreadSlot *head;  // the most recently created slot
};
Registry gRegistry{};
SpinLock &gRegistryLock = gRegistry.lock;
ThreadSlot *&gHead = gRegistry.head;
int32_t gAttachCount = 0;  // the loader calls DllMain one call at a time
alignas(64) int32_t gCallsInFlight = 0;  // entry-point calls running now, on any thread

constexpr uint32_t kProcessDetach = 0;
constexpr uint32_t kProcessAttach = 1;

// Callers hold the registry lock. The handle is compared, never followed.
ThreadSlot *FindSlot(ThreadSlotHandle handle) {
    for (ThreadSlot *s = gHead; s != nullptr; s = s->next)
        if (reinterpret_cast<ThreadSlotHandle>(s) == handle) return s;
    return nullptr;
}

// `self` is the caller's thread id, asked for before the lock is taken.
ThreadSlotEntry *FindEntry(ThreadSlot *slot, uint32_t self) {
    for (ThreadSlotEntry *e = slot->entries; e != nullptr; e = e->next)
        if (e->threadId == self) return e;
    return nullptr;
}

// Destroys every value of the slot, newest entry first, and frees the entries.
void DestroyEntries(ThreadSlot *slot) {
    ThreadSlotEntry *e = slot->entries;
    while (e != nullptr) {
        ThreadSlotEntry *next = e->next;
        if (slot->destructor != nullptr) slot->destructor(e->value);
        plat::HeapFree(e);
        e = next;
    }
    slot->entries = nullptr;
}

}  // namespace

ThreadSlotHandle ThreadSlotCreate(ThreadSlotDestructor destructor) {
    SpinLockAcquire(&gRegistryLock);
    auto *slot = static_cast<ThreadSlot *>(plat::HeapAllocZero(sizeof(ThreadSlot)));
    if (slot == nullptr) {
        SpinLockRelease(&gRegistryLock);
        return THREAD_SLOT_NONE;
    }
    slot->destructor = destructor;
    if (gHead != nullptr) {
        slot->next = gHead;
        gHead->prev = slot;
    }
    gHead = slot;
    SpinLockRelease(&gRegistryLock);
    return reinterpret_cast<ThreadSlotHandle>(slot);
}

int32_t ThreadSlotDelete(ThreadSlotHandle handle) {
    SpinLockAcquire(&gRegistryLock);
    ThreadSlot *slot = FindSlot(handle);
    if (slot == nullptr) {
        SpinLockRelease(&gRegistryLock);
        return 0;
    }
    if (slot == gHead) gHead = slot->next;
    if (slot->prev != nullptr) slot->prev->next = slot->next;
    if (slot->next != nullptr) slot->next->prev = slot->prev;
    DestroyEntries(slot);
    plat::HeapFree(slot);
    SpinLockRelease(&gRegistryLock);
    return 1;
}

int32_t ThreadSlotSetValue(ThreadSlotHandle handle, void *value) {
    const uint32_t self = plat::CurrentThreadId();
    SpinLockAcquire(&gRegistryLock);
    ThreadSlot *slot = FindSlot(handle);
    if (slot == nullptr) {
        SpinLockRelease(&gRegistryLock);
        return 0;
    }
    if (ThreadSlotEntry *own = FindEntry(slot, self)) {
        own->value = value;  // the old value is the caller's affair
        SpinLockRelease(&gRegistryLock);
        return 1;
    }
    auto *entry = static_cast<ThreadSlotEntry *>(plat::HeapAllocZero(sizeof(ThreadSlotEntry)));
    if (entry == nullptr) {
        SpinLockRelease(&gRegistryLock);
        return 0;
    }
    if (slot->entries != nullptr) {
        entry->next = slot->entries;
        slot->entries->prev = entry;
    }
    slot->entries = entry;
    entry->threadId = self;
    entry->value = value;
    SpinLockRelease(&gRegistryLock);
    return 1;
}

void *ThreadSlotGetValue(ThreadSlotHandle handle) {
    const uint32_t self = plat::CurrentThreadId();
    SpinLockAcquire(&gRegistryLock);
    void *value = nullptr;
    if (ThreadSlot *slot = FindSlot(handle)) {
        if (const ThreadSlotEntry *own = FindEntry(slot, self)) value = own->value;
    }
    SpinLockRelease(&gRegistryLock);
    return value;
}

#if FLT_LOCK_CHECKS
bool rt::ThreadSlotRegistryHeldBySelf() { return rt::SpinLockHeldBySelf(&gRegistryLock); }
#endif

namespace {

// Under the registry lock.
void DestroyAll() {
    while (gHead != nullptr) {
        ThreadSlot *slot = gHead;
        DestroyEntries(slot);
        gHead = slot->next;
        if (gHead != nullptr) gHead->prev = nullptr;
        plat::HeapFree(slot);
    }
}

// The count is read under the lock: a call counted in later waits for the
// lock before it can see a value, and then finds an empty registry.
void ShutdownUnlessCallsRun() {
    SpinLockAcquire(&gRegistryLock);
    if (plat::AtomicRead(&gCallsInFlight) == 0) DestroyAll();
    SpinLockRelease(&gRegistryLock);
}

}  // namespace

void ThreadSlotShutdown() {
    SpinLockAcquire(&gRegistryLock);
    DestroyAll();
    SpinLockRelease(&gRegistryLock);
}

void rt::CallEnter() { plat::AtomicIncrement(&gCallsInFlight); }
void rt::CallLeave() { plat::AtomicDecrement(&gCallsInFlight); }

extern "C" int32_t PLAT_STDCALL DllMain(void *module, uint32_t reason, void *reserved) {
    (void)module;
    if (reason == kProcessAttach) {
        ++gAttachCount;
    } else if (reason == kProcessDetach) {
        // A detach with `reserved` set is the process ending: every other
        // thread is already gone, perhaps inside one of the module's locks,
        // which would then never be released. A call still running means
        // exit() on a system that lets the other threads run on: freeing
        // their contexts would pull them from under them. Either way the
        // memory goes with the process.
        if (--gAttachCount == 0 && reserved == nullptr) ShutdownUnlessCallsRun();
    }
    return 1;  // the module never refuses to load
}
