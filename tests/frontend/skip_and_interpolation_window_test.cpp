// Quick skip and frame interpolation in a real window on real games: a skip runs unpaced, silent
// (what SDL's disk audio driver wrote) and shows one frame in eight; with interpolation every
// emulated frame is presented twice, half a period apart, at the region's pace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "cart/cart.h"
#include "frontend/quick_skip.h"
#include "frontend_test_util.h"
#include "ppu/interpolate.h"
#include "ppu/ppu.h"
#include "runtime/runtime.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t ntsc_period = 16639267;

std::string roms_dir() {
    const char* dir = std::getenv("GLOAM_ROMS");
    return dir && *dir ? dir : GLOAM_ROMS_DIR;
}

void load_game(const std::string& rom) {
    std::string why;
    ASSERT_TRUE(frontend_load_rom(rom, &why)) << why;
    quick_skip_cancel();
    quick_skip_prev_input = 0;
}

void run_to_frame(int64_t last) {
    host_config.frame_limit = last;
    cpu_state.quit_requested = 0;
    run_machine();
    ASSERT_EQ(ppu_frame_count(), (uint64_t)last);
}

uint64_t median(std::vector<uint64_t> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

class SkipAndInterpolationWindow : public frontend_window_test {
  protected:
    void TearDown() override {
        if (frontend_context.audio_stream) SDL_DestroyAudioStream(frontend_context.audio_stream);
        frontend_context.audio_stream = nullptr;
        std::free(host_config.scripted_input.frames);
        std::free(host_config.scripted_input.buttons);
        host_config.scripted_input = {};
        quick_skip_cancel();
        frontend_window_test::TearDown();
        frontend_reset_globals();
    }
};

}  // namespace

TEST_F(SkipAndInterpolationWindow, SkipRunsUnpacedSilentAndPresentsEveryEighthFrame) {
    const std::string rom = roms_dir() + "/games/nes15/nes15-NTSC.nes";
    if (!fs::exists(rom)) GTEST_SKIP() << "missing test ROM " << rom;
    const std::string sound_file = frontend_temp_path("skip_audio.raw");
    SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "disk");
    SDL_SetHint("SDL_AUDIO_DISK_OUTPUT_FILE", sound_file.c_str());
    OPEN_WINDOW_OR_SKIP(256, 240, SDL_INIT_AUDIO);
    ASSERT_STREQ(SDL_GetCurrentAudioDriver(), "disk");
    const SDL_AudioSpec format = {SDL_AUDIO_S16LE, 1, 48000};
    frontend_context.audio_stream = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &format, nullptr, nullptr);
    ASSERT_NE(frontend_context.audio_stream, nullptr) << SDL_GetError();
    ASSERT_TRUE(SDL_ResumeAudioStreamDevice(frontend_context.audio_stream));
    SDL_AudioSpec device = {};
    ASSERT_TRUE(SDL_GetAudioDeviceFormat(SDL_GetAudioStreamDevice(frontend_context.audio_stream), &device, nullptr));
    const double device_bytes_per_second = device.freq * device.channels * SDL_AUDIO_BYTESIZE(device.format);

    ASSERT_NO_FATAL_FAILURE(load_game(rom));
    ASSERT_TRUE(diag_read_script((roms_dir() + "/games/play/nes15.txt").c_str(), &host_config.scripted_input));
    settings.quick_skip = true;
    frontend_context.frame_period_ns = ntsc_period;
    frontend_context.next_frame_deadline_ns = SDL_GetTicksNS() + ntsc_period;
    ASSERT_NO_FATAL_FAILURE(run_to_frame(150));  // the title, then the puzzle with its music

    // The script presses on later: it would end the skip, so the player lets go from here.
    host_config.scripted_input.count = host_config.scripted_input.cursor;
    SDL_Event tab = {};
    tab.type = SDL_EVENT_KEY_DOWN;
    tab.key.scancode = SDL_SCANCODE_TAB;
    tab.key.down = true;
    ASSERT_TRUE(SDL_PushEvent(&tab));
    // The buttons and keys are read late, after the frame is shown: the Tab starts the skip at the
    // end of frame 151.
    ASSERT_NO_FATAL_FAILURE(run_to_frame(151));
    ASSERT_TRUE(quick_skip_active);
    const uint64_t backlog = (uint64_t)SDL_GetAudioStreamQueued(frontend_context.audio_stream);
    const uint64_t sound_at_start = fs::file_size(sound_file);
    const uint64_t start = SDL_GetTicksNS();
    // Long enough for the device to play out the backlog and then some: at least 720 frames and a
    // second, within the skip's limit of 6000 frames.
    int64_t skipped = 0;
    std::vector<int64_t> shown;
    while (skipped < 5600 && (skipped < 720 || SDL_GetTicksNS() - start < 1000000000)) {
        const int64_t f = 151 + ++skipped;
        const uint64_t presents = video_presents.count;
        ASSERT_NO_FATAL_FAILURE(run_to_frame(f));
        ASSERT_TRUE(quick_skip_active) << "frame " << f;
        if (video_presents.count != presents) shown.push_back(f);
    }
    const double seconds = (SDL_GetTicksNS() - start) / 1e9;
    const uint64_t sound_at_end = fs::file_size(sound_file);
    EXPECT_EQ(SDL_GetAudioStreamQueued(frontend_context.audio_stream), 0);

    const double rate = skipped / seconds;
    std::printf("note: quick skip ran %.0f frames per second in a window\n", rate);
    EXPECT_GT(rate, 66.0) << "the skip is paced";
    ASSERT_FALSE(shown.empty());
    for (int64_t f : shown) EXPECT_EQ(f % 8, 0) << "frame " << f << " was presented";
    EXPECT_EQ(shown.size(), (size_t)((151 + skipped) / 8 - 151 / 8));

    // What the device played during the skip: the backlog queued before it (the stream's, upmixed
    // to the device, plus up to 100 ms in the device's own buffers), then silence.
    std::ifstream in(sound_file, std::ios::binary);
    std::vector<char> sound(sound_at_end);
    in.read(sound.data(), (std::streamsize)sound.size());
    const uint64_t silent_from = sound_at_start + backlog * device.channels * SDL_AUDIO_BYTESIZE(device.format) /
                                                      SDL_AUDIO_BYTESIZE(format.format) +
                                 (uint64_t)(0.1 * device_bytes_per_second);
    ASSERT_GT(sound_at_end, silent_from + (uint64_t)(0.1 * device_bytes_per_second)) << "the skip was too short to tell";
    EXPECT_TRUE(std::any_of(sound.begin(), sound.begin() + (long)sound_at_start, [](char c) { return c != 0; }))
        << "the game played no music before the skip";
    const auto loud = std::find_if(sound.begin() + (long)silent_from, sound.end(), [](char c) { return c != 0; });
    EXPECT_EQ(loud, sound.end()) << "sound at byte " << (loud - sound.begin()) << " of " << sound_at_end
                                 << ", silent from " << silent_from;
    SDL_DestroyAudioStream(frontend_context.audio_stream);
    frontend_context.audio_stream = nullptr;
    fs::remove(sound_file);
}

