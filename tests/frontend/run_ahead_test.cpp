// Run-ahead through the program, headless: the latency probe's answer with 0-3 frames run ahead,
// and the real timeline's outputs (sound, RAM log, timed save state, last picture) byte for byte
// those of a run without run-ahead.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "frontend_test_util.h"
#include "test_files.h"

namespace {

// One game run: the ROM, an optional input script, an optional latency probe, how many frames to
// run, and extra options pasted into the command line unquoted.
struct game_case_t {
    const char* name;
    std::string rom;
    std::string script;  // empty: none
    // The test reads the frame number from the third character on, so the button must be a single
    // letter followed by one space, as in "A 100".
    const char* probe;   // BUTTON FRAME; null: not probed
    int frames;
    const char* extra = "";  // more options
};

// The fixture ROM comes from GLOAM_FIXTURES_DIR and the games from rom_path. The last case has no
// probe, so the latency test passes over it, while the output test still runs it.
std::vector<game_case_t> game_cases() {
    return {
        // The fixture's own lag is 4 frames, so every distance shows in full.
        {"fixture", std::string(GLOAM_FIXTURES_DIR) + "/input_lag.nes", "", "A 100", 200},
        {"thwaite", rom_path("games/thwaite.nes"), rom_path("games/play/thwaite.txt"), "R 1000", 1150},
        {"nes15", rom_path("games/nes15/nes15-NTSC.nes"), rom_path("games/play/nes15.txt"), "U 1300", 1450},
        {"pulsar", rom_path("games/pulsar.nes"), rom_path("games/play/pulsar.txt"), "S 200", 350},
        // Run-ahead stops for a Quick skip and starts again after it.
        {"thwaite with a skip", rom_path("games/thwaite.nes"), rom_path("games/play/thwaite.txt"), nullptr, 900,
         "--skip-at 200"},
    };
}

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the program headless with `options`; its standard error.
std::string run(const game_case_t& g, const std::string& options) {
    // Every run uses the same error file name, so each call overwrites the last one's output.
    const std::string err = frontend_temp_path("run_ahead.err");
    // The binary, script, ROM and error paths are wrapped in single quotes. `extra` and `options`
    // are not, so the shell splits them into separate arguments.
    std::string command = std::string("'") + GLOAM_BINARY + "' --headless --frames " + std::to_string(g.frames) +
                          " " + g.extra + " " + options + (g.script.empty() ? "" : " --input '" + g.script + "'") + " '" + g.rom +
                          "' 2>'" + err + "'";
    // EXPECT rather than ASSERT, so a failed run still has its standard error read and returned
    // for the caller's messages.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::string text = slurp(err);
    // The file is removed once read, so the next run cannot pick up stale text.
    std::remove(err.c_str());
    return text;
}

// The frame of "latency: press at F, first change at G", or -1.
long long first_change(const std::string& messages, long long press) {
    // The press frame is part of the searched text, so only the line for this press matches. atoll
    // then reads the digits that follow and stops at the first non-digit.
    const std::string head = "latency: press at " + std::to_string(press) + ", first change at ";
    size_t at = messages.find(head);
    // For example, "latency: press at 100, first change at 104" with press 100 gives 104. Without
    // such a line the result is -1.
    return at == std::string::npos ? -1 : std::atoll(messages.c_str() + at + head.size());
}

}  // namespace

TEST(RunAhead, FirstChangedPictureComesAsManyFramesEarlierAsTheGameLags) {
    for (const game_case_t& g : game_cases()) {
        SCOPED_TRACE(g.name);
        if (!g.probe) continue;
        // A missing ROM is reported and skipped rather than failed.
        if (!std::filesystem::exists(g.rom)) {
            std::printf("skipping %s: %s not found\n", g.name, g.rom.c_str());
            continue;
        }
        // For the probe "A 100", atoll reads "100" and gives 100.
        const long long press = std::atoll(g.probe + 2);
        long long without = -1;
        // Distance 0 has to run first, because its result becomes `without`, the baseline that
        // later distances are measured against.
        for (int n = 0; n <= 3; n++) {
            const std::string messages =
                run(g, std::string("--run-ahead ") + std::to_string(n) + " --latency-probe " + g.probe);
            const long long changed = first_change(messages, press);
            // ASSERT stops the test when the line is missing (-1), so no difference is ever
            // computed from it.
            ASSERT_GE(changed, press) << "run-ahead " << n << ":\n" << messages;
            if (n == 0) {
                without = changed;
                if (g.name == std::string("fixture")) EXPECT_EQ(changed - press, 4) << "the fixture's own lag";
                continue;
            }
            // Each frame of run-ahead moves the first change one frame earlier, until the game's
            // own lag is used up. For the fixture (lag 4, first change at 104) and n = 3, the
            // change must come at 101. For a game with lag 2, n = 3 still gains only 2 frames.
            const long long lag = without - press;
            EXPECT_EQ(without - changed, std::min<long long>(n, lag)) << "run-ahead " << n;
        }
    }
}

TEST(RunAhead, RealFramesSoundSaveRamAndPictureAreThoseOfARunWithout) {
    // The order here matches paths[k] and the order of the options on the command line below.
    const char* outputs[] = {"sound.raw", "state.sav", "ram.bin", "shot.bmp"};
    for (const game_case_t& g : game_cases()) {
        SCOPED_TRACE(g.name);
        if (!std::filesystem::exists(g.rom) || g.name == std::string("fixture")) continue;
        std::string reference[4];
        // n = 0 fills the reference, and the runs with 1 and 3 are then compared to it byte for
        // byte.
        for (int n : {0, 1, 3}) {
            std::string paths[4];
            for (int k = 0; k < 4; k++) paths[k] = frontend_temp_path(outputs[k]);
            // The state is saved 100 frames before the end. Thwaite runs 1150 frames, so it saves
            // at 1050; the skip case runs 900, so it saves at 800.
            const std::string save_frame = std::to_string(g.frames - 100);
            run(g, "--run-ahead " + std::to_string(n) + " --audio-dump '" + paths[0] + "' --save-state-at " +
                       save_frame + " '" + paths[1] + "' --ram-log '" + paths[2] + "' --screenshot '" + paths[3] + "'");
            for (int k = 0; k < 4; k++) {
                std::string bytes = slurp(paths[k]);
                std::remove(paths[k].c_str());
                // An empty output means it was never written, and two empty outputs would
                // otherwise compare equal.
                EXPECT_FALSE(bytes.empty()) << outputs[k];
                if (n == 0)
                    reference[k] = bytes;
                else
                    EXPECT_TRUE(bytes == reference[k]) << outputs[k] << " differs with run-ahead " << n;
            }
        }
    }
}

TEST(RunAhead, CommandLineRefusesDistancesAndProbesItCannotRun) {
    const std::string rom = std::string(GLOAM_FIXTURES_DIR) + "/input_lag.nes";
    SKIP_IF_MISSING(rom);
    // The command line must refuse each of these: distances 4 and -1, an unknown button, a probe
    // at frame 1, and a two-letter button.
    for (const char* options : {"--run-ahead 4", "--run-ahead -1", "--latency-probe X 100", "--latency-probe A 1",
                                "--latency-probe AB 100"}) {
        std::string command =
            std::string("'") + GLOAM_BINARY + "' --headless --frames 10 " + options + " '" + rom + "' 2>/dev/null";
        int status = std::system(command.c_str());
        // WIFEXITED makes a crash or a signal fail the check. The exit code must be exactly 2.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << options;
    }
}
