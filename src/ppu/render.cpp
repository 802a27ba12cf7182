// The scanline renderer: one visible line at a time, from the registers captured at its dot 1.
#include <array>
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

// OAM attribute bits (byte 2 of a sprite).
enum : uint8_t {
    oam_palette = 0x03,
    oam_behind_background = 0x20,
    oam_flip_horizontal = 0x40,
    oam_flip_vertical = 0x80,
};

static inline int sprite_height(const ppu_line_record_t* record) {
    return (record->ctrl & ppu_ctrl_sprite_16) ? 16 : 8;
}

// Which OAM entries cover each line, in OAM order, rebuilt whenever OAM or the sprite height
// differs from what the lists were made from (a DMA once a frame, typically).
static struct {
    uint8_t oam[256];
    int height;  // 0: not built yet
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

void ppu_render_line(int line, const ppu_line_record_t* record, uint8_t* out, bool* overflow) {
    ppu_state_t& p = ppu_state;
    p.sprite0_hit_dot = -1;
    const unsigned mask = record->mask;
    if (!(mask & ppu_mask_rendering)) {
        std::memset(out, p.palette[0], 256);  // as stored: greyscale does not apply here
        return;
    }

    uint8_t colours[32];
    const uint8_t grey = (mask & ppu_mask_greyscale) ? 0x30 : 0x3F;
    for (int i = 0; i < 32; i++) colours[i] = p.palette[i] & grey;
    for (int i = 0x10; i < 0x20; i += 4) colours[i] = colours[i & 0x0F];  // $3F10/14/18/1C alias

    // Background: colours straight into the output, entries kept for the sprite pass.
    alignas(8) uint8_t background_row[264];
    alignas(8) uint8_t colour_row[264];
    const unsigned fine_x = record->fine_x & 7;
    const uint8_t* background = background_row + fine_x;
    if (mask & ppu_mask_background) {
        fetch_tiles<true>(record, background_row, colour_row, colours);
        std::memcpy(out, colour_row + fine_x, 256);
        if (!(mask & ppu_mask_background_left)) {
            std::memset(background_row + fine_x, 0, 8);
            std::memset(out, colours[0], 8);
        }
    } else {
        std::memset(background_row, 0, 256);
        background = background_row;
        std::memset(out, colours[0], 256);
    }
    if (!(mask & ppu_mask_sprites)) return;

    // Sprites: the first sprite in OAM order with an opaque pixel owns it, whatever its priority.
    // Each pixel of `sprites` holds the colour's palette index (sprite palettes are 0x10-0x1F) and
    // these tags.
    enum : uint8_t { tag_sprite0 = 0x40, tag_behind = 0x80 };
    alignas(8) uint8_t sprites[256];
    int left = 256, right = 0;  // span of sprite pixels drawn
    const int height = sprite_height(record);
    const unsigned table8 = (record->ctrl & ppu_ctrl_sprite_table) ? 0x1000 : 0;
    refresh_sprite_lines(height);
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
        if (left > right) std::memset(sprites, 0, sizeof sprites);
        uint64_t pixels = spread[low] | spread[high] << 1;
        const uint8_t tag =
            (uint8_t)(0x10 | ((attributes & oam_palette) << 2) | (j == 0 ? tag_sprite0 : 0) |
                      (attributes & oam_behind_background ? tag_behind : 0));
        const int x = s[3];
        const int width = x <= 248 ? 8 : 256 - x;
        for (int i = 0; i < width; i++, pixels >>= 8) {
            const uint8_t value = (uint8_t)(pixels & 3);
            if (value && !sprites[x + i]) sprites[x + i] = value | tag;
        }
        if (x < left) left = x;
        if (x + width > right) right = x + width;
    }
    if (left >= right) return;
    if (!(mask & ppu_mask_sprites_left) && left < 8) {
        std::memset(sprites, 0, 8);
        left = 8;
    }

    int hit = -1;
    for (int x = left; x < right; x++) {
        const unsigned s = sprites[x];
        if (!s) continue;
        const unsigned b = background[x];
        if ((s & tag_sprite0) && b && hit < 0 && x != 255) hit = x + 1;
        if (!b || !(s & tag_behind)) out[x] = colours[s & 0x1F];
    }
    p.sprite0_hit_dot = hit;
}

