// The player's controls in a real window, driven through the frame host by SDL events and a
// virtual gamepad: rebinding in the menu's Controls page by keyboard and by gamepad alone, playing
// with the new controls, keeping them over a restart, a double binding moving, Reset controls;
// and fast-forward's speed and silence.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "frontend/bindings.h"
#include "frontend/fast_forward.h"
#include "frontend/input.h"
#include "frontend_test_util.h"
#include "ppu/ppu.h"
#include "ui/controls_menu.h"
#include "xtest_keys.h"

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

class ControlsWindow : public frontend_window_test {
  protected:
    fs::path data_home, folder;
    int32_t shown_filter = 0;
    SDL_JoystickID pad_id = 0;
    SDL_Joystick* stick = nullptr;
    bool menu_started = false;

    // A window, 1280x800 (a Steam Deck's screen) unless told, with the menu over a fresh data
    // folder, the test game loaded and a virtual gamepad plugged in; false to skip.
    bool start(std::string* why, int w = 1280, int h = 800) {
        SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
        if (!open_window(w, h, SDL_INIT_GAMEPAD) || !frontend_context.renderer) {
            *why = "no display: " + why_not;
            return false;
        }
        if (!fs::exists(frontend_game_path())) {
            *why = "missing test ROM " + frontend_game_path();
            return false;
        }
        frontend_load_game(frontend_game_path());
        data_home = frontend_temp_path("controls");
        fs::remove_all(data_home);
        folder = frontend_use_data_home(data_home);
        bind_reset();
        settings = settings_t{};
        settings.fullscreen = false;
        toast_until = 0;
        frontend_context.frame_period_ns = 1000000;
        start_menu();
        pad_id = frontend_attach_test_pad();
        EXPECT_NE(pad_id, 0u) << SDL_GetError();
        pump_events(1);
        EXPECT_NE(active_gamepad, nullptr);
        stick = active_gamepad ? SDL_GetGamepadJoystick(active_gamepad) : nullptr;
        return stick != nullptr;
    }
    void start_menu() {
        EXPECT_TRUE(menu_init(frontend_context.window, frontend_context.renderer));
        settings.pause_on_focus_loss = false;  // other tests' windows take the focus now and then
        menu_started = true;
        ImGui::GetIO().ConfigDebugIgnoreFocusLoss = true;
        upload_frame(ppu_frame_buffer(), 256, 240);
    }
    void TearDown() override {
        std::string ignored;
        xtest_set_key(getpid(), "l", false, &ignored);
        if (frontend_context.audio_stream) SDL_DestroyAudioStream(frontend_context.audio_stream);
        frontend_context.audio_stream = nullptr;
        if (menu_started) menu_shutdown();
        if (active_gamepad) SDL_CloseGamepad(active_gamepad);
        active_gamepad = nullptr;
        if (pad_id) SDL_DetachVirtualJoystick(pad_id);
        bind_reset();
        frontend_forget_data_folder();
        settings_path[0] = 0;
        if (!data_home.empty()) fs::remove_all(data_home);
        frontend_window_test::TearDown();
    }

