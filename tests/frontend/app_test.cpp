// Start-up and command line: the built program is run as a subprocess and judged by its standard
// error, exit status and the files it leaves; the parsers and the window set-up also in-process.
#include "app/app.h"

#include <SDL3/SDL.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cart/cart.h"
#include "frontend/context.h"
#include "frontend/diagnostics.h"
#include "frontend/host.h"
#include "recompiled/recompiled.h"
#include "runtime/hooks.h"
#include "runtime/runtime.h"
#include "savestate/savestate.h"
#include "xtest_keys.h"

extern char** environ;

// The window test below starts SDL's video in this process, and with it libdbus, which keeps a
// buffer to the end (weak: another test file may supply the same hook).
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace {

namespace fs = std::filesystem;

const char expected_usage[] =
    "usage: gloamcrest [options] [rom.nes]\n"
    "  (without a ROM argument the remembered ROM is used, or you are asked once)\n"
    "  --interpret         run everything in the interpreter (reference mode)\n"
    "  --trace FILE        record code the interpreter had to run (feeds the recompiler)\n"
    "  --region ntsc|pal   override the ROM header's region\n"
    "  --scale N           window scale (default 3)\n"
    "  --no-audio\n"
    "  --headless          no window/audio, run as fast as possible\n"
    "  --frames N          quit after N frames\n"
    "  --input FILE        scripted input: lines of '<frame> <buttons>' (ABsSUDLR)\n"
    "  --screenshot FILE   save a BMP of the last frame on exit\n"
    "  --cheat ID[=N]      enable a cheat, e.g. invincible or stage_select=5\n"
    "  --overclock         remove slowdown (extra CPU time per frame)\n"
    "  --no-flicker        draw more than 8 sprites per line\n"
    "  --save-state-at N FILE   save a state at frame N\n"
    "  --load-state FILE   start from a save state\n"
    "  --skip-at N         trigger Quick skip at frame N (testing)\n"
    "  --rewind-at F N     at frame F go back N frames (testing; may be repeated)\n"
    "  --watch ADDR        with --interpret: log instructions that change RAM byte ADDR (hex)\n"
    "  --ram-log FILE      append the 2 KiB of RAM every frame (for finding cheats)\n"
    "  --run-ahead N       show the picture N frames (0-3) ahead, cutting the game's own input lag\n"
    "  --latency-probe BUTTON F   press BUTTON (one of ABsSUDLR) from frame F and print the first\n"
    "                      frame whose picture answers it\n"
    "  --audio-dump FILE   headless: write the sound as raw 16-bit 48000 Hz mono samples\n"

    "  --native FILE       run the native code FILE (from scripts/translate.sh)\n"
    "  --native-at F FILE  switch to the native code FILE at frame F (testing)\n";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Environment changes for a child: a null value removes the variable.
using env_changes_t = std::vector<std::pair<std::string, const char*>>;

struct run_result_t {
    int status = -1;  // exit status; -1 when killed
    std::string err, out;
};

// A fresh folder per test, also used as the child's data home so no run touches the real one.
class AppTest : public testing::Test {
  protected:
    fs::path dir;
    // Applied to every child: a file-size limit in bytes (0: none), whether SIGXFSZ is ignored
    // (a write past the limit then fails with EFBIG instead of killing the child), a signal sent
    // once after a delay, and how long the child may take.
    rlim_t child_file_limit = 0;
    bool child_ignores_xfsz = false;
    int child_signal = 0;
    int child_signal_after_ms = 0;
    int child_timeout_s = 60;

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "app_test_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path log_path() const { return dir / "xdg" / "gloamcrest-recomp" / "gloamcrest" / "gloamcrest.log"; }

    // A started program: its process, and the terminal its standard error goes to (or -1).
    struct child_t {
        pid_t pid = -1;
        int pty_master = -1;
    };

    // With `terminal` the child's standard error is a pseudo-terminal, read back into `err` by
    // finish(). The child runs in `cwd` when one is given.
    child_t start(const std::vector<std::string>& args, const env_changes_t& changes = {},
                  bool terminal = false, const fs::path& cwd = {}) {
        // Everything the child needs is built before fork: the child only redirects and execs.
        std::vector<std::string> env_text;
        for (char** e = environ; *e; e++) env_text.push_back(*e);
        env_changes_t all = {{"XDG_DATA_HOME", nullptr}, {"SDL_AUDIO_DRIVER", "dummy"}};
        // In sanitizer builds: SDL's desktop libraries (D-Bus, X11 modules it unloads at exit) keep
        // allocations that LeakSanitizer would blame on the program and turn into its exit status.
        // Headless runs load none of them and stay leak-checked.
        std::string asan_options = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
        if (std::find(args.begin(), args.end(), "--headless") == args.end())
            asan_options += asan_options.empty() ? "detect_leaks=0" : ":detect_leaks=0";
        all.push_back({"ASAN_OPTIONS", asan_options.c_str()});
        all.insert(all.end(), changes.begin(), changes.end());
        std::string data_home = (dir / "xdg").string();
        all[0].second = data_home.c_str();
        // Windowed runs must not wait for a focus that other tests' windows take now and then:
        // a settings file that keeps the game running, unless the test brought its own.
        const fs::path settings_file = dir / "xdg" / "gloamcrest-recomp" / "gloamcrest" / "settings.ini";
        if (std::find(args.begin(), args.end(), "--headless") == args.end() && !fs::exists(settings_file)) {
            fs::create_directories(settings_file.parent_path());
            write_file(settings_file, "pause_on_focus_loss=0\n");
        }
        for (const auto& [name, value] : all) {
            std::erase_if(env_text, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
            if (value) env_text.push_back(name + "=" + value);
        }
        std::vector<char*> envp, argv;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string binary = GLOAM_BINARY;
        std::vector<std::string> args_copy = args;
        argv.push_back(binary.data());
        for (auto& a : args_copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string err_path = (dir / "stderr.txt").string(), out_path = (dir / "stdout.txt").string();
        std::string cwd_text = cwd.string();
        child_t child;
        int pty_slave = -1;
        if (terminal && openpty(&child.pty_master, &pty_slave, nullptr, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            return {};
        }

        child.pid = fork();
        if (child.pid == 0) {
            int err = terminal ? pty_slave : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err < 0 || out < 0) _exit(127);
            if (!cwd_text.empty() && chdir(cwd_text.c_str()) != 0) _exit(127);
            dup2(err, 2);
            dup2(out, 1);
            if (child_ignores_xfsz) signal(SIGXFSZ, SIG_IGN);
            if (child_file_limit) {
                struct rlimit limit = {child_file_limit, child_file_limit};
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        if (terminal) close(pty_slave);
        if (child.pid < 0) ADD_FAILURE() << "fork failed";
        return child;
    }

    // Waits for the child to end (killing it after 60 s) and collects what it wrote.
    run_result_t finish(const child_t& child) {
        run_result_t result;
        if (child.pid < 0) {
            if (child.pty_master >= 0) close(child.pty_master);
            return result;
        }
        const auto started = std::chrono::steady_clock::now();
        const auto give_up = started + std::chrono::seconds(child_timeout_s);
        const auto signal_at = started + std::chrono::milliseconds(child_signal_after_ms);
        bool signalled = false;
        int wstatus = 0;
        while (waitpid(child.pid, &wstatus, WNOHANG) == 0) {
            if (child_signal && !signalled && std::chrono::steady_clock::now() > signal_at) {
                kill(child.pid, child_signal);
                signalled = true;
            }
            if (std::chrono::steady_clock::now() > give_up) {
                kill(child.pid, SIGKILL);
                waitpid(child.pid, &wstatus, 0);
                ADD_FAILURE() << "the program did not end within " << child_timeout_s << " s";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
        if (child.pty_master >= 0) {
            // The child is gone; what it wrote waits in the terminal (read fails once it is drained).
            char buffer[4096];
            for (ssize_t n; (n = read(child.pty_master, buffer, sizeof buffer)) > 0;)
                result.err.append(buffer, (size_t)n);
            close(child.pty_master);
        } else {
            result.err = read_file(dir / "stderr.txt");
        }
        result.out = read_file(dir / "stdout.txt");
        return result;
    }

    run_result_t run(const std::vector<std::string>& args, const env_changes_t& changes = {},
                     bool terminal = false) {
        return finish(start(args, changes, terminal));
    }

    // Windowed runs need a display; the suite runs under Xvfb.
    void require_display() {
        if (!getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set (run under xvfb-run)";
    }

    fs::path write_rom(const std::string& name, const std::string& image) {
        fs::path path = dir / name;
        write_file(path, image);
        return path;
    }

    // A headless run of `frames` frames in the interpreter with these options.
    run_result_t run_headless(const fs::path& rom, const char* frames, const std::vector<std::string>& options) {
        std::vector<std::string> args = {"--headless", "--interpret", "--frames", frames};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(rom.string());
        return run(args);
    }
};

// An NROM image: 16 KiB of PRG whose reset handler jumps to itself forever (NMI and IRQ return at
// once), so the program runs any number of frames; `tag` changes the PRG and so its CRC-32.
std::string nrom_image(uint8_t flags6 = 0, uint8_t byte9 = 0, uint8_t tag = 0) {
    std::string image = {'N', 'E', 'S', 0x1A, 1, 1, (char)flags6, 0, 0, (char)byte9, 0, 0, 0, 0, 0, 0};
    std::string prg(0x4000, '\0');
    const uint8_t code[] = {0x4C, 0x00, 0xC0, 0x40};  // $C000: JMP $C000; $C003: RTI
    memcpy(prg.data(), code, sizeof code);
    prg[0x100] = (char)tag;
    const uint8_t vectors[] = {0x03, 0xC0, 0x00, 0xC0, 0x03, 0xC0};  // NMI, reset, IRQ
    memcpy(prg.data() + 0x3FFA, vectors, sizeof vectors);
    return image + prg + std::string(0x2000, '\0');
}

uint32_t prg_crc(const std::string& image) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 16; i < 16 + 0x4000; i++) {
        crc ^= (uint8_t)image[i];
        for (int k = 0; k < 8; k++) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
    }
    return ~crc;
}

// "\n==== YYYY-MM-DD hh:mm:ss ====\n" followed by the version line.
bool starts_with_banner(const std::string& log) {
    const std::string shape = "\n==== 9999-99-99 99:99:99 ====\nGloamcrest Recomp ";
    if (log.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); i++)
        if (shape[i] == '9' ? !isdigit((unsigned char)log[i]) : log[i] != shape[i]) return false;
    return true;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// "frames: F, recompiled entries: R, interpreted blocks: B (I instructions, U unique)"
struct exit_stats_t {
    unsigned long long frames = 0, recompiled = 0, blocks = 0, instructions = 0, unique = 0;
    bool found = false;
};

exit_stats_t exit_stats(const std::string& err) {
    exit_stats_t s;
    size_t at = err.find("frames: ");
    s.found = at != std::string::npos &&
              sscanf(err.c_str() + at,
                     "frames: %llu, recompiled entries: %llu, interpreted blocks: %llu (%llu instructions, "
                     "%llu unique)\n",
                     &s.frames, &s.recompiled, &s.blocks, &s.instructions, &s.unique) == 5;
    return s;
}

TEST_F(AppTest, BadCommandLinesPrintTheUsageTextAndEndWithStatus2) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"--trace"},                 // missing its file
        {"--save-state-at", "100"},  // only one of its two arguments
        {"--headless", "--frames"},  // missing its number at the end of the line
        {"-"},
        {"--HEADLESS"},  // names are compared exactly
        {"--headless=1"},
        {"--cheat", "invincible", "--input"},
    };
    for (const auto& args : cases) {
        run_result_t r = run(args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_EQ(r.err, expected_usage) << args[0];
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(std::count(std::begin(expected_usage), std::end(expected_usage), '\n'), 26);
}

// Asking for help or the version is not a usage error: the answer goes to standard output.
TEST_F(AppTest, HelpAndVersionGoToStandardOutputWithStatus0) {
    const int v = SDL_GetVersion();
    char version[128];
    snprintf(version, sizeof version, "Gloamcrest Recomp %s on %s, SDL %d.%d.%d\n", GLOAM_VERSION,
             SDL_GetPlatform(), v / 1000000, v / 1000 % 1000, v % 1000);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"--help"}, 0, expected_usage, ""},
        {{"-h"}, 0, expected_usage, ""},
        {{"--version"}, 0, version, ""},
        {{"--headless", "--help", "rom.nes"}, 0, expected_usage, ""},  // answered before any run
        {{"--bogus", "--help"}, 2, "", expected_usage},                 // the first word decides
        {{"--help=1"}, 2, "", expected_usage},
        {{"-help"}, 2, "", expected_usage},
    };
    for (const Case& c : cases) {
        run_result_t r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
}

// The RAM log is opened only when the run starts: a refused command line or a failed start-up
// leaves an existing log as it was.
TEST_F(AppTest, RamLogIsLeftAloneUnlessTheRunStarts) {
    fs::path log = dir / "ram.bin", rom = write_rom("game.nes", nrom_image());
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"bad option", {"--ram-log", log.string(), "--bogus"}, 2},
        {"bad cheat", {"--ram-log", log.string(), "--cheat", "nope"}, 2},
        {"no ROM", {"--headless", "--ram-log", log.string()}, 1},
        {"ROM missing", {"--headless", "--ram-log", log.string(), (dir / "none.nes").string()}, 1},
        {"state missing",
         {"--headless", "--ram-log", log.string(), "--load-state", (dir / "none.sav").string(), rom.string()},
         1},
    };
    for (const auto& c : cases) {
        write_file(log, "old contents");
        run_result_t r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(read_file(log), "old contents") << c.name;
    }
    run_result_t r = run({"--headless", "--frames", "2", "--ram-log", log.string(), rom.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::file_size(log), 2u * 2048);
}

TEST_F(AppTest, CheatArgumentsAreCheckedAgainstTheCheatTable) {
    const struct {
        const char* argument;
        const char* message;
    } cases[] = {
        {"stage_select=8", "cheat 'stage_select' takes 1..7\n"},
        {"stage_select=0", "cheat 'stage_select' takes 1..7\n"},
        {"stage_select=-1", "cheat 'stage_select' takes 1..7\n"},
        {"invincible=2", "cheat 'invincible' takes 1..1\n"},
        {"invincible=", "cheat 'invincible' takes 1..1\n"},
        {"nope", "unknown cheat 'nope'\n"},
        {"nope=3", "unknown cheat 'nope'\n"},
        {"Invincible", "unknown cheat 'Invincible'\n"},
        {"", "unknown cheat ''\n"},
    };
    for (const auto& c : cases) {
        // Refused while parsing: the ROM is never looked at.
        run_result_t r = run({"--headless", "--cheat", c.argument, (dir / "missing.nes").string()});
        EXPECT_EQ(r.status, 2) << c.argument;
        EXPECT_EQ(r.err, c.message) << c.argument;
    }
    // An over-long argument is cut to 63 characters before it is looked up.
    std::string long_id(100, 'x');
    run_result_t r = run({"--cheat", long_id});
    EXPECT_EQ(r.err, "unknown cheat '" + std::string(63, 'x') + "'\n");
}

TEST_F(AppTest, RomsThatCannotBeUsedEndWithTheLoaderMessageAndStatus1) {
    const std::string header_only = nrom_image().substr(0, 16);
    std::string no_prg = header_only;
    no_prg[4] = 0;
    std::string short_prg = nrom_image();
    short_prg[4] = 2;  // says 32 KiB of PRG, holds 16
    std::string short_chr = nrom_image();
    short_chr.pop_back();
    const struct {
        const char* name;
        bool exists;
        std::string image;
        const char* message;  // %s: the path
    } cases[] = {
        {"missing.nes", false, "", "cannot open %s"},
        {"text.nes", true, "this is not a ROM image at all, just text\n", "%s is not an iNES ROM"},
        {"tiny.nes", true, "NES\x1A", "%s is not an iNES ROM"},
        {"empty.nes", true, "", "%s is not an iNES ROM"},
        {"prg0.nes", true, no_prg, "%s is truncated"},
        {"header.nes", true, header_only, "%s is truncated"},
        {"short_prg.nes", true, short_prg, "%s is truncated"},
        {"short_chr.nes", true, short_chr, "%s is truncated"},
    };
    for (const auto& c : cases) {
        fs::path path = dir / c.name;
        if (c.exists) write_file(path, c.image);
        char message[512];
        snprintf(message, sizeof message, c.message, path.c_str());
        run_result_t r = run({"--headless", path.string()});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, "ROM: " + path.string() + "\nerror: " + message + "\n") << c.name;
    }
}

TEST_F(AppTest, UnsupportedMapperEndsWithStatus1) {
    fs::path rom = write_rom("mmc3.nes", nrom_image(0x40));
    run_result_t r = run({"--headless", rom.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ROM: " + rom.string() + "\nerror: mapper 4 is not supported\n");
}

TEST_F(AppTest, StartUpErrorsBeforeTheRom) {
    run_result_t unreadable = run({"--headless", "--input", (dir / "none.txt").string(), "x.nes"});
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_EQ(unreadable.err, "error: cannot read " + (dir / "none.txt").string() + "\n");

    run_result_t no_rom = run({"--headless"});
    EXPECT_EQ(no_rom.status, 1);
    EXPECT_EQ(no_rom.err,
              std::string("error: ROM not found. Pass the path to your Gloamcrest dump.\n") + expected_usage);
}

// A state written here for one ROM loads before the run; for another ROM, or missing, start-up ends.
TEST_F(AppTest, LoadStateBeforeRunning) {
    fs::path rom = write_rom("game.nes", nrom_image(0, 0, 1));
    fs::path other_rom = write_rom("other.nes", nrom_image(0, 0, 2));
    fs::path state = dir / "game.sav";
    char message[256] = "";
    ASSERT_TRUE(load_cartridge(rom.c_str(), message, sizeof message)) << message;
    ASSERT_TRUE(mapper_init(message, sizeof message)) << message;
    runtime_reset(run_options_t{false, nullptr, -1, 0});
    ASSERT_TRUE(save_state_write(state.c_str(), message, sizeof message)) << message;

    run_result_t good = run({"--headless", "--frames", "2", "--load-state", state.string(), rom.string()});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_TRUE(contains(good.err, "\nexiting normally\nframes: ")) << good.err;

    run_result_t wrong = run({"--headless", "--load-state", state.string(), other_rom.string()});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_TRUE(contains(wrong.err, "\nerror: " + state.string() + ": save state is for a different game or ROM\n"))
        << wrong.err;
    EXPECT_FALSE(contains(wrong.err, "exiting"));

    // Not a slot: the message names the file that is missing.
    run_result_t missing = run({"--headless", "--load-state", (dir / "none.sav").string(), rom.string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(contains(missing.err, "\nerror: cannot open " + (dir / "none.sav").string() + "\n")) << missing.err;
    EXPECT_FALSE(contains(missing.err, "slot")) << missing.err;
}

TEST_F(AppTest, HeadlessRunOfAnotherRomWarnsRunsInterpretedAndTouchesNoSdlSubsystem) {
    const std::string image = nrom_image(0, 0, 0x5A);
    fs::path rom = write_rom("other.nes", image);
    fs::path shot = dir / "shot.bmp";
    // No display and an audio driver that does not exist: a headless run must not care.
    run_result_t r = run(
        {"--headless", "--frames", "5", "--cheat", "invincible", "--screenshot", shot.string(), rom.string()},
        {{"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", nullptr}, {"SDL_AUDIO_DRIVER", "nosuchdriver"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    char warning[512];
    if (supported_prg_crc32 == 0)  // a build without a translation names no CRC of its own
        snprintf(warning, sizeof warning,
                 "note: this build carries no translation; %s (PRG CRC32 %08X) runs in the interpreter, "
                 "cheats disabled.\n",
                 rom.c_str(), prg_crc(image));
    else
        snprintf(warning, sizeof warning,
                 "warning: %s is not the ROM this build was recompiled from (PRG CRC32 %08X, expected %08X); "
                 "running in the interpreter, cheats disabled.\n",
                 rom.c_str(), prg_crc(image), supported_prg_crc32);
    EXPECT_FALSE(contains(r.err, "expected 00000000")) << r.err;
    EXPECT_TRUE(contains(r.err, "ROM: " + rom.string() + "\n" + warning + "exiting normally\nframes: 5, "))
        << r.err;
    exit_stats_t s = exit_stats(r.err);
    EXPECT_TRUE(s.found);
    EXPECT_EQ(s.recompiled, 0u);
    EXPECT_GT(s.instructions, 0u);
    EXPECT_FALSE(contains(r.err, "Gloamcrest Recomp"));
    EXPECT_FALSE(contains(r.err, "video"));
    EXPECT_FALSE(contains(r.err, "audio"));
    EXPECT_FALSE(fs::exists(dir / "xdg")) << "a headless run must not create the data folder";

    const std::string bmp = read_file(shot);
    ASSERT_GE(bmp.size(), 26u);
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    int32_t width, height;
    memcpy(&width, bmp.data() + 18, 4);
    memcpy(&height, bmp.data() + 22, 4);
    EXPECT_EQ(width, 256);
    EXPECT_EQ(std::abs(height), 240);
}

// The ROM header's region, replaced by --region when given ("pal" exactly means PAL), decides how
// many CPU cycles, and so how many instructions of a spin loop, a frame lasts.
TEST_F(AppTest, RegionComesFromTheHeaderUnlessOverridden) {
    fs::path ntsc = write_rom("ntsc.nes", nrom_image(0, 0));
    fs::path pal = write_rom("pal.nes", nrom_image(0, 1));
    const struct {
        const fs::path* rom;
        std::vector<std::string> extra;
        bool is_pal;
    } cases[] = {
        {&ntsc, {}, false},
        {&pal, {}, true},
        {&ntsc, {"--region", "pal"}, true},
        {&ntsc, {"--region", "PAL"}, false},
        {&pal, {"--region", "ntsc"}, false},
        {&pal, {"--region", "Pal"}, false},
        {&pal, {"--region", "pal"}, true},
        {&pal, {"--region", "whatever"}, false},
    };
    unsigned long long per_region[2] = {0, 0};
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--headless", "--frames", "20"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.push_back(c.rom->string());
        run_result_t r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        exit_stats_t s = exit_stats(r.err);
        ASSERT_TRUE(s.found) << r.err;
        unsigned long long& reference = per_region[c.is_pal];
        if (reference == 0) reference = s.instructions;
        EXPECT_EQ(s.instructions, reference)
            << c.rom->filename() << (c.extra.empty() ? "" : " " + c.extra[1]);
    }
    // 20 PAL frames are about 12% longer than 20 NTSC frames.
    EXPECT_GT(per_region[1], per_region[0] * 11 / 10);
}

TEST_F(AppTest, CommandLineValues) {
    const struct {
        std::vector<const char*> args;
        std::function<int64_t(const app_launch_t&)> value;
        int64_t expected;
    } cases[] = {
        {{"--frames", "12"}, [](auto& l) { return l.host.frame_limit; }, 12},
        {{"--frames", "12abc"}, [](auto& l) { return l.host.frame_limit; }, 12},
        {{"--frames", "abc"}, [](auto& l) { return l.host.frame_limit; }, 0},
        {{"--frames", "-7"}, [](auto& l) { return l.host.frame_limit; }, -7},
        {{"--frames", "0x10"}, [](auto& l) { return l.host.frame_limit; }, 0},
        {{"--skip-at", "+50"}, [](auto& l) { return l.host.skip_at_frame; }, 50},
        {{"--save-state-at", "100", "s.sav"}, [](auto& l) { return l.host.save_state_frame; }, 100},
        {{"--scale", "2"}, [](auto& l) { return (int64_t)l.scale; }, 2},
        {{"--scale", "x"}, [](auto& l) { return (int64_t)l.scale; }, 0},
        {{}, [](auto& l) { return (int64_t)l.scale; }, 3},
        {{}, [](auto& l) { return (int64_t)l.run_options.watch; }, -1},
        {{"--watch", "7FF"}, [](auto& l) { return (int64_t)l.run_options.watch; }, 0x7FF},
        {{"--watch", "0x1f"}, [](auto& l) { return (int64_t)l.run_options.watch; }, 0x1F},
        {{"--watch", "0031zz"}, [](auto& l) { return (int64_t)l.run_options.watch; }, 0x31},
        {{"--watch", "-5"}, [](auto& l) { return (int64_t)l.run_options.watch; }, -1},
        {{"--watch", "zz"}, [](auto& l) { return (int64_t)l.run_options.watch; }, 0},
        {{"--interpret"}, [](auto& l) { return (int64_t)l.run_options.interpret; }, 1},
        {{"--headless", "--no-audio"}, [](auto& l) { return (int64_t)(l.host.headless + l.no_audio); }, 2},
        {{"--overclock", "--no-flicker"}, [](auto& l) { return (int64_t)(l.overclock + l.no_flicker); }, 2},
        {{"--cheat", "stage_select"}, [](auto&) { return (int64_t)cheat_values[3]; }, 1},
        {{"--cheat", "stage_select=5"}, [](auto&) { return (int64_t)cheat_values[3]; }, 5},
        {{"--cheat", "stage_select=7x"}, [](auto&) { return (int64_t)cheat_values[3]; }, 7},
        {{"--cheat", "invincible"}, [](auto&) { return (int64_t)cheat_values[0]; }, 1},
        {{"--cheat", "infinite_gas=1"}, [](auto&) { return (int64_t)cheat_values[2]; }, 1},
    };
    ASSERT_STREQ(cheats[3].id, "stage_select");
    ASSERT_STREQ(cheats[0].id, "invincible");
    ASSERT_STREQ(cheats[2].id, "infinite_gas");
    for (const auto& c : cases) {
        memset(cheat_values, 0, sizeof cheat_values);
        std::vector<char*> argv = {(char*)"gloamcrest"};
        for (const char* a : c.args) argv.push_back((char*)a);
        app_launch_t launch;
        ASSERT_EQ(app_parse_command_line((int)argv.size(), argv.data(), &launch), -1);
        EXPECT_EQ(c.value(launch), c.expected)
            << (c.args.empty() ? "" : c.args[0]) << " " << (c.args.size() > 1 ? c.args[1] : "");
    }
    memset(cheat_values, 0, sizeof cheat_values);

    // Words that are not options are ROM paths, the last one counting; option arguments are not.
    const char* argv[] = {"gloamcrest", "a.nes", "--trace", "t.txt", "--region",
                          "pal",        "b.nes", "--input", "c.txt"};
    app_launch_t launch;
    ASSERT_EQ(app_parse_command_line(9, (char**)argv, &launch), -1);
    EXPECT_STREQ(launch.rom_path, "b.nes");
    EXPECT_STREQ(launch.run_options.trace_path, "t.txt");
    EXPECT_STREQ(launch.region_word, "pal");
    EXPECT_STREQ(launch.input_path, "c.txt");
}

TEST_F(AppTest, ScriptFileParsing) {
    // Lines are read whole, whatever their length: no tail of a line runs as a command of its own.
    const std::string long_line = "1 A" + std::string(124, ' ') + " 2 B\n";
    const std::string long_comment = "# " + std::string(125, 'x') + "5 A\n9 B\n";
    const std::string long_word = "3 " + std::string(125, 'R') + "4 A\n";
    const struct {
        std::string text;
        std::vector<std::pair<int64_t, uint8_t>> entries;
    } cases[] = {
        {"# title screen\n60 S\n70\n200 RA\n", {{60, 0x08}, {70, 0x00}, {200, 0x81}}},
        {"#60 S\n# 61 A\n 62 B\n", {{62, 0x02}}},  // "#" only counts as the first character
        {"10 ABsSUDLR\n11 RLDUSsBA\n", {{10, 0xFF}, {11, 0xFF}}},
        {"5 AxyzB?a\n", {{5, 0x03}}},  // unknown letters are ignored, case matters
        {"-3 U\n0 D\n", {{-3, 0x10}, {0, 0x20}}},
        {"7\tL   R\n", {{7, 0x40}}},                         // only the first word counts
        {"abc\n\n   \nS 5\n", {}},                           // no frame number: skipped
        {"8S\n9 S extra\n", {{8, 0x08}, {9, 0x08}}},         // like "%ld %31s": no space needed
        {"3 " + std::string(31, 'x') + "R\n", {{3, 0x00}}},  // the word ends after 31 characters
        {"4 " + std::string(30, 'x') + "R\n", {{4, 0x80}}},
        {long_line, {{1, 0x01}}},
        {long_comment, {{9, 0x02}}},
        {long_word, {{3, 0x80}}},
        {"12 A", {{12, 0x01}}},  // no newline at the end
    };
    scripted_input_t script = {};
    for (const auto& c : cases) {
        fs::path path = dir / "script.txt";
        write_file(path, c.text);
        free(script.frames);
        free(script.buttons);
        script = {};
        ASSERT_TRUE(diag_read_script(path.c_str(), &script));
        std::vector<std::pair<int64_t, uint8_t>> got;
        for (int64_t i = 0; i < script.count; i++)
            got.push_back({script.frames[i], script.buttons[i]});
        EXPECT_EQ(got, c.entries) << c.text;
        EXPECT_EQ(script.cursor, 0);
    }

    // Arrays grow past their first capacity and keep file order.
    std::string many;
    for (int i = 0; i < 1000; i++) many += std::to_string(1000 - i) + (i % 2 ? " A\n" : " B\n");
    write_file(dir / "many.txt", many);
    free(script.frames);
    free(script.buttons);
    script = {};
    ASSERT_TRUE(diag_read_script((dir / "many.txt").c_str(), &script));
    ASSERT_EQ(script.count, 1000);
    EXPECT_EQ(script.frames[0], 1000);
    EXPECT_EQ(script.frames[999], 1);
    EXPECT_EQ(script.buttons[999], 0x01);
    EXPECT_FALSE(diag_read_script((dir / "absent.txt").c_str(), &script));
    free(script.frames);
    free(script.buttons);
    script = {};
}

TEST(AppTiming, FramePeriodFollowsTheRegion) {
    const int32_t saved = cart_state.region;
    cart_state.region = 0;
    EXPECT_EQ(app_frame_period_ns(), 16639267u);
    cart_state.region = 1;
    EXPECT_EQ(app_frame_period_ns(), 19997200u);
    cart_state.region = saved;
}

// Windowed start-ups under X: standard error is a file here, so everything goes to the log file in
// the data folder, after a banner.
TEST_F(AppTest, WindowedStartUpReportsAndOpensTheWindow) {
    require_display();
    fs::path rom = write_rom("game.nes", nrom_image());
    const struct {
        const char* name;
        env_changes_t env;
        std::vector<std::string> expected;  // in this order in the log
        std::vector<std::string> not_expected;
    } cases[] = {
        {"plain",
         {},
         {"Gloamcrest Recomp 0.2.0 on Linux, SDL 3.2.", "\n  started by Steam: no\n",
          "\n  DISPLAY=", "\nvideo: x11, renderer: ", "\nROM: ",
          // another ROM than the translated one; a build without a translation says it has none
          supported_prg_crc32 ? "\nwarning: " : "\nnote: this build carries no translation; ",
          "\nexiting normally\nframes: 3, recompiled entries: 0, "},
         {"SteamAppId", "warning: no audio", "trying software", "video driver"}},
        {"steam",
         {{"SteamAppId", ""}, {"SteamDeck", "1"}},
         {"\n  started by Steam: yes\n", "\n  SteamDeck=1\n  SteamAppId=\n"},
         {}},
        {"default driver fails",
         {{"SDL_VIDEO_DRIVER", "nosuchdriver"}},
         {"\n  SDL_VIDEO_DRIVER=nosuchdriver\n",
          "\nvideo driver (default): ", "\nvideo: x11, renderer: ", "\nframes: 3, "},
         {}},
        {"renderer fails",
         {{"SDL_RENDER_DRIVER", "nosuchrenderer"}},
         {"\nvideo driver x11: renderer: ", "; trying software\nvideo: x11, renderer: software\n",
          "\nframes: 3, "},
         {}},
        {"audio fails",
         {{"SDL_AUDIO_DRIVER", "nosuchdriver"}},
         {"\nwarning: no audio: ", "\nvideo: x11, ", "\nframes: 3, "},
         {}},
    };
    for (const auto& c : cases) {
        env_changes_t env = {
            {"WAYLAND_DISPLAY", nullptr}, {"SDL_VIDEO_DRIVER", nullptr}, {"SDL_RENDER_DRIVER", nullptr}};
        for (const char* steam : {"SteamGameId", "SteamAppId", "SteamClientLaunch", "SteamEnv",
                                  "STEAM_COMPAT_CLIENT_INSTALL_PATH", "STEAM_RUNTIME", "SteamDeck"})
            env.push_back({steam, nullptr});
        env.insert(env.end(), c.env.begin(), c.env.end());
        fs::remove(log_path());
        run_result_t r = run({"--frames", "3", "--scale", "1", rom.string()}, env);
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        const std::string log = read_file(log_path());
        EXPECT_TRUE(starts_with_banner(log)) << c.name << "\n" << log;
        size_t at = 0;
        for (const std::string& part : c.expected) {
            size_t found = log.find(part, at);
            EXPECT_NE(found, std::string::npos) << c.name << ": missing or out of order: " << part << "\n"
                                                << log;
            // A closing newline may open the next part.
            if (found != std::string::npos) at = found + part.size() - (part.back() == '\n');
        }
        for (const std::string& part : c.not_expected)
            EXPECT_FALSE(contains(log, part)) << c.name << ": " << part;
    }
}

TEST_F(AppTest, LogFileIsAppendedUpTo256KiBAndStartedAfreshBeyond) {
    require_display();
    fs::path rom = write_rom("game.nes", nrom_image());
    for (uintmax_t size : {uintmax_t{0x40000}, uintmax_t{0x40001}}) {
        fs::create_directories(log_path().parent_path());
        write_file(log_path(), std::string(size, 'x'));
        run_result_t r = run({"--frames", "1", "--scale", "1", rom.string()},
                             {{"WAYLAND_DISPLAY", nullptr}, {"SDL_VIDEO_DRIVER", nullptr}});
        EXPECT_EQ(r.status, 0);
        const std::string log = read_file(log_path());
        const bool appended = size == 0x40000;
        EXPECT_EQ(log.compare(0, size, std::string(size, 'x')) == 0, appended) << size;
        EXPECT_EQ(log.size() > size, appended) << size;
        EXPECT_TRUE(contains(log, "\nROM: " + rom.string() + "\n")) << size;
    }
}

TEST_F(AppTest, StandardErrorOnATerminalIsNotRedirected) {
    require_display();
    fs::path rom = write_rom("game.nes", nrom_image());
    run_result_t r = run({"--frames", "1", "--scale", "1", rom.string()},
                         {{"WAYLAND_DISPLAY", nullptr}, {"SDL_VIDEO_DRIVER", nullptr}}, true);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.err, "Gloamcrest Recomp 0.2.0 on Linux, SDL 3.2.")) << r.err;
    EXPECT_TRUE(contains(r.err, "ROM: " + rom.string())) << r.err;
    EXPECT_FALSE(contains(r.err, "===="));
    EXPECT_FALSE(fs::exists(log_path()));
}

// The save slots live in the data folder however the program was started: with standard error on
// a terminal there is no log file, and nothing else asks for the folder before F5 does.
TEST_F(AppTest, F5WithStandardErrorOnATerminalSavesIntoTheDataFolder) {
    require_display();
    const fs::path rom = write_rom("game.nes", nrom_image()), cwd = dir / "cwd";
    fs::create_directories(cwd);
    const fs::path state = dir / "xdg" / "gloamcrest-recomp" / "gloamcrest" / "state1.sav";
    child_t child = start({"--no-audio", "--frames", "3600", rom.string()},
                          {{"WAYLAND_DISPLAY", nullptr}, {"SDL_VIDEO_DRIVER", nullptr}}, true, cwd);
    std::string why;
    bool pressed = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(state) && std::chrono::steady_clock::now() < give_up) {
        if (!pressed) pressed = xtest_press_key(child.pid, "F5", &why);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(child.pid, SIGTERM);  // a quit request, as from the desktop
    run_result_t r = finish(child);
    ASSERT_TRUE(pressed) << why << "\n" << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(state)) << r.err;
    EXPECT_FALSE(fs::exists(cwd / "state1.sav"));
    EXPECT_FALSE(fs::exists(log_path()));
}

TEST_F(AppTest, WithoutAnyUsableVideoDriverStartUpFails) {
    fs::path rom = write_rom("game.nes", nrom_image());
    run_result_t r = run({rom.string()},
                         {{"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", nullptr}, {"SDL_VIDEO_DRIVER", nullptr}});
    const std::string log = read_file(log_path());
    if (r.status == 0 || contains(log, "\nvideo: "))
        GTEST_SKIP() << "a video driver works without a display here";
    EXPECT_EQ(r.status, 1);
    for (const char* part : {"\nvideo driver (default): ", "\nvideo driver x11: ", "\nvideo driver wayland: ",
                             "\nerror: could not open a window with any video driver\n"})
        EXPECT_TRUE(contains(log, part)) << part << "\n" << log;
    EXPECT_FALSE(contains(log, "ROM: "));
}

// Where a file is read, only a regular file is: a FIFO without a writer would block the open,
// /dev/zero would feed the reader forever, and a directory reads as nothing.
TEST_F(AppTest, FilesToReadMustBeRegularFiles) {
    fs::path rom = write_rom("game.nes", nrom_image()), fifo = dir / "fifo", folder = dir / "folder";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(folder);
    child_timeout_s = 15;
    for (const fs::path& node : {fifo, fs::path("/dev/zero"), folder}) {
        const std::string p = node.string();
        const struct {
            const char* what;
            std::vector<std::string> args;
            std::string err;
        } cases[] = {
            {"ROM", {"--headless", p}, "ROM: " + p + "\nerror: cannot open " + p + "\n"},
            {"script", {"--headless", "--input", p, rom.string()}, "error: cannot read " + p + "\n"},
            {"trace", {"--headless", "--trace", p, rom.string()}, "error: cannot open " + p + "\n"},
            {"save state", {"--headless", "--load-state", p, rom.string()}, "error: cannot open " + p + "\n"},
        };
        for (const auto& c : cases) {
            run_result_t r = run(c.args);
            EXPECT_EQ(r.status, 1) << c.what << " " << p;
            EXPECT_TRUE(r.err.size() >= c.err.size() && r.err.compare(r.err.size() - c.err.size(), c.err.size(), c.err) == 0)
                << c.what << " " << p << ":\n" << r.err;
        }
    }
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
}

// The outputs of a headless run replace their files whole or not at all. Writes are forced to fail
// by a file-size limit: with SIGXFSZ ignored the write fails and the run says so and ends with
// status 1; otherwise the limit kills the program in the middle of the write. Either way the good
// file that was there before is left exactly as it was.
TEST_F(AppTest, FailedOutputsLeaveTheOldFilesWholeAndEndWithStatus1) {
    fs::path rom = write_rom("game.nes", nrom_image());
    std::string old_trace = "# Block entry points executed by the interpreter (bank:address).\n";
    for (int i = 0; i < 3000; i++) {
        char line[16];
        snprintf(line, sizeof line, "%02X:%04X\n", 1 + i / 0x8000, 0x8000 + i % 0x8000);
        old_trace += line;
    }
    const std::string old_picture(6000, 'p'), old_state(6000, 's');
    fs::path trace = dir / "trace.txt", shot = dir / "shot.bmp", state = dir / "state.sav";
    const struct {
        const char* what;
        fs::path file;
        std::string old;
        std::vector<std::string> options;
        std::string message;
    } cases[] = {
        {"trace", trace, old_trace, {"--trace", trace.string()},
         "error: cannot write " + trace.string() + ": File too large\n"},
        {"screenshot", shot, old_picture, {"--screenshot", shot.string()}, "screenshot failed: File too large\n"},
        {"state", state, old_state, {"--save-state-at", "1", state.string()},
         "Save failed: error writing " + state.string() + "\n"},
    };
    child_file_limit = 20000;
    for (bool killed : {false, true}) {
        child_ignores_xfsz = !killed;
        for (const auto& c : cases) {
            write_file(c.file, c.old);
            run_result_t r = run_headless(rom, "3", c.options);
            const std::string how = std::string(c.what) + (killed ? ", killed" : ", refused");
            EXPECT_EQ(r.status, killed ? -1 : 1) << how << "\n" << r.err;
            if (!killed) {
                EXPECT_TRUE(contains(r.err, c.message)) << how << "\n" << r.err;
            }
            EXPECT_TRUE(read_file(c.file) == c.old) << how;
        }
    }

    // The RAM log is a stream, not replaced: a write that fails is reported and fails the run.
    child_ignores_xfsz = true;
    fs::path log = dir / "ram.bin";
    run_result_t r = run({"--headless", "--frames", "20", "--ram-log", log.string(), rom.string()});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "\nerror: cannot write " + log.string() + ": ")) << r.err;

    // Without the limit the same runs succeed, and the trace keeps every old entry.
    child_file_limit = 0;
    for (const auto& c : cases) {
        run_result_t r = run_headless(rom, "3", c.options);
        EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
    }
    const size_t header = old_trace.find('\n') + 1;
    EXPECT_TRUE(read_file(trace) == old_trace.substr(0, header) + "00:C000\n" + old_trace.substr(header));
    EXPECT_EQ(read_file(shot).substr(0, 2), "BM");
    EXPECT_EQ(fs::file_size(state), 112321u);
}

// Outputs that cannot be made at all are reported, and a headless run then ends with status 1.
TEST_F(AppTest, OutputsThatCannotBeMadeAreReported) {
    fs::path rom = write_rom("game.nes", nrom_image()), fifo = dir / "fifo", folder = dir / "folder";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(folder);
    const std::string none = (dir / "none" / "file").string();
    const struct {
        const char* what;
        std::vector<std::string> options;
        std::string message;
    } cases[] = {
        {"RAM log in a missing folder", {"--ram-log", none}, "error: cannot open " + none + ": No such file or directory\n"},
        {"screenshot over a folder", {"--screenshot", folder.string()}, "screenshot failed: not a regular file\n"},
        {"screenshot in a missing folder", {"--screenshot", none}, "screenshot failed: No such file or directory\n"},
        {"state over a FIFO", {"--save-state-at", "2", fifo.string()}, "Save failed: can't write " + fifo.string() + "\n"},
        {"state after the frame limit", {"--save-state-at", "50", (dir / "late.sav").string()},
         "Save failed: the run did not pass through frame 50 (it ended at frame 10)\n"},
        {"state at frame 0", {"--save-state-at", "0", (dir / "zero.sav").string()},
         "Save failed: the run did not pass through frame 0 (it ended at frame 10)\n"},
        {"trace in a missing folder", {"--trace", none}, "error: cannot write " + none + ": No such file or directory\n"},
    };
    for (const auto& c : cases) {
        run_result_t r = run_headless(rom, "10", c.options);
        EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << c.what << "\n" << r.err;
    }
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_FALSE(fs::exists(dir / "late.sav"));

    // A device node (made here only where that is allowed, as root) is not replaced either.
    fs::path device = dir / "null";
    if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        run_result_t r = run({"--headless", "--frames", "3", "--save-state-at", "2", device.string(), rom.string()});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, "Save failed: can't write " + device.string() + "\n")) << r.err;
        EXPECT_EQ(fs::status(device).type(), fs::file_type::character);
    }
    EXPECT_FALSE(fs::exists(dir / "zero.sav"));
}

