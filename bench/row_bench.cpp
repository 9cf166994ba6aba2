// The codec's row functions on rows of 4096 samples, on both builds (the
// win32 one under Wine) and on each processor path the build has:
//   row_bench                       ns per row, one line per function and path
//   row_bench count WORK PATH       WORK once over its rows, for callgrind
//                                   (bench/rows.sh counts inside RunWork)
// WORK names a function and its rows ("decode photo", "pack noise",
// "interleave-three", "load-row photo", ...; row_bench list prints them);
// PATH is avx2, sse or portable. Times are the median of kTrials passes
// over the rows, the paths taking turns pass by pass so that the machine's
// drift falls on all of them alike.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "filter/channels.h"
#include "filter/cpu.h"
#include "filter/rle.h"
#include "pictures.h"

namespace {

constexpr int32_t kWidth = 4096;
// More rows than a branch predictor learns: 64 photo rows cycled packed in
// half the time each row of the whole picture takes.
constexpr int kRows = 1024;
constexpr int kTrials = 15;
// The channel functions see few rows, in cache as a loader's just-decoded
// rows and a saver's just-converted row are.
constexpr size_t kCached = 8;

using Row = std::vector<uint8_t>;

enum Content { kNoise, kPhoto, kFlat, kMixed };
const char *const kContentName[] = {"noise", "photo", "flat", "mixed"};

// n channel rows of each of kRows pixel rows of one picture (photo, flat),
// or n planes of generated rows (noise, mixed).
std::vector<std::vector<Row>> MakePlanes(Content content, int n) {
    std::vector<std::vector<Row>> planes(static_cast<size_t>(n), std::vector<Row>(kRows, Row(kWidth)));
    if (content == kPhoto || content == kFlat) {
        // Rows from the whole of the 4096-row picture, evenly spaced.
        benchpic::Picture picture(content == kPhoto ? benchpic::Kind::kPhoto : benchpic::Kind::kFlat,
                                  kWidth, 4096, n);
        const int step = 4096 / kRows;
        Row pixels(static_cast<size_t>(kWidth) * static_cast<size_t>(n));
        for (size_t r = 0; r < kRows; ++r) {
            picture.Row(static_cast<int32_t>(r) * step + step / 2, pixels.data());
            for (size_t x = 0; x < kWidth; ++x)
                for (size_t c = 0; c < static_cast<size_t>(n); ++c) planes[c][r][x] = pixels[x * static_cast<size_t>(n) + c];
        }
        return planes;
    }
    benchpic::Rng rng(0xB16B00B5u + static_cast<uint32_t>(content));
    for (std::vector<Row> &rows : planes) {
        for (Row &row : rows) {
            if (content == kNoise) {
                for (uint8_t &s : row) s = static_cast<uint8_t>(rng.Next());
                continue;
            }
            // Runs of 1 to 40 equal samples and noise stretches of 1 to 40,
            // alternating: both packet kinds, in unpredictable lengths.
            for (int32_t x = 0; x < kWidth;) {
                const int32_t run = 1 + static_cast<int32_t>(rng.Next() % 40);
                const uint8_t v = static_cast<uint8_t>(rng.Next());
                for (int32_t k = 0; k < run && x < kWidth; ++k) row[static_cast<size_t>(x++)] = v;
                const int32_t noise = 1 + static_cast<int32_t>(rng.Next() % 40);
                for (int32_t k = 0; k < noise && x < kWidth; ++k)
                    row[static_cast<size_t>(x++)] = static_cast<uint8_t>(rng.Next());
            }
        }
    }
    return planes;
}

std::vector<Row> MakeRows(Content content) { return MakePlanes(content, 1)[0]; }

// Each row packed by the module's encoder and ended with the 0 count byte a
// file's rows carry.
std::vector<Row> PackRows(const std::vector<Row> &rows) {
    std::vector<Row> packed;
    for (const Row &row : rows) {
        Row p(static_cast<size_t>(sgi::RleMaxPacked(kWidth)) + 1);
        const int32_t n = FltPackRleRow(row.data(), kWidth, p.data());
        p[static_cast<size_t>(n)] = 0;
        p.resize(static_cast<size_t>(n) + 1);
        packed.push_back(p);
    }
    return packed;
}

// Pixel rows of n channels, channel c of row r from planes[c][r].
std::vector<Row> Interleaved(const std::vector<std::vector<Row>> &planes) {
    const size_t n = planes.size();
    std::vector<Row> pixels(kRows, Row(static_cast<size_t>(kWidth) * n));
    for (size_t r = 0; r < kRows; ++r)
        for (size_t x = 0; x < kWidth; ++x)
            for (size_t c = 0; c < n; ++c) pixels[r][x * n + c] = planes[c][r][x];
    return pixels;
}

// One row's work; returns something of the result so it stays alive.
using Work = std::function<unsigned(size_t row)>;

struct Job {
    std::string name;  // "decode photo"
    bool ownAvx2;      // false: the AVX2 path runs the SSE body again
    int samples;       // samples a row's work handles
    Work work;
};

// The jobs with the data they own; made only for the job asked for, since
// callgrind counts the setup too slowly to make every one.
struct Jobs {
    std::vector<Job> list;
    std::deque<std::vector<Row>> keep;  // stays where it is as it grows

