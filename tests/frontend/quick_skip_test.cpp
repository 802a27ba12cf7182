// Quick skip through the real frame host, on the hooks fixture (tests/fixtures/hooks.s), which
// reaches the marker that $0300 names once per frame: the rhythm, what stops a skip and what does
// not, --skip-at, the 6000-frame limit, and the menu and state loads ending a skip.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cart/cart.h"
#include "frontend/input.h"
#include "frontend/quick_skip.h"
#include "frontend_test_util.h"
#include "ppu/ppu.h"
#include "runtime/hooks.h"
#include "runtime/runtime.h"
#include "savestate/savestate.h"

namespace {

enum : uint8_t { reach_nothing = 0, reach_map = 1, reach_gameplay = 2, reach_dialog_wait = 3 };
constexpr uint16_t fixture_marker_request = 0x0300;
constexpr uint16_t fixture_pad_seen = 0x0302;

// The player's script (frame, buttons): kept here because the frame host reads it in place.
std::vector<int64_t> script_frames;
std::vector<uint8_t> script_buttons;
void play(std::initializer_list<std::pair<int64_t, uint8_t>> entries) {
    script_frames.clear();
    script_buttons.clear();
    for (auto [frame, buttons] : entries) {
        script_frames.push_back(frame);
        script_buttons.push_back(buttons);
    }
    host_config.scripted_input = {};
    host_config.scripted_input.frames = script_frames.data();
    host_config.scripted_input.buttons = script_buttons.data();
    host_config.scripted_input.count = (int64_t)entries.size();
}

// Loads the hooks fixture, everything in the interpreter, with Quick skip idle.
bool load_skip_fixture(std::string* why) {
    if (!frontend_load_rom(std::string(GLOAM_FIXTURES_DIR) + "/hooks.nes", why)) return false;
    quick_skip_cancel();
    quick_skip_prev_input = 0;
    quick_skip_start_frame = 0;
    markers_hit = 0;
    return true;
}

// Runs on to the end of frame `last`'s host call.
void run_to_frame(int64_t last) {
    host_config.frame_limit = last;
    cpu_state.quit_requested = 0;
    run_machine();
    ASSERT_EQ(ppu_frame_count(), (uint64_t)last);
}

void reach(uint8_t marker) { cpu_ram[fixture_marker_request] = marker; }

class QuickSkipHeadless : public testing::Test {
  protected:
    void SetUp() override {
        frontend_reset_globals();
        host_config.headless = true;
        std::string why;
        if (!load_skip_fixture(&why)) GTEST_SKIP() << "fixture missing: " << why;
    }
    void TearDown() override {
        quick_skip_cancel();
        frontend_reset_globals();
    }
};

}  // namespace

TEST_F(QuickSkipHeadless, RhythmFollowsAbsoluteFrameNumbers) {
    struct rhythm_case {
        int64_t request_at;
        std::vector<uint8_t> from_96_to_110;  // the game's byte in frames 96 ... 110
    };
    const std::vector<uint8_t> running = {0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x08, 0x08,
                                          0x08, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01};
    const rhythm_case cases[] = {
        {96, running},
        // Requested at 100: phase 1 of frame 100 gives nothing, Start follows at 102.
        {100, {0, 0, 0, 0, 0x00, 0x00, 0x08, 0x08, 0x08, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01}},
    };
    for (const rhythm_case& c : cases) {
        std::string why;
        ASSERT_TRUE(load_skip_fixture(&why)) << why;
        host_config.skip_at_frame = c.request_at;
        testing::internal::CaptureStderr();
        ASSERT_NO_FATAL_FAILURE(run_to_frame(95));
        for (int64_t f = 96; f <= 110; f++) {
            ASSERT_NO_FATAL_FAILURE(run_to_frame(f));
            EXPECT_EQ(pad_state, c.from_96_to_110[f - 96]) << "request at " << c.request_at << ", frame " << f;
            EXPECT_EQ(quick_skip_active, f >= c.request_at) << "frame " << f;
        }
        ASSERT_NO_FATAL_FAILURE(run_to_frame(111));
        EXPECT_EQ(cpu_ram[fixture_pad_seen], 0x01) << "the game read frame 110's byte";
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST_F(QuickSkipHeadless, HeldButtonKeepsTheSkipAndANewPressAfterTheFirstFrameStopsIt) {
    // The script holds B from frame 1, adds A at the skip's first frame (not a stop: the skip
    // begins there), lets go of A, and presses A again in frame 205.
    play({{1, 0x02}, {200, 0x03}, {202, 0x02}, {205, 0x03}});
    host_config.skip_at_frame = 200;
    testing::internal::CaptureStderr();
    ASSERT_NO_FATAL_FAILURE(run_to_frame(204));
    EXPECT_TRUE(quick_skip_active);
    EXPECT_EQ(pad_state, 0x01) << "frame 204: A from the rhythm, not the player's B";
    ASSERT_NO_FATAL_FAILURE(run_to_frame(205));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(quick_skip_active);
    EXPECT_EQ(pad_state, 0x03) << "the frame that stops the skip gets the player's byte";
    EXPECT_EQ(err, "quick skip: 200 -> 205\n");
}

TEST_F(QuickSkipHeadless, NewPressOnTheFrameAfterTheStartStops) {
    play({{1, 0x02}, {301, 0x82}});
    host_config.skip_at_frame = 300;
    testing::internal::CaptureStderr();
    ASSERT_NO_FATAL_FAILURE(run_to_frame(301));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "quick skip: 300 -> 301\n");
    EXPECT_EQ(pad_state, 0x82);
}

TEST_F(QuickSkipHeadless, StopMarkersEndTheSkipAndDialogWaitDoesNot) {
    struct marker_case {
        uint8_t marker;
        const char* expected;  // standard error once the marker was reached in frame 700
    };
    const marker_case cases[] = {
        {reach_map, "quick skip: 500 -> 700\n"},
        {reach_gameplay, "quick skip: 500 -> 700\n"},
        {reach_dialog_wait, ""},
    };
    for (const marker_case& c : cases) {
        std::string why;
        ASSERT_TRUE(load_skip_fixture(&why)) << why;
        host_config.skip_at_frame = 500;
        testing::internal::CaptureStderr();
        ASSERT_NO_FATAL_FAILURE(run_to_frame(699));
        reach(c.marker);  // reached in the frame that ends at 700
        ASSERT_NO_FATAL_FAILURE(run_to_frame(720));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected) << (int)c.marker;
        EXPECT_EQ(quick_skip_active, *c.expected == 0) << (int)c.marker;
    }
}

