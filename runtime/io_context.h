// Per-thread I/O context: every file access of the module goes through the
// calling thread's FltIoTable, created lazily on the thread's first call.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "runtime/io.h"
#include "runtime/spinlock.h"
#include "runtime/thread_slot.h"
#include "sgiflt.h"

// Holds what one thread needs for its file access: a table of five replaceable operations, and
// beside it the state of the thread's hot key. The FltIo calls find the context through
// FltCurrentContext and pass the table's userWord as the last argument of the operation. A new
// context starts with the FltDefault functions, which ignore that word and go to the platform's
// files.
struct FltIoTable {
    int32_t (*open)(const char *name, int32_t mode, int32_t share, FltWord user);
    int32_t (*read)(int32_t handle, void *buffer, uint32_t count, FltWord user);
    int32_t (*write)(int32_t handle, const void *buffer, uint32_t count, FltWord user);
    int32_t (*seek)(int32_t handle, int32_t offset, int32_t origin, FltWord user);
    int32_t (*close)(int32_t handle, FltWord user);
    FltWord userWord;
};

using FltHotKeyCallback = int32_t (*)(int32_t virtualKey, uint32_t modifiers,
                                      FltWord userWord);

struct FltThreadContext {
    FltIoTable io;
    // Non-null does not prove that the window still exists: the window procedure may destroy it
    // without clearing this field, so IsWindow has to be asked before use.
    plat::WindowHandle hotKeyWindow;
    int32_t hotKeyVirtualKey;
    uint32_t hotKeyModifiers;
    FltHotKeyCallback hotKeyCallback;
    FltWord hotKeyUserWord;
};

FltThreadContext *FltCurrentContext();
int32_t FltThreadContextCreate();
void FltThreadContextDestroy(void *context);

int32_t FltDefaultOpen(const char *name, int32_t mode, int32_t share, FltWord user);
int32_t FltDefaultRead(int32_t handle, void *buffer, uint32_t count, FltWord user);
// A count of 0 writes nothing but cuts the file at the current position.
int32_t FltDefaultWrite(int32_t handle, const void *buffer, uint32_t count, FltWord user);
int32_t FltDefaultSeek(int32_t handle, int32_t offset, int32_t origin, FltWord user);
int32_t FltDefaultClose(int32_t handle, FltWord user);

#if defined(FLT_TESTING)
// Test-only probes of the module-wide state.
namespace rt {
ThreadSlotHandle ContextSlot();
int32_t LiveContextCount();
FltThreadContext *FallbackContext();
}  // namespace rt
#endif
