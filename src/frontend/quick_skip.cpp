#include "frontend/quick_skip.h"

#include <cstdio>
#include <initializer_list>

#include "frontend/host.h"
#include "runtime/hooks.h"
#include "runtime/machine.h"
#include "ui/menu.h"

bool quick_skip_request;
bool quick_skip_active;
int64_t quick_skip_start_frame;
uint8_t quick_skip_prev_input;

namespace {

constexpr int rhythm_hold_frames = 3;

// The screens where the player is needed again.
uint32_t stop_mask() {
    uint32_t m = 0;
    for (const char* name : {"map", "gameplay"}) {
        int i = marker_index(name);
        if (i >= 0) m |= 1u << i;
    }
    return m;
}

void message(const char* text) {
    if (!host_config.headless) toast_post(text);
}

uint8_t stop(int64_t f, uint8_t b) {
    quick_skip_active = false;
    if (host_config.headless)
        std::fprintf(stderr, "quick skip: %ld -> %ld\n", (long)quick_skip_start_frame, (long)f);
    else
        toast_post("Skipped");
    return b;
}

}  // namespace

uint8_t quick_skip_step(int64_t f, uint8_t b) {
    static const uint32_t m = stop_mask();
    const uint8_t p = quick_skip_prev_input;
    quick_skip_prev_input = b;
    const uint32_t hits = markers_hit;
    markers_hit = 0;

    if (quick_skip_request) {
        quick_skip_request = false;
        if (!m || !hooks_are_active()) {
            message("Quick skip needs the supported ROM version (Europe)");
            return b;
        }
        if (hits & m) {
            message("Nothing to skip here");
            return quick_skip_active ? stop(f, b) : b;
        }
        // Asked again while running: the player wants it to stop, not to start over.
        if (quick_skip_active) return stop(f, b);
        quick_skip_active = true;
        quick_skip_start_frame = f;
        message("Skipping... (press any button to stop)");
    } else {
        if (!quick_skip_active) return b;
        if (hits & m) return stop(f, b);
    }

    if ((b & ~p) != 0 && f > quick_skip_start_frame) return stop(f, b);
    if (f - quick_skip_start_frame > quick_skip_limit_frames) return stop(f, b);
    // By absolute frame number: A held three frames, nothing three, Start three, nothing three.
    static constexpr uint8_t rhythm[4] = {pad_a, 0, pad_start, 0};
    return rhythm[(uint64_t)(f / rhythm_hold_frames) % 4];
}

bool quick_skip_available() { return stop_mask() != 0 && hooks_are_active(); }

void quick_skip_cancel() {
    quick_skip_active = false;
    quick_skip_request = false;
}
