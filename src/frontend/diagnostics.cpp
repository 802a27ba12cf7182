#include "frontend/diagnostics.h"

#include <cstdio>

#include "app/globals.h"
#include "frontend/host.h"
#include "runtime/machine.h"

void diag_script_playback(int64_t f) {
    scripted_input_t& script = scripted_input;
    if (script.count <= 0) return;
    while (script.cursor < script.count && script.frames[script.cursor] <= f) {
        held_buttons = script.buttons[script.cursor];
        script.cursor++;
    }
    pad_state = held_buttons;
}

void diag_ram_log() {
    if (opt_ram_log) std::fwrite(cpu_ram, 1, sizeof cpu_ram, opt_ram_log);
}
