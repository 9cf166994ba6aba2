/*
 * sgiflt: SGI image filter module, public interface.
 *
 * A host loads sgiflt.dll (or libsgiflt.so) and calls three entry points:
 *   fltInfo  - describe an SGI file that the host has already opened,
 *   fltLoad  - load a named SGI file row by row into a host bitmap,
 *   fltSave  - write a host bitmap to a named SGI file.
 *
 * Calling conventions: fltInfo, fltLoad, fltSave and every host callback
 * below are __cdecl (FLT_CDECL). DllMain, the module's entry hook, is WINAPI
 * (__stdcall); hosts never call it.
 *
 * Records are byte-packed. On 32-bit targets every field stands at the
 * offset the contract fixes (checked below with static_assert); bytes not
 * named here belong to the host and are never touched. On 64-bit targets the
 * field order is the same and pointers and FltWord widen to 8 bytes.
 *
 * Compiles as C (C99 or later) and as C++.
 */
#ifndef SGIFLT_H
#define SGIFLT_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define FLT_CDECL __cdecl
#else
#define FLT_CDECL
#endif

#if defined(SGIFLT_BUILDING)
#if defined(_WIN32)
#define FLT_API /* exports come from the .def file */
#else
#define FLT_API __attribute__((visibility("default")))
#endif
#else
#define FLT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* An opaque word that the module passes on unchanged: 32 bits in the 32-bit
 * product, pointer-sized elsewhere so that a host can carry a pointer in it. */
typedef uintptr_t FltWord;

/* A palette handle: an HPALETTE on Windows; elsewhere a module-made record
 * read with fltPaletteEntries and released with fltPaletteFree. */
typedef void *FltPalette;

/* Format codes. */
#define FLT_FORMAT_SGI 142     /* SGI image, verbatim storage */
#define FLT_FORMAT_SGI_RLE 143 /* SGI image, RLE storage */

/* Status codes. A host callback's own value other than 1 is passed back
 * unchanged as the entry point's result. */
#define FLT_SUCCESS 1
#define FLT_ERR_NO_MEMORY (-1)
#define FLT_ERR_FILE_WRITE (-5)
#define FLT_ERR_FILE_READ (-7)
#define FLT_ERR_NO_FILENAME (-8)
#define FLT_ERR_FILE_FORMAT (-9)
#define FLT_ERR_FILE_OPEN (-10)
#define FLT_ERR_FILE_CREATE (-14)
#define FLT_ERR_BITS_PER_PIXEL (-27)
#define FLT_ERR_HOTKEY_NOT_SET (-312)
#define FLT_ERR_HOTKEY_WINDOW (-313)
/* fltInfo only: fewer than 512 header bytes could be read. */
#define FLT_INFO_SHORT_HEADER 0

/* Row-sink flags: 1 and 2 on every row, plus these. */
#define FLT_ROW_ALWAYS 3
#define FLT_ROW_FIRST 4 /* first row delivered (row index height - 1) */
#define FLT_ROW_LAST 8  /* row index 0, the bottom row, delivered last */

#pragma pack(push, 1)

/* Filled by fltInfo. */
typedef struct FltFileInfo {
    int32_t format;           /* FLT_FORMAT_SGI or FLT_FORMAT_SGI_RLE */
    uint8_t hostReserved1[16];
    int32_t width;
    int32_t height;
    int32_t bitsPerPixel;     /* 8 x channels */
    uint8_t hostReserved2[4];
    int32_t sizeInBytes;      /* rows padded to 4 bytes, times height */
    char compression[20];     /* "Run Length" or "None", zero-terminated */
    int32_t orientation;      /* 2: row 0 is the bottom row */
    int32_t order;            /* 0 */
} FltFileInfo;

/* Passed to fltInfo. */
typedef struct FltProbeRequest {
    uint8_t hostReserved[4];
    int32_t file;             /* a handle the calling thread's I/O accepts */
    FltFileInfo *info;
} FltProbeRequest;

