// Rewind in a real window: R held on the X server's keyboard takes the game back one frame per
// frame shown, each picture the one played there before; what SDL's disk audio driver writes while
// it goes back is the earlier sound reversed; letting go plays on from there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "frontend/diagnostics.h"
#include "frontend/quick_skip.h"
#include "frontend/rewind_host.h"
#include "frontend_test_util.h"
#include "ppu/ppu.h"
#include "savestate/rewind.h"
#include "ui/menu.h"
#include "test_files.h"
#include "xtest_keys.h"

namespace {

struct frame_record_t {
    std::vector<uint8_t> picture;
    std::vector<int16_t> sound;
};

// Late input or not: the frame host shows a frame after reading the input, or before.
class RewindWindow : public frontend_window_test, public testing::WithParamInterface<bool> {
  protected:
    std::map<int64_t, frame_record_t> seen;
    SDL_AudioStream* plain = nullptr;   // a stream of its own, read back frame by frame
    SDL_AudioStream* device = nullptr;  // the disk driver's device
    const std::string disk_file = frontend_temp_path("rewind_disk_audio.raw");

    void SetUp() override {
        // The disk driver writes what the device plays to a file, in real time.
        setenv("SDL_AUDIO_DRIVER", "disk", 1);
        setenv("SDL_AUDIO_DISK_OUTPUT_FILE", disk_file.c_str(), 1);
        std::remove(disk_file.c_str());
    }

    void TearDown() override {
        std::string ignored;
        xtest_set_key(getpid(), "r", false, &ignored);
        xtest_hold_keyboard(false);
        if (plain) SDL_DestroyAudioStream(plain);
        if (device) SDL_DestroyAudioStream(device);
        frontend_context.audio_stream = nullptr;
        unsetenv("SDL_AUDIO_DRIVER");
        unsetenv("SDL_AUDIO_DISK_OUTPUT_FILE");
        std::remove(disk_file.c_str());
        std::free(host_config.scripted_input.frames);
        std::free(host_config.scripted_input.buttons);
        host_config.scripted_input = {};
        rewind_host_shutdown();
        frontend_window_test::TearDown();
    }

