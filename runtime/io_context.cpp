#include "runtime/io_context.h"

#include "runtime/hotkey.h"

namespace {

SpinLock gContextLock{};
// Guarded by the context lock.
int32_t gLiveContexts = 0;
// Written under the context lock, read without it: the registry refuses a
// stale handle, so a stale read only finds no value.
ThreadSlotHandle gContextSlot = THREAD_SLOT_NONE;
// Never filled: threads without a context get -1 from every operation.
FltThreadContext gFallback{};

ThreadSlotHandle LoadSlot() { return __atomic_load_n(&gContextSlot, __ATOMIC_ACQUIRE); }
void StoreSlot(ThreadSlotHandle slot) { __atomic_store_n(&gContextSlot, slot, __ATOMIC_RELEASE); }

// Under the context lock, on a failed creation. The class is registered
// for the first context; with none alive it must not outlive the module,
// whose procedure it names, so it goes again.
void UndoFirstRegistration() {
    if (gLiveContexts == 0) FltHotKeyClassUnregister();
}

}  // namespace

FltThreadContext *FltCurrentContext() {
    if (void *value = ThreadSlotGetValue(LoadSlot())) return static_cast<FltThreadContext *>(value);
    if (FltThreadContextCreate() == 1) {
        if (void *value = ThreadSlotGetValue(LoadSlot()))
            return static_cast<FltThreadContext *>(value);
    }
    return &gFallback;
}

// Lock order. Creation takes the context lock and then, inside the registry
// operations it calls, the registry lock; destruction runs inside the
// registry lock (as the slot's destructor) and takes the context lock. The
// two orders cannot deadlock: a destructor runs only from ThreadSlotDelete or
// ThreadSlotShutdown on a slot that holds contexts, and neither is called
// while a creation can be in flight. Creation deletes the slot only while no
// context exists (no value, so no destructor runs), and shutdown runs at the
// last process detach, when the host has no call into the module in flight.
int32_t FltThreadContextCreate() {
#if FLT_LOCK_CHECKS
    FLT_LOCK_CHECK(!rt::ThreadSlotRegistryHeldBySelf(), "context created inside the registry lock");
#endif
    SpinLockAcquire(&gContextLock);
    // A class left over from an earlier cycle is simply used.
    if (gLiveContexts == 0) FltHotKeyClassRegister();
    if (LoadSlot() == THREAD_SLOT_NONE) {
        StoreSlot(ThreadSlotCreate(FltThreadContextDestroy));
        if (LoadSlot() == THREAD_SLOT_NONE) {
            UndoFirstRegistration();
            SpinLockRelease(&gContextLock);
            return 0;
        }
    }
    auto *context = static_cast<FltThreadContext *>(plat::HeapAllocZero(sizeof(FltThreadContext)));
    if (context == nullptr) {
        // With no context alive the slot holds no values, so no destructor
        // runs inside this lock.
        if (gLiveContexts == 0) {
            ThreadSlotDelete(LoadSlot());
            StoreSlot(THREAD_SLOT_NONE);
        }
        UndoFirstRegistration();
        SpinLockRelease(&gContextLock);
        return 0;
    }
    if (ThreadSlotSetValue(LoadSlot(), context) != 1) {
        plat::HeapFree(context);
        UndoFirstRegistration();
        SpinLockRelease(&gContextLock);
        return 0;
    }
    context->io.open = FltDefaultOpen;
    context->io.read = FltDefaultRead;
    context->io.write = FltDefaultWrite;
    context->io.seek = FltDefaultSeek;
    context->io.close = FltDefaultClose;
    ++gLiveContexts;
    SpinLockRelease(&gContextLock);
    return 1;
}

// The context slot's destructor; runs with the registry lock held, and so
// takes the context lock second (the opposite of creation: see the lock
// order above FltThreadContextCreate). Nothing here calls the registry.
void FltThreadContextDestroy(void *value) {
    auto *context = static_cast<FltThreadContext *>(value);
#if FLT_LOCK_CHECKS
    FLT_LOCK_CHECK(rt::ThreadSlotRegistryHeldBySelf(), "contexts are destroyed only by the registry");
#endif
    SpinLockAcquire(&gContextLock);
    if (context->hotKeyWindow != nullptr) FltHotKeyRemove(context);
    plat::HeapFree(context);
    if (--gLiveContexts == 0) {
        // The registry frees the slot itself.
        StoreSlot(THREAD_SLOT_NONE);
        FltHotKeyClassUnregister();
    }
    SpinLockRelease(&gContextLock);
}

