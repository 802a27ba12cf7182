// settings.ini: reading with its clamping and exact keys, cheat lines, and a save that never loses
// the old file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "frontend/context.h"
#include "frontend_test_util.h"
#include "runtime/hooks.h"

namespace fs = std::filesystem;

namespace {

class SettingsFile : public testing::Test {
  protected:
    fs::path data_home, folder;
    void SetUp() override {
        data_home = frontend_temp_path("settings");
        fs::remove_all(data_home);
        folder = frontend_use_data_home(data_home);
        ASSERT_FALSE(folder.empty());
        settings = settings_t{};
        std::memset(cheat_values, 0, sizeof cheat_values);
    }
    void TearDown() override {
        frontend_forget_data_folder();
        settings_path[0] = 0;
        fs::remove_all(data_home);
    }
    void write(const std::string& text) {
        FILE* f = std::fopen((folder / "settings.ini").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    std::string read() {
        std::string text;
        if (FILE* f = std::fopen((folder / "settings.ini").c_str(), "rb")) {
            char buffer[1024];
            for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
            std::fclose(f);
        }
        return text;
    }
};

// Cheat values in table order: invincible, infinite_lives, infinite_gas, stage_select.
struct cheats_t {
    uint8_t v[4];
};

struct load_case_t {
    const char* name;
    const char* file;  // null: no file at all
    settings_t expected;
    cheats_t expected_cheats;
};

settings_t with(void (*change)(settings_t&)) {
    settings_t s;
    change(s);
    return s;
}

}  // namespace

TEST_F(SettingsFile, ReadingClampsComparesKeysExactlyAndTheLastLineWins) {
    const std::string long_key = std::string(130, 'k') + "=1\nvolume=33";
    const load_case_t cases[] = {
        {"no file", nullptr, settings_t{}, {}},
        {"volume above 100", "volume=250\n", with([](settings_t& s) { s.volume = 100; }), {}},
        {"volume below 0", "volume=-5\n", with([](settings_t& s) { s.volume = 0; }), {}},
        {"volume far beyond 32 bits", "volume=99999999999999999999\n", with([](settings_t& s) { s.volume = 100; }), {}},
        {"bezel out of range gives the pattern", "bezel=7\n", with([](settings_t& s) { s.bezel = 0; }), {}},
        {"bezel_fit below range", "bezel_fit=-1\n", settings_t{}, {}},
        {"bezel_fit in range", "bezel_fit=2\n", with([](settings_t& s) { s.bezel_fit = 2; }), {}},
        {"filter out of range", "filter=2\nfilter=9\n", settings_t{}, {}},
        {"sharp bilinear is the last filter", "filter=4\n", with([](settings_t& s) { s.filter = 4; }), {}},
        {"pixel shape 8:7", "aspect=1\n", with([](settings_t& s) { s.aspect = 1; }), {}},
        {"pixel shape out of range", "aspect=1\naspect=2\n", settings_t{}, {}},
        {"pause on focus loss off", "pause_on_focus_loss=0\n",
         with([](settings_t& s) { s.pause_on_focus_loss = false; }), {}},
        {"state_slot 0 and 5", "state_slot=3\nstate_slot=0\n", settings_t{}, {}},
        {"state_slot 5", "state_slot=5\n", settings_t{}, {}},
        {"booleans: any nonzero is true", "fullscreen=2\ninteger_scale=0\nquick_skip=-1\nno_flicker=1\n"
         "frame_interp=7\nremove_slowdown=0\n",
         with([](settings_t& s) {
             s.quick_skip = s.no_flicker = s.frame_interp = true;
             s.remove_slowdown = false;
         }),
         {}},
        {"keys compared exactly", " volume=10\nVolume=10\nvolume =10\nvolume= 50\n",
         with([](settings_t& s) { s.volume = 50; }), {}},
        {"letters are no number, trailing letters are ignored", "volume=abc\nfilter=2xyz\n",
         with([](settings_t& s) { s.filter = 2; }), {}},
        {"the last line wins", "volume=10\nvolume=20\n", with([](settings_t& s) { s.volume = 20; }), {}},
        {"lines without key, '=' or number", "=5\nvolume\nvolume=\n\n#x=1\n", settings_t{}, {}},
        {"key longer than 127 characters", long_key.c_str(),
         with([](settings_t& s) { s.volume = 33; }), {}},
        {"cheat lines", "cheat.stage_select=7\ncheat.invincible=1\ncheat.infinite_gas=1\n",
         settings_t{}, {{1, 0, 1, 7}}},
        {"cheat values out of range turn the cheat off",
         "cheat.stage_select=3\ncheat.stage_select=8\ncheat.invincible=1\ncheat.invincible=2\n"
         "cheat.infinite_lives=1\ncheat.infinite_lives=-1\n",
         settings_t{}, {{0, 0, 0, 0}}},
        {"unknown cheat ids and prefixes change nothing", "cheat.nosuch=1\ncheat.=1\ncheat.invincibl=1\n"
         "cheat.invincible2=1\ncheats.invincible=1\n",
         settings_t{}, {}},
    };
    for (const load_case_t& c : cases) {
        settings = settings_t{};
        std::memset(cheat_values, 0, sizeof cheat_values);
        if (c.file)
            write(c.file);
        else
            fs::remove(folder / "settings.ini");
        settings_load();
        const settings_t& s = settings;
        const settings_t& e = c.expected;
        EXPECT_EQ(s.volume, e.volume) << c.name;
        EXPECT_EQ(s.integer_scale, e.integer_scale) << c.name;
        EXPECT_EQ(s.filter, e.filter) << c.name;
        EXPECT_EQ(s.remove_slowdown, e.remove_slowdown) << c.name;
        EXPECT_EQ(s.frame_interp, e.frame_interp) << c.name;
        EXPECT_EQ(s.no_flicker, e.no_flicker) << c.name;
        EXPECT_EQ(s.state_slot, e.state_slot) << c.name;
        EXPECT_EQ(s.bezel, e.bezel) << c.name;
        EXPECT_EQ(s.bezel_fit, e.bezel_fit) << c.name;
        EXPECT_EQ(s.quick_skip, e.quick_skip) << c.name;
        EXPECT_EQ(s.pause_on_focus_loss, e.pause_on_focus_loss) << c.name;
        EXPECT_EQ(s.aspect, e.aspect) << c.name;
        EXPECT_EQ(s.fullscreen, e.fullscreen) << c.name;
        for (int k = 0; k < cheat_count; k++) EXPECT_EQ(cheat_values[k], c.expected_cheats.v[k]) << c.name << " " << k;
    }
    EXPECT_EQ(std::string(settings_path), (folder / "settings.ini").string());
}

TEST_F(SettingsFile, SaveWritesEverySettingAndTheCheatsAndReadsBack) {
    settings_load();
    settings.volume = 35;
    settings.filter = 3;
    settings.state_slot = 4;
    settings.fullscreen = false;
    settings.bezel = 1;
    cheat_values[3] = 5;
    ASSERT_TRUE(settings_save());
    EXPECT_EQ(read(),
              "volume=35\ninteger_scale=0\nfilter=3\nremove_slowdown=1\nframe_interp=0\nno_flicker=0\n"
              "state_slot=4\nbezel=1\nbezel_fit=0\nquick_skip=0\nfullscreen=0\npause_on_focus_loss=1\naspect=0\n"
              "cheat.invincible=0\ncheat.infinite_lives=0\ncheat.infinite_gas=0\ncheat.stage_select=5\n");
    EXPECT_FALSE(fs::exists(folder / "settings.ini.tmp"));
    settings = settings_t{};
    cheat_values[3] = 0;
    settings_load();
    EXPECT_EQ(settings.volume, 35);
    EXPECT_EQ(settings.state_slot, 4);
    EXPECT_FALSE(settings.fullscreen);
    EXPECT_EQ(cheat_values[3], 5);
}

TEST_F(SettingsFile, FailedSaveKeepsTheOldFile) {
    write("volume=12\n");
    settings_load();
    settings.volume = 99;
    // The temporary file cannot be created where a folder of its name stands.
    fs::create_directory(folder / "settings.ini.tmp");
    EXPECT_FALSE(settings_save());
    EXPECT_EQ(read(), "volume=12\n");
    fs::remove(folder / "settings.ini.tmp");
    EXPECT_TRUE(settings_save());
    EXPECT_EQ(read().substr(0, 10), "volume=99\n");
}

TEST_F(SettingsFile, WithoutADataFolderNothingIsReadOrWritten) {
    // Without a home SDL has no data folder to give either.
    frontend_forget_data_folder();
    SDL_Environment* environment = SDL_GetEnvironment();
    const char* home_now = SDL_GetEnvironmentVariable(environment, "HOME");
    std::string home = home_now ? home_now : "";
    SDL_UnsetEnvironmentVariable(environment, "HOME");
    SDL_UnsetEnvironmentVariable(environment, "XDG_DATA_HOME");
    settings_load();
    if (!home.empty()) SDL_SetEnvironmentVariable(environment, "HOME", home.c_str(), true);
    EXPECT_STREQ(settings_path, "");
    EXPECT_FALSE(settings_save());
    EXPECT_EQ(settings.bezel, 3);
    EXPECT_TRUE(settings.fullscreen);
}
