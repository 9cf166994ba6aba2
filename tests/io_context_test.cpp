#include <gtest/gtest.h>

#include "runtime/io_context.h"

TEST(IoContext, SeekCreatesContext) {
    EXPECT_EQ(FltIoSeek(-1, 0, FLT_SEEK_BEGIN), -1);
    EXPECT_NE(FltCurrentContext(), FltFallbackContext());
}
