// PPU registers, video memory and the dot clock.
//
// The dot clock runs lazily: ppu_catch_up advances it to the dot that matches the CPU's cycle
// count. Only a handful of dots per line do anything, so it walks the clock a line segment at a
// time and performs the effects that fall inside each segment, leaving every counter exactly
// where stepping dot by dot would.
#include "ppu/ppu.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "cart/cart.h"
#include "ppu/line_cache.h"
#include "runtime/machine.h"

ppu_state_t ppu_state;

static inline uint8_t* nametable_byte(uint16_t address) {
    const unsigned half = ppu_nametable_half[cart_state.mirroring & 3][(address >> 10) & 3];
    return &ppu_state.nametable_ram[(half << 10) | (address & 0x3FF)];
}

static inline unsigned palette_index(unsigned address) {
    // $3F10/$3F14/$3F18/$3F1C are the same cells as $3F00/$3F04/$3F08/$3F0C.
    return (address & 0x13) == 0x10 ? (address & 0x0F) : (address & 0x1F);
}

uint8_t ppu_vram_read(uint16_t address) {
    address &= 0x3FFF;
    if (address < 0x2000) return cart_state.chr_windows[address >> 10][address & 0x3FF];
    if (address < 0x3F00) return *nametable_byte(address);
    return ppu_state.palette[palette_index(address)];
}

// Changes to what lines are drawn from, for the renderer's line cache.
static inline void count_write(uint64_t& counter) {
    counter++;
    ppu_video_writes.memory++;
    ppu_video_writes.all++;
}

static inline void count_oam_write() {
    ppu_video_writes.oam++;
    ppu_video_writes.all++;
}

static inline void advance_v() { ppu_state.v = (uint16_t)(ppu_state.v + ((ppu_state.ctrl & ppu_ctrl_increment_32) ? 32 : 1)); }

uint8_t ppu_read_register(uint16_t address) {
    ppu_state_t& p = ppu_state;
    uint8_t result;
    switch (address & 7) {
    case 2:
        result = ppu_status_read_value();
        p.status &= (uint8_t)~ppu_status_vblank;
        p.write_toggle = 0;
        break;
    case 4:
        result = p.oam[p.oam_addr];
        break;
    case 7: {
        uint16_t a = p.v & 0x3FFF;
        if (a < 0x3F00) {
            result = p.read_buffer;
            p.read_buffer = ppu_vram_read(a);
        } else {
            // Palette reads are immediate; the buffer takes the nametable byte underneath.
            result = p.palette[palette_index(a)];
            p.read_buffer = ppu_vram_read((uint16_t)(a - 0x1000));
        }
        advance_v();
        break;
    }
    default:
        result = p.open_bus;
        break;
    }
    p.open_bus = result;
    return result;
}

void ppu_write_register(uint16_t address, uint8_t value) {
    ppu_state_t& p = ppu_state;
    p.open_bus = value;
    switch (address & 7) {
    case 0: {
        uint8_t old = p.ctrl;
        p.ctrl = value;
        p.t = (uint16_t)((p.t & ~0x0C00) | ((value & ppu_ctrl_nametable) << 10));
        // Enabling NMI while vblank is flagged raises one at once.
        if (!(old & ppu_ctrl_nmi) && (value & ppu_ctrl_nmi) && (p.status & ppu_status_vblank)) machine_raise_nmi();
        break;
    }
    case 1:
        p.mask = value;
        break;
    case 3:
        p.oam_addr = value;
        break;
    case 4:
        if (p.oam[p.oam_addr] != value) count_oam_write();
        p.oam[p.oam_addr++] = value;
        break;
    case 5:
        if (!p.write_toggle) {
            p.fine_x = value & 7;
            p.t = (uint16_t)((p.t & ~0x001F) | (value >> 3));
        } else {
            p.t = (uint16_t)((p.t & ~0x73E0) | ((value & 7) << 12) | ((value >> 3) << 5));
        }
        p.write_toggle ^= 1;
        break;
    case 6:
        if (!p.write_toggle) {
            p.t = (uint16_t)(((value & 0x3F) << 8) | (p.t & 0xFF));
        } else {
            p.t = (uint16_t)((p.t & 0xFF00) | value);
            p.v = p.t;
        }
        p.write_toggle ^= 1;
        break;
    case 7: {
        // Writes that change a byte are counted for the renderer's line cache.
        uint16_t a = p.v & 0x3FFF;
        if (a >= 0x3F00) {
            uint8_t& cell = p.palette[palette_index(a)];
            if (cell != (value & 0x3F)) count_write(ppu_video_writes.palette);
            cell = value & 0x3F;
        } else if (a >= 0x2000) {
            uint8_t* cell = nametable_byte(a);
            if (*cell != value) count_write(ppu_video_writes.nametable[(cell - p.nametable_ram) >> 5]);
            *cell = value;
        } else if (cart_state.chr_is_ram) {
            uint8_t& cell = cart_state.chr_windows[a >> 10][a & 0x3FF];
            if (cell != value) count_write(ppu_video_writes.chr);
            cell = value;
        }
        advance_v();
        break;
    }
    default:  // $2002: read-only
        break;
    }
}

