// The player's settings: one record with built-in defaults, kept in settings.ini in the data folder
// together with the value of every cheat.
#pragma once
#include <cstdint>
#include <cstdio>

#include "frontend/context.h"

struct settings_t {
    int32_t volume = 80;  // percent, 0..100
    bool integer_scale = false;
    int32_t filter = 0;  // 0 none, 1 Scale2x, 2 Scale3x, 3 CRT scanlines
    bool remove_slowdown = true;
    bool frame_interp = false;
    bool no_flicker = false;
    int32_t state_slot = 1;  // 1..4
    int32_t bezel = 3;       // backdrop kind: 0 pattern, 1 custom image, 2 black bars, 3 night city
    int32_t bezel_fit = 0;   // 0 auto, 1 fill, 2 repeat
    bool quick_skip = false;
    bool fullscreen = true;
    bool rewind = true;          // keep a history to rewind through (R / L1)
    int32_t rewind_minutes = 10;  // how much of it, 1..60
    int32_t stick_deadzone = 25;      // percent of the left stick's travel that does nothing, 0..90
    int32_t fast_forward_speed = 4;   // times normal speed while fast-forward is held, 2..8
    int32_t run_ahead = 0;     // frames the picture runs ahead of the game, 0..3
    bool vsync = false;        // present waits for the display's refresh
    bool late_input = true;    // read the buttons just before the frame they drive is run
    bool show_latency = false; // debug: the measured input-to-picture time on screen
    bool pause_on_focus_loss = true;  // hold the game while another window has the focus
    int32_t aspect = 0;               // pixel shape: 0 square, 1 8:7 (a television's)
};

enum { backdrop_pattern = 0, backdrop_custom_image = 1, backdrop_black_bars = 2, backdrop_night_city = 3 };
enum { fit_auto = 0, fit_fill = 1, fit_repeat = 2 };

extern settings_t settings;
// The data folder followed by "settings.ini"; empty until settings_load, and for good when there
// is no data folder.
extern char settings_path[frontend_path_size];

// Computes settings_path and applies the file to `settings` and the cheat values. A missing or
// unreadable file changes nothing; anything but a regular file (a FIFO, a link to a device) is
// refused with a warning, and of a file larger than 64 KiB only the lines in its first 64 KiB are
// read, with a warning. No line of it can fail.
void settings_load();
// Writes every setting and cheat value to settings_path, through a temporary file beside it that
// replaces the old one only when complete (a link is written through). False (and the old file
// kept) when that fails, with a warning on standard error and the reason for the player in
// settings_save_error.
bool settings_save();
// Why the last settings_save failed, a sentence to show the player; empty after a good save and
// when there is no data folder to save to.
extern char settings_save_error[160];

// Applies the lines of an open settings file, whole lines of any length, from its first 64 KiB.
// False when the file goes on beyond that.
bool settings_read(FILE* file);
// Applies one line "key=value" when its key is known, clamping the value as the key requires. A
// control's line ("key.a=X,K", "pad.menu=back+start") that cannot be read is skipped with a
// warning on standard error.
void settings_apply_line(const char* line);
// The defaults of every field but state_slot, and every cheat off (the menu's reset).
void settings_reset_keeping_slot();
