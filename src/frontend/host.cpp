#include "frontend/host.h"

#include <SDL3/SDL.h>

#include <cstdio>

#include "app/globals.h"
#include "frontend/audio.h"
#include "frontend/diagnostics.h"
#include "frontend/input.h"
#include "frontend/unwired.h"
#include "frontend/video.h"
#include "ppu/ppu.h"
#include "runtime/machine.h"
#include "runtime/runtime.h"

uint8_t held_buttons;
bool combo_release_wait;
char pending_state_path[1200];
int host_timed_save;
uint8_t interp_frame[512 * 480];
uint8_t doubled_frame[512 * 480];

namespace {

// A frame later than this after the audio hand-off restarts the schedule from now.
constexpr uint64_t max_lateness_ns = 100000000;
constexpr uint8_t without_select_start = 0xF3;

// Shows the in-between frame now and leaves the doubled real frame in the texture for the present
// half a period later; otherwise just uploads the real frame.
void upload_picture(const uint8_t* frame) {
    if (host_settings().frame_interp && !host_menu_is_open() &&
        host_interpolate_frame(interp_frame, 0.5f)) {
        upload_frame(interp_frame, 512, 480);
        present_frame();
        uint64_t middle = next_frame_deadline_ns - frame_period_ns / 2;
        uint64_t now = SDL_GetTicksNS();
        if (middle > now) SDL_DelayPrecise(middle - now);
        for (int y = 0; y < 480; y++)
            for (int x = 0; x < 512; x++)
                doubled_frame[y * 512 + x] = frame[(y >> 1) * 256 + (x >> 1)];
        upload_frame(doubled_frame, 512, 480);
    } else {
        upload_frame(frame, 256, 240);
    }
}

// Sleeps until the frame's deadline and advances it by one period.
void pace() {
    uint64_t now = SDL_GetTicksNS();
    uint64_t t;
    if (next_frame_deadline_ns > now) {
        now = SDL_GetTicksNS();
        if (next_frame_deadline_ns > now) SDL_DelayPrecise(next_frame_deadline_ns - now);
        t = next_frame_deadline_ns;
    } else {
        t = now - next_frame_deadline_ns <= max_lateness_ns ? next_frame_deadline_ns : now;
    }
    next_frame_deadline_ns = t + frame_period_ns;
}

// Everything of a frame that needs the window: input, picture, menu pause, audio and pacing.
void windowed_frame(int64_t f) {
    const frontend_settings_t& s = host_settings();
    pump_events(f);

    uint8_t b;
    if (scripted_input.count > 0) {
        b = held_buttons;
    } else {
        b = host_menu_is_open() ? 0 : read_pad_buttons();
        if (combo_release_wait) {
            if ((read_pad_buttons() & ~without_select_start) == 0) combo_release_wait = false;
            b &= without_select_start;
        }
        held_buttons = b;
    }
    pad_state = host_quick_skip_step(f, b);

    const uint8_t* frame = ppu_frame_buffer();
    if (host_quick_skip_running()) {
        audio_discard();
        if (f % 8 == 0) {
            upload_frame(frame, 256, 240);
            present_frame();
        }
        next_frame_deadline_ns = SDL_GetTicksNS() + frame_period_ns;
        return;
    }

    upload_picture(frame);

    // While the menu is open the game stays paused inside this frame.
    for (;;) {
        present_frame();
        if (!host_menu_is_open() || cpu_state.quit_requested) break;
        SDL_Delay(16);
        pump_events(f);
    }

    uint64_t now = SDL_GetTicksNS();
    if (next_frame_deadline_ns < now) next_frame_deadline_ns = now;
    int action = host_menu_take_pending_action();
    if (action != 0) {
        host_state_file_path(s.state_slot, pending_state_path, sizeof pending_state_path);
        post_deferred_call(action == 1 ? save_state_callback : load_state_callback, 0);
    }

    audio_hand_off(s.volume);
    pace();
}

}  // namespace

void host_run_frame(int64_t f) {
    const frontend_settings_t& s = host_settings();
    ppu_set_extra_lines(s.remove_slowdown);
    ppu_set_no_flicker(s.no_flicker);

    if (opt_save_state_path && f == opt_save_state_frame) {
        std::snprintf(pending_state_path, sizeof pending_state_path, "%s", opt_save_state_path);
        post_deferred_call(save_state_callback, save_timed);
    }
    diag_script_playback(f);
    diag_ram_log();

    if (opt_headless) {
        if (opt_skip_at_frame != 0 && opt_skip_at_frame == f) host_quick_skip_request();
        pad_state = host_quick_skip_step(f, held_buttons);
        audio_discard();
    } else {
        windowed_frame(f);
    }

    if ((opt_frame_limit != 0 && f >= opt_frame_limit) || app_stop_requested) cpu_state.quit_requested = 1;
}

void host_frame() { host_run_frame((int64_t)ppu_frame_count()); }
