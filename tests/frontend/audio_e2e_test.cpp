// The sound a player hears, end to end: the built program plays a game in its window with SDL's
// disk audio driver, which writes what reaches the device to a file; that file is checked for
// format, amount and content against the same run made in-process. Also: --no-audio changes
// nothing but the sound, and the per-frame hand-off applies the volume.
//
// What the disk driver writes: raw samples in the device's format, no header. The device opened by
// SDL_OpenAudioDeviceStream takes the wider of its own default and the requested format: the disk
// device's default is 16-bit, 2 channels, 44100 Hz, so a request for 16-bit mono at 48000 Hz gives
// a 16-bit stereo device at 48000 Hz. The stream upmixes exactly (the same value left and right;
// 16-bit to float and back is lossless), and whenever the stream runs dry the device plays zeros.
#include <SDL3/SDL.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apu/apu.h"
#include "app/app.h"
#include "cart/cart.h"
#include "frontend/audio.h"
#include "frontend_test_util.h"
#include "ppu/ppu.h"
#include "runtime/runtime.h"
#include "test_files.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int64_t run_frames = 360;
constexpr double ntsc_frame_rate = 60.0988;
// Start on the title screen starts a puzzle and its music.
constexpr const char* script_text = "60 S\n64\n";

std::string game_rom() { return rom_path("games/nes15/nes15-NTSC.nes"); }

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The last statistics line in `text`, without its newline; empty when there is none.
std::string statistics_line(const std::string& text) {
    size_t at = text.rfind("frames: ");
    if (at == std::string::npos) return "";
    return text.substr(at, text.find('\n', at) - at);
}

struct child_run_t {
    int status = -1;        // exit status; -1 when it did not exit normally
    double seconds = 0;     // wall-clock time from start to exit
    std::string messages;   // standard error, or the log file it was redirected to
};

