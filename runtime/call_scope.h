// What every entry point does first: clear the direction flag a foreign
// caller may have left set, and count itself in for the entry hook, which
// frees nothing while a call still runs (exit() lets other threads run on).
#pragma once

namespace rt {

void CallEnter();
void CallLeave();

struct CallScope {
    CallScope() {
#if defined(__i386__) || defined(__x86_64__)
        // Callers must leave the direction flag clear; a host that does not
        // would have every copy and fill in the module run backwards.
        __asm__ volatile("cld" ::: "memory");
#endif
        CallEnter();
    }
    ~CallScope() { CallLeave(); }
    CallScope(const CallScope &) = delete;
    CallScope &operator=(const CallScope &) = delete;
};

}  // namespace rt
