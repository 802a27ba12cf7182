// The homebrew games through the program, headless: a script presses Start, and the screenshots
// taken at fixed frames show each game's title and play screens. The pictures were checked by eye
// once; their decoded pixels are pinned here, with a few properties a reader can see in them.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include "test_files.h"

namespace {

struct screen_case_t {
    const char* name;
    const char* rom;
    const char* script;  // scripted-input lines
    int frames;          // the screenshot shows this frame
    int min_colours;     // distinct colours the screen shows at least
    uint64_t pixel_hash; // FNV-1a of the RGB pixels, row by row
};

const screen_case_t screens[] = {
    // nes15: the big "15" title, then the shuffled board with the move counter.
    {"nes15_title", "games/nes15/nes15-NTSC.nes", "", 90, 4, 0x48c17499e6095e76ull},
    {"nes15_play", "games/nes15/nes15-NTSC.nes", "100 S\n106 .\n", 400, 4, 0x799e2d989e6808aeull},
    // thwaite: the white-on-black title, then the town under a lavender sky with the tutorial box.
    {"thwaite_title", "games/thwaite.nes", "", 90, 2, 0x5a9a17177dcc6034ull},
    {"thwaite_play", "games/thwaite.nes", "100 S\n106 .\n200 S\n206 .\n", 500, 8, 0x536406bdccf2a6e7ull},
    // pulsar: the music tracker's pattern screen, playing.
    {"pulsar_play", "games/pulsar.nes", "", 400, 3, 0x41ff877abf12eeaeull},
};

struct picture_t {
    bool ok = false;
    uint64_t hash = 14695981039346656037ull;
    std::set<uint32_t> colours;
};

picture_t decode(const std::string& path) {
    picture_t p;
    SDL_Surface* loaded = SDL_LoadBMP(path.c_str());
    if (!loaded) return p;
    SDL_Surface* rgb = SDL_ConvertSurface(loaded, SDL_PIXELFORMAT_RGB24);
    SDL_DestroySurface(loaded);
    if (!rgb) return p;
    p.ok = rgb->w == 256 && rgb->h == 240;
    for (int y = 0; y < rgb->h; y++) {
        const uint8_t* row = (const uint8_t*)rgb->pixels + y * rgb->pitch;
        for (int x = 0; x < rgb->w * 3; x += 3) {
            for (int c = 0; c < 3; c++) p.hash = (p.hash ^ row[x + c]) * 1099511628211ull;
            p.colours.insert(row[x] << 16 | row[x + 1] << 8 | row[x + 2]);
        }
    }
    SDL_DestroySurface(rgb);
    return p;
}

class GameScreens : public testing::TestWithParam<screen_case_t> {};

TEST_P(GameScreens, ScreenshotAtItsFrameShowsTheScreen) {
    const screen_case_t& c = GetParam();
    const std::string rom = rom_path(c.rom);
    SKIP_IF_MISSING(rom);
    const std::string base = (std::filesystem::temp_directory_path() /
                              ("gloam_screens_" + std::to_string(getpid()) + "_" + c.name))
                                 .string();
    const std::string script = base + ".txt", shot = base + ".bmp";
    std::ofstream(script) << c.script;
    const std::string command = std::string("'") + GLOAM_BINARY + "' --headless --no-audio --frames " +
                                std::to_string(c.frames) + " --input '" + script + "' --screenshot '" + shot +
                                "' '" + rom + "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const picture_t picture = decode(shot);
    ASSERT_TRUE(picture.ok) << "no 256x240 screenshot at " << shot;
    EXPECT_GE((int)picture.colours.size(), c.min_colours);
    char hash[32];
    std::snprintf(hash, sizeof hash, "0x%016llx", (unsigned long long)picture.hash);
    EXPECT_EQ(picture.hash, c.pixel_hash) << c.name << " shows another picture: pixel hash " << hash
                                          << " (look at " << shot << ")";
    if (picture.hash == c.pixel_hash) std::remove(shot.c_str());
    std::remove(script.c_str());
}

INSTANTIATE_TEST_SUITE_P(Games, GameScreens, testing::ValuesIn(screens),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