TEST_F(QuickSkipHeadless, SkipWithoutAStopMarkerEndsAfter6000Frames) {
    host_config.skip_at_frame = 1000;
    testing::internal::CaptureStderr();
    ASSERT_NO_FATAL_FAILURE(run_to_frame(7000));
    EXPECT_TRUE(quick_skip_active);
    ASSERT_NO_FATAL_FAILURE(run_to_frame(7001));
    EXPECT_FALSE(quick_skip_active);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "quick skip: 1000 -> 7001\n");
}

TEST_F(QuickSkipHeadless, RequestsOnAStopMarkerFrameAndWhileRunning) {
    play({{1, 0x80}});  // Right held throughout
    testing::internal::CaptureStderr();

    // Idle, on the map: nothing starts and the game keeps the player's byte.
    ASSERT_NO_FATAL_FAILURE(run_to_frame(49));
    reach(reach_map);
    host_config.skip_at_frame = 60;
    ASSERT_NO_FATAL_FAILURE(run_to_frame(60));
    EXPECT_FALSE(quick_skip_active);
    EXPECT_EQ(pad_state, 0x80);

    // A request is taken by the next frame's step. Running, then asked again where the map is
    // reached: the skip ends.
    reach(reach_nothing);
    quick_skip_request = true;
    ASSERT_NO_FATAL_FAILURE(run_to_frame(70));
    EXPECT_TRUE(quick_skip_active);
    EXPECT_EQ(quick_skip_start_frame, 61);
    reach(reach_map);
    quick_skip_request = true;
    ASSERT_NO_FATAL_FAILURE(run_to_frame(71));
    EXPECT_FALSE(quick_skip_active);
    EXPECT_EQ(pad_state, 0x80);

    // Running, asked again elsewhere: the second request stops it instead of starting over.
    reach(reach_nothing);
    ASSERT_NO_FATAL_FAILURE(run_to_frame(72));
    quick_skip_request = true;
    ASSERT_NO_FATAL_FAILURE(run_to_frame(90));
    EXPECT_TRUE(quick_skip_active);
    quick_skip_request = true;
    ASSERT_NO_FATAL_FAILURE(run_to_frame(91));
    EXPECT_FALSE(quick_skip_active);
    EXPECT_EQ(pad_state, 0x80) << "the player's byte again";
    // A third starts a new skip, whose limit counts from its own start.
    quick_skip_request = true;
    ASSERT_NO_FATAL_FAILURE(run_to_frame(6092));
    EXPECT_TRUE(quick_skip_active);
    ASSERT_NO_FATAL_FAILURE(run_to_frame(6093));
    EXPECT_FALSE(quick_skip_active);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quick skip: 61 -> 71\nquick skip: 73 -> 91\nquick skip: 92 -> 6093\n");
}

