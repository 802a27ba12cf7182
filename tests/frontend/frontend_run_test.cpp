// A real game through the whole frontend: headless through the program, windowed in-process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cart/cart.h"
#include "frontend/input.h"
#include "frontend_test_util.h"
#include "ppu/ppu.h"
#include "runtime/runtime.h"
#include "test_files.h"

namespace {

// Loads the test game into the machine, everything in the interpreter.
void load_game(const std::string& rom) {
    std::string why;
    ASSERT_TRUE(frontend_load_rom(rom, &why)) << why;
}

// Runs the machine on to frame `last` (absolute frame count).
void run_to_frame(int64_t last) {
    host_config.frame_limit = last;
    cpu_state.quit_requested = 0;
    frontend_context.next_frame_deadline_ns = 0;
    run_machine();
}

std::string game_path() { return rom_path("games/thwaite.nes"); }

}  // namespace

TEST(FrontendRun, HeadlessProgramWritesTheRamLogAndTheScreenshot) {
    std::string rom = game_path();
    SKIP_IF_MISSING(rom);
    std::string log = frontend_temp_path("run_ram.bin"), shot = frontend_temp_path("run_shot.bmp");
    std::string command = std::string("'") + GLOAM_BINARY + "' --headless --frames 300 --ram-log '" + log +
                          "' --screenshot '" + shot + "' '" + rom + "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_EQ(std::filesystem::file_size(log), 614400u);
    SDL_Surface* picture = SDL_LoadBMP(shot.c_str());
    ASSERT_NE(picture, nullptr) << SDL_GetError();
    EXPECT_EQ(picture->w, 256);
    EXPECT_EQ(picture->h, 240);
    SDL_DestroySurface(picture);
    std::remove(log.c_str());
    std::remove(shot.c_str());
}

TEST(FrontendRun, TimedSaveStateIsWrittenOnceAndReportedWithItsFile) {
    std::string rom = game_path();
    SKIP_IF_MISSING(rom);
    std::string state = frontend_temp_path("timed.sav"), err = frontend_temp_path("timed.err");
    std::remove(state.c_str());
    std::string command = std::string("'") + GLOAM_BINARY + "' --headless --frames 150 --save-state-at 100 '" +
                          state + "' '" + rom + "' 2>'" + err + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_GT(std::filesystem::file_size(state), 0u);
    std::string messages;
    if (FILE* in = std::fopen(err.c_str(), "r")) {
        char buffer[4096];
        size_t n = std::fread(buffer, 1, sizeof buffer, in);
        messages.assign(buffer, n);
        std::fclose(in);
    }
    // No slot is involved: the report names the file.
    size_t first = messages.find("Saved to " + state + "\n");
    EXPECT_NE(first, std::string::npos) << messages;
    EXPECT_EQ(messages.find("Saved to", first + 1), std::string::npos) << messages;
    EXPECT_EQ(messages.find("slot"), std::string::npos) << messages;
    std::remove(state.c_str());
    std::remove(err.c_str());
}

using FrontendRunWindow = frontend_window_test;

TEST_F(FrontendRunWindow, GameRunsAtTheFrameRateAndIsShown) {
    std::string rom = game_path();
    SKIP_IF_MISSING(rom);
    OPEN_WINDOW_OR_SKIP(512, 480);
    ASSERT_NO_FATAL_FAILURE(load_game(rom));
    ASSERT_EQ(cart_state.region, 0);

    const uint64_t period = 16639267;
    frontend_context.frame_period_ns = period;
    host_config.frame_limit = 600;
    uint64_t start = SDL_GetTicksNS();
    frontend_context.next_frame_deadline_ns = start + period;
    run_machine();
    uint64_t elapsed = SDL_GetTicksNS() - start;
    EXPECT_EQ(ppu_frame_count(), 600u);

    // The first frame's present sets up the renderer and may run late; beyond that only a busy
    // machine can make frames late, and the schedule then moves on by their lateness.
    uint64_t lost = frontend_context.next_frame_deadline_ns - (start + 601 * period);
    EXPECT_NEAR((double)elapsed, 600.0 * period + lost, 600.0 * period * 0.01) << "lost " << lost;
    if (lost > 0) std::printf("note: late frames moved the schedule by %.1f ms\n", lost / 1e6);

    // The window shows the last frame: at 512 x 480 each NES pixel is a 2 x 2 block.
    ASSERT_TRUE(video_draw());
    SDL_Surface* shown = SDL_RenderReadPixels(frontend_context.renderer, nullptr);
    ASSERT_NE(shown, nullptr) << SDL_GetError();
    ASSERT_EQ(shown->w, 512);
    const uint8_t* frame = ppu_frame_buffer();
    int mismatches = 0, lit = 0;
    for (int y = 0; y < 240; y += 3)
        for (int x = 0; x < 256; x += 3) {
            uint8_t r, g, b;
            ASSERT_TRUE(SDL_ReadSurfacePixel(shown, 2 * x + 1, 2 * y + 1, &r, &g, &b, nullptr));
            uint32_t got = 0xFF000000u | r << 16 | g << 8 | b;
            mismatches += got != video_palette[frame[y * 256 + x] & 0x3F];
            lit += got != 0xFF000000u;
        }
    SDL_DestroySurface(shown);
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(lit, 0) << "the game's picture is not all black";
}

TEST_F(FrontendRunWindow, SaveAndLoadHotkeysRunBetweenBlocksAndReport) {
    std::string rom = game_path();
    SKIP_IF_MISSING(rom);
    OPEN_WINDOW_OR_SKIP(256, 240);
    const std::filesystem::path data_home = frontend_temp_path("slots");
    const std::filesystem::path folder = frontend_use_data_home(data_home);
    ASSERT_EQ(folder, data_home / "gloamcrest-recomp" / "gloamcrest" / "");
    ASSERT_NO_FATAL_FAILURE(load_game(rom));
    frontend_context.frame_period_ns = 1000000;  // fast: the pace is not what this test is about
    run_to_frame(20);
    pump_events(20);  // whatever the window system sent at start

    testing::internal::CaptureStderr();
    push_key(SDL_SCANCODE_F5);
    push_key(SDL_SCANCODE_F5, true);  // the key held down: one save only
    run_to_frame(30);  // saved at the first block boundary after frame 21 began
    EXPECT_TRUE(std::filesystem::exists(folder / "state1.sav"));
    prg_ram[0x1FFF] = 0xAB;  // not in the saved state
    push_key(SDL_SCANCODE_F9);
    run_to_frame(40);
    EXPECT_NE(prg_ram[0x1FFF], 0xAB) << "the load replaced the machine";
    push_key(SDL_SCANCODE_F6);
    push_key(SDL_SCANCODE_F9);
    run_to_frame(45);
    std::string err = testing::internal::GetCapturedStderr();
    const size_t saved = err.find("Saved to slot 1\n");
    EXPECT_NE(saved, std::string::npos) << err;
    EXPECT_EQ(err.find("Saved to slot", saved + 1), std::string::npos) << err;
    EXPECT_NE(err.find("Loaded slot 1\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Can't load slot 2: "), std::string::npos) << err;
    EXPECT_EQ(ppu_frame_count(), 45u);
    std::filesystem::remove_all(data_home);
    frontend_forget_data_folder();
}
