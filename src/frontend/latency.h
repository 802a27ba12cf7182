// Input latency in a window: the late input read's safety margin, VSync and how pacing follows the
// display, and the measured host latency (input event to the present that shows its effect).
#pragma once
#include <cstdint>

// Applies the vsync setting to the renderer when it changed. With VSync on and a display within 1%
// of the game's rate, the display paces the game; see latency_display_paces.
void latency_apply_vsync();
// True while VSync is on and the display's refresh paces the frames.
bool latency_display_paces();
// True while VSync is on but the display is too slow to show two pictures per frame.
bool latency_no_in_between();
// At the start of every frame host call in a window: a frame has run since the last read.
void latency_frame_begins();
// After each present of a real frame: the deadline follows the display when it paces, and the
// host latency of a change read before it is measured.
void latency_after_present();

// How long before the deadline the buttons are read: the longest time from a read to the present
// it drives over the recent frames, half again, plus a millisecond for the scheduler; at most a
// third of a frame.
uint64_t latency_margin_ns();
// The buttons were just read as `buttons`; a change since the previous read starts a measurement
// from its input event's timestamp.
void latency_note_read(uint8_t buttons);

// Measured host latencies so far (for the on-screen figure and tests). On X11, SDL stamps an event
// when it takes it from the server, at the next event pump, so a change made while the frame host
// sleeps counts from the read that follows: the figure leaves out that wait.
struct latency_stats_t {
    uint64_t presents;       // real frames presented
    uint64_t late_presents;  // ... more than 2 ms after their deadline
    uint64_t worst_late_ns;
    uint64_t count;
    uint64_t last_ns;
    uint64_t samples_ns[4096];  // the first 4096
    uint64_t shown_ns[4096];    // when each of them was presented
};
extern latency_stats_t latency_stats;