TEST_F(SkipAndInterpolationWindow, InterpolationPresentsTwicePerFrameAtTheDoubledRate) {
    const std::string rom = roms_dir() + "/games/thwaite.nes";
    if (!fs::exists(rom)) GTEST_SKIP() << "missing test ROM " << rom;
    OPEN_WINDOW_OR_SKIP(512, 480);
    ASSERT_NO_FATAL_FAILURE(load_game(rom));
    ASSERT_TRUE(diag_read_script((roms_dir() + "/games/play/thwaite.txt").c_str(), &host_config.scripted_input));
    frontend_context.frame_period_ns = 1000;  // on to the moving part of the game as fast as it goes
    ASSERT_NO_FATAL_FAILURE(run_to_frame(500));

    settings.frame_interp = true;
    frontend_context.frame_period_ns = ntsc_period;
    constexpr int64_t frames = 600;
    const uint64_t start = SDL_GetTicksNS();
    frontend_context.next_frame_deadline_ns = start + ntsc_period;
    // When the two presents of each frame began, against the frame's midpoint.
    std::vector<uint64_t> real_after_middle, in_between_before_middle;
    int64_t twice = 0, different = 0;
    for (int64_t f = 501; f <= 500 + frames; f++) {
        const uint64_t presents = video_presents.count;
        const uint64_t deadline = frontend_context.next_frame_deadline_ns;
        ASSERT_NO_FATAL_FAILURE(run_to_frame(f));
        twice += video_presents.count - presents == 2;
        const uint64_t middle = deadline - ntsc_period / 2;
        ASSERT_GE(video_presents.last_ns, middle) << "frame " << f << ": the real frame came early";
        real_after_middle.push_back(video_presents.last_ns - middle);
        // A busy machine can make a frame's in-between present late; typically it is well ahead.
        in_between_before_middle.push_back(middle > video_presents.previous_ns ? middle - video_presents.previous_ns : 0);
        different += std::memcmp(interp_frame, doubled_frame, sizeof interp_frame) != 0;
    }
    const uint64_t elapsed = SDL_GetTicksNS() - start;
    EXPECT_EQ(twice, frames);
    EXPECT_GT(different, frames / 2) << "the in-between frames show no motion";

    // Late frames on a busy machine move the schedule on; that is all the run may lose.
    const uint64_t lost = frontend_context.next_frame_deadline_ns - (start + (frames + 1) * ntsc_period);
    EXPECT_NEAR((double)elapsed, frames * (double)ntsc_period + lost, frames * ntsc_period * 0.01) << "lost " << lost;
    if (lost > frames * ntsc_period / 100) {
        // Frames that ran late say nothing about where in the period their presents fall.
        std::printf("note: late frames moved the schedule by %.1f ms; present times not judged\n", lost / 1e6);
        return;
    }
    EXPECT_LT(median(real_after_middle), ntsc_period / 4) << "the real frame is not shown at the frame's middle";
    EXPECT_GT(median(in_between_before_middle), ntsc_period / 4) << "the in-between frame is not shown first";
}