int32_t FltIoOpen(const char *name, int32_t mode, int32_t share) {
    const FltIoTable &io = FltCurrentContext()->io;
    return io.open != nullptr ? io.open(name, mode, share, io.userWord) : -1;
}

int32_t FltIoRead(int32_t handle, void *buffer, uint32_t count) {
    const FltIoTable &io = FltCurrentContext()->io;
    return io.read != nullptr ? io.read(handle, buffer, count, io.userWord) : -1;
}

int32_t FltIoWrite(int32_t handle, const void *buffer, uint32_t count) {
    const FltIoTable &io = FltCurrentContext()->io;
    return io.write != nullptr ? io.write(handle, buffer, count, io.userWord) : -1;
}

int32_t FltIoSeek(int32_t handle, int32_t offset, int32_t origin) {
    const FltIoTable &io = FltCurrentContext()->io;
    return io.seek != nullptr ? io.seek(handle, offset, origin, io.userWord) : -1;
}

int32_t FltIoClose(int32_t handle) {
    const FltIoTable &io = FltCurrentContext()->io;
    return io.close != nullptr ? io.close(handle, io.userWord) : -1;
}

int32_t FltDefaultOpen(const char *name, int32_t mode, int32_t share, FltWord user) {
    (void)user;
    uint32_t access;
    bool readOnly = false;
    switch (mode & 3) {
    case FLT_IO_RDONLY:
        access = plat::kAccessRead;
        readOnly = true;  // matters only when the file is created
        break;
    case FLT_IO_WRONLY:
        access = plat::kAccessWrite;
        break;
    default:
        access = plat::kAccessRead | plat::kAccessWrite;
        break;
    }

    uint32_t sharing;
    if ((share & FLT_IO_PERM_WRITE) && (share & FLT_IO_PERM_READ)) {
        sharing = plat::kShareRead | plat::kShareWrite;
    } else if (share & FLT_IO_PERM_WRITE) {
        sharing = 0;  // exclusive
    } else if (share & FLT_IO_PERM_READ) {
        sharing = plat::kShareRead;
    } else {
        // No caller asks for this; the mode word's low bits become the
        // platform's share flags.
        sharing = static_cast<uint32_t>(mode) & 7;
    }

    plat::FileDisposition disposition = plat::kOpenExisting;
    if (mode & FLT_IO_CREATE) {
        disposition = plat::kCreateAlways;
    } else if (mode & FLT_IO_TRUNC) {
        disposition = plat::kTruncateExisting;
    }
    const int32_t handle = plat::FileOpen(name, access, sharing, disposition, readOnly);
    return handle < 0 ? -1 : handle;
}

int32_t FltDefaultRead(int32_t handle, void *buffer, uint32_t count, FltWord user) {
    (void)user;
    return plat::FileRead(handle, buffer, count);
}

int32_t FltDefaultWrite(int32_t handle, const void *buffer, uint32_t count, FltWord user) {
    (void)user;
    if (count == 0) {
        // A layer that gathers writes flushes them here: a failure is the
        // only word the caller gets of bytes that never reached the file.
        return plat::FileTruncateHere(handle) ? 0 : -1;
    }
    return plat::FileWrite(handle, buffer, count);
}

int32_t FltDefaultSeek(int32_t handle, int32_t offset, int32_t origin, FltWord user) {
    (void)user;
    plat::SeekOrigin from = plat::kSeekEnd;  // every unknown origin counts from the end
    if (origin == FLT_SEEK_CURRENT) {
        from = plat::kSeekCurrent;
    } else if (origin == FLT_SEEK_BEGIN) {
        from = plat::kSeekBegin;
    }
    return plat::FileSeek(handle, offset, from);
}

int32_t FltDefaultClose(int32_t handle, FltWord user) {
    (void)user;
    return plat::FileClose(handle) == 0 ? 0 : -1;
}

#if defined(FLT_TESTING)
ThreadSlotHandle rt::ContextSlot() { return LoadSlot(); }

int32_t rt::LiveContextCount() {
    SpinLockAcquire(&gContextLock);
    const int32_t live = gLiveContexts;
    SpinLockRelease(&gContextLock);
    return live;
}

FltThreadContext *rt::FallbackContext() { return &gFallback; }
#endif