TEST_F(QuickSkipHeadless, StateLoadEndsARunningSkip) {
    const std::string path = frontend_temp_path("skip_load.sav");
    ASSERT_NO_FATAL_FAILURE(run_to_frame(100));
    char error[256] = "";
    ASSERT_TRUE(save_state_write(path.c_str(), error, sizeof error)) << error;
    host_config.skip_at_frame = 200;
    ASSERT_NO_FATAL_FAILURE(run_to_frame(300));
    ASSERT_TRUE(quick_skip_active);

    // Back to frame 100, before the skip's start frame: without ending the skip there, new presses
    // could not stop it and its limit would be 200 frames further away.
    testing::internal::CaptureStderr();
    std::snprintf(pending_state_path, sizeof pending_state_path, "%s", path.c_str());
    post_deferred_call(load_state_callback, 0);
    play({{105, 0x40}});
    ASSERT_NO_FATAL_FAILURE(run_to_frame(110));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(quick_skip_active);
    EXPECT_EQ(pad_state, 0x40) << "the player's byte reaches the game";
    EXPECT_EQ(err, "Loaded slot 1\n");
    std::remove(path.c_str());

    // A failed load changes nothing, the skip included.
    host_config.skip_at_frame = 120;
    ASSERT_NO_FATAL_FAILURE(run_to_frame(130));
    testing::internal::CaptureStderr();
    std::snprintf(pending_state_path, sizeof pending_state_path, "%s", path.c_str());
    post_deferred_call(load_state_callback, 0);
    ASSERT_NO_FATAL_FAILURE(run_to_frame(140));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Can't load slot 1: "), std::string::npos);
    EXPECT_TRUE(quick_skip_active);
}

namespace {

class QuickSkipWindow : public frontend_window_test {
  protected:
    void SetUp() override {
        OPEN_WINDOW_OR_SKIP(256, 240, SDL_INIT_GAMEPAD);
        std::string why;
        if (!load_skip_fixture(&why)) GTEST_SKIP() << "fixture missing: " << why;
        frontend_context.frame_period_ns = 1000;  // the pace is not what these tests are about
        ASSERT_NO_FATAL_FAILURE(run_to_frame(20));
        pump_events(20);  // whatever the window system sent at start
    }
    void TearDown() override {
        quick_skip_cancel();
        hooks_set_active(true);
        frontend_window_test::TearDown();
        frontend_reset_globals();
    }
    static void push_key(SDL_Scancode key) {
        SDL_Event e = {};
        e.type = SDL_EVENT_KEY_DOWN;
        e.key.scancode = key;
        e.key.down = true;
        ASSERT_TRUE(SDL_PushEvent(&e)) << SDL_GetError();
    }
    static void push_type(SDL_EventType type) {
        SDL_Event e = {};
        e.type = type;
        ASSERT_TRUE(SDL_PushEvent(&e)) << SDL_GetError();
    }
    static void push_right_shoulder() {
        SDL_Event e = {};
        e.type = SDL_EVENT_GAMEPAD_BUTTON_DOWN;
        e.gbutton.button = SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER;
        e.gbutton.down = true;
        ASSERT_TRUE(SDL_PushEvent(&e)) << SDL_GetError();
    }
};

}  // namespace

TEST_F(QuickSkipWindow, TabAndRightShoulderRequestASkipOnlyWithTheSettingOn) {
    struct request_case {
        const char* what;
        bool setting;
        bool shoulder;
        bool starts;
    };
    const request_case cases[] = {
        {"Tab", true, false, true},
        {"right shoulder", true, true, true},
        {"Tab, setting off", false, false, false},
        {"right shoulder, setting off", false, true, false},
    };
    int64_t f = 20;
    for (const request_case& c : cases) {
        quick_skip_cancel();
        settings.quick_skip = c.setting;
        if (c.shoulder)
            ASSERT_NO_FATAL_FAILURE(push_right_shoulder());
        else
            ASSERT_NO_FATAL_FAILURE(push_key(SDL_SCANCODE_TAB));
        testing::internal::CaptureStderr();
        ASSERT_NO_FATAL_FAILURE(run_to_frame(++f));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(quick_skip_active, c.starts) << c.what;
        EXPECT_EQ(quick_skip_start_frame == f, c.starts) << c.what;
        EXPECT_EQ(err, c.starts ? "Skipping... (press any button to stop)\n" : "") << c.what;
    }
}