// A save state written through a symbolic link replaces the file it points to; the link stays.
TEST_F(AppTest, TimedSaveWritesThroughASymbolicLink) {
    fs::path rom = write_rom("game.nes", nrom_image()), target = dir / "real.sav", link = dir / "link.sav";
    write_file(target, "old");
    fs::create_symlink(target, link);
    run_result_t r = run({"--headless", "--frames", "3", "--save-state-at", "2", link.string(), rom.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "\nSaved to " + link.string() + "\n")) << r.err;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::file_size(target), 112321u);
}

// Ctrl+C or SIGTERM ends a headless run as the frame limit does: at the end of a frame, with the
// screenshot, the trace, the statistics and a RAM log of whole frames.
TEST_F(AppTest, SignalsEndAHeadlessRunLikeTheFrameLimit) {
    fs::path rom = write_rom("game.nes", nrom_image());
    for (int sig : {SIGINT, SIGTERM}) {
        fs::path shot = dir / "shot.bmp", trace = dir / "trace.txt", log = dir / "ram.bin";
        fs::remove(shot);
        fs::remove(trace);
        child_signal = sig;
        child_signal_after_ms = 700;
        run_result_t r = run({"--headless", "--interpret", "--screenshot", shot.string(), "--trace", trace.string(),
                              "--ram-log", log.string(), rom.string()});
        EXPECT_EQ(r.status, 0) << strsignal(sig) << "\n" << r.err;
        exit_stats_t s = exit_stats(r.err);
        EXPECT_TRUE(s.found) << r.err;
        EXPECT_GT(s.frames, 0u);
        EXPECT_TRUE(contains(r.err, "\nexiting normally\n")) << r.err;
        EXPECT_EQ(read_file(shot).substr(0, 2), "BM");
        EXPECT_TRUE(contains(read_file(trace), "\n00:C000\n"));
        EXPECT_EQ(fs::file_size(log), s.frames * 2048) << strsignal(sig);
    }
}

