// Runs a test body on the processor's vector paths and then on the portable
// ones (the only paths of an i686 processor without SSE2).
#pragma once

#include <gtest/gtest.h>

#include "filter/cpu.h"

namespace flttest {

template <typename Body>
void OnEveryPath(Body body) {
    for (const bool vectors : {true, false}) {
        SCOPED_TRACE(vectors ? "vector paths" : "portable paths");
        FltCpuUseVectors(vectors);
        body();
        FltCpuUseVectors(true);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace flttest
