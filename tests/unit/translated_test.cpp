// Translated code against the interpreter on the translate fixture (tests/fixtures/translate.s),
// as the translator writes it without a trace, with one, and with one and its bank functions split
// into small parts: the whole machine after every frame, the markers of every frame, the moment a
// deferred call runs and the save states of 16 frames (most of which begin during a read of the
// PPU status) must be the same, while cheats are switched on and off between frames.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cpu_support.h"
#include "machine_snapshot.h"
#include "recompiled/recompiled.h"
#include "runtime/hooks.h"
#include "runtime/interpreter.h"
#include "runtime/loop_repeat.h"
#include "runtime/poll.h"
#include "runtime/run_internal.h"
#include "runtime/speed.h"
#include "test_host.h"

#if GLOAM_TRANSLATED_FIXTURE
extern const recompiled_bank_fn_t fixture_static_bank_table[];
extern const int fixture_static_bank_count;
extern const bool fixture_static_game_tables;
extern const uint32_t fixture_static_prg_crc32;
extern const recompiled_bank_fn_t fixture_traced_bank_table[];
extern const int fixture_traced_bank_count;
extern const recompiled_bank_fn_t fixture_split_bank_table[];
extern const int fixture_split_bank_count;
extern const recompiled_bank_fn_t fixture_waits_bank_table[];
extern const int fixture_waits_bank_count;
extern const recompiled_bank_fn_t fixture_calls_bank_table[];
extern const int fixture_calls_bank_count;
#endif

namespace {

constexpr int64_t frame_limit = 24;

struct frame_t {
    std::vector<uint8_t> machine;
    uint32_t markers;
};

struct run_t {
    std::vector<frame_t> frames;
    std::vector<uint8_t> at_deferred_call;  // the machine when the deferred call ran
    std::vector<std::pair<int64_t, std::string>> saves;  // frame, save state file
    run_stats_t stats;
};

run_t current;

void deferred_call(uint64_t argument) {
    current.at_deferred_call = machine_bytes();
    cpu_ram[0x70] = (uint8_t)argument;  // a change the rest of the run carries along
}

void save_call(uint64_t frame) {
    const std::string path = testing::TempDir() + "translated_save_" + std::to_string(getpid()) + ".state";
    char message[256] = "";
    EXPECT_TRUE(save_state_write(path.c_str(), message, sizeof message)) << message;
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    unlink(path.c_str());
    current.saves.push_back({(int64_t)frame, bytes.str()});
}

// Cheats as the menu would set them between frames: every kind on, off, and in other mixes.
void on_frame() {
    current.frames.push_back({machine_bytes(), markers_hit});
    markers_hit = 0;
    static const struct {
        int64_t frame;
        uint8_t values[cheat_count];
    } schedule[] = {
        {4, {1, 1, 1, 6}}, {8, {0, 0, 0, 0}}, {11, {1, 0, 1, 0}}, {15, {0, 1, 0, 3}}, {19, {1, 1, 1, 7}},
    };
    const int64_t f = (int64_t)current.frames.size();
    for (const auto& step : schedule)
        if (step.frame == f) memcpy(cheat_values, step.values, sizeof cheat_values);
    if (f == 6)
        post_deferred_call(deferred_call, 0x5A);
    else if (f >= 2 && f <= 18)
        post_deferred_call(save_call, (uint64_t)f);
    if (f >= frame_limit) cpu_state.quit_requested = 1;
}

class Translated : public testing::Test {
protected:
    void SetUp() override {
#if !GLOAM_TRANSLATED_FIXTURE
        GTEST_SKIP() << "ca65 is missing: no translated fixture";
#endif
        std::string why;
        if (!load_fixture("translate.nes", &why)) GTEST_SKIP() << "fixture missing: " << why;
    }
    void TearDown() override {
        test_host_hook = nullptr;
        run_bank_table = recompiled_bank_table;
        run_bank_count = recompiled_bank_count;
        memset(cheat_values, 0, sizeof cheat_values);
    }

