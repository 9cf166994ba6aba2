/* The foreign host's calls into the module: the thunk's call record, the
 * checks made after every call, the callbacks, the independent reading of
 * saved files and the table of cases (see foreign_host.h). */
#include "foreign_host.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Calls the module's exports the way a foreign 32-bit host would and checks what each call leaves
   behind. Call passes a struct flt_call to the assembly thunk, which finds the fields by offset,
   so they cannot be moved; afterwards it compares stack, registers and floating-point state.
   RunCase saves an image, decodes the file with its own reader, then probes and loads that same
   file. ForeignHostStart comes first, then OpenModule, RunTable and CloseModule, with
   ForeignHostFinish last. Threads share the failure, call and fault counters, which are changed
   with interlocked operations. */
struct flt_call {           /* offsets fixed by the thunk */
    void *fn;               /* 0 */
    uint32_t nargs;         /* 4 */
    const uint32_t *args;   /* 8 */
    uint32_t calleePops;    /* 12: bytes; 0 for __cdecl, 12 for DllMain */
    uint32_t misalign;      /* 16: esp mod 16 at the call */
    uint32_t setDirection;  /* 20 */
    uint32_t fpuControlIn;  /* 24 */
    uint32_t mxcsrIn;       /* 28 */
    uint32_t espExpected;   /* 32 */
    uint32_t espAfter;      /* 36 */
    uint32_t ebx, esi, edi, ebp;  /* 40..52: after the call */
    uint32_t eflags;        /* 56 */
    uint32_t fpuControlOut; /* 60 */
    uint32_t mxcsrOut;      /* 64 */
    uint32_t saved[5];      /* 68..84: the thunk's own */
    int32_t result;         /* 88 */
    uint32_t savedFpu, savedMxcsr;  /* 92, 96 */
    uint32_t faultCode;     /* the test's own: set when the callee faulted */
    void *faultAt;
};

/* The returned value is ignored here. Call reads call->result instead, because OnFault can store a
   result there too. */
int32_t flt_thunk_call(struct flt_call *call);
/* Not called from C: OnFault puts this address into Eip, so a thread whose callee faulted resumes
   here and comes back out of flt_thunk_call. */
void flt_thunk_fault_return(void);
/* Must be set before the first call through the thunk; ForeignHostStart derives it from
   gThunkSlot. Slot 5, for example, gives 0xE10 + 20 = 0xE24. */
uint32_t flt_thunk_tls_offset;

/* ---- failures ---------------------------------------------------------- */

volatile LONG gFailures;
/* Goes on falling below zero once used up: the 30th failure brings it to 0 and is still printed,
   the 31st brings it to -1 and is just counted. */
volatile LONG gPrintBudget = 30;
static DWORD gWhatSlot;   /* TLS: what the thread is calling, for reports */
static DWORD gThunkSlot;  /* TLS: the thunk's call record */

/* Records a failure and returns, so the caller decides whether its case can go on. Text beyond 511
   characters is cut off. */
void Fail(const char *what, const char *fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    /* The first few in full; the summary counts the rest. */
    InterlockedIncrement(&gFailures);
    if (InterlockedDecrement(&gPrintBudget) >= 0) {
        fprintf(stderr, "FAILED %s: %s\n", what ? what : "", text);
        fflush(stderr);
    }
}

HMODULE gModule;

/* Vectored handlers run before frame-based ones, so codes outside this list, such as a breakpoint
   or a C++ exception on its way to a catch block, must be passed on untouched. */
static int IsFault(DWORD code) {
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION: case EXCEPTION_STACK_OVERFLOW:
    case EXCEPTION_DATATYPE_MISALIGNMENT: case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_DENORMAL_OPERAND: case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INEXACT_RESULT: case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW: case EXCEPTION_FLT_STACK_CHECK: case EXCEPTION_FLT_UNDERFLOW:
    case 0xC00002B4: case 0xC00002B5:  /* SSE floating-point faults and traps */
        return 1;
    default:
        return 0;
    }
}

/* A fault inside a call through the thunk is reported as that call's
 * failure, and the thread goes on with the next call. */
