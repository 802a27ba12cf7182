// blargg's APU test ROMs, run in the interpreter: each reports through $6000 ($80 while running,
// then the result code, 0 for a pass) with its message from $6004.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "apu/apu.h"
#include "ppu/ppu.h"

#include "rom_harness.h"
#include "runtime/machine.h"
#include "runtime/speed.h"

namespace {

// Each finishes within a few seconds of emulated time; 60 s means it hung.
constexpr int64_t max_frames = 60 * 60;

const char* const roms[] = {
    "apu_test/rom_singles/1-len_ctr.nes",
    "apu_test/rom_singles/2-len_table.nes",
    "apu_test/rom_singles/3-irq_flag.nes",
    "apu_test/rom_singles/7-dmc_basics.nes",
};

class ApuRoms : public testing::TestWithParam<const char*> {};

TEST_P(ApuRoms, Passes) {
    const std::string path = rom_path(GetParam());
    SKIP_IF_MISSING(path);
    std::string error;
    ASSERT_TRUE(rom_load(path, &error)) << error;
    std::memset(prg_ram, 0, sizeof prg_ram);  // cartridge RAM outlives a reset: no earlier result
    int64_t frames = rom_run_frames(max_frames, blargg_finished);
    RecordProperty("frames", (int)frames);
    ASSERT_TRUE(blargg_finished()) << GetParam() << " did not finish in " << max_frames << " frames";
    EXPECT_EQ(blargg_status(), 0) << GetParam() << ": " << blargg_message();
}

std::string rom_name(const testing::TestParamInfo<const char*>& info) {
    return test_name_from_path(info.param);
}

INSTANTIATE_TEST_SUITE_P(Blargg, ApuRoms, testing::ValuesIn(roms), rom_name);

// A game's music through both ways of stepping the sound unit: the whole record, with the samples
// of the frame still in the ring, must match at every frame.
struct MusicRun {
    std::vector<uint64_t> digests;  // one per frame
    uint64_t loud_samples = 0;      // samples away from silence
    uint64_t last_write = 0;
};
MusicRun* music_run;

uint64_t digest(const void* data, size_t size) {
    uint64_t h = 1469598103934665603ull;
    const uint8_t* p = (const uint8_t*)data;
    for (size_t i = 0; i < size; i++) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

uint8_t record_frame(int64_t frame) {
    // The frame's samples were drained but are still in the ring.
    for (uint64_t i = music_run->last_write; i != apu_state.write_index; i = (i + 1) % apu_ring_size)
        if (std::abs(apu_state.sample_ring[i]) > 64) music_run->loud_samples++;
    music_run->last_write = apu_state.write_index;
    music_run->digests.push_back(digest(&apu_state, sizeof apu_state));
    // Start, then a few moves, so that games waiting on their title screen get to play.
    static const uint8_t script[] = {0x08, 0x00, 0x08, 0x00, 0x10, 0x80, 0x20, 0x40, 0x01, 0x02};
    int64_t beat = frame / 30;
    return frame % 30 < 4 && frame >= 120 ? script[beat % 10] : 0;
}

class ApuGameMusic : public testing::TestWithParam<const char*> {};

TEST_P(ApuGameMusic, FastSteppingMatchesLiteralCycles) {
    const std::string path = rom_path(GetParam());
    SKIP_IF_MISSING(path);
    constexpr int64_t frames = 20 * 60;
    MusicRun runs[2];
    for (int literal = 0; literal < 2; literal++) {
        std::string error;
        ASSERT_TRUE(rom_load(path, &error)) << error;
        speed_switches.sound_batches = !literal;
        music_run = &runs[literal];
        rom_pad_for_frame = record_frame;
        rom_run_frames(frames);
        speed_switches.sound_batches = true;
        rom_pad_for_frame = nullptr;
    }
    ASSERT_EQ(runs[0].digests.size(), runs[1].digests.size());
    RecordProperty("loud_samples", (int)runs[1].loud_samples);
    EXPECT_GT(runs[1].loud_samples, 48000u) << "the game played no music to compare";
    for (size_t i = 0; i < runs[0].digests.size(); i++)
        ASSERT_EQ(runs[0].digests[i], runs[1].digests[i]) << "sound unit state differs at frame " << i + 1;
}

const char* const games[] = {"games/pulsar.nes", "games/thwaite.nes", "games/nes15/nes15-NTSC.nes",
                             "games/nes15/nes15-PAL.nes"};

INSTANTIATE_TEST_SUITE_P(Games, ApuGameMusic, testing::ValuesIn(games), rom_name);

}  // namespace

// "Remove slowdown" adds idle lines, and CPU time, to every frame; the sound unit's clock leaves
// them out, so the music keeps its speed: as many samples per frame as without them.
struct ClockRun {
    std::vector<uint64_t> samples;  // produced by each frame, cumulative
    uint64_t produced = 0, last_write = 0;
    bool extra_lines = false;
};
ClockRun* clock_run;

uint8_t count_samples(int64_t) {
    ppu_set_extra_lines(clock_run->extra_lines);
    clock_run->produced += (apu_state.write_index + apu_ring_size - clock_run->last_write) % apu_ring_size;
    clock_run->last_write = apu_state.write_index;
    clock_run->samples.push_back(clock_run->produced);
    return 0;
}

TEST(ApuClock, ExtraIdleLinesAddNoSamples) {
    const std::string path = rom_path("games/thwaite.nes");
    SKIP_IF_MISSING(path);
    constexpr int64_t frames = 300;
    ClockRun runs[2];
    uint64_t cycles[2];
    for (int extra = 0; extra < 2; extra++) {
        std::string error;
        ASSERT_TRUE(rom_load(path, &error)) << error;
        runs[extra].extra_lines = extra;
        clock_run = &runs[extra];
        rom_pad_for_frame = count_samples;
        rom_run_frames(frames);
        rom_pad_for_frame = nullptr;
        cycles[extra] = cpu_state.cycles;
        ppu_set_extra_lines(false);
    }
    EXPECT_GT(cycles[1], cycles[0] * 19 / 10) << "the idle lines were not added";
    ASSERT_EQ(runs[0].samples.size(), runs[1].samples.size());
    for (size_t i = 0; i < runs[0].samples.size(); i++)
        ASSERT_NEAR((double)runs[0].samples[i], (double)runs[1].samples[i], 2.0) << "frame " << i + 1;
    EXPECT_NEAR((double)runs[0].samples.back() / frames, 48000.0 / 60.0988, 1.0);
}

// Every sample a run makes, read from the ring after each frame (the harness drains it, but the
// samples stay in place).
struct SampleRun {
    std::vector<int16_t> samples;
    uint64_t last_write = 0;
};
SampleRun* sample_run;

uint8_t collect_samples(int64_t) {
    for (uint64_t i = sample_run->last_write; i != apu_state.write_index; i = (i + 1) % apu_ring_size)
        sample_run->samples.push_back(apu_state.sample_ring[i]);
    sample_run->last_write = apu_state.write_index;
    return 0;
}

// A game that leaves the triangle at rest (level 15) at power-on starts silent: the high-pass
// filter starts settled on that level. Started from zero instead, the filter turns the level
// into a click; that start differs from this one by a step that decays by 0.995 per sample, and
// after 100 ms both give the same samples.
TEST(ApuFilter, PowerOnStartsSilentAndThenMatchesAStartFromZero) {
    const std::string path = rom_path("games/thwaite.nes");
    SKIP_IF_MISSING(path);
    SampleRun runs[2];  // as built; with the filter started from zero
    for (int from_zero = 0; from_zero < 2; from_zero++) {
        std::string error;
        ASSERT_TRUE(rom_load(path, &error)) << error;
        if (from_zero) apu_state.previous_average = 0.0;
        sample_run = &runs[from_zero];
        rom_pad_for_frame = collect_samples;
        rom_run_frames(30);
        rom_pad_for_frame = nullptr;
    }
    const std::vector<int16_t>&now = runs[0].samples, &zero = runs[1].samples;
    ASSERT_EQ(now.size(), zero.size());
    ASSERT_GT(now.size(), 4800u + 4800u);
    ASSERT_GT(zero[0], 5000) << "the triangle is not at rest at power-on";

    EXPECT_EQ(now[0], 0);
    for (size_t i = 0; i < 96; i++) EXPECT_LE(std::abs(now[i]), 1) << "sample " << i;  // the first 2 ms

    const double step = zero[0] - now[0];
    for (size_t i = 0; i < 4800; i++)
        ASSERT_NEAR(zero[i] - now[i], step * std::pow(0.995, (double)i), 2.0) << "sample " << i;
    for (size_t i = 4800; i < now.size(); i++) ASSERT_EQ(now[i], zero[i]) << "sample " << i;
}
