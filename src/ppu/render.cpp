// The scanline renderer: one visible line at a time, from the registers captured at its dot 1.
#include <algorithm>
#include <array>
#include <cstddef>
#include <bit>
#include <cstring>

#include "cart/cart.h"
#include "ppu/line_cache.h"
#include "ppu/ppu.h"
#include "runtime/speed.h"

static_assert(std::endian::native == std::endian::little, "pixel rows are assembled as little-endian words");

// spread[b]: one byte per bit of b, leftmost pixel (bit 7) in the lowest byte, so two pattern
// planes become eight 2-bit pixel values with one shift and one OR.
static constexpr std::array<uint64_t, 256> make_spread() {
    std::array<uint64_t, 256> table{};
    for (int b = 0; b < 256; b++)
        for (int p = 0; p < 8; p++)
            if (b & (0x80 >> p)) table[b] |= (uint64_t)1 << (8 * p);
    return table;
}
static constexpr std::array<uint64_t, 256> spread = make_spread();

static constexpr std::array<uint8_t, 256> make_reverse() {
    std::array<uint8_t, 256> table{};
    for (int b = 0; b < 256; b++)
        for (int i = 0; i < 8; i++)
            if (b & (1 << i)) table[b] |= (uint8_t)(0x80 >> i);
    return table;
}
static constexpr std::array<uint8_t, 256> reverse_bits = make_reverse();

static constexpr uint64_t low_bits = 0x0101010101010101ull;

// 0xFF in every byte of w that is not zero, 0 elsewhere, without a carry between bytes.
static inline uint64_t nonzero_lanes(uint64_t w) {
    constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    return ((((w & low7) + low7) | w) >> 7 & low_bits) * 0xFF;
}

static inline const uint8_t* chr_row(unsigned address) {
    return &cart_state.chr_windows[(address >> 10) & 7][address & 0x3FF];
}

// Walks the 33 tiles a line starts from: the rest of the current nametable row, then the start of
// the horizontally adjacent one. Writes background entries to `row` and, when `colours` is given,
// the finished colour of every pixel to `colour_row` as well, eight pixels per step: with lane
// masks lo and hi (one byte per pixel, 0 or 1), colour = c0 ^ lo*(c0^c1) ^ hi*(c0^c2) ^
// (lo&hi)*(c0^c1^c2^c3) selects c0..c3 in every byte without a carry between bytes.
template <bool with_colours>
static inline void fetch_tiles(const ppu_line_record_t* record, uint8_t* __restrict row,
                               uint8_t* __restrict colour_row, const uint8_t* __restrict colours) {
    const uint8_t* const halves = ppu_nametable_half[cart_state.mirroring & 3];
    const uint8_t* tables[4];
    for (int i = 0; i < 4; i++) tables[i] = ppu_state.nametable_ram + 0x400 * halves[i];
    const unsigned v = record->v;
    const unsigned coarse_y = (v >> 5) & 31;
    const unsigned fine_y = (v >> 12) & 7;
    const unsigned attribute_shift = (coarse_y & 2) << 1;
    // The 4 KiB pattern table as four 1 KiB windows.
    const uint8_t* windows[4];
    const unsigned first_window = (record->ctrl & ppu_ctrl_background_table) ? 4 : 0;
    for (int i = 0; i < 4; i++) windows[i] = cart_state.chr_windows[first_window + i] + fine_y;

    uint64_t backdrop = 0, d1[4] = {}, d2[4] = {}, d3[4] = {};
    if constexpr (with_colours) {
        const unsigned c0 = colours[0];
        backdrop = c0 * low_bits;
        for (int p = 0; p < 4; p++) {
            const uint8_t* c = &colours[4 * p];
            d1[p] = c0 ^ c[1];
            d2[p] = c0 ^ c[2];
            d3[p] = c0 ^ c[1] ^ c[2] ^ c[3];
        }
    }

    unsigned x = v & 31, table = (v >> 10) & 3;
    int k = 0;
    while (k < 33) {
        const uint8_t* names = tables[table] + (coarse_y << 5);
        const uint8_t* attributes = tables[table] + 0x3C0 + ((coarse_y >> 2) << 3);
        const int end = k + 32 - (int)x < 33 ? k + 32 - (int)x : 33;
        for (; k < end; k++, x++) {
            const unsigned tile = names[x];
            const unsigned palette = (attributes[x >> 2] >> (attribute_shift | (x & 2))) & 3;
            const uint8_t* planes = windows[tile >> 6] + ((tile & 0x3F) << 4);
            const uint64_t low = spread[planes[0]], high = spread[planes[8]];
            const uint64_t entries = (low | high << 1) | (low | high) * (palette << 2);
            std::memcpy(row + 8 * k, &entries, 8);
            if constexpr (with_colours) {
                const uint64_t out = backdrop ^ low * d1[palette] ^ high * d2[palette] ^ (low & high) * d3[palette];
                std::memcpy(colour_row + 8 * k, &out, 8);
            }
        }
        x = 0;
        table ^= 1;
    }
}

