/* A minimal host: asks fltInfo what an SGI file is, loads it with fltLoad
 * and prints the mean sample value. Build: cc host_example.c -lsgiflt */
#include <stdio.h>
#include <string.h>

#include "sgiflt.h"

#ifdef _WIN32
#include <windows.h>
/* The module's default file operations take OS handles: a HANDLE here... */
static int32_t open_for_probe(const char *name) {
    HANDLE file = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    return file == INVALID_HANDLE_VALUE ? -1 : (int32_t)(intptr_t)file;
}
static void close_probe(int32_t file) { CloseHandle((HANDLE)(intptr_t)file); }
static void free_palette(FltPalette palette) { if (palette) DeleteObject(palette); }
#else
#include <fcntl.h>
#include <unistd.h>
/* ...and a file descriptor here. */
static int32_t open_for_probe(const char *name) { return open(name, O_RDONLY); }
static void close_probe(int32_t file) { close(file); }
static void free_palette(FltPalette palette) { fltPaletteFree(palette); }
#endif

struct totals {
    double sum;
    int32_t rows;
};

/* Rows arrive top row first; `row` is valid only during the call. */
static int32_t FLT_CDECL on_row(FltWord sinkArg, FltBitmap *bitmap,
                                uint8_t *row, int32_t flags, int32_t rowIndex,
                                int32_t lineCount, FltWord userData) {
    struct totals *totals = (struct totals *)userData;
    int32_t i, bytes = bitmap->width * (bitmap->bitsPerPixel / 8);
    (void)sinkArg; (void)flags; (void)rowIndex; (void)lineCount;
    for (i = 0; i < bytes; i++) totals->sum += row[i];
    totals->rows++;
    return FLT_SUCCESS; /* anything else stops the load */
}

int main(int argc, char **argv) {
    FltFileInfo info;
    FltProbeRequest probe;
    FltBitmap bitmap;
    FltLoadRequest load;
    struct totals totals = {0.0, 0};
    int32_t status;

    if (argc != 2) {
        fprintf(stderr, "usage: host_example FILE.sgi\n");
        return 2;
    }
    memset(&probe, 0, sizeof probe);
    probe.file = open_for_probe(argv[1]);
    if (probe.file < 0) {
        perror(argv[1]);
        return 1;
    }
    probe.info = &info;
    status = fltInfo(&probe); /* reads the header through our handle */
    close_probe(probe.file);
    if (status != FLT_SUCCESS) {
        fprintf(stderr, "%s: not an SGI image (status %d)\n", argv[1], (int)status);
        return 1;
    }
    printf("%s: %d x %d, %d bits per pixel, %s\n", argv[1], (int)info.width,
           (int)info.height, (int)info.bitsPerPixel, info.compression);

    /* The descriptor comes from the probe's answer. */
    memset(&bitmap, 0, sizeof bitmap);
    bitmap.width = info.width;
    bitmap.height = info.height;
    bitmap.bitsPerPixel = info.bitsPerPixel;
    memset(&load, 0, sizeof load);
    load.fileName = argv[1];
    load.bitmap = &bitmap;
    load.rowSink = on_row;
    load.userData = (FltWord)&totals;
    status = fltLoad(&load);
    free_palette(bitmap.palette); /* 8-bit loads hand us a gray palette */
    if (status != FLT_SUCCESS) {
        fprintf(stderr, "%s: load failed (status %d)\n", argv[1], (int)status);
        return 1;
    }
    printf("%d rows, mean sample %.3f\n", (int)totals.rows,
           totals.sum / ((double)info.width * info.height * (info.bitsPerPixel / 8)));
    return 0;
}
