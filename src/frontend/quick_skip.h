// Quick skip: races through intros, cut-scenes and dialogue by pressing A and Start in a fixed
// rhythm, unpaced and mostly undrawn, until the game reaches the map or play again.
#pragma once
#include <cstdint>

extern bool quick_skip_request;         // a request waiting for the next frame
extern bool quick_skip_active;          // a skip is running
extern int64_t quick_skip_start_frame;  // frame at which the running skip started
extern uint8_t quick_skip_prev_input;   // the player's byte of the previous call

constexpr int64_t quick_skip_limit_frames = 6000;

// Once per emulated frame f with the player's byte b; the result is what the game gets. Clears
// markers_hit: the markers the game reached since the previous frame.
uint8_t quick_skip_step(int64_t f, uint8_t b);

// Whether there is anything to skip to: the game's map and play screens are known and watched.
// Without them a skip would press A and Start until its limit, so it is neither offered nor started.
bool quick_skip_available();

// Ends a running skip and drops a waiting request, without a message: for when the player takes
// over some other way (the menu opens, a state is loaded).
void quick_skip_cancel();
