// The games the save-state fuzzers run against, each kept with the machine it reached after a
// short run, and the helpers that write an input as a state file and check the machine.
//
// The games of the shared ROM folder (GLOAM_ROMS, else ../shared/roms beside the project) are
// loaded once; an input runs against the game whose PRG CRC its header names (the first game
// otherwise). With GLOAM_SEED_DIR set, the start-up writes valid states of every game there, to
// seed a corpus.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apu/apu.h"
#include "cart/cart.h"
#include "ppu/ppu.h"
#include "runtime/machine.h"
#include "runtime/runtime.h"
#include "savestate/savestate.h"

namespace {

struct game_t {
    cart_state_t cart;              // keeps its buffers for the whole run
    std::vector<uint8_t> baseline;  // the machine every input starts from
};
std::vector<game_t>& games = *new std::vector<game_t>;  // lives to the very end, like the buffers

int64_t frames_shown, stop_frame;

void add(std::vector<uint8_t>& b, const void* p, size_t n) {
    const size_t at = b.size();
    b.resize(at + n);
    memcpy(b.data() + at, p, n);
}

std::vector<uint8_t> machine_bytes() {
    std::vector<uint8_t> b;
    add(b, &cpu_state, sizeof cpu_state);
    add(b, cpu_ram, sizeof cpu_ram);
    add(b, prg_ram, sizeof prg_ram);
    add(b, pad_bytes, sizeof pad_bytes);
    add(b, &pad_ports, sizeof pad_ports);
    add(b, &cart_state, sizeof cart_state);
    add(b, &mmc1_state, sizeof mmc1_state);
    add(b, &ppu_state, sizeof ppu_state);
    add(b, &apu_state, sizeof apu_state);
    add(b, cart_state.chr_data, cart_state.chr_size);
    return b;
}

void restore(const game_t& g) {
    memcpy(&cart_state, &g.cart, sizeof cart_state);  // padding too: the check compares raw bytes
    const uint8_t* p = g.baseline.data();
    auto take = [&](void* dst, size_t n) {
        memcpy(dst, p, n);
        p += n;
    };
    take(&cpu_state, sizeof cpu_state);
    take(cpu_ram, sizeof cpu_ram);
    take(prg_ram, sizeof prg_ram);
    take(pad_bytes, sizeof pad_bytes);
    take(&pad_ports, sizeof pad_ports);
    p += sizeof cart_state;
    take(&mmc1_state, sizeof mmc1_state);
    take(&ppu_state, sizeof ppu_state);
    take(&apu_state, sizeof apu_state);
    take(cart_state.chr_data, cart_state.chr_size);
}

void run_frames(int64_t count) {
    stop_frame = frames_shown + count;
    cpu_state.quit_requested = 0;
    run_machine();
}

void check_windows() {
    const cart_state_t& c = cart_state;
    for (int i = 0; i < 4; i++)
        if (c.prg_windows[i] < c.prg_data || c.prg_windows[i] + 8192 > c.prg_data + c.prg_size) abort();
    for (int i = 0; i < 8; i++)
        if (c.chr_windows[i] < c.chr_data || c.chr_windows[i] + 1024 > c.chr_data + c.chr_size) abort();
    volatile uint8_t sink = 0;
    for (int i = 0; i < 4; i++) sink = sink + c.prg_windows[i][0] + c.prg_windows[i][8191];
    for (int i = 0; i < 8; i++) sink = sink + c.chr_windows[i][0] + c.chr_windows[i][1023];
}

std::string temp_path(const char* what) {
    const char* dir = getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/savestate_fuzz_" + std::to_string(getpid()) + what;
}

std::string roms_folder() {
    const char* dir = getenv("GLOAM_ROMS");
    if (dir && *dir) return dir;
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/../../../shared/roms";
}

void load_game(const std::string& path, int32_t region, const char* seed_dir, const char* name) {
    char message[256] = "";
    // The loader frees the buffers it finds in cart_state; those belong to the games already kept.
    memset(&cart_state, 0, sizeof cart_state);
    if (!load_cartridge(path.c_str(), message, sizeof message) || !mapper_init(message, sizeof message)) {
        fprintf(stderr, "savestate_fuzz: skipping %s: %s\n", path.c_str(), message);
        memset(&cart_state, 0, sizeof cart_state);
        return;
    }
    run_options_t options{};
    options.interpret = true;
    options.watch = -1;
    options.region = region;
    runtime_reset(options);
    frames_shown = 0;
    // Seeds along the way: the title, after Start, in play.
    for (int64_t at : {3, 45, 130}) {
        run_frames(at - frames_shown);
        if (seed_dir) {
            const std::string seed = std::string(seed_dir) + "/" + name + "-" + std::to_string(at) + ".sav";
            if (!save_state_write(seed.c_str(), message, sizeof message)) fprintf(stderr, "%s\n", message);
        }
    }
    game_t g;
    memcpy(&g.cart, &cart_state, sizeof cart_state);
    g.baseline = machine_bytes();
    games.push_back(std::move(g));
}


// The game an input names by the PRG CRC in its header, its machine restored.
const game_t& game_for(const uint8_t* data, size_t size) {
    const game_t* game = &games[0];
    if (size >= 12) {
        const uint32_t crc = data[8] | data[9] << 8 | data[10] << 16 | (uint32_t)data[11] << 24;
        for (const game_t& g : games)
            if (g.cart.prg_crc32 == crc) game = &g;
    }
    restore(*game);
    return *game;
}

// Writes the input where the reader will find it; false when it cannot.
bool write_input(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    if (size) fwrite(data, 1, size, f);
    fclose(f);
    return true;
}

void load_games() {
    const std::string roms = roms_folder();
    const char* seed_dir = getenv("GLOAM_SEED_DIR");
    load_game(roms + "/games/pulsar.nes", 0, seed_dir, "pulsar");
    load_game(roms + "/games/thwaite.nes", 0, seed_dir, "thwaite");
    load_game(roms + "/games/nes15/nes15-NTSC.nes", 0, seed_dir, "nes15");
    load_game(roms + "/games/nes15/nes15-PAL.nes", 1, seed_dir, "nes15pal");
    if (games.empty()) {
        fprintf(stderr, "savestate fuzzer: no games found in %s\n", roms.c_str());
        exit(1);
    }
}

}  // namespace

// Frames for the machine: buttons from a fixed script, a quit at the wanted frame.
void host_frame() {
    frames_shown++;
    int16_t samples[2048];
    while (apu_drain_samples(samples, 2048) > 0) {
    }
    pad_state = (frames_shown % 40 >= 30 && frames_shown % 40 < 33) ? 0x08 : (uint8_t)(frames_shown & 0xC1);
    if (frames_shown >= stop_frame) cpu_state.quit_requested = 1;
}
