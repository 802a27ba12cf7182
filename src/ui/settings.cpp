#include "ui/settings.h"

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstring>

#include "frontend/context.h"
#include "runtime/hooks.h"

settings_t settings;
char settings_path[1200];

namespace {

int32_t in_range_or(int32_t value, int32_t low, int32_t high, int32_t otherwise) {
    return value >= low && value <= high ? value : otherwise;
}

// "key=number": a key of 1 to 127 characters up to the first '=', then a signed decimal number
// after optional white space; whatever follows the digits is ignored. Numbers beyond the 32-bit
// range saturate, so that a huge volume still reads as loud rather than as garbage.
bool split_line(const char* line, char key[128], int32_t* value) {
    const char* equals = std::strchr(line, '=');
    size_t length = equals ? (size_t)(equals - line) : 0;
    if (length == 0 || length > 127) return false;
    std::memcpy(key, line, length);
    key[length] = 0;
    const char* p = equals + 1;
    while (std::isspace((unsigned char)*p)) p++;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') p++;
    if (!std::isdigit((unsigned char)*p)) return false;
    int64_t magnitude = 0;
    for (; std::isdigit((unsigned char)*p); p++)
        if (magnitude <= INT32_MAX) magnitude = magnitude * 10 + (*p - '0');
    int64_t v = negative ? -magnitude : magnitude;
    *value = (int32_t)(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v);
    return true;
}

void apply_cheat(const char* id, int32_t value) {
    for (int k = 0; k < cheat_count; k++) {
        if (std::strcmp(cheats[k].id, id) != 0) continue;
        int32_t maximum = cheats[k].option_count > 0 ? cheats[k].option_count : 1;
        cheat_values[k] = (uint8_t)in_range_or(value, 0, maximum, 0);
        return;
    }
}

}  // namespace

void settings_apply_line(const char* line) {
    char key[128];
    int32_t v;
    if (!split_line(line, key, &v)) return;
    settings_t& s = settings;
    if (!std::strcmp(key, "volume")) s.volume = v < 0 ? 0 : v > 100 ? 100 : v;
    else if (!std::strcmp(key, "integer_scale")) s.integer_scale = v != 0;
    else if (!std::strcmp(key, "filter")) s.filter = in_range_or(v, 0, 4, 0);
    else if (!std::strcmp(key, "aspect")) s.aspect = in_range_or(v, 0, 1, 0);
    else if (!std::strcmp(key, "remove_slowdown")) s.remove_slowdown = v != 0;
    else if (!std::strcmp(key, "frame_interp")) s.frame_interp = v != 0;
    else if (!std::strcmp(key, "no_flicker")) s.no_flicker = v != 0;
    else if (!std::strcmp(key, "bezel")) s.bezel = in_range_or(v, 0, 3, backdrop_pattern);
    else if (!std::strcmp(key, "quick_skip")) s.quick_skip = v != 0;
    else if (!std::strcmp(key, "fullscreen")) s.fullscreen = v != 0;
    else if (!std::strcmp(key, "pause_on_focus_loss")) s.pause_on_focus_loss = v != 0;
    else if (!std::strcmp(key, "bezel_fit")) s.bezel_fit = in_range_or(v, 0, 2, fit_auto);
    else if (!std::strcmp(key, "state_slot")) s.state_slot = in_range_or(v, 1, 4, 1);
    else if (!std::strncmp(key, "cheat.", 6)) apply_cheat(key + 6, v);
}

void settings_read(FILE* file) {
    char line[256];
    while (std::fgets(line, sizeof line, file)) settings_apply_line(line);
}

void settings_load() {
    const char* folder = frontend_data_folder();
    settings_path[0] = 0;
    if (!folder) return;
    std::snprintf(settings_path, sizeof settings_path, "%ssettings.ini", folder);
    FILE* file = std::fopen(settings_path, "r");
    if (!file) return;
    settings_read(file);
    std::fclose(file);
}

bool settings_save() {
    if (!settings_path[0]) return false;
    char temporary[sizeof settings_path + 4];
    std::snprintf(temporary, sizeof temporary, "%s.tmp", settings_path);
    FILE* file = std::fopen(temporary, "w");
    if (!file) return false;
    const settings_t& s = settings;
    bool ok = std::fprintf(file,
                           "volume=%d\ninteger_scale=%d\nfilter=%d\nremove_slowdown=%d\nframe_interp=%d\n"
                           "no_flicker=%d\nstate_slot=%d\nbezel=%d\nbezel_fit=%d\nquick_skip=%d\n"
                           "fullscreen=%d\npause_on_focus_loss=%d\naspect=%d\n",
                           s.volume, s.integer_scale, s.filter, s.remove_slowdown, s.frame_interp,
                           s.no_flicker, s.state_slot, s.bezel, s.bezel_fit, s.quick_skip,
                           s.fullscreen, s.pause_on_focus_loss, s.aspect) > 0;
    for (int k = 0; ok && k < cheat_count; k++)
        ok = std::fprintf(file, "cheat.%s=%d\n", cheats[k].id, cheat_values[k]) > 0;
    // Only a complete file replaces the old one: a crash or a full disk keeps the last good one.
    ok = ok && std::fflush(file) == 0 && fsync(fileno(file)) == 0;
    ok = std::fclose(file) == 0 && ok;
    ok = ok && std::rename(temporary, settings_path) == 0;
    if (!ok) std::remove(temporary);
    return ok;
}

void settings_reset_keeping_slot() {
    int32_t slot = settings.state_slot;
    settings = settings_t{};
    settings.state_slot = slot;
    std::memset(cheat_values, 0, sizeof cheat_values);
}
