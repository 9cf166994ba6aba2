// The gray palette of 8-bit loads, made through the platform: an HPALETTE on
// Windows, a module-made record elsewhere (read back through the public
// fltPaletteEntries / fltPaletteFree).
#include "filter/palette.h"

#include "platform/platform.h"

namespace {
constexpr int32_t kMaxEntries = 256;
constexpr int32_t kMaxBits = 8;
}  // namespace

FltPalette FltCreatePalette(const uint8_t *quads, int32_t count) {
    if (count < 0 || count > kMaxEntries) return nullptr;
    plat::PaletteEntry entries[kMaxEntries];
    // RGBQUAD order in, PALETTEENTRY order out; the reserved byte is the flags.
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t *q = quads + 4 * i;
        entries[i] = plat::PaletteEntry{q[2], q[1], q[0], q[3]};
    }
    return plat::CreatePalette(entries, static_cast<uint32_t>(count));
}

FltPalette FltGrayPalette(int32_t bits) {
    if (bits == 0) bits = kMaxBits;
    // More than 256 levels is beyond any platform palette; refuse before
    // the shift can overflow.
    if (bits < 0 || bits > kMaxBits) return nullptr;
    const uint32_t e = 1u << bits;
    auto *quads = static_cast<uint8_t *>(plat::HeapAllocZero(4 * e));
    if (quads == nullptr) return nullptr;
    for (uint32_t i = 0; i < e; ++i) {
        const auto level = static_cast<uint8_t>(i * 255u / (e - 1));
        quads[4 * i] = level;
        quads[4 * i + 1] = level;
        quads[4 * i + 2] = level;
        // quads[4 * i + 3] stays 0 from the zero-filled allocation.
    }
    FltPalette palette = FltCreatePalette(quads, static_cast<int32_t>(e));
    plat::HeapFree(quads);
    return palette;
}

#if !defined(_WIN32)
extern "C" FLT_API int32_t FLT_CDECL fltPaletteEntries(FltPalette palette,
                                                       FltPaletteEntry *out,
                                                       int32_t max) {
    if (palette == nullptr) return -1;
    plat::PaletteEntry got[kMaxEntries];
    const uint32_t want = max <= 0 || out == nullptr ? 0u
                          : max > kMaxEntries        ? static_cast<uint32_t>(kMaxEntries)
                                                     : static_cast<uint32_t>(max);
    const uint32_t count = plat::PaletteEntries(palette, got, want);
    const uint32_t n = want < count ? want : count;
    for (uint32_t i = 0; i < n; ++i)
        out[i] = FltPaletteEntry{got[i].red, got[i].green, got[i].blue, got[i].flags};
    return static_cast<int32_t>(count);
}

extern "C" FLT_API void FLT_CDECL fltPaletteFree(FltPalette palette) {
    if (palette != nullptr) plat::DeletePalette(palette);
}
#endif
