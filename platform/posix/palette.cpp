// Palettes as module-made records: what a host elsewhere gets instead of an
// HPALETTE.
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace plat {
namespace {

constexpr uint32_t kMaxEntries = 256;
constexpr uint32_t kPaletteTag = 0x4C415050;  // "PPAL": catches a foreign pointer in debugging

struct PaletteRecord {
    uint32_t tag;
    uint32_t count;
    PaletteEntry entries[kMaxEntries];
};

}  // namespace

// Plain calloc, not HeapAllocZero: the allocation counts then match the
// Windows build, where the palette comes from GDI.
void *CreatePalette(const PaletteEntry *entries, uint32_t count) {
    if (count > kMaxEntries || (count > 0 && entries == nullptr)) return nullptr;
    auto *record = static_cast<PaletteRecord *>(std::calloc(1, sizeof(PaletteRecord)));
    if (record == nullptr) return nullptr;
    record->tag = kPaletteTag;
    record->count = count;
    if (count > 0) std::memcpy(record->entries, entries, count * sizeof(PaletteEntry));
    return record;
}

uint32_t PaletteEntries(void *palette, PaletteEntry *out, uint32_t max) {
    if (palette == nullptr) return 0;
    const auto *record = static_cast<const PaletteRecord *>(palette);
    const uint32_t n = max < record->count ? max : record->count;
    if (n > 0 && out != nullptr) std::memcpy(out, record->entries, n * sizeof(PaletteEntry));
    return record->count;
}

void DeletePalette(void *palette) { std::free(palette); }

}  // namespace plat
