/* A host built from the zip's header alone, as docs/hosts.md tells one to
 * write it: it loads sgiflt.dll at run time and checks, on the real DLL, the
 * rules the guide states (row order, the descriptor rule, the palette of a
 * failed 8-bit load, the file a failed save leaves, R, G, B byte order).
 *   header_only_host DIR   works in DIR; exit status 0 when every rule holds */
#include <stdio.h>
#include <string.h>

#include <windows.h>

#include "sgiflt.h"

typedef int32_t(FLT_CDECL *FltInfoFn)(FltProbeRequest *);
typedef int32_t(FLT_CDECL *FltLoadFn)(FltLoadRequest *);
typedef int32_t(FLT_CDECL *FltSaveFn)(FltSaveRequest *);

static FltLoadFn load_fn;
static FltSaveFn save_fn;
static int failures;

#define CHECK(cond, what)                                                   \
    do {                                                                    \
        if (!(cond)) {                                                      \
            printf("FAILED: %s (line %d)\n", what, __LINE__);               \
            failures++;                                                     \
        }                                                                   \
    } while (0)

/* The picture a save takes its rows from: `height` rows of `bytes` each,
 * fetched by the bitmap row index; `failAt` makes that row's fetch fail. */
struct source {
    const uint8_t *rows;
    int32_t bytes, failAt;
    uint8_t buffer[16];
};

static int32_t FLT_CDECL conv_start(FltBitmap *bitmap, FltWord *handle, int32_t bpp,
                                    FltWord *flags, uint8_t **rowBuffer, int32_t one,
                                    FltWord arg1, FltWord arg2, FltWord *extra) {
    struct source *s = (struct source *)arg1;
    (void)bitmap; (void)bpp; (void)flags; (void)one; (void)arg2; (void)extra;
    *handle = arg1;
    *rowBuffer = s->buffer;
    return FLT_SUCCESS;
}
static int32_t FLT_CDECL conv_row(FltBitmap *bitmap, FltWord handle, uint8_t *rowBuffer,
                                  int32_t rowIndex, int32_t one, FltWord flags, FltWord arg1,
                                  FltWord arg2, FltWord extra) {
    struct source *s = (struct source *)handle;
    (void)bitmap; (void)one; (void)flags; (void)arg1; (void)arg2; (void)extra;
    if (rowIndex == s->failAt) return -3;
    memcpy(rowBuffer, s->rows + rowIndex * s->bytes, (size_t)s->bytes);
    return FLT_SUCCESS;
}
static int32_t FLT_CDECL conv_end(FltBitmap *bitmap, FltWord *handle, FltWord *flags,
                                  uint8_t **rowBuffer, FltWord *extra) {
    (void)bitmap; (void)handle; (void)flags; (void)rowBuffer; (void)extra;
    return FLT_SUCCESS;
}

static int32_t save(const char *name, int32_t w, int32_t h, int32_t bpp, int32_t format,
                    int32_t orientation, struct source *s) {
    FltBitmap bitmap;
    FltSaveRequest request;
    memset(&bitmap, 0, sizeof bitmap);
    bitmap.width = w;
    bitmap.height = h;
    bitmap.bitsPerPixel = 4; /* ignored: the request's depth is written */
    bitmap.orientation = orientation;
    memset(&request, 0, sizeof request);
    request.fileName = name;
    request.bitmap = &bitmap;
    request.bitsPerPixel = bpp;
    request.format = format;
    request.convArg1 = (FltWord)s;
    request.convStart = conv_start;
    request.convRow = conv_row;
    request.convEnd = conv_end;
    return save_fn(&request);
}

/* The whole file, up to `max` bytes; -1 when it cannot be opened. */
static long read_file(const char *name, uint8_t *out, long max) {
    FILE *f = fopen(name, "rb");
    long n;
    if (!f) return -1;
    n = (long)fread(out, 1, (size_t)max, f);
    fclose(f);
    return n;
}

struct rows_seen {
    int32_t count, index[4], flags[4], lineCount[4];
    uint8_t first[16];
};
static int32_t FLT_CDECL on_row(FltWord sinkArg, FltBitmap *bitmap, uint8_t *row,
                                int32_t flags, int32_t rowIndex, int32_t lineCount,
                                FltWord userData) {
    struct rows_seen *seen = (struct rows_seen *)userData;
    (void)sinkArg;
    if (seen->count == 0) memcpy(seen->first, row, (size_t)(bitmap->width * bitmap->bitsPerPixel / 8));
    if (seen->count < 4) {
        seen->index[seen->count] = rowIndex;
        seen->flags[seen->count] = flags;
        seen->lineCount[seen->count] = lineCount;
    }
    seen->count++;
    return FLT_SUCCESS;
}