// The window itself, opened in this process so it can be asked about.
TEST(AppWindow, ResizableWindowTitledGloamcrestOfScaleTimesThePicture) {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set (run under xvfb-run)";
    const char* wayland = getenv("WAYLAND_DISPLAY");
    if (wayland) GTEST_SKIP() << "a Wayland session would be chosen first";
    // Scales the display cannot hold, or below 1, are clamped (0 stands for "as large as fits").
    const struct {
        int scale, expected;
    } cases[] = {{1, 1}, {2, 2}, {200, 0}, {INT_MAX, 0}, {0, 1}, {-5, 1}, {INT_MIN, 1}};
    for (const auto& c : cases) {
        ASSERT_TRUE(app_open_window(c.scale));
        ASSERT_NE(frontend_context.window, nullptr);
        ASSERT_NE(frontend_context.renderer, nullptr);
        EXPECT_STREQ(SDL_GetWindowTitle(frontend_context.window), "Gloamcrest");
        SDL_Rect area;
        ASSERT_TRUE(SDL_GetDisplayUsableBounds(SDL_GetPrimaryDisplay(), &area)) << SDL_GetError();
        const int fits = std::max(1, std::min(area.w / 256, area.h / 240));
        const int scale = c.expected ? c.expected : fits;
        EXPECT_EQ(app_window_scale(c.scale), scale) << c.scale;
        int w = 0, h = 0;
        SDL_GetWindowSize(frontend_context.window, &w, &h);
        EXPECT_EQ(w, scale * 256) << c.scale;
        EXPECT_EQ(h, scale * 240) << c.scale;
        SDL_WindowFlags flags = SDL_GetWindowFlags(frontend_context.window);
        EXPECT_TRUE(flags & SDL_WINDOW_RESIZABLE);
        EXPECT_FALSE(flags & SDL_WINDOW_FULLSCREEN);
        int vsync = -1;
        EXPECT_TRUE(SDL_GetRenderVSync(frontend_context.renderer, &vsync));
        EXPECT_EQ(vsync, 0);
        SDL_DestroyRenderer(frontend_context.renderer);
        SDL_DestroyWindow(frontend_context.window);
        frontend_context.renderer = nullptr;
        frontend_context.window = nullptr;
        // D-Bus, which SDL starts with video, keeps its connection unless told to shut down.
        SDL_SetHint(SDL_HINT_SHUTDOWN_DBUS_ON_QUIT, "1");
        SDL_Quit();
    }
}

}  // namespace

