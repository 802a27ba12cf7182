// Rewind in the frame host: capturing every frame played into the history, going back while R (or
// the gamepad's left shoulder) is held with the sound of each frame played backwards, and the
// headless hook --rewind-at.
#pragma once
#include <cstddef>
#include <cstdint>

// --rewind-at F N: at frame F go back N frames. Each fires once.
struct rewind_hook_t {
    int64_t at, back;
};
constexpr int rewind_max_hooks = 16;
struct rewind_config_t {
    rewind_hook_t hooks[rewind_max_hooks];
    int hook_count;
};
extern rewind_config_t rewind_config;

// Frames of history per minute of the setting, and the memory a minute may take.
constexpr int64_t rewind_frames_per_minute = 3606;
constexpr size_t rewind_bytes_per_minute = 15000000;

// The frame the frame host last ran (and showed): after a rewind step the machine stands a frame
// before it until it runs into it again.
extern int64_t rewind_shown_frame;
// True while the player holds the rewind button and the game goes backwards.
extern bool rewind_active;

// Once per frame, first thing in the frame host: makes or drops the history as the setting (or,
// headless, the hooks) ask, and queues the frame's capture or rewind step for the block boundary
// after the frame.
//
// While run-ahead stands ahead of the real frame (`ahead`), it is called instead once per real
// frame f, at the start of f's turn, and the history takes the real frames from run-ahead's
// snapshots: frame f - 1, confirmed by now. A rewind from there loads a real frame and has
// run-ahead forget its frames, to start again from the frame the player lets go on.
void rewind_host_frame_begin(int64_t f, bool ahead);
// True when the frame's block boundary will take the game back (run-ahead then leaves its frames
// ahead as they are: they are forgotten there).
bool rewind_host_going_back();
void rewind_host_headless(int64_t f);
// Headless, after Quick skip. Windowed, after input and Quick skip: `held` is whether the rewind
// button is down. A skip or the open menu ends a rewind; nothing is captured during a skip. True
// when the sound of the frame shown next goes out through rewind_host_audio (a rewind began, goes
// on or ended, or a faded tail waits).
bool rewind_host_windowed(int64_t f, bool held, bool skipping, bool menu_open);
// The sound of the frame just run while rewinding and on the frames around it: reversed when the
// frame was reached by going back, crossfaded at every join.
void rewind_host_audio(int volume);
// Whether the rewind control is held (R on the keyboard, the left shoulder of the gamepad unless
// the player bound others).
bool rewind_button_held();
// A state was loaded: the history and a rewind in progress are forgotten.
void rewind_host_forget();
// Frees the history (end of the run).
void rewind_host_shutdown();
