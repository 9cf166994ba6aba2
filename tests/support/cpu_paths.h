// Runs a test body on every path the processor has: its widest vectors,
// then SSE alone, then the portable code (the only path of an i686
// processor without SSE2).
#pragma once

#include <gtest/gtest.h>

#include "filter/cpu.h"

namespace flttest {

inline const char *LevelName(FltCpuLevel level) {
    switch (level) {
    case FltCpuLevel::kAvx2: return "Avx2";
    case FltCpuLevel::kSse: return "Sse";
    default: return "Portable";
    }
}

template <typename Body>
void OnEveryPath(Body body) {
    for (const FltCpuLevel level : kFltCpuEveryLevel) {
        SCOPED_TRACE(LevelName(level));
        FltCpuLimit(level);
        body();
        FltCpuLimit(FltCpuLevel::kAvx2);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace flttest