    void passes(int count) {
        for (int i = 0; i < count; i++) host_pause_pass(1, ppu_frame_buffer(), &shown_filter);
    }
    // A button pressed and let go, each seen by one pass of the menu's loop.
    void tap(SDL_GamepadButton b) {
        SDL_SetJoystickVirtualButton(stick, b, true);
        passes(1);
        SDL_SetJoystickVirtualButton(stick, b, false);
        passes(1);
    }
    void key(SDL_Scancode k) {
        for (bool down : {true, false}) {
            SDL_Event e = {};
            e.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
            e.key.windowID = SDL_GetWindowID(frontend_context.window);
            e.key.scancode = k;
            e.key.key = SDL_GetKeyFromScancode(k, SDL_KMOD_NONE, false);
            e.key.down = down;
            SDL_PushEvent(&e);
        }
        passes(2);
    }
    ImGuiID id_of(const char* label) {
        ImGuiWindow* w = ImGui::FindWindowByName("Gloamcrest - Options");
        return w ? w->GetID(label) : 0;
    }
    bool focused(const char* label) { return ImGui::GetCurrentContext()->NavId == id_of(label); }
    // Moves the focus with the d-pad until it is on `label`; false when it never gets there.
    bool walk_to(const char* label, SDL_GamepadButton direction, int most = 60) {
        for (int i = 0; i < most && !focused(label); i++) tap(direction);
        return focused(label);
    }
    // With the gamepad alone: Guide opens the menu, the d-pad goes to "Controls" and A opens it.
    void open_controls_by_pad() {
        tap(SDL_GAMEPAD_BUTTON_GUIDE);
        passes(1);
        ASSERT_TRUE(menu_is_open());
        for (int i = 0; i < 60 && !focused("Controls"); i++)
            tap(focused("Resume") ? SDL_GAMEPAD_BUTTON_DPAD_RIGHT : SDL_GAMEPAD_BUTTON_DPAD_DOWN);
        ASSERT_TRUE(focused("Controls"));
        tap(SDL_GAMEPAD_BUTTON_SOUTH);
        passes(1);
        ASSERT_TRUE(controls_page_shown());
    }
    std::string keys_of(int action) {
        char list[256];
        bind_format_keys(action, list, sizeof list);
        return list;
    }
    std::string pads_of(int action) {
        char list[256];
        bind_format_chords(action, list, sizeof list);
        return list;
    }
    // Runs frames through the frame host until the game sees A, at most `most` frames.
    bool game_sees_a(int64_t* f, int most = 200) {
        for (int i = 0; i < most; i++) {
            host_run_frame((*f)++);
            if (pad_state & 0x01) return true;
            SDL_Delay(2);
        }
        return false;
    }
};

