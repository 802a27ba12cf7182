// Start-up and command line.
#pragma once
#include <cstdint>

#include "runtime/runtime.h"

// What the command line asked for besides the opt_ globals.
struct app_launch_t {
    const char* rom_path;         // last word not beginning with "-"; null when none
    int scale;                    // window scale, default 3
    const char* load_state_path;  // --load-state
    const char* region_word;      // --region; null keeps the ROM header's region
    bool overclock;               // --overclock: remove slowdown
    bool no_flicker;              // --no-flicker
    uint32_t cheat_arguments;     // bit k: --cheat named cheats[k]
    run_options_t run_options;
};

int app_main(int argc, char** argv);

// Fills `launch` (and the opt_ globals, cheat_values) from the arguments. Returns -1 to go on, or
// the exit status after printing why not (or, for --help, -h and --version, what was asked).
int app_parse_command_line(int argc, char** argv, app_launch_t* launch);

// Appends the entries of a button script to scripted_input; false when it cannot be read.
bool app_read_script(const char* path);

// Opens the window and its renderer, trying the default video driver, then x11, then wayland.
// Needs SDL to be started; false (after a line per failed attempt) when none works.
bool app_open_window(int scale);

uint64_t app_frame_period_ns();  // for the region now in cart_state
