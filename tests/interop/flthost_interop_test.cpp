// flthost against the SGI readers and writers of other projects, pixel for
// pixel: ImageMagick, GraphicsMagick, netpbm and Pillow.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/flthost_support.h"

namespace {

using namespace flthost_test;

// ImageMagick under its own name: a plain "convert" may be another program.
const char kImageMagickPath[] = "/usr/bin/convert-im6.q16";
// These absolute paths are both what PeerInstalled looks for and what the commands start, so PATH
// has no say in which program answers.
const char kGraphicsMagickPath[] = "/usr/bin/gm";
const char kPnmToSgi[] = "/usr/bin/pnmtosgi";
const char kSgiToPnm[] = "/usr/bin/sgitopnm";
const char kPython[] = "/usr/bin/python3";

// PeerName and PeerInstalled handle kPillow in their default branch, so a new peer without its own
// case there would be taken for Pillow. In PeerReads and PeerWrites a peer without a case leaves
// the status at -1 and counts as failed.
enum class Peer { kImageMagick, kGraphicsMagick, kNetpbm, kPillow };

const char *PeerName(Peer peer) {
    switch (peer) {
    case Peer::kImageMagick: return "ImageMagick";
    case Peer::kGraphicsMagick: return "GraphicsMagick";
    case Peer::kNetpbm: return "netpbm";
    default: return "Pillow";
    }
}

// netpbm counts as installed only with both tools, although each test uses just one of them.
bool PeerInstalled(Peer peer) {
    switch (peer) {
    case Peer::kImageMagick: return fs::exists(kImageMagickPath);
    case Peer::kGraphicsMagick: return fs::exists(kGraphicsMagickPath);
    case Peer::kNetpbm: return fs::exists(kPnmToSgi) && fs::exists(kSgiToPnm);
    default:
        // An interpreter alone is not enough: a failed import gives a nonzero exit status. This
        // starts Python once for each Pillow case, since SetUp asks every time.
        return fs::exists(kPython) &&
               std::system((std::string(kPython) + " -c 'import PIL' 2>/dev/null").c_str()) == 0;
    }
}

// Gives back what std::system returns. Callers test only for 0, and for a pipeline the shell
// reports the status of its last command.
int Shell(const std::string &command) { return std::system(command.c_str()); }

// Keeps spaces and shell characters in a path from splitting the command. The path itself must not
// contain a single quote, which would end the quoting early.
std::string Quote(const fs::path &path) { return "'" + path.string() + "'"; }

// The length of each mode name equals its channel count; the script in PeerReads relies on that
// when it writes len(im.mode) as the PAM depth.
const char *PillowMode(int channels) {
    return channels == 1 ? "L" : channels == 3 ? "RGB" : "RGBA";
}

struct Case {
    Peer peer;
    int channels;
    bool rle;
};

// {kNetpbm, 3, true} gives "netpbm_3ch_rle". The text serves as test name and as scratch directory
// name, so it must be unique per case and keep to letters, digits and underscores, which is all
// that GoogleTest accepts in a parameter name.
std::string Describe(const Case &c) {
    return std::string(PeerName(c.peer)) + "_" + std::to_string(c.channels) + "ch_" +
           (c.rle ? "rle" : "verbatim");
}

// GoogleTest finds this by argument type and prints the description in its messages in place of
// the raw bytes of the struct.
void PrintTo(const Case &c, std::ostream *out) { *out << Describe(c); }

std::string CaseName(const ::testing::TestParamInfo<Case> &info) { return Describe(info.param); }

// Each test runs on one Case: SetUp writes the same picture in the forms the peers take, then the
// test body goes one way, PeerWrites into flthost or flthost into PeerReads.
class InteropTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        // The skip returns before dir_ is set. TearDown still runs after it, which is why it tests
        // dir_ first.
        if (!PeerInstalled(GetParam().peer))
            GTEST_SKIP() << PeerName(GetParam().peer) << " is not installed";
        dir_ = ScratchDir(Describe(GetParam()));
        // Width above 2 x 127 so runs and literals span several packets.
        picture_ = TestPicture(263, 13, GetParam().channels, GetParam().channels * 7);
        WriteFile(dir_ / "source.pam", EncodePnm(picture_, true));
        // Only pnmtosgi reads this file, and Cases gives that writer no picture with four
        // channels.
        WriteFile(dir_ / "source.pnm", EncodePnm(picture_));  // PGM or PPM
        // Bare samples without a header: Pillow's frombytes gets mode, width and height as
        // arguments instead.
        WriteFile(dir_ / "source.raw",
                  std::string(picture_.pixels.begin(), picture_.pixels.end()));
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // What the peer reads from `sgi`, as an image with the picture's channels.
    Image PeerReads(const fs::path &sgi) {
        const Case &c = GetParam();
        fs::path out = dir_ / "peer-read";
        // Naming the format fixes how many channels come back: one for pgm, three for ppm, and pam
        // for the picture with alpha.
        const char *kind = c.channels == 1 ? "pgm" : c.channels == 3 ? "ppm" : "pam";
        // Stays -1 if no case runs a command, so that counts as a failed read.
        int status = -1;
        switch (c.peer) {
        case Peer::kImageMagick:
            status = Shell(std::string(kImageMagickPath) + " " + Quote(sgi) + " -depth 8 " + kind +
                           ":" + Quote(out));
            break;
        case Peer::kGraphicsMagick:
            status = Shell(std::string(kGraphicsMagickPath) + " convert " + Quote(sgi) + " " +
                           kind + ":" + Quote(out));
            break;
        case Peer::kNetpbm: {
            status = Shell(std::string(kSgiToPnm) + " " + Quote(sgi) + " > " + Quote(out));
            // With one or three channels the output is already complete, and a failure is handled
            // below too, so both leave for the common end.
            if (status != 0 || c.channels != 4) break;
            // sgitopnm gives colour; the alpha plane comes on its own.
            Image rgb = DecodePnm(ReadFile(out));
            // Channels count from 0, so 3 is the alpha plane. This run overwrites the output file,
            // so the colour must have been decoded before it.
            status = Shell(std::string(kSgiToPnm) + " -channel 3 " + Quote(sgi) + " > " +
                           Quote(out));
            Image alpha = DecodePnm(ReadFile(out));
            if (status != 0 || rgb.channels != 3 || alpha.channels != 1) return Image{};
            Image rgba{rgb.width, rgb.height, 4, {}};
            // Pixel i takes three colour bytes and one alpha byte: for i = 2 these are rgb bytes
            // 6, 7 and 8, then alpha byte 2.
            for (size_t i = 0; i < alpha.pixels.size(); ++i) {
                rgba.pixels.insert(rgba.pixels.end(), &rgb.pixels[3 * i], &rgb.pixels[3 * i + 3]);
                rgba.pixels.push_back(alpha.pixels[i]);
            }
            return rgba;
        }
        case Peer::kPillow: {
            // The script may use only single quotes, because the shell gets it in double quotes.
            // The doubled backslashes leave \n for Python to turn into a newline. The mode
            // assertion makes Pillow fail if it sees other channels than expected, and the script
            // writes the PAM header itself.
            std::string script =
                "import sys; from PIL import Image; im = Image.open(sys.argv[1]); im.load(); "
                "assert im.mode == sys.argv[3], im.mode; "
                "open(sys.argv[2], 'wb').write(b'P7\\nWIDTH %d\\nHEIGHT %d\\nDEPTH %d\\n"
                "MAXVAL 255\\nENDHDR\\n' % (im.width, im.height, len(im.mode)) + im.tobytes())";
            status = Shell(std::string(kPython) + " -c \"" + script + "\" " + Quote(sgi) + " " +
                           Quote(out) + " " + PillowMode(c.channels));
            break;
        }
        }
        // An empty image never equals the 263 x 13 picture, so a peer that fails to read shows up
        // as a mismatch in the calling test.
        if (status != 0) return Image{};
        return DecodePnm(ReadFile(out));
    }