void ppu_fetch_background(const ppu_line_record_t* record, uint8_t* row) {
    fetch_tiles<false>(record, row, nullptr, nullptr);
}

static inline int sprite_height(const ppu_line_record_t* record) {
    return (record->ctrl & ppu_ctrl_sprite_16) ? 16 : 8;
}

// Which OAM entries cover each line, in OAM order, rebuilt whenever OAM or the sprite height
// differs from what the lists were made from (a DMA once a frame, typically).
static struct {
    uint8_t oam[256];
    int height;           // 0: not built yet
    uint64_t oam_writes;  // ppu_video_writes.oam when OAM was last compared
    uint8_t count[timing_visible_lines];
    uint8_t entries[timing_visible_lines][64];
} sprite_lines;

static void build_sprite_lines(int height) {
    const uint8_t* oam = ppu_state.oam;
    std::memcpy(sprite_lines.oam, oam, 256);
    sprite_lines.height = height;
    std::memset(sprite_lines.count, 0, sizeof sprite_lines.count);
    for (int j = 0; j < 64; j++) {
        // Sprite rows 0..height-1 fall on lines Y+1..Y+height.
        const int first = oam[4 * j] + 1;
        const int last = first + height < timing_visible_lines ? first + height : timing_visible_lines;
        for (int line = first; line < last; line++) sprite_lines.entries[line][sprite_lines.count[line]++] = (uint8_t)j;
    }
}

// Makes the lists match OAM as it stands and sprites `height` lines high.
static inline void refresh_sprite_lines(int height) {
    if (sprite_lines.height != height || std::memcmp(sprite_lines.oam, ppu_state.oam, 256) != 0)
        build_sprite_lines(height);
}

// The palette as a line shows it: greyscale applied, $3F10/14/18/1C aliased.
static void line_colours(unsigned mask, uint8_t* colours) {
    const uint8_t grey = (mask & ppu_mask_greyscale) ? 0x30 : 0x3F;
    for (int i = 0; i < 32; i++) colours[i] = ppu_state.palette[i] & grey;
    for (int i = 0x10; i < 0x20; i += 4) colours[i] = colours[i & 0x0F];
}

// Background colours straight into the output; returns the 256 background entries the sprite pass
// needs (0 transparent), which live in `entries` (264 bytes).
static const uint8_t* draw_background(const ppu_line_record_t* record, const uint8_t* colours, uint8_t* out,
                                      uint8_t* entries) {
    const unsigned mask = record->mask;
    if (!(mask & ppu_mask_background)) {
        std::memset(entries, 0, 256);
        std::memset(out, colours[0], 256);
        return entries;
    }
    alignas(8) uint8_t colour_row[264];
    const unsigned fine_x = record->fine_x & 7;
    fetch_tiles<true>(record, entries, colour_row, colours);
    std::memcpy(out, colour_row + fine_x, 256);
    if (!(mask & ppu_mask_background_left)) {
        std::memset(entries + fine_x, 0, 8);
        std::memset(out, colours[0], 8);
    }
    return entries + fine_x;
}

