// The per-call cost of the default file operations, as the loader makes
// them: a positioning and a read of one channel row at a time, down a plane
// of a real file small enough to stay in the layer's windows (so that the
// figure is the path itself, not the kernel's copy), and a positioning
// alone. Nanoseconds per call.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/io.h"

namespace {

constexpr int32_t kPlane = 512 * 1024;

const std::string &ModelFile() {
    static const std::string path = [] {
        const std::string p = (std::filesystem::temp_directory_path() / "sgiflt-io-bench.sgi").string();
        std::vector<unsigned char> bytes(kPlane);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7);
        std::FILE *f = std::fopen(p.c_str(), "wb");
        if (f != nullptr) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
        return p;
    }();
    return path;
}

int32_t OpenAsLoader() { return FltIoOpen(ModelFile().c_str(), FLT_IO_BINARY | FLT_IO_RDONLY, FLT_IO_PERM_READ); }

// Rows from the top of the plane down, as the loader reads them.
void BM_SeekAndReadRow(benchmark::State &state) {
    const int32_t h = OpenAsLoader();
    if (h < 0) return state.SkipWithError("cannot open the model file");
    const int32_t n = static_cast<int32_t>(state.range(0));
    std::vector<unsigned char> row(static_cast<size_t>(n));
    const int32_t rows = kPlane / n;
    int32_t y = rows - 1;
    for (auto _ : state) {
        FltIoSeek(h, y * n, FLT_SEEK_BEGIN);
        benchmark::DoNotOptimize(FltIoRead(h, row.data(), static_cast<uint32_t>(n)));
        y = y == 0 ? rows - 1 : y - 1;
    }
    FltIoClose(h);
    state.SetItemsProcessed(state.iterations() * 2);  // two calls each
}
BENCHMARK(BM_SeekAndReadRow)->Arg(100)->Arg(4096);

void BM_Seek(benchmark::State &state) {
    const int32_t h = OpenAsLoader();
    if (h < 0) return state.SkipWithError("cannot open the model file");
    int32_t at = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(FltIoSeek(h, at, FLT_SEEK_BEGIN));
        at = (at + 4096) % kPlane;
    }
    FltIoClose(h);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Seek);

}  // namespace
