// settings.ini: reading with its clamping and exact keys, cheat lines, and a save that never loses
// the old file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "frontend/bindings.h"
#include "frontend/context.h"
#include "frontend_test_util.h"
#include "runtime/file_io.h"
#include "runtime/hooks.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a fresh data home, default settings, zeroed cheats and default bindings. TearDown
// drops the data folder and settings_path again, so later tests start without them.
class SettingsFile : public testing::Test {
  protected:
    fs::path data_home, folder;
    void SetUp() override {
        // remove_all clears anything left behind by an earlier run before the folder is used.
        data_home = frontend_temp_path("settings");
        fs::remove_all(data_home);
        // The returned folder is where settings.ini is read and written. An empty path means no
        // folder could be set up.
        folder = frontend_use_data_home(data_home);
        ASSERT_FALSE(folder.empty());
        settings = settings_t{};
        std::memset(cheat_values, 0, sizeof cheat_values);
        bind_reset();
    }
    void TearDown() override {
        bind_reset();
        frontend_forget_data_folder();
        // settings_load fills settings_path. Clearing it matters because the test without a data
        // folder expects it to be empty.
        settings_path[0] = 0;
        fs::remove_all(data_home);
    }
    // Replaces settings.ini with exactly these bytes. Binary mode adds no line-ending changes.
    void write(const std::string& text) {
        FILE* f = std::fopen((folder / "settings.ini").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    // Returns the whole settings.ini, or an empty string if it cannot be opened.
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

// Starts from a default settings_t and applies one change, so each expected value is the defaults
// plus the fields named in the lambda.
settings_t with(void (*change)(settings_t&)) {
    settings_t s;
    change(s);
    return s;
}

// What `action` writes to standard error.
template <typename F>
std::string stderr_of(F action) {
    // Output still buffered from earlier code is flushed first, so it goes to the real standard
    // error and not into the capture.
    std::fflush(stderr);
    const std::string path = frontend_temp_path("settings_stderr");
    // A copy of descriptor 2 is kept so standard error can be restored after the action.
    const int saved = dup(2);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    // Descriptor 2 now refers to the file, so the extra descriptor is not needed.
    close(fd);
    action();
    // A second flush pushes the action's buffered output into the file before descriptor 2 points
    // back.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[1024];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
        std::fclose(f);
    }
    std::remove(path.c_str());
    return text;
}

// The temporary name that forced_temporary_name hands to the save. A test case sets it before
// replacing the file_temporary_name hook.
fs::path forced_name;
// Ignores its third argument and always returns forced_name, cut to `size` bytes by snprintf.
void forced_temporary_name(char* name, size_t size, const char*) { std::snprintf(name, size, "%s", forced_name.c_str()); }

}  // namespace

TEST_F(SettingsFile, ReadingClampsComparesKeysExactlyAndTheLastLineWins) {
    // A key of 130 characters, longer than 127, must be dropped without spoiling the next line,
    // which sets volume to 33.
    const std::string long_key = std::string(130, 'k') + "=1\nvolume=33";
    // Cut into pieces of 255 characters, this line's tail would read as a setting of its own.
    const std::string long_comment = "# " + std::string(253, '-') + "frame_interp=1\nvolume=44\n";
    // Text far after the number on the same line is ignored. Volume becomes 12 and frame_interp
    // stays at its default.
    const std::string long_value = "volume=12" + std::string(400, ' ') + "frame_interp=1\n";
    // Each case starts from defaults and zeroed cheats, so `expected` lists only what the file
    // changes.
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
             // quick_skip=-1 turns on, so negative values count as true too. fullscreen=2 and
             // integer_scale=0 match the defaults, so they are not listed.
             s.quick_skip = s.no_flicker = s.frame_interp = true;
             s.remove_slowdown = false;
         }),
         {}},
        {"run_ahead out of range is off", "run_ahead=2\nrun_ahead=4\nvsync=1\nshow_latency=3\nlate_input=0\n",
         with([](settings_t& s) {
             // run_ahead ends at 4, because the last line wins, and 4 is out of range, so
             // run-ahead stays at the default. show_latency=3 means true, and late_input=0 turns
             // off its default of true.
             s.vsync = s.show_latency = true;
             s.late_input = false;
         }),
         {}},
        {"run_ahead in range", "run_ahead=3\n", with([](settings_t& s) { s.run_ahead = 3; }), {}},
        {"keys compared exactly", " volume=10\nVolume=10\nvolume =10\nvolume= 50\n",
         with([](settings_t& s) { s.volume = 50; }), {}},
        {"letters are no number, trailing letters are ignored", "volume=abc\nfilter=2xyz\n",
         with([](settings_t& s) { s.filter = 2; }), {}},
        {"the last line wins", "volume=10\nvolume=20\n", with([](settings_t& s) { s.volume = 20; }), {}},
        {"lines without key, '=' or number", "=5\nvolume\nvolume=\n\n#x=1\n", settings_t{}, {}},
        {"key longer than 127 characters", long_key.c_str(),
         with([](settings_t& s) { s.volume = 33; }), {}},
        {"the tail of a long comment is no setting", long_comment.c_str(),
         with([](settings_t& s) { s.volume = 44; }), {}},
        {"a long line with a known key", long_value.c_str(), with([](settings_t& s) { s.volume = 12; }), {}},
        {"an exponent beyond every range clamps to the nearest bound",
         "volume=1e999\nstate_slot=3\nstate_slot=1e999\nfilter=2e0\n",
         with([](settings_t& s) { s.volume = 100; s.filter = 2; }), {}},
        {"a negative exponent beyond every range", "volume=-1e999\n", with([](settings_t& s) { s.volume = 0; }), {}},
        {"fractions are cut, small exponents count, hex is no number",
         "volume=50.9\nbezel=0.2e1\nfilter=0x3\nbezel_fit=1e-999\nstate_slot=2e\n",
         with([](settings_t& s) { s.volume = 50; s.bezel = 2; s.state_slot = 2; }), {}},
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
    // Settings and cheats are reset for every case, so no value carries over from the case before.
    for (const load_case_t& c : cases) {
        settings = settings_t{};
        std::memset(cheat_values, 0, sizeof cheat_values);
        // A null `file` means settings.ini is removed. That is the "no file" case, which must
        // leave every default.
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
        EXPECT_EQ(s.run_ahead, e.run_ahead) << c.name;
        EXPECT_EQ(s.vsync, e.vsync) << c.name;
        EXPECT_EQ(s.late_input, e.late_input) << c.name;
        EXPECT_EQ(s.show_latency, e.show_latency) << c.name;
        EXPECT_EQ(s.frame_interp, e.frame_interp) << c.name;
        EXPECT_EQ(s.no_flicker, e.no_flicker) << c.name;
        EXPECT_EQ(s.state_slot, e.state_slot) << c.name;
        EXPECT_EQ(s.bezel, e.bezel) << c.name;
        EXPECT_EQ(s.bezel_fit, e.bezel_fit) << c.name;
        EXPECT_EQ(s.quick_skip, e.quick_skip) << c.name;
        EXPECT_EQ(s.pause_on_focus_loss, e.pause_on_focus_loss) << c.name;
        EXPECT_EQ(s.aspect, e.aspect) << c.name;
        EXPECT_EQ(s.fullscreen, e.fullscreen) << c.name;
        // Each cheat is compared with the value at the same position in cheats_t, in the table
        // order given above the struct.
        for (int k = 0; k < cheat_count; k++) EXPECT_EQ(cheat_values[k], c.expected_cheats.v[k]) << c.name << " " << k;
    }
    // After loading, settings_path holds the full path of settings.ini in the data folder.
    EXPECT_EQ(std::string(settings_path), (folder / "settings.ini").string());
}