    // The peer writes the picture as SGI; returns the file, or "" if it cannot.
    fs::path PeerWrites() {
        const Case &c = GetParam();
        // The .sgi ending tells ImageMagick and GraphicsMagick which format to write; the other
        // two are told by program or by argument.
        fs::path sgi = dir_ / "peer.sgi";
        std::string compress = c.rle ? "RLE" : "None";
        int status = -1;
        switch (c.peer) {
        case Peer::kImageMagick:
            status = Shell(std::string(kImageMagickPath) + " " + Quote(dir_ / "source.pam") +
                           " -depth 8 -compress " + compress + " " + Quote(sgi));
            break;
        case Peer::kGraphicsMagick:
            status = Shell(std::string(kGraphicsMagickPath) + " convert " +
                           Quote(dir_ / "source.pam") + " -compress " + compress + " " +
                           Quote(sgi));
            break;
        case Peer::kNetpbm:
            status = Shell(std::string(kPnmToSgi) + (c.rle ? " -rle " : " -verbatim ") +
                           Quote(dir_ / "source.pnm") + " > " + Quote(sgi));
            break;
        case Peer::kPillow:
            // The arguments are mode, width, height, raw file and output. frombytes insists on
            // exactly width x height x channels bytes, for RGB 263 x 13 x 3 = 10257.
            status = Shell(std::string(kPython) +
                           " -c \"import sys; from PIL import Image; "
                           "Image.frombytes(sys.argv[1], (int(sys.argv[2]), int(sys.argv[3])), "
                           "open(sys.argv[4], 'rb').read()).save(sys.argv[5], 'SGI')\" " +
                           PillowMode(c.channels) + " " + std::to_string(picture_.width) + " " +
                           std::to_string(picture_.height) + " " + Quote(dir_ / "source.raw") +
                           " " + Quote(sgi));
            break;
        }
        // An ASSERT cannot be used in a function that returns a value, so the empty path carries
        // the failure and the caller stops on it.
        EXPECT_EQ(status, 0) << PeerName(c.peer) << " failed to write";
        return status == 0 ? sgi : fs::path();
    }

