// Saves through the built module onto a file system that refuses the last
// bytes of the file: the module's own file operations, which may hold bytes
// back until a later call or the close, must still fail each save.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include "support/size_limit_cases.h"

namespace {

#if !defined(_WIN32)
TEST(FileSizeLimit, EverySaveWhoseLastBytesAreRefusedFails) {
    void *module = dlopen(SGIFLT_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr);
    auto save = reinterpret_cast<sizelimit::SaveFn>(dlsym(module, "fltSave"));
    ASSERT_NE(save, nullptr);
    std::random_device rd;
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("sgiflt-" + std::to_string(rd()) + "-limited.sgi"))
                                 .string();
    const std::vector<std::string> broken = sizelimit::RunAll(save, path);
    EXPECT_TRUE(broken.empty()) << broken.size() << " cases, the first: " << broken[0];
    dlclose(module);
}
#else
// No file size limit to set under Wine; the Windows file operations write
// every byte at once.
TEST(FileSizeLimit, EverySaveWhoseLastBytesAreRefusedFails) {
    GTEST_SKIP() << "needs a POSIX file size limit";
}
#endif

}  // namespace