TEST_F(SettingsFile, SaveWritesEverySettingAndTheCheatsAndReadsBack) {
    // Loading with no file leaves the defaults in place and sets settings_path, which the save
    // needs.
    settings_load();
    settings.volume = 35;
    settings.filter = 3;
    settings.state_slot = 4;
    settings.fullscreen = false;
    settings.bezel = 1;
    settings.run_ahead = 2;
    settings.vsync = true;
    // Index 3 is stage_select in table order, so it is written as cheat.stage_select=5.
    cheat_values[3] = 5;
    ASSERT_TRUE(settings_save());
    // Every setting is written one per line in a fixed order, untouched ones with their defaults
    // (for example remove_slowdown=1, late_input=1, fast_forward_speed=4). No control lines appear
    // while the bindings are the defaults.
    EXPECT_EQ(read(),
              "volume=35\ninteger_scale=0\nfilter=3\nremove_slowdown=1\nframe_interp=0\nno_flicker=0\n"
              "state_slot=4\nbezel=1\nbezel_fit=0\nquick_skip=0\nfullscreen=0\npause_on_focus_loss=1\naspect=0\n"
              "rewind=1\nrewind_minutes=10\n"
              "run_ahead=2\nvsync=1\nlate_input=1\nshow_latency=0\n"
              "cheat.invincible=0\ncheat.infinite_lives=0\ncheat.infinite_gas=0\ncheat.stage_select=5\n"
              "stick_deadzone=25\nfast_forward_speed=4\n");
    // The save must leave only settings.ini in the folder, with no temporary file.
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_EQ(entry.path().filename(), "settings.ini") << "left behind: " << entry.path();
    // The values are cleared before reloading, so the checks below can only pass by reading them
    // back from the file.
    settings = settings_t{};
    cheat_values[3] = 0;
    settings_load();
    EXPECT_EQ(settings.volume, 35);
    EXPECT_EQ(settings.state_slot, 4);
    EXPECT_FALSE(settings.fullscreen);
    EXPECT_EQ(settings.run_ahead, 2);
    EXPECT_TRUE(settings.vsync);
    EXPECT_EQ(cheat_values[3], 5);
}

