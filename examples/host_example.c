/* A small host: asks fltInfo what an SGI file is, loads it with fltLoad into
 * a buffer of its own and prints the mean sample value; given OUT, it saves
 * that buffer with fltSave and removes OUT again if the save fails.
 * Usage: host_example IN.sgi [OUT.sgi [rle|verbatim] [top|bottom]]
 * (top or bottom: which row the buffer holds first; the file is the same).
 * Build: cc host_example.c -lsgiflt (Windows: also -lgdi32) */
#include <stdio.h>
#include <stdlib.h>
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

/* The host's picture: rows of R, G, B(, A) bytes (gray for 8 bits), kept
 * top row first (orientation 0) or bottom row first (orientation 2). */
struct image {
    int32_t width, height, bytesPerPixel, orientation;
    size_t rowBytes; /* width x bytesPerPixel */
    uint8_t *pixels;
    int started; /* conv_start succeeded: only then does the module create the file */
};

static uint8_t *buffer_row(struct image *image, int32_t row) {
    return image->pixels + (size_t)row * image->rowBytes;
}

/* fltLoad: rows arrive top row first, under their SGI row index (0 is the
 * bottom row); `row` is valid only during the call. */
static int32_t FLT_CDECL on_row(FltWord sinkArg, FltBitmap *bitmap,
                                uint8_t *row, int32_t flags, int32_t rowIndex,
                                int32_t lineCount, FltWord userData) {
    struct image *image = (struct image *)userData;
    int32_t at = image->orientation == 2 ? rowIndex : image->height - 1 - rowIndex;
    (void)sinkArg; (void)bitmap; (void)flags; (void)lineCount;
    memcpy(buffer_row(image, at), row, image->rowBytes);
    return FLT_SUCCESS; /* anything else stops the load */
}

/* fltSave: one row buffer for the whole save; convArg1 carries the image. */
static int32_t FLT_CDECL conv_start(FltBitmap *bitmap, FltWord *convHandle,
                                    int32_t bitsPerPixel, FltWord *convFlags,
                                    uint8_t **rowBuffer, int32_t one, FltWord convArg1,
                                    FltWord convArg2, FltWord *convExtra) {
    struct image *image = (struct image *)convArg1;
    (void)bitmap; (void)bitsPerPixel; (void)convFlags; (void)one; (void)convArg2;
    (void)convExtra; /* bitsPerPixel: ours, as save() asks for it */
    *convHandle = convArg1;
    *rowBuffer = malloc(image->rowBytes + 1);
    image->started = *rowBuffer != NULL;
    return image->started ? FLT_SUCCESS : FLT_ERR_NO_MEMORY;
}

/* Bitmap row `rowIndex`, counted as the bitmap's orientation says: the
 * same way as our buffer's rows. */
static int32_t FLT_CDECL conv_row(FltBitmap *bitmap, FltWord convHandle,
                                  uint8_t *rowBuffer, int32_t rowIndex, int32_t one,
                                  FltWord convFlags, FltWord convArg1, FltWord convArg2,
                                  FltWord convExtra) {
    struct image *image = (struct image *)convHandle;
    (void)bitmap; (void)one; (void)convFlags; (void)convArg1; (void)convArg2; (void)convExtra;
    memcpy(rowBuffer, buffer_row(image, rowIndex), image->rowBytes);
    return FLT_SUCCESS;
}

/* Also called when conv_start failed: frees only what it set up. */
static int32_t FLT_CDECL conv_end(FltBitmap *bitmap, FltWord *convHandle,
                                  FltWord *convFlags, uint8_t **rowBuffer,
                                  FltWord *convExtra) {
    (void)bitmap; (void)convHandle; (void)convFlags; (void)convExtra;
    free(*rowBuffer);
    *rowBuffer = NULL;
    return FLT_SUCCESS;
}

