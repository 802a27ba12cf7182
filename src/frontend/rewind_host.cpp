#include "frontend/rewind_host.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <cstdio>

#include "apu/apu.h"
#include "frontend/audio.h"
#include "frontend/bindings.h"
#include "frontend/diagnostics.h"
#include "frontend/host.h"
#include "frontend/input.h"
#include "frontend/quick_skip.h"
#include "frontend/run_ahead.h"
#include "ppu/ppu.h"
#include "runtime/runtime.h"
#include "savestate/rewind.h"
#include "savestate/savestate.h"
#include "ui/menu.h"
#include "ui/settings.h"

rewind_config_t rewind_config;
bool rewind_active;
int64_t rewind_shown_frame;

namespace {

// What the block boundary after the frame does.
enum action_t { action_nothing, action_capture, action_go_back };
action_t pending_action;
int64_t pending_frame;  // the real frame whose turn it is
bool pending_ahead;     // run-ahead stands ahead: the machine is not on the real frame
bool was_ahead;         // the last turn was one of those: its real frame is still to be stored
int64_t go_back_target;
bool report_go_back;  // headless: one line on standard error

bool hook_fired[rewind_max_hooks];
int32_t history_minutes;  // of the history made, 0: none
size_t history_image_size;
bool start_refused;  // the last start failed: not again until the setting changes

int64_t held_frames;  // of the rewind in progress

// Sound of rewound frames: each frame's samples reversed, the last few held back to be blended
// into the next frame's first few, so that no join clicks.
constexpr int fade_samples = 48;
int16_t held_tail[fade_samples];
int held_count;
bool rebuilt_frame;  // the frame now ending was reached by going back: its sound goes out reversed

void report(const char* message) {
    if (host_config.headless)
        std::fprintf(stderr, "%s\n", message);
    else
        toast_post(message);
}

// Stores real frame r from run-ahead's snapshot of it: the machine is swapped for that snapshot
// while the image is taken, then put back as it was.
void capture_kept(int64_t r) {
    const machine_snapshot_t* real = run_ahead_snapshot(r);
    if (!real || r <= rewind_newest_frame()) return;
    static machine_snapshot_t* live = (machine_snapshot_t*)std::malloc(machine_snapshot_size());
    if (!live) return;
    machine_snapshot_take(live);
    machine_snapshot_restore(real);
    rewind_capture(r);
    machine_snapshot_restore(live);
}

void after_frame(uint64_t) {
    const action_t action = pending_action;
    pending_action = action_nothing;
    const int64_t f = pending_frame;
    // The real frame before this one: while run-ahead stands ahead it is only in its snapshots.
    if (pending_ahead || was_ahead) capture_kept(f - 1);
    was_ahead = pending_ahead;
    rebuilt_frame = false;
    if (action == action_go_back) {
        const int64_t shown = rewind_restore(go_back_target, f);
        if (report_go_back) std::fprintf(stderr, "rewind: %lld -> %lld\n", (long long)f, (long long)(shown < 0 ? f : shown));
        report_go_back = false;
        if (shown >= 0) {
            // Frames run ahead belong to the timeline left; run-ahead starts again from here.
            if (pending_ahead) run_ahead_forget();
            was_ahead = false;
            rebuilt_frame = true;
            // The script replays from the frame before the one rebuilt, as it was played then.
            diag_script_rewind(&host_config.scripted_input, shown - 1);
            quick_skip_cancel();
            return;
        }
        // Nothing to go back to: the frame is played on, and kept.
    }
    if (action != action_nothing && !pending_ahead) rewind_capture(f);
}

// Makes or drops the history as wanted; true when there is one.
bool keep_history() {
    const bool want = host_config.headless ? rewind_config.hook_count > 0 : settings.rewind;
    const int32_t minutes = host_config.headless ? 10 : std::clamp(settings.rewind_minutes, 1, 60);
    if (!want) {
        if (rewind_on()) rewind_host_shutdown();
        start_refused = false;
        return false;
    }
    if (rewind_on() && minutes == history_minutes && save_state_image_size() == history_image_size) return true;
    if (start_refused) return false;
    char message[160];
    if (!rewind_start((size_t)minutes * rewind_bytes_per_minute, minutes * rewind_frames_per_minute, message,
                      sizeof message)) {
        rewind_host_shutdown();
        start_refused = true;
        if (!host_config.headless) settings.rewind = false;
        report(message);
        return false;
    }
    history_minutes = minutes;
    history_image_size = save_state_image_size();
    return true;
}

}  // namespace

