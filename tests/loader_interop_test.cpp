// Files written by other SGI writers (ImageMagick, netpbm) load to the same
// pixels that the writer's own reader decodes from them.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sgiflt.h"
#include "support/sgi_fixture.h"

namespace {

using flttest::Bytes;

// `command -v` makes the shell look the tool up without running it and exits with 0 only when it
// finds it. Both output streams are discarded, so a missing tool leads to a skipped test and no
// noise in the log.
bool Have(const char *tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// The redirection lands after the whole command, so a template may already end in `> %out`. Only
// exit status 0 counts as success.
bool Run(const std::string &command) { return std::system((command + " 2>/dev/null").c_str()) == 0; }

struct Pnm {
    // n is 1 for P5 and 3 for P6; PnmBytes writes any n other than 1 as P6.
    int32_t w = 0, h = 0, n = 0;
    Bytes pixels;  // top row first, n bytes per pixel
};

// Binary P5/P6 with maxval 255, as the writers and readers here produce it.
Bytes PnmBytes(const Pnm &p) {
    const std::string head = std::string(p.n == 1 ? "P5" : "P6") + "\n" + std::to_string(p.w) + " " +
                             std::to_string(p.h) + "\n255\n";
    Bytes out(head.begin(), head.end());
    out.insert(out.end(), p.pixels.begin(), p.pixels.end());
    return out;
}

// Accepts P5 or P6 with maxval 255 and at least the promised number of sample bytes; extra bytes
// at the end are ignored. After a false return, out may be partly filled.
bool ParsePnm(const Bytes &b, Pnm *out) {
    size_t i = 0;
    auto token = [&]() {
        std::string t;
        while (i < b.size()) {
            if (b[i] == '#') {
                while (i < b.size() && b[i] != '\n') ++i;
            } else if (std::isspace(b[i])) {
                // The whitespace that ends a token stays unread. After the maxval, i therefore
                // stands on the single separator byte, and the samples may themselves begin with a
                // byte that looks like whitespace.
                if (!t.empty()) break;
                ++i;
            } else {
                t += static_cast<char>(b[i++]);
            }
        }
        return t;
    };
    const std::string magic = token();
    if (magic != "P5" && magic != "P6") return false;
    out->n = magic == "P5" ? 1 : 3;
    out->w = std::atoi(token().c_str());
    out->h = std::atoi(token().c_str());
    if (token() != "255") return false;
    ++i;  // the one whitespace byte before the samples
    // Widened before multiplying. The colour picture gives 150 * 7 * 3 = 3150 bytes.
    const size_t size = static_cast<size_t>(out->w) * out->h * out->n;
    if (b.size() < i + size) return false;
    out->pixels.assign(b.begin() + static_cast<long>(i), b.begin() + static_cast<long>(i + size));
    return true;
}

// Runs, literals and a gradient, so that RLE writers use both packet kinds.
Pnm Picture(int32_t n) {
    Pnm p;
    p.w = 150;  // a run longer than one packet
    p.h = 7;
    p.n = n;
    // Row 3 is 200 throughout. Elsewhere the first 40 columns repeat one value per channel, and
    // from column 40 on neighbours differ: in row 0, channel 0, x = 40 gives 2120 % 251 = 112 and
    // x = 41 gives 165.
    for (int32_t y = 0; y < p.h; ++y)
        for (int32_t x = 0; x < p.w; ++x)
            for (int32_t c = 0; c < n; ++c)
                p.pixels.push_back(static_cast<uint8_t>(
                    y == 3 ? 200 : x < 40 ? 30 * c + y : (x * 53 + y * 17 + c * 101) % 251));
    return p;
}

// Indexed by file row. LoadTopDown sizes it before each load, and Keep relies on that size.
std::vector<Bytes> gRows;
int32_t FLT_CDECL Keep(FltWord, FltBitmap *bitmap, uint8_t *row, int32_t, int32_t index, int32_t,
                       FltWord) {
    // The sink gets no row length, so it comes from the descriptor: 150 pixels at 24 bits are 450
    // bytes.
    const size_t bytes = static_cast<size_t>(bitmap->width) * (bitmap->bitsPerPixel / 8);
    gRows[static_cast<size_t>(index)] = Bytes(row, row + bytes);
    return 1;
}

// Probes and loads a file as a host would; the image top row first.
bool LoadTopDown(const std::string &path, Pnm *out) {
    FltBitmap bitmap{};
    const Bytes raw = flttest::ReadFileBytes(path);
    // The SGI header takes 512 bytes, and the fields below are read from it without further
    // checks.
    if (raw.size() < 512) return false;
    // SGI header fields are big-endian: bytes 0x00 0x96 make 150. The depth assumes one byte per
    // channel, so three channels give 24 bits.
    bitmap.width = raw[6] << 8 | raw[7];
    bitmap.height = raw[8] << 8 | raw[9];
    bitmap.bitsPerPixel = 8 * (raw[10] << 8 | raw[11]);
    // A row the sink never receives stays empty, which leaves the image short and fails the
    // comparison in CheckWriter.
    gRows.assign(static_cast<size_t>(bitmap.height), {});
    FltLoadRequest request{};
    request.fileName = path.c_str();
    request.bitmap = &bitmap;
    request.rowSink = Keep;
    const int32_t status = fltLoad(&request);
#if !defined(_WIN32)
    // Done before the status check, so that a failed load gives back its palette too.
    fltPaletteFree(bitmap.palette);
#endif
    if (status != FLT_SUCCESS) return false;
    out->w = bitmap.width;
    out->h = bitmap.height;
    out->n = bitmap.bitsPerPixel / 8;
    out->pixels.clear();
    // SGI stores the bottom row first, so file row h - 1 is the top of the image and goes in
    // first.
    for (int32_t y = out->h - 1; y >= 0; --y)
        out->pixels.insert(out->pixels.end(), gRows[y].begin(), gRows[y].end());
    return true;
}

struct Writer {
    std::string write;   // %in (a PNM) -> %out (SGI)
    std::string what;
    std::string decode;  // %in (SGI) -> %out (PNM), by the writer's own reader
};

// Both placeholders must be present, because replace throws when find returns npos. The quotes
// keep a path with spaces in one word, and the shell joins a prefix to it, as in sgi:'path'.
std::string Fill(std::string s, const std::string &in, const std::string &out) {
    s.replace(s.find("%in"), 3, "'" + in + "'");
    s.replace(s.find("%out"), 4, "'" + out + "'");
    return s;
}

// The same picture takes two routes from the SGI file back to pixels: the writer's own reader and
// the loader. A failed ASSERT returns from this function only, so the caller goes on with its next
// setting.
void CheckWriter(const Writer &w) {
    const std::string source = flttest::TempFilePath("interop_source.pnm");
    const std::string sgi = flttest::TempFilePath("interop.sgi");
    const std::string decoded = flttest::TempFilePath("interop_decoded.pnm");
    for (int32_t n : {1, 3}) {
        const std::string what = std::string(w.what) + ", " + std::to_string(n) + " channel(s)";
        const Pnm picture = Picture(n);
        ASSERT_TRUE(flttest::WriteFileBytes(source, PnmBytes(picture)));
        ASSERT_TRUE(Run(Fill(w.write, source, sgi))) << what;
        ASSERT_TRUE(Run(Fill(w.decode, sgi, decoded))) << what;
        Pnm theirs;
        ASSERT_TRUE(ParsePnm(flttest::ReadFileBytes(decoded), &theirs)) << what;
        Pnm ours;
        ASSERT_TRUE(LoadTopDown(sgi, &ours)) << what;
        EXPECT_EQ(ours.w, theirs.w) << what;
        EXPECT_EQ(ours.h, theirs.h) << what;
        // Checked on both sides, since a writer that stored the gray picture as RGB would
        // otherwise go unnoticed when the two readers agree.
        EXPECT_EQ(ours.n, n) << what;
        EXPECT_EQ(theirs.n, n) << what;
        EXPECT_TRUE(ours.pixels == theirs.pixels) << what;
        // Agreement between the readers does not show that the file holds the right picture, so
        // the source is compared as well.
        EXPECT_TRUE(ours.pixels == picture.pixels) << what << ": the picture itself";
    }
    std::remove(source.c_str());
    std::remove(sgi.c_str());
    std::remove(decoded.c_str());
}

TEST(LoaderInterop, ImageMagickFilesLoadToItsOwnPixels) {
    if (!Have("convert")) GTEST_SKIP() << "ImageMagick (convert) is not installed";
    for (const char *compress : {"RLE", "None"}) {
        SCOPED_TRACE(compress);
        // Depth 8 on writing gives the one byte per channel that LoadTopDown assumes; on decoding
        // it gives the maxval of 255 that ParsePnm demands.
        CheckWriter({std::string("convert %in -depth 8 -compress ") + compress + " sgi:%out",
                     std::string("ImageMagick ") + compress, "convert sgi:%in -depth 8 pnm:%out"});
    }
}

TEST(LoaderInterop, NetpbmFilesLoadToItsOwnPixels) {
    // One program writes the file and the other decodes it, so both are needed.
    if (!Have("pnmtosgi") || !Have("sgitopnm")) GTEST_SKIP() << "netpbm is not installed";
    for (const char *storage : {"-rle", "-verbatim"}) {
        SCOPED_TRACE(storage);
        CheckWriter({std::string("pnmtosgi ") + storage + " %in > %out", std::string("netpbm ") + storage,
                     "sgitopnm %in > %out"});
    }
}

}  // namespace