void ppu_oam_dma(const uint8_t* bytes) {
    // Games copy their sprites every frame, mostly unchanged; only a change is counted.
    uint8_t* oam = ppu_state.oam;
    const unsigned start = ppu_state.oam_addr;
    bool changed;
    if (start == 0) {
        changed = std::memcmp(oam, bytes, 256) != 0;
        std::memcpy(oam, bytes, 256);
    } else {
        unsigned differ = 0;
        for (unsigned i = 0; i < 256; i++) {
            uint8_t& cell = oam[(start + i) & 0xFF];
            differ |= cell ^ bytes[i];
            cell = bytes[i];
        }
        changed = differ != 0;
    }
    if (changed) count_oam_write();
}

void ppu_reset() {
    ppu_line_cache_forget();
    std::memset(&ppu_state, 0, sizeof ppu_state);
    ppu_state.is_pal = timing_is_pal();
    ppu_state.lines_per_frame = timing_lines_per_frame(ppu_state.is_pal);
    ppu_state.sprite0_hit_dot = -1;
}

// Scroll operations on v; bit 15 is left alone.
static inline uint16_t increment_y(uint16_t v) {
    if ((v & 0x7000) != 0x7000) return (uint16_t)(v + 0x1000);
    v &= (uint16_t)~0x7000;
    unsigned coarse_y = (v >> 5) & 31;
    if (coarse_y == 29) {
        coarse_y = 0;
        v ^= 0x0800;
    } else if (coarse_y == 31) {
        coarse_y = 0;
    } else {
        coarse_y++;
    }
    return (uint16_t)((v & ~0x03E0) | (coarse_y << 5));
}

static inline uint16_t copy_x(uint16_t v, uint16_t t) { return (uint16_t)((v & 0xFBE0) | (t & 0x041F)); }
static inline uint16_t copy_y(uint16_t v, uint16_t t) { return (uint16_t)((v & 0x841F) | (t & 0x7BE0)); }

static void start_visible_line(int line) {
    ppu_state_t& p = ppu_state;
    ppu_line_record_t& record = p.line_records[line];
    record.v = p.v;
    record.fine_x = p.fine_x;
    record.ctrl = p.ctrl;
    record.mask = p.mask;
    record.spare = 0;
    if (line == 0) std::memcpy(p.oam_snapshot, p.oam, sizeof p.oam);
    bool overflow = false;
    ppu_draw_line(line, &record, &overflow);
    if (overflow) p.status |= ppu_status_overflow;
}

static void start_vblank() {
    ppu_state_t& p = ppu_state;
    p.status |= ppu_status_vblank;
    p.frame_counter++;
    p.latest_record = (1 - p.latest_record) & 1;  // stays 0 or 1 even after a damaged state load
    ppu_frame_record_t& record = p.frame_records[p.latest_record];
    std::memcpy(record.lines, p.line_records, sizeof p.line_records);
    std::memcpy(record.oam, p.oam_snapshot, sizeof p.oam_snapshot);
    p.records_count++;
    machine_vertical_blank((p.ctrl & ppu_ctrl_nmi) != 0);
}

// quiet_end[d]: the first dot at or after d that does something on some kind of line (dot 1, the
// scroll dots 256, 257 and 280-304, and dot 340, after which the line ends). Up to there a catch-up
// only moves the counters.
static constexpr std::array<int16_t, timing_dots_per_line> make_quiet_end() {
    std::array<int16_t, timing_dots_per_line> table{};
    for (int d = 0; d < timing_dots_per_line; d++)
        table[d] = (int16_t)(d <= 1 ? 1 : d <= 256 ? 256 : d == 257 ? 257 : d < 280 ? 280 : d <= 304 ? d : 340);
    return table;
}
static constexpr std::array<int16_t, timing_dots_per_line> quiet_end = make_quiet_end();

static inline int pre_render_line() { return ppu_state.lines_per_frame + ppu_state.extra_lines_current - 1; }

// Whether the segment [from, to) of a line holds dot d.
static inline bool covers(int from, int to, int d) { return (unsigned)(d - from) < (unsigned)(to - from); }

