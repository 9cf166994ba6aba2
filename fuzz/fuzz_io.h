// Shared by the fuzz harnesses: a lean in-memory FltIoTable installed in the
// calling thread's context, with one optional fault, and a check macro that
// stops the run on any broken invariant (a finding, not a status).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/io_context.h"

#define FUZZ_CHECK(cond)                                                           \
    do {                                                                           \
        if (!(cond)) {                                                             \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, \
                         #cond);                                                   \
            std::abort();                                                          \
        }                                                                          \
    } while (0)

namespace fuzzio {

enum class Op { kNone, kRead, kWrite, kSeek, kOpen };

// Files by name, handles by index. Cheaper than the test suite's MemoryIo
// (no call log), so a fuzzer spends its time in the codec.
class Disk {
public:
    Disk() {
        FltThreadContext *context = FltCurrentContext();
        FUZZ_CHECK(context != FltFallbackContext());
        saved_ = context->io;
        context->io = FltIoTable{Open, Read, Write, Seek, Close, reinterpret_cast<FltWord>(this)};
    }
    ~Disk() { FltCurrentContext()->io = saved_; }
    Disk(const Disk &) = delete;
    Disk &operator=(const Disk &) = delete;

    void Put(const std::string &name, const uint8_t *data, size_t size) {
        File(name, true)->bytes.assign(data, data + size);
    }
    const std::vector<uint8_t> *Get(const std::string &name) {
        FileRec *f = File(name, false);
        return f != nullptr ? &f->bytes : nullptr;
    }

    // The nth call (1 = first) of `op` from now fails, or with `shortResult`
    // returns half the count (reads, writes) or lands one byte off (seeks).
    void Fault(Op op, long nth, bool shortResult) {
        faultOp_ = op;
        faultNth_ = nth;
        faultShort_ = shortResult;
        for (long &c : calls_) c = 0;
    }

    // A handle the host opened itself, as before fltInfo; not counted.
    int32_t HostOpen(const std::string &name) {
        FileRec *f = File(name, false);
        if (f == nullptr) return -1;
        handles_.push_back(Handle{static_cast<size_t>(f - files_.data()), 0, true, true});
        return static_cast<int32_t>(handles_.size() - 1);
    }

    long OpenHandles() const {
        long n = 0;
        for (const Handle &h : handles_) n += h.open && !h.host;
        return n;
    }
    long BadCloses() const { return badCloses_; }

private:
    struct FileRec {
        std::string name;
        std::vector<uint8_t> bytes;
    };
    struct Handle {
        size_t file;
        int64_t pos;
        bool open;
        bool host;
    };

    FileRec *File(const std::string &name, bool create) {
        for (FileRec &f : files_)
            if (f.name == name) return &f;
        if (!create) return nullptr;
        files_.push_back(FileRec{name, {}});
        return &files_.back();
    }
    static Disk &Self(FltWord user) { return *reinterpret_cast<Disk *>(user); }
    // Counts the call; true when this one is the armed fault.
    bool Trip(Op op) {
        long &c = calls_[static_cast<int>(op)];
        return faultOp_ == op && ++c == faultNth_;
    }
    Handle *Live(int32_t h) {
        if (h < 0 || static_cast<size_t>(h) >= handles_.size() || !handles_[h].open) return nullptr;
        return &handles_[h];
    }

    static int32_t Open(const char *name, int32_t mode, int32_t, FltWord user) {
        Disk &d = Self(user);
        if (d.Trip(Op::kOpen) || name == nullptr) return -1;
        FileRec *f = d.File(name, (mode & FLT_IO_CREATE) != 0);
        if (f == nullptr) return -1;
        if (mode & (FLT_IO_CREATE | FLT_IO_TRUNC)) f->bytes.clear();
        d.handles_.push_back(Handle{static_cast<size_t>(f - d.files_.data()), 0, true, false});
        return static_cast<int32_t>(d.handles_.size() - 1);
    }
    static int32_t Read(int32_t h, void *buf, uint32_t count, FltWord user) {
        Disk &d = Self(user);
        const bool trip = d.Trip(Op::kRead);
        Handle *hd = d.Live(h);
        if (hd == nullptr || (trip && !d.faultShort_)) return -1;
        const std::vector<uint8_t> &bytes = d.files_[hd->file].bytes;
        const int64_t size = static_cast<int64_t>(bytes.size());
        const int64_t avail = hd->pos < size ? size - hd->pos : 0;
        const int64_t want = trip ? count / 2 : count;
        const int64_t n = want < avail ? want : avail;
        if (n > 0) std::memcpy(buf, bytes.data() + hd->pos, static_cast<size_t>(n));
        hd->pos += n;
        return static_cast<int32_t>(n);
    }
    static int32_t Write(int32_t h, const void *buf, uint32_t count, FltWord user) {
        Disk &d = Self(user);
        const bool trip = d.Trip(Op::kWrite);
        Handle *hd = d.Live(h);
        if (hd == nullptr || (trip && !d.faultShort_)) return -1;
        std::vector<uint8_t> &bytes = d.files_[hd->file].bytes;
        if (count == 0) {  // truncation at the position
            bytes.resize(static_cast<size_t>(hd->pos));
            return 0;
        }
        const uint32_t n = trip ? count / 2 : count;
        const size_t end = static_cast<size_t>(hd->pos) + n;
        if (bytes.size() < end) bytes.resize(end);
        if (n > 0) std::memcpy(bytes.data() + hd->pos, buf, n);
        hd->pos += n;
        return static_cast<int32_t>(n);
    }
    static int32_t Seek(int32_t h, int32_t off, int32_t origin, FltWord user) {
        Disk &d = Self(user);
        const bool trip = d.Trip(Op::kSeek);
        Handle *hd = d.Live(h);
        if (hd == nullptr || (trip && !d.faultShort_)) return -1;
        int64_t base = static_cast<int64_t>(d.files_[hd->file].bytes.size());
        if (origin == FLT_SEEK_BEGIN) base = 0;
        if (origin == FLT_SEEK_CURRENT) base = hd->pos;
        int64_t pos = base + off;
        if (pos < 0 || pos > INT32_MAX) return -1;
        if (trip) ++pos;
        hd->pos = pos;
        return static_cast<int32_t>(pos);
    }
    static int32_t Close(int32_t h, FltWord user) {
        Disk &d = Self(user);
        Handle *hd = d.Live(h);
        if (hd == nullptr || hd->host) {
            ++d.badCloses_;
            return -1;
        }
        hd->open = false;
        return 0;
    }

    FltIoTable saved_{};
    std::vector<FileRec> files_;
    std::vector<Handle> handles_;
    Op faultOp_ = Op::kNone;
    long faultNth_ = 0;
    bool faultShort_ = false;
    long calls_[5] = {};
    long badCloses_ = 0;
};

// Touches every byte so that reads of bytes outside a buffer show under ASan.
inline uint32_t Touch(const uint8_t *p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum = sum * 31u + p[i];
    return sum;
}

}  // namespace fuzzio