static int32_t load(const char *name, FltBitmap *bitmap, struct rows_seen *seen) {
    FltLoadRequest request;
    memset(&request, 0, sizeof request);
    memset(seen, 0, sizeof *seen);
    request.fileName = name;
    request.bitmap = bitmap;
    request.rowSink = on_row;
    request.userData = (FltWord)seen;
    return load_fn(&request);
}

static void describe(FltBitmap *bitmap, int32_t w, int32_t h, int32_t bpp) {
    memset(bitmap, 0, sizeof *bitmap);
    bitmap->width = w;
    bitmap->height = h;
    bitmap->bitsPerPixel = bpp;
}

int main(int argc, char **argv) {
    static const uint8_t gray[] = {1, 2, 3, 4, 5, 6}; /* bitmap rows 0 and 1 */
    static const uint8_t rgb[] = {0x10, 0x20, 0x30};
    char top[MAX_PATH], bottom[MAX_PATH], color[MAX_PATH], failed[MAX_PATH];
    uint8_t bytes[1024];
    struct source s;
    struct rows_seen seen;
    FltBitmap bitmap;
    FltInfoFn info_fn;
    HMODULE module;
    long n;

    if (argc != 2) return 2;
    snprintf(top, sizeof top, "%s\\top.sgi", argv[1]);
    snprintf(bottom, sizeof bottom, "%s\\bottom.sgi", argv[1]);
    snprintf(color, sizeof color, "%s\\color.sgi", argv[1]);
    snprintf(failed, sizeof failed, "%s\\failed.sgi", argv[1]);

    /* Loading at run time: the exports carry their plain names. */
    module = LoadLibraryA("sgiflt.dll");
    if (module == NULL) return 3;
    info_fn = (FltInfoFn)(void (*)(void))GetProcAddress(module, "fltInfo");
    load_fn = (FltLoadFn)(void (*)(void))GetProcAddress(module, "fltLoad");
    save_fn = (FltSaveFn)(void (*)(void))GetProcAddress(module, "fltSave");
    if (!info_fn || !load_fn || !save_fn) return 4;

    /* Row order of a save: orientation 0 counts bitmap rows from the top,
     * 2 from the bottom; the file stores its bottom row first. */
    memset(&s, 0, sizeof s);
    s.rows = gray;
    s.bytes = 3;
    s.failAt = -1;
    CHECK(save(top, 3, 2, 8, FLT_FORMAT_SGI, 0, &s) == FLT_SUCCESS, "save, orientation 0");
    n = read_file(top, bytes, sizeof bytes);
    CHECK(n == 518 && memcmp(bytes + 512, "\4\5\6\1\2\3", 6) == 0, "orientation 0: row 0 is the top");
    CHECK(n >= 12 && bytes[5] == 2 && bytes[11] == 1, "the header has the request's depth");
    CHECK(save(bottom, 3, 2, 8, FLT_FORMAT_SGI_RLE, 2, &s) == FLT_SUCCESS, "save, orientation 2");

    /* A load delivers SGI order, top row (index height - 1) first, and
     * sets orientation 2, whatever orientation the file was saved from. */
    describe(&bitmap, 3, 2, 8);
    bitmap.orientation = 0;
    CHECK(load(bottom, &bitmap, &seen) == FLT_SUCCESS, "load");
    CHECK(seen.count == 2 && seen.index[0] == 1 && seen.index[1] == 0, "rows top first");
    CHECK(seen.flags[0] == 7 && seen.flags[1] == 11, "row flags 1 | 2 | 4, then 1 | 2 | 8");
    CHECK(seen.lineCount[0] == 1 && seen.lineCount[1] == 1, "line count 1");
    CHECK(memcmp(seen.first, "\4\5\6", 3) == 0, "the top row of a bottom-up save is bitmap row 1");
    CHECK(bitmap.orientation == 2 && bitmap.order == 0, "a load sets orientation 2");
    CHECK(bitmap.palette != NULL && GetObjectType(bitmap.palette) == OBJ_PAL, "8-bit palette");
    DeleteObject(bitmap.palette);

    /* The descriptor must be the probe's answer: another depth or width
     * gives -9, and the descriptor then holds the file's geometry. */
    describe(&bitmap, 3, 2, 24);
    CHECK(load(top, &bitmap, &seen) == FLT_ERR_FILE_FORMAT && seen.count == 0, "gray at 24 bits");
    CHECK(bitmap.width == 3 && bitmap.height == 2 && bitmap.bitsPerPixel == 8, "file's geometry");
    describe(&bitmap, 2, 2, 8);
    CHECK(load(top, &bitmap, &seen) == FLT_ERR_FILE_FORMAT && bitmap.width == 3, "width one less");
    CHECK(GetObjectType(bitmap.palette) == OBJ_PAL && DeleteObject(bitmap.palette),
          "a refused 8-bit load still hands over its palette");

    /* The palette of a failed 8-bit load: a file that is no SGI image. */
    CHECK(read_file(argv[0], bytes, sizeof bytes) > 512, "own program readable");
    describe(&bitmap, 3, 2, 8);
    CHECK(load(argv[0], &bitmap, &seen) == FLT_ERR_FILE_FORMAT, "not an SGI file");
    CHECK(bitmap.palette != NULL && GetObjectType(bitmap.palette) == OBJ_PAL &&
              DeleteObject(bitmap.palette),
          "the failed load's palette is the host's to delete");

    /* Pixel bytes are R, G, B: plane 0 of the file is byte 0 of a pixel. */
    s.rows = rgb;
    s.bytes = 3;
    CHECK(save(color, 1, 1, 24, FLT_FORMAT_SGI, 0, &s) == FLT_SUCCESS, "save 24 bits");
    n = read_file(color, bytes, sizeof bytes);
    CHECK(n == 515 && bytes[512] == 0x10 && bytes[513] == 0x20 && bytes[514] == 0x30,
          "red plane first");

    /* A failed save leaves its file: the header and the rows written so
     * far. Deleting it is the host's job. */
    s.rows = gray;
    s.failAt = 1;
    CHECK(save(failed, 3, 2, 8, FLT_FORMAT_SGI, 0, &s) == -3, "a conversion's own code comes back");
    n = read_file(failed, bytes, sizeof bytes);
    CHECK(n == 518 && bytes[0] == 0x01 && bytes[1] == 0xDA && memcmp(bytes + 515, "\1\2\3", 3) == 0,
          "the failed save's file stays, with the row written");
    CHECK(DeleteFileA(failed), "the host deletes it");

    /* What a failed save leaves, by storage: its size does not tell it
     * from a whole file. 3 x 2 pixels; `kept` bytes after the header come
     * from rows, the rest are zeros. */
    {
        static const struct {
            int32_t bpp, format, orientation, failAt;
            long size, kept;
        } cases[] = {
            {24, FLT_FORMAT_SGI, 0, 0, 512 + 18, 0},     /* final size before any row */
            {32, FLT_FORMAT_SGI, 2, 0, 512 + 24, 0},
            {8, FLT_FORMAT_SGI, 2, 1, 512 + 3, 3},       /* grows row by row */
            {24, FLT_FORMAT_SGI_RLE, 0, 0, 512 + 48, 0}, /* header and zero tables */
        };
        size_t i;
        long k;
        for (i = 0; i < sizeof cases / sizeof cases[0]; i++) {
            int ok;
            s.rows = gray;
            s.bytes = 3;
            s.failAt = cases[i].failAt;
            CHECK(save(failed, 3, 2, cases[i].bpp, cases[i].format, cases[i].orientation, &s) == -3,
                  "the failing row's code");
            n = read_file(failed, bytes, sizeof bytes);
            ok = n == cases[i].size && memcmp(bytes + 512, gray, (size_t)cases[i].kept) == 0;
            for (k = 512 + cases[i].kept; k < n; k++) ok &= bytes[k] == 0;
            if (!ok) printf("failed save %d left %ld bytes\n", (int)i, n);
            CHECK(ok, "a failed save's file: size, rows and zeros as the guide says");
            DeleteFileA(failed);
        }
    }

    /* The probe takes a handle the host opened. */
    {
        FltFileInfo answer;
        FltProbeRequest probe;
        HANDLE file = CreateFileA(top, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, NULL);
        memset(&probe, 0, sizeof probe);
        probe.file = (int32_t)(intptr_t)file;
        probe.info = &answer;
        CHECK(file != INVALID_HANDLE_VALUE && info_fn(&probe) == FLT_SUCCESS &&
                  answer.width == 3 && answer.height == 2 && answer.bitsPerPixel == 8 &&
                  answer.format == FLT_FORMAT_SGI,
              "probe");
        CloseHandle(file);
    }
    FreeLibrary(module);
    printf("%s\n", failures ? "some rules failed" : "every rule holds");
    return failures ? 1 : 0;
}