    fs::path dir_;
    Image picture_;
};

// Two names for one fixture, so that each direction can be instantiated with its own list of
// cases.
class PeerWroteTest : public InteropTest {};
class PeerReadsTest : public InteropTest {};

TEST_P(PeerWroteTest, FlthostLoadsIt) {
    fs::path sgi = PeerWrites();
    ASSERT_FALSE(sgi.empty());
    // The peer wrote the storage we asked for (Pillow writes verbatim only).
    EXPECT_EQ(ReadFile(sgi)[2], GetParam().rle ? 1 : 0);
    fs::path pam = dir_ / "flthost.pam";
    // The load has to succeed before its output is read; on failure the message shows what flthost
    // printed as its error.
    RunResult run = Flthost({"load", sgi.string(), pam.string()}, dir_);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(DecodePnm(ReadFile(pam)), picture_);
}

TEST_P(PeerReadsTest, WhatFlthostSaved) {
    fs::path sgi = dir_ / "flthost.sgi";
    std::vector<std::string> args{"save", (dir_ / "source.pam").string(), sgi.string()};
    // The verbatim cases pass no storage option at all, so they also test what flthost does by
    // default.
    if (GetParam().rle) args.push_back("--rle");
    RunResult run = Flthost(args, dir_);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(PeerReads(sgi), picture_);
}

// Every peer reads every kind of file; each writes what it can.
std::vector<Case> Cases(bool asWriters) {
    // As readers the peers give 4 x 3 x 2 = 24 cases. As writers they give 19: netpbm loses its
    // two with four channels and Pillow its three with RLE.
    std::vector<Case> cases;
    for (Peer peer : {Peer::kImageMagick, Peer::kGraphicsMagick, Peer::kNetpbm, Peer::kPillow})
        for (int channels : {1, 3, 4})
            for (bool rle : {false, true}) {
                if (asWriters && peer == Peer::kNetpbm && channels == 4) continue;  // no alpha
                if (asWriters && peer == Peer::kPillow && rle) continue;  // verbatim only
                cases.push_back({peer, channels, rle});
            }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerWroteTest, ::testing::ValuesIn(Cases(true)), CaseName);
INSTANTIATE_TEST_SUITE_P(Peers, PeerReadsTest, ::testing::ValuesIn(Cases(false)), CaseName);

}  // namespace