    // The fixture from power-on until frame_limit, with `table` (null: the interpreter alone).
    static run_t run(const recompiled_bank_fn_t* table, int count, const char* trace = nullptr) {
        char message[256];
        EXPECT_TRUE(mapper_init(message, sizeof message)) << message;
        memset(prg_ram, 0, sizeof prg_ram);
        memset(cheat_values, 0, sizeof cheat_values);
        markers_hit = 0;
        machine_forget_derived();
        run_options_t options{};
        options.interpret = table == nullptr;
        options.trace_path = trace;
        options.watch = -1;
        runtime_reset(options);
        run_bank_table = table ? table : recompiled_bank_table;
        run_bank_count = table ? count : recompiled_bank_count;
        run_stats = {};
        current = {};
        test_host_hook = on_frame;
        run_machine();
        current.stats = run_stats;
        return current;
    }

    static void expect_same(const run_t& reference, const run_t& translated) {
        ASSERT_EQ(translated.frames.size(), reference.frames.size());
        for (size_t f = 0; f < reference.frames.size(); f++) {
            const std::vector<uint8_t>&a = translated.frames[f].machine, &b = reference.frames[f].machine;
            size_t at = 0;
            while (at < a.size() && at < b.size() && a[at] == b[at]) at++;
            ASSERT_EQ(at, b.size()) << "machine differs at frame " << f + 1 << " from byte " << at << " (" << (int)a[at] << " vs " << (int)b[at] << ")";
            EXPECT_EQ(translated.frames[f].markers, reference.frames[f].markers) << "frame " << f + 1;
        }
        EXPECT_TRUE(translated.at_deferred_call == reference.at_deferred_call);
        EXPECT_FALSE(reference.at_deferred_call.empty());
        ASSERT_EQ(reference.saves.size(), 16u);
        ASSERT_EQ(translated.saves.size(), reference.saves.size());
        for (size_t i = 0; i < reference.saves.size(); i++) {
            const std::string &a = translated.saves[i].second, &b = reference.saves[i].second;
            size_t at = 0;
            while (at < a.size() && at < b.size() && a[at] == b[at]) at++;
            EXPECT_TRUE(a == b) << "the save state of frame " << reference.saves[i].first << " differs from byte "
                                << at;
        }
    }
};

#if GLOAM_TRANSLATED_FIXTURE

TEST_F(Translated, MatchesTheInterpreterFrameByFrameWithAndWithoutTrace) {
    const run_t reference = run(nullptr, 0);
    // The fixture did what it is there for: the switch landed in bank 2, the RTS reached $C300,
    // the held IRQ came in, and the cheats and markers acted.
    EXPECT_EQ(cpu_ram[0x23], 0x22);
    EXPECT_GT(cpu_ram[0x24], 20);
    EXPECT_GT(cpu_ram[0x04], 0);
    EXPECT_EQ(cpu_ram[0x70], 0x5A);
    EXPECT_EQ(reference.frames[1].markers, 0b111u);

    const struct {
        const char* name;
        const recompiled_bank_fn_t* table;
        int count;
        bool all_native;
    } cases[] = {
        {"static", fixture_static_bank_table, fixture_static_bank_count, false},
        {"traced", fixture_traced_bank_table, fixture_traced_bank_count, true},
        {"split into parts", fixture_split_bank_table, fixture_split_bank_count, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const run_t translated = run(c.table, c.count);
        expect_same(reference, translated);
        EXPECT_GT(translated.stats.recompiled_entries, 0u);
        // Without the trace, the code after the switch and at $C300 is left to the interpreter.
        if (c.all_native)
            EXPECT_EQ(translated.stats.interpreted_blocks, 0u);
        else
            EXPECT_GT(translated.stats.interpreted_blocks, 0u);
    }
}

TEST_F(Translated, WithoutTheirShortcutsTheRunsStillMatch) {
    const speed_switches_t saved = speed_switches;
    speed_switches.poll_hold = false;
    speed_switches.loop_repeat = false;
    speed_switches.status_wait = false;
    speed_switches.quiet_lines = false;
    const run_t reference = run(nullptr, 0);
    const run_t translated = run(fixture_traced_bank_table, fixture_traced_bank_count);
    speed_switches = saved;
    expect_same(reference, translated);
}

TEST_F(Translated, TheFixtureIsRecognisedAsTheGameAndTheTableNamesItsRom) {
    EXPECT_TRUE(fixture_static_game_tables);
    EXPECT_EQ(fixture_static_prg_crc32, cart_state.prg_crc32);
    EXPECT_TRUE(hooks_game_recognised(cart_state.prg_data, cart_state.prg_size, cart_state.mapper));
}

TEST_F(Translated, EntriesTheTranslationLacksAreInterpretedAndTraced) {
    const std::string path = testing::TempDir() + "translated_" + std::to_string(getpid()) + ".trace";
    unlink(path.c_str());
    run(fixture_static_bank_table, fixture_static_bank_count, path.c_str());
    trace_write();
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path.c_str());
    // The RTS to $C300 and the instruction after the bank switch, and nothing the translation has.
    EXPECT_NE(text.str().find("\n07:C300\n"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("\n02:8200\n"), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("\n07:C000\n"), std::string::npos) << text.str();
}

// Waiting loops, run frame by frame in translated code and in the interpreter: the machine must be
// the same after every frame, and the passes counted off instead of run one by one. Translated code
// counts off the PRG-RAM and controller waits of tests/fixtures/wait_loops.s itself, interpreting
// nothing; the main loop of tests/fixtures/call_wait.s, which goes through a subroutine, it hands to
// the interpreter's loop repeat.
TEST(TranslatedWaitLoops, WaitsAreCountedOffAndMatchTheInterpreter) {
    const struct {
        const char* fixture;
        const recompiled_bank_fn_t* table;
        const int& count;
        uint64_t& counted;  // passes counted off
        uint64_t counted_at_least;
        bool nothing_interpreted;
    } cases[] = {
        {"wait_loops.nes", fixture_waits_bank_table, fixture_waits_bank_count, cpu_poll_counted_passes, 40 * 500, true},
        {"call_wait.nes", fixture_calls_bank_table, fixture_calls_bank_count, loop_counted_passes, 40 * 300, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        std::string why;
        if (!load_fixture(c.fixture, &why)) GTEST_SKIP() << "fixture missing: " << why;
        struct result_t {
            std::vector<std::vector<uint8_t>> frames;
            run_stats_t stats;
            uint64_t counted;
        };
        static std::vector<std::vector<uint8_t>>* frames;
        auto run = [&c](bool interpret) {
            result_t r;
            char message[256];
            EXPECT_TRUE(mapper_init(message, sizeof message)) << message;
            memset(prg_ram, 0, sizeof prg_ram);
            pad_ports = {};  // what the run before left there
            run_options_t options{};
            options.interpret = interpret;
            options.watch = -1;
            runtime_reset(options);
            run_bank_table = c.table;
            run_bank_count = c.count;
            run_stats = {};
            c.counted = 0;
            frames = &r.frames;
            test_host_hook = [] {
                frames->push_back(machine_bytes());
                if (frames->size() >= 40) cpu_state.quit_requested = 1;
            };
            run_machine();
            test_host_hook = nullptr;
            run_bank_table = recompiled_bank_table;
            run_bank_count = recompiled_bank_count;
            r.stats = run_stats;
            r.counted = c.counted;
            return r;
        };
        const result_t reference = run(true), translated = run(false);
        EXPECT_GT(cpu_ram[0x04], 10) << "the main loop went round";
        ASSERT_EQ(translated.frames.size(), reference.frames.size());
        for (size_t f = 0; f < reference.frames.size(); f++) {
            const std::vector<uint8_t>&a = translated.frames[f], &b = reference.frames[f];
            size_t at = 0;
            while (at < a.size() && at < b.size() && a[at] == b[at]) at++;
            ASSERT_EQ(at, b.size()) << "machine differs at frame " << f + 1 << " from byte " << at << " ("
                                    << (int)a[at] << " vs " << (int)b[at] << ")";
        }
        EXPECT_GT(translated.stats.recompiled_entries, 0u);
        if (c.nothing_interpreted) EXPECT_EQ(translated.stats.interpreted_blocks, 0u);
        // A frame is some 29780 cycles; a pass of these loops 10 to 71. Run pass by pass, the loops
        // would make hundreds of polls a frame; counted off, a handful.
        EXPECT_GT(translated.counted, c.counted_at_least);
    }
}

#endif

}  // namespace
