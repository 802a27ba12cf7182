// Frame interpolation: a picture halfway between the last two frames, drawn again from their
// records at twice the resolution (512 x 480 colour indices, each NES pixel normally 2 x 2).
#pragma once
#include <cstdint>

constexpr int interp_width = 512;
constexpr int interp_height = 480;

// Sprites of the newest frame matched to the previous one (same tile and attributes, at most 12
// pixels apart) and drawn between their two positions; each line's background at a horizontal
// scroll between the two frames' (jumps of more than 16 pixels are not followed). t is the
// fraction from the previous frame (0) to the newest (1). False, with `out` untouched, when fewer
// than two frames have been recorded; the PPU's state is never changed.
bool ppu_interpolate_frame(uint8_t* out, float t);