TEST_F(ControlsWindow, RebindByKeyboardAndGamepadPlayKeepOverARestartMoveAndReset) {
    std::string why;
    if (!start(&why)) GTEST_SKIP() << why;
    SDL_ShowWindow(frontend_context.window);
    ASSERT_NO_FATAL_FAILURE(open_controls_by_pad());
    // Text on a Steam Deck's screen: at least 12 pixels tall.
    EXPECT_GE(ImGui::GetCurrentContext()->FontSize, 12.0f);

    // The page opens on A's keys; two steps right is A's gamepad buttons. A chooses it, then the
    // north button (y) pressed and let go binds it.
    tap(SDL_GAMEPAD_BUTTON_DPAD_RIGHT);
    tap(SDL_GAMEPAD_BUTTON_DPAD_RIGHT);
    tap(SDL_GAMEPAD_BUTTON_SOUTH);
    passes(1);
    ASSERT_TRUE(controls_capturing());
    tap(SDL_GAMEPAD_BUTTON_NORTH);
    passes(1);
    EXPECT_FALSE(controls_capturing());
    EXPECT_EQ(pads_of(bind_a), "y");
    EXPECT_STREQ(toast_text, "A: y");

    // By keyboard: back to A's keys, Return chooses, L binds; then "+" beside it and Z, which
    // was B's, moves to A and the player is told.
    key(SDL_SCANCODE_LEFT);
    key(SDL_SCANCODE_LEFT);
    key(SDL_SCANCODE_RETURN);
    ASSERT_TRUE(controls_capturing());
    key(SDL_SCANCODE_L);
    EXPECT_EQ(keys_of(bind_a), "L");
    key(SDL_SCANCODE_RIGHT);
    key(SDL_SCANCODE_RETURN);
    ASSERT_TRUE(controls_capturing());
    key(SDL_SCANCODE_Z);
    EXPECT_EQ(keys_of(bind_a), "L,Z");
    EXPECT_EQ(keys_of(bind_b), "J");
    EXPECT_STREQ(toast_text, "Z moved from B to A");

    // Escape cancels a wait without closing the menu; so does a gamepad's B for a key.
    key(SDL_SCANCODE_RETURN);
    ASSERT_TRUE(controls_capturing());
    key(SDL_SCANCODE_ESCAPE);
    EXPECT_FALSE(controls_capturing());
    EXPECT_TRUE(menu_is_open());
    key(SDL_SCANCODE_RETURN);
    tap(SDL_GAMEPAD_BUTTON_EAST);
    EXPECT_FALSE(controls_capturing());
    EXPECT_EQ(keys_of(bind_a), "L,Z");

    // B backs out to the options, B again closes the menu, which saves the controls.
    tap(SDL_GAMEPAD_BUTTON_EAST);
    EXPECT_FALSE(controls_page_shown());
    tap(SDL_GAMEPAD_BUTTON_EAST);
    ASSERT_FALSE(menu_is_open());
    const std::string ini = read_text(folder / "settings.ini");
    EXPECT_NE(ini.find("\nkey.a=L,Z\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("\nkey.b=J\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("\npad.a=y\n"), std::string::npos) << ini;

    // Play: L on the X server's keyboard and y on the gamepad are A to the game; the old south is not.
    int64_t f = 10;
    ASSERT_TRUE(xtest_set_key(getpid(), "l", true, &why)) << why;
    EXPECT_TRUE(game_sees_a(&f)) << "L held never reached the game as A";
    ASSERT_TRUE(xtest_set_key(getpid(), "l", false, &why)) << why;
    for (int i = 0; i < 200 && (pad_state & 0x01); i++) host_run_frame(f++);
    SDL_SetJoystickVirtualButton(stick, SDL_GAMEPAD_BUTTON_SOUTH, true);
    EXPECT_FALSE(game_sees_a(&f, 5)) << "the gamepad's south still plays A";
    SDL_SetJoystickVirtualButton(stick, SDL_GAMEPAD_BUTTON_SOUTH, false);
    SDL_SetJoystickVirtualButton(stick, SDL_GAMEPAD_BUTTON_NORTH, true);
    EXPECT_TRUE(game_sees_a(&f)) << "y never reached the game as A";
    SDL_SetJoystickVirtualButton(stick, SDL_GAMEPAD_BUTTON_NORTH, false);

    // A restart: the menu torn down (saving) and set up again over the built-in tables.
    menu_shutdown();
    bind_reset();
    start_menu();
    EXPECT_EQ(keys_of(bind_a), "L,Z");
    EXPECT_EQ(keys_of(bind_b), "J");
    EXPECT_EQ(pads_of(bind_a), "y");

    // Reset controls, reached with the gamepad, restores the tables.
    ASSERT_NO_FATAL_FAILURE(open_controls_by_pad());
    for (int i = 0; i < 60 && !focused("Reset controls"); i++)
        tap(focused("Back") ? SDL_GAMEPAD_BUTTON_DPAD_LEFT : SDL_GAMEPAD_BUTTON_DPAD_DOWN);
    ASSERT_TRUE(focused("Reset controls"));
    tap(SDL_GAMEPAD_BUTTON_SOUTH);
    EXPECT_EQ(std::memcmp(&bindings, &bind_defaults(), sizeof bindings), 0);
    EXPECT_STREQ(toast_text, "Controls reset to defaults");
    // Every control of the page is within the gamepad's reach: on to "Back", which leaves it.
    ASSERT_TRUE(walk_to("Back", SDL_GAMEPAD_BUTTON_DPAD_RIGHT, 5));
    tap(SDL_GAMEPAD_BUTTON_SOUTH);
    EXPECT_FALSE(controls_page_shown());
}

// Waiting for a press gives up after five seconds and changes nothing.
TEST_F(ControlsWindow, AWaitForAPressTimesOut) {
    std::string why;
    if (!start(&why)) GTEST_SKIP() << why;
    ASSERT_NO_FATAL_FAILURE(open_controls_by_pad());
    const uint64_t began = SDL_GetTicks();  // before the wait begins
    tap(SDL_GAMEPAD_BUTTON_SOUTH);
    passes(1);
    ASSERT_TRUE(controls_capturing());
    while (controls_capturing() && SDL_GetTicks() - began < 3 * controls_capture_timeout_ms) passes(1);
    EXPECT_FALSE(controls_capturing());
    EXPECT_GE(SDL_GetTicks() - began, controls_capture_timeout_ms);
    EXPECT_STREQ(toast_text, "Nothing pressed; nothing changed");
    EXPECT_EQ(std::memcmp(&bindings, &bind_defaults(), sizeof bindings), 0);
    EXPECT_TRUE(menu_is_open());
}

// Held fast-forward (the right trigger) runs every frame at up to four times the speed, showing
// fewer of them, and hands no sound to the stream. A small window keeps the cost of showing a
// frame from deciding the speed on a busy machine.
TEST_F(ControlsWindow, FastForwardRunsFourTimesAsManyFramesWithoutSound) {
    std::string why;
    if (!start(&why, 256, 240)) GTEST_SKIP() << why;
    SDL_AudioSpec format = {SDL_AUDIO_S16LE, 1, 48000};
    frontend_context.audio_stream = SDL_CreateAudioStream(&format, &format);
    ASSERT_NE(frontend_context.audio_stream, nullptr) << SDL_GetError();
    frontend_context.frame_period_ns = 16639267;
    settings.volume = 100;

    // Frames per wall second through the frame host over `frames` frames.
    auto rate = [&](int frames) {
        const int64_t first = (int64_t)ppu_frame_count();
        const uint64_t start_ns = SDL_GetTicksNS();
        frontend_run_to_frame(first + frames);
        return (double)((int64_t)ppu_frame_count() - first) * 1e9 / (double)(SDL_GetTicksNS() - start_ns);
    };
    frontend_run_to_frame((int64_t)ppu_frame_count() + 30);  // the game's sound has started
    SDL_ClearAudioStream(frontend_context.audio_stream);
    const double normal = rate(60);
    EXPECT_GT(SDL_GetAudioStreamQueued(frontend_context.audio_stream), 0) << "no sound at normal speed";
    SDL_ClearAudioStream(frontend_context.audio_stream);

    SDL_SetJoystickVirtualAxis(stick, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 32767);
    // The frame that reads the trigger late was shown, with its sound, before it was read.
    frontend_run_to_frame((int64_t)ppu_frame_count() + 2);
    SDL_ClearAudioStream(frontend_context.audio_stream);
    const uint64_t presents = video_presents.count;
    const double fast = rate(240);
    const uint64_t shown = video_presents.count - presents;
    EXPECT_TRUE(fast_forward_active);
    EXPECT_EQ(SDL_GetAudioStreamQueued(frontend_context.audio_stream), 0) << "sound while fast-forwarding";
    SDL_SetJoystickVirtualAxis(stick, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 0);
    std::printf("frames per second: %.1f at 1x, %.1f fast-forwarding (%.2fx), %llu of 240 frames shown\n", normal,
                fast, fast / normal, (unsigned long long)shown);
    EXPECT_GE(fast, 3.5 * normal);
    EXPECT_LE(shown, 240u / 4 + 2);
    frontend_run_to_frame((int64_t)ppu_frame_count() + 2);
    EXPECT_FALSE(fast_forward_active);
}

}  // namespace

