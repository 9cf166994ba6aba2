// Palettes as GDI logical palettes (HPALETTE), which the host owns.
#include <windows.h>

#include "platform/platform.h"

namespace plat {
namespace {
// Builds GDI logical palettes from the platform's entry records, reads them back and deletes them.
// The palette travels between these calls as an untyped pointer that holds the HPALETTE itself, so
// nothing here keeps state. Both directions go through a fixed array of this many entries on the
// stack.
constexpr uint32_t kMaxEntries = 256;
}

void *CreatePalette(const PaletteEntry *entries, uint32_t count) {
    if (count > kMaxEntries || (count > 0 && entries == nullptr)) return nullptr;
    // Laid out like LOGPALETTE, whose own entry array is declared with one element, so that the
    // header and all the colours lie in one block.
    struct {
        WORD version;
        WORD count;
        PALETTEENTRY entries[kMaxEntries];
    } logical = {};
    logical.version = 0x300;
    logical.count = static_cast<WORD>(count);
    for (uint32_t i = 0; i < count; ++i) {
        logical.entries[i].peRed = entries[i].red;
        logical.entries[i].peGreen = entries[i].green;
        logical.entries[i].peBlue = entries[i].blue;
        logical.entries[i].peFlags = entries[i].flags;
    }
    return ::CreatePalette(reinterpret_cast<const LOGPALETTE *>(&logical));
}

uint32_t PaletteEntries(void *palette, PaletteEntry *out, uint32_t max) {
    if (palette == nullptr) return 0;
    const HPALETTE h = static_cast<HPALETTE>(palette);
    WORD count = 0;
    if (GetObjectA(h, sizeof(count), &count) == 0) return 0;
    // The copy is limited by max, but the result is the palette's full size: with 256 entries and
    // max 16, 16 are written and 256 is returned.
    const uint32_t n = max < count ? max : count;
    PALETTEENTRY got[kMaxEntries];
    if (n > 0 && out != nullptr) {
        const UINT copied = GetPaletteEntries(h, 0, n, got);
        for (UINT i = 0; i < copied; ++i) out[i] = PaletteEntry{got[i].peRed, got[i].peGreen,
                                                                got[i].peBlue, got[i].peFlags};
    }
    return count;
}

void DeletePalette(void *palette) {
    if (palette != nullptr) DeleteObject(static_cast<HPALETTE>(palette));
}

}  // namespace plat
