// The frame host: everything done once per emulated frame, at the start of vertical blank.
#pragma once
#include <csignal>
#include <cstdint>
#include <cstdio>

#include "frontend/context.h"
#include "frontend/diagnostics.h"
#include "ppu/interpolate.h"

// What the command line asked of the frame host; start-up fills it before the run.
struct host_config_t {
    bool headless;                    // no window, sound, menu or pacing
    int64_t frame_limit;              // the run ends at the end of this frame; 0: no limit
    int64_t skip_at_frame;            // headless: Quick skip is asked for at this frame; 0: never
    int64_t save_state_frame;         // the timed save's frame, when save_state_path is set
    const char* save_state_path;      // the timed save's file, or null
    FILE* ram_log;                    // the open RAM log, or null
    scripted_input_t scripted_input;  // the button script; none while its count is 0
    int run_ahead;                    // frames to run ahead, 0-3; -1: the setting's
    FILE* audio_dump;                 // headless: the real frames' sound, raw 16-bit mono, or null
    uint8_t probe_buttons;            // --latency-probe: the buttons pressed; 0: no probe
    int64_t probe_frame;              // the frame the press starts at
};
extern host_config_t host_config;
// Set by SIGINT or SIGTERM in a headless run: the frame host then ends the run at the end of the
// frame, as the frame limit does.
extern volatile sig_atomic_t host_stop_requested;

// The controller byte of the current frame before Quick skip (script, or keyboard and gamepad).
extern uint8_t held_buttons;
// Set when the menu was opened with the gamepad's Back + Start: masks Select and Start from the
// game until both are released.
extern bool combo_release_wait;
// Buttons held when the menu closed; masked from the game until each is released.
extern uint8_t menu_release_mask;
// File path handed to the deferred save and load calls, and the slot it belongs to (0: a file of
// the command line's).
extern char pending_state_path[frontend_path_size];
extern int32_t pending_state_slot;
// The timed save of --save-state-at: 0 while not made, 1 once written, -1 when it failed.
extern int host_timed_save;
// The in-between frame, and the real frame doubled to the same size, as colour indices.
extern uint8_t interp_frame[interp_width * interp_height];
extern uint8_t doubled_frame[interp_width * interp_height];

// One pass of the loop that holds the game while the menu is open: events, then the frame's picture
// (converted again when the filter changed since `shown_filter`) with the menu over it.
void host_pause_pass(int64_t f, const uint8_t* frame, int32_t* shown_filter);

// host_frame for frame number f (host_frame itself takes f from the PPU's frame count).
void host_run_frame(int64_t f);
