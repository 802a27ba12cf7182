// Start-up: the launch report, the window, the ROM and its identity, the audio stream, then the
// run and its outputs.
#pragma once
#include <cstdint>

#include "app/command_line.h"

int app_main(int argc, char** argv);
// How app_main starts again when the player confirmed another ROM from the menu: by default the
// program replaces itself (the same options, the new ROM last); returns only when that fails.
extern void (*app_restart)(int argc, char** argv, const char* rom);

// Opens the window and its renderer into frontend_context, trying the default video driver, then
// x11, then wayland. Needs SDL to be started; false (after a line per failed attempt) when none
// works.
bool app_open_window(int scale);
// The scale the window is opened with: at least 1, and no more than the primary display holds (8
// when the display cannot say). Needs the video subsystem.
int app_window_scale(int scale);

uint64_t app_frame_period_ns();  // for the region now in cart_state
