// The frame host: everything done once per emulated frame, at the start of vertical blank.
#pragma once
#include <cstdint>

// The controller byte of the current frame before Quick skip (script, or keyboard and gamepad).
extern uint8_t held_buttons;
// Set when the menu was opened with the gamepad's Back + Start: masks Select and Start from the
// game until both are released.
extern bool combo_release_wait;
// Buttons held when the menu closed; masked from the game until each is released.
extern uint8_t menu_release_mask;
// File path handed to the deferred save and load calls.
extern char pending_state_path[1200];
extern uint8_t interp_frame[512 * 480];
extern uint8_t doubled_frame[512 * 480];

// One pass of the loop that holds the game while the menu is open: events, then the frame's picture
// (converted again when the filter changed since `shown_filter`) with the menu over it.
void host_pause_pass(int64_t f, const uint8_t* frame, int32_t* shown_filter);

// host_frame for frame number f (host_frame itself takes f from the PPU's frame count).
void host_run_frame(int64_t f);
