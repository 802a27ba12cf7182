// Input latency in a real window under X: key presses and releases sent through the X server at
// random moments of the frame, the host latency the program measures (the event's timestamp to
// the present of the first frame run with it), with late input off and on and with a frame run
// ahead, and how many frames of a run-ahead run are presented late; that frames run again during
// the waits leave the real frames one run of the game; and the screenshot taken while frames run
// ahead. The machine running the tests is loaded by other builds, so the timing figures are
// reported, and only a gross failure of late input fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>
#include <vector>

#include "frontend/input.h"
#include "frontend/audio.h"
#include "frontend/diagnostics.h"
#include "frontend/latency.h"
#include "frontend/video.h"
#include "frontend_test_util.h"
#include "ppu/ppu.h"
#include "test_files.h"
#include "xtest_keys.h"

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct figures_t {
    size_t count;
    double mean_ms, median_ms, p95_ms;
};

// From the program's own figures (SDL's event stamps), or, with `sent`, from the moments the
// test sent each key event to the first present of a change after it.
figures_t figures(const std::vector<uint64_t>* sent = nullptr) {
    const latency_stats_t& l = latency_stats;
    const size_t n = (size_t)std::min<uint64_t>(l.count, sizeof l.samples_ns / sizeof l.samples_ns[0]);
    std::vector<double> ms;
    if (!sent) {
        for (size_t i = 0; i < n; i++) ms.push_back(l.samples_ns[i] / 1e6);
    } else {
        for (uint64_t t : *sent) {
            const uint64_t* end = l.shown_ns + n;
            const uint64_t* shown = std::lower_bound(l.shown_ns, end, t);
            if (shown != end && *shown - t < 100000000) ms.push_back((*shown - t) / 1e6);
        }
    }
    const size_t count = ms.size();
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double v : ms) sum += v;
    return {count, count ? sum / count : 0, count ? ms[count / 2] : 0,
            count ? ms[std::min(count - 1, count * 95 / 100)] : 0};
}

class LatencyWindow : public frontend_window_test {
  protected:
    // A shown window playing `rom`, given time to appear on the X server before keys go to it;
    // false without a display or renderer.
    bool show_fixture(const std::string& rom) {
        if (!open_window(512, 480) || !frontend_context.renderer) return false;
        frontend_load_game(rom);
        SDL_ShowWindow(frontend_context.window);
        for (int i = 0; i < 20; i++) {
            pump_events(0);
            SDL_Delay(10);
        }
        return true;
    }
    // Plays the fixture for `frames` frames in real time while another thread holds and releases
    // X (the A button) at random moments; false when the X server cannot send keys.
    std::vector<uint64_t> sent_ns;  // when each key event was sent
    bool play(int64_t frames, bool send_keys) {
        latency_stats = {};
        sent_ns.clear();
        std::atomic<bool> done{false};
        std::string why;
        bool sent = true;
        std::thread sender([&] {
            if (!send_keys) return;
            std::mt19937 random(12345);
            std::uniform_int_distribution<int> wait_us(35000, 85000);
            bool down = false;
            while (!done) {
                std::this_thread::sleep_for(std::chrono::microseconds(wait_us(random)));
                if (done) break;
                down = !down;
                if (!xtest_set_key(getpid(), "x", down, &why)) {
                    sent = false;
                    break;
                }
                sent_ns.push_back(SDL_GetTicksNS());
            }
            if (down) xtest_set_key(getpid(), "x", false, &why);
        });
        frontend_context.next_frame_deadline_ns = SDL_GetTicksNS() + frontend_context.frame_period_ns;
        host_config.frame_limit = (int64_t)ppu_frame_count() + frames;
        cpu_state.quit_requested = 0;
        run_machine();
        done = true;
        sender.join();
        if (!sent) why_not = why;
        return sent;
    }
};

}  // namespace

