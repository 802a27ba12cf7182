// The frame host with a real window: pacing against the absolute deadline, lateness, and input.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "frontend/audio.h"
#include "frontend/latency.h"
#include "frontend_test_util.h"
#include "ppu/ppu.h"

using FrontendHost = frontend_window_test;

TEST_F(FrontendHost, SixHundredFramesTakeSixHundredPeriods) {
    OPEN_WINDOW_OR_SKIP(512, 480);
    SDL_AudioSpec format = {SDL_AUDIO_S16LE, 1, 48000};
    frontend_context.audio_stream = SDL_CreateAudioStream(&format, &format);  // a stream nobody plays: fills up
    const uint64_t period = 16639267;
    frontend_context.frame_period_ns = period;
    host_run_frame(0);  // the first present sets up the renderer's pipeline: not part of the pace
    uint64_t start = SDL_GetTicksNS();
    frontend_context.next_frame_deadline_ns = start + period;
    std::vector<uint64_t> ends;
    for (int64_t f = 1; f <= 600; f++) {
        host_run_frame(f);
        ends.push_back(SDL_GetTicksNS());
    }
    uint64_t elapsed = ends.back() - start;
    SDL_DestroyAudioStream(frontend_context.audio_stream);
    frontend_context.audio_stream = nullptr;

    // Each frame ends at its deadline, so the typical gap between frames is one period.
    std::vector<uint64_t> gaps;
    for (size_t i = 1; i < ends.size(); i++) gaps.push_back(ends[i] - ends[i - 1]);
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    EXPECT_NEAR((double)gaps[gaps.size() / 2], (double)period, period * 0.01);

    // A frame that a busy machine made late moves the schedule on by its lateness (no catch-up
    // burst); that time is all the run may lose.
    uint64_t lost = frontend_context.next_frame_deadline_ns - (start + 601 * period);
    EXPECT_NEAR((double)elapsed, 600.0 * period + lost, 600.0 * period * 0.01) << "lost " << lost;
    if (lost == 0)
        EXPECT_NEAR((double)elapsed, 600.0 * period, 600.0 * period * 0.01);
    else
        std::printf("note: late frames on a busy machine moved the schedule by %.1f ms\n", lost / 1e6);
}

TEST_F(FrontendHost, DeadlineAheadIsWaitedForAndAdvancedByExactlyOnePeriod) {
    OPEN_WINDOW_OR_SKIP(256, 240);
    // Pacing only: the first present sets up the renderer's pipeline (and of the built-in backdrop
    // would also decode its image), which on a busy machine can take longer than the wait ahead; the
    // frame under test is the second.
    settings.bezel = backdrop_black_bars;
    frontend_context.next_frame_deadline_ns = 0;
    host_run_frame(0);
    uint64_t deadline = SDL_GetTicksNS() + 200000000;
    frontend_context.next_frame_deadline_ns = deadline;
    host_run_frame(1);
    // The buttons are read late: the wait ends the safety margin before the deadline, and the
    // next frame runs in that margin.
    const uint64_t margin = latency_margin_ns();
    EXPECT_GE(SDL_GetTicksNS() + margin, deadline);
    EXPECT_LE(margin, frontend_context.frame_period_ns / 3);
    EXPECT_EQ(frontend_context.next_frame_deadline_ns, deadline + frontend_context.frame_period_ns);
}