// Sprites over a drawn background, from sprite_lines as refreshed for this line's sprite height;
// sets sprite0_hit_dot, and *overflow when more than eight sprites cover the line. Each sprite goes
// straight into the output, eight pixels at once: the first sprite in OAM order with an opaque
// pixel owns it, whatever its priority, so a sprite only writes the pixels no earlier sprite took.
static void draw_sprites(int line, const ppu_line_record_t* record, const uint8_t* colours, const uint8_t* background,
                         uint8_t* out, bool* overflow) {
    ppu_state_t& p = ppu_state;
    const unsigned mask = record->mask;
    alignas(8) uint8_t taken[256];  // 0xFF where a sprite owns the pixel
    bool any_taken = false;
    int hit = -1;
    const int height = sprite_height(record);
    const unsigned table8 = (record->ctrl & ppu_ctrl_sprite_table) ? 0x1000 : 0;
    const bool clip_left = !(mask & ppu_mask_sprites_left);
    int count = sprite_lines.count[line];
    if (count > 8) {
        *overflow = true;
        if (!p.no_flicker) count = 8;  // the ninth and later sprites of the line are dropped
    }
    const uint8_t* on_line = sprite_lines.entries[line];
    for (int n = 0; n < count; n++) {
        const int j = on_line[n];
        const uint8_t* s = &p.oam[4 * j];
        int r = line - 1 - s[0];
        const unsigned attributes = s[2];
        if (attributes & oam_flip_vertical) r = height - 1 - r;
        const unsigned tile = s[1];
        const unsigned address = height == 8 ? table8 | (tile << 4) | (unsigned)r
                                             : ((tile & 1) << 12) | (((tile & 0xFE) + (r > 7)) << 4) | (r & 7);
        const uint8_t* planes = chr_row(address);
        unsigned low = planes[0], high = planes[8];
        if (!(low | high)) continue;
        if (attributes & oam_flip_horizontal) {
            low = reverse_bits[low];
            high = reverse_bits[high];
        }
        if (!any_taken) {
            std::memset(taken, 0, sizeof taken);
            any_taken = true;
        }
        // The sprite is worked on in the eight columns from `at`, which stay inside the row: a
        // sprite at x 249-255 moves up in the word from 248, and its columns past 255 fall off.
        const int x = s[3];
        const int at = x <= 248 ? x : 248;
        const int shift = 8 * (x - at);
        const uint64_t lo = spread[low] << shift, hi = spread[high] << shift;
        uint64_t owned;
        std::memcpy(&owned, taken + at, 8);
        const uint64_t write = (lo | hi) * 0xFF & ~owned;
        if (!write) continue;
        owned |= write;
        std::memcpy(taken + at, &owned, 8);

        uint64_t entries, pixels;
        std::memcpy(&entries, background + at, 8);
        std::memcpy(&pixels, out + at, 8);
        const uint64_t opaque_background = nonzero_lanes(entries);
        // Lanes of columns 0-7 when the left column hides sprites.
        const uint64_t clipped = clip_left && x < 8 ? ~0ull >> (8 * x) : 0;
        const uint64_t visible = write & ~clipped;
        if (j == 0) {
            // Sprite 0 comes first on its line, so what it writes is all of its opaque pixels.
            const uint64_t hits = visible & opaque_background & (at == 248 ? ~0ull >> 8 : ~0ull);  // never at x = 255
            if (hits) hit = at + std::countr_zero(hits) / 8 + 1;
        }
        const uint64_t shown = attributes & oam_behind_background ? visible & ~opaque_background : visible;
        // The sprite's colours: c1..c3 of its palette by pixel value, as in the background.
        const uint8_t* c = &colours[0x10 + 4 * (attributes & oam_palette)];
        const uint64_t colour = lo * c[1] ^ hi * c[2] ^ (lo & hi) * (uint64_t)(c[1] ^ c[2] ^ c[3]);
        pixels = (pixels & ~shown) | (colour & shown);
        std::memcpy(out + at, &pixels, 8);
    }
    p.sprite0_hit_dot = hit;
}

