// Feeds arbitrary bytes to the settings reader as settings.ini. No line may crash it or leave a
// field outside its range, and what it then saves must read back to the very same values.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frontend/context.h"
#include "runtime/hooks.h"
#include "ui/settings.h"

namespace {

std::string folder;

struct snapshot_t {
    settings_t s;
    uint8_t cheats[cheat_count];
};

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
    std::memcpy(t.cheats, cheat_values, sizeof t.cheats);
    return t;
}

bool is_bool(const bool& b) {
    uint8_t byte;
    std::memcpy(&byte, &b, 1);
    return byte <= 1;
}

void check_ranges() {
    const settings_t& s = settings;
    if (s.volume < 0 || s.volume > 100 || s.filter < 0 || s.filter > 3 || s.state_slot < 1 || s.state_slot > 4 ||
        s.bezel < 0 || s.bezel > 3 || s.bezel_fit < 0 || s.bezel_fit > 2)
        abort();
    for (const bool* b : {&s.integer_scale, &s.remove_slowdown, &s.frame_interp, &s.no_flicker, &s.quick_skip,
                          &s.fullscreen})
        if (!is_bool(*b)) abort();
    for (int k = 0; k < cheat_count; k++) {
        int maximum = cheats[k].option_count > 0 ? cheats[k].option_count : 1;
        if (cheat_values[k] > maximum) abort();
    }
}

}  // namespace

// The settings file lives in a folder of this run's own.
const char* frontend_data_folder() { return folder.c_str(); }
bool frontend_data_path(const char* name, char* out, size_t size) {
    return (size_t)snprintf(out, size, "%s%s", folder.c_str(), name) < size;
}
// The core comes along for the cheat tables; its machine never runs here.
void host_frame() {}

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

    settings = settings_t{};
    std::memset(cheat_values, 0, sizeof cheat_values);
    settings_load();
    check_ranges();

    const snapshot_t read = take();
    if (!settings_save()) abort();
    settings = settings_t{};
    std::memset(cheat_values, 0, sizeof cheat_values);
    settings_load();
    const snapshot_t again = take();
    if (std::memcmp(&read, &again, sizeof read) != 0) abort();
    return 0;
}
