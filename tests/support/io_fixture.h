// What the tests of the five file operations share: the two requests the
// codec makes, the module's end of life as the loader brings it, and a
// fixture base with a folder of its own. The runtime's dispatch
// (IoContextTest, tests/runtime/io_context_test.cpp) and the platform's
// files (FileLayerTest, tests/platform/file_layer_test.cpp) build on it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/hotkey.h"
#include "runtime/io_context.h"

namespace flttest {
namespace io {

namespace fs = std::filesystem;

// The two requests the codec makes.
constexpr int32_t kLoaderMode = FLT_IO_BINARY | FLT_IO_RDONLY;
constexpr int32_t kLoaderShare = FLT_IO_PERM_READ;
constexpr int32_t kSaverMode = FLT_IO_BINARY | FLT_IO_TRUNC | FLT_IO_CREATE | FLT_IO_RDWR;
constexpr int32_t kSaverShare = FLT_IO_PERM_WRITE;

inline bool ClassRegistered() {
    return plat::IsWindowClassRegistered(FLT_HOTKEY_CLASS, plat::MainModuleInstance());
}

// Ends the module's life as the loader would, destroying every context.
inline void DetachModule() {
    DllMain(nullptr, 1, nullptr);
    DllMain(nullptr, 0, nullptr);
}

inline void OnOtherThread(const std::function<void()> &job) { std::thread(job).join(); }

class IoFixture : public ::testing::Test {
protected:
    void SetUp() override {
        DetachModule();
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("sgiflt-io-" + std::to_string(rd()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        plat::HeapFailNth(0);
        DetachModule();  // closes nothing: every test closes its handles
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(dir_, ec))
            fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }

    std::string Path(const char *name) const { return (dir_ / name).string(); }

    std::string MakeFile(const char *name, size_t size) const {
        const std::string p = Path(name);
        std::ofstream out(p, std::ios::binary);
        for (size_t i = 0; i < size; ++i) out.put(static_cast<char>(i));
        return p;
    }

    // A file of `size` bytes drawn from `random` at `p`; returns the bytes.
    static std::vector<uint8_t> MakeModelFile(const std::string &p, size_t size,
                                              std::mt19937 &random) {
        std::vector<uint8_t> model(size);
        for (uint8_t &b : model) b = static_cast<uint8_t>(random());
        std::ofstream out(p, std::ios::binary);
        out.write(reinterpret_cast<const char *>(model.data()),
                  static_cast<std::streamsize>(model.size()));
        return model;
    }

    fs::path dir_;
};

}  // namespace io
}  // namespace flttest
