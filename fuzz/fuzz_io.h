// Shared by the fuzz harnesses: the tests' in-memory FltIoTable, installed in
// the calling thread's context, and a check macro that stops the run on any
// broken invariant (a finding, not a status).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/io_context.h"
#include "support/memory_io.h"

#define FUZZ_CHECK(cond)                                                           \
    do {                                                                           \
        if (!(cond)) {                                                             \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, \
                         #cond);                                                   \
            std::abort();                                                          \
        }                                                                          \
    } while (0)

namespace fuzzio {

// The fault a harness's control byte asks for: bits 5 and 6 pick one of
// three operations (3: none), bits 0 to 4 the call (0: none), bit 7 a short
// result instead of a failure.
inline void ArmFault(flttest::MemoryIo &io, const flttest::IoOp (&ops)[3], uint8_t byte) {
    const int pick = (byte >> 5) & 3;
    if (pick == 3) {
        io.Disarm();
        return;
    }
    io.Arm(flttest::IoFault{ops[pick], byte & 0x1F, (byte & 0x80) != 0});
}

// The tests' in-memory files, without the call log a fuzzer has no use for.
class Disk : public flttest::MemoryIo {
public:
    Disk() {
        FUZZ_CHECK(FltCurrentContext() != rt::FallbackContext());
        SetLogging(false);
    }
    void Put(const std::string &name, const uint8_t *data, size_t size) {
        SetFile(name, std::vector<uint8_t>(data, data + size));
    }
    const std::vector<uint8_t> *Get(const std::string &name) const {
        return HasFile(name) ? &File(name) : nullptr;
    }
};

// Touches every byte so that reads of bytes outside a buffer show under ASan.
inline uint32_t Touch(const uint8_t *p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum = sum * 31u + p[i];
    return sum;
}

}  // namespace fuzzio
