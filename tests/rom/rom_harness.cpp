/*
 * Drives the core for tests: rom_load loads and maps a cartridge, clears cartridge RAM and the
 * controllers, and resets the core in interpreter mode. rom_run_frames sets an absolute frame
 * limit and an optional stop test, then hands control to run_machine, which returns once
 * host_frame sets quit_requested. host_frame runs at each frame and shares frames_shown,
 * frame_limit and stop_when with it.
 */
#include "rom_harness.h"

#include <cstdlib>
#include <cstring>

#include "apu/apu.h"
#include "cart/cart.h"
#include "ppu/ppu.h"
#include "runtime/machine.h"
#include "runtime/runtime.h"

uint8_t (*rom_pad_for_frame)(int64_t frame) = nullptr;

static int64_t frames_shown;
static int64_t frame_limit;
static bool (*stop_when)();

// The core's frame callback: count, feed the controller, stop when asked.
void host_frame() {
    // Counting starts at 0 after rom_load, so the pad callback sees frame 1 first.
    frames_shown++;
    int16_t samples[4096];
    // The samples are thrown away; the loop repeats until a drain returns none.
    while (apu_drain_samples(samples, 4096) > 0) {
    }
    pad_state = rom_pad_for_frame ? rom_pad_for_frame(frames_shown) : 0;
    // The limit is absolute: after 100 frames, rom_run_frames(50) sets it to 150.
    if (frames_shown >= frame_limit || (stop_when && stop_when())) cpu_state.quit_requested = 1;
}

bool rom_load(const std::string& path, std::string* error) {
    char message[256] = "";
    if (!load_cartridge(path.c_str(), message, sizeof message) || !mapper_init(message, sizeof message)) {
        if (error) *error = message;
        return false;
    }
    // Each load is a fresh start of the program: cartridge RAM and controllers as at power-on.
    memset(prg_ram, 0, sizeof prg_ram);
    memset(pad_bytes, 0, sizeof pad_bytes);
    memset(&pad_ports, 0, sizeof pad_ports);
    run_options_t options{};
    options.interpret = true;
    options.watch = -1;
    options.region = cart_state.region;
    runtime_reset(options);
    frames_shown = 0;
    // Each load clears the callback, so tests must set it after rom_load.
    rom_pad_for_frame = nullptr;
    return true;
}

int64_t rom_run_frames(int64_t max_frames, bool (*done)()) {
    int64_t start = frames_shown;
    frame_limit = frames_shown + max_frames;
    stop_when = done;
    cpu_state.quit_requested = 0;
    run_machine();
    stop_when = nullptr;
    return frames_shown - start;
}

int64_t rom_frames() { return frames_shown; }

int blargg_status() {
    // Without the three signature bytes the status byte means nothing yet.
    if (prg_ram[1] != 0xDE || prg_ram[2] != 0xB0 || prg_ram[3] != 0x61) return -1;
    return prg_ram[0];
}

std::string blargg_message() {
    std::string text;
    for (int i = 4; i < 0x2000 && prg_ram[i]; i++) text += (char)prg_ram[i];
    return text;
}

bool blargg_finished() {
    int status = blargg_status();
    // $80 means the test is still running.
    return status >= 0 && status != 0x80;
}