static int32_t save(struct image *image, const char *name, int32_t format) {
    FltBitmap bitmap;
    FltSaveRequest save;
    memset(&bitmap, 0, sizeof bitmap);
    bitmap.width = image->width;
    bitmap.height = image->height;
    bitmap.orientation = image->orientation; /* 2: row 0 is the bottom row */
    memset(&save, 0, sizeof save);
    save.fileName = name;
    save.bitmap = &bitmap;
    save.bitsPerPixel = 8 * image->bytesPerPixel; /* the depth written */
    save.format = format;
    save.convArg1 = (FltWord)image;
    save.convStart = conv_start;
    save.convRow = conv_row;
    save.convEnd = conv_end;
    return fltSave(&save);
}

int main(int argc, char **argv) {
    FltFileInfo info;
    FltProbeRequest probe;
    FltBitmap bitmap;
    FltLoadRequest load;
    struct image image;
    double sum = 0.0;
    size_t i, bytes;
    int32_t status;

    if (argc < 2 || argc > 5) {
        fprintf(stderr, "usage: host_example IN.sgi [OUT.sgi [rle|verbatim] [top|bottom]]\n");
        return 2;
    }
    memset(&probe, 0, sizeof probe);
    probe.file = open_for_probe(argv[1]);
    if (probe.file < 0) { /* CreateFileA sets no errno: no perror */
        fprintf(stderr, "%s: cannot open\n", argv[1]);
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

    /* The descriptor is the probe's answer; gray + alpha (16) and files of
     * five or more channels (40 and up) load at 32 bits. */
    memset(&bitmap, 0, sizeof bitmap);
    bitmap.width = info.width;
    bitmap.height = info.height;
    bitmap.bitsPerPixel = info.bitsPerPixel == 16 || info.bitsPerPixel > 32 ? 32 : info.bitsPerPixel;
    image.width = info.width;
    image.height = info.height;
    image.bytesPerPixel = bitmap.bitsPerPixel / 8;
    image.orientation = argc > 4 && strcmp(argv[4], "bottom") == 0 ? 2 : 0;
    image.started = 0;
    /* Sides are signed 16-bit in the file: a negative one loads no rows. */
    image.rowBytes = (size_t)(info.width > 0 ? info.width : 0) * (size_t)image.bytesPerPixel;
    bytes = image.rowBytes * (size_t)(info.height > 0 ? info.height : 0);
    image.pixels = malloc(bytes + 1);
    if (!image.pixels) {
        fprintf(stderr, "%s: no memory for %d x %d\n", argv[1], (int)info.width, (int)info.height);
        return 1;
    }
    memset(&load, 0, sizeof load);
    load.fileName = argv[1];
    load.bitmap = &bitmap;
    load.rowSink = on_row;
    load.userData = (FltWord)&image;
    status = fltLoad(&load);
    free_palette(bitmap.palette); /* 8-bit loads hand us one, failed ones too */
    if (status != FLT_SUCCESS) {
        fprintf(stderr, "%s: load failed (status %d)\n", argv[1], (int)status);
        free(image.pixels);
        return 1;
    }
    for (i = 0; i < bytes; i++) sum += image.pixels[i];
    printf("%d rows, mean sample %.3f\n", (int)image.height, bytes ? sum / (double)bytes : 0.0);

    if (argc > 2) {
        int32_t format = argc > 3 && strcmp(argv[3], "verbatim") == 0 ? FLT_FORMAT_SGI
                                                                       : FLT_FORMAT_SGI_RLE;
        status = save(&image, argv[2], format);
        if (status != FLT_SUCCESS) {
            /* The module never removes what it wrote of a failed save. It
             * made OUT if conv_start succeeded and its answer is not -14,
             * a code our conv_row never returns. */
            int made = image.started && status != FLT_ERR_FILE_CREATE;
            if (made) remove(argv[2]);
            fprintf(stderr, "%s: save failed (status %d)%s\n", argv[2], (int)status,
                    made ? ", removed" : "");
            free(image.pixels);
            return 1;
        }
        printf("saved %s\n", argv[2]);
    }
    free(image.pixels);
    return 0;
}
