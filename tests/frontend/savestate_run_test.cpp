// Save states through the program itself: saving changes nothing, and a loaded run goes on exactly
// as the run that never stopped.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "test_files.h"

namespace {

// The process id in the name keeps the files of test processes running at the same time apart.
std::string temp_path(const std::string& name) {
    return (std::filesystem::temp_directory_path() / ("gloam_ssrun_" + std::to_string(getpid()) + "_" + name))
        .string();
}

// A missing file gives an empty vector.
std::vector<char> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// The statistics line (the last line on standard error).
std::string statistics_line(const std::string& err_path) {
    std::vector<char> text = file_bytes(err_path);
    std::string all(text.begin(), text.end());
    // rfind picks the last "frames: ", and everything from there to the end is returned. If the
    // text is missing, the result is an empty string.
    size_t at = all.rfind("frames: ");
    return at == std::string::npos ? "" : all.substr(at);
}

struct run_result_t {
    std::vector<char> screenshot;
    // This stays empty when the log is shorter than 2048 bytes, and the size assertion on the
    // plain run then fails.
    std::vector<char> last_ram;  // the RAM log's record for the last frame
    std::string statistics;
};

// Runs 300 frames with no audio and the given script. `tag` keeps the file names of the three runs
// apart.
run_result_t run_program(const std::string& rom, const std::string& script, const std::string& extra,
                         const std::string& tag) {
    const std::string shot = temp_path(tag + ".bmp"), ram = temp_path(tag + ".ram"),
                      err = temp_path(tag + ".err");
    const std::string command = std::string("'") + GLOAM_BINARY + "' --headless --no-audio --frames 300 --input '" +
                                script + "' --screenshot '" + shot + "' --ram-log '" + ram + "' " + extra + " '" +
                                rom + "' 2>'" + err + "'";
    run_result_t result;
    // The failure message includes the statistics line, to show what the program reported.
    EXPECT_EQ(std::system(command.c_str()), 0) << command << "\n" << statistics_line(err);
    result.screenshot = file_bytes(shot);
    std::vector<char> log = file_bytes(ram);
    if (log.size() >= 2048) result.last_ram.assign(log.end() - 2048, log.end());
    result.statistics = statistics_line(err);
    // Every output is removed after reading, so the next run cannot see it.
    std::remove(shot.c_str());
    std::remove(ram.c_str());
    std::remove(err.c_str());
    return result;
}

class SaveStateRun : public testing::TestWithParam<const char*> {};

TEST_P(SaveStateRun, SavingAtFrame100AndLoadingGoOnLikeTheUninterruptedRun) {
    const std::string rom = rom_path(GetParam());
    SKIP_IF_MISSING(rom);

    // Start pressed now and then, so each game leaves its title screen and plays.
    const std::string script = temp_path("script.txt"), state = temp_path("state.sav");
    {
        std::ofstream out(script);
        // There are presses at frames 60, 150 and 200, and each is followed a few frames later by
        // a "." line. The save at frame 100 therefore falls between the first and second press.
        out << "60 S\n64 .\n150 S\n154 .\n200 R\n230 .\n";
    }
    // A state left over from an earlier run is removed, so the exists check proves that this run
    // wrote it.
    std::remove(state.c_str());

    // All three runs use the same script: one plain, one that also saves at frame 100, and one
    // that starts from that state.
    const run_result_t plain = run_program(rom, script, "", "plain");
    const run_result_t saving = run_program(rom, script, "--save-state-at 100 '" + state + "'", "saving");
    ASSERT_TRUE(std::filesystem::exists(state));
    const run_result_t loaded = run_program(rom, script, "--load-state '" + state + "'", "loaded");

    ASSERT_FALSE(plain.screenshot.empty());
    ASSERT_EQ(plain.last_ram.size(), 2048u);
    EXPECT_TRUE(saving.screenshot == plain.screenshot) << "saving changed the picture";
    EXPECT_TRUE(saving.last_ram == plain.last_ram) << "saving changed RAM";
    // The saving run must match the plain run's whole statistics line. The loaded run is checked
    // only on its frame count.
    EXPECT_EQ(saving.statistics, plain.statistics) << "saving changed the run";
    EXPECT_TRUE(loaded.screenshot == plain.screenshot) << "the loaded run shows another picture";
    EXPECT_TRUE(loaded.last_ram == plain.last_ram) << "the loaded run has other RAM";
    // The text up to the first comma must read "frames: 300", so the loaded run ends on the same
    // frame as the plain run. Without a comma, find gives npos and the whole line is compared.
    EXPECT_EQ(loaded.statistics.substr(0, loaded.statistics.find(',')), "frames: 300");
    std::remove(script.c_str());
    std::remove(state.c_str());
}

INSTANTIATE_TEST_SUITE_P(Games, SaveStateRun,
                         testing::Values("games/nes15/nes15-NTSC.nes", "games/thwaite.nes", "games/pulsar.nes"),
                         [](const auto& info) { return test_name_from_path(info.param); });

}  // namespace
