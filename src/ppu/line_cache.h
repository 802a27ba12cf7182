// Line reuse (switched in runtime/speed.h): the renderer keeps each visible line's output with
// everything it was drawn from, so that a line whose inputs are unchanged since its last drawing
// is left as it stands instead of drawn again. Video memory and OAM have no place to compare
// cheaply, so writes to them are counted here; whoever replaces the PPU's memory wholesale calls
// ppu_line_cache_forget.
#pragma once
#include <cstdint>

#include "ppu/ppu.h"

struct ppu_video_writes_t {
    uint64_t nametable[64];  // per 32-byte chunk of the 2 KiB nametable RAM
    uint64_t palette;
    uint64_t chr;     // CHR RAM
    uint64_t memory;  // every one of the above
    uint64_t oam;     // through $2004 or DMA
    uint64_t all;     // memory and oam
};
extern ppu_video_writes_t ppu_video_writes;

void ppu_line_cache_forget();

// Notices CHR bank switches. Banks change only while the CPU runs, so the dot clock calls this
// whenever it starts walking lines and again after the frame host has run; lines drawn meanwhile
// rely on it.
void ppu_line_cache_note_banks();

// Draws visible line `line` into its row of frame_buffer from `record`, like ppu_render_line.
void ppu_draw_line(int line, const ppu_line_record_t* record, bool* overflow);