TEST_F(AppTest, SettingsFileIsReadAfterTheCommandLineAndSaysWhichOptionsItOverrode) {
    require_display();
    fs::path rom = write_rom("game.nes", nrom_image());
    const fs::path folder = dir / "xdg" / "gloamcrest-recomp" / "gloamcrest";
    const std::vector<std::string> options = {"--overclock", "--no-flicker", "--cheat", "stage_select=4"};
    const struct {
        const char* name;
        const char* file;  // null: none
        std::vector<std::string> args;
        const char* warning;  // null: no warning at all
        const char* saved;    // the settings lines written at exit (the cheats follow)
        const char* cheats_saved;  // the invincible and stage_select values written at exit
    } cases[] = {
        {"a file of nothing else", nullptr, options, nullptr,
         "volume=80\ninteger_scale=0\nfilter=0\nremove_slowdown=1\nframe_interp=0\nno_flicker=1\nstate_slot=1\n"
         "bezel=3\nbezel_fit=0\nquick_skip=0\nfullscreen=1\npause_on_focus_loss=0\naspect=0\n"
         "rewind=1\nrewind_minutes=10\n",
         "04"},
        {"a file that agrees", "fullscreen=0\nremove_slowdown=1\nno_flicker=1\nvolume=35\npause_on_focus_loss=0\n", options, nullptr,
         "volume=35\ninteger_scale=0\nfilter=0\nremove_slowdown=1\nframe_interp=0\nno_flicker=1\nstate_slot=1\n"
         "bezel=3\nbezel_fit=0\nquick_skip=0\nfullscreen=0\npause_on_focus_loss=0\naspect=0\n"
         "rewind=1\nrewind_minutes=10\n",
         "04"},
        {"a file that overrides", "fullscreen=0\nremove_slowdown=0\nno_flicker=0\ncheat.stage_select=2\npause_on_focus_loss=0\n", options,
         "\nwarning: settings.ini overrides --overclock, --no-flicker, --cheat stage_select; change these in the "
         "options menu (Esc)\n",
         "volume=80\ninteger_scale=0\nfilter=0\nremove_slowdown=0\nframe_interp=0\nno_flicker=0\nstate_slot=1\n"
         "bezel=3\nbezel_fit=0\nquick_skip=0\nfullscreen=0\npause_on_focus_loss=0\naspect=0\n"
         "rewind=1\nrewind_minutes=10\n",
         "02"},
        {"cheats set for the game, no option", "cheat.invincible=1\ncheat.stage_select=6\nfullscreen=0\npause_on_focus_loss=0\n", {},
         nullptr,
         "volume=80\ninteger_scale=0\nfilter=0\nremove_slowdown=1\nframe_interp=0\nno_flicker=0\nstate_slot=1\n"
         "bezel=3\nbezel_fit=0\nquick_skip=0\nfullscreen=0\npause_on_focus_loss=0\naspect=0\n"
         "rewind=1\nrewind_minutes=10\n",
         "16"},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir / "xdg");
        fs::create_directories(folder);
        if (c.file) write_file(folder / "settings.ini", c.file);
        std::vector<std::string> args = {"--frames", "3", "--scale", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(rom.string());
        run_result_t r = run(args, {{"WAYLAND_DISPLAY", nullptr}});
        EXPECT_EQ(r.status, 0) << c.name;
        const std::string log = read_file(log_path());
        if (c.warning)
            EXPECT_TRUE(contains(log, c.warning)) << c.name << "\n" << log;
        else
            EXPECT_FALSE(contains(log, "overrides")) << c.name << "\n" << log;
        // Another ROM than the supported one runs with every cheat off, but the file keeps the
        // cheats set for the game (from the file, or the command line as it would for the game).
        EXPECT_EQ(read_file(folder / "settings.ini"),
                  std::string(c.saved) + "run_ahead=0\nvsync=0\nlate_input=1\nshow_latency=0\n" + "cheat.invincible=" + c.cheats_saved[0] +
                      "\ncheat.infinite_lives=0\ncheat.infinite_gas=0\ncheat.stage_select=" + c.cheats_saved[1] +
                      "\nstick_deadzone=25\nfast_forward_speed=4\n")
            << c.name;
    }

    // Headless runs neither read nor write it.
    write_file(folder / "settings.ini", "volume=7\n");
    run_result_t r = run({"--headless", "--frames", "3", "--overclock", rom.string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(contains(r.err, "overrides"));
    EXPECT_EQ(read_file(folder / "settings.ini"), "volume=7\n");
}

// A FIFO or a device where the program reads or writes a file by name is refused at once with a
// one-line reason, headless and in a window: the log, the remembered ROM in the data folder, the
// RAM log and the ROM named on the command line.
TEST_F(AppTest, SpecialFilesNeverHoldTheStart) {
    const fs::path rom = write_rom("game.nes", nrom_image()), fifo = dir / "fifo";
    const fs::path folder = dir / "xdg" / "gloamcrest-recomp" / "gloamcrest";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const env_changes_t env = {{"WAYLAND_DISPLAY", nullptr}, {"SDL_VIDEO_DRIVER", nullptr}};
    enum { headless, windowed };
    const struct {
        const char* what;
        int mode;
        const char* planted;  // the name made a FIFO (or a link to /dev/zero) in the data folder
        bool device;          // a link to /dev/zero rather than a FIFO
        std::vector<std::string> args;
        int status;
        std::string message;  // on standard error (the log file being refused or unused)
    } cases[] = {
        {"log FIFO", windowed, "gloamcrest.log", false, {"--frames", "2", rom.string()}, 0,
         "warning: not logging to " + (folder / "gloamcrest.log").string() + ": not a regular file\n"},
        {"log on a device", windowed, "gloamcrest.log", true, {"--frames", "2", rom.string()}, 0,
         "warning: not logging to " + (folder / "gloamcrest.log").string() + ": not a regular file\n"},
        {"remembered ROM FIFO, headless", headless, "gloamcrest.nes", false, {}, 1,
         "warning: not using " + (folder / "gloamcrest.nes").string() + ": not a regular file\n"
         "error: ROM not found. Pass the path to your Gloamcrest dump.\n"},
        {"remembered ROM on a device, headless", headless, "gloamcrest.nes", true, {}, 1,
         "warning: not using " + (folder / "gloamcrest.nes").string() + ": not a regular file\n"},
        {"RAM log FIFO, headless", headless, nullptr, false, {"--frames", "2", "--ram-log", fifo.string(), rom.string()},
         1, "error: cannot open " + fifo.string() + ": not a regular file\n"},
        {"RAM log FIFO, windowed", windowed, nullptr, false,
         {"--frames", "2", "--ram-log", fifo.string(), rom.string()}, 0,
         "warning: cannot open " + fifo.string() + ": not a regular file; no RAM log\n"},
        {"RAM log on a device, headless", headless, nullptr, false,
         {"--frames", "2", "--ram-log", "/dev/zero", rom.string()}, 1,
         "error: cannot open /dev/zero: not a regular file\n"},
        {"ROM FIFO, headless", headless, nullptr, false, {fifo.string()}, 1, "error: cannot open " + fifo.string() + "\n"},
    };
    for (const auto& c : cases) {
        if (c.mode == windowed && !getenv("DISPLAY")) continue;
        fs::remove_all(dir / "xdg");
        fs::create_directories(folder);
        if (c.planted && c.device) {
            fs::create_symlink("/dev/zero", folder / c.planted);
        } else if (c.planted) {
            ASSERT_EQ(mkfifo((folder / c.planted).c_str(), 0600), 0);
        }
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), c.mode == headless ? "--headless" : "--scale");
        if (c.mode == windowed) args.insert(args.begin() + 1, "1");
        child_timeout_s = 20;
        const auto started = std::chrono::steady_clock::now();
        run_result_t r = run(args, env);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
        // What the log would have held goes to standard error, or to a log that is a file.
        const std::string said = r.err + (fs::is_regular_file(log_path()) ? read_file(log_path()) : "");
        EXPECT_TRUE(contains(said, c.message)) << c.what << "\n" << said;
        // A window takes its time to open on a loaded display; nothing waits beyond that.
        EXPECT_LT(took, std::chrono::seconds(c.mode == headless ? 1 : 10)) << c.what;
    }
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
}

