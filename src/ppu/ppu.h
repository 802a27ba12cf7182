// The picture unit: registers, video memory, dot clock and scanline renderer.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/timing.h"

// PPUCTRL ($2000)
enum : uint8_t {
    ppu_ctrl_nametable = 0x03,        // base nametable, into bits 10-11 of t
    ppu_ctrl_increment_32 = 0x04,     // $2007 steps v by 32 instead of 1
    ppu_ctrl_sprite_table = 0x08,     // 8x8 sprites from the pattern table at $1000
    ppu_ctrl_background_table = 0x10, // background from the pattern table at $1000
    ppu_ctrl_sprite_16 = 0x20,        // 8x16 sprites
    ppu_ctrl_nmi = 0x80,              // NMI at the start of vertical blank
};
// PPUMASK ($2001)
enum : uint8_t {
    ppu_mask_greyscale = 0x01,
    ppu_mask_background_left = 0x02,  // background in the leftmost 8 pixels
    ppu_mask_sprites_left = 0x04,     // sprites in the leftmost 8 pixels
    ppu_mask_background = 0x08,
    ppu_mask_sprites = 0x10,
    ppu_mask_rendering = ppu_mask_background | ppu_mask_sprites,
};
// PPUSTATUS ($2002); the low five bits read as open bus.
enum : uint8_t {
    ppu_status_overflow = 0x20,
    ppu_status_sprite0_hit = 0x40,
    ppu_status_vblank = 0x80,
    ppu_status_flags = ppu_status_overflow | ppu_status_sprite0_hit | ppu_status_vblank,
};

// OAM attribute bits (byte 2 of a sprite).
enum : uint8_t {
    oam_palette = 0x03,
    oam_behind_background = 0x20,
    oam_flip_horizontal = 0x40,
    oam_flip_vertical = 0x80,
};

// What a visible line was drawn from: the scroll and control registers as they stood at dot 1.
struct ppu_line_record_t {
    uint16_t v;
    uint8_t fine_x;
    uint8_t ctrl;
    uint8_t mask;
    uint8_t spare;  // always 0
};
static_assert(sizeof(ppu_line_record_t) == 6, "line record is 6 bytes");

// One completed frame: its line records, then OAM as it stood at dot 1 of line 0.
struct ppu_frame_record_t {
    ppu_line_record_t lines[timing_visible_lines];
    uint8_t oam[256];
};
static_assert(sizeof(ppu_frame_record_t) == 1696, "frame record is 1696 bytes");

// The whole picture unit. Saved byte for byte in save states, so the layout is a file format;
// the spare bytes stay zero.
struct ppu_state_t {
    uint8_t ctrl;          // $2000
    uint8_t mask;          // $2001
    uint8_t status;        // $2002: the ppu_status_flags
    uint8_t oam_addr;      // $2003
    uint8_t read_buffer;   // delayed $2007 read
    uint8_t fine_x;        // 0-7
    uint8_t open_bus;      // last byte written to or read from a register
    uint8_t write_toggle;  // first/second write of $2005/$2006
    uint16_t v;            // VRAM address / scroll position
    uint16_t t;            // temporary VRAM address
    uint8_t oam[256];
    uint8_t palette[32];
    uint8_t nametable_ram[2048];
    int32_t scanline;         // 0 = first visible line
    int32_t dot;              // the next to run, 0-340
    int32_t lines_per_frame;  // timing_lines_per_frame
    int32_t sprite0_hit_dot;  // dot of this line at which the hit flag rises, -1 for none
    uint8_t spare0[4];
    uint64_t dot_counter;    // dots run since reset
    uint64_t frame_counter;  // vertical blanks begun since reset
    uint8_t is_pal;
    uint8_t frame_buffer[256 * timing_visible_lines];  // NES colour indices, row by row
    uint8_t spare1;
    ppu_line_record_t line_records[timing_visible_lines];  // the frame being drawn
    uint8_t oam_snapshot[256];            // OAM at dot 1 of line 0 of the frame being drawn
    ppu_frame_record_t frame_records[2];  // the last two completed frames
    uint8_t spare2[2];
    int32_t latest_record;  // which of frame_records is the newest
    uint64_t records_count;
    int32_t extra_lines_setting;  // idle lines wanted from the next frame on
    int32_t extra_lines_current;  // idle lines of the frame now running
    uint8_t no_flicker;
    uint8_t spare3[7];
    uint64_t extra_line_dots;  // dots spent in extra idle lines since reset
};
static_assert(sizeof(ppu_state_t) == 68952, "ppu_state is a 68952-byte file record");
static_assert(offsetof(ppu_state_t, v) == 8 && offsetof(ppu_state_t, oam) == 12 &&
                  offsetof(ppu_state_t, palette) == 268 && offsetof(ppu_state_t, nametable_ram) == 300 &&
                  offsetof(ppu_state_t, scanline) == 2348 && offsetof(ppu_state_t, sprite0_hit_dot) == 2360 &&
                  offsetof(ppu_state_t, dot_counter) == 2368 && offsetof(ppu_state_t, is_pal) == 2384 &&
                  offsetof(ppu_state_t, frame_buffer) == 2385 && offsetof(ppu_state_t, line_records) == 63826 &&
                  offsetof(ppu_state_t, oam_snapshot) == 65266 && offsetof(ppu_state_t, frame_records) == 65522 &&
                  offsetof(ppu_state_t, latest_record) == 68916 && offsetof(ppu_state_t, records_count) == 68920 &&
                  offsetof(ppu_state_t, extra_lines_setting) == 68928 && offsetof(ppu_state_t, no_flicker) == 68936 &&
                  offsetof(ppu_state_t, extra_line_dots) == 68944,
              "ppu_state field offsets");

