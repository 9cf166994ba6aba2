// Per-thread I/O context: every file access of the module goes through the
// calling thread's FltIoTable, created lazily on the thread's first call.
#pragma once

#include <cstdint>

#include "sgiflt.h"
#include "thread_slot.h"
#include "spinlock.h"
#include "platform/platform.h"

// Open mode word.
constexpr int32_t FLT_IO_RDONLY = 0x0000;
constexpr int32_t FLT_IO_WRONLY = 0x0001;
constexpr int32_t FLT_IO_RDWR = 0x0002;
constexpr int32_t FLT_IO_CREATE = 0x0100;
constexpr int32_t FLT_IO_TRUNC = 0x0200;
constexpr int32_t FLT_IO_BINARY = 0x8000;
// Open share word.
constexpr int32_t FLT_IO_PERM_READ = 0x0100;
constexpr int32_t FLT_IO_PERM_WRITE = 0x0080;
// Seek origins.
constexpr int32_t FLT_SEEK_BEGIN = 0;
constexpr int32_t FLT_SEEK_CURRENT = 1;
constexpr int32_t FLT_SEEK_END = 2;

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
    plat::WindowHandle hotKeyWindow;
    int32_t hotKeyVirtualKey;
    uint32_t hotKeyModifiers;
    FltHotKeyCallback hotKeyCallback;
    FltWord hotKeyUserWord;
};

// Dispatch: the calling thread's table entry with the table's userWord
// appended; -1 when the entry is not set (the fallback context).
int32_t FltIoOpen(const char *name, int32_t mode, int32_t share);
int32_t FltIoRead(int32_t handle, void *buffer, uint32_t count);
int32_t FltIoWrite(int32_t handle, const void *buffer, uint32_t count);
int32_t FltIoSeek(int32_t handle, int32_t offset, int32_t origin);
int32_t FltIoClose(int32_t handle);

FltThreadContext *FltCurrentContext();
int32_t FltThreadContextCreate();
void FltThreadContextDestroy(void *context);

int32_t FltDefaultOpen(const char *name, int32_t mode, int32_t share, FltWord user);
int32_t FltDefaultRead(int32_t handle, void *buffer, uint32_t count, FltWord user);
int32_t FltDefaultWrite(int32_t handle, const void *buffer, uint32_t count, FltWord user);
int32_t FltDefaultSeek(int32_t handle, int32_t offset, int32_t origin, FltWord user);
int32_t FltDefaultClose(int32_t handle, FltWord user);

#if defined(FLT_TESTING)
// Test-only probes of the module-wide state.
ThreadSlotHandle FltContextSlot();
int32_t FltLiveContextCount();
FltThreadContext *FltFallbackContext();
#endif
