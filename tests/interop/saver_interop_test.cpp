// Files written by fltSave, read by independent SGI readers: ImageMagick,
// GraphicsMagick, netpbm and Pillow must all see the saved pixels.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "sgiflt.h"
#include "support/conv_host.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Saved {
    std::string path;
    int32_t w, h, n;
    Bytes topDown;  // the pixels as a reader shows them: top row first
};

bool Have(const std::string &tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

Bytes ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The saved files: 1, 3 and 4 channels in both storages, with runs of
// every kind and both orientations of the host's bitmap.
void RemoveFiles();

// Named after the running test: ctest runs the tests of this program in
// parallel processes.
std::string Prefix() {
    return std::string("saver_interop_") +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_";
}

std::vector<Saved> files;

const std::vector<Saved> &Files() {
    if (!files.empty()) return files;
    std::atexit(RemoveFiles);
    constexpr int32_t kW = 150, kH = 5;
    int index = 0;
    for (int32_t n : {1, 3, 4}) {
        for (int32_t format : {FLT_FORMAT_SGI, FLT_FORMAT_SGI_RLE}) {
            const int32_t orientation = index % 2 ? 0 : 2;
            Saved s{Prefix() + std::to_string(index++) + ".sgi", kW, kH, n, {}};
            std::vector<Bytes> rows(kH, Bytes(static_cast<size_t>(kW * n)));
            for (int32_t j = 0; j < kH; ++j)
                for (int32_t k = 0; k < kW; ++k)
                    for (int32_t c = 0; c < n; ++c)
                        // Long runs at the left, then pairs, then noise.
                        rows[static_cast<size_t>(j)][static_cast<size_t>(k * n + c)] = static_cast<uint8_t>(
                            k < 130 ? 20 * j + 60 * c + 1 : k < 140 ? (k / 2) * 7 + c : (k * 37 + j * 11 + c * 71));
            flttest::ConvHost host(rows, static_cast<size_t>(kW * n));
            FltBitmap bitmap{};
            bitmap.width = kW;
            bitmap.height = kH;
            bitmap.orientation = orientation;
            FltSaveRequest request{};
            request.fileName = s.path.c_str();
            request.bitmap = &bitmap;
            request.bitsPerPixel = 8 * n;
            request.format = format;
            host.Install(&request);
            EXPECT_EQ(fltSave(&request), FLT_SUCCESS) << s.path;
            for (int32_t r = 0; r < kH; ++r) {
                // Top row r is file row kH - 1 - r.
                const int32_t y = kH - 1 - r;
                const int32_t j = orientation == 2 ? y : kH - 1 - y;
                const Bytes &row = rows[static_cast<size_t>(j)];
                s.topDown.insert(s.topDown.end(), row.begin(), row.end());
            }
            files.push_back(s);
        }
    }
    return files;
}

void RemoveFiles() {
    for (const Saved &s : files) std::remove(s.path.c_str());
}

// Parses a binary PNM (P5, P6) or PAM (P7) file; `depth` gets the samples
// per pixel.
bool ParseNetpbm(const Bytes &file, int32_t *w, int32_t *h, int32_t *depth, Bytes *pixels) {
    std::string text(file.begin(), file.end());
    size_t pos = 0;
    auto token = [&]() {
        while (pos < text.size()) {
            if (text[pos] == '#') {
                while (pos < text.size() && text[pos] != '\n') ++pos;
            } else if (isspace(static_cast<unsigned char>(text[pos]))) {
                ++pos;
            } else {
                break;
            }
        }
        const size_t start = pos;
        while (pos < text.size() && !isspace(static_cast<unsigned char>(text[pos]))) ++pos;
        return text.substr(start, pos - start);
    };
    const std::string magic = token();
    int maxval = 0;
    if (magic == "P5" || magic == "P6") {
        *w = std::stoi(token());
        *h = std::stoi(token());
        maxval = std::stoi(token());
        *depth = magic == "P5" ? 1 : 3;
    } else if (magic == "P7") {
        for (std::string key = token(); key != "ENDHDR" && !key.empty(); key = token()) {
            if (key == "WIDTH") *w = std::stoi(token());
            else if (key == "HEIGHT") *h = std::stoi(token());
            else if (key == "DEPTH") *depth = std::stoi(token());
            else if (key == "MAXVAL") maxval = std::stoi(token());
            else if (key == "TUPLTYPE") token();
        }
    } else {
        return false;
    }
    ++pos;  // the single whitespace byte before the raster
    if (maxval != 255 || pos > file.size()) return false;
    pixels->assign(file.begin() + static_cast<long>(pos), file.end());
    return true;
}

void ExpectPixels(const Saved &s, const std::string &converted, int32_t wantDepth,
                  const Bytes &want) {
    int32_t w = 0, h = 0, depth = 0;
    Bytes pixels;
    ASSERT_TRUE(ParseNetpbm(ReadAll(converted), &w, &h, &depth, &pixels)) << converted;
    EXPECT_EQ(w, s.w);
    EXPECT_EQ(h, s.h);
    ASSERT_EQ(depth, wantDepth);
    EXPECT_TRUE(pixels == want) << s.path << " differs as read into " << converted;
}

std::string Fill(std::string text, const std::string &key, const std::string &value) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

// Runs `command` on every saved file; {in}, {out} and {fmt} are filled in.
void ExpectTool(const std::string &tool, const std::string &command) {
    if (!Have(tool)) GTEST_SKIP() << tool << " is not installed";
    for (const Saved &s : Files()) {
        SCOPED_TRACE(s.path);
        const std::string out = s.path + ".pam";
        std::remove(out.c_str());
        // One channel goes out as PGM: ImageMagick writes gray PAM as RGB.
        const std::string cmd = Fill(Fill(Fill(command, "{in}", s.path), "{out}", out),
                                     "{fmt}", s.n == 1 ? "pgm" : "pam");
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        ExpectPixels(s, out, s.n, s.topDown);
        std::remove(out.c_str());
    }
}

// ImageMagick's own binary; `convert` may be another program's link.
std::string ImageMagick() { return Have("convert-im6.q16") ? "convert-im6.q16" : "convert"; }

TEST(SaverInterop, ImageMagickReadsTheFiles) {
    ExpectTool(ImageMagick(), ImageMagick() + " '{in}' -depth 8 '{fmt}:{out}' 2>&1");
}

TEST(SaverInterop, GraphicsMagickReadsTheFiles) {
    ExpectTool("gm", "gm convert '{in}' -depth 8 '{fmt}:{out}' 2>&1");
}

TEST(SaverInterop, NetpbmReadsEveryChannel) {
    if (!Have("sgitopnm")) GTEST_SKIP() << "sgitopnm is not installed";
    for (const Saved &s : Files()) {
        for (int32_t c = 0; c < s.n; ++c) {
            SCOPED_TRACE(s.path + " channel " + std::to_string(c));
            const std::string out = s.path + ".pgm";
            const std::string cmd =
                "sgitopnm -quiet -channel " + std::to_string(c) + " '" + s.path + "' > '" + out + "'";
            ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
            Bytes plane;
            for (size_t i = static_cast<size_t>(c); i < s.topDown.size(); i += static_cast<size_t>(s.n))
                plane.push_back(s.topDown[i]);
            ExpectPixels(s, out, 1, plane);
            std::remove(out.c_str());
        }
    }
}

TEST(SaverInterop, PillowReadsTheFiles) {
    const std::string python = "/usr/bin/python3";
    if (std::system((python + " -c 'import PIL' >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "python3-pil is not installed";
    // Pillow writes its decoded raster as a PAM-like file for the parser.
    const std::string script =
        "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1]); im.load()\n"
        "d = {'L': 1, 'RGB': 3, 'RGBA': 4}[im.mode]\n"
        "open(sys.argv[2], 'wb').write(b'P7\\nWIDTH %d\\nHEIGHT %d\\nDEPTH %d\\nMAXVAL 255\\nENDHDR\\n'"
        " % (im.size[0], im.size[1], d) + im.tobytes())\n";
    const std::string reader = Prefix() + "read.py";
    std::ofstream(reader) << script;
    ExpectTool(python, python + " '" + reader + "' '{in}' '{out}' 2>&1");
    std::remove(reader.c_str());
}

}  // namespace
