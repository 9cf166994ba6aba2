// flthost convert on many threads gives exactly the bytes that one thread
// gives, and the files that single-file commands give.
#include <gtest/gtest.h>

#include "support/flthost_support.h"

namespace {

using namespace flthost_test;

constexpr int kFiles = 200;

std::vector<std::string> Names(const fs::path &dir, const char *extension) {
    std::vector<std::string> names;
    for (int i = 0; i < kFiles; ++i)
        names.push_back((dir / ("f" + std::to_string(i) + extension)).string());
    return names;
}

// Every output in `a` has the same bytes as its namesake in `b`.
void ExpectSameFiles(const fs::path &a, const fs::path &b, const char *extension) {
    std::vector<std::string> left = Names(a, extension), right = Names(b, extension);
    int differing = 0;
    for (size_t i = 0; i < left.size(); ++i) {
        std::string bytes = ReadFile(left[i]);
        if (bytes.empty() || bytes != ReadFile(right[i])) ++differing;
    }
    EXPECT_EQ(differing, 0) << a << " vs " << b;
}

TEST(FlthostStressTest, ConvertOnEightThreadsMatchesOneByOne) {
    fs::path dir = ScratchDir("stress");
    fs::create_directories(dir / "in");
    std::vector<Image> pictures;
    for (int i = 0; i < kFiles; ++i) {
        // Sizes and channel counts vary so that threads finish out of step.
        int channels = (i % 3 == 0) ? 1 : (i % 3 == 1) ? 3 : 4;
        pictures.push_back(TestPicture(9 + (i * 37) % 140, 3 + (i * 11) % 40, channels, i));
        WriteFile(dir / "in" / ("f" + std::to_string(i) + ".pam"), EncodePnm(pictures.back(), true));
    }
    std::vector<std::string> inputs = Names(dir / "in", ".pam");

    auto convert = [&](const char *jobs, const std::vector<std::string> &files, const char *to,
                       const fs::path &out) {
        std::vector<std::string> args{"convert", "-j", jobs, "--rle", "--to", to};
        args.insert(args.end(), files.begin(), files.end());
        args.insert(args.end(), {"-o", out.string()});
        RunResult run = Flthost(args, dir);
        EXPECT_EQ(run.status, 0) << run.err;
    };
    convert("8", inputs, "sgi", dir / "sgi8");
    convert("1", inputs, "sgi", dir / "sgi1");
    ExpectSameFiles(dir / "sgi8", dir / "sgi1", ".sgi");

    std::vector<std::string> sgiFiles = Names(dir / "sgi8", ".sgi");
    convert("8", sgiFiles, "pam", dir / "pam8");
    convert("1", sgiFiles, "pam", dir / "pam1");
    ExpectSameFiles(dir / "pam8", dir / "pam1", ".pam");

    // The round trip gives back every picture.
    std::vector<std::string> loaded = Names(dir / "pam8", ".pam");
    int wrong = 0;
    for (size_t i = 0; i < loaded.size(); ++i) wrong += !(DecodePnm(ReadFile(loaded[i])) == pictures[i]);
    EXPECT_EQ(wrong, 0);

    // And convert's files are those of the single-file commands.
    for (size_t i : {0u, 1u, 2u, 101u, 199u}) {
        SCOPED_TRACE(i);
        std::string sgi = (dir / "single.sgi").string(), pam = (dir / "single.pam").string();
        ASSERT_EQ(Flthost({"save", inputs[i], sgi, "--rle"}, dir).status, 0);
        EXPECT_EQ(ReadFile(sgi), ReadFile(sgiFiles[i]));
        ASSERT_EQ(Flthost({"load", sgiFiles[i], pam}, dir).status, 0);
        EXPECT_EQ(ReadFile(pam), ReadFile(loaded[i]));
    }
    fs::remove_all(dir);
}

}  // namespace