static LONG WINAPI OnFault(EXCEPTION_POINTERS *info) {
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    struct flt_call *call = (struct flt_call *)TlsGetValue(gThunkSlot);
    /* gWhatSlot is non-null just while Call is inside the thunk. A fault in the test's own code
       therefore takes the normal path and is not hidden. */
    if (TlsGetValue(gWhatSlot) == NULL || call == NULL || !IsFault(code)) return EXCEPTION_CONTINUE_SEARCH;
    call->faultCode = code;
    call->faultAt = info->ExceptionRecord->ExceptionAddress;
    /* The same value as kFaulted, by which CountFault recognises a faulted call. */
    call->result = (int32_t)0x80000000;
    /* This reuses the field with another meaning, a remainder instead of an address, so Call has
       to look at faultCode before it compares espAfter with espExpected. */
    call->espAfter = (uint32_t)(info->ContextRecord->Esp % 16);  /* esp mod 16 at the fault */
    /* Only the instruction pointer is redirected; the other registers keep what the callee had in
       them, and the thunk has to recover its own from the record. */
    info->ContextRecord->Eip = (DWORD)(uintptr_t)flt_thunk_fault_return;
    return EXCEPTION_CONTINUE_EXECUTION;
}

/* Faults by channels, storage and stack alignment, for the summary. */
static volatile LONG gFaults[5][2][4];

/* ---- the module's exports, called through the thunk --------------------- */

void *gInfo, *gLoad, *gSave, *gDllMain;

/* Bit 6 is left out because Call masks the returned word with 0x1F3F before comparing: 0x027F &
   0x1F3F = 0x023F. A constant with that bit set would fail each comparison. */
enum { kFpuDefault = 0x023F, kMxcsrDefault = 0x1F80 };  /* Windows' own (x87 0x027F less bit 6) */
/* A host's own settings: every exception unmasked, single precision, round
 * toward zero; MXCSR likewise, with flush-to-zero and denormals-are-zero;
 * and the direction flag set (the exports only; DllMain is the system's). */
enum { kFpuHostile = 0x0C00, kMxcsrHostile = 0xE040 };

volatile LONG gCalls;
/* Becomes part of each case's file name, so running the same table under another value does not
   meet files left by an earlier run. */
LONG gPhase;

/* Makes one call through the thunk and reports each broken calling rule as a separate failure. The
   callee's result is returned even then, so the caller can still judge the status. */
static int32_t Call(const char *what, void *fn, const uint32_t *args, uint32_t nargs,
                    uint32_t calleePops, uint32_t misalign, int hostile) {
    struct flt_call c;
    InterlockedIncrement(&gCalls);
    /* Clears faultCode, which is how the code below tells a fault from a normal return. */
    memset(&c, 0, sizeof c);
    c.fn = fn;
    c.nargs = nargs;
    c.args = args;
    c.calleePops = calleePops;
    c.misalign = misalign;
    c.setDirection = (uint32_t)hostile;  /* against the ABI, but hosts do it */
    c.fpuControlIn = hostile ? kFpuHostile : kFpuDefault;
    c.mxcsrIn = hostile ? kMxcsrHostile : kMxcsrDefault;
    /* Setting the slot arms OnFault for this thread and clearing it after the call disarms it.
       Both must stay directly around the thunk call. */
    TlsSetValue(gWhatSlot, (void *)what);
    flt_thunk_call(&c);
    TlsSetValue(gWhatSlot, NULL);
    if (c.faultCode != 0) {
        Fail(what, "exception 0x%08lX at %p (module+0x%lx), esp %% 16 = %u there",
             (unsigned long)c.faultCode, c.faultAt, (unsigned long)((uintptr_t)c.faultAt - (uintptr_t)gModule),
             c.espAfter);
        /* After a fault the register and control-word fields do not describe a return, so the
           checks below would add misleading failures. */
        return c.result;
    }
    if (c.espAfter != c.espExpected)
        Fail(what, "esp came back 0x%08X, expected 0x%08X", c.espAfter, c.espExpected);
    /* These patterns must match the ones the thunk loads before the call; a change on either side
       has to be made on both. */
    if (c.ebx != 0xEB0EB0EB || c.esi != 0x5E15E15E || c.edi != 0xED1ED1ED || c.ebp != 0xEB9EB9EB)
        Fail(what, "callee-saved registers changed: ebx %08X esi %08X edi %08X ebp %08X", c.ebx,
             c.esi, c.edi, c.ebp);
    /* Bit 10 of EFLAGS. It must be clear on return even when setDirection had it set on entry. */
    if (c.eflags & 0x400) Fail(what, "direction flag left set");
    if ((c.fpuControlOut & 0x1F3F) != c.fpuControlIn)  /* bit 6 always reads 1 */
        Fail(what, "x87 control word %04X, was %04X", c.fpuControlOut & 0xFFFF, c.fpuControlIn);
    /* The mask drops the six sticky exception flags in bits 0 to 5, which ordinary arithmetic may
       set, and keeps masks, rounding mode, flush-to-zero and denormals-are-zero. */
    if ((c.mxcsrOut & 0xFFC0) != c.mxcsrIn)  /* the status bits may change */
        Fail(what, "MXCSR %08X, was %08X", c.mxcsrOut, c.mxcsrIn);
    return c.result;
}

