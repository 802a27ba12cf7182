#include "ui/settings.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frontend/bindings.h"
#include "frontend/context.h"
#include "runtime/file_io.h"
#include "runtime/hooks.h"

settings_t settings;
char settings_path[frontend_path_size];
char settings_save_error[160];

namespace {

// A settings file is a few hundred bytes; a huge one is cut rather than read for minutes.
constexpr size_t settings_read_limit = 64 * 1024;

int32_t in_range_or(int32_t value, int32_t low, int32_t high, int32_t otherwise) {
    return value >= low && value <= high ? value : otherwise;
}

// "key=number": a key of 1 to 127 characters up to the first '=', then a signed decimal number
// after optional white space; whatever follows the number is ignored. A fraction is cut off, and
// numbers beyond the 32-bit range, written out or with an exponent ("1e999"), saturate, so that a
// huge volume still reads as loud rather than as garbage.
bool split_line(const char* line, char key[128], int32_t* value) {
    const char* equals = std::strchr(line, '=');
    size_t length = equals ? (size_t)(equals - line) : 0;
    if (length == 0 || length > 127) return false;
    std::memcpy(key, line, length);
    key[length] = 0;
    const char* start = equals + 1;
    while (std::isspace((unsigned char)*start)) start++;
    const char* p = start;
    if (*p == '-' || *p == '+') p++;
    if (!std::isdigit((unsigned char)*p)) return false;
    // Only the decimal forms: strtod alone would also take "0x10" as sixteen.
    while (std::isdigit((unsigned char)*p)) p++;
    if (*p == '.')
        for (p++; std::isdigit((unsigned char)*p);) p++;
    if (*p == 'e' || *p == 'E') {
        const char* exponent = p + 1;
        if (*exponent == '-' || *exponent == '+') exponent++;
        if (std::isdigit((unsigned char)*exponent))
            for (p = exponent; std::isdigit((unsigned char)*p);) p++;
    }
    const double number = std::strtod(std::string(start, p).c_str(), nullptr);
    *value = number >= (double)INT32_MAX ? INT32_MAX : number <= (double)INT32_MIN ? INT32_MIN : (int32_t)number;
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

// A control's line: the keys or buttons of one action, by name.
bool apply_binding_line(const char* line) {
    const char* equals = std::strchr(line, '=');
    if (!equals || (std::strncmp(line, "key.", 4) != 0 && std::strncmp(line, "pad.", 4) != 0)) return false;
    if (bind_apply_line(std::string(line, equals).c_str(), equals + 1) < 0)
        std::fprintf(stderr, "warning: settings.ini: ignoring the line \"%.100s\": unknown action, name or too many\n",
                     line);
    return true;
}

bool write_line(void* file, const char* line) { return std::fprintf((FILE*)file, "%s\n", line) > 0; }

// The input-latency keys: run_ahead (0-3 frames), vsync, late_input and the show_latency debug figure.
bool apply_latency_key(const char* key, int32_t v) {
    settings_t& s = settings;
    if (!std::strcmp(key, "run_ahead")) s.run_ahead = in_range_or(v, 0, 3, 0);
    else if (!std::strcmp(key, "vsync")) s.vsync = v != 0;
    else if (!std::strcmp(key, "late_input")) s.late_input = v != 0;
    else if (!std::strcmp(key, "show_latency")) s.show_latency = v != 0;
    else return false;
    return true;
}

bool write_latency_keys(FILE* file) {
    const settings_t& s = settings;
    return std::fprintf(file, "run_ahead=%d\nvsync=%d\nlate_input=%d\nshow_latency=%d\n", s.run_ahead, s.vsync,
                        s.late_input, s.show_latency) > 0;
}

}  // namespace

void settings_apply_line(const char* line) {
    if (apply_binding_line(line)) return;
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
    else if (!std::strcmp(key, "rewind")) s.rewind = v != 0;
    else if (!std::strcmp(key, "rewind_minutes")) s.rewind_minutes = v < 1 ? 1 : v > 60 ? 60 : v;
    else if (!std::strcmp(key, "stick_deadzone")) s.stick_deadzone = v < 0 ? 0 : v > 90 ? 90 : v;
    else if (!std::strcmp(key, "fast_forward_speed")) s.fast_forward_speed = v < 2 ? 2 : v > 8 ? 8 : v;
    else if (!std::strncmp(key, "cheat.", 6)) apply_cheat(key + 6, v);
    else apply_latency_key(key, v);
}

bool settings_read(FILE* file) {
    // One more byte than the limit tells whether the file goes on.
    std::string text(settings_read_limit + 1, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), file));
    const bool whole = text.size() <= settings_read_limit;
    // A line cut at the limit is not applied: its value could be a different number.
    if (!whole) text.resize(text.rfind('\n', settings_read_limit - 1) + 1);
    for (size_t begin = 0; begin < text.size();) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        else text[end] = '\0';
        settings_apply_line(text.c_str() + begin);
        begin = end + 1;
    }
    return whole;
}

