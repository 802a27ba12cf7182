// "Remove slowdown" gives every frame a second frame's worth of idle lines, and so of CPU time. The
// sound unit's clock leaves those lines out, so a game's music must keep its tempo and pitch: the
// frame sequencer moves on by one frame of cycles per displayed frame, each frame yields the same
// number of samples, and the tune is the same one, at most started a few frames sooner because the
// game's own start-up work now fits into fewer frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "apu/apu.h"
#include "ppu/ppu.h"
#include "rom_harness.h"
#include "runtime/machine.h"
#include "runtime/runtime.h"

namespace {

struct tempo_run_t {
    bool extra_lines = false;
    int64_t start_frame = 0;                       // frame at which Start is pressed; 0: never
    std::vector<uint64_t> apu_time;                // time_base at each frame
    std::vector<uint64_t> cpu_time;                // cycles at each frame
    std::vector<std::array<uint16_t, 8>> notes;    // what the game set: periods, duties and volumes
    std::vector<int16_t> samples;                  // everything the sound unit produced, in order
    std::vector<size_t> frame_end;                 // samples.size() at each frame
    uint64_t last_write = 0;
};
tempo_run_t* tempo_run;

// Called once per frame by the harness's host_frame, after it drained the ring (the drained
// samples are still in the ring's memory). Like the program's frame host, it hands the option to
// the PPU every frame.
uint8_t record_frame(int64_t frame) {
    tempo_run_t& run = *tempo_run;
    ppu_set_extra_lines(run.extra_lines);
    for (uint64_t i = run.last_write; i != apu_state.write_index; i = (i + 1) % apu_ring_size)
        run.samples.push_back(apu_state.sample_ring[i]);
    run.last_write = apu_state.write_index;
    run.frame_end.push_back(run.samples.size());
    run.apu_time.push_back(apu_state.time_base);
    run.cpu_time.push_back(cpu_state.cycles);
    const apu_state_t& a = apu_state;
    run.notes.push_back({a.pulse[0].period, a.pulse[1].period, a.triangle.period, a.noise.period,
                         (uint16_t)(a.pulse[0].duty << 4 | a.pulse[0].volume),
                         (uint16_t)(a.pulse[1].duty << 4 | a.pulse[1].volume), a.triangle.linear_reload_value,
                         a.noise.volume});
    return run.start_frame && frame >= run.start_frame && frame < run.start_frame + 4 ? 0x08 : 0x00;
}

// Share of frames first..last-1 whose notes in a are the notes in b `lag` frames on.
double note_match(const tempo_run_t& a, const tempo_run_t& b, int first, int last, int lag) {
    int same = 0, n = 0;
    for (int f = first; f < last; f++) {
        if (f + lag < 0 || f + lag >= (int)b.notes.size()) continue;
        same += a.notes[f] == b.notes[f + lag];
        n++;
    }
    return n ? (double)same / n : 0;
}

// The frame offset at which b plays a's notes, over frames first..last-1.
int best_lag(const tempo_run_t& a, const tempo_run_t& b, int first, int last, double* match) {
    int lag_at = 0;
    *match = -1;
    for (int lag = 0; lag <= 15; lag = lag > 0 ? -lag : 1 - lag) {  // 0, 1, -1, 2, -2, ...: the nearest wins a tie
        double m = note_match(a, b, first, last, lag);
        if (m > *match) *match = m, lag_at = lag;
    }
    return lag_at;
}

// Magnitude spectrum of samples begin..end-1 at quarter tones from 55 Hz up (Hann-windowed blocks,
// averaged), scaled to unit length.
constexpr int spectrum_bins = 7 * 24;
std::vector<double> spectrum(const std::vector<int16_t>& s, size_t begin, size_t end) {
    constexpr size_t block = 16384;
    std::vector<double> window(block), out(spectrum_bins, 0.0);
    for (size_t i = 0; i < block; i++) window[i] = 0.5 - 0.5 * std::cos(2 * M_PI * i / (block - 1));
    for (size_t start = begin; start + block <= end; start += block) {
        for (int k = 0; k < spectrum_bins; k++) {
            const double w = 2 * M_PI * 55.0 * std::pow(2.0, k / 24.0) / 48000.0, coeff = 2 * std::cos(w);
            double q1 = 0, q2 = 0;
            for (size_t i = 0; i < block; i++) {
                double q0 = coeff * q1 - q2 + window[i] * s[start + i];
                q2 = q1, q1 = q0;
            }
            out[k] += std::sqrt(std::max(0.0, q1 * q1 + q2 * q2 - coeff * q1 * q2));
        }
    }
    double norm = 0;
    for (double v : out) norm += v * v;
    for (double& v : out) v /= norm > 0 ? std::sqrt(norm) : 1;
    return out;
}

// Cosine similarity of a and b moved by `shift` bins.
double similarity(const std::vector<double>& a, const std::vector<double>& b, int shift = 0) {
    double sum = 0;
    for (int k = 0; k < spectrum_bins; k++)
        if (k + shift >= 0 && k + shift < spectrum_bins) sum += a[k] * b[k + shift];
    return sum;
}

struct tempo_game_t {
    const char* path;
    int64_t start_frame;  // when to press Start to get the music going; 0: it plays by itself
    bool pal;             // run with PAL timing (as --region pal does)
};

class ApuTempo : public testing::TestWithParam<tempo_game_t> {};

TEST_P(ApuTempo, RemoveSlowdownKeepsTempoAndPitch) {
    const std::string path = rom_path(GetParam().path);
    SKIP_IF_MISSING(path);
    constexpr int frames = 600;
    tempo_run_t runs[2];
    for (int extra = 0; extra < 2; extra++) {
        std::string error;
        ASSERT_TRUE(rom_load(path, &error)) << error;
        if (GetParam().pal) {
            run_options_t options{};
            options.interpret = true;
            options.watch = -1;
            options.region = 1;
            runtime_reset(options);
        }
        runs[extra].extra_lines = extra;
        runs[extra].start_frame = GetParam().start_frame;
        tempo_run = &runs[extra];
        rom_pad_for_frame = record_frame;
        rom_run_frames(frames);
        rom_pad_for_frame = nullptr;
        ppu_set_extra_lines(false);
    }
    const tempo_run_t &off = runs[0], &on = runs[1];
    ASSERT_EQ(off.apu_time.size(), (size_t)frames);
    ASSERT_EQ(on.apu_time.size(), (size_t)frames);
    const bool pal = apu_state.is_pal;
    ASSERT_EQ(pal, GetParam().pal);

    // The option really added CPU time: about twice the cycles per frame.
    const double cpu_ratio =
        (double)(on.cpu_time.back() - on.cpu_time[10]) / (double)(off.cpu_time.back() - off.cpu_time[10]);
    EXPECT_GT(cpu_ratio, 1.9) << "the idle lines were not added";

    // Frame sequencer: the sound clock stays within a few scanlines (the catch-ups are lazy) of where
    // it is without the option, frame after frame; it never gains a frame of idle time.
    int64_t worst = 0;
    for (int f = 0; f < frames; f++) {
        int64_t d = (int64_t)on.apu_time[f] - (int64_t)off.apu_time[f];
        if (std::llabs(d) > std::llabs(worst)) worst = d;
        ASSERT_LE(std::llabs(d), 3 * 114) << "frame " << f + 1 << ": sound clock " << on.apu_time[f]
                                          << " with the option, " << off.apu_time[f] << " without";
    }
    const double cycles_per_frame = pal ? 33247.5 : 29780.5;
    double per_frame[2];
    for (int i = 0; i < 2; i++) {
        per_frame[i] = (double)(runs[i].apu_time.back() - runs[i].apu_time[10]) / (frames - 11);
        EXPECT_NEAR(per_frame[i], cycles_per_frame, 2.0) << (i ? "with" : "without") << " the option";
    }

    // Samples: the same count frame by frame, within the lazy catch-up's few scanlines.
    for (int f = 0; f < frames; f++)
        ASSERT_NEAR((double)on.frame_end[f], (double)off.frame_end[f], 10.0) << "frame " << f + 1;
    const double samples_per_frame = pal ? 48000.0 / 50.007 : 48000.0 / 60.0988;
    EXPECT_NEAR((double)on.frame_end.back() / frames, samples_per_frame, 1.0);

    // The tune: the same notes at one fixed frame offset, the same over the first and the second
    // half (a drift would move the offset), never later than without the option.
    const int first = 150, last = frames - 20, middle = (first + last) / 2;
    double m1, m2;
    const int lag1 = best_lag(off, on, first, middle, &m1), lag2 = best_lag(off, on, middle, last, &m2);
    int changes = 0;
    for (int f = first; f < last; f++) changes += off.notes[f] != off.notes[f - 1];
    EXPECT_GE(changes, 20) << "too few notes to compare";
    EXPECT_EQ(lag1, lag2) << "the music drifts: offset " << lag1 << " frames, then " << lag2;
    EXPECT_GT(m1, 0.95);
    EXPECT_GT(m2, 0.95);
    EXPECT_LE(lag1, 0) << "the music starts later with the option";

    // Pitch as heard: the spectra of the aligned samples match, and much better than with one of
    // them a semitone off.
    const std::vector<double> spec_off = spectrum(off.samples, off.frame_end[first], off.frame_end[last]);
    const std::vector<double> spec_on = spectrum(on.samples, on.frame_end[first + lag1], on.frame_end[last + lag1]);
    const double alike = similarity(spec_off, spec_on);
    const double semitone = std::max(similarity(spec_off, spec_on, 2), similarity(spec_off, spec_on, -2));
    EXPECT_GT(alike, 0.95);
    EXPECT_GT(alike - semitone, 0.1);

    double sum = 0;
    for (size_t i = off.frame_end[first]; i < off.frame_end[last]; i++) sum += (double)off.samples[i] * off.samples[i];
    const double rms = std::sqrt(sum / (double)(off.frame_end[last] - off.frame_end[first]));
    EXPECT_GT(rms, 500.0) << "no music to compare";

    std::printf("%s: cycles x%.3f; sound clock %.1f / %.1f cycles per frame, at most %lld apart; %zu / %zu samples; "
                "%d note changes, at offset %d / %d frames (%.1f%%, %.1f%% alike); spectra %.4f alike (%.4f a semitone "
                "apart); rms %.0f\n",
                GetParam().path, cpu_ratio, per_frame[0], per_frame[1], (long long)worst, off.samples.size(),
                on.samples.size(), changes, lag1, lag2, 100 * m1, 100 * m2, alike, semitone, rms);
}

// Games whose sound is a tune played once a frame. (thwaite's RAM already differs in the fifth
// frame: the game itself runs differently with the extra CPU time, and so do its sound effects;
// pulsar holds one chord at vertical blank for the whole run.) A second Start would pause nes15.
const tempo_game_t games[] = {
    {"games/nes15/nes15-NTSC.nes", 60, false},
    {"games/nes15/nes15-PAL.nes", 60, true},
};

std::string game_name(const testing::TestParamInfo<tempo_game_t>& info) {
    return test_name_from_path(info.param.path);
}

INSTANTIATE_TEST_SUITE_P(Games, ApuTempo, testing::ValuesIn(games), game_name);

}  // namespace