/* The host's bitmap descriptor. */
typedef struct FltBitmap {
    uint8_t hostReserved1[8];
    int32_t width;
    int32_t height;
    int32_t bitsPerPixel;     /* 8, 24 or 32 */
    uint8_t hostReserved2[20];
    FltPalette palette;       /* set by fltLoad for 8-bit images */
    int32_t orientation;      /* 2: row 0 is the bottom row; else the top */
    int32_t order;            /* 0: pixel bytes in the file's channel order */
    int32_t sizeInBytes;
} FltBitmap;

/* Receives each loaded row; return 1 to go on, anything else stops the load
 * and becomes fltLoad's result. `row` is valid only during the call. */
typedef int32_t(FLT_CDECL *FltRowSink)(FltWord sinkArg, FltBitmap *bitmap,
                                       uint8_t *row, int32_t flags,
                                       int32_t rowIndex, int32_t lineCount,
                                       FltWord userData);

typedef struct FltLoadRequest {
    const char *fileName;
    FltBitmap *bitmap;
    FltRowSink rowSink;
    FltWord userData;         /* the sink's last argument */
    uint8_t hostReserved[76];
    FltWord sinkArg;          /* the sink's first argument */
} FltLoadRequest;

/* Host row conversion for fltSave. FltConvStart must leave *rowBuffer
 * pointing to at least width x bitsPerPixel / 8 bytes. */
typedef int32_t(FLT_CDECL *FltConvStart)(FltBitmap *bitmap,
                                         FltWord *convHandle,
                                         int32_t bitsPerPixel,
                                         FltWord *convFlags,
                                         uint8_t **rowBuffer, int32_t one,
                                         FltWord convArg1, FltWord convArg2,
                                         FltWord *convExtra);
typedef int32_t(FLT_CDECL *FltConvRow)(FltBitmap *bitmap, FltWord convHandle,
                                       uint8_t *rowBuffer, int32_t rowIndex,
                                       int32_t one, FltWord convFlags,
                                       FltWord convArg1, FltWord convArg2,
                                       FltWord convExtra);
/* Its result is ignored. */
typedef int32_t(FLT_CDECL *FltConvEnd)(FltBitmap *bitmap,
                                       FltWord *convHandle,
                                       FltWord *convFlags,
                                       uint8_t **rowBuffer,
                                       FltWord *convExtra);

typedef struct FltSaveRequest {
    const char *fileName;
    FltBitmap *bitmap;
    int32_t bitsPerPixel;     /* depth to write: 8, 24 or 32 */
    int32_t format;           /* FLT_FORMAT_SGI_RLE writes RLE, else verbatim */
    FltWord convFlags;
    FltWord convArg1;
    FltWord convArg2;
    uint8_t hostReserved[1399];
    /* Unaligned in the host's packed record; read without alignment. */
    FltConvStart convStart;
    FltConvEnd convEnd;
    FltConvRow convRow;
} FltSaveRequest;

#pragma pack(pop)

FLT_API int32_t FLT_CDECL fltInfo(FltProbeRequest *request);
FLT_API int32_t FLT_CDECL fltLoad(FltLoadRequest *request);
FLT_API int32_t FLT_CDECL fltSave(FltSaveRequest *request);

#if !defined(_WIN32)
/* One palette entry, in the order of the Windows PALETTEENTRY. */
typedef struct FltPaletteEntry {
    uint8_t red;
    uint8_t green;
    uint8_t blue;
    uint8_t flags;
} FltPaletteEntry;

/* Copies up to `max` entries into `out` (which may be null when max is 0)
 * and returns the palette's entry count; -1 for a null palette. */
FLT_API int32_t FLT_CDECL fltPaletteEntries(FltPalette palette,
                                            FltPaletteEntry *out,
                                            int32_t max);
/* Releases a palette that fltLoad handed to the host; null is ignored. */
FLT_API void FLT_CDECL fltPaletteFree(FltPalette palette);
#endif

#ifdef __cplusplus
} /* extern "C" */
#endif