/* Suits the exports that take one record pointer and are __cdecl, hence zero callee-popped bytes.
   The casts to 32 bits rely on a 32-bit process. */
int32_t CallOne(const char *what, void *fn, void *record, uint32_t misalign, int hostile) {
    const uint32_t args[1] = {(uint32_t)(uintptr_t)record};
    return Call(what, fn, args, 1, 0, misalign, hostile);
}

static const int32_t kFaulted = (int32_t)0x80000000;

/* Stack offsets 0, 4, 8 and 12 map to columns 0 to 3. The channel count is used directly as an
   index, so n must stay below 5. */
static void CountFault(int32_t status, int32_t n, int rle, uint32_t misalign) {
    if (status == kFaulted) InterlockedIncrement(&gFaults[n][rle][misalign / 4]);
}

/* ---- raw records ------------------------------------------------------- */

void Put32(uint8_t *record, uint32_t offset, uint32_t v) { memcpy(record + offset, &v, 4); }
/* Copies bytes because record fields can lie at odd offsets such as 1427. The value is in the
   machine's little-endian order, unlike the file's numbers, which go through Be. */
uint32_t Get32(const uint8_t *record, uint32_t offset) {
    uint32_t v;
    memcpy(&v, record + offset, 4);
    return v;
}
/* Reads a big-endian number of up to four bytes: the bytes 01 DA with a count of 2 give 474, the
   value CheckFile expects at the start of a file. */
static uint32_t Be(const uint8_t *p, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}


/* Runs and noise, so that RLE rows hold both packet kinds. */
static uint8_t Sample(int32_t x, int32_t y, int32_t c, uint32_t seed) {
    /* Works in blocks of five samples. For y = 0 and c = 0, x from 0 to 4 is one repeated value, 5
       to 14 is noise, and 15 to 19 repeats again. */
    if ((x / 5 + y + c) % 3 == 0) return (uint8_t)(seed + (uint32_t)(17 * c + y));
    uint32_t v = (uint32_t)x * 2654435761u ^ (uint32_t)(y * 40503 + c * 977) ^ seed;
    return (uint8_t)(v >> 13);
}

/* ---- the host's callbacks ---------------------------------------------- */


int32_t __cdecl ConvStart(void *bitmap, uint32_t *handle, int32_t bpp, uint32_t *flags,
                                 uint8_t **rowBuffer, int32_t one, uint32_t arg1, uint32_t arg2,
                                 uint32_t *extra) {
    /* The argument word carries the struct host pointer that RunCase put in the save record, so
       threads need no shared state to find their own image. */
    struct host *host = (struct host *)(uintptr_t)arg1;
    (void)bitmap; (void)bpp; (void)flags; (void)one; (void)arg2;
    *handle = 7;
    *extra = arg1;  /* ConvEnd gets no argument words, only this */
    *rowBuffer = host->rowBuffer;
    return 1;
}

/* Supplies one row of interleaved samples, w * n bytes, which is exactly the size RunCase
   allocates for host->rowBuffer. It relies on row lying within 0 to h - 1. */