TEST_F(SettingsFile, SpecialAndHugeFilesFinishAtOnceWithAWarning) {
    const fs::path file = folder / "settings.ini";
    struct special_case_t {
        const char* name;
        void (*make)(const fs::path& file);
        const char* warning;  // a part of the one line on standard error
        int volume;           // what the file leaves
    } cases[] = {
        {"a FIFO without a writer", [](const fs::path& f) { ASSERT_EQ(mkfifo(f.c_str(), 0644), 0); },
         "settings.ini is not a regular file; it is not read\n", 80},
        {"a link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); },
         "settings.ini is not a regular file; it is not read\n", 80},
        {"a folder", [](const fs::path& f) { fs::create_directory(f); },
         "settings.ini is not a regular file; it is not read\n", 80},
        {"a sparse file of 4 GiB",
         [](const fs::path& f) {
             FILE* out = std::fopen(f.c_str(), "wb");
             ASSERT_NE(out, nullptr);
             std::fputs("volume=33\nfilter=2\n", out);
             std::fflush(out);
             // ftruncate grows the file to 4 GiB without writing data. Only the first 64 KiB are
             // read, which is how volume=33 takes effect.
             ASSERT_EQ(ftruncate(fileno(out), 4ll << 30), 0);
             std::fclose(out);
         },
         "settings.ini is larger than 64 KiB; only its first 64 KiB are read\n", 33},
        {"a line cut at 64 KiB is not applied",
         [](const fs::path& f) {
             // "volume=33\n" is 10 bytes, then 65515 '#', then "\n", which makes 65526. Then
             // "volume=1" brings it to 65534, and two '0's reach 65536. The first 64 KiB therefore
             // end in "volume=100", and the expected 33 shows that this cut line is dropped.
             std::string text = "volume=33\n" + std::string(65536 - 10 - 11, '#') + "\nvolume=1";
             text += std::string(100, '0') + "\n";
             std::FILE* out = std::fopen(f.c_str(), "wb");
             std::fwrite(text.data(), 1, text.size(), out);
             std::fclose(out);
         },
         "larger than 64 KiB", 33},
    };
    for (const special_case_t& c : cases) {
        fs::remove_all(file);
        c.make(file);
        settings = settings_t{};
        // Each case must finish within a second, which shows no file is read to its end or waited
        // on.
        const auto start = std::chrono::steady_clock::now();
        const std::string err = stderr_of([] { settings_load(); });
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(seconds, 1.0) << c.name;
        EXPECT_NE(err.find("warning: "), std::string::npos) << c.name << ": " << err;
        EXPECT_NE(err.find(c.warning), std::string::npos) << c.name << ": " << err;
        // Exactly one newline means exactly one warning line per case.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << err;
        EXPECT_EQ(settings.volume, c.volume) << c.name;
        // No file sets bezel, so it must keep its default of 3.
        EXPECT_EQ(settings.bezel, 3) << c.name;
    }
    fs::remove_all(file);
}

