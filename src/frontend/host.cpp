#include "frontend/host.h"

#include <SDL3/SDL.h>

#include <cstdio>
#include <cstring>

#include "frontend/audio.h"
#include "frontend/bindings.h"
#include "frontend/context.h"
#include "frontend/diagnostics.h"
#include "frontend/fast_forward.h"
#include "frontend/input.h"
#include "frontend/latency.h"
#include "frontend/latency_probe.h"
#include "frontend/native_host.h"
#include "frontend/quick_skip.h"
#include "frontend/rewind_host.h"
#include "frontend/run_ahead.h"
#include "frontend/video.h"
#include "apu/apu.h"
#include "ppu/interpolate.h"
#include "ppu/ppu.h"
#include "runtime/machine.h"
#include "runtime/runtime.h"
#include "ui/menu.h"
#include "ui/settings.h"

host_config_t host_config;
volatile sig_atomic_t host_stop_requested;
uint8_t held_buttons;
uint8_t menu_release_mask;
bool combo_release_wait;
char pending_state_path[frontend_path_size];
int32_t pending_state_slot;
int host_timed_save;
uint8_t interp_frame[interp_width * interp_height];
uint8_t doubled_frame[interp_width * interp_height];

namespace {

// A frame later than this after the audio hand-off restarts the schedule from now.
constexpr uint64_t max_lateness_ns = 100000000;
constexpr uint8_t without_select_start = (uint8_t)~(pad_select | pad_start);

// The frame's sound goes out through the rewind (reversed while going back, blended where it ends):
// set where the window's input is read, for the frame shown next.
bool rewind_sound;

// Shows the in-between frame now and leaves the doubled real frame in the texture for the present
// half a period later; otherwise just uploads the real frame.
void upload_picture(const uint8_t* frame) {
    if (settings.frame_interp && !menu_is_open() && !latency_no_in_between() &&
        ppu_interpolate_frame(interp_frame, 0.5f)) {
        upload_frame(interp_frame, interp_width, interp_height);
        present_frame();
        uint64_t middle = frontend_context.next_frame_deadline_ns - frontend_context.frame_period_ns / 2;
        uint64_t now = SDL_GetTicksNS();
        if (middle > now) SDL_DelayPrecise(middle - now);
        // The real frame: the edge filters work on it as it is, at the same output size as the
        // in-between frame; without them it is doubled to that frame's size.
        if (settings.filter == filter_scale2x || settings.filter == filter_scale3x) {
            upload_frame(frame, 256, 240);
        } else {
            for (int y = 0; y < interp_height; y++)
                for (int x = 0; x < interp_width; x++)
                    doubled_frame[y * interp_width + x] = frame[(y >> 1) * 256 + (x >> 1)];
            upload_frame(doubled_frame, interp_width, interp_height);
        }
    } else {
        upload_frame(frame, 256, 240);
    }
}

// Advances the deadline by one period; from now when the frame is later than max_lateness_ns.
void advance_deadline() {
    uint64_t& deadline = frontend_context.next_frame_deadline_ns;
    const uint64_t now = SDL_GetTicksNS();
    const uint64_t t = deadline >= now || now - deadline <= max_lateness_ns ? deadline : now;
    deadline = t + frontend_context.frame_period_ns;
}

// Sleeps until `early` before the frame's deadline and advances the deadline by one period.
void pace(uint64_t early) {
    const uint64_t deadline = frontend_context.next_frame_deadline_ns;
    const uint64_t until = deadline > early ? deadline - early : 0;
    const uint64_t now = SDL_GetTicksNS();
    if (until > now) SDL_DelayPrecise(until - now);
    advance_deadline();
}

void menu_pause(int64_t f, const uint8_t* frame);

// The window's input of frame f: events, then the player's buttons (nothing while the menu is
// open, nothing of what closed it, no Select or Start after the gamepad's menu combination).
uint8_t windowed_input(int64_t f) {
    pump_events(f);
    // The menu pauses the game; a skip racing on under it would let a save or load chosen there
    // land at some other point of the game.
    if (menu_is_open()) quick_skip_cancel();
    if (host_config.scripted_input.count > 0) return held_buttons;
    uint8_t b = menu_is_open() ? 0 : read_pad_buttons();
    menu_release_mask &= b;
    b &= (uint8_t)~menu_release_mask;
    if (combo_release_wait) {
        if ((read_pad_buttons() & ~without_select_start) == 0) combo_release_wait = false;
        b &= without_select_start;
    }
    held_buttons = b;
    return b;
}

// The sound of real frame f: to the stream, scaled by the volume, or (headless) to the audio dump.
// `kept`: run-ahead holds it; otherwise it is still in the sound unit.
void host_sound(int64_t f, bool kept, bool drop) {
    const bool headless = host_config.headless;
    if (!headless && !drop) {
        const double queued = audio_queued_frames();
        // A backlog left by a late stretch is worked off a frame at a time while frames run ahead.
        drop = kept && queued > audio_short_queue_frames;
        audio_steer_queue(queued, kept);
        latency_note_audio(queued, kept ? run_ahead_offset() : 0, drop);
    }
    FILE* dump = headless && !latency_probe_reference() ? host_config.audio_dump : nullptr;
    int16_t buffer[audio_chunk_samples];
    auto give = [&](int16_t* samples, size_t n) {
        if (drop) return;
        if (dump) fwrite(samples, sizeof(int16_t), n, dump);
        if (!headless) audio_queue_samples(samples, n, settings.volume);
    };
    if (kept) {
        size_t count;
        const int16_t* samples = run_ahead_samples(f, &count);
        for (size_t at = 0; at < count; at += audio_chunk_samples) {
            const size_t n = count - at < audio_chunk_samples ? count - at : audio_chunk_samples;
            memcpy(buffer, samples + at, n * sizeof(int16_t));
            give(buffer, n);
        }
    } else {
        size_t n;
        while ((n = apu_drain_samples(buffer, audio_chunk_samples)) != 0) give(buffer, n);
    }
    if (!headless && !drop) audio_limit_backlog();
}

// Everything of a frame that shows in the window: picture, menu pause, sound and pacing. `late`:
// the buttons are read after this, and the caller waits (true) until the safety margin before the
// deadline; false when the frame needs no wait (Quick skip, fast-forward).
bool windowed_show(int64_t f, bool kept, bool late) {
    const uint8_t* frame = ppu_frame_buffer();
    if (quick_skip_active) {
        host_sound(f, kept, true);
        if (f % 8 == 0) {
            upload_frame(frame, 256, 240);
            present_frame();
        }
        frontend_context.next_frame_deadline_ns = SDL_GetTicksNS() + frontend_context.frame_period_ns;
        return false;
    }

    // A rewind wins over fast-forward when both are held.
    if (!kept && !rewind_sound && fast_forward_frame(f, frame, input_action_held(bind_fast_forward))) return false;

    upload_picture(frame);

    present_frame();
    latency_after_present(true);
    menu_pause(f, frame);

    if (rewind_sound && !kept)
        rewind_host_audio(settings.volume);
    else
        host_sound(f, kept, false);
    if (late) return true;
    // With the display pacing, the present's wait for the refresh is the frame's wait.
    pace(latency_display_paces() ? frontend_context.frame_period_ns : 0);
    return false;
}

// While the menu is open, or another window has the focus (when the player wants that to pause),
// the game stays paused inside its frame.
bool game_held() { return menu_is_open() || (window_focus_lost && settings.pause_on_focus_loss); }

// While the menu is open the game stays paused inside this frame; then the menu's action.
void menu_pause(int64_t f, const uint8_t* frame) {
    const bool paused = game_held();
    // Behind the menu stands the real frame, not one run ahead of it.
    const uint8_t* real = run_ahead_real_picture();
    if (paused && real != frame) upload_frame(real, 256, 240);
    int32_t shown_filter = settings.filter;
    while (game_held() && !cpu_state.quit_requested) {
        SDL_Delay(16);
        host_pause_pass(f, real, &shown_filter);
        menu_run_change_rom();
    }
    // The key or button that closed the menu (Return or A on "Resume") is still down: it must not
    // reach the game as Start or A.
    if (paused) menu_release_mask = read_pad_buttons();

    uint64_t now = SDL_GetTicksNS();
    if (frontend_context.next_frame_deadline_ns < now) frontend_context.next_frame_deadline_ns = now;
    int action = menu_take_pending_action();
    if (action != action_none) input_request_slot_state(action == action_load_state);
}

// How many frames to run ahead now: none while a skip races, the game rewinds or runs fast.
int run_ahead_wanted() {
    const int n = host_config.run_ahead >= 0 ? host_config.run_ahead : settings.run_ahead;
    return quick_skip_active || rewind_active || fast_forward_active ? 0 : n;
}

// The end of real frame f, shown at frame h of the machine: timed save, RAM log, picture, sound,
// pacing, the probe, and the end of the run.
void host_end_frame(int64_t h, int64_t f) {
    const host_config_t& c = host_config;
    const bool kept = run_ahead_engaged();
    const bool reference = latency_probe_reference();
    if (!reference && c.save_state_path && f == c.save_state_frame &&
        !input_request_state(false, c.save_state_path, save_timed))
        host_timed_save = -1;
    if (!reference) diag_ram_log_bytes(c.ram_log, kept ? run_ahead_ram(f) : cpu_ram);

    if (c.headless)
        host_sound(f, kept, false);
    else
        windowed_show(f, kept, false);

    const bool stop = (!reference && c.frame_limit != 0 && f >= c.frame_limit) || host_stop_requested ||
                      cpu_state.quit_requested;
    if (stop) {
        // The run ends on the real frame, not on one run ahead.
        if (kept) post_deferred_call(run_ahead_return_to_real, 0);
        cpu_state.quit_requested = 1;
        return;
    }
    run_ahead_end_frame(h, f, run_ahead_wanted());
    latency_probe_end_frame(f, ppu_frame_buffer());
}

// The late read's wait: until the safety margin before the frame's deadline, which then advances
// by one period. Input events wake it: when they change the buttons (or open the menu, ask for a
// skip, lose the focus, ask to quit) it ends at once with true, the deadline left where it is.
bool late_wait(int64_t f) {
    const uint64_t margin = latency_margin_ns();
    // Not while the present blocks for the refresh, nor while rewinding (its frames are no answer).
    if (!latency_early_answer() || rewind_active) {
        pace(margin);
        return false;
    }
    const uint64_t deadline = frontend_context.next_frame_deadline_ns;
    const uint64_t until = deadline > margin ? deadline - margin : 0;
    const uint8_t before = held_buttons;
    for (;;) {
        const uint64_t now = SDL_GetTicksNS();
        if (now >= until) break;
        const uint64_t left = until - now;
        // The last stretch is slept precisely; before it, whole milliseconds that wake on events.
        if (left < 2000000) {
            SDL_DelayPrecise(left);
            break;
        }
        const uint64_t slice_ms = left / 1000000 - 1;
        if (!SDL_WaitEventTimeout(nullptr, (Sint32)(slice_ms < 4 ? slice_ms : 4))) continue;
        const uint8_t b = windowed_input(f);
        if (b != before || game_held() || quick_skip_request || cpu_state.quit_requested) return true;
    }
    pace(margin);  // the wait is over: only the deadline moves
    return false;
}

// The end of real frame f's turn with late input, from the wait on: the buttons are read and the
// next frame set up. A change during the wait is answered at once: with frames run ahead, they are
// run again with the new buttons and shown (the real frame stays); without, the next frame runs
// now, and the deadlines stay where they were, so only this frame's interval is shorter.
void late_input_read(int64_t h, int64_t f, bool kept, bool wait) {
    const host_config_t& c = host_config;
    if (wait && late_wait(f)) {
        const uint8_t now_held = held_buttons;
        const bool paused = game_held();
        if (kept && !paused && !quick_skip_request && !cpu_state.quit_requested &&
            run_ahead_wanted() == run_ahead_offset() && run_ahead_respeculate(f, now_held)) {
            latency_note_read(now_held);
            return;
        }
        // At most one frame a period: not before the previous frame's deadline.
        const uint64_t deadline = frontend_context.next_frame_deadline_ns;
        const uint64_t period = frontend_context.frame_period_ns;
        const uint64_t earliest = deadline > period ? deadline - period : 0;
        const uint64_t now = SDL_GetTicksNS();
        if (earliest > now && !paused) SDL_DelayPrecise(earliest - now);
        advance_deadline();
    }

    uint8_t b = windowed_input(f);
    // A menu opened now (or the focus lost) holds the game here, before the frame these buttons drive.
    if (game_held()) {
        menu_pause(f, ppu_frame_buffer());
        b = windowed_input(f);
    }
    latency_note_read(b);
    pad_state = quick_skip_step(f, b);
    rewind_sound = rewind_host_windowed(f, rewind_button_held(), quick_skip_active, menu_is_open());
    if ((c.frame_limit != 0 && f >= c.frame_limit) || host_stop_requested || cpu_state.quit_requested) {
        if (kept) post_deferred_call(run_ahead_return_to_real, 0);
        cpu_state.quit_requested = 1;
        return;
    }
    run_ahead_late_input(h, f, pad_state, run_ahead_wanted());
}

// A window's frame with late input: the frame just run is shown at once, the wait ends the safety
// margin before the deadline, and only then are the buttons read, so the next frame runs with
// input a fraction of a millisecond old.
void late_input_frame(int64_t h, int64_t f) {
    const host_config_t& c = host_config;
    const bool kept = run_ahead_engaged();
    if (c.save_state_path && f == c.save_state_frame && !input_request_state(false, c.save_state_path, save_timed))
        host_timed_save = -1;
    diag_ram_log_bytes(c.ram_log, kept ? run_ahead_ram(f) : cpu_ram);
    const bool wait = windowed_show(f, kept, true);
    late_input_read(h, f, kept, wait);
}

// The frames ahead were run again with buttons changed during real frame f's wait: their picture
// is shown at once, and the turn goes on with the rest of the wait.
void late_input_reshow(int64_t h, int64_t f) {
    upload_frame(ppu_frame_buffer(), 256, 240);
    present_frame();
    latency_after_present(false);
    late_input_read(h, f, true, true);
}

}  // namespace

