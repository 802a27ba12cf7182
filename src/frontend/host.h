// The frame host: everything done once per emulated frame, at the start of vertical blank.
#pragma once
#include <cstdint>

// The controller byte of the current frame before Quick skip (script, or keyboard and gamepad).
extern uint8_t held_buttons;
// Set when the menu was opened with the gamepad's Back + Start: masks Select and Start from the
// game until both are released.
extern bool combo_release_wait;
// File path handed to the deferred save and load calls.
extern char pending_state_path[1200];
// The timed save of --save-state-at: 0 while not made, 1 once written, -1 when it failed.
extern int host_timed_save;
extern uint8_t interp_frame[512 * 480];
extern uint8_t doubled_frame[512 * 480];

// host_frame for frame number f (host_frame itself takes f from the PPU's frame count).
void host_run_frame(int64_t f);
