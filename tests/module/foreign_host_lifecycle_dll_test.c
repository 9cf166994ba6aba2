/* The foreign host (foreign_host.h) through the module's lifecycle: the
 * table of calls on several threads at once (made with CreateThread, making
 * the module's first calls), then on the main thread with a host's x87 and
 * SSE settings and the direction flag set; again after the module was
 * unloaded and loaded at a base other than its preferred one; last,
 * processes that end with ExitProcess while threads are inside the module
 * must end.
 *
 *   foreign_host_lifecycle_dll_test                     every check
 *   foreign_host_lifecycle_dll_test --exit-while-busy   the last check's child
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "foreign_host.h"

/* x87 control word and MXCSR as a new thread starts with them; the
 * module's thread-attach work must not change them for the host's threads. */
static uint32_t gStartFloat[2];

static void FloatState(uint32_t state[2]) {
    uint16_t cw;
    uint32_t mxcsr;
    __asm__ volatile("fnstcw %0\n\tstmxcsr %1" : "=m"(cw), "=m"(mxcsr));
    state[0] = cw;
    state[1] = mxcsr;
}

static DWORD WINAPI StartState(void *arg) {
    FloatState((uint32_t *)arg);
    return 0;
}

static DWORD WINAPI TableThread(void *arg) {
    uint32_t start[2];
    FloatState(start);
    if (start[0] != gStartFloat[0] || start[1] != gStartFloat[1])
        Fail("new thread", "starts with x87 %04X MXCSR %08X; before the module was loaded %04X %08X",
             start[0], start[1], gStartFloat[0], gStartFloat[1]);
    RunTable((int)(intptr_t)arg, 0);
    return 0;
}

enum { kThreads = 6 };

static void RunEverywhere(const char *phase) {
    gPrintBudget = 30;
    ++gPhase;
    HANDLE threads[kThreads];
    for (int t = 0; t < kThreads; ++t) {
        threads[t] = CreateThread(NULL, 0, TableThread, (void *)(intptr_t)(t + 1), 0, NULL);
        if (threads[t] == NULL) Fail(phase, "CreateThread failed");
    }
    WaitForMultipleObjects(kThreads, threads, TRUE, INFINITE);
    for (int t = 0; t < kThreads; ++t) CloseHandle(threads[t]);
    RunTable(0, 1);
    printf("%s: %d threads at once, then the main thread with a host's x87, SSE and direction flag: %ld failures\n",
           phase, kThreads, (long)gFailures);
    fflush(stdout);
}

/* ---- process exit while threads are inside the module -------------------- */

struct busy {
    const char *name;
    struct image image;
};

static DWORD WINAPI BusyThread(void *arg) {
    const struct busy *busy = (const struct busy *)arg;
    struct host host;
    memset(&host, 0, sizeof host);
    host.image = &busy->image;
    host.loaded = (uint8_t *)malloc((size_t)busy->image.w * (size_t)busy->image.h * (size_t)busy->image.n);
    for (;;) {
        uint8_t bitmap[kBitmapBytes] = {0}, load[kLoadBytes] = {0};
        Put32(bitmap, 8, (uint32_t)busy->image.w);
        Put32(bitmap, 12, (uint32_t)busy->image.h);
        Put32(bitmap, 16, (uint32_t)(8 * busy->image.n));
        Put32(load, 0, (uint32_t)(uintptr_t)busy->name);
        Put32(load, 4, (uint32_t)(uintptr_t)bitmap);
        Put32(load, 8, (uint32_t)(uintptr_t)RowSink);
        Put32(load, 12, (uint32_t)(uintptr_t)&host);
        Put32(load, 92, 0x51AC);
        host.rows = 0;
        CallOne("busy fltLoad", gLoad, load, 4, 0);
    }
    return 0;
}

/* The child: threads load in a loop (each load takes the module's locks at
 * every file operation); the main thread stops each of them while it runs
 * module code -- often inside a lock -- and ends the process. ExitProcess
 * kills the stopped threads where they stand, then the loader calls DllMain. */
