// Stand-ins for the units the frontend calls that are not written yet: the settings record, the
// options menu and toasts, Quick skip and frame interpolation (and the slot file path).
// Every use goes through this header, so wiring the real units in changes only this file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "app/globals.h"

struct SDL_Renderer;
union SDL_Event;

// The user settings the frontend reads, with their built-in defaults.
struct frontend_settings_t {
    int32_t volume = 80;  // percent
    bool integer_scale = false;
    int32_t filter = 0;  // filter_none
    bool remove_slowdown = true;
    bool frame_interp = false;
    bool no_flicker = false;
    int32_t state_slot = 1;
    int32_t bezel = 3;
    int32_t bezel_fit = 0;
    bool quick_skip = false;
    bool fullscreen = true;
};

inline frontend_settings_t& host_settings() {
    static frontend_settings_t settings;
    return settings;
}

// Options menu: never open until it exists.
inline bool host_menu_is_open() { return false; }
inline void host_menu_toggle() {}
inline int host_menu_take_pending_action() { return 0; }  // 0 none, 1 save, 2 load
inline void host_menu_draw() {}
inline void host_menu_process_event(const SDL_Event*) {}

inline void host_toast_post(const char* message) { std::fprintf(stderr, "%s\n", message); }

// Quick skip: passes the player's byte through and never runs.
inline void host_quick_skip_request() {}
inline uint8_t host_quick_skip_step(int64_t, uint8_t buttons) { return buttons; }
inline bool host_quick_skip_running() { return false; }

// Frame interpolation: no in-between frame.
inline bool host_interpolate_frame(uint8_t*, float) { return false; }

// The path of a slot's save-state file.
inline void host_state_file_path(int slot, char* out, size_t size) {
    std::snprintf(out, size, "%sstate%d.sav", data_folder, slot);
}