    explicit Jobs(const std::string &only) {
        // Room for a pixel row, two more channel rows and a packed row.
        scratch_.resize(static_cast<size_t>(sgi::RleMaxPacked(kWidth)) * 8);
        const auto wanted = [&](const std::string &name) { return only.empty() || only == name; };
        for (int c = kNoise; c <= kMixed; ++c) {
            const std::string kind = kContentName[c];
            if (wanted("decode " + kind)) {
                const std::vector<Row> &packed = Keep(PackRows(MakeRows(static_cast<Content>(c))));
                Add("decode " + kind, true, kWidth, [this, &packed](size_t r) {
                    return static_cast<unsigned>(FltRleDecodeRow(
                        packed[r].data(), static_cast<int32_t>(packed[r].size()), scratch_.data(), kWidth));
                });
            }
            if (wanted("pack " + kind)) {
                const std::vector<Row> &rows = Keep(MakeRows(static_cast<Content>(c)));
                Add("pack " + kind, true, kWidth, [this, &rows](size_t r) {
                    return static_cast<unsigned>(FltPackRleRow(rows[r].data(), kWidth, scratch_.data()));
                });
            }
        }
        // Channel rows as a loader has them just decoded: photo planes.
        const bool channels = wanted("interleave-three") || wanted("interleave-four") ||
                              wanted("extract 3") || wanted("extract 4");
        if (channels) {
            std::vector<std::vector<Row>> planes = MakePlanes(kPhoto, 4);
            const std::vector<Row> &rgb = Keep(Interleaved({planes[0], planes[1], planes[2]}));
            const std::vector<Row> &rgba = Keep(Interleaved(planes));
            std::vector<const std::vector<Row> *> q;
            for (auto &p : planes) q.push_back(&Keep(std::move(p)));
            Add("interleave-three", true, 3 * kWidth, [this, q](size_t r) {
                r %= kCached;
                sgi::InterleaveThree((*q[0])[r].data(), (*q[1])[r].data(), (*q[2])[r].data(), kWidth,
                                     scratch_.data());
                return unsigned{scratch_[r]};
            });
            Add("interleave-four", true, 4 * kWidth, [this, q](size_t r) {
                r %= kCached;
                const uint8_t *rows[4] = {(*q[0])[r].data(), (*q[1])[r].data(), (*q[2])[r].data(),
                                          (*q[3])[r].data()};
                sgi::InterleaveFour(rows, kWidth, scratch_.data());
                return unsigned{scratch_[r]};
            });
            for (int32_t n : {3, 4}) {
                const std::vector<Row> &pixels = n == 3 ? rgb : rgba;
                Add("extract " + std::to_string(n), false, n * kWidth, [this, &pixels, n](size_t r) {
                    r %= kCached;
                    unsigned sum = 0;
                    for (int32_t c = 0; c < n; ++c) {
                        sgi::ExtractChannel(pixels[r].data(), kWidth, n, c, scratch_.data());
                        sum += scratch_[r];
                    }
                    return sum;
                });
            }
        }
        // The codec's whole per-row path of an RGB photo: a load row is three
        // decodes into the pixel row (the first staged in its last third)
        // and the interleave; a save row is three extracts and three packs.
        for (const char *kind : {"photo", "noise"}) {
            const Content content = std::strcmp(kind, "photo") == 0 ? kPhoto : kNoise;
            const std::string load = std::string("load-row ") + kind, save = std::string("save-row ") + kind;
            if (!wanted(load) && !wanted(save)) continue;
            const std::vector<std::vector<Row>> planes = MakePlanes(content, 3);
            const std::vector<Row> &pixels = Keep(Interleaved(planes));
            std::vector<const std::vector<Row> *> packed;
            for (auto &p : planes) packed.push_back(&Keep(PackRows(p)));
            Add(load, true, 3 * kWidth, [this, packed](size_t r) {
                uint8_t *const first = scratch_.data() + 2 * kWidth;
                uint8_t *const second = scratch_.data() + 4 * kWidth, *const third = second + kWidth;
                uint8_t *const into[3] = {first, second, third};
                for (int c = 0; c < 3; ++c) {
                    const Row &p = (*packed[static_cast<size_t>(c)])[r];
                    FltRleDecodeRow(p.data(), static_cast<int32_t>(p.size()), into[c], kWidth);
                }
                sgi::InterleaveThree(first, second, third, kWidth, scratch_.data());
                return unsigned{scratch_[r]};
            });
            Add(save, true, 3 * kWidth, [this, &pixels](size_t r) {
                unsigned sum = 0;
                uint8_t *const plane = scratch_.data() + 3 * sgi::RleMaxPacked(kWidth);
                for (int32_t c = 0; c < 3; ++c) {
                    sgi::ExtractChannel(pixels[r].data(), kWidth, 3, c, plane);
                    sum += static_cast<unsigned>(FltPackRleRow(plane, kWidth, scratch_.data()));
                }
                return sum;
            });
        }
    }

private:
    Row scratch_;