/* The fixed layout, checked where it is fixed: 32-bit targets. */
#if UINTPTR_MAX == 0xFFFFFFFFu
#ifdef __cplusplus
#define FLT_STATIC_ASSERT static_assert
#else
#define FLT_STATIC_ASSERT _Static_assert
#endif
FLT_STATIC_ASSERT(offsetof(FltProbeRequest, file) == 4, "file");
FLT_STATIC_ASSERT(offsetof(FltProbeRequest, info) == 8, "info");
FLT_STATIC_ASSERT(sizeof(FltProbeRequest) == 12, "FltProbeRequest");
FLT_STATIC_ASSERT(offsetof(FltFileInfo, format) == 0, "format");
FLT_STATIC_ASSERT(offsetof(FltFileInfo, width) == 20, "width");
FLT_STATIC_ASSERT(offsetof(FltFileInfo, height) == 24, "height");
FLT_STATIC_ASSERT(offsetof(FltFileInfo, bitsPerPixel) == 28, "bpp");
FLT_STATIC_ASSERT(offsetof(FltFileInfo, sizeInBytes) == 36, "size");
FLT_STATIC_ASSERT(offsetof(FltFileInfo, compression) == 40, "compr");
FLT_STATIC_ASSERT(offsetof(FltFileInfo, orientation) == 60, "orient");
FLT_STATIC_ASSERT(offsetof(FltFileInfo, order) == 64, "order");
FLT_STATIC_ASSERT(sizeof(FltFileInfo) == 68, "FltFileInfo");
FLT_STATIC_ASSERT(offsetof(FltBitmap, width) == 8, "width");
FLT_STATIC_ASSERT(offsetof(FltBitmap, height) == 12, "height");
FLT_STATIC_ASSERT(offsetof(FltBitmap, bitsPerPixel) == 16, "bpp");
FLT_STATIC_ASSERT(offsetof(FltBitmap, palette) == 40, "palette");
FLT_STATIC_ASSERT(offsetof(FltBitmap, orientation) == 44, "orient");
FLT_STATIC_ASSERT(offsetof(FltBitmap, order) == 48, "order");
FLT_STATIC_ASSERT(offsetof(FltBitmap, sizeInBytes) == 52, "size");
FLT_STATIC_ASSERT(sizeof(FltBitmap) == 56, "FltBitmap");
FLT_STATIC_ASSERT(offsetof(FltLoadRequest, fileName) == 0, "fileName");
FLT_STATIC_ASSERT(offsetof(FltLoadRequest, bitmap) == 4, "bitmap");
FLT_STATIC_ASSERT(offsetof(FltLoadRequest, rowSink) == 8, "rowSink");
FLT_STATIC_ASSERT(offsetof(FltLoadRequest, userData) == 12, "userData");
FLT_STATIC_ASSERT(offsetof(FltLoadRequest, sinkArg) == 92, "sinkArg");
FLT_STATIC_ASSERT(sizeof(FltLoadRequest) == 96, "FltLoadRequest");
FLT_STATIC_ASSERT(offsetof(FltSaveRequest, fileName) == 0, "fileName");
FLT_STATIC_ASSERT(offsetof(FltSaveRequest, bitmap) == 4, "bitmap");
FLT_STATIC_ASSERT(offsetof(FltSaveRequest, bitsPerPixel) == 8, "bpp");
FLT_STATIC_ASSERT(offsetof(FltSaveRequest, format) == 12, "format");
FLT_STATIC_ASSERT(offsetof(FltSaveRequest, convFlags) == 16, "flags");
FLT_STATIC_ASSERT(offsetof(FltSaveRequest, convArg1) == 20, "arg1");
FLT_STATIC_ASSERT(offsetof(FltSaveRequest, convArg2) == 24, "arg2");
FLT_STATIC_ASSERT(offsetof(FltSaveRequest, convStart) == 1427, "start");
FLT_STATIC_ASSERT(offsetof(FltSaveRequest, convEnd) == 1431, "end");
FLT_STATIC_ASSERT(offsetof(FltSaveRequest, convRow) == 1435, "row");
FLT_STATIC_ASSERT(sizeof(FltSaveRequest) == 1439, "FltSaveRequest");
#undef FLT_STATIC_ASSERT
#endif

#endif /* SGIFLT_H */
