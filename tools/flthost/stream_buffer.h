// A stdio stream buffer of our own size instead of the C library's choice
// (often 4 KiB: several system calls per row of a large image), aligned to a
// page: the kernel's copy between the page cache and a buffer that starts a
// few bytes past a page boundary runs about three times slower on some
// processors (AMD Zen 3), and heap blocks of this size start 16 bytes past one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

constexpr size_t kStreamPage = 4096;

// The page-aligned start of `storage`, which holds size + kStreamPage bytes.
inline char *PageAligned(char *storage) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(storage);
    return storage + (kStreamPage - at % kStreamPage) % kStreamPage;
}

class StreamBuffer {
public:
    // Before any other operation on `stream`. Without memory the stream
    // keeps the C library's buffer.
    void Install(FILE *stream, size_t size) {
        storage_.reset(new (std::nothrow) char[size + kStreamPage]);
        if (storage_) std::setvbuf(stream, PageAligned(storage_.get()), _IOFBF, size);
    }

private:
    std::unique_ptr<char[]> storage_;
};
