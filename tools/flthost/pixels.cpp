/*
 * Converts rows between one and four channels, and counts an image's distinct colours to see
 * whether a compact layout can hold it. The census numbers colours by first appearance in
 * colours_, while slots_ is a hash table of those numbers, so WriteRow and IndexOf must probe it
 * the same way. Once fits_ turns false it stays false.
 */
#include "pixels.h"

#include <cstring>

void ConvertRow(const uint8_t *in, int32_t from, uint8_t *out, int32_t to, int32_t width) {
    if (from == to) {
        std::memcpy(out, in, static_cast<size_t>(width) * static_cast<size_t>(from));
        return;
    }
    const bool inColour = from >= 3;
    const bool inAlpha = from == 2 || from == 4;
    for (int32_t x = 0; x < width; ++x, in += from, out += to) {
        uint8_t alpha = inAlpha ? in[from - 1] : 255;
        if (to <= 2) {
            // Pure red (255, 0, 0) becomes (299 * 255 + 500) / 1000 = 76.
            out[0] = inColour ? Luma(in[0], in[1], in[2]) : in[0];
        } else {
            out[0] = in[0];
            out[1] = inColour ? in[1] : in[0];
            out[2] = inColour ? in[2] : in[0];
        }
        if (to == 2 || to == 4) out[to - 1] = alpha;
    }
}

ColourCensus::ColourCensus(const ImageShape &shape)
    : channels_(shape.channels), width_(shape.width), fits_(shape.channels != 2),
      slots_(kSlots, -1) {}

bool ColourCensus::WriteRow(const uint8_t *row, std::string *) {
    if (!fits_) return false;
    if (channels_ == 1) {
        for (int32_t x = 0; x < width_; ++x)
            if (row[x] != 0 && row[x] != 255) return fits_ = false;
        return true;
    }
    uint32_t last = 0;
    for (int32_t x = 0; x < width_; ++x) {
        const uint32_t colour = Pack(row + static_cast<size_t>(x) * static_cast<size_t>(channels_),
                                     channels_);
        if (x > 0 && colour == last) continue;  // runs cost one comparison
        last = colour;
        size_t slot = Slot(colour);
        // Linear probing ends because at most 256 of the 1024 slots are ever filled.
        while (slots_[slot] >= 0 && colours_[static_cast<size_t>(slots_[slot])] != colour)
            slot = (slot + 1) % kSlots;
        if (slots_[slot] >= 0) continue;
        // The 257th distinct colour ends the census, so an index always fits in a byte.
        if (colours_.size() == 256) return fits_ = false;
        slots_[slot] = static_cast<int16_t>(colours_.size());
        colours_.push_back(colour);
    }
    return true;
}

int ColourCensus::IndexOf(uint32_t colour) const {
    size_t slot = Slot(colour);
    // Entries are never removed, so reaching an empty slot proves the colour is absent.
    while (slots_[slot] >= 0 && colours_[static_cast<size_t>(slots_[slot])] != colour)
        slot = (slot + 1) % kSlots;
    return slots_[slot];
}
