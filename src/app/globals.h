// Process-wide start-up state read by the frontend and the test hooks.
#pragma once
#include <cstdint>
#include <csignal>
#include <cstdio>

#include "frontend/context.h"

// Button script from --input: entries in file order, applied by frame number.
struct scripted_input_t {
    int64_t* frames;
    uint8_t* buttons;  // bit layout of pad_state
    int64_t count;
    int64_t capacity;
    int64_t cursor;  // next entry to apply
};

extern bool opt_headless;
extern bool opt_no_audio;
extern int64_t opt_frame_limit;
extern const char* opt_screenshot_path;
extern const char* opt_input_path;
extern const char* opt_ram_log_path;
extern FILE* opt_ram_log;  // opened from opt_ram_log_path when the run starts
extern int64_t opt_skip_at_frame;
extern int64_t opt_save_state_frame;
extern const char* opt_save_state_path;
extern scripted_input_t scripted_input;
extern bool cheats_available;
// Set by SIGINT or SIGTERM in a headless run: the frame host then ends the run at the end of the
// frame, as the frame limit does.
extern volatile sig_atomic_t app_stop_requested;

