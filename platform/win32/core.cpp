// Atomics and thread identity over the Windows kernel.
#include <windows.h>

#include "platform/platform.h"

namespace plat {

int32_t AtomicIncrement(volatile int32_t *word) {
    return InterlockedIncrement(reinterpret_cast<volatile LONG *>(word));
}

int32_t AtomicDecrement(volatile int32_t *word) {
    return InterlockedDecrement(reinterpret_cast<volatile LONG *>(word));
}

// A plain load, not an interlocked operation: waiters must not write the
// word they are waiting on.
int32_t AtomicRead(const volatile int32_t *word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }

void YieldThread() { SwitchToThread(); }

uint32_t CurrentThreadId() { return GetCurrentThreadId(); }

}  // namespace plat
