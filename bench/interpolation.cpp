// Cost of one in-between frame: each shared game runs headless in the interpreter with its play
// script, and every frame from the second on is interpolated once, as the frame host would.
// Then the same on a frame whose 64 sprites are all on screen, tall and matched.
//
//   bench_interpolation [frames]      default 1800 frames per game
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cart/cart.h"
#include "ppu/interpolate.h"
#include "ppu/ppu.h"
#include "runtime/machine.h"
#include "runtime/runtime.h"

static uint8_t out[interp_width * interp_height];
static uint64_t frames_left;
static std::vector<double> costs_ms;
static std::vector<std::pair<uint64_t, uint8_t>> script;  // frame, buttons
static size_t script_next;

static double time_one() {
    auto start = std::chrono::steady_clock::now();
    bool made = ppu_interpolate_frame(out, 0.5f);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return made ? ms : -1;
}

void host_frame() {
    const uint64_t f = ppu_frame_count();
    while (script_next < script.size() && script[script_next].first <= f) pad_state = script[script_next++].second;
    double ms = time_one();
    if (ms >= 0) costs_ms.push_back(ms);
    if (--frames_left == 0) cpu_state.quit_requested = 1;
}

// The play scripts: "<frame> <buttons>" lines, buttons from "ABsSUDLR", '#' lines are comments.
static void read_script(const std::string& path) {
    script.clear();
    script_next = 0;
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) return;
    char line[128];
    while (std::fgets(line, sizeof line, file)) {
        if (line[0] == '#') continue;
        char* end;
        long frame = std::strtol(line, &end, 10);
        if (end == line) continue;
        static const char letters[] = "ABsSUDLR";  // bit 0 to bit 7
        uint8_t buttons = 0;
        for (const char* c = end; *c; c++)
            if (const char* at = std::strchr(letters, *c)) buttons |= (uint8_t)(1 << (at - letters));
        script.push_back({(uint64_t)frame, buttons});
    }
    std::fclose(file);
}

static void report(const char* what) {
    std::sort(costs_ms.begin(), costs_ms.end());
    const size_t n = costs_ms.size();
    std::printf("%-28s %5zu frames: median %.3f ms, 99th percentile %.3f ms, max %.3f ms\n", what, n, costs_ms[n / 2],
                costs_ms[n * 99 / 100], costs_ms[n - 1]);
}

int main(int argc, char** argv) {
    const uint64_t frames = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1800;
    const std::string games = std::string(GLOAM_ROMS_DIR) + "/games/";
    const char* names[][2] = {{"thwaite.nes", "thwaite.txt"}, {"pulsar.nes", "pulsar.txt"},
                              {"nes15/nes15-NTSC.nes", "nes15.txt"}};
    for (auto& [rom, play] : names) {
        char message[256] = "";
        const std::string path = games + rom;
        if (!load_cartridge(path.c_str(), message, sizeof message) || !mapper_init(message, sizeof message)) {
            std::printf("%s: skipped: %s\n", rom, message);
            continue;
        }
        read_script(games + "play/" + play);
        run_options_t options{};
        options.interpret = true;
        options.watch = -1;
        options.region = cart_state.region;
        runtime_reset(options);
        costs_ms.clear();
        frames_left = frames > 1 ? frames : 2;
        run_machine();
        report(rom);
    }

    // All 64 sprites visible, 8 x 16, each moved by a few pixels: every comparison and every cell.
    ppu_state_t& p = ppu_state;
    if (p.records_count < 2) return 0;
    for (int f = 0; f < 2; f++) {
        ppu_frame_record_t& r = p.frame_records[f];
        for (int line = 0; line < 240; line++) {
            r.lines[line].mask = 0x1E;
            r.lines[line].ctrl |= 0x20;
        }
        for (int i = 0; i < 64; i++) {
            const uint8_t s[4] = {(uint8_t)(i * 3 + f), (uint8_t)(i * 2), 0, (uint8_t)(i * 3 + 2 * f)};
            std::memcpy(&r.oam[4 * i], s, 4);
        }
    }
    costs_ms.clear();
    for (int i = 0; i < 1000; i++) costs_ms.push_back(time_one());
    report("64 tall sprites, all moving");
    return 0;
}