void settings_load() {
    settings_path[0] = 0;
    if (!frontend_data_path("settings.ini", settings_path, sizeof settings_path)) return;
    // A FIFO would block the start and a device never end: only a regular file is read.
    FILE* file = file_open_read(settings_path, "rb");
    if (!file) {
        if (errno == EINVAL) std::fprintf(stderr, "warning: %s is not a regular file; it is not read\n", settings_path);
        return;
    }
    if (!settings_read(file))
        std::fprintf(stderr, "warning: %s is larger than 64 KiB; only its first 64 KiB are read\n", settings_path);
    std::fclose(file);
}

bool settings_save() {
    settings_save_error[0] = 0;
    // Without a data folder there is nowhere to save, as the start-up has already said.
    if (!settings_path[0]) return false;
    file_replace_t r;
    bool ok = file_replace_begin(&r, settings_path);
    if (ok) {
        const settings_t& s = settings;
        bool written = std::fprintf(r.file,
                                    "volume=%d\ninteger_scale=%d\nfilter=%d\nremove_slowdown=%d\nframe_interp=%d\n"
                                    "no_flicker=%d\nstate_slot=%d\nbezel=%d\nbezel_fit=%d\nquick_skip=%d\n"
                                    "fullscreen=%d\npause_on_focus_loss=%d\naspect=%d\nrewind=%d\nrewind_minutes=%d\n",
                                    s.volume, s.integer_scale, s.filter, s.remove_slowdown, s.frame_interp,
                                    s.no_flicker, s.state_slot, s.bezel, s.bezel_fit, s.quick_skip,
                                    s.fullscreen, s.pause_on_focus_loss, s.aspect, s.rewind,
                                    s.rewind_minutes) > 0;
        written = written && write_latency_keys(r.file);
        for (int k = 0; written && k < cheat_count; k++)
            written = std::fprintf(r.file, "cheat.%s=%d\n", cheats[k].id, cheat_values[k]) > 0;
        written = written && std::fprintf(r.file, "stick_deadzone=%d\nfast_forward_speed=%d\n", s.stick_deadzone,
                                          s.fast_forward_speed) > 0;
        // Only the controls changed from the built-in ones: the others follow the program's defaults.
        written = written && bind_write_lines(write_line, r.file);
        // Only a complete file replaces the old one: a crash or a full disk keeps the last good one.
        ok = file_replace_end(&r, written);
    }
    if (!ok) {
        std::snprintf(settings_save_error, sizeof settings_save_error, "Couldn't save settings.ini: %s", r.error);
        std::fprintf(stderr, "warning: cannot write %s: %s\n", settings_path, r.error);
    }
    return ok;
}

void settings_reset_keeping_slot() {
    int32_t slot = settings.state_slot;
    settings = settings_t{};
    settings.state_slot = slot;
    std::memset(cheat_values, 0, sizeof cheat_values);
}
