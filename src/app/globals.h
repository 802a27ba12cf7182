// Process-wide start-up state read by the frontend and the test hooks.
#pragma once
#include <cstdint>
#include <cstdio>

struct SDL_Window;
struct SDL_Renderer;
struct SDL_AudioStream;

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
extern FILE* opt_ram_log;
extern int64_t opt_skip_at_frame;
extern int64_t opt_save_state_frame;
extern const char* opt_save_state_path;
extern scripted_input_t scripted_input;
extern SDL_Window* app_window;
extern SDL_Renderer* app_renderer;
extern SDL_AudioStream* audio_stream;
extern uint64_t frame_period_ns;
extern uint64_t next_frame_deadline_ns;
extern bool cheats_available;

// The per-user data folder (ending in a path separator), asked of SDL on first use and cached;
// null while SDL cannot give one (the next call asks again).
const char* app_data_folder();
// Drops the cached folder, so that the next call asks SDL again (tests point it elsewhere).
void app_forget_data_folder();