int32_t __cdecl ConvRow(void *bitmap, uint32_t handle, uint8_t *rowBuffer, int32_t row,
                               int32_t one, uint32_t flags, uint32_t arg1, uint32_t arg2,
                               uint32_t extra) {
    struct host *host = (struct host *)(uintptr_t)arg1;
    const struct image *im = host->image;
    (void)bitmap; (void)handle; (void)one; (void)flags; (void)arg2; (void)extra;
    const size_t rowBytes = (size_t)(im->w * im->n);
    memcpy(rowBuffer, im->pixels + (size_t)row * rowBytes, rowBytes);
    return 1;
}

/* Counts calls instead of setting a flag, so that RunCase can reject a conversion ended twice as
   well as one never ended. */
int32_t __cdecl ConvEnd(void *bitmap, uint32_t *handle, uint32_t *flags, uint8_t **rowBuffer,
                               uint32_t *extra) {
    (void)bitmap; (void)handle; (void)flags; (void)rowBuffer;
    ((struct host *)(uintptr_t)*extra)->ends++;
    return 1;
}

int32_t __cdecl RowSink(uint32_t sinkArg, void *bitmap, const uint8_t *row, int32_t flags,
                               int32_t index, int32_t lines, uint32_t userData) {
    struct host *host = (struct host *)(uintptr_t)userData;
    const struct image *im = host->image;
    (void)bitmap; (void)flags;
    /* The index check also keeps the copy below inside host->loaded. A bad row is counted and
       answered with success, so the load runs on and RunCase reports the total. */
    if (sinkArg != 0x51AC || lines != 1 || index < 0 || index >= im->h) {
        host->badRows++;
        return 1;
    }
    const size_t rowBytes = (size_t)(im->w * im->n);
    /* The index chooses the place, so rows may arrive in any order. A row that never arrives stays
       zero from calloc and shows up in the pixel comparison. */
    memcpy(host->loaded + (size_t)index * rowBytes, row, rowBytes);
    host->rows++;
    return 1;
}

/* ---- an independent reading of the saved file --------------------------- */

static uint8_t *ReadWhole(const char *name, DWORD *size) {
    /* Write sharing is not granted, so the open fails while another handle with write access
       exists. A save that left its file open is thus reported as missing or short. */
    HANDLE f = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (f == INVALID_HANDLE_VALUE) return NULL;
    *size = GetFileSize(f, NULL);
    /* At least one byte is requested, so an empty file still gives a non-null buffer with size 0.
       The caller frees the buffer. */
    uint8_t *data = (uint8_t *)malloc(*size ? *size : 1);
    DWORD got = 0;
    if (!ReadFile(f, data, *size, &got, NULL) || got != *size) {
        free(data);
        data = NULL;
    }
    CloseHandle(f);
    return data;
}

/* Row (y, c) of the file into out (w samples); false when the file's bytes
 * do not hold exactly that row. */
static int FileRow(const uint8_t *file, DWORD size, int rle, const struct image *im, int32_t y,
                   int32_t c, uint8_t *out) {
    const int32_t w = im->w, h = im->h, n = im->n;
    if (!rle) {
        /* Channels are stored one after another behind the 512-byte header. With w = 17 and h = 3,
           row 1 of channel 2 starts at 512 + (2 * 3 + 1) * 17 = 631. */
        const uint64_t at = 512 + (uint64_t)((c * h + y) * w);
        if (at + (uint64_t)w > size) return 0;
        memcpy(out, file + at, (size_t)w);
        return 1;
    }
    /* A table of row starts is followed by an equally long table of row lengths. With h = 3 and n
       = 3, row 1 of channel 2 has its start at 540 and its length 36 bytes later, at 576. */
    const uint64_t entry = 512 + 4 * (uint64_t)(c * h + y);
    const uint64_t tableBytes = 4 * (uint64_t)(h * n);
    if (512 + 2 * tableBytes > size) return 0;
    /* The sum is formed in 64 bits, so a large start and length cannot wrap around and slip past
       the size check. */
    const uint64_t start = Be(file + entry, 4), end = start + Be(file + entry + tableBytes, 4);
    if (end > size) return 0;
    int32_t x = 0;
    for (uint64_t p = start; p < end;) {
        const uint8_t b = file[p++];
        /* The low seven bits are the count and the top bit the kind: 0x85 copies the next five
           bytes, while 0x05 repeats the next byte five times. */
        const int32_t k = b & 0x7F;
        if (k == 0) return x == w && p == end;  /* the terminating zero ends the row */
        /* Rejects a packet that would run past the row before anything is written, since out has
           room for w samples. */
        if (x + k > w) return 0;
        if (b & 0x80) {
            if (p + (uint64_t)k > end) return 0;
            memcpy(out + x, file + p, (size_t)k);
            p += (uint64_t)k;
        } else {
            if (p >= end) return 0;
            memset(out + x, file[p++], (size_t)k);
        }
        x += k;
    }
    /* The packets ran out without a terminating zero, which counts as a broken row even if all w
       samples were filled. */
    return 0;
}