TEST_F(QuickSkipWindow, MessagesOfASkipAndOfARequestWhereThereIsNothingToSkip) {
    play({{1, 0x10}});  // Up held throughout
    settings.quick_skip = true;

    testing::internal::CaptureStderr();
    reach(reach_gameplay);
    ASSERT_NO_FATAL_FAILURE(run_to_frame(30));
    ASSERT_NO_FATAL_FAILURE(push_key(SDL_SCANCODE_TAB));
    ASSERT_NO_FATAL_FAILURE(run_to_frame(31));
    EXPECT_FALSE(quick_skip_active);
    EXPECT_EQ(pad_state, 0x10) << "the game keeps the player's byte";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Nothing to skip here\n");

    testing::internal::CaptureStderr();
    reach(reach_nothing);
    ASSERT_NO_FATAL_FAILURE(run_to_frame(32));
    ASSERT_NO_FATAL_FAILURE(push_key(SDL_SCANCODE_TAB));
    ASSERT_NO_FATAL_FAILURE(run_to_frame(40));
    EXPECT_TRUE(quick_skip_active);
    reach(reach_map);
    ASSERT_NO_FATAL_FAILURE(run_to_frame(41));
    EXPECT_FALSE(quick_skip_active);
    EXPECT_EQ(pad_state, 0x10);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Skipping... (press any button to stop)\nSkipped\n");
}

TEST_F(QuickSkipWindow, OpeningTheMenuEndsTheSkipAndTabWaitsUntilItIsClosed) {
    const std::string data_home = frontend_temp_path("skip_menu");
    std::filesystem::create_directories(data_home);
    ASSERT_FALSE(frontend_use_data_home(data_home).empty());
    ASSERT_TRUE(menu_init(frontend_context.window, frontend_context.renderer));
    settings.pause_on_focus_loss = false;  // other tests' windows take the focus now and then
    settings.quick_skip = true;
    ASSERT_NO_FATAL_FAILURE(push_key(SDL_SCANCODE_TAB));
    ASSERT_NO_FATAL_FAILURE(run_to_frame(21));
    ASSERT_TRUE(quick_skip_active);
    EXPECT_STREQ(toast_text, "Skipping... (press any button to stop)");

    // Escape during the skip: the frame holds the game under the menu instead of racing on with
    // synthetic presses. (The system's quit lets the held frame return to the test.)
    testing::internal::CaptureStderr();
    ASSERT_NO_FATAL_FAILURE(push_key(SDL_SCANCODE_ESCAPE));
    ASSERT_NO_FATAL_FAILURE(push_type(SDL_EVENT_QUIT));
    ASSERT_NO_FATAL_FAILURE(run_to_frame(22));
    EXPECT_TRUE(menu_is_open());
    EXPECT_FALSE(quick_skip_active);
    EXPECT_EQ(pad_state, 0) << "the game gets nothing while the menu is open";

    // Tab with the menu open asks for nothing, then or after the menu closes.
    ASSERT_NO_FATAL_FAILURE(push_key(SDL_SCANCODE_TAB));
    ASSERT_NO_FATAL_FAILURE(push_type(SDL_EVENT_QUIT));
    ASSERT_NO_FATAL_FAILURE(run_to_frame(23));
    menu_toggle();
    ASSERT_FALSE(menu_is_open());
    ASSERT_NO_FATAL_FAILURE(run_to_frame(25));
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(quick_skip_active);
    EXPECT_FALSE(quick_skip_request);

    menu_shutdown();
    frontend_forget_data_folder();
    settings_path[0] = 0;
    std::filesystem::remove_all(data_home);
}

// A ROM without the game's screens has nothing to skip to: Tab says so and starts nothing, and
// the menu offers no Quick skip. With them, a second Tab or shoulder press stops a running skip.
TEST_F(QuickSkipWindow, OnlyWhereTheGamesScreensAreKnownAndASecondPressStops) {
    settings.quick_skip = true;
    hooks_set_active(false);
    testing::internal::CaptureStderr();
    ASSERT_NO_FATAL_FAILURE(push_key(SDL_SCANCODE_TAB));
    ASSERT_NO_FATAL_FAILURE(run_to_frame(30));
    EXPECT_FALSE(quick_skip_available());
    EXPECT_FALSE(quick_skip_active);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quick skip needs the supported ROM version (Europe)\n");
    hooks_set_active(true);
    ASSERT_TRUE(quick_skip_available());

    for (bool shoulder : {false, true}) {
        SCOPED_TRACE(shoulder ? "right shoulder" : "Tab");
        testing::internal::CaptureStderr();
        ASSERT_NO_FATAL_FAILURE(push_key(SDL_SCANCODE_TAB));
        const int64_t start = (int64_t)ppu_frame_count() + 1;
        ASSERT_NO_FATAL_FAILURE(run_to_frame(start + 10));
        EXPECT_TRUE(quick_skip_active);
        if (shoulder)
            ASSERT_NO_FATAL_FAILURE(push_right_shoulder());
        else
            ASSERT_NO_FATAL_FAILURE(push_key(SDL_SCANCODE_TAB));
        ASSERT_NO_FATAL_FAILURE(run_to_frame(start + 11));
        EXPECT_FALSE(quick_skip_active);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Skipping... (press any button to stop)\nSkipped\n");
    }
}