void rewind_host_frame_begin(int64_t f, bool ahead) {
    rewind_shown_frame = f;
    pending_action = action_nothing;
    if (!keep_history()) {
        rewind_active = false;
        was_ahead = false;
        rebuilt_frame = false;
        return;
    }
    // The machine went back without a rewind (a reset): the history is of another timeline.
    if (rewind_newest_frame() >= f) rewind_clear();
    pending_action = action_capture;
    pending_frame = f;
    pending_ahead = ahead;
    post_deferred_call(after_frame, 0);
}

bool rewind_host_going_back() {
    if (pending_action != action_go_back) return false;
    // From frames run ahead a rewind needs the real frame before this one, which it stores first
    // and can always go back to; without it, play goes on and run-ahead stands down as usual.
    if (pending_ahead && !run_ahead_snapshot(pending_frame - 1) && rewind_newest_frame() != pending_frame - 1) {
        pending_action = action_capture;
        return false;
    }
    return true;
}

void rewind_host_headless(int64_t f) {
    if (pending_action == action_nothing) return;
    if (quick_skip_active) pending_action = action_nothing;  // frames no one saw
    for (int i = 0; i < rewind_config.hook_count; i++) {
        const rewind_hook_t& h = rewind_config.hooks[i];
        if (h.at != f || hook_fired[i]) continue;
        hook_fired[i] = true;
        pending_action = action_go_back;
        go_back_target = f - h.back;
        report_go_back = true;
    }
}

bool rewind_host_windowed(int64_t f, bool held, bool skipping, bool menu_open) {
    const bool was = rewind_active;
    if (held && !skipping && !menu_open && pending_action != action_nothing) {
        rewind_active = true;
        held_frames++;
        // One frame back per frame shown, twice as fast after 1.5 s, four times after 4 s. The
        // sound of the frames passed over is not heard: it skips ahead with the picture.
        const int step = held_frames > 240 ? 4 : held_frames > 90 ? 2 : 1;
        pending_action = action_go_back;
        go_back_target = f - step;
        char text[96];
        const int64_t oldest = rewind_oldest_frame();
        std::snprintf(text, sizeof text, "<< Rewind %dx   %.1f s of history", step,
                      oldest > 0 ? (double)(f - oldest) / 60.0 : 0.0);
        toast_post(text);
        return true;
    }
    rewind_active = false;
    held_frames = 0;
    if (skipping) {
        pending_action = action_nothing;  // frames the player does not see
        held_count = 0;
        return false;
    }
    if (was) toast_post("Rewind: playing on");
    // Play goes on from here; the first frame played forwards is blended into the last reversed one.
    return was || held_count > 0;
}

// Whether the frame host shows the frame before or after its input is read, the sound going out
// is that of the frame just run: reversed when it was reached by going back. A reversed frame, or
// one while the rewind button is held, keeps its last few samples back for the next frame to fade
// from; a reversed frame with nothing held before it fades from where the sound stood.
void rewind_host_audio(int volume) {
    int16_t samples[2 * audio_chunk_samples];
    size_t n = 0, got;
    while ((got = apu_drain_samples(samples + n, sizeof samples / sizeof *samples - n)) != 0) n += got;
    if (rebuilt_frame) std::reverse(samples, samples + n);
    if (held_count == 0 && rebuilt_frame) {
        std::fill(held_tail, held_tail + fade_samples, audio_last_sample);
        held_count = fade_samples;
    }
    const size_t blend = std::min<size_t>((size_t)held_count, n);
    for (size_t i = 0; i < blend; i++) {
        const int32_t w = (int32_t)(i + 1), total = (int32_t)blend + 1;
        samples[i] = (int16_t)((held_tail[i] * (total - w) + samples[i] * w) / total);
    }
    held_count = 0;
    size_t out = n;
    if ((rebuilt_frame || rewind_active) && n > (size_t)fade_samples) {
        out = n - fade_samples;
        std::copy(samples + out, samples + n, held_tail);
        held_count = fade_samples;
    }
    audio_queue_samples(samples, out, volume);
    audio_limit_backlog();
}

bool rewind_button_held() { return input_action_held(bind_rewind); }

void rewind_host_forget() {
    rewind_clear();
    was_ahead = false;
    rewind_active = false;
    held_frames = 0;
    held_count = 0;
    rebuilt_frame = false;
    if (pending_action == action_go_back) pending_action = action_nothing;
}

void rewind_host_shutdown() {
    rewind_stop();
    history_minutes = 0;
    history_image_size = 0;
    rewind_active = false;
    pending_action = action_nothing;
    was_ahead = false;
}
