// Where there is no DllMain call from the platform's loader, the shared
// library's constructor and destructor play process attach and detach.
#include "platform/platform.h"

namespace {
constexpr uint32_t kProcessAttach = 1;
constexpr uint32_t kProcessDetach = 0;

__attribute__((constructor)) void LibraryAttach() { DllMain(nullptr, kProcessAttach, nullptr); }
__attribute__((destructor)) void LibraryDetach() { DllMain(nullptr, kProcessDetach, nullptr); }
}  // namespace
