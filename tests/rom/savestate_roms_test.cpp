// Save states on real games: a state saved mid-game and loaded into a freshly started machine
// continues like the run that was never interrupted: same picture, RAM, CHR, cycle count and sound.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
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
#include "savestate/savestate.h"
#include "machine_snapshot.h"

namespace {

constexpr int64_t save_frame = 100;
constexpr int64_t end_frame = 300;

// Buttons by frame of the uninterrupted run: Start now and then to get past title screens, then
// the directions and A in turn so the games move things around.
uint8_t script(int64_t frame) {
    if (frame % 50 >= 20 && frame % 50 < 24) return 0x08;  // Start
    if (frame < 120) return 0;
    static const uint8_t moves[] = {0x80, 0x20, 0x40, 0x10, 0x01, 0x81};
    return (frame / 6) % 2 ? moves[(frame / 12) % 6] : 0;
}

// Something else entirely, for the machine that is overwritten by the load.
uint8_t scribble(int64_t frame) { return (uint8_t)(frame * 37 + 11); }

std::string state_path;
bool deferred_ok;
char deferred_message[256];
int64_t load_frame;  // harness frame at which the load is posted

void save_callback(uint64_t) { deferred_ok = save_state_write(state_path.c_str(), deferred_message, 256); }
// Memory the game may not rewrite by itself after start-up gets junk first, so that only the load
// can bring it back.
void scramble_machine() {
    memset(cpu_ram, 0xA7, sizeof cpu_ram);
    memset(prg_ram, 0x5C, sizeof prg_ram);
    if (cart_state.chr_is_ram) memset(cart_state.chr_data, 0x3B, cart_state.chr_size);
    memset(ppu_state.nametable_ram, 0x11, sizeof ppu_state.nametable_ram);
    memset(ppu_state.palette, 0x2A, sizeof ppu_state.palette);
    memset(ppu_state.oam, 0x80, sizeof ppu_state.oam);
    memset(ppu_state.frame_buffer, 0x0F, sizeof ppu_state.frame_buffer);
}

void load_callback(uint64_t) {
    scramble_machine();
    deferred_ok = save_state_read(state_path.c_str(), deferred_message, 256);
}

uint8_t pad_saving(int64_t frame) {
    if (frame == save_frame) post_deferred_call(save_callback, 0);
    return script(frame);
}

uint8_t pad_loading(int64_t frame) {
    if (frame == load_frame) post_deferred_call(load_callback, 0);
    if (frame <= load_frame) return scribble(frame);
    // The loaded machine stands just after frame save_frame of the uninterrupted run.
    return script(frame - load_frame + save_frame);
}

struct outcome_t {
    std::vector<uint8_t> frame_buffer, ram, chr;
    cpu_state_t cpu;
    ppu_state_t ppu;
    apu_state_t apu;
};

outcome_t outcome() {
    outcome_t o;
    o.frame_buffer.assign(ppu_state.frame_buffer, ppu_state.frame_buffer + sizeof ppu_state.frame_buffer);
    o.ram.assign(cpu_ram, cpu_ram + sizeof cpu_ram);
    o.ram.insert(o.ram.end(), prg_ram, prg_ram + sizeof prg_ram);
    o.chr.assign(cart_state.chr_data, cart_state.chr_data + cart_state.chr_size);
    o.cpu = cpu_state;
    o.ppu = ppu_state;
    o.apu = apu_state;
    return o;
}


struct temp_folder_t {
    std::string path;
    temp_folder_t() {
        char name[] = "/tmp/gloam_ss_rom_XXXXXX";
        if (mkdtemp(name)) path = name;
    }
    ~temp_folder_t() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
};

struct game_case_t {
    const char* rom;
    uint64_t state_size;
};

void PrintTo(const game_case_t& game, std::ostream* out) { *out << game.rom; }

class SaveStateGame : public ::testing::TestWithParam<game_case_t> {
  protected:
    void TearDown() override { rom_pad_for_frame = nullptr; }
};

TEST_P(SaveStateGame, LoadedStateContinuesLikeTheUninterruptedRun) {
    const game_case_t& game = GetParam();
    const std::string rom = rom_path(game.rom);
    SKIP_IF_MISSING(rom);
    temp_folder_t folder;
    ASSERT_FALSE(folder.path.empty());
    state_path = folder.path + "/state1.sav";
    std::string error;

    // The uninterrupted run.
    ASSERT_TRUE(rom_load(rom, &error)) << error;
    rom_pad_for_frame = script;
    ASSERT_EQ(rom_run_frames(end_frame), end_frame);
    const outcome_t expected = outcome();

    // A run that saves at frame 100, from a deferred call posted by the frame function.
    ASSERT_TRUE(rom_load(rom, &error)) << error;
    rom_pad_for_frame = pad_saving;
    deferred_ok = false;
    ASSERT_EQ(rom_run_frames(save_frame), save_frame);
    ASSERT_TRUE(deferred_ok) << deferred_message;
    EXPECT_EQ(std::filesystem::file_size(state_path), game.state_size);

    // A fresh machine that runs somewhere else for a while, then loads the state and runs on to
    // what is frame 300 of the uninterrupted run.
    ASSERT_TRUE(rom_load(rom, &error)) << error;
    load_frame = 37;
    rom_pad_for_frame = pad_loading;
    deferred_ok = false;
    ASSERT_EQ(rom_run_frames(load_frame + end_frame - save_frame), load_frame + end_frame - save_frame);
    ASSERT_TRUE(deferred_ok) << deferred_message;
    const outcome_t actual = outcome();

    EXPECT_EQ(actual.cpu.cycles, expected.cpu.cycles);
    EXPECT_EQ(actual.cpu.pc, expected.cpu.pc);
    EXPECT_TRUE(actual.ram == expected.ram) << "cpu_ram or prg_ram differ";
    EXPECT_TRUE(actual.frame_buffer == expected.frame_buffer) << "frame buffers differ";
    EXPECT_TRUE(actual.chr == expected.chr) << "CHR differs";
    EXPECT_EQ(memcmp(actual.apu.sample_ring, expected.apu.sample_ring, sizeof expected.apu.sample_ring), 0)
        << "audio samples differ";
    EXPECT_EQ(actual.apu.write_index, expected.apu.write_index);
    EXPECT_EQ(expected.ppu.frame_counter, (uint64_t)end_frame);
    // Nothing else may differ either: not a timer, not a deadline.
    EXPECT_EQ(memcmp(&actual.cpu, &expected.cpu, sizeof expected.cpu), 0) << "cpu_state differs";
    EXPECT_EQ(memcmp(&actual.ppu, &expected.ppu, sizeof expected.ppu), 0) << "ppu_state differs";
    EXPECT_EQ(memcmp(&actual.apu, &expected.apu, sizeof expected.apu), 0) << "apu_state differs";
}

INSTANTIATE_TEST_SUITE_P(Games, SaveStateGame,
                         ::testing::Values(game_case_t{"games/nes15/nes15-NTSC.nes", 112321},
                                           game_case_t{"games/thwaite.nes", 112321},
                                           game_case_t{"games/pulsar.nes", 120517}),
                         [](const ::testing::TestParamInfo<game_case_t>& info) {
                             return test_name_from_path(info.param.rom);
                         });

TEST(SaveStateGames, StateOfAnotherGameIsRefusedAndChangesNothing) {
    const std::string nes15 = rom_path("games/nes15/nes15-NTSC.nes"), thwaite = rom_path("games/thwaite.nes");
    SKIP_IF_MISSING(nes15);
    SKIP_IF_MISSING(thwaite);
    temp_folder_t folder;
    const std::string path = folder.path + "/other.sav";
    std::string error;
    char message[256] = "";

    ASSERT_TRUE(rom_load(thwaite, &error)) << error;
    rom_run_frames(20);
    ASSERT_TRUE(save_state_write(path.c_str(), message, sizeof message)) << message;

    ASSERT_TRUE(rom_load(nes15, &error)) << error;
    rom_run_frames(20);
    expect_load_refused(path, "save state is for a different game or ROM");
}

}  // namespace
