// Frame interpolation: the in-between frame is drawn again from the last two frame records, not
// blended from two pictures, so moving sprites and scrolling lines stay sharp.
#include "ppu/interpolate.h"

#include <cmath>
#include <cstring>

#include "ppu/ppu.h"

namespace {

// Entries as in the renderer's sprite line: bits 0-1 pixel value, 2-3 palette, bit 4 set, bit 7
// behind the background; 0 for no sprite. Scratch, never saved.
uint8_t interp_sprite_layer[interp_width * interp_height];
// The columns of each output row that hold sprite cells, [left, right); empty when left >= right.
// Rows without any take the background alone, and the rest test for sprites only there.
struct row_span_t {
    int16_t left, right;
};
row_span_t interp_sprite_spans[interp_height];

constexpr uint8_t tag_behind = 0x80;  // the sprite is behind opaque background
constexpr int match_distance = 12;   // pixels, in each direction
constexpr int scroll_follow = 16;    // larger scroll changes are cuts, not motion
constexpr int offscreen_y = 239;     // OAM Y at or beyond this hides the sprite

int round_half_away(float value) { return (int)std::lround(value); }

// Index in the previous frame's OAM of the same sprite (same tile and attributes, nearest within
// the match distance, the lowest index among equals), or -1.
int match_sprite(const uint8_t* previous, int y, int tile, int attributes, int x) {
    int best = -1, best_distance = 0;
    for (int j = 0; j < 64; j++) {
        const uint8_t* s = &previous[4 * j];
        if (s[0] >= offscreen_y || s[1] != tile || s[2] != attributes) continue;
        const int dx = x - s[3], dy = y - s[0];
        if (dx > match_distance || dx < -match_distance || dy > match_distance || dy < -match_distance) continue;
        const int distance = dx * dx + dy * dy;
        if (best < 0 || distance < best_distance) best = j, best_distance = distance;
    }
    return best;
}

void draw_sprites(const ppu_frame_record_t& current, const ppu_frame_record_t& previous, int k) {
    std::memset(interp_sprite_layer, 0, sizeof interp_sprite_layer);
    for (row_span_t& span : interp_sprite_spans) span = {interp_width, 0};
    // Descending OAM order: the lowest index is written last and ends on top, as on the screen.
    for (int i = 63; i >= 0; i--) {
        const uint8_t* s = &current.oam[4 * i];
        const int y = s[0], tile = s[1], attributes = s[2], x = s[3];
        if (y >= offscreen_y) continue;
        int dx = 0, dy = 0;
        const int j = match_sprite(previous.oam, y, tile, attributes, x);
        if (j >= 0) dx = x - previous.oam[4 * j + 3], dy = y - previous.oam[4 * j];

        const ppu_line_record_t& top = current.lines[y + 1];
        if (!(top.mask & ppu_mask_sprites)) continue;
        const int height = (top.ctrl & ppu_ctrl_sprite_16) ? 16 : 8;
        const unsigned table8 = (top.ctrl & ppu_ctrl_sprite_table) << 9;
        const int x0 = 2 * x - k * dx, y0 = 2 * (y + 1) - k * dy;
        const uint8_t entry =
            (uint8_t)(0x10 | ((attributes & oam_palette) << 2) | (attributes & oam_behind_background ? tag_behind : 0));

        for (int r = 0; r < height; r++) {
            const int row = (attributes & oam_flip_vertical) ? height - 1 - r : r;
            const unsigned address = height == 8 ? table8 | ((unsigned)tile << 4) | (unsigned)row
                                                 : ((tile & 1u) << 12) | (((tile & 0xFEu) + (row > 7)) << 4) | (row & 7u);
            const unsigned low = ppu_vram_read((uint16_t)address), high = ppu_vram_read((uint16_t)(address + 8));
            if (!(low | high)) continue;
            for (int out_y = y0 + 2 * r; out_y < y0 + 2 * r + 2; out_y++) {
                if (out_y < 0 || out_y >= interp_height) continue;
                const int first_column = (current.lines[out_y >> 1].mask & ppu_mask_sprites_left) ? 0 : 16;
                uint8_t* cells = &interp_sprite_layer[out_y * interp_width];
                row_span_t& span = interp_sprite_spans[out_y];
                for (int p = 0; p < 8; p++) {
                    const int bit = (attributes & oam_flip_horizontal) ? p : 7 - p;
                    const unsigned value = ((low >> bit) & 1) | (((high >> bit) & 1) << 1);
                    if (!value) continue;
                    for (int out_x = x0 + 2 * p; out_x < x0 + 2 * p + 2; out_x++)
                        if (out_x >= first_column && out_x < interp_width) {
                            cells[out_x] = (uint8_t)(entry | value);
                            if (out_x < span.left) span.left = (int16_t)out_x;
                            if (out_x >= span.right) span.right = (int16_t)(out_x + 1);
                        }
                }
            }
        }
    }
}

// Horizontal scroll of a line in pixels, 0-511, across the two horizontally adjacent nametables.
int scroll_position(const ppu_line_record_t& r) { return ((r.v >> 10) & 1) * 256 + (r.v & 0x1F) * 8 + (r.fine_x & 7); }

void draw_line(int line, const ppu_line_record_t& c, const ppu_line_record_t& p, float t, uint8_t* out) {
    uint8_t* row0 = out + 2 * line * interp_width;
    uint8_t* row1 = row0 + interp_width;
    const uint8_t* palette = ppu_state.palette;
    if (!(c.mask & ppu_mask_rendering)) {
        std::memset(row0, palette[0], 2 * interp_width);  // as stored: greyscale does not apply here
        return;
    }
    uint8_t colours[32];
    const uint8_t grey = (c.mask & ppu_mask_greyscale) ? 0x30 : 0x3F;
    for (int i = 0; i < 32; i++) colours[i] = palette[i] & grey;
    for (int i = 0x10; i < 0x20; i += 4) colours[i] = colours[i & 0x0F];  // $3F10/14/18/1C alias

    // The background in half pixels: D is where column 0 starts, in the 1024 half pixels of the
    // two nametables side by side.
    const int pos_c = scroll_position(c);
    const int delta = ((pos_c - scroll_position(p) + 256) & 511) - 256;
    int d = 2 * pos_c;
    if (delta >= -scroll_follow && delta <= scroll_follow) d -= round_half_away((1 - t) * 2 * (float)delta);
    d &= 1023;
    ppu_line_record_t moved = c;
    moved.v = (uint16_t)((c.v & ~0x041Fu) | ((d >> 4) & 0x1F) | (((d >> 9) & 1) << 10));
    moved.fine_x = (uint8_t)((d >> 1) & 7);
    const int half = d & 1;

    alignas(8) uint8_t tiles[264];
    uint8_t background[interp_width];
    if (c.mask & ppu_mask_background) {
        ppu_fetch_background(&moved, tiles);
        const uint8_t* from = tiles + moved.fine_x;
        for (int x = 0; x < interp_width; x++) background[x] = from[(x + half) >> 1];
        if (!(c.mask & ppu_mask_background_left)) std::memset(background, 0, 16);
    } else {
        std::memset(background, 0, sizeof background);
    }

    for (int r = 0; r < 2; r++) {
        const int out_y = 2 * line + r;
        uint8_t* dst = r ? row1 : row0;
        const row_span_t span = interp_sprite_spans[out_y];
        if (r && span.left >= span.right && interp_sprite_spans[out_y - 1].left >= interp_sprite_spans[out_y - 1].right) {
            std::memcpy(row1, row0, interp_width);
            continue;
        }
        for (int x = 0; x < interp_width; x++) dst[x] = colours[background[x]];
        const uint8_t* sprites = &interp_sprite_layer[out_y * interp_width];
        for (int x = span.left; x < span.right; x++) {
            const unsigned s = sprites[x];
            if (s && (!background[x] || !(s & tag_behind))) dst[x] = colours[s & 0x1F];
        }
    }
}

}  // namespace

bool ppu_interpolate_frame(uint8_t* out, float t) {
    const ppu_state_t& p = ppu_state;
    if (p.records_count < 2) return false;
    const int latest = p.latest_record & 1;
    const ppu_frame_record_t& current = p.frame_records[latest];
    const ppu_frame_record_t& previous = p.frame_records[1 - latest];
    draw_sprites(current, previous, (int)((1 - t) * 2 + 0.5f));
    for (int line = 0; line < timing_visible_lines; line++) draw_line(line, current.lines[line], previous.lines[line], t, out);
    return true;
}
