/*
 * Turns status codes into names and sentences by searching one constant table, and errno values
 * into text. StatusMeaning and DescribeStatus go through Find, which also weighs the operation the
 * code came from, while StatusName looks at the code alone. A code without an entry still gives a
 * usable message, built from the operation and the number. Only the errno text needs a lock, since
 * the table never changes.
 */
#include "status_text.h"

#include <cstring>
#include <mutex>

#include "host_os.h"
#include "sgiflt.h"

namespace {

// The strings are literals, so pointers taken from an entry stay valid for the whole run.
struct StatusText {
    int32_t code;
    const char *name;
    const char *meaning;
};

// Keep in step with the status table in docs/hosts.md.
constexpr StatusText kStatusTexts[] = {
    {FLT_SUCCESS, "FLT_SUCCESS", "done"},
    {FLT_INFO_SHORT_HEADER, "FLT_INFO_SHORT_HEADER",
     "not an SGI image: shorter than the 512-byte header"},
    {FLT_ERR_NO_MEMORY, "FLT_ERR_NO_MEMORY",
     "out of memory, or the header gives sizes that no buffer can hold"},
    {FLT_ERR_FILE_WRITE, "FLT_ERR_FILE_WRITE", "write failed"},
    {FLT_ERR_FILE_READ, "FLT_ERR_FILE_READ", "read failed: the file is truncated or damaged"},
    {FLT_ERR_NO_FILENAME, "FLT_ERR_NO_FILENAME", "no file name given"},
    {FLT_ERR_FILE_FORMAT, "FLT_ERR_FILE_FORMAT", "not an SGI image the module accepts"},
    {FLT_ERR_FILE_OPEN, "FLT_ERR_FILE_OPEN", "cannot open the file"},
    {FLT_ERR_FILE_CREATE, "FLT_ERR_FILE_CREATE", "cannot create the file"},
    {FLT_ERR_BITS_PER_PIXEL, "FLT_ERR_BITS_PER_PIXEL",
     "unsupported depth: only 8, 24 and 32 bits per pixel load and save (files of 2 or of 5 "
     "or more channels load at one of them)"},
    {FLT_ERR_HOTKEY_NOT_SET, "FLT_ERR_HOTKEY_NOT_SET", "no hot key to remove"},
    {FLT_ERR_HOTKEY_WINDOW, "FLT_ERR_HOTKEY_WINDOW", "cannot create the hot-key window"},
    {FLTHOST_ERR_OUTPUT, "FLTHOST_ERR_OUTPUT", "writing the output failed"},
    {FLTHOST_ERR_INPUT, "FLTHOST_ERR_INPUT", "reading the input image failed"},
    {FLTHOST_ERR_ROW_ORDER, "FLTHOST_ERR_ROW_ORDER",
     "the image changed while it was being read"},
    {FLTHOST_ERR_STOPPED, "FLTHOST_ERR_STOPPED", "cut short; nothing was written"},
};

// Null means the code has no meaning for this operation, and both callers then fall back to
// general wording.
const StatusText *Find(int32_t code, const char *operation) {
    // Only fltInfo gives 0 a meaning; from the others it is a callback's value.
    if (code == FLT_INFO_SHORT_HEADER && std::strcmp(operation, "fltInfo") != 0) return nullptr;
    for (const StatusText &text : kStatusTexts)
        if (text.code == code) return &text;
    return nullptr;
}

}  // namespace

// Knows no operation, so 0 gives "FLT_INFO_SHORT_HEADER" even when it came from fltLoad.
const char *StatusName(int32_t code) {
    for (const StatusText &text : kStatusTexts)
        if (text.code == code) return text.name;
    return nullptr;
}

std::string StatusMeaning(int32_t code, const char *operation) {
    if (const StatusText *text = Find(code, operation)) return text->meaning;
    return std::string("unexpected status from ") + operation;
}

// FLTHOST_ERR_OUTPUT from fltSave reads "writing the output failed (FLTHOST_ERR_OUTPUT)"; 0 from
// fltLoad reads "unexpected status from fltLoad (status 0)".
std::string DescribeStatus(int32_t code, const char *operation) {
    const StatusText *text = Find(code, operation);
    std::string out = StatusMeaning(code, operation);
    if (text)
        out += std::string(" (") + text->name + ")";
    else
        out += " (status " + std::to_string(code) + ")";
    return out;
}

std::string hostos::ErrnoText(int error) {
    // strerror's buffer is shared; convert runs many files at once.
    static std::mutex lock;
    std::lock_guard<std::mutex> hold(lock);
    // The returned string is built before hold is released, so the shared buffer is copied under
    // the lock. Callers of strerror elsewhere are not covered by it.
    return std::strerror(error);
}
