// The shared homebrew games, translated at test time by scripts/translate.sh into native code the
// program loads, against the interpreter: with each game's play script, RAM after every frame,
// the last screenshot, a save state late in the run and the save states of 16 sampled frames must
// be identical; first from the static translation, then from one made with the trace of the
// static program's run, which must leave almost nothing to the interpreter; and with the switch
// from the interpreter to native code made at several frames of the run. Then the script's own
// cache keeping, with paths that hold spaces, and native code refused to a ROM forged to another
// ROM's CRC-32.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cart/cart.h"
#include "rom_harness.h"

namespace fs = std::filesystem;

namespace {

constexpr int frames = 3000;
// Frames at which save states of the executors are compared, spread over the play script.
constexpr int sample_frames[16] = {45, 211, 388, 530, 702, 861, 1013, 1190, 1347, 1502, 1679, 1836, 2004, 2163, 2331, 2488};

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

    // The native code's cache, in a data folder of the test's own.
    std::string environment() const { return "XDG_DATA_HOME=" + quoted((dir / "xdg").string()) + " "; }
    void TearDown() override { fs::remove_all(dir); }

    // The last line the script prints is the native code; empty when it failed.
    std::string translate(const std::string& rom, const std::string& trace = "") {
        std::string out;
        const std::string command = environment() + "GLOAM_BUILD_DIR=" + quoted(GLOAM_BUILD_DIR) + " " +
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

    // Save states of `program` at the sampled frames, one short run each, named after `tag`.
    void save_samples(const std::string& program, const std::string& tag, const std::string& rom,
                      const std::string& script, const std::string& extra) {
        for (int f : sample_frames) {
            const std::string err_path = (dir / (tag + ".err")).string();
            const std::string command =
                quoted(program) + " --headless --no-audio --frames " + std::to_string(f + 1) + " --input " +
                quoted(script) + " --save-state-at " + std::to_string(f) + " " +
                quoted((dir / (tag + "_" + std::to_string(f) + ".sav")).string()) + " " + extra + " " + quoted(rom) +
                " 2>" + quoted(err_path);
            std::string out;
            EXPECT_EQ(shell(command, &out), 0) << read_file(err_path);
        }
    }

    void expect_same_samples(const std::string& a, const std::string& b) {
        for (int f : sample_frames) {
            const std::string x = read_file(dir / (a + "_" + std::to_string(f) + ".sav")),
                              y = read_file(dir / (b + "_" + std::to_string(f) + ".sav"));
            size_t at = 0;
            while (at < x.size() && at < y.size() && x[at] == y[at]) at++;
            EXPECT_FALSE(x.empty()) << a << " frame " << f;
            EXPECT_TRUE(x == y) << "the save state of frame " << f << " differs between " << a << " and " << b
                                << " from byte " << at;
        }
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
    save_samples(GLOAM_BINARY, "interpreted", rom, script, "--interpret");

    const std::string first = translate(rom);
    ASSERT_FALSE(first.empty()) << "scripts/translate.sh failed on " << rom;
    std::string native = "--native " + quoted(first);
    const std::string trace = (dir / "play.trace").string();
    const stats_t alone = play(GLOAM_BINARY, "static", rom, script, native + " --trace " + quoted(trace));
    ASSERT_TRUE(alone.found);
    EXPECT_GT(alone.recompiled, 0u);
    expect_same_outputs("static", "interpreted");
    save_samples(GLOAM_BINARY, "static", rom, script, native);
    expect_same_samples("static", "interpreted");

    // The switch from the interpreter to native code during the run changes nothing.
    for (int at : {1, 389, 1777}) {
        const std::string tag = "switch_" + std::to_string(at);
        const stats_t switched =
            play(GLOAM_BINARY, tag, rom, script, "--native-at " + std::to_string(at) + " " + quoted(first));
        ASSERT_TRUE(switched.found);
        EXPECT_GT(switched.recompiled, 0u) << tag;
        expect_same_outputs(tag, "interpreted");
    }

    const std::string static_code = read_file(first);
    const std::string second = translate(rom, trace);
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second, first) << "the same ROM, program and translator: the same place in the cache";
    EXPECT_TRUE(read_file(second) != static_code) << "a new trace must give new native code";
    native = "--native " + quoted(second);
    const stats_t traced = play(GLOAM_BINARY, "traced", rom, script, native);
    ASSERT_TRUE(traced.found);
    expect_same_outputs("traced", "interpreted");
    save_samples(GLOAM_BINARY, "traced", rom, script, native);
    expect_same_samples("traced", "interpreted");

    const double static_share = 100.0 * (1.0 - (double)alone.instructions / (double)interpreted.instructions);
    const double traced_share = 100.0 * (1.0 - (double)traced.instructions / (double)interpreted.instructions);
    printf("%s: %.2f %% native from static discovery, %.2f %% after one trace run\n", name.c_str(), static_share,
           traced_share);
    EXPECT_GT(traced_share, 98.0);
}

INSTANTIATE_TEST_SUITE_P(Games, TranslatedGames, testing::Values("nes15", "thwaite", "pulsar"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// scripts/translate.sh itself, on small ROMs of its own, from a checkout and a build folder whose
// paths hold spaces: symbolic links with spaces in their names stand for this build's folders in
// a copy of its translate.env.
class TranslateScript : public testing::Test {
protected:
    void SetUp() override {
        dir = fs::path(testing::TempDir()) / ("translate script " + std::to_string(getpid()));
        fs::create_directories(dir / "build");
        fs::create_directory_symlink(GLOAM_SOURCE_DIR, dir / "the checkout");
        fs::create_directory_symlink(GLOAM_BUILD_DIR, dir / "the build");
        std::string env = read_file(fs::path(GLOAM_BUILD_DIR) / "translate.env");
        ASSERT_FALSE(env.empty());
        for (const auto& [from, to] : {std::pair<std::string, fs::path>{GLOAM_BUILD_DIR, dir / "the build"},
                                       {GLOAM_SOURCE_DIR, dir / "the checkout"}}) {
            for (size_t at = env.find(from); at != std::string::npos; at = env.find(from, at + to.string().size()))
                env.replace(at, from.size(), to.string());
        }
        ASSERT_NE(env.find("the checkout/src"), std::string::npos) << env;
        std::ofstream(dir / "build" / "translate.env") << env;
    }
    void TearDown() override { fs::remove_all(dir); }

    // An NROM-128 image: $C000 INC $10, LDA $2002, JMP $C000, unless `vectors` (NMI, reset, IRQ)
    // point elsewhere; 48 KiB of PRG with `banks` 3.
    fs::path write_rom(const std::string& name, uint16_t nmi = 0xC000, uint16_t reset = 0xC000,
                       uint16_t irq = 0xC000, int banks = 1) {
        std::string prg((size_t)banks * 16384, '\0');
        const uint8_t code[] = {0xE6, 0x10, 0xAD, 0x02, 0x20, 0x4C, 0x00, 0xC0};
        prg.replace(prg.size() - 16384, sizeof code, (const char*)code, sizeof code);
        for (const auto& [at, v] : {std::pair<size_t, uint16_t>{6, nmi}, {4, reset}, {2, irq}}) {
            prg[prg.size() - at] = (char)(v & 0xFF);
            prg[prg.size() - at + 1] = (char)(v >> 8);
        }
        const fs::path path = dir / name;
        std::ofstream(path, std::ios::binary) << std::string("NES\x1A", 4) << (char)banks << '\x01'
                                              << std::string(10, '\0') << prg << std::string(8192, '\0');
        return path;
    }

    // The script's status; *program gets the last line it printed, *err what it said.
    int translate(const fs::path& rom, std::string* program, std::string* err, const std::string& cache = "") {
        const std::string err_path = (dir / "script.err").string();
        std::string out;
        const int status = shell("XDG_DATA_HOME=" + quoted((dir / "xdg").string()) +
                                     " GLOAM_BUILD_DIR=" + quoted((dir / "build").string()) +
                                     (cache.empty() ? "" : " GLOAM_TRANSLATED_DIR=" + quoted(cache)) + " " +
                                     quoted(std::string(GLOAM_SOURCE_DIR) + "/scripts/translate.sh") + " " +
                                     quoted(rom.string()) + " 2>" + quoted(err_path),
                                 &out);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        *program = out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
        *err = read_file(err_path);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path dir;
};

TEST_F(TranslateScript, AnObjectNotInOrderIsMadeAgainAndLeftoversOfKilledRunsGo) {
    const fs::path rom = write_rom("loop.nes");
    std::string object, err;
    ASSERT_EQ(translate(rom, &object, &err), 0) << err;
    ASSERT_TRUE(fs::is_regular_file(object)) << object << "\n" << err;
    // The program's own cache, in the data folder, private to the user.
    const fs::path cache = dir / "xdg" / "gloamcrest-recomp" / "gloamcrest" / "native";
    EXPECT_EQ(fs::path(object).parent_path(), cache);
    EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all, fs::perms::owner_all);

    // Cleaned up by hand, or made writable by others: made again.
    std::string again;
    fs::remove(object);
    ASSERT_EQ(translate(rom, &again, &err), 0) << err;
    EXPECT_EQ(again, object);
    EXPECT_TRUE(fs::is_regular_file(object)) << err;
    fs::permissions(object, fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
    ASSERT_EQ(translate(rom, &again, &err), 0) << err;
    EXPECT_NE(err.find("is not in order: translating again"), std::string::npos) << err;
    EXPECT_EQ(fs::status(object).permissions() & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);

    // Private folders: of a killed run (its process is gone), of a run still going (this one),
    // and an unnamed one of an older script, too recent to tell.
    const std::string key = fs::path(object).stem().string().substr(0, 16);
    const fs::path killed = cache / (".work-" + key + "-999999999-a1b2c3");
    const fs::path running = cache / (".work-" + key + "-" + std::to_string(getpid()) + "-d4e5f6");
    const fs::path unnamed = cache / (".work-" + key + "-g7h8i9");
    for (const fs::path& p : {killed, running, unnamed}) fs::create_directories(p / "src");
    ASSERT_EQ(translate(rom, &again, &err), 0) << err;
    EXPECT_EQ(again, object);
    EXPECT_NE(err.find("is up to date"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_TRUE(fs::exists(running));
    EXPECT_TRUE(fs::exists(unnamed));
}

// A ROM whose PRG differs from another in 4 bytes chosen to give the same CRC-32: the other ROM's
// native code is refused, by the SHA-256 recorded in it, and everything is interpreted.
TEST_F(TranslateScript, NativeCodeIsRefusedToAROMForgedToAnotherROMsCRC32) {
    const fs::path rom = write_rom("loop.nes");
    std::string object, err;
    ASSERT_EQ(translate(rom, &object, &err), 0) << err;

    // CRC-32 is affine in the message bits: the 32 bits at `at` that restore the CRC solve a
    // linear system over GF(2).
    std::string image = read_file(rom);
    const size_t header = 16, size = 16384, at = 0x100;
    auto prg_crc = [&](const std::string& im) { return crc32((const uint8_t*)im.data() + header, size); };
    const uint32_t target = prg_crc(image);
    std::string forged = image;
    forged[header + at + 8] ^= 0x5A;  // the change; the 4 bytes at `at` then make up for it
    uint32_t column[32];
    const uint32_t base = prg_crc(forged);
    for (int bit = 0; bit < 32; bit++) {
        std::string flipped = forged;
        flipped[header + at + bit / 8] ^= (char)(1 << (bit % 8));
        column[bit] = prg_crc(flipped) ^ base;
    }
    // Gaussian elimination over the columns: find bits whose columns sum to base ^ target.
    uint32_t rows[32] = {}, wanted = base ^ target;
    uint64_t combos[32] = {};
    int rank = 0;
    for (int bit = 0; bit < 32; bit++) {
        uint32_t v = column[bit];
        uint64_t combo = 1ull << bit;
        for (int r = 0; r < rank; r++)
            if ((v ^ rows[r]) < v) {
                v ^= rows[r];
                combo ^= combos[r];
            }
        if (v) {
            rows[rank] = v;
            combos[rank++] = combo;
            for (int r = rank - 1; r > 0 && rows[r] > rows[r - 1]; r--) {
                std::swap(rows[r], rows[r - 1]);
                std::swap(combos[r], combos[r - 1]);
            }
        }
    }
    uint64_t solution = 0;
    for (int r = 0; r < rank; r++)
        if ((wanted ^ rows[r]) < wanted) {
            wanted ^= rows[r];
            solution ^= combos[r];
        }
    ASSERT_EQ(wanted, 0u) << "no 4 bytes restore the CRC";
    for (int bit = 0; bit < 32; bit++)
        if (solution >> bit & 1) forged[header + at + bit / 8] ^= (char)(1 << (bit % 8));
    ASSERT_EQ(prg_crc(forged), target);
    ASSERT_TRUE(forged != image);
    const fs::path forged_rom = dir / "forged.nes";
    std::ofstream(forged_rom, std::ios::binary) << forged;

    const fs::path err_path = dir / "run.err";
    std::string out;
    const int status = shell(quoted(GLOAM_BINARY) + " --headless --no-audio --frames 30 --native " + (quoted)(object) +
                                 " " + quoted(forged_rom.string()) + " 2>" + quoted(err_path.string()),
                             &out);
    const std::string log = read_file(err_path);
    EXPECT_EQ(status, 0) << log;
    EXPECT_NE(log.find("native code: refused " + object + ": it was made from another PRG"), std::string::npos)
        << log;
    const stats_t stats = last_stats(log);
    ASSERT_TRUE(stats.found) << log;
    EXPECT_EQ(stats.recompiled, 0u);
    EXPECT_GT(stats.instructions, 0u);
}

TEST_F(TranslateScript, ACachePathWithALineBreakIsRefused) {
    const fs::path rom = write_rom("loop.nes");
    const fs::path cache = dir / "line\nbreak";
    std::string program, err;
    EXPECT_EQ(translate(rom, &program, &err, cache.string()), 1);
    EXPECT_NE(err.find("error: the folder for translated programs has a line break in its path"), std::string::npos)
        << err;
    EXPECT_FALSE(fs::exists(cache));
    EXPECT_TRUE(program.empty()) << program;
}

// Discovery finds nothing from vectors below $8000: the translator says so, and the program built
// anyway runs everything in the interpreter, as the plain build does.
TEST_F(TranslateScript, WithNoCodeFoundTheProgramRunsEverythingInTheInterpreter) {
    const fs::path rom = write_rom("low.nes", 0x0100, 0x6000, 0x7FF0, 3);
    std::string program, err;
    ASSERT_EQ(translate(rom, &program, &err), 0) << err;
    EXPECT_NE(err.find("warning: no code found from the vectors (NMI $0100, reset $6000, IRQ $7FF0)"),
              std::string::npos)
        << err;
    ASSERT_TRUE(fs::is_regular_file(program)) << err;

    std::string logs[2], out;
    stats_t stats[2];
    for (int i = 0; i < 2; i++) {
        const fs::path ram = dir / ("ram" + std::to_string(i)), err_path = dir / "run.err";
        const int status = shell(quoted(GLOAM_BINARY) + " --headless --no-audio --frames 60 --ram-log " +
                                     quoted(ram.string()) + (i ? " --interpret " : " --native " + (quoted)(program) + " ") +
                                     quoted(rom.string()) + " 2>" + quoted(err_path.string()),
                                 &out);
        EXPECT_EQ(status, 0) << read_file(err_path);
        logs[i] = read_file(ram);
        stats[i] = last_stats(read_file(err_path));
        ASSERT_TRUE(stats[i].found) << read_file(err_path);
    }
    EXPECT_EQ(logs[0].size(), 60u * 2048);
    EXPECT_TRUE(logs[0] == logs[1]);
    EXPECT_EQ(stats[0].recompiled, 0u);
    EXPECT_EQ(stats[0].instructions, stats[1].instructions);
}

}  // namespace