extern ppu_state_t ppu_state;

void ppu_reset();
void ppu_catch_up();
uint64_t ppu_next_deadline();
// The smallest CPU cycle count at which ppu_catch_up runs dot 1 of line 241 (vertical blank) next.
uint64_t ppu_vblank_deadline();
// The same for dot 1 of line `line` (0-241), in this frame or, once it has run, in the next.
uint64_t ppu_line_deadline(int line);
// The smallest CPU cycle count at which ppu_catch_up may change the status register while the
// registers stay as they are: the pending sprite-0 hit of this line, or dot 1 of the next visible
// line (with rendering on), of line 241 or of the pre-render line. A $2002 read before it returns
// what the status holds now.
uint64_t ppu_status_deadline();
// What a $2002 read returns, before the read clears the vblank flag and the write toggle.
inline uint8_t ppu_status_read_value() {
    return (uint8_t)((ppu_state.status & ppu_status_flags) | (ppu_state.open_bus & ~ppu_status_flags));
}
uint8_t ppu_read_register(uint16_t address);
void ppu_write_register(uint16_t address, uint8_t value);
void ppu_oam_dma(const uint8_t* bytes);  // 256 bytes
uint8_t* ppu_frame_buffer();              // 256 x 240 NES colour indices
inline uint64_t ppu_frame_count() { return ppu_state.frame_counter; }
void ppu_set_extra_lines(bool on);
void ppu_set_no_flicker(uint8_t value);
uint64_t ppu_extra_line_cycles();
void* ppu_state_block(size_t* size);

// Where the PPU stands in its line, for the poll hold: from it ppu_extra_cycles_at tells what
// ppu_extra_line_cycles() would be after a catch-up to `cycles`, for any `cycles` before the one
// at which the PPU runs dot 1 of its next line, wherever the PPU has been caught up to meanwhile.
struct ppu_line_mark_t {
    uint64_t dot_counter, line_end, extra_dots;
    bool extra_here, extra_next;  // the line and the next are extra idle lines
};
uint64_t ppu_extra_cycles_at(const ppu_line_mark_t& mark, uint64_t cycles);
// Dot 1 of the PPU's current line has run: no line start comes before ppu_next_deadline().
inline bool ppu_line_started() { return ppu_state.dot >= 2; }

// The dot count at the end of the current line.
inline uint64_t ppu_line_end() { return ppu_state.dot_counter + (uint64_t)(timing_dots_per_line - ppu_state.dot); }

// One of the lines after the frame's last line that "Remove slowdown" adds, in which the CPU runs
// while the sound unit's clock stands still.
inline bool ppu_is_extra_line(int line) {
    return (unsigned)(line - (ppu_state.lines_per_frame - 1)) < (unsigned)ppu_state.extra_lines_current;
}

// Inline, since the poll hold takes a mark once a line.
inline ppu_line_mark_t ppu_mark_line() {
    const int line = ppu_state.scanline;
    return {ppu_state.dot_counter, ppu_line_end(), ppu_state.extra_line_dots, ppu_is_extra_line(line),
            ppu_is_extra_line(line + 1)};
}

// Byte of the 14-bit PPU address space (CHR, nametables with the cartridge's mirroring, palette).
uint8_t ppu_vram_read(uint16_t address);

// Which 1 KiB half of the nametable RAM holds nametable 0-3, by cart_state.mirroring.
constexpr uint8_t ppu_nametable_half[4][4] = {
    {0, 0, 1, 1},  // horizontal
    {0, 1, 0, 1},  // vertical
    {0, 0, 0, 0},  // single lower
    {1, 1, 1, 1},  // single upper
};

// Draws visible line `line` (0-239) from its record into `row` (256 colour indices), sets
// sprite0_hit_dot and sets *overflow when more than eight sprites are on the line.
void ppu_render_line(int line, const ppu_line_record_t* record, uint8_t* row, bool* overflow);

// The 33 background tiles a line starts from: 264 entries, 0 transparent, else
// (palette << 2) | pixel value.
void ppu_fetch_background(const ppu_line_record_t* record, uint8_t* row);
