#include "frontend/fast_forward.h"

#include <SDL3/SDL.h>

#include "frontend/audio.h"
#include "frontend/context.h"
#include "frontend/video.h"
#include "ui/menu.h"
#include "ui/settings.h"

bool fast_forward_active;

namespace {

int64_t frames_run;  // since fast-forward began

}  // namespace

bool fast_forward_frame(int64_t, const uint8_t* frame, bool held) {
    if (!held || menu_is_open()) {
        fast_forward_active = false;
        return false;
    }
    if (!fast_forward_active) frames_run = 0;
    fast_forward_active = true;
    const int speed = settings.fast_forward_speed < 2 ? 2 : settings.fast_forward_speed > 8 ? 8 : settings.fast_forward_speed;
    audio_discard();
    // The display shows no more than it does at normal speed.
    if (frames_run++ % speed == 0) {
        upload_frame(frame, 256, 240);
        present_frame();
    }
    uint64_t& deadline = frontend_context.next_frame_deadline_ns;
    const uint64_t period = frontend_context.frame_period_ns / (uint64_t)speed;
    const uint64_t now = SDL_GetTicksNS();
    if (deadline > now) SDL_DelayPrecise(deadline - now);
    // Behind by more than a few frames (a slow machine): start the pace afresh rather than race.
    deadline = now > deadline + 4 * period ? now + period : deadline + period;
    return true;
}
