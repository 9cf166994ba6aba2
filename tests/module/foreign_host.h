/* A host as another compiler would build it, shared by the foreign-host
 * tests: sgiflt.dll is loaded with LoadLibrary, its exports are found with
 * GetProcAddress, and every call goes through an assembly thunk
 * (foreign_host_thunk.S) that enters it with the stack 0, 4, 8 or 12 bytes
 * off 16-byte alignment -- the 32-bit Windows ABI promises only 4 -- and
 * checks afterwards that esp, ebx, esi, edi and ebp came back as the calling
 * convention says, the direction flag is clear and the x87 control word and
 * MXCSR are unchanged. Records are plain bytes written at the documented
 * offsets, not the public header's structs; saved files are read back by an
 * independent decoder. No GoogleTest: a test's exit code 0 is a pass. */
#pragma once

#include <stdint.h>
#include <windows.h>

/* ---- failures ---------------------------------------------------------- */

extern volatile LONG gFailures;
extern volatile LONG gPrintBudget;  /* the first few failures of a phase in full */
void Fail(const char *what, const char *fmt, ...);

/* ---- the module and its exports ----------------------------------------- */

extern char gModulePath[MAX_PATH];  /* sgiflt.dll beside the test */
extern HMODULE gModule;
extern void *gInfo, *gLoad, *gSave, *gDllMain;
extern volatile LONG gCalls;
extern LONG gPhase;  /* names the files of one run of the table */

int OpenModule(const char *phase);
void CloseModule(const char *phase);
/* ImageBase and SizeOfImage from the module file's PE header. */
int PreferredRange(uintptr_t *base, uint32_t *size);

/* One export called through the thunk with a one-record argument, at
 * esp % 16 = misalign, with a host's x87, SSE and direction flag settings
 * when hostile. A call that faulted returns 0x80000000. */
int32_t CallOne(const char *what, void *fn, void *record, uint32_t misalign, int hostile);

/* ---- raw records ------------------------------------------------------- */

void Put32(uint8_t *record, uint32_t offset, uint32_t v);
uint32_t Get32(const uint8_t *record, uint32_t offset);

/* Bitmap descriptor: width 8, height 12, bits per pixel 16, palette 40,
 * orientation 44, order 48, size in bytes 52. */
enum { kBitmapBytes = 56, kLoadBytes = 96, kSaveBytes = 1439, kProbeBytes = 12, kInfoBytes = 68 };

struct image {
    int32_t w, h, n;
    uint8_t *pixels;  /* rows of w * n bytes, row 0 first */
};

/* ---- the host's callbacks ---------------------------------------------- */

struct host {
    const struct image *image;
    uint8_t *rowBuffer;   /* saving */
    int ends;
    uint8_t *loaded;      /* loading: rows by file row index */
    int rows;
    int badRows;
};

int32_t __cdecl ConvStart(void *bitmap, uint32_t *handle, int32_t bpp, uint32_t *flags,
                          uint8_t **rowBuffer, int32_t one, uint32_t arg1, uint32_t arg2,
                          uint32_t *extra);
int32_t __cdecl ConvRow(void *bitmap, uint32_t handle, uint8_t *rowBuffer, int32_t row,
                        int32_t one, uint32_t flags, uint32_t arg1, uint32_t arg2, uint32_t extra);
int32_t __cdecl ConvEnd(void *bitmap, uint32_t *handle, uint32_t *flags, uint8_t **rowBuffer,
                        uint32_t *extra);
int32_t __cdecl RowSink(uint32_t sinkArg, void *bitmap, const uint8_t *row, int32_t flags,
                        int32_t index, int32_t lines, uint32_t userData);

/* ---- the table of calls ------------------------------------------------- */

/* DllMain's reasons, then save, probe and load for 1, 3 and 4 channels,
 * both storages and widths that reach every vector step and its scalar
 * tail, at each stack alignment; the saved file is checked byte by byte and
 * the loaded rows against the host's pixels. `thread` names the files. */
void RunTable(int thread, int hostile);

/* The thunk's TLS slot, the fault handler, the module's path and the work
 * folder; false when the test cannot run. */
int ForeignHostStart(void);
/* The figures line and the verdict: the process's exit code. */
int ForeignHostFinish(const char *figures);