// A ROM whose name begins with "-" is given after "--", which ends the options.
TEST_F(AppTest, DoubleDashEndsTheOptions) {
    write_rom("-game.nes", nrom_image());
    write_rom("--frames", nrom_image());
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;  // found in standard error
    } cases[] = {
        {{"--headless", "--frames", "2", "--", "-game.nes"}, 0, "ROM: -game.nes\n"},
        {{"--headless", "--frames", "2", "--", "--frames"}, 0, "ROM: --frames\n"},
        {{"--headless", "--", "--frames", "2"}, 1, "ROM: 2\n"},  // the last path counts
        {{"--headless", "--frames", "2", "-game.nes"}, 2, expected_usage},
    };
    for (const auto& c : cases) {
        run_result_t r = finish(start(c.args, {}, false, dir));
        EXPECT_EQ(r.status, c.status) << c.args.back() << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, c.err)) << c.args.back() << "\n" << r.err;
    }
}

// Headless runs leave no data folder behind, also when they look for the remembered copy in it.
TEST_F(AppTest, HeadlessRunsCreateNoDataFolder) {
    const fs::path rom = write_rom("game.nes", nrom_image()), home = dir / "home";
    fs::create_directories(home);
    const struct {
        const char* what;
        env_changes_t env;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"no ROM named", {}, {"--headless"}, 1},
        {"no ROM named, data folder under HOME", {{"XDG_DATA_HOME", nullptr}, {"HOME", home.c_str()}}, {"--headless"}, 1},
        {"a ROM named", {}, {"--headless", "--frames", "2", rom.string()}, 0},
    };
    for (const auto& c : cases) {
        run_result_t r = run(c.args, c.env);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
        EXPECT_FALSE(fs::exists(dir / "xdg")) << c.what;
        EXPECT_TRUE(fs::is_empty(home)) << c.what;
    }
}

