// The options menu and toasts in a real window: keyboard and gamepad input as SDL events, pixels
// read back, and the text each Dear ImGui frame drew.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <algorithm>
#include <thread>
#include <vector>

#include "app/app.h"
#include "cart/cart.h"
#include "frontend/input.h"
#include "frontend_test_util.h"
#include "ppu/ppu.h"
#include "runtime/hooks.h"
#include "runtime/runtime.h"

namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& path) {
    std::string text;
    if (FILE* in = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, n);
        std::fclose(in);
    }
    return text;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The line of `text` that holds `part`, or "".
std::string line_with(const std::string& text, const std::string& part) {
    size_t at = text.find(part);
    if (at == std::string::npos) return "";
    size_t begin = text.rfind('\n', at), end = text.find('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// A key going down or up, as the window system delivers it to `window`.
void push_key(SDL_WindowID window, SDL_Scancode key, bool down) {
    SDL_Event e = {};
    e.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
    e.key.windowID = window;
    e.key.scancode = key;
    e.key.key = SDL_GetKeyFromScancode(key, SDL_KMOD_NONE, false);
    e.key.down = down;
    SDL_PushEvent(&e);
}

// Every text a Dear ImGui frame draws, collected through its own log.
std::string frame_text;
void log_begin(ImGuiContext*, ImGuiContextHook*) { ImGui::LogToBuffer(); }
void log_end(ImGuiContext* context, ImGuiContextHook*) {
    frame_text = context->LogBuffer.c_str();
    ImGui::LogFinish();
}

// Keyboard focus order of the menu's widgets (Tab presses from the first slot), in two columns,
// fullscreen (no window-size buttons) and with the cheats shown.
enum tab_stop {
    tab_slot3 = 2,
    tab_save_state = 4,
    tab_stage_select = 9,
    tab_filter = 14,
    tab_volume = 24,  // after the pixel shape, run-ahead, VSync, late input and the latency figure
};

// A window with the menu set up over a fresh data folder.
class MenuWindow : public frontend_window_test {
  protected:
    fs::path data_home, folder;
    int shot_count = 0;
    int32_t shown_filter = 0;

    bool open_menu_window(int w, int h, SDL_InitFlags extra = 0) {
        if (!open_window(w, h, extra)) return false;
        data_home = frontend_temp_path("menu");
        fs::remove_all(data_home);
        folder = frontend_use_data_home(data_home);
        EXPECT_FALSE(folder.empty()) << "SDL gives no data folder";
        std::memset(cheat_values, 0, sizeof cheat_values);
        menu_set_cheats_available(true);
        settings = settings_t{};
        settings.pause_on_focus_loss = false;  // other tests' windows take the focus now and then
        toast_until = 0;
        frontend_context.frame_period_ns = 1000000;  // fast: the pace is not what these tests are about
        return frontend_context.renderer != nullptr;
    }
    void start_menu() {
        ASSERT_TRUE(menu_init(frontend_context.window, frontend_context.renderer));
        // Other test processes open windows on the same display and take the focus now and then;
        // Dear ImGui would forget the key or button held at that moment.
        ImGui::GetIO().ConfigDebugIgnoreFocusLoss = true;
        ImGuiContextHook hook;
        hook.Type = ImGuiContextHookType_NewFramePost;
        hook.Callback = log_begin;
        ImGui::AddContextHook(ImGui::GetCurrentContext(), &hook);
        hook.Type = ImGuiContextHookType_EndFramePre;
        hook.Callback = log_end;
        ImGui::AddContextHook(ImGui::GetCurrentContext(), &hook);
        upload_frame(ppu_frame_buffer(), 256, 240);
        shown_filter = settings.filter;
    }
    void TearDown() override {
        menu_shutdown();
        frontend_forget_data_folder();
        settings_path[0] = 0;
        menu_set_cheats_available(true);
        std::memset(cheat_values, 0, sizeof cheat_values);
        if (!data_home.empty()) fs::remove_all(data_home);
        frontend_window_test::TearDown();
    }

    // A key press and release as the window system delivers them.
    void press(SDL_Scancode key) {
        for (bool down : {true, false}) ::push_key(SDL_GetWindowID(frontend_context.window), key, down);
    }
    // Passes of the loop that holds the game while the menu is open.
    void passes(int count) {
        for (int i = 0; i < count; i++) host_pause_pass(1, ppu_frame_buffer(), &shown_filter);
    }
    void keys(std::initializer_list<SDL_Scancode> list) {
        for (SDL_Scancode k : list) {
            press(k);
            passes(2);
        }
    }
    void tabs(int count) {
        for (int i = 0; i < count; i++) keys({SDL_SCANCODE_TAB});
    }
    // Starts the menu and plugs in a virtual gamepad that the frontend takes as its own.
    void start_menu_with_pad(SDL_JoystickID* id, SDL_Joystick** stick) {
        ASSERT_NO_FATAL_FAILURE(start_menu());
        *id = frontend_attach_test_pad();
        ASSERT_NE(*id, 0u) << SDL_GetError();
        pump_events(1);
        ASSERT_NE(active_gamepad, nullptr);
        *stick = SDL_GetGamepadJoystick(active_gamepad);
    }
    void open_menu() {
        press(SDL_SCANCODE_ESCAPE);
        passes(3);
        ASSERT_TRUE(menu_is_open());
    }
    SDL_Surface* window_pixels() {
        EXPECT_TRUE(video_draw());
        SDL_Surface* s = SDL_RenderReadPixels(frontend_context.renderer, nullptr);
        EXPECT_NE(s, nullptr) << SDL_GetError();
        // Kept for a look by eye when asked for.
        if (const char* dir = std::getenv("GLOAM_MENU_SHOTS"); s && dir && *dir) {
            std::string name = std::string(dir) + "/" + testing::UnitTest::GetInstance()->current_test_info()->name() +
                               "_" + std::to_string(shot_count++) + ".bmp";
            SDL_SaveBMP(s, name.c_str());
        }
        return s;
    }
    // Loads the test game; false when it is missing.
    bool load_game() {
        if (!fs::exists(frontend_game_path())) return false;
        frontend_load_game(frontend_game_path());
        return true;
    }
    void run_to_frame(int64_t last) { frontend_run_to_frame(last); }
};

// Ends a run that a menu left open: a quit after `seconds`, so a fault fails the test instead of
// hanging it.
struct watchdog_t {
    std::thread thread;
    std::atomic<bool> done{false};
    explicit watchdog_t(int seconds) {
        thread = std::thread([this, seconds] {
            for (int i = 0; i < seconds * 100 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (done) return;
            SDL_Event e = {};
            e.type = SDL_EVENT_QUIT;
            SDL_PushEvent(&e);
        });
    }
    ~watchdog_t() {
        done = true;
        thread.join();
    }
};

uint32_t pixel(SDL_Surface* s, int x, int y) {
    uint8_t r = 0, g = 0, b = 0;
    SDL_ReadSurfacePixel(s, x, y, &r, &g, &b, nullptr);
    return (uint32_t)r << 16 | g << 8 | b;
}

}  // namespace

TEST_F(MenuWindow, EscapeOpensTheOptionsOverTheDarkenedPicture) {
    if (!open_menu_window(1280, 800)) GTEST_SKIP() << why_not;
    ASSERT_NO_FATAL_FAILURE(start_menu());
    SDL_Surface* playing = window_pixels();
    ASSERT_NO_FATAL_FAILURE(open_menu());
    SDL_Surface* paused = window_pixels();
    ASSERT_TRUE(playing && paused);

    // The rim of the picture is the game's colour, darkened.
    for (int x : {640, 300, 980}) {
        uint32_t before = pixel(playing, x, 4), after = pixel(paused, x, 4);
        for (int shift : {0, 8, 16}) {
            int b = before >> shift & 0xFF, a = after >> shift & 0xFF;
            EXPECT_NEAR(a, b * 105 / 255, 2) << "x " << x;
        }
    }
    // The centre is the options window: mostly its own background colour.
    ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    uint32_t window_colour = (uint32_t)(bg.x * 255 + 0.5f) << 16 | (uint32_t)(bg.y * 255 + 0.5f) << 8 |
                             (uint32_t)(bg.z * 255 + 0.5f);
    int background = 0, changed = 0, total = 0;
    for (int y = 300; y < 500; y += 4)
        for (int x = 440; x < 840; x += 4, total++) {
            background += pixel(paused, x, y) == window_colour;
            changed += pixel(paused, x, y) != pixel(playing, x, y);
        }
    EXPECT_GT(background, total / 3);
    EXPECT_GT(changed, total * 9 / 10);
    SDL_DestroySurface(playing);
    SDL_DestroySurface(paused);

    for (const char* part : {"Gloamcrest - Options", "Save states", "Slot 1  (empty)", "Slot 4  (empty)",
                             "Save state", "Load state", "F5 save, F9 load, F6 next slot", "Cheats", "Invincible",
                             "Convenience", "Quick skip (Tab / R1)", "Video", "Fullscreen", "Integer scaling",
                             "None (sharp pixels)", "Filter", "Night city (built-in)", "Background",
                             "Remove sprite flicker", "Performance", "Remove slowdown",
                             "Frame interpolation (experimental)", "Audio", "80%", "Volume", "Reset to defaults",
                             "Resume", "Quit game", "Esc / F1 / Select+Start"})
        EXPECT_TRUE(contains(frame_text, part)) << part << "\n" << frame_text;
    // In fullscreen there is no window size to choose; leaving it shows the row at once.
    EXPECT_FALSE(contains(frame_text, "Window size:"));
    settings.fullscreen = false;
    passes(1);
    EXPECT_TRUE(contains(frame_text, "Window size: [ 1x ]")) << frame_text;

    press(SDL_SCANCODE_ESCAPE);
    passes(1);
    EXPECT_FALSE(menu_is_open());
}

TEST_F(MenuWindow, GameStandsStillWhileTheMenuIsOpen) {
    if (!open_menu_window(512, 480)) GTEST_SKIP() << why_not;
    ASSERT_NO_FATAL_FAILURE(start_menu());
    if (!load_game()) GTEST_SKIP() << "missing test ROM " << frontend_game_path();
    run_to_frame(20);
    press(SDL_SCANCODE_ESCAPE);
    uint64_t seen[2] = {};
    std::thread closer([&] {
        for (uint64_t& s : seen) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            s = ppu_frame_count();
        }
        press(SDL_SCANCODE_ESCAPE);
    });
    uint64_t start = SDL_GetTicksNS();
    watchdog_t watchdog(20);
    run_to_frame(25);
    uint64_t elapsed = SDL_GetTicksNS() - start;
    closer.join();
    EXPECT_EQ(seen[0], 21u);
    EXPECT_EQ(seen[1], 21u);
    EXPECT_GE(elapsed, 600000000u);
    EXPECT_EQ(ppu_frame_count(), 25u);
    EXPECT_FALSE(menu_is_open());
    // Closing saved the settings.
    EXPECT_TRUE(fs::exists(folder / "settings.ini"));
}

// Another window taking the focus holds the game until the focus comes back, when the player
// wants that (the default); with the setting off the game runs on.
TEST_F(MenuWindow, GamePausesWhileAnotherWindowHasTheFocus) {
    if (!open_menu_window(512, 480)) GTEST_SKIP() << why_not;
    ASSERT_NO_FATAL_FAILURE(start_menu());
    if (!load_game()) GTEST_SKIP() << "missing test ROM " << frontend_game_path();
    EXPECT_TRUE(settings_t{}.pause_on_focus_loss) << "on by default";
    auto focus = [this](bool gained) {
        SDL_Event e = {};
        e.type = gained ? SDL_EVENT_WINDOW_FOCUS_GAINED : SDL_EVENT_WINDOW_FOCUS_LOST;
        e.window.windowID = SDL_GetWindowID(frontend_context.window);
        SDL_PushEvent(&e);
    };
    for (bool pause : {true, false}) {
        SCOPED_TRACE(pause ? "pause on" : "pause off");
        // The setting takes effect only now: until the thread below gives the focus back, another
        // test's window taking the real focus would hold the game with no one to end the pause.
        settings.pause_on_focus_loss = false;
        const uint64_t first = ppu_frame_count();
        run_to_frame((int64_t)first + 5);
        settings.pause_on_focus_loss = pause;
        focus(false);
        uint64_t seen[2] = {};
        std::atomic<bool> done = false;
        std::thread other_window([&] {
            for (uint64_t& s : seen) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                s = ppu_frame_count();
            }
            // The focus comes back, and stays back: other tests' windows on the same display may
            // take it meanwhile, which this window then hears of as a real loss.
            while (!done) {
                focus(true);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        watchdog_t watchdog(20);
        run_to_frame((int64_t)first + 10);
        done = true;
        other_window.join();
        if (pause) {
            EXPECT_EQ(seen[0], first + 6);
            EXPECT_EQ(seen[1], first + 6);
        }
        EXPECT_EQ(ppu_frame_count(), first + 10);
        EXPECT_FALSE(menu_is_open()) << "the menu stays closed";
    }
}

TEST_F(MenuWindow, FilterAndVolumeChangeAtOnceAndAreRememberedByTheNextRun) {
    if (!open_menu_window(1280, 800)) GTEST_SKIP() << why_not;
    ASSERT_NO_FATAL_FAILURE(start_menu());
    ASSERT_NO_FATAL_FAILURE(open_menu());
    tabs(tab_filter);
    keys({SDL_SCANCODE_RETURN, SDL_SCANCODE_DOWN, SDL_SCANCODE_RETURN});
    EXPECT_EQ(settings.filter, 1);
    // The paused picture is converted again with the new filter.
    float w = 0, h = 0;
    ASSERT_TRUE(SDL_GetTextureSize(video_game_texture(), &w, &h));
    EXPECT_EQ(w, 512);
    EXPECT_EQ(h, 480);

    // Tabbing into the slider types a value; Escape leaves that, Space takes the slider, arrows move it.
    tabs(tab_volume - tab_filter);
    keys({SDL_SCANCODE_ESCAPE});
    ASSERT_TRUE(menu_is_open()) << "Escape ended the edit, not the menu";
    keys({SDL_SCANCODE_SPACE, SDL_SCANCODE_LEFT, SDL_SCANCODE_LEFT, SDL_SCANCODE_LEFT, SDL_SCANCODE_SPACE});
    EXPECT_EQ(settings.volume, 77);
    EXPECT_TRUE(contains(frame_text, "77%"));
    EXPECT_FALSE(fs::exists(folder / "settings.ini")) << "saved only when the menu closes";

    keys({SDL_SCANCODE_ESCAPE});
    ASSERT_FALSE(menu_is_open());
    std::string file = read_text(folder / "settings.ini");
    EXPECT_EQ(file,
              "volume=77\ninteger_scale=0\nfilter=1\nremove_slowdown=1\nframe_interp=0\nno_flicker=0\n"
              "state_slot=1\nbezel=3\nbezel_fit=0\nquick_skip=0\nfullscreen=1\npause_on_focus_loss=0\naspect=0\n"
              "rewind=1\nrewind_minutes=10\n"
              "run_ahead=0\nvsync=0\nlate_input=1\nshow_latency=0\n"
              "cheat.invincible=0\ncheat.infinite_lives=0\ncheat.infinite_gas=0\ncheat.stage_select=0\n"
              "stick_deadzone=25\nfast_forward_speed=4\n");

    // The next run, from the defaults.
    menu_shutdown();
    settings = settings_t{};
    ASSERT_TRUE(menu_init(frontend_context.window, frontend_context.renderer));
    EXPECT_EQ(settings.filter, 1);
    EXPECT_EQ(settings.volume, 77);
}

TEST_F(MenuWindow, SaveStateButtonWritesTheChosenSlotAndItsLabelShowsTheDate) {
    if (!open_menu_window(1280, 800)) GTEST_SKIP() << why_not;
    ASSERT_NO_FATAL_FAILURE(start_menu());
    if (!load_game()) GTEST_SKIP() << "missing test ROM " << frontend_game_path();
    run_to_frame(20);
    ASSERT_NO_FATAL_FAILURE(open_menu());
    tabs(tab_slot3);
    keys({SDL_SCANCODE_SPACE});
    tabs(tab_save_state - tab_slot3);
    keys({SDL_SCANCODE_SPACE});
    EXPECT_FALSE(menu_is_open());
    EXPECT_FALSE(fs::exists(folder / "state3.sav")) << "the save waits for the game's next frame";
    run_to_frame(22);
    EXPECT_FALSE(menu_is_open());
    EXPECT_EQ(settings.state_slot, 3);
    EXPECT_TRUE(fs::exists(folder / "state3.sav"));
    EXPECT_FALSE(fs::exists(folder / "state1.sav"));
    EXPECT_TRUE(contains(read_text(folder / "settings.ini"), "\nstate_slot=3\n"));

    // The result is a toast in the bottom-left corner over the running game.
    EXPECT_STREQ(toast_text, "Saved to slot 3");
    ASSERT_TRUE(toast_visible(SDL_GetTicks()));
    SDL_Surface* with_toast = window_pixels();
    EXPECT_TRUE(contains(frame_text, "Saved to slot 3"));
    toast_until = 0;
    SDL_Surface* without = window_pixels();
    ASSERT_TRUE(with_toast && without);
    int differ = 0;
    for (int y = 800 - 40; y < 800 - 12; y += 2)
        for (int x = 12; x < 200; x += 2) differ += pixel(with_toast, x, y) != pixel(without, x, y);
    EXPECT_GT(differ, 200);
    SDL_DestroySurface(with_toast);
    SDL_DestroySurface(without);

    ASSERT_NO_FATAL_FAILURE(open_menu());
    EXPECT_TRUE(std::regex_search(frame_text, std::regex("Slot 3  \\(20\\d\\d-\\d\\d-\\d\\d \\d\\d:\\d\\d\\)")))
        << frame_text;
    EXPECT_TRUE(contains(frame_text, "Slot 1  (empty)"));
}

TEST_F(MenuWindow, SaveThenLoadWhileTheMenuIsOpenRunBothInOrder) {
    if (!open_menu_window(512, 480)) GTEST_SKIP() << why_not;
    ASSERT_NO_FATAL_FAILURE(start_menu());
    if (!load_game()) GTEST_SKIP() << "missing test ROM " << frontend_game_path();
    run_to_frame(20);
    for (SDL_Scancode k : {SDL_SCANCODE_ESCAPE, SDL_SCANCODE_F5, SDL_SCANCODE_F9, SDL_SCANCODE_ESCAPE}) press(k);
    watchdog_t watchdog(20);
    run_to_frame(25);
    EXPECT_TRUE(fs::exists(folder / "state1.sav")) << "the save was dropped";
    EXPECT_STREQ(toast_text, "Loaded slot 1");
}

// F6 in the same frame as F5 or F9 switches the slot before the request runs: the result names the
// slot whose file was written or read, not the slot now current.
TEST_F(MenuWindow, F5OrF9WithF6InOneFrameNameTheSlotOfTheFile) {
    if (!open_menu_window(512, 480)) GTEST_SKIP() << why_not;
    ASSERT_NO_FATAL_FAILURE(start_menu());
    if (!load_game()) GTEST_SKIP() << "missing test ROM " << frontend_game_path();
    const struct {
        SDL_Scancode request;
        const char* toast;
    } cases[] = {
        {SDL_SCANCODE_F5, "Saved to slot 1"},
        {SDL_SCANCODE_F9, "Loaded slot 1"},
    };
    int64_t frame = 20;
    for (const auto& c : cases) {
        settings.state_slot = 1;
        run_to_frame(frame);
        // Both keys wait in the queue for the frame host's one pump of the next frame.
        press(c.request);
        press(SDL_SCANCODE_F6);
        watchdog_t watchdog(20);
        run_to_frame(frame += 2);
        EXPECT_EQ(settings.state_slot, 2);
        EXPECT_STREQ(toast_text, c.toast);
    }
    EXPECT_TRUE(fs::exists(folder / "state1.sav"));
    EXPECT_FALSE(fs::exists(folder / "state2.sav"));
}

// A settings file that cannot be written (here a folder stands in its place) is said at once, as
// a toast, when the menu closes.
TEST_F(MenuWindow, AFailedSettingsSaveShowsAToast) {
    if (!open_menu_window(512, 480)) GTEST_SKIP() << why_not;
    fs::create_directories(folder / "settings.ini");
    ASSERT_NO_FATAL_FAILURE(start_menu());
    ASSERT_NO_FATAL_FAILURE(open_menu());
    keys({SDL_SCANCODE_ESCAPE});
    ASSERT_FALSE(menu_is_open());
    EXPECT_EQ(std::string(toast_text), "Couldn't save settings.ini: not a regular file");
    EXPECT_TRUE(toast_visible(SDL_GetTicks()));
    EXPECT_TRUE(fs::is_directory(folder / "settings.ini"));
}

TEST_F(MenuWindow, KeysPressedDuringPlayDoNotReachTheMenu) {
    if (!open_menu_window(1280, 800)) GTEST_SKIP() << why_not;
    ASSERT_NO_FATAL_FAILURE(start_menu());
    settings.state_slot = 2;
    // Long play: the frame host pumps events and presents, and no Dear ImGui frame is made.
    for (int i = 0; i < 300; i++) {
        press(SDL_SCANCODE_DOWN);
        press(SDL_SCANCODE_RETURN);
        if (i % 30 == 0) {
            pump_events(1);
            present_frame();
        }
    }
    pump_events(1);
    ASSERT_NO_FATAL_FAILURE(open_menu());
    passes(20);
    // The focus is still on the first slot: Space picks it.
    keys({SDL_SCANCODE_SPACE});
    EXPECT_EQ(settings.state_slot, 1);
    EXPECT_TRUE(menu_is_open());
    EXPECT_EQ(menu_take_pending_action(), action_none);
    EXPECT_EQ(cpu_state.quit_requested, 0);
    EXPECT_EQ(settings.volume, 80);
    EXPECT_TRUE(settings.remove_slowdown);
}

TEST_F(MenuWindow, CheatSection) {
    if (!open_menu_window(1280, 800)) GTEST_SKIP() << why_not;
    ASSERT_NO_FATAL_FAILURE(start_menu());
    const struct {
        const char* name;
        bool available;
        uint8_t stage;  // stage_select's value
        std::vector<const char*> shown, absent;
        const char* stage_preview;  // on the stage select line
    } cases[] = {
        {"supported ROM", true, 0,
         {"Invincible", "Infinite lives", "Infinite special gas", "Stage select"},
         {"Cheats need", "No cheats defined"},
         "Off"},
        {"an option chosen", true, 3, {"Stage select"}, {}, "Sewers"},
        {"a value above the option count", true, 200, {"Stage select"}, {}, "Off"},
        {"another ROM", false, 0,
         {"Cheats need the supported ROM version (Europe)."},
         {"Invincible", "Infinite lives", "Infinite special gas", "Stage select"},
         nullptr},
    };
    for (const auto& c : cases) {
        menu_set_cheats_available(c.available);
        cheat_values[3] = c.stage;
        ASSERT_NO_FATAL_FAILURE(open_menu());
        for (const char* part : c.shown) EXPECT_TRUE(contains(frame_text, part)) << c.name << ": " << part;
        for (const char* part : c.absent) EXPECT_FALSE(contains(frame_text, part)) << c.name << ": " << part;
        if (c.stage_preview) {
            EXPECT_TRUE(contains(line_with(frame_text, "Stage select"), "{ " + std::string(c.stage_preview) + " } Stage select"))
                << c.name << ": " << line_with(frame_text, "Stage select");
        }
        keys({SDL_SCANCODE_ESCAPE});
        ASSERT_FALSE(menu_is_open());
    }

    // Above the option count "Off" is the selected entry of the list; taking it stores 0.
    menu_set_cheats_available(true);
    cheat_values[3] = 200;
    ASSERT_NO_FATAL_FAILURE(open_menu());
    tabs(tab_stage_select);
    keys({SDL_SCANCODE_RETURN});
    EXPECT_TRUE(contains(frame_text, "Off\nBridge at night")) << frame_text;
    keys({SDL_SCANCODE_RETURN});
    EXPECT_EQ(cheat_values[3], 0);
    // And an option is chosen by its place in the list.
    keys({SDL_SCANCODE_RETURN, SDL_SCANCODE_DOWN, SDL_SCANCODE_DOWN, SDL_SCANCODE_RETURN});
    EXPECT_EQ(cheat_values[3], 2);
    // Space ticks the on/off cheat that has the focus.
    keys({SDL_SCANCODE_HOME});
    tabs(6);
    keys({SDL_SCANCODE_SPACE});
    EXPECT_EQ(cheat_values[0], 1);
}

TEST_F(MenuWindow, ResetToDefaultsKeepsTheSlotTurnsFullscreenOnAndSaysSo) {
    if (!open_menu_window(1280, 800)) GTEST_SKIP() << why_not;
    ASSERT_NO_FATAL_FAILURE(start_menu());
    settings.volume = 10;
    settings.filter = 2;
    settings.state_slot = 3;
    settings.fullscreen = false;
    settings.quick_skip = true;
    settings.no_flicker = true;
    settings.bezel = 0;
    settings.remove_slowdown = false;
    const uint8_t on[cheat_count] = {1, 1, 1, 5};
    std::memcpy(cheat_values, on, sizeof on);
    ASSERT_NO_FATAL_FAILURE(open_menu());
    keys({SDL_SCANCODE_END, SDL_SCANCODE_UP, SDL_SCANCODE_RETURN});
    EXPECT_EQ(settings.state_slot, 3);
    EXPECT_EQ(settings.volume, 80);
    EXPECT_EQ(settings.filter, 0);
    EXPECT_TRUE(settings.fullscreen);
    EXPECT_FALSE(settings.quick_skip);
    EXPECT_FALSE(settings.no_flicker);
    EXPECT_EQ(settings.bezel, 3);
    EXPECT_TRUE(settings.remove_slowdown);
    for (int k = 0; k < cheat_count; k++) EXPECT_EQ(cheat_values[k], 0) << k;
    EXPECT_STREQ(toast_text, "Settings reset to defaults (all cheats off)");
    EXPECT_TRUE(toast_visible(SDL_GetTicks()));
    EXPECT_FALSE(fs::exists(folder / "settings.ini")) << "nothing is saved before the menu closes";
    passes(2);
    EXPECT_TRUE(contains(frame_text, "Settings reset to defaults (all cheats off)"));
}

TEST_F(MenuWindow, ToastsLastTwoSecondsAndAreCut) {
    if (!open_menu_window(640, 480)) GTEST_SKIP() << why_not;
    ASSERT_NO_FATAL_FAILURE(start_menu());
    const int frames_before = ImGui::GetFrameCount();
    present_frame();
    EXPECT_EQ(ImGui::GetFrameCount(), frames_before) << "no Dear ImGui frame without menu or toast";

    const std::string message = std::string(150, 'a') + std::string(50, 'b');
    toast_post(message.c_str());
    EXPECT_EQ(std::strlen(toast_text), 159u);
    EXPECT_EQ(toast_text, message.substr(0, 159));
    EXPECT_TRUE(toast_visible(toast_until - 1));  // posted 1999 ms ago
    EXPECT_FALSE(toast_visible(toast_until));     // posted 2000 ms ago
    present_frame();
    EXPECT_EQ(ImGui::GetFrameCount(), frames_before + 1);
    EXPECT_TRUE(contains(frame_text, message.substr(0, 159))) << frame_text;
    EXPECT_FALSE(contains(frame_text, message.substr(0, 160)));

    toast_until = SDL_GetTicks();  // its two seconds are over
    present_frame();
    EXPECT_EQ(ImGui::GetFrameCount(), frames_before + 1);
}

TEST_F(MenuWindow, GamepadAloneDrivesTheMenu) {
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    if (!open_menu_window(1280, 800, SDL_INIT_GAMEPAD)) GTEST_SKIP() << why_not;
    SDL_JoystickID id = 0;
    SDL_Joystick* stick = nullptr;
    ASSERT_NO_FATAL_FAILURE(start_menu_with_pad(&id, &stick));
    // Held for one pass only: a slow pass on a busy machine would otherwise count as held long
    // enough to repeat.
    auto tap = [&](SDL_GamepadButton b) {
        SDL_SetJoystickVirtualButton(stick, b, true);
        passes(1);
        SDL_SetJoystickVirtualButton(stick, b, false);
        passes(1);
    };
    tap(SDL_GAMEPAD_BUTTON_GUIDE);
    ASSERT_TRUE(menu_is_open());
    // Down twice to the third slot, A to choose it.
    tap(SDL_GAMEPAD_BUTTON_DPAD_DOWN);
    tap(SDL_GAMEPAD_BUTTON_DPAD_DOWN);
    tap(SDL_GAMEPAD_BUTTON_SOUTH);
    EXPECT_EQ(settings.state_slot, 3);
    // B backs out of the menu and saves.
    tap(SDL_GAMEPAD_BUTTON_EAST);
    EXPECT_FALSE(menu_is_open());
    EXPECT_TRUE(contains(read_text(folder / "settings.ini"), "\nstate_slot=3\n"));
    SDL_DetachVirtualJoystick(id);
}

TEST_F(MenuWindow, ButtonThatClosesTheMenuReachesTheGameOnlyWhenPressedAgain) {
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    if (!open_menu_window(1280, 800, SDL_INIT_GAMEPAD)) GTEST_SKIP() << why_not;
    SDL_JoystickID id = 0;
    SDL_Joystick* stick = nullptr;
    ASSERT_NO_FATAL_FAILURE(start_menu_with_pad(&id, &stick));
    ASSERT_NO_FATAL_FAILURE(open_menu());
    keys({SDL_SCANCODE_END});  // the focus on "Resume"
    // A on "Resume" inside the frame host's pause: the menu closes with A still held.
    SDL_SetJoystickVirtualButton(stick, SDL_GAMEPAD_BUTTON_SOUTH, true);
    watchdog_t watchdog(20);
    host_run_frame(2);
    ASSERT_FALSE(menu_is_open());
    host_run_frame(3);
    EXPECT_EQ(pad_state & 0x01, 0) << "the A that closed the menu reached the game";
    SDL_SetJoystickVirtualButton(stick, SDL_GAMEPAD_BUTTON_SOUTH, false);
    host_run_frame(4);
    EXPECT_EQ(pad_state, 0);
    SDL_SetJoystickVirtualButton(stick, SDL_GAMEPAD_BUTTON_SOUTH, true);
    host_run_frame(5);
    EXPECT_EQ(pad_state & 0x01, 0x01) << "a new press plays";
    SDL_DetachVirtualJoystick(id);
}

// The help of frame interpolation says what the option needs and what the display has, in words a
// player can act on: never "0 Hz", and "can't show them" only where that is so.
TEST(MenuInterpolationHelp, SaysWhatItNeedsAndWhatTheDisplayHas) {
    const struct {
        float rate, refresh;
        const char* says;
    } cases[] = {
        {60.1f, 0, "Needs a display that runs at 120 Hz or faster. This display does not say how fast it runs."},
        {60.1f, 60, "Needs a display that runs at 120 Hz or faster. This display runs at 60 Hz, so it can't show them."},
        {60.1f, 120, "Needs a display that runs at 120 Hz or faster. This display runs at 120 Hz."},
        {60.1f, 144, "This display runs at 144 Hz."},
        {50.0f, 100, "Needs a display that runs at 100 Hz or faster. This display runs at 100 Hz."},
    };
    for (const auto& c : cases) {
        char help[400];
        menu_interpolation_help(c.rate, c.refresh, help, sizeof help);
        const std::string text = help;
        EXPECT_TRUE(contains(text, c.says)) << text;
        EXPECT_FALSE(contains(text, " 0 Hz")) << text;
        EXPECT_EQ(contains(text, "can't"), c.refresh > 0 && c.refresh < 2 * c.rate - 1) << text;
        EXPECT_EQ(text.back(), '.');
    }
}

TEST(MenuWindowSizes, OnlySizesThatFitTheDisplayAreOffered) {
    const struct {
        int w, h, most;
    } cases[] = {{1280, 800, 3}, {1920, 1080, 4}, {1280, 1200, 5}, {3840, 2160, 5}, {200, 100, 1}, {1024, 959, 3}};
    for (const auto& c : cases) {
        SDL_Rect area = {0, 0, c.w, c.h};
        EXPECT_EQ(menu_largest_window_scale(&area), c.most) << c.w << "x" << c.h;
    }
    EXPECT_EQ(menu_largest_window_scale(nullptr), 5);
}

TEST_F(MenuWindow, WindowSizeRowOffersOnlyTheSizesThatFitTheScreen) {
    if (!open_menu_window(1280, 800)) GTEST_SKIP() << why_not;
    ASSERT_NO_FATAL_FAILURE(start_menu());
    settings.fullscreen = false;
    ASSERT_NO_FATAL_FAILURE(open_menu());
    SDL_Rect area;
    ASSERT_TRUE(SDL_GetDisplayUsableBounds(SDL_GetDisplayForWindow(frontend_context.window), &area));
    const int most = SDL_min(SDL_min(area.w / 256, area.h / 240), 5);
    std::string row = "Window size:";
    for (int n = 1; n <= most; n++) row += " [ " + std::to_string(n) + "x ]";
    const std::string line = line_with(frame_text, "Window size:");
    EXPECT_TRUE(contains(line, row)) << line;
    EXPECT_FALSE(contains(line, "[ " + std::to_string(most + 1) + "x ]")) << area.w << "x" << area.h << ": " << line;
}

// Down from the first control visits every control once, in the order they are read (the left
// column, the right column, the bottom rows), by keyboard and by gamepad; Up walks back.
TEST_F(MenuWindow, UpAndDownVisitEveryControlInReadingOrder) {
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    if (!open_menu_window(1280, 800, SDL_INIT_GAMEPAD)) GTEST_SKIP() << why_not;
    settings.fullscreen = false;  // the window-size row is there too
    SDL_JoystickID id = 0;
    SDL_Joystick* stick = nullptr;
    ASSERT_NO_FATAL_FAILURE(start_menu_with_pad(&id, &stick));
    auto tap = [&](SDL_GamepadButton b) {
        SDL_SetJoystickVirtualButton(stick, b, true);
        passes(1);
        SDL_SetJoystickVirtualButton(stick, b, false);
        passes(1);
    };
    for (bool pad : {false, true}) {
        SCOPED_TRACE(pad ? "gamepad" : "keyboard");
        ASSERT_NO_FATAL_FAILURE(open_menu());
        passes(2);
        const int count = menu_control_count();
        std::vector<std::string> names;
        for (int i = 0; i < count; i++) names.push_back(menu_control_name(i));
        // The video and bottom controls the columns used to hide are in the list.
        for (const char* name : {"Slot 1", "Load state", "Fullscreen", "Integer scaling", "Filter", "Background",
                                 "Remove sprite flicker", "Volume", "Change ROM...", "Quit game"})
            EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
        ASSERT_EQ(menu_focused_control(), 0);
        EXPECT_EQ(names[0], "Slot 1");
        std::vector<std::string> walked = {menu_control_name(menu_focused_control())};
        for (int step = 1; step < count + 1; step++) {
            if (pad)
                tap(SDL_GAMEPAD_BUTTON_DPAD_DOWN);
            else
                keys({SDL_SCANCODE_DOWN});
            walked.push_back(menu_control_name(menu_focused_control()));
        }
        std::vector<std::string> expected = names;
        expected.push_back(names.back());  // Down on the last control stays there
        EXPECT_EQ(walked, expected);
        if (pad)
            tap(SDL_GAMEPAD_BUTTON_DPAD_UP);
        else
            keys({SDL_SCANCODE_UP});
        EXPECT_EQ(menu_focused_control(), count - 2);
        EXPECT_TRUE(menu_is_open());
        EXPECT_EQ(menu_take_pending_action(), action_none);
        keys({SDL_SCANCODE_ESCAPE});
        ASSERT_FALSE(menu_is_open());
    }
    SDL_DetachVirtualJoystick(id);
}

// Left and Right cross between the columns; on the volume slider they change it by 5 %.
TEST_F(MenuWindow, LeftAndRightCrossColumnsAndStepTheVolume) {
    if (!open_menu_window(1280, 800)) GTEST_SKIP() << why_not;
    ASSERT_NO_FATAL_FAILURE(start_menu());
    ASSERT_NO_FATAL_FAILURE(open_menu());
    passes(2);
    ASSERT_EQ(std::string(menu_control_name(menu_focused_control())), "Slot 1");
    keys({SDL_SCANCODE_RIGHT});
    const std::string right = menu_control_name(menu_focused_control());
    EXPECT_TRUE(right == "Fullscreen" || right == "Integer scaling") << right;
    keys({SDL_SCANCODE_LEFT});
    EXPECT_EQ(std::string(menu_control_name(menu_focused_control())), "Slot 1");

    int volume = -1;
    for (int i = 0; i < menu_control_count(); i++)
        if (std::string(menu_control_name(i)) == "Volume") volume = i;
    ASSERT_GE(volume, 0);
    for (int i = 0; i < volume; i++) keys({SDL_SCANCODE_DOWN});
    ASSERT_EQ(menu_focused_control(), volume);
    keys({SDL_SCANCODE_LEFT});
    EXPECT_EQ(settings.volume, 75);
    keys({SDL_SCANCODE_RIGHT, SDL_SCANCODE_RIGHT});
    EXPECT_EQ(settings.volume, 85);
    EXPECT_EQ(menu_focused_control(), volume) << "the focus stays on the slider";
    settings.volume = 98;
    keys({SDL_SCANCODE_RIGHT});
    EXPECT_EQ(settings.volume, 100);
}

// The whole program: "Quit game" in the menu ends it normally, and it saved the settings it
// started with together with what the menu changed.
TEST(MenuProgram, QuitGameEndsWithStatus0AndSavesTheSettings) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set (run under xvfb-run)";
    std::string rom = frontend_game_path();
    if (!fs::exists(rom)) GTEST_SKIP() << "missing test ROM " << rom;
    fs::path home = frontend_temp_path("quit_home");
    fs::remove_all(home);
    fs::path folder = home / "gloamcrest-recomp" / "gloamcrest";
    fs::create_directories(folder);
    {
        FILE* f = std::fopen((folder / "settings.ini").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("volume=35\nfilter=2\nfullscreen=0\nstate_slot=4\npause_on_focus_loss=0\n", f);
        std::fclose(f);
    }
    pid_t child = fork();
    if (child == 0) {
        setenv("XDG_DATA_HOME", home.c_str(), 1);
        setenv("SDL_AUDIO_DRIVER", "dummy", 1);
        std::thread player([] {
            auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while ((!__atomic_load_n(&frontend_context.window, __ATOMIC_ACQUIRE) || ppu_frame_count() < 30) &&
                   std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            SDL_WindowID window = SDL_GetWindowID(frontend_context.window);
            // Open the menu and let it draw twice (keys typed into the frame that shows it only
            // place the focus on its first widget), go to its last row, right until "Quit game" has the focus,
            // press it. A busy display can swallow a key: then the next round tries again.
            for (;;) {
                if (!menu_is_open()) {
                    push_key(window, SDL_SCANCODE_ESCAPE, true);
                    push_key(window, SDL_SCANCODE_ESCAPE, false);
                }
                while (!menu_is_open() && std::chrono::steady_clock::now() < give_up)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                const int shown = __atomic_load_n(&ImGui::GetCurrentContext()->FrameCount, __ATOMIC_RELAXED);
                while (__atomic_load_n(&ImGui::GetCurrentContext()->FrameCount, __ATOMIC_RELAXED) < shown + 2 &&
                       std::chrono::steady_clock::now() < give_up)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                auto tap = [&](SDL_Scancode key) {
                    for (bool down : {true, false}) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(150));
                        push_key(window, key, down);
                    }
                };
                auto on_quit = [] {
                    const int focused = menu_focused_control();
                    return focused >= 0 && std::strcmp(menu_control_name(focused), "Quit game") == 0;
                };
                tap(SDL_SCANCODE_END);
                for (int i = 0; i < 8 && !on_quit(); i++) tap(SDL_SCANCODE_RIGHT);
                tap(SDL_SCANCODE_RETURN);
                std::this_thread::sleep_for(std::chrono::seconds(3));
            }
        });
        player.detach();
        std::string program = "gloamcrest";
        char* argv[] = {program.data(), rom.data(), nullptr};
        _exit(app_main(2, argv));
    }
    ASSERT_GT(child, 0);
    int status = 0;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > give_up) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            FAIL() << "the program did not end within 60 s";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string log = read_text(folder / "gloamcrest.log");
    EXPECT_TRUE(contains(log, "\nquit from the menu\n")) << log;
    EXPECT_TRUE(contains(log, "\nexiting normally\n")) << log;
    EXPECT_EQ(read_text(folder / "settings.ini"),
              "volume=35\ninteger_scale=0\nfilter=2\nremove_slowdown=1\nframe_interp=0\nno_flicker=0\n"
              "state_slot=4\nbezel=3\nbezel_fit=0\nquick_skip=0\nfullscreen=0\npause_on_focus_loss=0\naspect=0\n"
              "rewind=1\nrewind_minutes=10\n"
              "run_ahead=0\nvsync=0\nlate_input=1\nshow_latency=0\n"
              "cheat.invincible=0\ncheat.infinite_lives=0\ncheat.infinite_gas=0\ncheat.stage_select=0\n"
              "stick_deadzone=25\nfast_forward_speed=4\n");
    fs::remove_all(home);
}
