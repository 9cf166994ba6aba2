// flthost on SGI files whose planes are not one per channel of an RGB(A)
// image: gray + alpha (2 planes) comes out as gray + alpha, and of five or
// more planes the first four as RGBA; info says which.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/flthost_support.h"

namespace {

using namespace flthost_test;

class FlthostPlanesTest : public ScratchTest {};

// `image`'s planes `planes` as an image of their own.
Image Planes(const Image &image, std::vector<int> planes) {
    Image out{image.width, image.height, static_cast<int>(planes.size()), {}};
    for (size_t i = 0; i < image.pixels.size(); i += static_cast<size_t>(image.channels))
        for (int p : planes) out.pixels.push_back(image.pixels[i + static_cast<size_t>(p)]);
    return out;
}

TEST_F(FlthostPlanesTest, InfoSaysHowThePlanesLoad) {
    const std::string ga = Put("ga.sgi", EncodeSgiVerbatim(TestPicture(5, 3, 2)));
    const std::string five = Put("five.sgi", EncodeSgiVerbatim(TestPicture(6, 2, 5)));
    RunResult run = Flt({"info", ga, five});
    EXPECT_EQ(run.status, 0) << run.err;
    std::string out = run.out;
    out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
    EXPECT_EQ(out, ga + ": 5 x 3, 16 bits per pixel, verbatim, 2 channels (gray + alpha), 1 byte per sample\n" +
                       five + ": 6 x 2, 40 bits per pixel, verbatim, 5 channels (the first four load as RGB + "
                              "alpha), 1 byte per sample\n");
}

TEST_F(FlthostPlanesTest, LoadWritesEachOutputFromTheFilesPlanes) {
    const Image ga = TestPicture(300, 6, 2, 7);
    const Image six = TestPicture(130, 5, 6, 8);
    struct Case {
        const Image *image;
        const char *out;
        Image expected;
    } cases[] = {
        {&ga, "x.pam", ga},
        {&ga, "x.ppm", Planes(ga, {0, 0, 0})},  // alpha dropped, as from RGBA
        {&ga, "x.pgm", Planes(ga, {0})},
        {&six, "x.pam", Planes(six, {0, 1, 2, 3})},
        {&six, "x.ppm", Planes(six, {0, 1, 2})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.out) + " from " + std::to_string(c.image->channels) + " planes");
        RunResult run = Flt({"load", Put("in.sgi", EncodeSgiVerbatim(*c.image)), Path(c.out)});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(DecodePnm(ReadFile(Path(c.out))), c.expected);
    }
}

// PNG keeps gray + alpha (colour type 4) and five planes as RGBA (6); saved
// back, each is the RGBA image of its planes.
TEST_F(FlthostPlanesTest, LoadToPngKeepsGrayAndAlpha) {
    const Image ga = TestPicture(70, 9, 2, 3);
    const Image five = TestPicture(70, 9, 5, 4);
    struct Case {
        const Image *image;
        char colourType;
        Image rgba;
    } cases[] = {{&ga, 4, Planes(ga, {0, 0, 0, 1})}, {&five, 6, Planes(five, {0, 1, 2, 3})}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.image->channels);
        RunResult load = Flt({"load", Put("in.sgi", EncodeSgiVerbatim(*c.image)), Path("out.png")});
        ASSERT_EQ(load.status, 0) << load.err;
        const std::string png = ReadFile(Path("out.png"));
        ASSERT_GT(png.size(), 26u);
        EXPECT_EQ(png[25], c.colourType) << "IHDR colour type";
        RunResult save = Flt({"save", Path("out.png"), Path("back.sgi")});
        ASSERT_EQ(save.status, 0) << save.err;
        EXPECT_EQ(LoadPam(Path("back.sgi")), c.rgba);
    }
}

// OpenImageIO's files (tests/fixtures/make_gray_alpha.sh) come out as netpbm
// reads their two planes; as input to save and convert they are gray + alpha.
TEST_F(FlthostPlanesTest, OpenImageIoFilesLoadAsNetpbmReadsThem) {
    const std::string dir = std::string(SGIFLT_SOURCE_DIR) + "/tests/fixtures/";
    for (const char *name : {"oiio-ga8-verbatim", "oiio-ga16-verbatim"}) {
        SCOPED_TRACE(name);
        const std::string sgi = dir + name + ".sgi";
        const std::string netpbm = ReadFile(dir + name + ".expected");
        const Image expected{130, 3, 2, std::vector<uint8_t>(netpbm.begin(), netpbm.end())};
        EXPECT_EQ(LoadPam(sgi), expected);
        RunResult save = Flt({"save", sgi, Path("rgba.sgi"), "--rle"});
        ASSERT_EQ(save.status, 0) << save.err;
        EXPECT_EQ(LoadPam(Path("rgba.sgi")), Planes(expected, {0, 0, 0, 1}));
        RunResult convert = Flt({"convert", "--to", "pam", sgi, "-o", Path("out")});
        ASSERT_EQ(convert.status, 0) << convert.err;
        EXPECT_EQ(DecodePnm(ReadFile(Path("out") + "/" + name + ".pam")), expected);
    }
}

}  // namespace
