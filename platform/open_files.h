// The table's record of one handle this layer opened (platform/open_files.cpp):
// found in its bucket, it counts the handle's users, serialises its
// operations and keeps its position and caches (platform/buffered_file.h)
// over the system's calls (platform/system_file.h).
#pragma once

#include <cstdint>

#include "platform/buffered_file.h"
#include "platform/platform.h"
#include "platform/system_file.h"

namespace plat {

// Listed in its bucket while open.
struct OpenRecord {
    OpenRecord *next;  // in the bucket: changed under the table and bucket locks
    int32_t handle;
    volatile int32_t refs;  // the table's own while listed, plus one per caller
                            // that waits for `lock`
    uint32_t access;
    uint32_t share;
    sys::FileId id;
    bool regular;
    sys::Lock lock;  // serialises the handle's operations
    bool closed;     // under `lock`: a caller that waited finds the handle gone
    BufferedFile file;
};

}  // namespace plat