// What VSync at a display's refresh rate means for the pacing: the display paces only within 1%
// of the game's rate (the next frame then comes one refresh after the present), the in-between
// picture needs two refreshes a frame, and an early answer needs a present that does not block.
TEST(FrontendPacing, VsyncPlanFollowsTheDisplaysRefreshRate) {
    const double ntsc = 60.0988, pal = 50.007;
    struct plan_case_t {
        bool vsync;
        double refresh_hz, game_hz;
        bool paces, in_between, early_answer;
    };
    const plan_case_t cases[] = {
        {false, 60.0, ntsc, false, true, true},  {false, 0.0, ntsc, false, true, true},
        {true, 60.0, ntsc, true, false, false},  {true, 59.5, ntsc, true, false, false},
        {true, 59.4, ntsc, false, false, false}, {true, 60.6, ntsc, true, false, false},
        {true, 60.8, ntsc, false, false, false}, {true, 144.0, ntsc, false, true, false},
        {true, 120.0, ntsc, false, true, false}, {true, 0.0, ntsc, false, false, false},
        {true, 60.0, pal, false, false, false},  {true, 50.0, pal, true, false, false},
        {true, 100.0, pal, false, true, false},
    };
    const uint64_t done = 5000000000ull, deadline = 5010000000ull;
    for (const plan_case_t& c : cases) {
        SCOPED_TRACE(testing::Message() << "vsync " << c.vsync << ", display " << c.refresh_hz << " Hz, game "
                                        << c.game_hz << " Hz");
        const latency_vsync_plan_t p = latency_vsync_plan(c.vsync, c.refresh_hz, c.game_hz);
        EXPECT_EQ(p.display_paces, c.paces);
        EXPECT_EQ(p.in_between, c.in_between);
        EXPECT_EQ(p.early_answer, c.early_answer);
        EXPECT_EQ(p.refresh_ns, c.refresh_hz > 0 ? (uint64_t)(1e9 / c.refresh_hz) : 0u);
        const uint64_t next = latency_deadline_after_present(p, done, deadline);
        EXPECT_EQ(next, c.paces ? done + p.refresh_ns : deadline);
    }
}

// With VSync on and a display at the game's rate, the present's wait for the refresh paces the
// frames, with the buttons read at once or late. Xvfb reports no rate: the test gives it 60 Hz,
// and its presents with VSync come about 60 times a second.
TEST_F(FrontendHost, VsyncAtTheGamesRateLetsThePresentPaceTheFrames) {
    OPEN_WINDOW_OR_SKIP(256, 240);
    settings.bezel = backdrop_black_bars;
    settings.vsync = true;
    const double refresh_ns = 1e9 / 60.0;
    for (bool late : {false, true}) {
        SCOPED_TRACE(late ? "late input" : "input read at once");
        settings.late_input = late;
        latency_set_refresh_override(60.0);
        frontend_context.next_frame_deadline_ns = 0;
        host_run_frame(0);  // applies VSync and sets up the renderer
        ASSERT_TRUE(latency_display_paces());
        EXPECT_FALSE(latency_early_answer()) << "the present blocks: no early answer";
        host_run_frame(1);
        const uint64_t start = SDL_GetTicksNS();
        const int frames = 120;
        for (int64_t f = 2; f < 2 + frames; f++) host_run_frame(f);
        const double each = (double)(SDL_GetTicksNS() - start) / frames;
        std::printf("note: VSync at 60 Hz, %s: a frame every %.2f ms\n", late ? "late input" : "input at once",
                    each / 1e6);
        // Not run flat out, and not held to two refreshes a frame.
        EXPECT_GT(each, refresh_ns * 0.9);
        EXPECT_LT(each, refresh_ns * 1.5);
    }
    latency_set_refresh_override(0);
    settings.vsync = false;
    host_run_frame(200);
}

// A button pressed during the late read's wait is answered at once: the frame host returns and
// the next frame runs with it, but never before the previous frame's deadline, and the deadlines
// stay where they were.
TEST_F(FrontendHost, PressDuringTheWaitEndsItAndKeepsTheDeadlines) {
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    OPEN_WINDOW_OR_SKIP(256, 240, SDL_INIT_GAMEPAD);
    settings.late_input = true;
    settings.bezel = backdrop_black_bars;
    const SDL_JoystickID pad = frontend_attach_test_pad();
    ASSERT_NE(pad, 0u) << SDL_GetError();
    SDL_Joystick* stick = SDL_OpenJoystick(pad);
    ASSERT_NE(stick, nullptr) << SDL_GetError();
    frontend_context.next_frame_deadline_ns = 0;
    host_run_frame(0);  // opens the pad and sets up the renderer
    const uint64_t ms = 1000000;
    frontend_context.frame_period_ns = 300 * ms;
    struct wait_case_t {
        const char* name;
        uint64_t deadline_ms, press_ms;  // after the frame host is called
        uint64_t earliest_ms;            // when it may return at the earliest
    };
    const wait_case_t cases[] = {
        {"a press halfway through the wait", 300, 60, 60},
        {"a press before the previous frame's deadline", 400, 30, 100},
    };
    for (const wait_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        SDL_SetJoystickVirtualButton(stick, SDL_GAMEPAD_BUTTON_SOUTH, false);
        frontend_context.next_frame_deadline_ns = 0;
        host_run_frame(1);  // the release is read
        ASSERT_EQ(held_buttons & pad_a, 0);
        const uint64_t start = SDL_GetTicksNS();
        const uint64_t deadline = start + c.deadline_ms * ms;
        frontend_context.next_frame_deadline_ns = deadline;
        std::atomic<uint64_t> pressed_at{0};
        std::thread presser([&] {
            SDL_DelayNS(c.press_ms * ms);
            SDL_SetJoystickVirtualButton(stick, SDL_GAMEPAD_BUTTON_SOUTH, true);
            pressed_at = SDL_GetTicksNS() - start;
        });
        host_run_frame(2);
        const uint64_t returned = SDL_GetTicksNS() - start;
        presser.join();
        EXPECT_NE(pad_state & pad_a, 0) << "the press drives the next frame";
        const uint64_t answer = std::max<uint64_t>(pressed_at, c.earliest_ms * ms);
        EXPECT_GE(returned, c.earliest_ms * ms);
        // A loaded machine can hold the pressing thread back past the wait (its margin is at most
        // a third of the period); a press well inside it is answered within a few milliseconds.
        if (answer + 40 * ms < (c.deadline_ms - 100) * ms)
            EXPECT_LT(returned, answer + 40 * ms) << "the wait went on after the press at " << pressed_at / 1e6 << " ms";
        else
            std::printf("note: the press came at %.1f ms, too late in the wait to judge\n", pressed_at / 1e6);
        EXPECT_EQ(frontend_context.next_frame_deadline_ns, deadline + frontend_context.frame_period_ns);
    }
    SDL_CloseJoystick(stick);
    SDL_DetachVirtualJoystick(pad);
}

