// Fast-forward: while its control is held the game runs at fast_forward_speed times its speed.
// Every frame is still run; only every so many is shown, and the sound is dropped.
#pragma once
#include <cstdint>

// True while the frame host runs fast.
extern bool fast_forward_active;

// The windowed frame host's frame `f` when fast-forward is held and nothing else owns the frame
// (the menu, a rewind): drops the frame's sound, shows one frame in fast_forward_speed and keeps
// the pace of that many frames per period. False, doing nothing, otherwise.
bool fast_forward_frame(int64_t f, const uint8_t* frame, bool held);