    const std::vector<Row> &Keep(std::vector<Row> rows) {
        keep.push_back(std::move(rows));
        return keep.back();
    }
    void Add(std::string name, bool ownAvx2, int samples, Work work) {
        list.push_back(Job{std::move(name), ownAvx2, samples, std::move(work)});
    }
};

volatile unsigned gSink;  // keeps the results alive

const char *const kPathName[] = {"avx2", "sse", "portable"};

// Callgrind counts inside this function alone (--toggle-collect).
extern "C" __attribute__((noinline)) unsigned RunWork(const Work *work) {
    unsigned sum = 0;
    for (size_t r = 0; r < kRows; ++r) sum += (*work)(r);
    return sum;
}

double NsPerRow(const Work &work) {
    const auto start = std::chrono::steady_clock::now();
    gSink = gSink + RunWork(&work);
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(end - start).count() / kRows;
}

int Usage() {
    std::fprintf(stderr, "usage: row_bench | row_bench list | row_bench count WORK avx2|sse|portable\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 1) {
        // function, path, ns per row, samples per row; the jobs' keep vectors
        // must not move while a job refers to them.
        Jobs jobs("");
        std::printf("function\tpath\tns_per_row\tsamples_per_row\n");
        for (const Job &job : jobs.list) {
            std::vector<double> times[3];
            for (int t = 0; t < kTrials; ++t) {
                for (int i = 0; i < 3; ++i) {
                    if (i == 0 && !job.ownAvx2) continue;
                    sgi::CpuLimit(sgi::kCpuEveryLevel[i]);
                    times[i].push_back(NsPerRow(job.work));
                }
            }
            sgi::CpuLimit(sgi::CpuLevel::kAvx2);
            for (int i = 0; i < 3; ++i) {
                if (times[i].empty()) continue;
                std::nth_element(times[i].begin(), times[i].begin() + kTrials / 2, times[i].end());
                std::printf("%s\t%s\t%.0f\t%d\n", job.name.c_str(), kPathName[i], times[i][kTrials / 2],
                            job.samples);
            }
        }
        return 0;
    }
    const std::string mode = argv[1];
    if (mode == "list" && argc == 2) {
        Jobs jobs("");
        for (const Job &job : jobs.list) std::printf("%s\t%s\n", job.name.c_str(), job.ownAvx2 ? "avx2" : "sse");
        return 0;
    }
    if (mode != "count" || argc != 4) return Usage();
    int path = -1;
    for (int i = 0; i < 3; ++i)
        if (std::strcmp(argv[3], kPathName[i]) == 0) path = i;
    // The channel functions share their rows: the others come along.
    Jobs jobs(argv[2]);
    for (const Job &job : jobs.list) {
        if (path < 0 || job.name != argv[2]) continue;
        sgi::CpuLimit(sgi::kCpuEveryLevel[path]);
        gSink = RunWork(&job.work);
        std::printf("%lld samples\n", static_cast<long long>(kRows) * job.samples);
        return 0;
    }
    return Usage();
}
