// Rewind in a real window: R held on the X server's keyboard takes the game back one frame per
// frame shown, each picture the one played there before and the sound handed to the audio stream
// the earlier sound reversed; letting go plays on from there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "frontend/diagnostics.h"
#include "frontend/quick_skip.h"
#include "frontend/rewind_host.h"
#include "frontend_test_util.h"
#include "ppu/ppu.h"
#include "savestate/rewind.h"
#include "test_files.h"
#include "xtest_keys.h"

namespace {

struct frame_record_t {
    std::vector<uint8_t> picture;
    std::vector<int16_t> sound;
};

class RewindWindow : public frontend_window_test {
  protected:
    std::map<int64_t, frame_record_t> seen;

    void TearDown() override {
        std::string ignored;
        xtest_set_key(getpid(), "r", false, &ignored);
        if (frontend_context.audio_stream) SDL_DestroyAudioStream(frontend_context.audio_stream);
        frontend_context.audio_stream = nullptr;
        std::free(host_config.scripted_input.frames);
        std::free(host_config.scripted_input.buttons);
        host_config.scripted_input = {};
        rewind_host_shutdown();
        frontend_window_test::TearDown();
    }

    std::vector<int16_t> take_sound() {
        std::vector<int16_t> s(SDL_GetAudioStreamAvailable(frontend_context.audio_stream) / 2);
        if (!s.empty()) SDL_GetAudioStreamData(frontend_context.audio_stream, s.data(), (int)(s.size() * 2));
        return s;
    }

    // One frame through the windowed frame host; what it showed and queued is kept by frame.
    int64_t frame() {
        host_stop_requested = 1;  // the run ends with the first frame, wherever that is
        cpu_state.quit_requested = 0;
        frontend_context.next_frame_deadline_ns = 0;
        run_machine();
        host_stop_requested = 0;
        const int64_t f = rewind_shown_frame;
        seen[f] = {std::vector<uint8_t>(ppu_frame_buffer(), ppu_frame_buffer() + 256 * 240), take_sound()};
        return f;
    }
};

// Normalised correlation of two equally long signals.
double correlation(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
    double ma = 0, mb = 0;
    for (size_t i = 0; i < a.size(); i++) ma += a[i], mb += b[i];
    ma /= (double)a.size(), mb /= (double)b.size();
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < a.size(); i++) {
        ab += (a[i] - ma) * (b[i] - mb);
        aa += (a[i] - ma) * (a[i] - ma);
        bb += (b[i] - mb) * (b[i] - mb);
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

TEST_F(RewindWindow, HeldRGoesBackFrameByFrameWithTheSoundReversedAndLettingGoPlaysOn) {
    const std::string rom = frontend_game_path();
    SKIP_IF_MISSING(rom);
    OPEN_WINDOW_OR_SKIP(512, 480);
    SDL_ShowWindow(frontend_context.window);
    frontend_load_game(rom);
    quick_skip_cancel();
    ASSERT_TRUE(diag_read_script(rom_path("games/play/thwaite.txt").c_str(), &host_config.scripted_input));
    settings.volume = 100;
    settings.fullscreen = false;
    SDL_AudioSpec format = {SDL_AUDIO_S16LE, 1, 48000};
    frontend_context.audio_stream = SDL_CreateAudioStream(&format, &format);
    ASSERT_NE(frontend_context.audio_stream, nullptr) << SDL_GetError();
    frontend_context.frame_period_ns = 1;  // unpaced

    // Play into the first dialogue, where music plays.
    while (frame() < 400) {
    }
    ASSERT_TRUE(rewind_on());
    const std::map<int64_t, frame_record_t> played = seen;

    // Hold R until the frame host sees it.
    std::string why;
    ASSERT_TRUE(xtest_set_key(getpid(), "r", true, &why)) << why;
    for (int i = 0; i < 600 && !rewind_active; i++) {
        SDL_Delay(2);
        frame();
    }
    ASSERT_TRUE(rewind_active) << "R held did not start a rewind";
    // The frame R was first seen on was played forwards; from the next on the game goes back.
    int64_t last = rewind_shown_frame;
    std::vector<int16_t> heard, expected, stream;
    for (int i = 0; i < 60; i++) {
        const int64_t f = frame();
        ASSERT_EQ(f, last - 1) << "not one frame back per frame shown";
        last = f;
        ASSERT_TRUE(seen[f].picture == played.at(f).picture) << "frame " << f << " is not the picture played there";
        // Each frame's sound goes out reversed; its first few samples are blended with the end of
        // the frame before, its last few held back for the frame after.
        const std::vector<int16_t>& out = seen[f].sound;
        const std::vector<int16_t> reversed(played.at(f).sound.rbegin(), played.at(f).sound.rend());
        for (size_t k = 64; k < std::min(out.size(), reversed.size()); k++) {
            heard.push_back(out[k]);
            expected.push_back(reversed[k]);
        }
        stream.insert(stream.end(), out.begin(), out.end());
    }
    ASSERT_GT(heard.size(), 60u * 600);
    EXPECT_GT(correlation(heard, expected), 0.95) << "the sound while rewinding is not the earlier sound reversed";
    // No clicks at the joins: no step between two samples larger than the game's own sound has.
    auto largest_step = [](const std::vector<int16_t>& v) {
        int step = 0;
        for (size_t k = 1; k < v.size(); k++) step = std::max(step, std::abs(v[k] - v[k - 1]));
        return step;
    };
    std::vector<int16_t> original;
    for (const auto& [f, r] : played) original.insert(original.end(), r.sound.begin(), r.sound.end());
    EXPECT_LE(largest_step(stream), largest_step(original) + 64);

    // Let go: play goes on from the frame reached, and the frames after it are gone from the history.
    ASSERT_TRUE(xtest_set_key(getpid(), "r", false, &why)) << why;
    for (int i = 0; i < 600 && rewind_active; i++) {
        SDL_Delay(2);
        frame();
    }
    ASSERT_FALSE(rewind_active);
    const int64_t resumed = rewind_shown_frame;
    EXPECT_LT(resumed, 400);
    EXPECT_EQ(frame(), resumed + 1);
    EXPECT_EQ(frame(), resumed + 2);
    EXPECT_EQ(rewind_newest_frame(), resumed + 2);
    // The same script input from there: the pictures are those of the first time through.
    EXPECT_TRUE(seen[resumed + 2].picture == played.at(resumed + 2).picture);
}

}  // namespace