// A data folder whose path is longer than 1023 bytes is used whole; one too long for the system
// is refused with a message. Nothing is ever written under a cut name.
TEST_F(AppTest, LongDataFolderPathsAreUsedWholeOrRefused) {
    require_display();
    const fs::path rom = write_rom("game.nes", nrom_image());
    for (size_t length : {size_t{1500}, size_t{4100}}) {
        fs::path home = dir / "long";
        while (home.string().size() < length) home /= std::string(200, 'd');
        const fs::path folder = home / "gloamcrest-recomp" / "gloamcrest";
        const bool usable = length < 4000;
        if (usable) {
            // Another test's window may take the focus: the run must not hold still waiting for it.
            fs::create_directories(folder);
            write_file(folder / "settings.ini", "pause_on_focus_loss=0\n");
        }
        // A refused folder gives the run no settings: the offscreen driver has no focus to lose to
        // other tests' windows, so the run cannot pause.
        run_result_t r = run({"--frames", "2", "--scale", "1", rom.string()},
                             {{"XDG_DATA_HOME", home.c_str()}, {"WAYLAND_DISPLAY", nullptr},
                              {"SDL_VIDEO_DRIVER", usable ? nullptr : "offscreen"}});
        EXPECT_EQ(r.status, 0) << length << "\n" << r.err;
        // Outside the data folder only the ROM and both standard streams; the default data folder
        // holds only the settings file the harness leaves for windowed runs.
        std::vector<std::string> written;
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            const fs::path relative = e.path().lexically_relative(dir);
            const bool in_folder = !e.path().lexically_relative(folder).empty() &&
                                   *e.path().lexically_relative(folder).begin() != "..";
            if (e.is_regular_file() && relative.begin()->string() != "xdg" && !in_folder)
                written.push_back(relative.string());
        }
        if (usable) {
            EXPECT_TRUE(fs::is_regular_file(folder / "settings.ini")) << length;
            EXPECT_TRUE(contains(read_file(folder / "gloamcrest.log"), "\nexiting normally\n")) << length;
            EXPECT_EQ(written.size(), 3u) << length;  // the ROM and both standard streams
        } else {
            EXPECT_TRUE(contains(r.err, "warning: the data folder's path is too long (")) << r.err;
            EXPECT_TRUE(contains(r.err, "\nexiting normally\n")) << r.err;
            EXPECT_EQ(written.size(), 3u) << length;  // the ROM and both standard streams
        }
        for (const std::string& w : written) std::printf("written: %s\n", w.c_str());
        fs::remove_all(dir / "long");
    }
}