// The general walk, a line segment per pass.
__attribute__((noinline)) static void run_dots(uint64_t target) {
    ppu_state_t& p = ppu_state;
    if ((unsigned)p.dot > 340) p.dot = 340;  // only a damaged state load gets here
    ppu_line_cache_note_banks();
    while (p.dot_counter < target) {
        // The segment [from, to) of the current line that this pass covers.
        const int from = p.dot;
        const uint64_t left = target - p.dot_counter;
        const int to = left < (uint64_t)(timing_dots_per_line - from) ? from + (int)left : timing_dots_per_line;
        const int line = p.scanline;

        if ((unsigned)line < timing_visible_lines) {
            if (to - from == timing_dots_per_line) {
                // A whole line, as a catch-up over many lines has them: every event in order.
                start_visible_line(line);
                if (p.sprite0_hit_dot >= 0) p.status |= ppu_status_sprite0_hit;
                if (p.mask & ppu_mask_rendering) p.v = copy_x(increment_y(p.v), p.t);
                p.dot_counter += timing_dots_per_line;
                p.scanline = line + 1;  // at most the line after the picture: no frame ends here
                continue;
            }
            if (covers(from, to, 1)) start_visible_line(line);
            if (covers(from, to, p.sprite0_hit_dot)) p.status |= ppu_status_sprite0_hit;
            if (p.mask & ppu_mask_rendering) {
                if (covers(from, to, 256)) p.v = increment_y(p.v);
                if (covers(from, to, 257)) p.v = copy_x(p.v, p.t);
            }
        } else if (line == pre_render_line()) {
            if (covers(from, to, 1)) {
                p.status &= (uint8_t)~ppu_status_flags;
                p.sprite0_hit_dot = -1;
            }
            if (p.mask & ppu_mask_rendering) {
                if (covers(from, to, 257)) p.v = copy_x(p.v, p.t);
                // The copy repeats on dots 280-304; t cannot change inside one catch-up, so once is
                // the same as many.
                if (from <= 304 && to > 280) p.v = copy_y(p.v, p.t);
            }
        } else if (line == timing_vblank_line) {
            if (covers(from, to, 1)) {
                // The frame host runs with the clock standing exactly at dot 1; the rest of the
                // line is then walked afresh from the state it leaves.
                p.dot_counter += (uint64_t)(1 - from);
                p.dot = 1;
                start_vblank();
                ppu_line_cache_note_banks();
                p.dot_counter++;
                p.dot++;
                continue;
            }
        } else if (line > timing_vblank_line && line < pre_render_line()) {
            // No dot does anything from here up to the pre-render line: cross as many lines as the
            // target allows in one step, counting the dots that fall in extra idle lines.
            constexpr uint64_t line_dots = timing_dots_per_line;
            const int pre_render = pre_render_line(), first_extra = pre_render - p.extra_lines_current;
            const uint64_t stop = (uint64_t)(pre_render - line) * line_dots;  // dot 0 of the pre-render line
            const uint64_t end = std::min((uint64_t)from + (target - p.dot_counter), stop);
            const uint64_t extra_start = first_extra > line ? (uint64_t)(first_extra - line) * line_dots : 0;
            const uint64_t extra_from = std::max((uint64_t)from, extra_start);
            if (end > extra_from) p.extra_line_dots += end - extra_from;
            p.dot_counter += end - (uint64_t)from;
            p.scanline = line + (int)(end / line_dots);
            p.dot = (int)(end % line_dots);
            continue;
        }

        p.dot_counter += (uint64_t)(to - from);
        if (to < timing_dots_per_line) {
            p.dot = to;
        } else {
            p.dot = 0;
            if (++p.scanline > pre_render_line()) {
                p.scanline = 0;
                p.extra_lines_current = p.extra_lines_setting;
            }
        }
    }
}

void ppu_catch_up() {
    ppu_state_t& p = ppu_state;
    const uint64_t target = timing_dots_at(cpu_state.cycles, p.is_pal);
    if (p.dot_counter >= target) return;
    // Most catch-ups are a few dots inside a quiet stretch of a line, or, in vertical blank, the
    // poll at a line start: move the counters and go.
    const uint64_t n = target - p.dot_counter;
    const int dot = p.dot, line = p.scanline;
    constexpr int line_dots = timing_dots_per_line;
    if (n < line_dots && (unsigned)dot < line_dots && dot + (int)n <= quiet_end[dot] &&
        (uint64_t)(uint32_t)(p.sprite0_hit_dot - dot) >= n) {
        if (ppu_is_extra_line(line)) p.extra_line_dots += n;
        p.dot = dot + (int)n;
        p.dot_counter = target;
        return;
    }
    // Lines after the first of vertical blank and before the pre-render line have no dot that
    // does anything; from one of them into the next (when that is one as well) only counters move.
    constexpr int first_quiet = timing_vblank_line + 1;
    if ((unsigned)(line - first_quiet) < (unsigned)(pre_render_line() - 1 - first_quiet) && (unsigned)dot < line_dots &&
        n < (uint64_t)(2 * line_dots - dot)) {
        const int end = dot + (int)n;
        if (end < line_dots) {
            if (ppu_is_extra_line(line)) p.extra_line_dots += n;
            p.dot = end;
        } else {
            if (ppu_is_extra_line(line)) p.extra_line_dots += (uint64_t)(line_dots - dot);
            if (ppu_is_extra_line(line + 1)) p.extra_line_dots += (uint64_t)(end - line_dots);
            p.dot = end - line_dots;
            p.scanline = line + 1;
        }
        p.dot_counter = target;
        return;
    }
    run_dots(target);
}

