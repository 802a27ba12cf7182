#include "frontend/latency.h"

#include <SDL3/SDL.h>

#include <cstdio>

#include "frontend/context.h"
#include "frontend/video.h"
#include "runtime/timing.h"
#include "ui/settings.h"

latency_stats_t latency_stats;

namespace {

struct vsync_t {
    bool known;  // applied at least once
    bool on;     // the renderer waits for the refresh
    float refresh_hz;
    double override_hz;  // > 0: used instead of the display's
    latency_vsync_plan_t plan;
};
vsync_t vsync;

// A read of the buttons: when, and the timestamp of the event behind a change it saw (0: none).
struct read_t {
    uint64_t read_ns;
    uint64_t event_ns;
};

struct reads_t {
    uint64_t costs[32];  // read to present, the last 32 frames
    int next;
    uint8_t buttons;     // the last read's buttons
    uint64_t event_ns;   // timestamp of the newest button event
    read_t pending;      // the last read, no frame run since
    read_t due;          // a read a frame has been run with: the next present shows it
    bool watching;
};
reads_t reads;

// Keyboard and gamepad events are stamped when they happen; the watch keeps the newest stamp.
bool SDLCALL watch_buttons(void*, SDL_Event* event) {
    switch (event->type) {
    case SDL_EVENT_KEY_DOWN:
    case SDL_EVENT_KEY_UP:
    case SDL_EVENT_GAMEPAD_BUTTON_DOWN:
    case SDL_EVENT_GAMEPAD_BUTTON_UP:
    case SDL_EVENT_GAMEPAD_AXIS_MOTION: reads.event_ns = event->common.timestamp; break;
    default: break;
    }
    return true;
}

}  // namespace

latency_vsync_plan_t latency_vsync_plan(bool vsync_on, double refresh_hz, double game_hz) {
    latency_vsync_plan_t p{};
    const bool known = refresh_hz > 0;
    p.refresh_ns = known ? (uint64_t)(1e9 / refresh_hz) : 0;
    p.display_paces = vsync_on && known && refresh_hz > game_hz * 0.99 && refresh_hz < game_hz * 1.01;
    p.in_between = !vsync_on || (known && refresh_hz >= 2 * game_hz - 1);
    p.early_answer = !vsync_on;
    return p;
}

uint64_t latency_deadline_after_present(const latency_vsync_plan_t& plan, uint64_t done_ns, uint64_t deadline_ns) {
    return plan.display_paces && plan.refresh_ns ? done_ns + plan.refresh_ns : deadline_ns;
}

void latency_apply_vsync() {
    SDL_Renderer* renderer = frontend_context.renderer;
    if (!renderer || (vsync.known && vsync.on == settings.vsync)) return;
    vsync.known = true;
    vsync.on = settings.vsync;
    SDL_SetRenderVSync(renderer, vsync.on ? 1 : 0);
    const SDL_DisplayMode* mode = SDL_GetCurrentDisplayMode(SDL_GetDisplayForWindow(frontend_context.window));
    vsync.refresh_hz = vsync.override_hz > 0 ? (float)vsync.override_hz : mode ? mode->refresh_rate : 0.0f;
    const double rate = frame_rate_hz();
    vsync.plan = latency_vsync_plan(vsync.on, vsync.refresh_hz, rate);
    if (vsync.on)
        fprintf(stderr, "vsync on: display %.2f Hz, game %.4f Hz, %s\n", vsync.refresh_hz, rate,
                vsync.plan.display_paces ? "the display paces the frames" : "frames keep their own deadlines");
}

void latency_set_refresh_override(double hz) {
    vsync.override_hz = hz;
    vsync.known = false;
}

bool latency_display_paces() { return vsync.plan.display_paces; }

bool latency_no_in_between() { return vsync.known && !vsync.plan.in_between; }

bool latency_early_answer() { return !vsync.known || vsync.plan.early_answer; }

void latency_frame_begins() {
    if (!reads.pending.read_ns) return;
    reads.due = reads.pending;
    reads.pending = {};
}

void latency_after_present(bool frame) {
    const uint64_t done = video_presents.done_ns;
    // The frame was due one period before the deadline the last wait set up.
    latency_stats_t& l = latency_stats;
    const uint64_t due = frontend_context.next_frame_deadline_ns - frontend_context.frame_period_ns;
    const uint64_t began = video_presents.last_ns;
    if (frame) {
        l.presents++;
        if (began > due + 2000000) l.late_presents++;
        if (began > due && began - due > l.worst_late_ns) l.worst_late_ns = began - due;
        // The present returned at the display's refresh: the next is one refresh later, and that
        // is when the next frame is due.
        frontend_context.next_frame_deadline_ns =
            latency_deadline_after_present(vsync.plan, done, frontend_context.next_frame_deadline_ns);
    }

    const read_t shown = reads.due;
    reads.due = {};
    if (!shown.read_ns) return;
    // With VSync the present's own wait for the refresh is no cost of the frame: counting it would
    // grow the margin that makes it.
    reads.costs[reads.next++ % 32] = (vsync.on ? began : done) - shown.read_ns;
    if (shown.event_ns) {
        l.last_ns = done > shown.event_ns ? done - shown.event_ns : 0;
        if (l.count < sizeof l.samples_ns / sizeof l.samples_ns[0]) {
            l.samples_ns[l.count] = l.last_ns;
            l.shown_ns[l.count] = done;
        }
        l.count++;
        if (settings.show_latency)
            snprintf(video_overlay_text, sizeof video_overlay_text, "input to picture %.1f ms, sound %.1f frames later",
                     l.last_ns / 1e6, l.audio_trail_frames);
    }
    if (!settings.show_latency) video_overlay_text[0] = 0;
}

void latency_note_audio(double queued_frames, int64_t frames_ahead, bool dropped) {
    latency_stats_t& l = latency_stats;
    l.audio_checks++;
    l.audio_dropped += dropped;
    l.audio_queued_sum += queued_frames;
    if (queued_frames > l.audio_queued_max) l.audio_queued_max = queued_frames;
    l.audio_trail_frames = queued_frames + (double)frames_ahead;
}

uint64_t latency_margin_ns() {
    uint64_t most = 0;
    for (uint64_t c : reads.costs) most = c > most ? c : most;
    const uint64_t margin = most + most / 2 + 1000000;
    const uint64_t cap = frontend_context.frame_period_ns / 3;
    return margin < cap ? margin : cap;
}

void latency_note_read(uint8_t buttons) {
    if (!reads.watching) {
        SDL_AddEventWatch(watch_buttons, nullptr);
        reads.watching = true;
    }
    reads.pending = {SDL_GetTicksNS(), buttons != reads.buttons ? reads.event_ns : 0};
    reads.buttons = buttons;
}