/* Returns 1 when header and all samples match the host's image. It stops at the first difference,
   so one bad save gives one message instead of one per sample. */
static int CheckFile(const char *what, const char *name, const struct image *im, int rle) {
    DWORD size = 0;
    uint8_t *file = ReadWhole(name, &size);
    if (file == NULL || size < 512) {
        Fail(what, "saved file missing or short");
        free(file);
        return 0;
    }
    int ok = Be(file, 2) == 474 && file[2] == (rle ? 1 : 0) && file[3] == 1 &&
             Be(file + 6, 2) == (uint32_t)im->w && Be(file + 8, 2) == (uint32_t)im->h &&
             Be(file + 10, 2) == (uint32_t)im->n;
    if (!ok) Fail(what, "saved header is wrong");
    uint8_t *row = (uint8_t *)malloc((size_t)im->w);
    for (int32_t c = 0; ok && c < im->n; ++c) {
        for (int32_t y = 0; ok && y < im->h; ++y) {
            if (!FileRow(file, size, rle, im, y, c, row)) {
                Fail(what, "saved row %d of channel %d unreadable", y, c);
                ok = 0;
                break;
            }
            /* The break below leaves just this loop; the two outer loops end because they test ok. */
            for (int32_t x = 0; x < im->w; ++x) {
                /* orientation 2: bitmap row y is file row y */
                if (row[x] != im->pixels[(size_t)((y * im->w + x) * im->n + c)]) {
                    Fail(what, "saved sample (x %d, y %d, c %d) is %u, host had %u", x, y, c, row[x],
                         im->pixels[(size_t)((y * im->w + x) * im->n + c)]);
                    ok = 0;
                    break;
                }
            }
        }
    }
    free(row);
    free(file);
    return ok;
}

/* ---- one case: save, probe, load ---------------------------------------- */

static const int32_t kWidths[] = {1, 3, 8, 15, 16, 17, 33, 129, 300};
/* Each value is also an index into gFaults, whose first dimension is 5. */
static const int32_t kChannels[] = {1, 3, 4};

/* The three calls build on each other: fltInfo and fltLoad read the file fltSave wrote, so a
   failed save or file check skips both. Threads running at once need different thread numbers, or
   their file names collide. */
