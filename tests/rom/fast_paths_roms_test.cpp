// The shortcuts change nothing: the games run with the poll hold, the loop repeat, the status
// wait, the quiet lines and the renderer's line reuse (runtime/speed.h), and again with those five
// off, and the whole machine (registers, RAM, PPU with the picture, APU with its samples,
// controller ports) must match at every frame, as must the counters. The sixth switch, the sound
// unit's batches, stays on in both runs: the sound unit's own tests compare it with literal steps.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "apu/apu.h"
#include "cart/cart.h"
#include "ppu/ppu.h"
#include "rom_harness.h"
#include "runtime/machine.h"
#include "runtime/runtime.h"
#include "runtime/speed.h"

namespace {

constexpr int64_t frames = 500;

bool extra_lines;

// Start now and then to leave title screens, then directions and A in turn, so that the games
// read the controller in their waiting loops while the buttons change.
uint8_t script(int64_t frame) {
    if (frame % 50 >= 20 && frame % 50 < 24) return 0x08;
    if (frame < 120) return 0;
    static const uint8_t moves[] = {0x80, 0x20, 0x40, 0x10, 0x01, 0x81};
    return (frame / 6) % 2 ? moves[(frame / 12) % 6] : 0;
}

// One 64-bit digest per unit and frame.
enum { unit_cpu, unit_ram, unit_ppu, unit_apu, unit_ports, unit_count };
const char* const unit_names[unit_count] = {"cpu_state", "RAM", "ppu_state", "apu_state", "controller ports"};

uint64_t digest(const void* data, size_t size) {
    const uint8_t* p = (const uint8_t*)data;
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < size; i++) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

std::vector<std::array<uint64_t, unit_count>> digests;

uint8_t record_frame(int64_t frame) {
    std::array<uint64_t, unit_count> d;
    d[unit_cpu] = digest(&cpu_state, sizeof cpu_state);
    d[unit_ram] = digest(cpu_ram, sizeof cpu_ram) ^ digest(prg_ram, sizeof prg_ram) * 31;
    d[unit_ppu] = digest(&ppu_state, sizeof ppu_state);
    d[unit_apu] = digest(&apu_state, sizeof apu_state);
    d[unit_ports] = digest(&pad_ports, sizeof pad_ports) ^ digest(pad_bytes, sizeof pad_bytes) * 31;
    digests.push_back(d);
    ppu_set_extra_lines(extra_lines);
    return script(frame);
}

struct run_t {
    std::vector<std::array<uint64_t, unit_count>> digests;
    run_stats_t stats;
};

run_t run_game(const std::string& rom, bool shortcuts) {
    speed_switches.poll_hold = shortcuts;
    speed_switches.loop_repeat = shortcuts;
    speed_switches.status_wait = shortcuts;
    speed_switches.quiet_lines = shortcuts;
    speed_switches.line_reuse = shortcuts;
    run_t run;
    std::string error;
    if (!rom_load(rom, &error)) {
        ADD_FAILURE() << error;
        return run;
    }
    run_stats = {};
    digests.clear();
    rom_pad_for_frame = record_frame;
    rom_run_frames(frames);
    run.digests = digests;
    run.stats = run_stats;
    return run;
}

struct game_case_t {
    const char* rom;
    bool extra_lines;
};

void PrintTo(const game_case_t& game, std::ostream* out) {
    *out << game.rom << (game.extra_lines ? " with extra lines" : "");
}

class FastPathsGame : public testing::TestWithParam<game_case_t> {
protected:
    void TearDown() override {
        speed_switches = {true, true, true, true, true, true};
        rom_pad_for_frame = nullptr;
    }
};

TEST_P(FastPathsGame, EveryFrameMatchesTheRunWithoutShortcuts) {
    const std::string rom = rom_path(GetParam().rom);
    SKIP_IF_MISSING(rom);
    extra_lines = GetParam().extra_lines;

    const run_t plain = run_game(rom, false);
    const run_t fast = run_game(rom, true);
    ASSERT_EQ(plain.digests.size(), (size_t)frames);
    ASSERT_EQ(fast.digests.size(), plain.digests.size());
    for (size_t f = 0; f < plain.digests.size(); f++)
        for (int u = 0; u < unit_count; u++)
            ASSERT_EQ(fast.digests[f][u], plain.digests[f][u]) << unit_names[u] << " differs at frame " << f + 1;
    EXPECT_EQ(fast.stats.interpreted_blocks, plain.stats.interpreted_blocks);
    EXPECT_EQ(fast.stats.instructions, plain.stats.instructions);
}

INSTANTIATE_TEST_SUITE_P(Games, FastPathsGame,
                         testing::Values(game_case_t{"games/nes15/nes15-NTSC.nes", false},
                                         game_case_t{"games/nes15/nes15-NTSC.nes", true},
                                         game_case_t{"games/nes15/nes15-PAL.nes", true},
                                         game_case_t{"games/thwaite.nes", false},
                                         game_case_t{"games/thwaite.nes", true},
                                         game_case_t{"games/pulsar.nes", false},
                                         game_case_t{"games/pulsar.nes", true}),
                         [](const testing::TestParamInfo<game_case_t>& info) {
                             std::string name = std::filesystem::path(info.param.rom).stem().string();
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name + (info.param.extra_lines ? "_extra_lines" : "");
                         });

}  // namespace