// The menu's short hints name the keys bound now, not the defaults.
TEST(ControlsHints, NameTheKeysBoundNow) {
    struct {
        const char* what;
        void (*change)();
        const char* state;
        const char* menu;
        const char* quick_skip;
    } cases[] = {
        {"defaults", [] {}, "F5 save, F9 load, F6 next slot", "Esc / F1 / Select+Start", "Quick skip (Tab / R1)"},
        {"save on F2, menu on M",
         [] {
             bind_set_key(bind_save, SDL_SCANCODE_F2, false);
             bind_set_key(bind_menu, SDL_SCANCODE_M, false);
         },
         "F2 save, F9 load, F6 next slot", "Esc / M / Select+Start", "Quick skip (Tab / R1)"},
        {"load's key taken by Quick skip, a chord for it",
         [] {
             bind_set_key(bind_quick_skip, SDL_SCANCODE_F9, false);
             bind_set_chord(bind_quick_skip, {SDL_GAMEPAD_BUTTON_BACK, SDL_GAMEPAD_BUTTON_NORTH}, false);
         },
         "F5 save, F6 next slot", "Esc / F1 / Select+Start", "Quick skip (F9 / y+back)"},
        {"the menu's key taken by Save",
         [] { bind_set_key(bind_save, SDL_SCANCODE_F1, false); },
         "F1 save, F9 load, F6 next slot", "Esc / Select+Start", "Quick skip (Tab / R1)"},
    };
    for (const auto& c : cases) {
        bind_reset();
        c.change();
        char text[160];
        controls_state_hint(text, sizeof text);
        EXPECT_STREQ(text, c.state) << c.what;
        controls_menu_hint(text, sizeof text);
        EXPECT_STREQ(text, c.menu) << c.what;
        controls_quick_skip_label(text, sizeof text);
        EXPECT_STREQ(text, c.quick_skip) << c.what;
    }
    bind_reset();
}
