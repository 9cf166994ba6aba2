// Runs a test body on every path the processor has: its widest vectors,
// then SSE alone, then the portable code (the only path of an i686
// processor without SSE2).
#pragma once

#include <gtest/gtest.h>

#include "filter/cpu.h"

namespace flttest {

inline const char *LevelName(sgi::CpuLevel level) {
    switch (level) {
    case sgi::CpuLevel::kAvx2: return "Avx2";
    case sgi::CpuLevel::kSse: return "Sse";
    default: return "Portable";
    }
}

template <typename Body>
void OnEveryPath(Body body) {
    for (const sgi::CpuLevel level : sgi::kCpuEveryLevel) {
        SCOPED_TRACE(LevelName(level));
        sgi::CpuLimit(level);
        body();
        sgi::CpuLimit(sgi::CpuLevel::kAvx2);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace flttest