TEST_F(LatencyWindow, LateInputCutsTheHostLatencyAndRunAheadKeepsTheDeadlines) {
    const std::string rom = std::string(GLOAM_FIXTURES_DIR) + "/input_lag.nes";
    SKIP_IF_MISSING(rom);
    if (!show_fixture(rom)) GTEST_SKIP() << why_not;
    const double frame_ms = frontend_context.frame_period_ns / 1e6;

    // The first keys to a new window can go astray while it takes the focus.
    if (!play(60, true)) GTEST_SKIP() << why_not;
    struct run_case_t {
        bool late;
        int run_ahead;
    };
    const run_case_t runs[] = {{false, 0}, {true, 0}, {true, 1}};
    figures_t measured[3];
    for (int i = 0; i < 3; i++) {
        settings.late_input = runs[i].late;
        host_config.run_ahead = runs[i].run_ahead;  // as --run-ahead would
        if (!play(360, true)) GTEST_SKIP() << why_not;
        const figures_t own = figures();
        measured[i] = figures(&sent_ns);
        std::printf("note: late input %s, run-ahead %d: %zu key events sent, %zu changes shown; from sending to "
                    "the present mean %.2f ms, median %.2f ms, 95th percentile %.2f ms; the program's own figure "
                    "(SDL's event stamps) mean %.2f ms, 95th percentile %.2f ms (a frame is %.2f ms)\n",
                    runs[i].late ? "on" : "off", runs[i].run_ahead, sent_ns.size(), own.count, measured[i].mean_ms,
                    measured[i].median_ms, measured[i].p95_ms, own.mean_ms, own.p95_ms, frame_ms);
    }
    // Focus can be taken by other tests' windows now and then; with too few changes, report only.
    // Late input answers a press during its wait at once: on an idle machine the typical press is
    // shown within half a frame (see the notes above), where reading only at the end of the wait
    // would add half a frame on average. What is checked is the comparison with late input off,
    // which holds on a loaded machine too; the figures themselves belong to the benchmark notes.
    // (The median: a loaded machine's stalls move the mean.)
    if (measured[0].count >= 10 && measured[1].count >= 10) {
        EXPECT_LT(measured[1].mean_ms, measured[0].mean_ms) << "late input should cut the latency";
    }
    for (int i = 1; i < 3; i++) {
        if (measured[0].count >= 10 && measured[i].count >= 10) {
            EXPECT_LT(measured[i].median_ms, measured[0].median_ms) << "run-ahead " << runs[i].run_ahead;
        }
    }

    // Presses keep coming, so the frames ahead are run again during the waits.
    settings.late_input = true;
    host_config.run_ahead = 2;
    ASSERT_TRUE(play(600, true));
    const latency_stats_t& l = latency_stats;
    std::printf("note: run-ahead 2 with late input and presses: %llu of %llu frames presented more than 2 ms after "
                "their deadline, the worst %.2f ms late\n",
                (unsigned long long)l.late_presents, (unsigned long long)l.presents, l.worst_late_ns / 1e6);
    EXPECT_GE(l.presents, 590u);
}

// Presses at random moments with two frames run ahead and the buttons read late, so that the frames
// ahead are run again during the waits: the real frames still make one run of the game. The
// fixture keeps the buttons each vertical blank read at $10, so its RAM log gives the buttons
// the real frames ran with; a headless run without run-ahead with those buttons logs the same RAM.
TEST_F(LatencyWindow, FramesRunAgainDuringTheWaitLeaveTheRealFramesOneRun) {
    const std::string rom = std::string(GLOAM_FIXTURES_DIR) + "/input_lag.nes";
    SKIP_IF_MISSING(rom);
    if (!show_fixture(rom)) GTEST_SKIP() << why_not;
    const std::string played_path = frontend_temp_path("played.ram"), replayed_path = frontend_temp_path("replayed.ram");
    settings.late_input = true;
    host_config.run_ahead = 2;
    host_config.ram_log = std::fopen(played_path.c_str(), "wb");
    ASSERT_NE(host_config.ram_log, nullptr);
    const int64_t first = (int64_t)ppu_frame_count() + 1;
    if (!play(300, true)) GTEST_SKIP() << why_not;
    std::fclose(host_config.ram_log);
    const std::string played = slurp(played_path);
    const int64_t last = host_config.frame_limit;
    ASSERT_EQ(played.size(), (size_t)(last - first + 1) * 0x800);

    // Frame f's RAM holds what the blank after frame f - 1 read: the buttons handed over there.
    std::vector<int64_t> frames;
    std::vector<uint8_t> buttons;
    uint8_t held = 0;
    for (int64_t f = first; f <= last; f++) {
        const uint8_t b = played[(size_t)(f - first) * 0x800 + 0x10] ? pad_a : 0;
        if (b != held) {
            frames.push_back(f - 1);
            buttons.push_back(b);
            held = b;
        }
    }
    std::printf("note: %zu changes of the buttons in the real frames\n", frames.size());
    if (frames.size() < 10) GTEST_SKIP() << "the window did not get the keys";

    frontend_load_game(rom);
    ASSERT_EQ((int64_t)ppu_frame_count() + 1, first);
    held_buttons = 0;
    host_config.scripted_input = {frames.data(), buttons.data(), (int64_t)frames.size(), (int64_t)frames.size(), 0};
    host_config.run_ahead = 0;
    host_config.headless = true;
    host_config.ram_log = std::fopen(replayed_path.c_str(), "wb");
    ASSERT_NE(host_config.ram_log, nullptr);
    frontend_run_to_frame(last);
    std::fclose(host_config.ram_log);
    host_config.ram_log = nullptr;
    host_config.headless = false;
    host_config.scripted_input = {};
    const std::string replayed = slurp(replayed_path);
    std::remove(played_path.c_str());
    std::remove(replayed_path.c_str());
    ASSERT_EQ(replayed.size(), played.size());
    size_t differs = 0;
    while (differs < played.size() && played[differs] == replayed[differs]) differs++;
    EXPECT_EQ(differs, played.size()) << "the real frames part from the replay at frame "
                                      << first + (int64_t)(differs / 0x800) << ", byte " << differs % 0x800;
}