    // What the frame host handed to the plain stream since the last call.
    std::vector<int16_t> take_sound() {
        if (frontend_context.audio_stream != plain) return {};
        std::vector<int16_t> s(SDL_GetAudioStreamAvailable(plain) / 2);
        if (!s.empty()) SDL_GetAudioStreamData(plain, s.data(), (int)(s.size() * 2));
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

// The first channel of what the disk driver wrote (16-bit samples), once it holds at least `wanted`
// samples after its first sound; empty when the file never grows that far.
std::vector<int16_t> read_disk_output(const std::string& path, int channels, size_t wanted) {
    std::vector<int16_t> left;
    for (int attempt = 0; attempt < 1000; attempt++) {
        std::ifstream in(path, std::ios::binary);
        const std::string raw((std::istreambuf_iterator<char>(in)), {});
        left.resize(raw.size() / (2 * (size_t)channels));
        for (size_t i = 0; i < left.size(); i++) memcpy(&left[i], raw.data() + 2 * (size_t)channels * i, 2);
        const auto first = std::find_if(left.begin(), left.end(), [](int16_t v) { return v != 0; });
        if (first != left.end() && (size_t)(left.end() - first) >= wanted) return left;
        SDL_Delay(10);
    }
    return {};
}

TEST_P(RewindWindow, HeldRGoesBackFrameByFrameWithTheSoundReversedAndLettingGoPlaysOn) {
    const std::string rom = frontend_game_path();
    SKIP_IF_MISSING(rom);
    OPEN_WINDOW_OR_SKIP(512, 480, SDL_INIT_AUDIO);
    SDL_ShowWindow(frontend_context.window);
    frontend_load_game(rom);
    quick_skip_cancel();
    ASSERT_TRUE(diag_read_script(rom_path("games/play/thwaite.txt").c_str(), &host_config.scripted_input));
    settings.volume = 100;
    settings.fullscreen = false;
    settings.late_input = GetParam();
    SDL_AudioSpec format = {SDL_AUDIO_S16LE, 1, 48000};
    plain = SDL_CreateAudioStream(&format, &format);
    ASSERT_NE(plain, nullptr) << SDL_GetError();
    frontend_context.audio_stream = plain;
    frontend_context.frame_period_ns = 1;  // unpaced

    // Play into the first dialogue, where music plays.
    while (frame() < 400) {
    }
    ASSERT_TRUE(rewind_on());
    const std::map<int64_t, frame_record_t> played = seen;

    // Hold R until the frame host sees it; no other test's key takes the focus meanwhile.
    xtest_hold_keyboard(true);
    std::string why;
    ASSERT_TRUE(xtest_set_key(getpid(), "r", true, &why)) << why;
    for (int i = 0; i < 600 && !rewind_active; i++) {
        SDL_Delay(2);
        frame();
    }
    ASSERT_TRUE(rewind_active) << "R held did not start a rewind";

    // From the next frame on the game goes back, and its sound goes to the disk driver's device,
    // as in the program. The frames are handed over as fast as the device plays them, with about
    // a fifth of a second queued, so that it seldom runs dry.
    device = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &format, nullptr, nullptr);
    if (!device) GTEST_SKIP() << "no disk audio device: " << SDL_GetError();
    SDL_AudioSpec device_format;
    ASSERT_TRUE(SDL_GetAudioDeviceFormat(SDL_GetAudioStreamDevice(device), &device_format, nullptr));
    ASSERT_TRUE(SDL_AUDIO_BITSIZE(device_format.format) == 16 && device_format.freq == 48000)
        << "the disk device plays " << SDL_AUDIO_BITSIZE(device_format.format) << "-bit at " << device_format.freq;
    frontend_context.audio_stream = device;
    int64_t last = rewind_shown_frame;
    std::vector<int64_t> rewound;
    for (int i = 0; i < 60; i++) {
        for (int wait = 0; i >= 10 && wait < 2000 && SDL_GetAudioStreamQueued(device) > 19200; wait++) SDL_Delay(1);
        // Another test's window may take the focus, and with it the key: give it back.
        SDL_PumpEvents();
        for (int k = 0; k < 3 && !rewind_button_held(); k++) {
            ASSERT_TRUE(xtest_set_key(getpid(), "r", true, &why)) << why;
            for (int wait = 0; wait < 200 && !rewind_button_held(); wait++) {
                SDL_Delay(5);
                SDL_PumpEvents();
            }
        }
        const int64_t f = frame();
        if (i == 9) SDL_ResumeAudioStreamDevice(device);
        ASSERT_EQ(f, last - 1) << "not one frame back per frame shown (step " << i << ", history "
                               << rewind_oldest_frame() << ".." << rewind_newest_frame() << ", R held "
                               << rewind_button_held() << ", menu " << menu_is_open() << ", skip "
                               << quick_skip_active << ")";
        last = f;
        rewound.push_back(f);
        ASSERT_TRUE(seen[f].picture == played.at(f).picture) << "frame " << f << " is not the picture played there";
    }
    for (int wait = 0; wait < 5000 && SDL_GetAudioStreamQueued(device) > 0; wait++) SDL_Delay(1);
    // The device goes on playing silence once the frames are played: the file is read once it
    // holds a fifth of a second more than they make.

    // Each frame's sound goes out reversed; its first few samples are blended with the end of the
    // frame before and its last few held back for the frame after, so each frame gives all but
    // those last few. The blended samples are left out of the comparison. A frame played again
    // may lack the few samples its first pass made before the frame ended (they belong to the
    // image's side of the capture), so each frame is found in the file a few samples from where
    // the one before it ended.
    constexpr size_t blend = 48, skip = 64;
    std::vector<std::vector<int16_t>> chunks;
    size_t total = 0;
    for (int64_t f : rewound) {
        const std::vector<int16_t>& sound = played.at(f).sound;
        ASSERT_GT(sound.size(), 4 * skip);
        chunks.emplace_back(sound.rbegin(), sound.rend() - blend);
        total += chunks.back().size();
    }
    const std::vector<int16_t> file = read_disk_output(disk_file, device_format.channels, total + 9600);
    ASSERT_FALSE(file.empty()) << "the disk driver did not write the rewound frames' sound to " << disk_file;

    // Where chunk `c` fits best within `reach` samples of `at`: the start in the file.
    auto fit = [&](const std::vector<int16_t>& c, int64_t at, int64_t reach, double* how_well) {
        *how_well = -1;
        int64_t best = at;
        for (int64_t start = std::max<int64_t>(0, at - reach); start <= at + reach; start++) {
            if (start + (int64_t)c.size() > (int64_t)file.size()) break;
            const std::vector<int16_t> a(file.begin() + start + skip, file.begin() + start + (int64_t)c.size() - skip);
            const std::vector<int16_t> b(c.begin() + skip, c.end() - skip);
            const double r = correlation(a, b);
            if (r > *how_well) *how_well = r, best = start;
        }
        return best;
    };
    // The first frame starts after the silence the device played before it, near the first sound.
    const int64_t silence = std::find_if(file.begin(), file.end(), [](int16_t x) { return x != 0; }) - file.begin();
    std::vector<int16_t> heard, expected;
    // On a loaded machine the device may run dry now and then and play silence between two
    // frames: a frame not found where the one before ended is looked for further on.
    double how_well;
    int64_t at = fit(chunks[0], silence, 400, &how_well);
    int step = 0;  // the largest step between two samples within the frames and across their joins
    std::string unmatched;  // frames whose reversed sound is not in the file
    for (size_t i = 0; i < chunks.size(); i++) {
        const std::vector<int16_t>& c = chunks[i];
        const int64_t ended = at;
        int64_t found = fit(c, at, 12, &how_well);
        // (From a little before: after a rest, frames of a few samples less each add up.)
        for (int64_t ahead = at - 200; how_well < 0.9 && ahead < at + 24000; ahead += 50) {
            double there;
            const int64_t maybe = fit(c, ahead, 25, &there);
            if (there > 0.9) found = maybe, how_well = there;
        }
        // A frame without a clear shape of its own (a rest in the music) stays where it should be.
        if (how_well > 0.5) at = found;
        const auto [low, high] = std::minmax_element(c.begin() + skip, c.end() - skip);
        if (*high - *low > 64 && how_well < 0.9) unmatched += " " + std::to_string(rewound[i]);
        for (size_t k = skip; k + skip < c.size() && at + (int64_t)k < (int64_t)file.size(); k++) {
            heard.push_back(file[(size_t)at + k]);
            expected.push_back(c[k]);
        }
        // Across the join too when the frame follows the one before in the file.
        const bool joined = i > 0 && std::abs(at - ended) <= 12;
        for (int64_t k = joined ? at : at + 1; k < at + (int64_t)c.size() && k < (int64_t)file.size(); k++)
            step = std::max(step, std::abs(file[(size_t)k] - file[(size_t)k - 1]));
        at += (int64_t)c.size();
    }
    EXPECT_GT(correlation(heard, expected), 0.95) << "what the device played while rewinding is not the earlier sound "
                                                      "reversed";
    EXPECT_EQ(unmatched, "") << "frames whose sound the device did not play reversed";
    // No clicks at the joins: no step between two samples larger than the game's own sound has.
    int original_step = 0;
    for (const auto& [f, r] : played)
        for (size_t k = 1; k < r.sound.size(); k++)
            original_step = std::max(original_step, std::abs(r.sound[k] - r.sound[k - 1]));
    EXPECT_LE(step, original_step + 64);

    // Let go: play goes on from the frame reached, and the frames after it are gone from the history.
    frontend_context.audio_stream = plain;
    ASSERT_TRUE(xtest_set_key(getpid(), "r", false, &why)) << why;
    for (int i = 0; i < 600 && rewind_active; i++) {
        SDL_Delay(2);
        frame();
    }
    ASSERT_FALSE(rewind_active);
    xtest_hold_keyboard(false);
    const int64_t resumed = rewind_shown_frame;
    EXPECT_LT(resumed, 400);
    EXPECT_EQ(frame(), resumed + 1);
    EXPECT_EQ(frame(), resumed + 2);
    EXPECT_EQ(rewind_newest_frame(), resumed + 2);
    // The same script input from there: the pictures are those of the first time through.
    EXPECT_TRUE(seen[resumed + 2].picture == played.at(resumed + 2).picture);
}

INSTANTIATE_TEST_SUITE_P(InputOrder, RewindWindow, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "LateInput" : "InputFirst"; });

}  // namespace