void host_pause_pass(int64_t f, const uint8_t* frame, int32_t* shown_filter) {
    pump_events(f);
    // A filter chosen in the menu shows at once behind it.
    if (settings.filter != *shown_filter) {
        upload_frame(frame, 256, 240);
        *shown_filter = settings.filter;
    }
    present_frame();
}

void host_run_frame(int64_t h) {
    const settings_t& s = settings;
    ppu_set_extra_lines(s.remove_slowdown);
    ppu_set_no_flicker(s.no_flicker);

    // First, so that a save or load asked for in this frame runs after the frame's capture. The
    // history holds real frames only: while frames are run ahead, once per real frame below.
    const bool ahead = run_ahead_engaged();
    if (!ahead) rewind_host_frame_begin(h, false);
    native_host_frame(h);

    const host_config_t& c = host_config;
    if (!c.headless) {
        latency_apply_vsync();
        latency_frame_begins();
    }
    if (run_ahead_engaged()) {
        const run_ahead_call_t call = run_ahead_frame(h);
        if (call == run_ahead_hidden) return;
        if (call == run_ahead_finish) {
            host_end_frame(h, h - run_ahead_offset());
            return;
        }
        if (call == run_ahead_reshow) {
            late_input_reshow(h, h - run_ahead_offset());
            return;
        }
    }

    // The real frame: behind the machine's by the frames run ahead.
    const int64_t f = h - run_ahead_offset();
    if (ahead) rewind_host_frame_begin(f, true);
    diag_script_playback(&host_config.scripted_input, f);
    if (!c.headless && settings.late_input) {
        late_input_frame(h, f);
        return;
    }

    uint8_t b;
    if (c.headless) {
        if (c.skip_at_frame != 0 && c.skip_at_frame == f) quick_skip_request = true;
        b = held_buttons;
    } else {
        b = windowed_input(f);
        latency_note_read(b);
    }
    b |= latency_probe_buttons(f);
    pad_state = quick_skip_step(f, b);
    if (c.headless)
        rewind_host_headless(f);
    else
        rewind_sound = rewind_host_windowed(f, rewind_button_held(), quick_skip_active, menu_is_open());

    // A rewind from frames run ahead forgets them: no replay to catch them up first.
    if (!rewind_host_going_back() && run_ahead_after_input(h, f, pad_state, run_ahead_wanted())) return;
    host_end_frame(h, f);
}

void host_frame() {
    host_run_frame((int64_t)ppu_frame_count());
    // From here to the next frame's hook the machine runs: what native code's switch is timed by.
    if (!host_config.headless) frontend_context.host_turn_end_ns = SDL_GetTicksNS();
}
