// Rewind through the program itself (--rewind-at): going back and playing the script on from there
// ends in exactly the state of the run that never went back, and the picture is right again one
// frame after the rewind; with run-ahead on too, whose history holds the real frames.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "test_files.h"

namespace {

std::string temp_path(const std::string& name) {
    return (std::filesystem::temp_directory_path() / ("gloam_rewind_" + std::to_string(getpid()) + "_" + name))
        .string();
}

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct game_t {
    const char* rom;
    const char* script;
    int64_t frames;
};

struct run_t {
    std::string state;  // the save state written at the asked frame
    std::string err;    // standard error
};

run_t run(const game_t& game, const std::vector<std::pair<int64_t, int64_t>>& rewinds, int64_t save_at,
          int64_t frames, int run_ahead = 0) {
    const std::string state = temp_path("state.sav"), err = temp_path("err.txt");
    std::string command = std::string("'") + GLOAM_BINARY + "' --headless --frames " + std::to_string(frames) +
                          " --input '" + rom_path(game.script) + "' --save-state-at " + std::to_string(save_at) +
                          " '" + state + "'";
    if (run_ahead) command += " --run-ahead " + std::to_string(run_ahead);
    for (const auto& [at, back] : rewinds)
        command += " --rewind-at " + std::to_string(at) + " " + std::to_string(back);
    command += " '" + rom_path(game.rom) + "' 2>'" + err + "'";
    std::remove(state.c_str());
    run_t r;
    EXPECT_EQ(std::system(command.c_str()), 0) << command << "\n" << file_text(err);
    r.state = file_text(state);
    r.err = file_text(err);
    std::remove(state.c_str());
    std::remove(err.c_str());
    return r;
}

// Output buffers in the file that a rewind does not restore: the two completed frames kept for
// frame interpolation (right again two frames after a rewind) and the sample ring (its new samples
// are right from the first frame, the older ones are those of the abandoned frames).
constexpr size_t frame_records_at = 10364 + 65522, frame_records_size = 3392;
constexpr size_t ring_at = 79320 + 180, ring_slots = 16384, write_index_at = 79320 + 32952;

std::string without_old_output(std::string state) {
    if (state.size() < 112321) return state;
    uint64_t write = 0;
    memcpy(&write, &state[write_index_at], 8);
    // The last 700 samples (most of a frame) stay; the rest of the ring is blanked.
    for (size_t k = 0; k < ring_slots - 700; k++) {
        const size_t slot = (write + k) % ring_slots;
        state[ring_at + 2 * slot] = state[ring_at + 2 * slot + 1] = 0;
    }
    state.erase(frame_records_at, frame_records_size);
    return state;
}

class RewindRun : public testing::TestWithParam<game_t> {};

TEST_P(RewindRun, GoingBackAndReplayingEndsInTheUninterruptedRunsState) {
    const game_t& game = GetParam();
    SKIP_IF_MISSING(rom_path(game.rom));
    const int64_t end = game.frames;
    const run_t plain = run(game, {}, end, end);
    ASSERT_GE(plain.state.size(), 112321u);

    const struct {
        const char* name;
        std::vector<std::pair<int64_t, int64_t>> rewinds;
    } cases[] = {
        {"one frame", {{end / 3, 1}}},
        {"half a second", {{end / 2, 30}}},
        {"a long way", {{end - 100, end / 2}}},
        {"back, on and back again", {{end / 4, 5}, {end / 2, end / 4}, {end / 2 + 10, 3}}},
    };
    // Run-ahead replays the frames it ran ahead whenever the input changes; the rewinds at frame
    // end / 2 meet such a change in the thwaite script.
    for (const int ahead : {0, 1, 3}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", run-ahead " + std::to_string(ahead));
            const run_t rewound = run(game, c.rewinds, end, end, ahead);
            for (const auto& [at, back] : c.rewinds) {
                const std::string line = "rewind: " + std::to_string(at) + " -> " + std::to_string(at - back) + "\n";
                EXPECT_NE(rewound.err.find(line), std::string::npos) << rewound.err;
            }
            EXPECT_NE(rewound.err.find("frames: " + std::to_string(end) + ","), std::string::npos) << rewound.err;
            EXPECT_TRUE(rewound.state == plain.state) << "the state at frame " << end << " differs";
        }
    }

    // One frame after going back (the frame the rewind lands on, rebuilt by running into it) the
    // picture, sound unit and machine are those of the first run; the exit statistics count the
    // machine's frames, which went back.
    const int64_t at = end / 2, back = 40;
    const run_t first = run(game, {}, at - back, end);
    ASSERT_GE(first.state.size(), 112321u);
    for (const int ahead : {0, 2}) {
        SCOPED_TRACE("run-ahead " + std::to_string(ahead));
        const run_t again = run(game, {{at, back}}, at - back, at + 1, ahead);
        EXPECT_TRUE(without_old_output(again.state) == without_old_output(first.state));
        EXPECT_NE(again.err.find("frames: " + std::to_string(at + 1) + ","), std::string::npos) << again.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Games, RewindRun,
                         testing::Values(game_t{"games/nes15/nes15-NTSC.nes", "games/play/nes15.txt", 3000},
                                         game_t{"games/thwaite.nes", "games/play/thwaite.txt", 1800},
                                         game_t{"games/pulsar.nes", "games/play/pulsar.txt", 1200}),
                         [](const auto& info) { return test_name_from_path(info.param.rom); });

TEST(RewindRun, RefusesAHookWithoutFrames) {
    const std::string err = temp_path("bad.txt");
    const std::string command = std::string("'") + GLOAM_BINARY + "' --headless --rewind-at 100 0 x.nes 2>'" + err + "'";
    EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 2);
    EXPECT_NE(file_text(err).find("--rewind-at takes a frame and a count"), std::string::npos) << file_text(err);
    std::remove(err.c_str());
}

}  // namespace