// The README's trace command on a fresh start: the data folder's traces/ does not exist yet and is
// made when the trace is written there at exit.
TEST_F(AppTest, ATraceIntoTheDataFoldersTracesFolderIsWrittenOnAFreshStart) {
    require_display();
    fs::path rom = write_rom("game.nes", nrom_image());
    const fs::path traces = dir / "xdg" / "gloamcrest-recomp" / "gloamcrest" / "traces";
    fs::remove_all(traces);
    run_result_t r = run({"--frames", "3", "--scale", "1", "--interpret", "--trace", (traces / "play.trace").string(),
                          rom.string()},
                         {{"WAYLAND_DISPLAY", nullptr}});
    EXPECT_EQ(r.status, 0) << read_file(log_path());
    EXPECT_TRUE(fs::is_regular_file(traces / "play.trace")) << read_file(log_path());
    // Elsewhere no folder is made for it.
    const fs::path elsewhere = dir / "nowhere" / "play.trace";
    r = run({"--frames", "3", "--scale", "1", "--interpret", "--trace", elsewhere.string(), rom.string()},
            {{"WAYLAND_DISPLAY", nullptr}});
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_TRUE(contains(read_file(log_path()), "the trace was not written") ||
                contains(read_file(log_path()), "cannot write")) << read_file(log_path());
}
