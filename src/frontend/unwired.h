// Stand-ins for the units the frontend calls that are not written yet: Quick skip and frame
// interpolation. Every use goes through this header, so wiring the real units in changes only
// this file.
#pragma once
#include <cstdint>

struct SDL_Renderer;

// Quick skip: passes the player's byte through and never runs.
inline void host_quick_skip_request() {}
inline uint8_t host_quick_skip_step(int64_t, uint8_t buttons) { return buttons; }
inline bool host_quick_skip_running() { return false; }

// Frame interpolation: no in-between frame.
inline bool host_interpolate_frame(uint8_t*, float) { return false; }