namespace {

// PNG inputs of every kind ImageMagick writes decode, through flthost save
// and load, to the pixels ImageMagick itself reads from them.
TEST(PngInputTest, EveryPngKindSavesToThePixelsImageMagickReads) {
    if (!fs::exists(kImageMagickPath)) GTEST_SKIP() << "ImageMagick is not installed";
    fs::path dir = ScratchDir("png-inputs");
    // Both command parts end in a format prefix, and the quoted path is joined straight on to it,
    // as in png:'...'. The channel count is that of the source only: gray-alpha starts with 2
    // channels and is read back with 4.
    struct Kind {
        const char *name;
        int channels;
        const char *write;  // how ImageMagick writes the PNG
        const char *read;   // how it reads the PNG back as the reference
    } kinds[] = {
        {"interlaced", 3, "-interlace PNG png:", "ppm:"},
        {"16-bit", 4, "-depth 16 png64:", "pam:"},
        {"palette-alpha", 4, "-colors 16 png8:", "pam:"},
        {"palette", 3, "-colors 16 png8:", "ppm:"},
        {"gray-2-bit", 1, "-depth 2 -type Grayscale png:", "pgm:"},
        {"gray-alpha", 2, "-type GrayscaleAlpha png:", "-type TrueColorAlpha pam:"},
    };
    // The file names are the same for every kind, so each round overwrites the files of the one
    // before.
    for (const Kind &kind : kinds) {
        SCOPED_TRACE(kind.name);
        WriteFile(dir / "source.pam", EncodePnm(TestPicture(70, 9, kind.channels, 3), true));
        ASSERT_EQ(Shell(std::string(kImageMagickPath) + " " + Quote(dir / "source.pam") + " " +
                        kind.write + Quote(dir / "in.png")),
                  0);
        ASSERT_EQ(Shell(std::string(kImageMagickPath) + " " + Quote(dir / "in.png") + " -depth 8 " +
                        kind.read + Quote(dir / "reference")),
                  0);
        Image reference = DecodePnm(ReadFile(dir / "reference"));
        // A reference without channels would make the depth asked for below 0 bits.
        ASSERT_GT(reference.channels, 0);
        std::string bpp = std::to_string(reference.channels * 8);
        // Saving at the reference's depth makes the two comparable: 1, 3 or 4 channels ask for 8,
        // 24 or 32 bits.
        RunResult save = Flthost({"save", (dir / "in.png").string(), (dir / "out.sgi").string(),
                                  "--rle", "--bpp", bpp},
                                 dir);
        ASSERT_EQ(save.status, 0) << save.err;
        // With "-" the image comes back on standard output, so it is decoded from load.out and not
        // from a file.
        RunResult load = Flthost({"load", (dir / "out.sgi").string(), "-"}, dir);
        ASSERT_EQ(load.status, 0) << load.err;
        EXPECT_EQ(DecodePnm(load.out), reference);
    }
    fs::remove_all(dir);
}

// Every netpbm format as netpbm writes it saves to the pixels of netpbm's
// own conversion to 8-bit samples.
TEST(NetpbmInputTest, EveryNetpbmFormatSavesToThePixelsNetpbmReads) {
    // pnmtoplainpnm is not among the tools PeerInstalled looks for, so it is checked separately.
    if (!PeerInstalled(Peer::kNetpbm) || !fs::exists("/usr/bin/pnmtoplainpnm"))
        GTEST_SKIP() << "netpbm is not installed";
    fs::path dir = ScratchDir("netpbm-inputs");
    WriteFile(dir / "gray.pgm", EncodePnm(TestPicture(37, 9, 1, 5)));
    WriteFile(dir / "rgb.ppm", EncodePnm(TestPicture(37, 9, 3, 6)));
    // The start of three pipelines below: the gray picture reduced to black and white.
    const std::string bits = "pgmtopbm -threshold " + Quote(dir / "gray.pgm") + " 2>/dev/null";
    struct Kind {
        const char *name;
        std::string write;  // a netpbm pipeline writing the input
        const char *read;   // and how netpbm gives it as 8-bit samples
    } kinds[] = {
        {"plain.pgm", "pnmtoplainpnm " + Quote(dir / "gray.pgm"), "pamtopnm"},
        {"plain.ppm", "pnmtoplainpnm " + Quote(dir / "rgb.ppm"), "pamtopnm"},
        {"plain-16.pgm", "pamdepth 65535 " + Quote(dir / "gray.pgm") + " | pnmtoplainpnm", "pamdepth 255"},
        {"binary.pbm", bits, "pamdepth 255"},
        {"plain.pbm", bits + " | pnmtoplainpnm", "pamdepth 255"},
        {"bw.pam", bits + " | pamtopam", "pamdepth 255"},
    };
    for (const Kind &kind : kinds) {
        SCOPED_TRACE(kind.name);
        fs::path in = dir / kind.name;
        ASSERT_EQ(Shell(kind.write + " > " + Quote(in)), 0);
        // The reference is made from the same input file without flthost. pamdepth 255 brings the
        // 16-bit and one-bit inputs to 8-bit samples; the others have them already.
        ASSERT_EQ(Shell(std::string(kind.read) + " < " + Quote(in) + " > " + Quote(dir / "reference")), 0);
        Image reference = DecodePnm(ReadFile(dir / "reference"));
        ASSERT_GT(reference.channels, 0);
        // No --bpp here, unlike the PNG test: flthost picks the depth itself, and the channel
        // comparison below checks that choice.
        RunResult save = Flthost({"save", in.string(), (dir / "out.sgi").string(), "--rle"}, dir);
        ASSERT_EQ(save.status, 0) << save.err;
        RunResult load = Flthost({"load", (dir / "out.sgi").string(), "-"}, dir);
        ASSERT_EQ(load.status, 0) << load.err;
        Image loaded = DecodePnm(load.out);
        EXPECT_EQ(loaded.pixels, reference.pixels);
        EXPECT_EQ(loaded.channels, reference.channels);
    }
    fs::remove_all(dir);
}

}  // namespace
