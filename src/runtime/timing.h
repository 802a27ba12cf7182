// Frame timing shared by the CPU loop, the picture and sound units and the save-state checks: the
// region, the line constants and the conversions between CPU cycles and PPU dots.
#pragma once
#include <cstdint>

// cart_state.region
enum : int32_t { region_ntsc = 0, region_pal = 1 };

// Both read cart_state.region at the moment of the call.
double cpu_clock_hz();   // 1789773 NTSC, 1662607 PAL
double frame_rate_hz();  // 60.0988 NTSC, 50.007 PAL
bool timing_is_pal();

constexpr int timing_dots_per_line = 341;
constexpr int timing_visible_lines = 240;  // lines 0-239; line 240 is idle
constexpr int timing_vblank_line = 241;    // vertical blank starts at its dot 1
constexpr int32_t timing_lines_per_frame(bool pal) { return pal ? 312 : 262; }

// Dots the PPU has run once the CPU has run `cycles`: 3 per cycle NTSC, 16 per 5 cycles PAL.
constexpr uint64_t timing_dots_at(uint64_t cycles, bool pal) { return pal ? cycles * 16 / 5 : cycles * 3; }

// The smallest cycle count at which timing_dots_at reaches `dots`.
constexpr uint64_t timing_cycle_reaching(uint64_t dots, bool pal) { return pal ? (5 * dots + 15) / 16 : (dots + 2) / 3; }

// Whole CPU cycles in `dots` dots, rounded down: how far the sound unit's clock, which stands
// still in extra idle lines, falls behind the CPU's.
constexpr uint64_t timing_cycles_in(uint64_t dots, bool pal) { return pal ? dots * 5 / 16 : dots / 3; }