// With the two recorded frames alike, the in-between picture and the real one look the same on
// screen under every filter: same texture size, same place, same pixels.
TEST_F(SkipAndInterpolationWindow, InBetweenAndRealFrameLineUpUnderEveryFilter) {
    const std::string rom = roms_dir() + "/games/thwaite.nes";
    if (!fs::exists(rom)) GTEST_SKIP() << "missing test ROM " << rom;
    OPEN_WINDOW_OR_SKIP(640, 400);
    settings.bezel = backdrop_black_bars;  // the bars beside the picture must stay black
    ASSERT_NO_FATAL_FAILURE(load_game(rom));
    frontend_context.frame_period_ns = 1000;
    ASSERT_NO_FATAL_FAILURE(run_to_frame(60));  // the title screen
    // The machine stops right after the frame's host call: video memory is as the frame left it.
    ppu_state_t& p = ppu_state;
    p.frame_records[1 - p.latest_record] = p.frame_records[p.latest_record];
    ASSERT_TRUE(ppu_interpolate_frame(interp_frame, 0.5f));
    const uint8_t* frame = ppu_frame_buffer();
    for (int y = 0; y < interp_height; y++)
        for (int x = 0; x < interp_width; x++) doubled_frame[y * interp_width + x] = frame[(y >> 1) * 256 + (x >> 1)];
    ASSERT_EQ(std::memcmp(interp_frame, doubled_frame, sizeof interp_frame), 0);

    for (int filter : {filter_none, filter_scale2x, filter_scale3x, filter_crt}) {
        settings.filter = filter;
        SDL_Surface* shown[2];
        const uint8_t* pictures[2] = {interp_frame, doubled_frame};
        for (int i = 0; i < 2; i++) {
            upload_frame(pictures[i], interp_width, interp_height);
            ASSERT_TRUE(video_draw());
            shown[i] = SDL_RenderReadPixels(frontend_context.renderer, nullptr);
            ASSERT_NE(shown[i], nullptr) << SDL_GetError();
        }
        EXPECT_EQ(std::memcmp(shown[0]->pixels, shown[1]->pixels, (size_t)shown[0]->pitch * shown[0]->h), 0)
            << "filter " << filter;
        // The 512 x 480 picture fills the same rectangle as the 256 x 240 one would.
        float tw, th;
        ASSERT_TRUE(SDL_GetTextureSize(video_game_texture(), &tw, &th));
        int ow, oh;
        video_output_size(filter, interp_width, interp_height, &ow, &oh);
        EXPECT_EQ((int)tw, ow);
        uint8_t r, g, b;
        const video_rect_t rect = video_picture_rect(640, 400, false);
        ASSERT_TRUE(SDL_ReadSurfacePixel(shown[0], (int)rect.x - 1, 200, &r, &g, &b, nullptr));
        EXPECT_EQ(r | g | b, 0) << "filter " << filter << ": the backdrop beside the picture";
        for (SDL_Surface* s : shown) SDL_DestroySurface(s);
    }
}

TEST_F(SkipAndInterpolationWindow, FewerThanTwoRecordedFramesShowTheRealFrameAloneAtOnce) {
    OPEN_WINDOW_OR_SKIP(256, 240);
    settings.frame_interp = true;
    for (uint64_t recorded : {0ull, 1ull}) {
        ppu_reset();
        ppu_state.records_count = recorded;  // as after a reset, or a state saved in its first frame
        const uint64_t presents = video_presents.count;
        const uint64_t start = SDL_GetTicksNS();
        frontend_context.next_frame_deadline_ns = start + ntsc_period;
        host_run_frame(1);
        EXPECT_EQ(video_presents.count - presents, 1u) << recorded;
        EXPECT_LT(video_presents.last_ns, start + ntsc_period / 2) << recorded << ": waited for the middle";
        float w, h;
        ASSERT_TRUE(SDL_GetTextureSize(video_game_texture(), &w, &h));
        EXPECT_EQ((int)w, 256) << recorded;
        EXPECT_EQ((int)h, 240) << recorded;
    }
}
