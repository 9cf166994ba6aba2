// A full disk fails the run: every output kind, written by load, save and
// convert onto a volume with too little room, exits 1 naming the file and
// leaves neither the file nor a temporary behind, in the system's words. The volume is a small
// tmpfs that a CTest fixture mounts (tests/flthost/small_volume.sh); under Wine it
// is reached by its Z: path.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/flthost_support.h"

namespace {

using namespace flthost_test;

// The mounted volume, or "" where the fixture could not mount one (not
// root). Under Wine, the Unix path becomes the Z: drive's.
std::string SmallVolume() {
    const char *dir = std::getenv("FLTHOST_TEST_SMALL_VOLUME");
    if (!dir || !*dir) return "";
    std::string path = dir;
#if defined(_WIN32)
    for (char &c : path)
        if (c == '/') c = '\\';
    path = "Z:" + path;
#endif
    return fs::exists(fs::path(path) / ".small-volume") ? path : "";
}

// What the volume holds besides the fixture's marker.
std::vector<std::string> OnVolume(const std::string &volume) {
    std::vector<std::string> names;
    for (const auto &entry : fs::recursive_directory_iterator(volume))
        if (entry.path().filename() != ".small-volume") names.push_back(entry.path().string());
    return names;
}

class FlthostFullDiskTest : public ScratchTest {};

TEST_F(FlthostFullDiskTest, EveryOutputKindFailsOnAFullVolume) {
    const std::string volume = SmallVolume();
    if (volume.empty()) GTEST_SKIP() << "no small volume mounted (the fixture needs root)";
    ASSERT_EQ(OnVolume(volume), std::vector<std::string>{});
    // Each output is several times the volume's 64 KiB, in every kind.
    Image picture = TestPicture(320, 320, 3, 21);
    const std::string sgi = Put("in.sgi", EncodeSgiVerbatim(picture));
    const std::string sgi2 = Put("in2.sgi", EncodeSgiVerbatim(TestPicture(320, 320, 3, 22)));
    const std::string pam = Put("in.pam", EncodePnm(picture, true));
    const std::string png = Put("in2.png", EncodePngStored(picture, 2));
    const std::string at = (fs::path(volume) / "").string();
    struct Case {
        std::vector<std::string> args;
        std::string names;  // the file the message must name, on the volume
    } cases[] = {
        {{"load", sgi, at + "out.png"}, "out.png"},
        {{"load", sgi, at + "out.pam"}, "out.pam"},
        {{"load", sgi, at + "out.ppm"}, "out.ppm"},
        {{"load", sgi, at + "out.pgm"}, "out.pgm"},
        {{"save", pam, at + "out.sgi"}, "out.sgi"},
        {{"save", png, at + "out.sgi", "--rle"}, "out.sgi"},
        {{"convert", "--to", "png", sgi, sgi2, "-o", volume}, "in.png"},
        {{"convert", "--to", "pam", sgi, sgi2, "-o", volume}, "in.pam"},
        {{"convert", "--to", "ppm", sgi, sgi2, "-o", volume}, "in.ppm"},
        {{"convert", "--to", "pgm", sgi, sgi2, "-o", volume}, "in.pgm"},
        {{"convert", pam, png, "-o", volume}, "in2.sgi"},
        {{"convert", "--rle", pam, png, "-o", volume}, "in2.sgi"},
    };
    // Every case says why in the system's words: those flthost's own PNG
    // writer got, whether the module or flthost wrote the file.
    std::string words;
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &arg : c.args) line += arg + " ";
        SCOPED_TRACE(line);
        RunResult run = Flt(c.args);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find(volume), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.names), std::string::npos) << run.err;
        const size_t said = run.err.find("write failed: ");
        if (words.empty() && said != std::string::npos)
            words = run.err.substr(said, run.err.find('\n', said) - said);
        EXPECT_NE(words, "");
        EXPECT_NE(run.err.find(words), std::string::npos) << run.err << "not: " << words;
        EXPECT_EQ(OnVolume(volume), std::vector<std::string>{});
        for (const std::string &name : OnVolume(volume)) fs::remove_all(name);
    }
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

}  // namespace