static void RunCase(int thread, int32_t n, int rle, int32_t w, uint32_t misalign, int hostile) {
    char name[MAX_PATH], what[160];
    /* A call that faulted leaves its file open: names are not reused. */
    snprintf(name, sizeof name, "foreign_host_work\\p%ld-t%d-%d-%d-%d-%u.sgi", (long)gPhase, thread, (int)n,
             rle, (int)w, misalign);
    struct image im = {w, 3, n, NULL};
    const size_t bytes = (size_t)(w * im.h * n);
    im.pixels = (uint8_t *)malloc(bytes);
    for (int32_t y = 0; y < im.h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int32_t c = 0; c < n; ++c)
                im.pixels[(size_t)((y * w + x) * n + c)] = Sample(x, y, c, (uint32_t)thread * 31 + misalign);

    struct host host;
    memset(&host, 0, sizeof host);
    host.image = &im;
    host.rowBuffer = (uint8_t *)malloc((size_t)(w * n));
    host.loaded = (uint8_t *)calloc(bytes, 1);

    uint8_t bitmap[kBitmapBytes];
    /* Fields the host does not set hold garbage instead of zero, so a module that relies on one of
       them is likely to show it. */
    memset(bitmap, 0xA5, sizeof bitmap);
    Put32(bitmap, 8, (uint32_t)w);
    Put32(bitmap, 12, (uint32_t)im.h);
    Put32(bitmap, 16, (uint32_t)(8 * n));
    Put32(bitmap, 44, 2);

    /* fltSave */
    static uint8_t saveTemplate[kSaveBytes];
    uint8_t *save = (uint8_t *)malloc(kSaveBytes);
    /* The template is static and never written, so the copy clears the record, and threads can
       share it. */
    memcpy(save, saveTemplate, kSaveBytes);
    Put32(save, 0, (uint32_t)(uintptr_t)name);
    Put32(save, 4, (uint32_t)(uintptr_t)bitmap);
    Put32(save, 8, (uint32_t)(8 * n));
    Put32(save, 12, rle ? 143 : 142);
    Put32(save, 16, 0);
    Put32(save, 20, (uint32_t)(uintptr_t)&host);
    Put32(save, 24, 0);
    Put32(save, 1427, (uint32_t)(uintptr_t)ConvStart);  /* byte-packed: odd offsets */
    Put32(save, 1431, (uint32_t)(uintptr_t)ConvEnd);
    Put32(save, 1435, (uint32_t)(uintptr_t)ConvRow);
    snprintf(what, sizeof what, "thread %d fltSave n=%d %s w=%d esp%%16=%u%s", thread, (int)n,
             rle ? "RLE" : "verbatim", (int)w, misalign, hostile ? " host x87/SSE/DF" : "");
    int32_t status = CallOne(what, gSave, save, misalign, hostile);
    CountFault(status, n, rle, misalign);
    free(save);
    if (status != 1 || host.ends != 1) {
        Fail(what, "status %d, conversion ended %d times", status, host.ends);
        goto done;
    }
    if (!CheckFile(what, name, &im, rle)) goto done;

    /* fltInfo on a file the host opened */
    {
        HANDLE f = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
        uint8_t probe[kProbeBytes], info[kInfoBytes];
        memset(probe, 0x3C, sizeof probe);
        /* The fill makes untouched bytes recognisable: bytes 4 to 19 are checked below and must
           still be 0xCD. */
        memset(info, 0xCD, sizeof info);
        Put32(probe, 4, (uint32_t)(uintptr_t)f);
        Put32(probe, 8, (uint32_t)(uintptr_t)info);
        snprintf(what, sizeof what, "thread %d fltInfo n=%d %s w=%d esp%%16=%u%s", thread, (int)n,
                 rle ? "RLE" : "verbatim", (int)w, misalign, hostile ? " host x87/SSE/DF" : "");
        status = CallOne(what, gInfo, probe, misalign, hostile);
        CountFault(status, n, rle, misalign);
        /* The host opened this handle and passed it in the probe record, so closing it stays the
           host's job. */
        CloseHandle(f);
        const char *text = rle ? "Run Length" : "None";
        /* The text is compared together with its terminating zero, so a right word with further
           characters behind it fails. */
        if (status != 1 || Get32(info, 0) != (rle ? 143u : 142u) || Get32(info, 20) != (uint32_t)w ||
            Get32(info, 24) != (uint32_t)im.h || Get32(info, 28) != (uint32_t)(8 * n) ||
            memcmp(info + 40, text, strlen(text) + 1) != 0 || Get32(info, 60) != 2 ||
            Get32(info, 64) != 0)
            Fail(what, "status %d, answer format %u width %u height %u bits %u", status,
                 Get32(info, 0), Get32(info, 20), Get32(info, 24), Get32(info, 28));
        for (int i = 4; i < 20; ++i)
            if (info[i] != 0xCD) { Fail(what, "host byte %d of the answer changed", i); break; }
    }

    /* fltLoad */
    {
        uint8_t load[kLoadBytes];
        memset(load, 0x77, sizeof load);
        Put32(load, 0, (uint32_t)(uintptr_t)name);
        Put32(load, 4, (uint32_t)(uintptr_t)bitmap);
        Put32(load, 8, (uint32_t)(uintptr_t)RowSink);
        Put32(load, 12, (uint32_t)(uintptr_t)&host);
        Put32(load, 92, 0x51AC);
        /* Clears the palette field, which still holds the 0xA5 fill. Otherwise a colour load that
           leaves it alone would seem to have returned a palette, and DeleteObject would get a
           meaningless handle. */
        Put32(bitmap, 40, 0);
        snprintf(what, sizeof what, "thread %d fltLoad n=%d %s w=%d esp%%16=%u%s", thread, (int)n,
                 rle ? "RLE" : "verbatim", (int)w, misalign, hostile ? " host x87/SSE/DF" : "");
        status = CallOne(what, gLoad, load, misalign, hostile);
        CountFault(status, n, rle, misalign);
        if (status != 1 || host.rows != im.h || host.badRows != 0)
            Fail(what, "status %d, %d rows delivered (%d bad)", status, host.rows, host.badRows);
        else if (memcmp(host.loaded, im.pixels, bytes) != 0)
            Fail(what, "loaded pixels differ from the saved ones");
        for (int i = 16; i < 92; ++i)
            if (load[i] != 0x77) { Fail(what, "host byte %d of the request changed", i); break; }
        const uint32_t palette = Get32(bitmap, 40);
        /* Fails in both directions: a one-channel image without a palette, and a three- or
           four-channel image with one. */
        if ((n == 1) != (palette != 0)) Fail(what, "palette %08X for %d channels", palette, (int)n);
        /* The palette belongs to the host after the load. One RunTable makes 72 one-channel loads,
           and GDI handles per process are limited. */
        if (palette != 0) DeleteObject((HGDIOBJ)(uintptr_t)palette);
    }

/* Reached on success and from both early exits. The save record is already freed by then, and a
   file still held open by a faulted call may survive the delete. */
done:
    DeleteFileA(name);
    free(host.rowBuffer);
    free(host.loaded);
    free(im.pixels);
}