// F12 with frames run ahead saves the real frame: the picture a run without run-ahead shows at the
// frame the file is named after, not the one run ahead of it; with the buttons read late or not.
TEST_F(LatencyWindow, ScreenshotWithRunAheadIsTheRealFrame) {
    if (!open_window(256, 240)) GTEST_SKIP() << why_not;
    if (!frontend_context.renderer) GTEST_SKIP() << why_not;
    const std::string rom = frontend_game_path();
    SKIP_IF_MISSING(rom);
    const std::filesystem::path dir = frontend_temp_path("real_shot");
    std::filesystem::create_directories(dir);
    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    for (bool late : {false, true}) {
        SCOPED_TRACE(late ? "late input" : "input read at once");
        frontend_load_game(rom);
        ASSERT_TRUE(diag_read_script(rom_path("games/play/thwaite.txt").c_str(), &host_config.scripted_input));
        frontend_context.frame_period_ns = 1;  // unpaced
        settings.late_input = late;
        host_config.run_ahead = 2;
        // F12 while the crosshair moves left (frames 700-760): each frame's picture differs.
        std::thread presser([] {
            while (ppu_frame_count() < 705) SDL_Delay(1);
            SDL_Event e{};
            e.type = SDL_EVENT_KEY_DOWN;
            e.key.scancode = SDL_SCANCODE_F12;
            e.key.down = true;
            SDL_PushEvent(&e);
        });
        frontend_run_to_frame(800);
        presser.join();
        long long f = -1;
        std::string shot;
        for (auto& entry : std::filesystem::directory_iterator(dir)) {
            f = std::atoll(entry.path().filename().string().c_str() + std::strlen("screenshot-"));
            shot = slurp(entry.path().string());
            std::filesystem::remove(entry.path());
        }
        ASSERT_GT(f, 700) << "no screenshot from F12";

        // The same play without run-ahead, headless, to the end of that frame.
        frontend_load_game(rom);
        host_config.scripted_input.cursor = 0;
        held_buttons = 0;
        host_config.run_ahead = 0;
        host_config.headless = true;
        frontend_run_to_frame(f);
        host_config.headless = false;
        ASSERT_TRUE(save_screenshot("reference.bmp"));
        EXPECT_TRUE(slurp("reference.bmp") == shot) << "F12 at frame " << f << " saved another frame";
        std::filesystem::remove("reference.bmp");
        free(host_config.scripted_input.frames);
        free(host_config.scripted_input.buttons);
        host_config.scripted_input = {};
    }
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
}

// With frames run ahead the sound trails the picture by them; the stream's queue is kept short on
// top of that: a backlog (as a late stretch leaves) is worked off, and the figures are reported.
TEST_F(LatencyWindow, SoundWithRunAheadKeepsAShortQueue) {
    const std::string sound_file = frontend_temp_path("run_ahead_audio.raw");
    SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "disk");
    SDL_SetHint("SDL_AUDIO_DISK_OUTPUT_FILE", sound_file.c_str());
    if (!open_window(256, 240, SDL_INIT_AUDIO)) GTEST_SKIP() << why_not;
    if (!frontend_context.renderer) GTEST_SKIP() << why_not;
    const std::string rom = std::string(GLOAM_FIXTURES_DIR) + "/input_lag.nes";
    SKIP_IF_MISSING(rom);
    const SDL_AudioSpec format = {SDL_AUDIO_S16LE, 1, 48000};
    frontend_context.audio_stream = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &format, nullptr, nullptr);
    ASSERT_NE(frontend_context.audio_stream, nullptr) << SDL_GetError();
    ASSERT_TRUE(SDL_ResumeAudioStreamDevice(frontend_context.audio_stream));
    frontend_load_game(rom);
    settings.late_input = true;
    host_config.run_ahead = 2;

    // Twelve frames of sound already queued (under the 250 ms that would clear it all).
    std::vector<int16_t> backlog(12 * 800, 0);
    ASSERT_TRUE(SDL_PutAudioStreamData(frontend_context.audio_stream, backlog.data(), (int)(backlog.size() * 2)));
    ASSERT_GT(audio_queued_frames(), 10.0);
    ASSERT_TRUE(play(120, false));
    EXPECT_LE(audio_queued_frames(), audio_short_queue_frames + 1.5) << "the backlog was not worked off";

    ASSERT_TRUE(play(600, false));
    const latency_stats_t& l = latency_stats;
    ASSERT_GT(l.audio_checks, 500u);
    const double mean = l.audio_queued_sum / l.audio_checks;
    std::printf("note: run-ahead 2: the sound queue holds %.2f frames on average before a frame's sound, at most "
                "%.2f; the sound trails the picture by %.2f frames (2 run ahead and the queue); %llu of %llu "
                "frames' sound dropped to keep it short\n",
                mean, l.audio_queued_max, 2 + mean, (unsigned long long)l.audio_dropped,
                (unsigned long long)l.audio_checks);
    EXPECT_LE(l.audio_queued_max, audio_short_queue_frames + 1.5);
    SDL_DestroyAudioStream(frontend_context.audio_stream);
    frontend_context.audio_stream = nullptr;
    std::remove(sound_file.c_str());
}
