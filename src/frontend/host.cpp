#include "frontend/host.h"

#include <SDL3/SDL.h>

#include <cstdio>

#include "frontend/audio.h"
#include "frontend/context.h"
#include "frontend/diagnostics.h"
#include "frontend/input.h"
#include "frontend/native_host.h"
#include "frontend/quick_skip.h"
#include "frontend/rewind_host.h"
#include "frontend/video.h"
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
char pending_state_path[1200];
int host_timed_save;
uint8_t interp_frame[interp_width * interp_height];
uint8_t doubled_frame[interp_width * interp_height];

namespace {

// A frame later than this after the audio hand-off restarts the schedule from now.
constexpr uint64_t max_lateness_ns = 100000000;
constexpr uint8_t without_select_start = (uint8_t)~(pad_select | pad_start);

// Shows the in-between frame now and leaves the doubled real frame in the texture for the present
// half a period later; otherwise just uploads the real frame.
void upload_picture(const uint8_t* frame) {
    if (settings.frame_interp && !menu_is_open() && ppu_interpolate_frame(interp_frame, 0.5f)) {
        upload_frame(interp_frame, interp_width, interp_height);
        present_frame();
        uint64_t middle = frontend_context.next_frame_deadline_ns - frontend_context.frame_period_ns / 2;
        uint64_t now = SDL_GetTicksNS();
        if (middle > now) SDL_DelayPrecise(middle - now);
        for (int y = 0; y < interp_height; y++)
            for (int x = 0; x < interp_width; x++)
                doubled_frame[y * interp_width + x] = frame[(y >> 1) * 256 + (x >> 1)];
        upload_frame(doubled_frame, interp_width, interp_height);
    } else {
        upload_frame(frame, 256, 240);
    }
}

// Sleeps until the frame's deadline and advances it by one period.
void pace() {
    uint64_t& deadline = frontend_context.next_frame_deadline_ns;
    uint64_t now = SDL_GetTicksNS();
    uint64_t t;
    if (deadline > now) {
        now = SDL_GetTicksNS();
        if (deadline > now) SDL_DelayPrecise(deadline - now);
        t = deadline;
    } else {
        t = now - deadline <= max_lateness_ns ? deadline : now;
    }
    deadline = t + frontend_context.frame_period_ns;
}

// Everything of a frame that needs the window: input, picture, menu pause, audio and pacing.
void windowed_frame(int64_t f) {
    const settings_t& s = settings;
    pump_events(f);
    // The menu pauses the game; a skip racing on under it would let a save or load chosen there
    // land at some other point of the game.
    if (menu_is_open()) quick_skip_cancel();

    uint8_t b;
    if (host_config.scripted_input.count > 0) {
        b = held_buttons;
    } else {
        b = menu_is_open() ? 0 : read_pad_buttons();
        menu_release_mask &= b;
        b &= (uint8_t)~menu_release_mask;
        if (combo_release_wait) {
            if ((read_pad_buttons() & ~without_select_start) == 0) combo_release_wait = false;
            b &= without_select_start;
        }
        held_buttons = b;
    }
    pad_state = quick_skip_step(f, b);
    const bool rewind_sound = rewind_host_windowed(f, rewind_button_held(), quick_skip_active, menu_is_open());

    const uint8_t* frame = ppu_frame_buffer();
    if (quick_skip_active) {
        audio_discard();
        if (f % 8 == 0) {
            upload_frame(frame, 256, 240);
            present_frame();
        }
        frontend_context.next_frame_deadline_ns = SDL_GetTicksNS() + frontend_context.frame_period_ns;
        return;
    }

    upload_picture(frame);

    // While the menu is open the game stays paused inside this frame.
    const bool paused = menu_is_open();
    int32_t shown_filter = s.filter;
    present_frame();
    while (menu_is_open() && !cpu_state.quit_requested) {
        SDL_Delay(16);
        host_pause_pass(f, frame, &shown_filter);
    }
    // The key or button that closed the menu (Return or A on "Resume") is still down: it must not
    // reach the game as Start or A.
    if (paused) menu_release_mask = read_pad_buttons();

    uint64_t now = SDL_GetTicksNS();
    if (frontend_context.next_frame_deadline_ns < now) frontend_context.next_frame_deadline_ns = now;
    int action = menu_take_pending_action();
    if (action != action_none) input_request_slot_state(action == action_load_state);

    if (rewind_sound)
        rewind_host_audio(s.volume);
    else
        audio_hand_off(s.volume);
    pace();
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

void host_run_frame(int64_t f) {
    const settings_t& s = settings;
    ppu_set_extra_lines(s.remove_slowdown);
    ppu_set_no_flicker(s.no_flicker);

    // First, so that a save or load asked for in this frame runs after the frame's capture.
    rewind_host_frame_begin(f);
    const host_config_t& c = host_config;
    if (c.save_state_path && f == c.save_state_frame && !input_request_state(false, c.save_state_path, save_timed))
        host_timed_save = -1;
    diag_script_playback(&host_config.scripted_input, f);
    diag_ram_log(c.ram_log);
    native_host_frame(f);

    if (c.headless) {
        if (c.skip_at_frame != 0 && c.skip_at_frame == f) quick_skip_request = true;
        pad_state = quick_skip_step(f, held_buttons);
        rewind_host_headless(f);
        audio_discard();
    } else {
        windowed_frame(f);
    }

    if ((c.frame_limit != 0 && f >= c.frame_limit) || host_stop_requested) cpu_state.quit_requested = 1;
}

void host_frame() { host_run_frame((int64_t)ppu_frame_count()); }
