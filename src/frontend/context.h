// The frontend's context: what start-up makes once and the frame host, input, video and audio
// output and the menus then share. It includes nothing of the program, so every part of the
// frontend and the user interface can use it.
#pragma once
#include <cstddef>
#include <cstdint>

struct SDL_Window;
struct SDL_Renderer;
struct SDL_AudioStream;

struct frontend_context_t {
    SDL_Window* window;              // the one window; null when headless
    SDL_Renderer* renderer;          // its renderer
    SDL_AudioStream* audio_stream;   // playback stream; null when silent
    uint64_t frame_period_ns;        // nanoseconds per emulated frame
    uint64_t next_frame_deadline_ns; // monotonic time (SDL_GetTicksNS) at which the next frame is due
    uint64_t host_turn_end_ns;       // when the frame host last handed the machine back (0: not yet)
};

extern frontend_context_t frontend_context;

// Room for any path the system can open (its PATH_MAX, the terminating zero included).
constexpr size_t frontend_path_size = 4096;
// The data folder is used only while its path leaves this much room in frontend_path_size for the
// longest name put after it (a temporary file's included).
constexpr size_t frontend_name_room = 64;

// The per-user data folder (ending in a path separator), computed on first use and cached, the way
// SDL_GetPrefPath forms it but without creating anything; null while there is none (the next call
// asks again), and null with a one-line message when its path is too long to use.
const char* frontend_data_folder();
// Writes the data folder followed by `name` to `out`. False when there is no data folder or the
// whole path does not fit in `size` (with a one-line message): a path is never cut.
bool frontend_data_path(const char* name, char* out, size_t size);
// Creates the data folder and the folders above it that are missing (mode 0700), as its first
// writer must before writing there. False with errno set when it cannot.
bool frontend_make_data_folder();
// Drops the cached folder, so that the next call asks again (tests point it elsewhere).
void frontend_forget_data_folder();
