// A lean in-memory FltIoTable for the benchmarks: no call log and no fault
// switch, so the figures are the codec's own. Installing it swaps the
// calling thread's table; the destructor puts the old one back.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "runtime/io_context.h"

namespace benchio {

// Keeps named byte vectors and serves the codec's file calls from them. The constructor passes its
// own address as the table's user word, and the static callbacks turn it back into the object,
// which is why copying is disabled. Files outlive their handles, so a benchmark can save, load and
// then measure the same name. Construction and destruction must happen on one thread, and nested
// disks must end in reverse order.
class MemoryDisk {
public:
    MemoryDisk() {
        FltThreadContext *context = FltCurrentContext();
        saved_ = context->io;
        context->io = FltIoTable{Open, Read, Write, Seek, Close, reinterpret_cast<FltWord>(this)};
    }
    ~MemoryDisk() { FltCurrentContext()->io = saved_; }
    MemoryDisk(const MemoryDisk &) = delete;
    MemoryDisk &operator=(const MemoryDisk &) = delete;

    // An unknown name creates an empty file rather than failing.
    std::vector<uint8_t> &File(const std::string &name) { return files_[name]; }

private:
    struct Handle {
        // Points into files_, whose map nodes stay put when other files are added.
        std::vector<uint8_t> *bytes;
        size_t pos;
    };
    static MemoryDisk &Self(FltWord user) { return *reinterpret_cast<MemoryDisk *>(user); }

    static int32_t Open(const char *name, int32_t mode, int32_t, FltWord user) {
        MemoryDisk &self = Self(user);
        auto found = self.files_.find(name);
        if (found == self.files_.end()) {
            if (!(mode & FLT_IO_CREATE)) return -1;
            found = self.files_.emplace(name, std::vector<uint8_t>()).first;
        }
        // Keeps the capacity: repeated saves of one picture never reallocate.
        if (mode & FLT_IO_TRUNC) found->second.clear();
        // The handle is the index of the new entry, so open entries must never shift.
        self.handles_.push_back(Handle{&found->second, 0});
        return static_cast<int32_t>(self.handles_.size() - 1);
    }
    static int32_t Read(int32_t h, void *buffer, uint32_t count, FltWord user) {
        Handle &handle = Self(user).handles_[static_cast<size_t>(h)];
        const size_t size = handle.bytes->size();
        // At or past the end this reads 0 bytes; without that test the unsigned subtraction would
        // wrap. With size 10, position 8 and count 4, it reads 2.
        const size_t n = handle.pos >= size ? 0 : std::min<size_t>(count, size - handle.pos);
        if (n != 0) std::memcpy(buffer, handle.bytes->data() + handle.pos, n);
        handle.pos += n;
        return static_cast<int32_t>(n);
    }
    static int32_t Write(int32_t h, const void *buffer, uint32_t count, FltWord user) {
        Handle &handle = Self(user).handles_[static_cast<size_t>(h)];
        std::vector<uint8_t> &bytes = *handle.bytes;
        if (count == 0) {
            bytes.resize(handle.pos);  // a zero-length write truncates there
            return 0;
        }
        // A write beyond the end first fills the gap with zeros.
        if (bytes.size() < handle.pos + count) bytes.resize(handle.pos + count);
        std::memcpy(bytes.data() + handle.pos, buffer, count);
        handle.pos += count;
        return static_cast<int32_t>(count);
    }
    static int32_t Seek(int32_t h, int32_t offset, int32_t origin, FltWord user) {
        Handle &handle = Self(user).handles_[static_cast<size_t>(h)];
        int64_t base = origin == FLT_SEEK_BEGIN     ? 0
                       : origin == FLT_SEEK_CURRENT ? static_cast<int64_t>(handle.pos)
                                                    : static_cast<int64_t>(handle.bytes->size());
        // Only positions before the start are refused; seeking past the end is allowed.
        if (base + offset < 0) return -1;
        handle.pos = static_cast<size_t>(base + offset);
        return static_cast<int32_t>(handle.pos);
    }
    static int32_t Close(int32_t h, FltWord user) {
        // Closing handle 0 while 1 is open only clears its entry; closing 1 then drops both.
        MemoryDisk &self = Self(user);
        // Handles are small indices; the list is cut back once all are closed.
        self.handles_[static_cast<size_t>(h)].bytes = nullptr;
        while (!self.handles_.empty() && self.handles_.back().bytes == nullptr) self.handles_.pop_back();
        return 0;
    }

    FltIoTable saved_{};
    std::map<std::string, std::vector<uint8_t>> files_;
    std::vector<Handle> handles_;
};

}  // namespace benchio
