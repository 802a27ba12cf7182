// The shared homebrew games, translated at test time by scripts/translate.sh, against the
// interpreter: with each game's play script, RAM after every frame, the last screenshot and a save
// state late in the run must be identical; first from the static translation, then from one
// made with the trace of the static program's run, which must leave almost nothing to the
// interpreter.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "rom_harness.h"

namespace fs = std::filesystem;

namespace {

constexpr int frames = 3000;

struct stats_t {
    bool found = false;
    unsigned long long frames, recompiled, blocks, instructions, unique;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a shell command; its standard output, and the status.
int shell(const std::string& command, std::string* out) {
    out->clear();
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out->append(buffer, n);
    return pclose(pipe);
}

std::string quoted(const std::string& s) {
    std::string r = "'";
    for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

stats_t last_stats(const std::string& err) {
    stats_t s;
    const size_t at = err.rfind("frames: ");
    if (at != std::string::npos)
        s.found = sscanf(err.c_str() + at,
                         "frames: %llu, recompiled entries: %llu, interpreted blocks: %llu (%llu instructions, %llu unique)",
                         &s.frames, &s.recompiled, &s.blocks, &s.instructions, &s.unique) == 5;
    return s;
}

class TranslatedGames : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        dir = fs::path(testing::TempDir()) / ("translated_games_" + std::to_string(getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // The last line the script prints is the program; empty when it failed.
    std::string translate(const std::string& rom, const std::string& trace = "") {
        std::string out;
        const std::string command = "GLOAM_BUILD_DIR=" + quoted(GLOAM_BUILD_DIR) + " " +
                                    quoted(std::string(GLOAM_SOURCE_DIR) + "/scripts/translate.sh") + " " +
                                    quoted(rom) + (trace.empty() ? "" : " " + quoted(trace)) + " 2>/dev/null";
        if (shell(command, &out) != 0) return "";
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
    }

    // One headless run of `program`; the files it wrote are named after `tag`.
    stats_t play(const std::string& program, const std::string& tag, const std::string& rom,
                 const std::string& script, const std::string& extra) {
        const std::string err_path = (dir / (tag + ".err")).string();
        const std::string command =
            quoted(program) + " --headless --no-audio --frames " + std::to_string(frames) + " --input " +
            quoted(script) + " --ram-log " + quoted((dir / (tag + ".ram")).string()) + " --screenshot " +
            quoted((dir / (tag + ".bmp")).string()) + " --save-state-at " + std::to_string(frames - 100) + " " +
            quoted((dir / (tag + ".sav")).string()) + " " + extra + " " + quoted(rom) + " 2>" + quoted(err_path);
        std::string out;
        EXPECT_EQ(shell(command, &out), 0) << read_file(err_path);
        return last_stats(read_file(err_path));
    }

    void expect_same_outputs(const std::string& a, const std::string& b) {
        for (const char* kind : {".ram", ".bmp", ".sav"}) {
            const std::string x = read_file(dir / (a + kind)), y = read_file(dir / (b + kind));
            EXPECT_FALSE(x.empty()) << a << kind;
            EXPECT_TRUE(x == y) << a << kind << " differs from " << b << kind;
        }
        EXPECT_EQ(read_file(dir / (a + ".ram")).size(), (size_t)frames * 2048);
    }

    fs::path dir;
};

TEST_P(TranslatedGames, TranslatedRunsEqualTheInterpreterAndATraceMakesThemNative) {
    const std::string name = GetParam();
    const std::string rom = rom_path(name == "nes15" ? "games/nes15/nes15-NTSC.nes" : "games/" + name + ".nes");
    const std::string script = rom_path("games/play/" + name + ".txt");
    if (!fs::exists(rom) || !fs::exists(script)) GTEST_SKIP() << "game not found: " << rom;

    const stats_t interpreted = play(GLOAM_BINARY, "interpreted", rom, script, "--interpret");
    ASSERT_TRUE(interpreted.found);

    const std::string first = translate(rom);
    ASSERT_FALSE(first.empty()) << "scripts/translate.sh failed on " << rom;
    const std::string trace = (dir / "play.trace").string();
    const stats_t alone = play(first, "static", rom, script, "--trace " + quoted(trace));
    ASSERT_TRUE(alone.found);
    EXPECT_GT(alone.recompiled, 0u);
    expect_same_outputs("static", "interpreted");

    const std::string second = translate(rom, trace);
    ASSERT_FALSE(second.empty());
    EXPECT_NE(second, first) << "a new trace must give a new program";
    const stats_t traced = play(second, "traced", rom, script, "");
    ASSERT_TRUE(traced.found);
    expect_same_outputs("traced", "interpreted");

    const double static_share = 100.0 * (1.0 - (double)alone.instructions / (double)interpreted.instructions);
    const double traced_share = 100.0 * (1.0 - (double)traced.instructions / (double)interpreted.instructions);
    printf("%s: %.2f %% native from static discovery, %.2f %% after one trace run\n", name.c_str(), static_share,
           traced_share);
    EXPECT_GT(traced_share, 98.0);
}

INSTANTIATE_TEST_SUITE_P(Games, TranslatedGames, testing::Values("nes15", "thwaite", "pulsar"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
