// Input latency in a window: the late input read's safety margin, VSync and how pacing follows the
// display, and the measured host latency (input event to the present that shows its effect).
#pragma once
#include <cstdint>

// How a window paces its frames for a VSync choice, a display's refresh rate (0: the display does
// not say) and the game's frame rate.
struct latency_vsync_plan_t {
    bool display_paces;  // VSync on and the display within 1% of the game's rate: the present's wait
                         // for the refresh is the frame's wait, and the next frame is due one
                         // refresh after it (the game then runs at the display's rate)
    bool in_between;     // frame interpolation's in-between picture has a refresh of its own
    bool early_answer;   // a button change during the late-input wait may be answered before the
                         // deadline (not while the present blocks for the refresh)
    uint64_t refresh_ns; // the display's refresh period; 0 when unknown
};
latency_vsync_plan_t latency_vsync_plan(bool vsync_on, double refresh_hz, double game_hz);
// When the next frame is due after a present that returned at `done_ns`: one refresh later when
// the display paces, else the deadline as it stands (absolute, set by the frame host's wait).
uint64_t latency_deadline_after_present(const latency_vsync_plan_t& plan, uint64_t done_ns, uint64_t deadline_ns);

// Applies the vsync setting to the renderer when it changed. With VSync on and a display within 1%
// of the game's rate, the display paces the game; see latency_display_paces.
void latency_apply_vsync();
// The display's refresh rate to plan with instead of the one the display reports (which Xvfb
// gives as 0); 0: the reported one. It takes effect at the next latency_apply_vsync.
void latency_set_refresh_override(double hz);
// True while VSync is on and the display's refresh paces the frames.
bool latency_display_paces();
// True while VSync is on but the display is too slow to show two pictures per frame.
bool latency_no_in_between();
// True while a button change during the late-input wait may be answered at once.
bool latency_early_answer();
// At the start of every frame host call in a window: a frame has run since the last read.
void latency_frame_begins();
// After each present: the host latency of a change read before it is measured, and, for a real
// frame's present (`frame`, not the frames ahead shown again), its lateness is counted and the
// deadline follows the display when it paces.
void latency_after_present(bool frame);

// How long before the deadline the buttons are read: the longest time from a read to the present
// it drives over the recent frames, half again, plus a millisecond for the scheduler; at most a
// third of a frame.
uint64_t latency_margin_ns();
// The buttons were just read as `buttons`; a change since the previous read starts a measurement
// from its input event's timestamp.
void latency_note_read(uint8_t buttons);

// Before a real frame's sound goes to the stream: the frames of sound queued ahead of it, and the
// frames the picture stands ahead of that frame (run ahead); the sound trails the picture by both.
// `dropped`: the frame's sound is dropped to shorten the queue.
void latency_note_audio(double queued_frames, int64_t frames_ahead, bool dropped);

// Measured host latencies so far (for the on-screen figure and tests). On X11, SDL stamps an event
// when it takes it from the server, at the next event pump: the late read's wait pumps as events
// come, but a change made while the frame host is busy elsewhere (or waits blind: VSync,
// rewinding, the in-between picture's half period) counts from the pump that follows.
struct latency_stats_t {
    uint64_t presents;       // real frames presented
    uint64_t late_presents;  // ... more than 2 ms after their deadline
    uint64_t worst_late_ns;
    uint64_t audio_checks;         // real frames whose sound went to the stream
    double audio_queued_sum;       // frames queued before them, summed
    double audio_queued_max;
    double audio_trail_frames;     // the last: frames run ahead plus frames queued
    uint64_t audio_dropped;        // real frames whose sound was dropped to shorten the queue
    uint64_t count;
    uint64_t last_ns;
    uint64_t samples_ns[4096];  // the first 4096
    uint64_t shown_ns[4096];    // when each of them was presented
};
extern latency_stats_t latency_stats;