static void RunDllMain(int thread, uint32_t misalign) {
    /* Thread attach and detach change nothing; an extra attach and detach
     * pair leaves the count where it was. */
    static const uint32_t reasons[] = {2, 3, 1, 0};
    /* The order matters: process attach (1) comes before process detach (0), so a thread's extra
       detach is always preceded by its own attach and the module's count cannot drop below where
       it began. */
    for (int i = 0; i < 4; ++i) {
        char what[96];
        const uint32_t args[3] = {(uint32_t)(uintptr_t)gModule, reasons[i], 0};
        snprintf(what, sizeof what, "thread %d DllMain reason %u esp%%16=%u", thread, reasons[i], misalign);
        const int32_t r = Call(what, gDllMain, args, 3, 12, misalign, 0);  /* the system's settings */
        if (r != 1) Fail(what, "returned %d", r);
    }
}

/* Per alignment this makes 4 DllMain calls and 3 * 2 * 9 = 54 cases of three calls, so 4 * (4 +
   162) = 664 calls when no case stops early. */
void RunTable(int thread, int hostile) {
    for (uint32_t misalign = 0; misalign < 16; misalign += 4) {
        RunDllMain(thread, misalign);
        for (size_t ni = 0; ni < sizeof kChannels / sizeof *kChannels; ++ni)
            for (int rle = 0; rle < 2; ++rle)
                for (size_t wi = 0; wi < sizeof kWidths / sizeof *kWidths; ++wi)
                    RunCase(thread, kChannels[ni], rle, kWidths[wi], misalign, hostile);
    }
}

/* ---- loading the module -------------------------------------------------- */

char gModulePath[MAX_PATH];

/* Must succeed before RunTable. The addresses have to be fetched again after each reload, as the
   module may land at another base. */
int OpenModule(const char *phase) {
    gModule = LoadLibraryA(gModulePath);
    if (gModule == NULL) {
        Fail(phase, "LoadLibrary(%s) failed: %lu", gModulePath, (unsigned long)GetLastError());
        return 0;
    }
    gInfo = (void *)GetProcAddress(gModule, "fltInfo");
    gLoad = (void *)GetProcAddress(gModule, "fltLoad");
    gSave = (void *)GetProcAddress(gModule, "fltSave");
    gDllMain = (void *)GetProcAddress(gModule, "DllMain");
    if (!gInfo || !gLoad || !gSave || !gDllMain) {
        Fail(phase, "an export is missing");
        return 0;
    }
    return 1;
}