TEST_F(SettingsFile, FailedSaveKeepsTheOldFileAndSaysWhy) {
    const fs::path file = folder / "settings.ini";
    const std::string victim = "the player's own file";
    struct save_case_t {
        const char* name;
        std::function<void()> prepare;
        bool ok;
        const char* error;  // settings_save_error when !ok
        std::function<void()> check;
    } cases[] = {
        {"settings.ini is a folder", [&] { fs::create_directory(file); }, false,
         "Couldn't save settings.ini: not a regular file", [&] { EXPECT_TRUE(fs::is_empty(file)); }},
        {"the temporary name is taken by a planted link",
         [&] {
             write("volume=12\n");
             std::FILE* f = std::fopen((folder / "victim").c_str(), "wb");
             std::fputs(victim.c_str(), f);
             std::fclose(f);
             forced_name = folder / "planted";
             fs::create_symlink(folder / "victim", forced_name);
             // The save is forced to use `planted`, a link to `victim`. It must fail with "File
             // exists" and leave both settings.ini and victim unchanged.
             file_temporary_name = forced_temporary_name;
         },
         false, "Couldn't save settings.ini: File exists",
         [&] {
             EXPECT_EQ(read(), "volume=12\n");
             std::FILE* f = std::fopen((folder / "victim").c_str(), "rb");
             char buffer[64] = {};
             std::fread(buffer, 1, sizeof buffer - 1, f);
             std::fclose(f);
             EXPECT_EQ(buffer, victim);
         }},
        {"a folder at the old temporary name is no obstacle",
         [&] {
             write("volume=12\n");
             // The save succeeds even though a folder named settings.ini.tmp exists.
             fs::create_directory(folder / "settings.ini.tmp");
         },
         true, "", [&] { EXPECT_EQ(read().substr(0, 10), "volume=99\n"); }},
        {"a link is written through and kept",
         [&] {
             fs::create_directory(folder / "dotfiles");
             std::FILE* f = std::fopen((folder / "dotfiles" / "settings.ini").c_str(), "wb");
             std::fputs("volume=12\n", f);
             std::fclose(f);
             // settings.ini is a link into dotfiles. After the save it must still be a link, and
             // reading through it shows the new contents.
             fs::create_symlink(folder / "dotfiles" / "settings.ini", file);
         },
         true, "",
         [&] {
             EXPECT_TRUE(fs::is_symlink(file));
             EXPECT_EQ(read().substr(0, 10), "volume=99\n");
         }},
    };
    // Loading first sets settings_path, which every save below writes to.
    settings_load();
    for (const save_case_t& c : cases) {
        // Every name any case creates is removed, so each case starts from an empty folder.
        for (const char* name : {"settings.ini", "settings.ini.tmp", "planted", "victim", "dotfiles"})
            fs::remove_all(folder / name);
        c.prepare();
        settings = settings_t{};
        // Volume is the first line written, so "volume=99\n" at the start of the file proves the
        // new contents landed.
        settings.volume = 99;
        bool ok = false;
        const std::string err = stderr_of([&] { ok = settings_save(); });
        // The hook goes back to random names right after each save, so no later case or test keeps
        // the forced name.
        file_temporary_name = file_random_temporary_name;
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_STREQ(settings_save_error, c.error) << c.name;
        if (c.ok) {
            EXPECT_EQ(err, "") << c.name;
        } else {
            // One line, naming the file and the reason.
            EXPECT_EQ(err, "warning: cannot write " + file.string() + ": " + (c.error + 28) + "\n") << c.name;
        }
        c.check();
    }
}