TEST_F(FrontendHost, LateFrameRestartsTheScheduleFromNow) {
    OPEN_WINDOW_OR_SKIP(256, 240);
    // The clock counts from SDL's start: let it pass 200 ms so that 150 ms late is representable.
    while (SDL_GetTicksNS() < 200000000) SDL_Delay(10);
    for (uint64_t late_ns : {50000000ull, 150000000ull, ~0ull}) {
        uint64_t before = SDL_GetTicksNS();
        frontend_context.next_frame_deadline_ns = late_ns == ~0ull ? 0 : before - late_ns;
        host_run_frame(1);
        uint64_t after = SDL_GetTicksNS();
        EXPECT_GE(frontend_context.next_frame_deadline_ns, before + frontend_context.frame_period_ns) << "late by " << late_ns;
        EXPECT_LE(frontend_context.next_frame_deadline_ns, after + frontend_context.frame_period_ns) << "late by " << late_ns;
    }
}

TEST_F(FrontendHost, ScriptDrivesTheControllerInWindowedMode) {
    OPEN_WINDOW_OR_SKIP(256, 240);
    std::vector<int64_t> frames = {1, 3};
    std::vector<uint8_t> buttons = {0x81, 0x00};
    host_config.scripted_input.frames = frames.data();
    host_config.scripted_input.buttons = buttons.data();
    host_config.scripted_input.count = 2;
    std::vector<uint8_t> seen;
    for (int64_t f = 1; f <= 3; f++) {
        frontend_context.next_frame_deadline_ns = 0;
        host_run_frame(f);
        seen.push_back(pad_state);
    }
    host_config.scripted_input = {};
    EXPECT_EQ(seen, (std::vector<uint8_t>{0x81, 0x81, 0x00}));
}

TEST_F(FrontendHost, EachFramePresentsTheFrameBuffer) {
    OPEN_WINDOW_OR_SKIP(256, 240);
    uint8_t* frame = ppu_frame_buffer();
    for (int i = 0; i < 256 * 240; i++) frame[i] = 0x2A;
    frontend_context.next_frame_deadline_ns = 0;
    host_run_frame(1);
    ASSERT_NE(video_game_texture(), nullptr);
    // Draw again without presenting and read the picture back.
    ASSERT_TRUE(video_draw());
    SDL_Surface* shot = SDL_RenderReadPixels(frontend_context.renderer, nullptr);
    ASSERT_NE(shot, nullptr) << SDL_GetError();
    uint8_t r, g, b;
    ASSERT_TRUE(SDL_ReadSurfacePixel(shot, shot->w / 2, shot->h / 2, &r, &g, &b, nullptr));
    EXPECT_EQ(0xFF000000u | r << 16 | g << 8 | b, video_palette[0x2A]);
    SDL_DestroySurface(shot);
}