void CloseModule(const char *phase) {
    if (!FreeLibrary(gModule)) Fail(phase, "FreeLibrary failed");
    /* FreeLibrary succeeds even if it merely drops one of several references, so the lookup by
       name confirms that the module is really gone. */
    if (GetModuleHandleA("sgiflt.dll") != NULL) Fail(phase, "the module is still loaded after FreeLibrary");
    gModule = NULL;
}

/* ImageBase and SizeOfImage from the file's PE header. */
int PreferredRange(uintptr_t *base, uint32_t *size) {
    DWORD n = 0;
    uint8_t *file = ReadWhole(gModulePath, &n);
    int ok = 0;
    /* More than 0x40 bytes are needed because the header offset occupies 0x3C to 0x3F. */
    if (file != NULL && n > 0x40) {
        const uint32_t pe = Get32(file, 0x3C);
        /* The optional header begins 24 bytes after the signature's start, and the last field read
           ends 60 bytes into it. If a test fails, base and size are left unset. */
        if (pe + 24 + 60 <= n && memcmp(file + pe, "PE\0\0", 4) == 0 &&
            Be(file + pe + 24, 1) == 0x0B && file[pe + 25] == 0x01) {  /* PE32 */
            *base = Get32(file, pe + 24 + 28);
            *size = Get32(file, pe + 24 + 56);
            ok = 1;
        }
    }
    free(file);
    return ok;
}

int ForeignHostStart(void) {
    gWhatSlot = TlsAlloc();
    gThunkSlot = TlsAlloc();
    /* Higher slots live in a separately allocated array, out of reach of a fixed TEB offset. The
       test also catches a failed TlsAlloc, which returns 0xFFFFFFFF. */
    if (gThunkSlot >= 64) {
        fprintf(stderr, "TLS slot %lu is not in the TEB's first 64\n", (unsigned long)gThunkSlot);
        return 0;
    }
    flt_thunk_tls_offset = 0xE10 + 4 * gThunkSlot;  /* TEB.TlsSlots[slot] */
    /* The first argument puts the handler at the head of the list, ahead of vectored handlers
       already registered. */
    AddVectoredExceptionHandler(1, OnFault);

    char self[MAX_PATH];
    GetModuleFileNameA(NULL, self, sizeof self);
    char *slash = strrchr(self, '\\');
    /* Cuts behind the last backslash, so the full path names the module beside the executable and
       LoadLibraryA does not search for it. */
    if (slash) slash[1] = 0;
    snprintf(gModulePath, sizeof gModulePath, "%ssgiflt.dll", slash ? self : "");
    CreateDirectoryA("foreign_host_work", NULL);
    return 1;
}

/* Returns 1 after any failure and 0 otherwise, fit for an exit code. The directory is removed only
   if it is empty, so files left by faulted calls keep it in place. */
int ForeignHostFinish(const char *figures) {
    RemoveDirectoryA("foreign_host_work");
    printf("[figures] %s calls=%ld failures=%ld\n", figures, (long)gCalls, (long)gFailures);
    if (gFailures != 0) {
        printf("%ld failures\n", (long)gFailures);
        printf("calls that faulted (save, probe, load; all widths, threads and bases):\n"
               "| channels, storage | esp%%16=0 | 4 | 8 | 12 |\n|---|---:|---:|---:|---:|\n");
        for (size_t ni = 0; ni < sizeof kChannels / sizeof *kChannels; ++ni)
            for (int rle = 0; rle < 2; ++rle) {
                const volatile LONG *f = gFaults[kChannels[ni]][rle];
                printf("| %d, %s | %ld | %ld | %ld | %ld |\n", (int)kChannels[ni], rle ? "RLE" : "verbatim",
                       (long)f[0], (long)f[1], (long)f[2], (long)f[3]);
            }
        return 1;
    }
    printf("passed\n");
    return 0;
}