uint64_t ppu_next_deadline() {
    // Dot 1 of the next line has run once the count is past it.
    return timing_cycle_reaching(ppu_line_end() + 2, ppu_state.is_pal);
}

uint64_t ppu_line_deadline(int target) {
    const ppu_state_t& p = ppu_state;
    // Dots from the current position up to and including the target line's dot 1; a frame's lines
    // all have the same number of dots, and lines up to 241 come before any extra idle line.
    constexpr int last_dot = timing_dots_per_line - 1;
    constexpr uint64_t line = timing_dots_per_line;
    const int dot = (unsigned)p.dot > last_dot ? last_dot : p.dot;
    uint64_t dots;
    if (p.scanline < target || (p.scanline == target && dot <= 1)) {
        dots = (uint64_t)(target - p.scanline) * line + (uint64_t)(1 - dot) + 1;
    } else {
        const int pre_render = pre_render_line();
        const int rest = pre_render > p.scanline ? pre_render - p.scanline : 0;
        dots = (uint64_t)rest * line + (line - (uint64_t)dot) + (uint64_t)target * line + 2;
    }
    return timing_cycle_reaching(p.dot_counter + dots, p.is_pal);
}

uint64_t ppu_vblank_deadline() { return ppu_line_deadline(timing_vblank_line); }

uint64_t ppu_status_deadline() {
    const ppu_state_t& p = ppu_state;
    constexpr int last_dot = timing_dots_per_line - 1, vblank = timing_vblank_line;
    const int dot = (unsigned)p.dot > last_dot ? last_dot : p.dot;
    const int line = p.scanline;
    uint64_t dots;  // from the next dot to run to the first one that may change the status
    if ((unsigned)line < timing_visible_lines && dot >= 2 && p.sprite0_hit_dot >= dot) {
        dots = (uint64_t)(p.sprite0_hit_dot - dot);
    } else {
        // Dot 1 of a visible line while rendering is on (overflow, and the line's sprite-0 hit is
        // only known once it is drawn), of the vertical blank line and of the pre-render line (the
        // clear).
        const int pre_render = pre_render_line();
        const int next = dot <= 1 ? line : line + 1;
        const int event = next < timing_visible_lines && (p.mask & ppu_mask_rendering) ? next
                          : next <= vblank                                           ? vblank
                          : next <= pre_render                                       ? pre_render
                                                                                     : pre_render + 1;
        dots = (uint64_t)(event - line) * timing_dots_per_line + 1 - (uint64_t)dot;
    }
    return timing_cycle_reaching(p.dot_counter + dots + 1, p.is_pal);
}

uint8_t* ppu_frame_buffer() { return ppu_state.frame_buffer; }

void ppu_set_extra_lines(bool on) { ppu_state.extra_lines_setting = on ? ppu_state.lines_per_frame : 0; }

void ppu_set_no_flicker(uint8_t value) { ppu_state.no_flicker = value; }

uint64_t ppu_extra_line_cycles() { return timing_cycles_in(ppu_state.extra_line_dots, ppu_state.is_pal); }

uint64_t ppu_extra_cycles_at(const ppu_line_mark_t& mark, uint64_t cycles) {
    // The mark's line, and dot 0 of the next, add their dots when they are extra idle lines.
    uint64_t dot = timing_dots_at(cycles, ppu_state.is_pal);
    if (dot < mark.dot_counter) dot = mark.dot_counter;
    uint64_t extra = mark.extra_dots;
    if (mark.extra_here) extra += (dot < mark.line_end ? dot : mark.line_end) - mark.dot_counter;
    if (mark.extra_next && dot > mark.line_end) extra += dot - mark.line_end;
    return timing_cycles_in(extra, ppu_state.is_pal);
}

void* ppu_state_block(size_t* size) {
    ppu_line_cache_forget();  // the caller may replace the record
    *size = sizeof ppu_state;
    return &ppu_state;
}