TEST_F(SettingsFile, WithoutADataFolderNothingIsReadOrWritten) {
    // Without a home SDL has no data folder to give either.
    frontend_forget_data_folder();
    // HOME is saved so it can be restored right after the load.
    SDL_Environment* environment = SDL_GetEnvironment();
    const char* home_now = SDL_GetEnvironmentVariable(environment, "HOME");
    std::string home = home_now ? home_now : "";
    SDL_UnsetEnvironmentVariable(environment, "HOME");
    SDL_UnsetEnvironmentVariable(environment, "XDG_DATA_HOME");
    // With no data folder, loading finds no file and leaves the defaults from SetUp in place.
    settings_load();
    if (!home.empty()) SDL_SetEnvironmentVariable(environment, "HOME", home.c_str(), true);
    EXPECT_STREQ(settings_path, "");
    EXPECT_FALSE(settings_save());
    EXPECT_EQ(settings.bezel, 3);
    EXPECT_TRUE(settings.fullscreen);
}

// The controls' lines: SDL's names, comma lists, combinations for hotkeys; a bad line is skipped
// with a warning and leaves the controls as they were. Each case starts from the defaults.
TEST_F(SettingsFile, ControlLinesByNameAndBadOnesSkippedWithAWarning) {
    struct {
        const char* line;
        const char* action;  // what the case looks at: "key.a" or "pad.menu"
        const char* want;    // that list afterwards, as written to the file
        bool warns;
    } cases[] = {
        {"key.a=X,K", "key.a", "X,K", false},
        {"key.a=L", "key.a", "L", false},
        {"key.a= l , ; ", "key.a", "L,;", false},  // names in any case, blanks around them
        {"key.start=Return", "key.start", "Return", false},
        {"key.select=Right Shift", "key.select", "Right Shift", false},
        {"key.a=Comma", "key.a", "Comma", false},  // the comma key by its written name
        {"key.a=", "key.a", "", false},             // unbound
        {"key.a=X,X", "key.a", "X", false},
        {"key.fast_forward=`", "key.fast_forward", "`", false},
        {"key.menu=Escape,F2", "key.menu", "F2", false},  // Escape opens the menu anyway
        {"pad.a=a", "pad.a", "a", false},
        {"pad.a=Y", "pad.a", "y", false},
        {"pad.b=x,b", "pad.b", "x,b", false},
        {"pad.fast_forward=lefttrigger", "pad.fast_forward", "lefttrigger", false},
        {"pad.save=leftshoulder+rightshoulder", "pad.save", "leftshoulder+rightshoulder", false},
        {"pad.save=rightshoulder+leftshoulder", "pad.save", "leftshoulder+rightshoulder", false},
        {"pad.menu=back+start,y", "pad.menu", "y", false},
        {"pad.rewind=", "pad.rewind", "", false},
        // Bad lines: the list stays the default.
        {"key.a=NoSuchKey", "key.a", "X,K", true},
        {"key.a=X,,K", "key.a", "X,K", true},
        {"key.a=X,K,L,M,N", "key.a", "X,K", true},  // more than four
        {"key.save=Escape", "key.save", "F5", true},
        {"key.jump=X", "key.a", "X,K", true},
        {"key.A=X", "key.a", "X,K", true},
        {"pad.a=a+b", "pad.a", "a", true},  // a NES button is one input
        {"pad.save=guide", "pad.save", "", true},
        {"pad.save=start+back", "pad.save", "", true},
        {"pad.a=leftx", "pad.a", "a", true},
        {"pad.a=+lefttrigger", "pad.a", "a", true},
        {"pad.save=a+", "pad.save", "", true},
        {"pad.save=a+b+x", "pad.save", "", true},
    };
    // bind_reset before each case makes the defaults the starting point. Those are "X,K" for
    // key.a, "F5" for key.save, "a" for pad.a and nothing for pad.save.
    for (const auto& c : cases) {
        bind_reset();
        // settings_apply_line handles one line. Any warning it prints is captured.
        std::string warning = stderr_of([&] { settings_apply_line(c.line); });
        const bool pad = !std::strncmp(c.action, "pad.", 4);
        int action = -1;
        // The action name is read after the 4-character "key." or "pad." prefix. Cases such as
        // "key.jump=X" look at key.a to show it did not change.
        for (int a = 0; a < bind_action_count; a++)
            if (!std::strcmp(bind_action_name(a), c.action + 4)) action = a;
        ASSERT_GE(action, 0) << c.action;
        char list[256];
        if (pad)
            bind_format_chords(action, list, sizeof list);
        else
            bind_format_keys(action, list, sizeof list);
        EXPECT_STREQ(list, c.want) << c.line;
        EXPECT_EQ(warning.empty(), !c.warns) << c.line << ": " << warning;
        // The warning must quote the bad line itself.
        if (c.warns) EXPECT_NE(warning.find(c.line), std::string::npos) << warning;
    }
}