// Runs the program with `args`, its data folder in `home` and the environment changes `env`
// (name, value). Standard error goes to a file, so a windowed run writes its messages to the log
// file in the data folder; `messages` holds whichever has the statistics line.
child_run_t run_program(const fs::path& home, const std::vector<std::string>& args,
                        const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<std::string> env_text;
    std::vector<std::pair<std::string, std::string>> changes = env;
    changes.push_back({"XDG_DATA_HOME", home.string()});
    // SDL's desktop libraries keep allocations to the end that the leak checker would blame on the
    // program in a sanitizer build; headless runs load none of them.
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    if (std::find(args.begin(), args.end(), "--headless") == args.end()) {
        asan += asan.empty() ? "detect_leaks=0" : ":detect_leaks=0";
        // Other tests' windows take the focus now and then: the game must run on.
        const fs::path folder = home / "gloamcrest-recomp" / "gloamcrest";
        fs::create_directories(folder);
        if (!fs::exists(folder / "settings.ini"))
            if (FILE* f = std::fopen((folder / "settings.ini").c_str(), "w")) {
                std::fputs("pause_on_focus_loss=0\n", f);
                std::fclose(f);
            }
    }
    changes.push_back({"ASAN_OPTIONS", asan});
    for (char** e = environ; *e; e++) env_text.push_back(*e);
    for (const auto& [name, value] : changes) {
        std::erase_if(env_text, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
        env_text.push_back(name + "=" + value);
    }
    std::vector<char*> envp, argv;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = GLOAM_BINARY;
    std::vector<std::string> args_copy = args;
    argv.push_back(binary.data());
    for (auto& a : args_copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string err_path = (home / "stderr.txt").string();

    child_run_t result;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err < 0) _exit(127);
        dup2(err, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return result;
    }
    int wstatus = 0;
    auto give_up = start + std::chrono::seconds(120);
    while (waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > give_up) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            ADD_FAILURE() << "the program did not end within 120 s";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    result.messages = read_bytes(err_path);
    fs::path log = home / "gloamcrest-recomp" / "gloamcrest" / "gloamcrest.log";
    if (fs::exists(log)) result.messages += read_bytes(log);
    return result;
}

// One run of the program on the game with the button script, made at most once per test process.
struct program_run_t {
    child_run_t child;
    std::string audio;          // what the disk driver wrote; empty when nothing
    bool audio_written = false; // whether the driver created its file at all
    std::string screenshot;     // bytes of the screenshot taken at exit
};

struct scratch_t {
    std::string skip_reason;
    fs::path dir;
};

// The scratch folder, or why the runs cannot be made here.
scratch_t& scratch() {
    static scratch_t s;
    static bool ready = false;
    if (ready) return s;
    ready = true;
    if (!fs::exists(game_rom())) {
        s.skip_reason = "test file not found: " + game_rom();
        return s;
    }
    if (!getenv("DISPLAY")) {
        s.skip_reason = "DISPLAY is not set (run under xvfb-run)";
        return s;
    }
    std::string pattern = (fs::temp_directory_path() / "audio_e2e_XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        s.skip_reason = "no scratch folder";
        return s;
    }
    s.dir = pattern;
    std::ofstream(s.dir / "script.txt") << script_text;
    return s;
}

enum run_kind_t { run_windowed, run_no_audio, run_headless };

// Every run has the disk driver chosen; only runs that open the device write its file.
const program_run_t& program_run(run_kind_t kind) {
    static program_run_t runs[3];
    static bool made[3];
    program_run_t& run = runs[kind];
    if (made[kind]) return run;
    made[kind] = true;
    const char* name = kind == run_windowed ? "windowed" : kind == run_no_audio ? "no_audio" : "headless";
    const fs::path home = scratch().dir / name;
    fs::create_directories(home);
    // All in the interpreter: a windowed run would otherwise switch to native code whenever its
    // background build is done, and the work counted in the statistics would differ.
    std::vector<std::string> args = {"--interpret", "--frames", std::to_string(run_frames), "--input",
                                     (scratch().dir / "script.txt").string(), "--screenshot",
                                     (home / "shot.bmp").string()};
    if (kind == run_no_audio) args.push_back("--no-audio");
    if (kind == run_headless) args.push_back("--headless");
    args.push_back(game_rom());
    run.child = run_program(home, args,
                            {{"SDL_AUDIO_DRIVER", "disk"}, {"SDL_AUDIO_DISK_OUTPUT_FILE", (home / "audio.raw").string()}});
    run.audio_written = fs::exists(home / "audio.raw");
    run.audio = read_bytes(home / "audio.raw");
    run.screenshot = read_bytes(home / "shot.bmp");
    return run;
}

// Removes the scratch folder when the suite is done.
class AudioEndToEnd : public frontend_window_test {
  protected:
    static void TearDownTestSuite() {
        if (!scratch().dir.empty()) fs::remove_all(scratch().dir);
    }
};

// The game run in this process through the windowed frame host, the hand-off going into a plain
// stream instead of a device: every sample the program sends, in order, after the volume.
std::vector<int16_t> reference_samples() {
    std::vector<int16_t> heard;
    char message[256] = "";
    if (!load_cartridge(game_rom().c_str(), message, sizeof message) || !mapper_init(message, sizeof message)) {
        ADD_FAILURE() << message;
        return heard;
    }
    // As at the start of a process: cartridge RAM and controllers as at power-on.
    memset(prg_ram, 0, sizeof prg_ram);
    memset(pad_bytes, 0, sizeof pad_bytes);
    memset(&pad_ports, 0, sizeof pad_ports);
    run_options_t options{};
    options.interpret = true;  // the program runs this ROM in the interpreter too
    options.watch = -1;
    options.region = cart_state.region;
    runtime_reset(options);

    const std::string script = frontend_temp_path("audio_script.txt");
    std::ofstream(script) << script_text;
    EXPECT_TRUE(diag_read_script(script.c_str(), &host_config.scripted_input));
    std::remove(script.c_str());

    SDL_AudioSpec format = {SDL_AUDIO_S16LE, 1, 48000};
    frontend_context.audio_stream = SDL_CreateAudioStream(&format, &format);
    if (!frontend_context.audio_stream) {
        ADD_FAILURE() << SDL_GetError();
        return heard;
    }
    frontend_context.frame_period_ns = 1;  // no pacing
    // A few frames at a time, reading the stream before its backlog limit would clear it.
    for (int64_t last = 0; last < run_frames;) {
        last = std::min<int64_t>(last + 4, run_frames);
        host_config.frame_limit = last;
        cpu_state.quit_requested = 0;
        frontend_context.next_frame_deadline_ns = 0;
        run_machine();
        int available = SDL_GetAudioStreamAvailable(frontend_context.audio_stream);
        size_t at = heard.size();
        heard.resize(at + (size_t)available / 2);
        int got = SDL_GetAudioStreamData(frontend_context.audio_stream, heard.data() + at, available);
        heard.resize(at + (size_t)std::max(got, 0) / 2);
    }
    EXPECT_EQ(ppu_frame_count(), (uint64_t)run_frames);
    SDL_DestroyAudioStream(frontend_context.audio_stream);
    frontend_context.audio_stream = nullptr;
    free(host_config.scripted_input.frames);
    free(host_config.scripted_input.buttons);
    host_config.scripted_input = {};
    return heard;
}

std::vector<int16_t> without_zeros(const std::vector<int16_t>& s) {
    std::vector<int16_t> out;
    for (int16_t v : s)
        if (v != 0) out.push_back(v);
    return out;
}

TEST_F(AudioEndToEnd, MusicReachesTheDeviceAsTheGameMadeIt) {
    if (!scratch().skip_reason.empty()) GTEST_SKIP() << scratch().skip_reason;
    const program_run_t& run = program_run(run_windowed);
    ASSERT_EQ(run.child.status, 0) << run.child.messages;
    ASSERT_EQ(statistics_line(run.child.messages).rfind("frames: " + std::to_string(run_frames) + ",", 0), 0u)
        << run.child.messages;

    // 16-bit stereo frames, the mono signal in both channels.
    const std::string& raw = run.audio;
    ASSERT_FALSE(raw.empty()) << "the disk driver wrote nothing\n" << run.child.messages;
    ASSERT_EQ(raw.size() % 4, 0u);
    const size_t count = raw.size() / 4;
    std::vector<int16_t> left(count);
    size_t unequal = 0;
    for (size_t i = 0; i < count; i++) {
        int16_t l, r;
        memcpy(&l, raw.data() + 4 * i, 2);
        memcpy(&r, raw.data() + 4 * i + 2, 2);
        left[i] = l;
        unequal += l != r;
    }
    EXPECT_EQ(unequal, 0u) << "left and right differ: the stream was not mono";

    // Amount: the game makes 48000 samples per second of emulated time. The device plays from the
    // moment the stream opens to the exit, zeros when the stream runs dry, so it holds at least what
    // the game made less the backlog still queued at exit, and at most the run's wall-clock time.
    const double made = run_frames * 48000.0 / ntsc_frame_rate;
    EXPECT_GT((double)count, 0.9 * made - 12000);
    EXPECT_LT((double)count, run.child.seconds * 48000 * 1.05 + 2048);

    // Loud enough, and varying.
    double sum = 0;
    int16_t low = 0, high = 0;
    for (int16_t v : left) sum += (double)v * v, low = std::min(low, v), high = std::max(high, v);
    const double rms = std::sqrt(sum / (double)count);
    std::vector<int16_t> distinct = left;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    EXPECT_GT(rms, 500.0);
    EXPECT_GT(distinct.size(), 1000u);
    EXPECT_GT(high - low, 4000);

    // Content: leaving out zeros (the device's fill when the stream runs dry, and the game's own
    // silence), what was played is what the game made, scaled by the default volume of 80, sample
    // for sample and in order. Any resampling, a lost volume step or a wrong format would break
    // this. A backlog clear on a busy machine skips ahead; that is allowed a few times.
    OPEN_WINDOW_OR_SKIP(256, 240);
    const std::vector<int16_t> expected = without_zeros(reference_samples());
    const std::vector<int16_t> played = without_zeros(left);
    ASSERT_FALSE(expected.empty());
    size_t i = 0, j = 0, matched = 0, skips = 0, lost = 0;
    constexpr size_t probe = 32;
    while (i < played.size() && j < expected.size() && skips + lost < 50) {
        if (played[i] == expected[j]) {
            i++, j++, matched++;
            continue;
        }
        auto from = expected.begin() + (std::ptrdiff_t)j + 1;
        auto at = i + probe <= played.size()
                      ? std::search(from, expected.end(), played.begin() + (std::ptrdiff_t)i,
                                    played.begin() + (std::ptrdiff_t)(i + probe))
                      : expected.end();
        if (at != expected.end()) {
            j = (size_t)(at - expected.begin());
            skips++;
        } else {
            i++, lost++;
        }
    }
    std::printf("disk output: %zu frames (%.3f s) in %.2f s of run for %lld frames (%.0f samples made); rms %.0f, "
                "range %d..%d, %zu distinct values; %zu of %zu non-zero samples played match the %zu expected in "
                "order (%zu skips ahead, %zu unmatched)\n",
                count, count / 48000.0, run.child.seconds, (long long)run_frames, made, rms, low, high,
                distinct.size(), matched, played.size(), expected.size(), skips, lost);
    EXPECT_EQ(lost, 0u);
    EXPECT_LE(skips, 5u);
    EXPECT_EQ(matched, played.size());
    EXPECT_GT((double)matched, 0.9 * (double)expected.size() - 12000);
}

TEST_F(AudioEndToEnd, NoAudioChangesNeitherTheGameNorTheStatistics) {
    if (!scratch().skip_reason.empty()) GTEST_SKIP() << scratch().skip_reason;
    const program_run_t &windowed = program_run(run_windowed), &silent = program_run(run_no_audio),
                        &headless = program_run(run_headless);
    ASSERT_EQ(windowed.child.status, 0) << windowed.child.messages;
    ASSERT_EQ(silent.child.status, 0) << silent.child.messages;
    ASSERT_EQ(headless.child.status, 0) << headless.child.messages;

    // The unique count aside: windowed runs record a trace of their own, headless ones do not.
    auto work = [](const std::string& messages) {
        const std::string line = statistics_line(messages);
        return line.substr(0, line.rfind(", "));
    };
    const std::string with_audio = work(windowed.child.messages);
    ASSERT_FALSE(with_audio.empty()) << windowed.child.messages;
    EXPECT_EQ(work(silent.child.messages), with_audio);
    EXPECT_EQ(work(headless.child.messages), with_audio);

    ASSERT_FALSE(windowed.screenshot.empty());
    EXPECT_TRUE(silent.screenshot == windowed.screenshot) << "the last frame differs with --no-audio";
    EXPECT_TRUE(headless.screenshot == windowed.screenshot) << "the last frame differs headless";

    // Only the run with audio opens the device: nothing is queued or played without it.
    EXPECT_TRUE(windowed.audio_written && !windowed.audio.empty());
    EXPECT_FALSE(silent.audio_written);
    EXPECT_FALSE(headless.audio_written);
    std::printf("statistics of all three runs: %s\n", with_audio.c_str());
}

// The per-frame hand-off: everything in the sound unit's ring, across its wrap and in several
// chunks, reaches the stream in order, scaled by the volume with truncation toward zero; a hand-off
// that leaves more than the backlog limit queued drops it all.
TEST(AudioHandOff, DrainsTheRingAndAppliesTheVolume) {
    frontend_reset_globals();
    SDL_AudioSpec format = {SDL_AUDIO_S16LE, 1, 48000};
    frontend_context.audio_stream = SDL_CreateAudioStream(&format, &format);
    ASSERT_NE(frontend_context.audio_stream, nullptr) << SDL_GetError();

    // Volume 50 must give -16384, -1, 0, 0, 0, 1, 16383, ...: halves, truncated toward zero.
    const int16_t pattern[] = {-32768, -3, -1, 0, 1, 3, 32767, -12345, 12345, -199, 199, 100};
    struct {
        int volume;
        size_t count;
        bool cleared;
    } cases[] = {
        {50, 9000, false}, {100, 9000, false}, {0, 9000, false}, {80, 9000, false}, {50, 12000, false},
        {50, 12001, true},  // 24002 bytes: over the limit
    };
    for (const auto& c : cases) {
        std::vector<int16_t> made(c.count), expected(c.count);
        for (size_t k = 0; k < c.count; k++) {
            made[k] = k < std::size(pattern) ? pattern[k] : (int16_t)((k * 7919) % 65536 - 32768);
            expected[k] = (int16_t)((int32_t)made[k] * c.volume / 100);
        }
        // Start near the end of the ring so that the samples wrap around it.
        const uint64_t start = apu_ring_size - 1000;
        for (size_t k = 0; k < c.count; k++) apu_state.sample_ring[(start + k) % apu_ring_size] = made[k];
        apu_state.read_index = start;
        apu_state.write_index = (start + c.count) % apu_ring_size;

        audio_hand_off(c.volume);
        EXPECT_EQ(apu_state.read_index, apu_state.write_index) << "volume " << c.volume << ": ring not drained";
        std::vector<int16_t> got((size_t)SDL_GetAudioStreamAvailable(frontend_context.audio_stream) / 2);
        int bytes = SDL_GetAudioStreamData(frontend_context.audio_stream, got.data(), (int)(got.size() * 2));
        got.resize(bytes > 0 ? (size_t)bytes / 2 : 0);
        if (c.cleared) {
            EXPECT_TRUE(got.empty()) << c.count << " samples: the backlog was kept";
        } else {
            EXPECT_EQ(got, expected) << "volume " << c.volume << ", " << c.count << " samples";
        }
    }
    SDL_DestroyAudioStream(frontend_context.audio_stream);
    frontend_context.audio_stream = nullptr;
}

}  // namespace
