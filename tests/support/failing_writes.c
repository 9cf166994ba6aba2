/* Loaded into flthost with LD_PRELOAD: writes to regular files other than
 * the standard streams fail as FAILING_WRITES says, so a test can see what
 * a save reports for failures a full disk never gives. "eio": the device
 * fails (EIO); "none": nothing is stored and no error is set. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

/* Whether a write to `fd` fails, and with what result. */
static int Fails(int fd, ssize_t *result) {
    const char *how = getenv("FAILING_WRITES");
    struct stat st;
    if (!how || fd <= 2 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    if (strcmp(how, "eio") == 0) {
        errno = EIO;
        *result = -1;
    } else {
        *result = 0;
    }
    return 1;
}

ssize_t write(int fd, const void *bytes, size_t count) {
    static ssize_t (*next)(int, const void *, size_t);
    ssize_t result;
    if (Fails(fd, &result)) return result;
    if (!next) *(void **)&next = dlsym(RTLD_NEXT, "write");
    return next(fd, bytes, count);
}

ssize_t pwrite(int fd, const void *bytes, size_t count, off_t offset) {
    static ssize_t (*next)(int, const void *, size_t, off_t);
    ssize_t result;
    if (Fails(fd, &result)) return result;
    if (!next) *(void **)&next = dlsym(RTLD_NEXT, "pwrite");
    return next(fd, bytes, count, offset);
}
