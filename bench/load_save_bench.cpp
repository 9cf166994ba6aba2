// Whole fltLoad and fltSave of 4096 x 4096 pictures, through an in-memory
// file table (the codec alone) and through real files (with the system's
// file calls). Figures are pixels per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "memory_disk.h"
#include "pictures.h"
#include "sgiflt.h"

namespace {

// Each benchmark takes a cached synthetic picture and has Save or Load fill in a request and hand
// it to the codec. The codec then calls back: Start, Convert and End supply the rows of a save,
// and Sink receives the rows of a load. The memory benchmarks construct a MemoryDisk before the
// first Save, so the file names resolve in its table and not in the file system. The load
// benchmarks write their input with Save before the timed loop begins.
constexpr int32_t kSide = 4096;

struct Image {
    int32_t channels;
    std::vector<uint8_t> pixels;  // top row first
};

// Empty pixels mark an entry that has not been built yet. The returned reference stays valid when
// other pictures are added, because std::map never moves its elements. A three-channel picture
// takes 4096 * 4096 * 3 = 50331648 bytes, so each is generated once and shared by the benchmarks.
const Image &PictureOf(benchpic::Kind kind, int32_t channels) {
    static std::map<std::pair<int, int32_t>, Image> cache;
    Image &image = cache[{static_cast<int>(kind), channels}];
    if (image.pixels.empty()) {
        benchpic::Picture picture(kind, kSide, kSide, channels);
        image.channels = channels;
        const size_t row = static_cast<size_t>(kSide) * static_cast<size_t>(channels);
        image.pixels.resize(row * kSide);
        for (int32_t y = 0; y < kSide; ++y) picture.Row(y, image.pixels.data() + row * static_cast<size_t>(y));
    }
    return image;
}

// The host's side of a save: rows served from memory. The job rides in the
// request's convFlags word, which all three functions receive.
struct SaveHost {
    const Image *image;
    std::vector<uint8_t> row;
};

int32_t FLT_CDECL Start(FltBitmap *, FltWord *handle, int32_t, FltWord *flags, uint8_t **rowBuffer,
                        int32_t, FltWord, FltWord, FltWord *extra) {
    // Save stored the SaveHost's address in convFlags. The row buffer handed out here still
    // belongs to that host.
    auto *host = reinterpret_cast<SaveHost *>(*flags);
    *handle = 0;
    *extra = 0;
    *rowBuffer = host->row.data();
    return FLT_SUCCESS;
}

int32_t FLT_CDECL Convert(FltBitmap *, FltWord, uint8_t *rowBuffer, int32_t j, int32_t, FltWord flags,
                          FltWord, FltWord, FltWord) {
    auto *host = reinterpret_cast<SaveHost *>(flags);
    // The host's row is sized to exactly one picture row, so its size doubles as the stride. With
    // 3 channels it is 12288 bytes, and row j = 2 starts at byte 24576.
    const size_t bytes = host->row.size();
    std::memcpy(rowBuffer, host->image->pixels.data() + bytes * static_cast<size_t>(j), bytes);
    return FLT_SUCCESS;
}

int32_t FLT_CDECL End(FltBitmap *, FltWord *, FltWord *, uint8_t **, FltWord *) { return FLT_SUCCESS; }

int32_t Save(const Image &image, const std::string &name, bool rle) {
    // The host, bitmap and request live on this stack frame, so the pointers in the request are
    // good only until fltSave returns.
    SaveHost host{&image,
                  std::vector<uint8_t>(static_cast<size_t>(kSide) * static_cast<size_t>(image.channels))};
    FltBitmap bitmap{};
    bitmap.width = kSide;
    bitmap.height = kSide;
    bitmap.bitsPerPixel = 8 * image.channels;
    FltSaveRequest request{};
    request.fileName = name.c_str();
    request.bitmap = &bitmap;
    request.bitsPerPixel = 8 * image.channels;
    request.format = rle ? FLT_FORMAT_SGI_RLE : FLT_FORMAT_SGI;
    request.convFlags = reinterpret_cast<FltWord>(&host);
    request.convStart = Start;
    request.convRow = Convert;
    request.convEnd = End;
    return fltSave(&request);
}

// Touches one byte per row, so the rows count as used.
int32_t FLT_CDECL Sink(FltWord, FltBitmap *, uint8_t *row, int32_t, int32_t, int32_t, FltWord user) {
    *reinterpret_cast<uint32_t *>(user) += row[0];
    return FLT_SUCCESS;
}

int32_t Load(const std::string &name, int32_t channels) {
    FltBitmap bitmap{};
    bitmap.width = kSide;
    bitmap.height = kSide;
    bitmap.bitsPerPixel = 8 * channels;
    uint32_t touched = 0;
    FltLoadRequest request{};
    request.fileName = name.c_str();
    request.bitmap = &bitmap;
    request.rowSink = Sink;
    request.userData = reinterpret_cast<FltWord>(&touched);
    // Sink adds into touched through userData while this call runs, so touched must outlive it.
    const int32_t status = fltLoad(&request);
    benchmark::DoNotOptimize(touched);
    // A palette left in the bitmap is freed on each call; otherwise repeated iterations would pile
    // them up. The cost falls inside the timed region.
    if (bitmap.palette) fltPaletteFree(bitmap.palette);
    return status;
}

// Arguments: picture (0 photo, 1 flat), storage (0 verbatim, 1 RLE), channels.
std::tuple<benchpic::Kind, bool, int32_t> Args(const benchmark::State &state) {
    return {state.range(0) == 0 ? benchpic::Kind::kPhoto : benchpic::Kind::kFlat, state.range(1) == 1,
            static_cast<int32_t>(state.range(2))};
}

void Describe(benchmark::State &state, size_t fileBytes) {
    // The 64-bit iteration count comes first, which keeps the product from overflowing int32_t:
    // one iteration is already 16777216 pixels.
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
    state.counters["file_MiB"] = static_cast<double>(fileBytes) / (1 << 20);
    state.SetLabel(std::string(state.range(0) == 0 ? "photo" : "flat") +
                   (state.range(1) ? " rle " : " verbatim ") + std::to_string(state.range(2)) + "ch");
}

// The load and save benchmarks pass different names, but all cases of one benchmark share a file,
// so each removes it when done.
std::string TempFile(const char *what) {
    return (std::filesystem::temp_directory_path() /
            ("sgiflt-bench-" + std::string(what) + ".sgi"))
        .string();
}

void BM_LoadMemory(benchmark::State &state) {
    auto [kind, rle, channels] = Args(state);
    benchio::MemoryDisk disk;
    // The disk above has to be installed by now, or the input would go to whatever table the
    // thread had before.
    if (Save(PictureOf(kind, channels), "in.sgi", rle) != FLT_SUCCESS) state.SkipWithError("save failed");
    for (auto _ : state)
        if (Load("in.sgi", channels) != FLT_SUCCESS) state.SkipWithError("load failed");
    Describe(state, disk.File("in.sgi").size());
}

void BM_SaveMemory(benchmark::State &state) {
    auto [kind, rle, channels] = Args(state);
    const Image &image = PictureOf(kind, channels);
    benchio::MemoryDisk disk;
    for (auto _ : state)
        if (Save(image, "out.sgi", rle) != FLT_SUCCESS) state.SkipWithError("save failed");
    Describe(state, disk.File("out.sgi").size());
}

void BM_LoadFile(benchmark::State &state) {
    auto [kind, rle, channels] = Args(state);
    const std::string name = TempFile("load");
    if (Save(PictureOf(kind, channels), name, rle) != FLT_SUCCESS) state.SkipWithError("save failed");
    for (auto _ : state)
        if (Load(name, channels) != FLT_SUCCESS) state.SkipWithError("load failed");
    // The size has to be read before the file is removed.
    Describe(state, std::filesystem::file_size(name));
    std::remove(name.c_str());
}

void BM_SaveFile(benchmark::State &state) {
    auto [kind, rle, channels] = Args(state);
    const Image &image = PictureOf(kind, channels);
    const std::string name = TempFile("save");
    for (auto _ : state) {
        // Each save creates its file: replacing the last one would add the
        // file system's cost of freeing its blocks.
        state.PauseTiming();
        // The result is ignored, since on the first iteration there may be no file to remove.
        std::remove(name.c_str());
        state.ResumeTiming();
        if (Save(image, name, rle) != FLT_SUCCESS) state.SkipWithError("save failed");
    }
    Describe(state, std::filesystem::file_size(name));
    std::remove(name.c_str());
}

void Cases(benchmark::internal::Benchmark *b) {
    b->ArgNames({"flat", "rle", "channels"});
    // Gives eight cases per benchmark. The order kind, rle, channels must match the positions that
    // Args and Describe read with state.range.
    for (int64_t kind : {0, 1})
        for (int64_t rle : {1, 0})
            for (int64_t channels : {3, 1}) b->Args({kind, rle, channels});
    // Wall-clock time also counts waiting on the file system, which CPU time would leave out.
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_LoadMemory)->Apply(Cases);
BENCHMARK(BM_SaveMemory)->Apply(Cases);
BENCHMARK(BM_LoadFile)->Apply(Cases);
BENCHMARK(BM_SaveFile)->Apply(Cases);

}  // namespace