// A key or button bound twice is taken from the action that had it; a file holds only the
// controls changed from the defaults and reads back to the same table; an old file without them
// leaves the defaults.
TEST_F(SettingsFile, ControlsMoveWhenBoundTwiceAndOnlyChangesAreWritten) {
    // A file with no control lines, as an older file would be, must leave the bindings byte for
    // byte equal to the defaults.
    write("volume=50\n");
    settings_load();
    EXPECT_EQ(std::memcmp(&bindings, &bind_defaults(), sizeof bindings), 0);

    // Z is B's first key by default, so binding it to A leaves B with only "J".
    settings_apply_line("key.a=Z");  // B's first key
    char list[64];
    bind_format_keys(bind_b, list, sizeof list);
    EXPECT_STREQ(list, "J");
    // bind_set_chord returns the action that lost the chord. Here quick_skip gives up right
    // shoulder and is written as unbound.
    EXPECT_EQ(bind_set_chord(bind_save, {SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER, pad_none}, false), bind_quick_skip);
    // -2 means refused: Escape cannot be bound to B, and start+back cannot be a chord for load.
    EXPECT_EQ(bind_set_key(bind_b, SDL_SCANCODE_ESCAPE, false), -2);
    EXPECT_EQ(bind_set_chord(bind_load, {SDL_GAMEPAD_BUTTON_START, SDL_GAMEPAD_BUTTON_BACK}, false), -2);
    // With `true` the key is added to the list, giving "Up,W,I". The result -1 means no other
    // action lost it.
    EXPECT_EQ(bind_set_key(bind_up, SDL_SCANCODE_I, true), -1);
    bind_format_keys(bind_up, list, sizeof list);
    EXPECT_STREQ(list, "Up,W,I");
    ASSERT_TRUE(settings_save());
    const std::string text = read();
    // "fast_forward_speed=4\n" is 21 characters and is the last fixed line, so what follows it is
    // only the control lines.
    const std::string controls = text.substr(text.find("fast_forward_speed=4\n") + 21);
    // Only the actions changed from the defaults are written. quick_skip appears as empty because
    // it lost its chord.
    EXPECT_EQ(controls, "key.a=Z\nkey.b=J\nkey.up=Up,W,I\npad.save=rightshoulder\npad.quick_skip=\n");

    const bindings_t before = bindings;
    bind_reset();
    settings_load();
    // After a reset and a reload, the table must equal the one before the save, byte for byte.
    EXPECT_EQ(std::memcmp(&bindings, &before, sizeof bindings), 0);
}
