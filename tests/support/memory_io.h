// The one in-memory FltIoTable of the tests and the fuzz harnesses: files
// live in a map, and any call can be made to fail or come back short.
// Installing it swaps the calling thread's context table (IoTableSwap,
// which any test's own table uses too); the destructor puts the old one
// back. Fuzzers turn the call log off, so that a run spends its time in the
// codec.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "runtime/io_context.h"

namespace flttest {

enum class IoOp { kOpen, kRead, kWrite, kSeek, kClose };

struct IoFault {
    IoOp op = IoOp::kRead;
    long nth = 0;          // 1 = the first call of `op` after Arm(); 0 = never
    bool shortResult = false;  // read/write: return count/2 (0 for count 1)
                               // instead of -1; seek: land one byte off
};

// Puts `table` into the calling thread's context until destroyed, then the
// old table back: a failed ASSERT in between cannot leave it swapped for
// the tests that follow.
class IoTableSwap {
public:
    explicit IoTableSwap(const FltIoTable &table);
    ~IoTableSwap();
    IoTableSwap(const IoTableSwap &) = delete;
    IoTableSwap &operator=(const IoTableSwap &) = delete;

private:
    FltIoTable saved_;
};

class MemoryIo {
public:
    MemoryIo();   // installs into the calling thread's context
    ~MemoryIo();  // restores the previous table
    MemoryIo(const MemoryIo &) = delete;
    MemoryIo &operator=(const MemoryIo &) = delete;

    void SetFile(const std::string &name, std::vector<uint8_t> bytes);
    bool HasFile(const std::string &name) const;
    const std::vector<uint8_t> &File(const std::string &name) const;

    // Opens a file directly (as a host would before fltInfo); -1 if missing.
    // Not a table call: not counted, not logged, not in OpenHandles().
    int32_t OpenForHost(const std::string &name);

    void Arm(const IoFault &fault);  // resets the per-op call counters
    void Disarm();

    // Counters since construction.
    long Calls(IoOp op) const;
    long OpenHandles() const;   // opened and not yet closed
    // Closes of a handle already closed, unknown, or the host's own (which
    // the module must never close: the handle stays open).
    long DoubleCloses() const;
    // Every call in order, e.g. "open f 32768 256", "seek 3 0 0", "read 3 512".
    const std::vector<std::string> &Log() const { return log_; }
    void ClearLog() { log_.clear(); }
    void SetLogging(bool on) { logging_ = on; }

private:
    struct Handle {
        std::string name;
        std::vector<uint8_t> *bytes = nullptr;  // the file's node: stable in the map
        int64_t pos = 0;
        bool open = true;
        bool host = false;  // from OpenForHost
    };
    static int32_t Open(const char *name, int32_t mode, int32_t share, FltWord user);
    static int32_t Read(int32_t h, void *buf, uint32_t count, FltWord user);
    static int32_t Write(int32_t h, const void *buf, uint32_t count, FltWord user);
    static int32_t Seek(int32_t h, int32_t off, int32_t origin, FltWord user);
    static int32_t Close(int32_t h, FltWord user);
    bool Trip(IoOp op);
    void Note(std::string line);
    Handle *Live(int32_t h);  // null for an unknown or closed handle

    IoTableSwap swap_;
    std::map<std::string, std::vector<uint8_t>> files_;
    std::vector<Handle> handles_;  // handle = index
    IoFault fault_{};
    long sinceArm_[5] = {};
    long calls_[5] = {};
    long doubleCloses_ = 0;
    std::vector<std::string> log_;
    bool logging_ = true;
};

}  // namespace flttest
