// The player's settings: one record with built-in defaults, kept in settings.ini in the data folder
// together with the value of every cheat.
#pragma once
#include <cstdint>
#include <cstdio>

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
    bool pause_on_focus_loss = true;  // hold the game while another window has the focus
    int32_t aspect = 0;               // pixel shape: 0 square, 1 8:7 (a television's)
};

enum { backdrop_pattern = 0, backdrop_custom_image = 1, backdrop_black_bars = 2, backdrop_night_city = 3 };
enum { fit_auto = 0, fit_fill = 1, fit_repeat = 2 };

extern settings_t settings;
// The data folder followed by "settings.ini"; empty until settings_load, and for good when there
// is no data folder.
extern char settings_path[1200];

// Computes settings_path and applies the file to `settings` and the cheat values. A missing or
// unreadable file changes nothing; no line of it can fail.
void settings_load();
// Writes every setting and cheat value to settings_path, through a temporary file beside it that
// replaces the old one only when complete. False (and the old file kept) when that fails.
bool settings_save();

// Applies the lines of an open settings file: pieces of at most 255 characters, each on its own.
void settings_read(FILE* file);
// Applies one line "key=value" when its key is known, clamping the value as the key requires.
void settings_apply_line(const char* line);
// The defaults of every field but state_slot, and every cheat off (the menu's reset).
void settings_reset_keeping_slot();
