// The frontend's context: what start-up makes once and the frame host, input, video and audio
// output and the menus then share. It includes nothing of the program, so every part of the
// frontend and the user interface can use it.
#pragma once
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
};

extern frontend_context_t frontend_context;

// The per-user data folder (ending in a path separator), asked of SDL on first use and cached;
// null while SDL cannot give one (the next call asks again).
const char* frontend_data_folder();
// Drops the cached folder, so that the next call asks SDL again (tests point it elsewhere).
void frontend_forget_data_folder();
