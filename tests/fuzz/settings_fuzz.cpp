// Feeds arbitrary bytes to the settings reader as settings.ini. No line may crash it or leave a
// field outside its range, and what it then saves must read back to the very same values.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frontend/bindings.h"
#include "frontend/context.h"
#include "runtime/hooks.h"
#include "ui/settings.h"

namespace {

// Set once by LLVMFuzzerInitialize to a folder of this process's own, ending in a slash; both
// frontend data functions below build their paths from it, so it must be set before any settings
// call.
std::string folder;

// Everything settings_load can set: the settings fields, one value per cheat and the bindings, so
// that two loads can be compared with a single memcmp.
struct snapshot_t {
    settings_t s;
    uint8_t cheats[cheat_count];
    bindings_t controls;
};

// Copies field by field, so any settings field not listed here is left out of the round-trip
// comparison.
snapshot_t take() {
    snapshot_t t;
    std::memset(&t, 0, sizeof t);  // padding too: snapshots are compared byte for byte
    t.s.volume = settings.volume;
    t.s.integer_scale = settings.integer_scale;
    t.s.filter = settings.filter;
    t.s.remove_slowdown = settings.remove_slowdown;
    t.s.frame_interp = settings.frame_interp;
    t.s.no_flicker = settings.no_flicker;
    t.s.state_slot = settings.state_slot;
    t.s.bezel = settings.bezel;
    t.s.bezel_fit = settings.bezel_fit;
    t.s.quick_skip = settings.quick_skip;
    t.s.fullscreen = settings.fullscreen;
    t.s.rewind = settings.rewind;
    t.s.rewind_minutes = settings.rewind_minutes;
    t.s.stick_deadzone = settings.stick_deadzone;
    t.s.fast_forward_speed = settings.fast_forward_speed;
    std::memcpy(t.cheats, cheat_values, sizeof t.cheats);
    t.controls = bindings;
    return t;
}

// Checks the stored byte itself rather than the bool's value, since a byte such as 2 is not a
// valid bool and reading it as one proves nothing.
bool is_bool(const bool& b) {
    uint8_t byte;
    std::memcpy(&byte, &b, 1);
    return byte <= 1;
}

// Aborts on the first value out of range. A pair of slots is skipped only when it is the same
// action and the same slot, so one key held twice by a single action also aborts.
void check_ranges() {
    const settings_t& s = settings;
    if (s.volume < 0 || s.volume > 100 || s.filter < 0 || s.filter > 3 || s.state_slot < 1 || s.state_slot > 4 ||
        s.bezel < 0 || s.bezel > 3 || s.bezel_fit < 0 || s.bezel_fit > 2 || s.stick_deadzone < 0 ||
        s.stick_deadzone > 90 || s.fast_forward_speed < 2 || s.fast_forward_speed > 8)
        abort();
    // Every key and chord belongs to one action at most, and none is one that opens the menu.
    for (int a = 0; a < bind_action_count; a++) {
        const binding_t& b = bindings.actions[a];
        for (int i = 0; i < bind_max_keys; i++) {
            if (!b.keys[i]) continue;
            if (bind_key_fixed(b.keys[i])) abort();
            for (int a2 = 0; a2 < bind_action_count; a2++)
                for (int j = 0; j < bind_max_keys; j++)
                    if ((a2 != a || j != i) && bindings.actions[a2].keys[j] == b.keys[i]) abort();
        }
        for (int i = 0; i < bind_max_chords; i++) {
            const pad_chord_t c = b.chords[i];
            if (c.first == pad_none) continue;
            if (bind_chord_fixed(c) || c.first >= pad_input_count) abort();
            // The first bind_nes_count actions take single buttons only: a chord there must have
            // no second button.
            if (a < bind_nes_count && c.second != pad_none) abort();
            for (int a2 = 0; a2 < bind_action_count; a2++)
                for (int j = 0; j < bind_max_chords; j++) {
                    const pad_chord_t d = bindings.actions[a2].chords[j];
                    if ((a2 != a || j != i) && d.first == c.first && d.second == c.second) abort();
                }
        }
    }
    for (const bool* b : {&s.integer_scale, &s.remove_slowdown, &s.frame_interp, &s.no_flicker, &s.quick_skip,
                          &s.fullscreen})
        if (!is_bool(*b)) abort();
    for (int k = 0; k < cheat_count; k++) {
        // A cheat with no options counts as on or off and allows values up to 1; with option_count
        // 3, values up to 3 pass.
        int maximum = cheats[k].option_count > 0 ? cheats[k].option_count : 1;
        if (cheat_values[k] > maximum) abort();
    }
}

}  // namespace

// The settings file lives in a folder of this run's own.
const char* frontend_data_folder() { return folder.c_str(); }
// snprintf returns the length it wanted, so the result is true only when the whole path and its
// terminating NUL fit: a 10-character path in a 10-byte buffer gives false.
bool frontend_data_path(const char* name, char* out, size_t size) {
    return (size_t)snprintf(out, size, "%s%s", folder.c_str(), name) < size;
}
// The core comes along for the cheat tables; its machine never runs here.
void host_frame() {}

// Every later file write depends on this folder, so a failed mkdir stops the run at once; the
// slash is appended afterwards so names can be concatenated directly.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* dir = getenv("TMPDIR");
    folder = std::string(dir && *dir ? dir : "/tmp") + "/settings_fuzz_" + std::to_string(getpid());
    std::string command = "mkdir -p '" + folder + "'";
    if (system(command.c_str()) != 0) abort();
    folder += "/";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = folder + "settings.ini";
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    if (size) fwrite(data, 1, size, f);
    fclose(f);

    // Resets settings, cheats and bindings to their starting values, so nothing from an earlier
    // input carries over into this load.
    settings = settings_t{};
    std::memset(cheat_values, 0, sizeof cheat_values);
    bind_reset();
    settings_load();
    check_ranges();

    const snapshot_t read = take();
    if (!settings_save()) abort();
    // Same reset before the second load, so a value the save left out cannot survive from the
    // first load and hide the loss.
    settings = settings_t{};
    std::memset(cheat_values, 0, sizeof cheat_values);
    bind_reset();
    settings_load();
    const snapshot_t again = take();
    if (std::memcmp(&read, &again, sizeof read) != 0) abort();
    return 0;
}