static int ExitWhileBusy(void) {
    if (!OpenModule("exit child")) return 2;
    static struct busy busy = {NULL, {64, 4, 3, NULL}};
    static char name[64];
    snprintf(name, sizeof name, "foreign_host_work\\exit-%lu.sgi", (unsigned long)GetCurrentProcessId());
    busy.name = name;
    busy.image.pixels = (uint8_t *)calloc((size_t)64 * 4 * 3, 1);
    struct host host;
    memset(&host, 0, sizeof host);
    host.image = &busy.image;
    host.rowBuffer = (uint8_t *)malloc(64 * 3);
    uint8_t bitmap[kBitmapBytes] = {0};
    Put32(bitmap, 8, 64);
    Put32(bitmap, 12, 4);
    Put32(bitmap, 16, 24);
    static uint8_t save[kSaveBytes];
    Put32(save, 0, (uint32_t)(uintptr_t)name);
    Put32(save, 4, (uint32_t)(uintptr_t)bitmap);
    Put32(save, 8, 24);
    Put32(save, 12, 143);
    Put32(save, 20, (uint32_t)(uintptr_t)&host);
    Put32(save, 1427, (uint32_t)(uintptr_t)ConvStart);
    Put32(save, 1431, (uint32_t)(uintptr_t)ConvEnd);
    Put32(save, 1435, (uint32_t)(uintptr_t)ConvRow);
    if (CallOne("exit child fltSave", gSave, save, 0, 0) != 1) return 2;

    const uint8_t *image = (const uint8_t *)gModule;
    const uintptr_t lo = (uintptr_t)gModule, hi = lo + Get32(image + Get32(image, 0x3C) + 24, 56);
    enum { kBusy = 4 };
    HANDLE threads[kBusy];
    for (int t = 0; t < kBusy; ++t) threads[t] = CreateThread(NULL, 0, BusyThread, &busy, 0, NULL);
    Sleep(20);
    for (int t = 0; t < kBusy; ++t) {
        for (int tries = 0; tries < 20000; ++tries) {
            SuspendThread(threads[t]);
            CONTEXT context;
            memset(&context, 0, sizeof context);
            context.ContextFlags = CONTEXT_CONTROL;
            if (GetThreadContext(threads[t], &context) && context.Eip >= lo && context.Eip < hi) break;
            ResumeThread(threads[t]);
            Sleep(0);
        }
    }
    ExitProcess(42);
}

static int gExitRuns, gExitEnded;

static void ExitWhileBusyRuns(void) {
    gPrintBudget = 30;
    char self[MAX_PATH], command[MAX_PATH + 32];
    GetModuleFileNameA(NULL, self, sizeof self);
    snprintf(command, sizeof command, "\"%s\" --exit-while-busy", self);
    const int runs = 6;
    int ended = 0;
    for (int i = 0; i < runs; ++i) {
        STARTUPINFOA si;
        PROCESS_INFORMATION pi;
        memset(&si, 0, sizeof si);
        si.cb = sizeof si;
        if (!CreateProcessA(self, command, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) {
            Fail("exit while busy", "CreateProcess failed: %lu", (unsigned long)GetLastError());
            return;
        }
        /* Generous: a run takes well under a second; no end means a hang. */
        if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) {
            Fail("exit while busy", "run %d: the process did not end within 60 s of ExitProcess", i);
            TerminateProcess(pi.hProcess, 9);
        } else {
            DWORD code = 0;
            GetExitCodeProcess(pi.hProcess, &code);
            if (code != 42) Fail("exit while busy", "run %d: exit code %lu, expected 42", i, (unsigned long)code);
            else ++ended;
        }
        /* The child ends before it can remove the file it saved. */
        char saved[64];
        snprintf(saved, sizeof saved, "foreign_host_work\\exit-%lu.sgi", (unsigned long)pi.dwProcessId);
        DeleteFileA(saved);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    printf("exit while busy: %d of %d processes ended by ExitProcess with 4 threads stopped inside the module\n",
           ended, runs);
    gExitRuns = runs;
    gExitEnded = ended;
}

int main(int argc, char **argv) {
    if (!ForeignHostStart()) return 2;
    if (argc > 1 && strcmp(argv[1], "--exit-while-busy") == 0) return ExitWhileBusy();

    HANDLE first = CreateThread(NULL, 0, StartState, gStartFloat, 0, NULL);
    WaitForSingleObject(first, INFINITE);
    CloseHandle(first);

    if (OpenModule("preferred base")) {
        printf("module at %p\n", (void *)gModule);
        RunEverywhere("preferred base");
        CloseModule("preferred base");
    }

    uintptr_t base = 0;
    uint32_t size = 0;
    if (!PreferredRange(&base, &size)) {
        Fail("rebased", "cannot read ImageBase from %s", gModulePath);
    } else {
        void *hold = VirtualAlloc((void *)base, size, MEM_RESERVE, PAGE_NOACCESS);
        if (hold != (void *)base) {
            Fail("rebased", "could not reserve the preferred range %p", (void *)base);
        } else if (OpenModule("rebased")) {
            if ((uintptr_t)gModule == base) Fail("rebased", "loaded at its preferred base after all");
            printf("module at %p, preferred %p held by the host\n", (void *)gModule, (void *)base);
            RunEverywhere("rebased");
            CloseModule("rebased");
        }
        if (hold != NULL) VirtualFree(hold, 0, MEM_RELEASE);
    }

    ExitWhileBusyRuns();
    char figures[64];
    snprintf(figures, sizeof figures, "foreign_host_lifecycle exit_runs_ended=%d/%d", gExitEnded, gExitRuns);
    return ForeignHostFinish(figures);
}
