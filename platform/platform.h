// The thin layer between the module and the operating system. runtime/ and
// filter/ call only this; platform/win32/ and platform/posix/ implement it.
#pragma once

#include <cstddef>
#include <cstdint>

// The one calling convention of everything the system calls back (the
// entry hook, window procedures): stdcall on 32-bit Windows, the default
// elsewhere.
#if defined(_WIN32)
#define PLAT_STDCALL __stdcall
#else
#define PLAT_STDCALL
#endif

// The module's entry hook, defined by the runtime layer above this one:
// the system's loader calls it on Windows, and the shared library's
// constructor and destructor play that part elsewhere.
extern "C" int32_t PLAT_STDCALL DllMain(void *module, uint32_t reason, void *reserved);

namespace plat {

// ---- Atomics and threads -------------------------------------------------
// Atomic increment/decrement of a 32-bit word; both return the new value.
int32_t AtomicIncrement(volatile int32_t *word);
int32_t AtomicDecrement(volatile int32_t *word);
// A plain atomic read of the word (no barrier beyond acquire).
int32_t AtomicRead(const volatile int32_t *word);
// Gives the rest of the time slice to another ready thread.
void YieldThread();
// A busy wait's pause: the processor's hint that this is a spin, which
// frees the core's resources for its sibling and saves power (PAUSE on x86).
inline void SpinPause() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}
uint32_t CurrentThreadId();

// ---- Heap ----------------------------------------------------------------
// Zero-filled allocation; null on failure. Free accepts null.
void *HeapAllocZero(size_t size);
// The same without the filling, for scratch space written before it is read.
void *HeapAllocUninitialized(size_t size);
void HeapFree(void *block);

#if defined(FLT_TESTING)
// Test-only: make the n-th allocation from now fail (1 = the next one);
// 0 turns the switch off. Allocations counted since the last call.
void HeapFailNth(long n);
long HeapAllocCount();
#endif

// ---- Files ---------------------------------------------------------------
enum FileAccess : uint32_t { kAccessRead = 1, kAccessWrite = 2 };
// Same bit values as the Windows FILE_SHARE_* flags.
enum FileShare : uint32_t { kShareRead = 1, kShareWrite = 2, kShareDelete = 4 };
enum FileDisposition { kOpenExisting, kCreateAlways, kTruncateExisting };
enum SeekOrigin { kSeekBegin = 0, kSeekCurrent = 1, kSeekEnd = 2 };

// Handles are non-negative 32-bit values; -1 reports failure.
int32_t FileOpen(const char *name, uint32_t access, uint32_t share,
                 FileDisposition disposition, bool readOnlyAttribute);
int32_t FileRead(int32_t handle, void *buffer, uint32_t count);   // -1 on error
int32_t FileWrite(int32_t handle, const void *buffer, uint32_t count);
bool FileTruncateHere(int32_t handle);  // end the file at the position
// Returns the new position's low 32 bits, or -1 (all bits) on failure.
int32_t FileSeek(int32_t handle, int32_t offset, SeekOrigin origin);
int32_t FileClose(int32_t handle);     // 0 or -1

// ---- Windows, hot keys, messages -------------------------------------------
using WindowHandle = void *;
using WindowProc = intptr_t(PLAT_STDCALL *)(WindowHandle window, uint32_t message,
                                           uintptr_t wparam, intptr_t lparam);
constexpr uint32_t kMsgCreate = 0x0001;  // WM_CREATE
constexpr uint32_t kMsgHotKey = 0x0312;  // WM_HOTKEY
constexpr uint32_t kExStyleTopmost = 0x00000008;  // WS_EX_TOPMOST
constexpr uint32_t kStylePopup = 0x80000000;      // WS_POPUP

void *MainModuleInstance();  // the process's executable, not this module
bool RegisterWindowClass(const char *className, void *instance,
                         WindowProc proc);  // true when a class atom came back
void UnregisterWindowClass(const char *className, void *instance);
// Creation sends kMsgCreate to the procedure; a result of -1 refuses it.
WindowHandle CreateWindowEx(uint32_t exStyle, const char *className,
                            uint32_t style, int32_t x, int32_t y,
                            int32_t width, int32_t height, void *instance);
bool DestroyWindow(WindowHandle window);
bool IsWindow(WindowHandle window);
bool RegisterHotKey(WindowHandle window, int32_t id, uint32_t modifiers,
                    uint32_t virtualKey);
bool UnregisterHotKey(WindowHandle window, int32_t id);
intptr_t DefWindowProc(WindowHandle window, uint32_t message, uintptr_t wparam,
                       intptr_t lparam);
#if defined(FLT_TESTING)
// Test-only probes and drivers; the module itself never calls them.
bool IsWindowClassRegistered(const char *className, void *instance);
// Dispatches the calling thread's pending messages, waiting up to timeoutMs
// for the first one; returns the number dispatched (a host runs its own
// message loop).
int PumpMessages(uint32_t timeoutMs);
// Test-only: press and release a key combination as a user would (a real
// synthetic key press on Windows; the stand-in's hot-key table elsewhere).
// False when the platform would not take the input.
bool TestPressKey(uint32_t modifiers, uint32_t virtualKey);
#endif

// ---- Palettes --------------------------------------------------------------
struct PaletteEntry {
    uint8_t red, green, blue, flags;
};
// Up to 256 entries; null on failure.
void *CreatePalette(const PaletteEntry *entries, uint32_t count);
// Copies up to max entries out and returns the palette's entry count.
uint32_t PaletteEntries(void *palette, PaletteEntry *out, uint32_t max);
void DeletePalette(void *palette);

}  // namespace plat