void ppu_render_line(int line, const ppu_line_record_t* record, uint8_t* out, bool* overflow) {
    ppu_state_t& p = ppu_state;
    p.sprite0_hit_dot = -1;
    const unsigned mask = record->mask;
    if (!(mask & ppu_mask_rendering)) {
        std::memset(out, p.palette[0], 256);  // as stored: greyscale does not apply here
        return;
    }
    uint8_t colours[32];
    line_colours(mask, colours);
    alignas(8) uint8_t entries[264];
    const uint8_t* background = draw_background(record, colours, out, entries);
    if (mask & ppu_mask_sprites) {
        refresh_sprite_lines(sprite_height(record));
        draw_sprites(line, record, colours, background, out, overflow);
    }
}

// ---------------------------------------------------------------------------------------------
// Line cache

ppu_video_writes_t ppu_video_writes;

namespace {

constexpr int cached_sprites = 16;  // lines with more sprites (only drawn with no_flicker) are not kept

// A line is kept with everything its drawing read, in a form that compares in a few words. Its
// output stays where it was drawn, in its row of frame_buffer, which nothing else writes.
struct cached_line_t {
    bool valid;
    bool overflow;
    uint8_t sprite_count;      // sprites covering the line, drawn or not
    int32_t sprite0_hit_dot;
    uint64_t registers;        // the line record, mirroring and no_flicker
    uint64_t all_writes;       // all video memory, OAM and CHR bank changes so far
    uint64_t memory_writes;    // all video memory and CHR bank changes so far
    uint64_t video_writes;     // the write counts of the video memory and CHR banks the background reads
    uint64_t oam_writes;       // ppu_video_writes.oam when the sprites were last found unchanged
    uint64_t sprites[cached_sprites];  // OAM index << 32 | the four OAM bytes of each drawn sprite
    uint8_t background[256];   // the row before the sprites were drawn
    uint8_t entries[256];      // its background entries
};

cached_line_t line_cache[timing_visible_lines];

// CHR bank switches show as changed window pointers; counted here, so that a line compares one
// number instead of eight pointers.
const uint8_t* seen_chr_windows[8];
uint64_t chr_bank_changes;

inline uint64_t line_registers(const ppu_line_record_t* record) {
    uint64_t registers = 0;
    std::memcpy(&registers, record, sizeof *record);
    return registers | (uint64_t)(cart_state.mirroring & 3) << 48 | (uint64_t)ppu_state.no_flicker << 56;
}

// The write counts of what the background of a line with these registers reads: the palette, CHR
// RAM, the CHR banks, and the two 32-byte nametable chunks (tile row and attribute row) of each of
// the two nametables the line walks through. Every count only grows, so their sum changes exactly
// when one of them does.
inline uint64_t line_video_writes(const ppu_line_record_t* record) {
    const ppu_video_writes_t& w = ppu_video_writes;
    const uint8_t* const halves = ppu_nametable_half[cart_state.mirroring & 3];
    const unsigned v = record->v, coarse_y = (v >> 5) & 31, table = (v >> 10) & 3;
    const unsigned near = halves[table] * 32, far = halves[table ^ 1] * 32;
    const unsigned attributes = 30 + (coarse_y >> 4);
    return w.palette + w.chr + chr_bank_changes + w.nametable[near + coarse_y] + w.nametable[near + attributes] +
           w.nametable[far + coarse_y] + w.nametable[far + attributes];
}

inline int sprites_drawn(int count) { return count > 8 && !ppu_state.no_flicker ? 8 : count; }

inline uint64_t sprite_word(int j) {
    uint32_t bytes;
    std::memcpy(&bytes, &ppu_state.oam[4 * j], 4);
    return (uint64_t)j << 32 | bytes;
}

// Whether the drawn sprites of a kept line are the ones the line would draw now.
bool same_sprites(const cached_line_t& c, int line, int count, int drawn) {
    if (c.sprite_count != count) return false;
    const uint8_t* on_line = sprite_lines.entries[line];
    for (int n = 0; n < drawn; n++)
        if (c.sprites[n] != sprite_word(on_line[n])) return false;
    return true;
}

}  // namespace

