// Stand-ins for the units the frontend calls that are not written yet: backdrops. Every use goes
// through this header, so wiring the real units in changes only this file.
#pragma once
#include <cstdint>

struct SDL_Renderer;

// Backdrop: black around the picture.
void host_draw_backdrop(SDL_Renderer* renderer, int bezel, int bezel_fit, float x, float y, float w,
                        float h, int out_w, int out_h);
// Custom backdrop images: none is ever found, and there is no cached image to release.
inline bool host_custom_backdrop_exists() { return false; }
inline void host_release_custom_backdrop() {}