// ---------------------------------------------------------------------------------------------
// Line cache

ppu_video_writes_t ppu_video_writes;

namespace {

constexpr int cached_sprites = 16;  // lines with more sprites (only drawn with no_flicker) are not kept

// Everything a line's drawing reads. Video memory enters through the write counts of the parts read:
// the palette, CHR RAM, and the two 32-byte nametable chunks (tile row and attribute row) of each
// of the two nametables the line walks through.
struct line_key_t {
    ppu_line_record_t record;
    uint8_t mirroring;
    uint8_t no_flicker;
    uint32_t sprite_count;  // sprites covering the line, drawn or not
    uint64_t palette_writes, chr_writes;
    uint64_t nametable_writes[4];
    const uint8_t* chr_windows[8];
    uint8_t sprites[cached_sprites][5];  // OAM index and the four OAM bytes of each drawn sprite
};

struct cached_line_t {
    bool valid;
    bool overflow;
    int32_t sprite0_hit_dot;
    line_key_t key;
    uint8_t row[256];
};

cached_line_t line_cache[timing_visible_lines];

// The key of the line as it would be drawn now; false when the line is not to be kept.
bool make_key(int line, const ppu_line_record_t* record, line_key_t* key) {
    std::memset(key, 0, sizeof *key);
    key->record = *record;
    key->mirroring = (uint8_t)(cart_state.mirroring & 3);
    key->no_flicker = ppu_state.no_flicker;
    key->palette_writes = ppu_video_writes.palette;
    key->chr_writes = ppu_video_writes.chr;
    std::memcpy(key->chr_windows, cart_state.chr_windows, sizeof key->chr_windows);

    // The halves of nametable RAM behind the two nametables the line walks through.
    const uint8_t* const halves = ppu_nametable_half[key->mirroring];
    const unsigned v = record->v, coarse_y = (v >> 5) & 31, table = (v >> 10) & 3;
    const unsigned near = halves[table], far = halves[table ^ 1];
    const unsigned names = coarse_y, attributes = 30 + (coarse_y >> 4);
    key->nametable_writes[0] = ppu_video_writes.nametable[near * 32 + names];
    key->nametable_writes[1] = ppu_video_writes.nametable[near * 32 + attributes];
    key->nametable_writes[2] = ppu_video_writes.nametable[far * 32 + names];
    key->nametable_writes[3] = ppu_video_writes.nametable[far * 32 + attributes];

    if (record->mask & ppu_mask_sprites) {
        refresh_sprite_lines(sprite_height(record));
        const int count = sprite_lines.count[line];
        const int drawn = count > 8 && !ppu_state.no_flicker ? 8 : count;
        if (drawn > cached_sprites) return false;
        key->sprite_count = (uint32_t)count;
        for (int n = 0; n < drawn; n++) {
            const int j = sprite_lines.entries[line][n];
            key->sprites[n][0] = (uint8_t)j;
            std::memcpy(&key->sprites[n][1], &ppu_state.oam[4 * j], 4);
        }
    }
    return true;
}

}  // namespace

void ppu_line_cache_forget() {
    for (cached_line_t& c : line_cache) c.valid = false;
}

void ppu_draw_line(int line, const ppu_line_record_t* record, bool* overflow) {
    uint8_t* out = &ppu_state.frame_buffer[line * 256];
    cached_line_t& c = line_cache[line];
    line_key_t key;
    if (!speed_switches.line_reuse || !make_key(line, record, &key)) {
        c.valid = false;
        ppu_render_line(line, record, out, overflow);
        return;
    }
    if (c.valid && std::memcmp(&key, &c.key, sizeof key) == 0) {
        std::memcpy(out, c.row, 256);
        ppu_state.sprite0_hit_dot = c.sprite0_hit_dot;
        *overflow = c.overflow;
        return;
    }
    ppu_render_line(line, record, out, overflow);
    c.valid = true;
    std::memcpy(&c.key, &key, sizeof key);  // padding too, for the comparison
    c.overflow = *overflow;
    c.sprite0_hit_dot = ppu_state.sprite0_hit_dot;
    std::memcpy(c.row, out, 256);
}