void ppu_line_cache_note_banks() {
    uintptr_t changed = 0;
    for (int i = 0; i < 8; i++) changed |= (uintptr_t)cart_state.chr_windows[i] ^ (uintptr_t)seen_chr_windows[i];
    if (changed) {
        std::memcpy(seen_chr_windows, cart_state.chr_windows, sizeof seen_chr_windows);
        chr_bank_changes++;
    }
}

void ppu_line_cache_forget() {
    for (cached_line_t& c : line_cache) c.valid = false;
    sprite_lines.height = 0;
}

// A line that may differ from its kept self: the parts that did not change are reused.
__attribute__((noinline)) static void draw_changed_line(int line, const ppu_line_record_t* record, bool* overflow,
                                                  uint64_t registers, uint64_t all_writes) {
    ppu_state_t& p = ppu_state;
    uint8_t* out = &p.frame_buffer[line * 256];
    cached_line_t& c = line_cache[line];
    const unsigned mask = record->mask;
    int count = 0;
    if (mask & ppu_mask_sprites) {
        // OAM changes only through its port and DMA, which count their writes.
        const int height = sprite_height(record);
        if (sprite_lines.oam_writes != ppu_video_writes.oam || sprite_lines.height != height) {
            refresh_sprite_lines(height);
            sprite_lines.oam_writes = ppu_video_writes.oam;
        }
        count = sprite_lines.count[line];
    }
    const int drawn = sprites_drawn(count);
    if (!speed_switches.line_reuse || drawn > cached_sprites || !(mask & ppu_mask_rendering)) {
        c.valid = false;
        ppu_render_line(line, record, out, overflow);
        return;
    }
    // The background stands when no video memory changed at all, or none that this line reads.
    const uint64_t memory_writes = ppu_video_writes.memory + chr_bank_changes;
    const bool kept = c.valid && c.registers == registers;
    const bool memory_unchanged = kept && c.memory_writes == memory_writes;
    const uint64_t video_writes = memory_unchanged ? c.video_writes : line_video_writes(record);
    const bool same_background = memory_unchanged || (kept && c.video_writes == video_writes);
    c.all_writes = all_writes;
    c.memory_writes = memory_writes;
    if (same_background &&
        (c.oam_writes == ppu_video_writes.oam || same_sprites(c, line, count, drawn))) {
        c.oam_writes = ppu_video_writes.oam;
        p.sprite0_hit_dot = c.sprite0_hit_dot;
        *overflow = c.overflow;
        return;
    }
    uint8_t colours[32];
    line_colours(mask, colours);
    if (same_background) {
        // Only the sprites drawn last time differ from the background: put it back under them.
        for (int n = 0; n < sprites_drawn(c.sprite_count); n++) {
            const int at = std::min((int)(c.sprites[n] >> 24 & 0xFF), 248);
            std::memcpy(out + at, c.background + at, 8);
        }
    } else {
        alignas(8) uint8_t entries[264];
        std::memcpy(c.entries, draw_background(record, colours, out, entries), 256);
        std::memcpy(c.background, out, 256);
    }
    p.sprite0_hit_dot = -1;
    if (mask & ppu_mask_sprites) draw_sprites(line, record, colours, c.entries, out, overflow);
    c.valid = true;
    c.registers = registers;
    c.video_writes = video_writes;
    c.oam_writes = ppu_video_writes.oam;
    c.sprite_count = (uint8_t)count;
    const uint8_t* on_line = sprite_lines.entries[line];
    for (int n = 0; n < drawn; n++) c.sprites[n] = sprite_word(on_line[n]);
    c.overflow = *overflow;
    c.sprite0_hit_dot = p.sprite0_hit_dot;
}

void ppu_draw_line(int line, const ppu_line_record_t* record, bool* overflow) {
    const cached_line_t& c = line_cache[line];
    const uint64_t registers = line_registers(record), all_writes = ppu_video_writes.all + chr_bank_changes;
    // Nothing changed anywhere since the line was kept (a still scene, or no change since the last frame).
    if (c.valid && c.registers == registers && c.all_writes == all_writes && speed_switches.line_reuse) {
        ppu_state.sprite0_hit_dot = c.sprite0_hit_dot;
        *overflow = c.overflow;
        return;
    }
    draw_changed_line(line, record, overflow, registers, all_writes);
}
