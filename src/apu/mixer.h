// Sound unit, the mixer and its sample ring: the channel outputs mixed as the 2A03 mixes them,
// averaged over each output sample's period, filtered and stored in the ring the frontend drains.
// The per-cycle steps are here, inline, for the literal cycle and the fast path alike; the rest
// is in mixer.cpp.
#pragma once
#include <cmath>
#include <cstdint>

#include "apu/apu.h"
#include "apu/apu_internal.h"

// The 2A03's nonlinear mix of the channel outputs, in single precision.
float apu_mix_outputs(int pulses, int triangle, int noise, int dmc);

// The mix is recomputed only when one of the channel outputs changed: apu_mix_key packs the
// outputs apu_mix_value was computed from; apu_mix_forget makes the next cycle compute it afresh.
extern uint32_t apu_mix_key;
extern float apu_mix_value;
inline void apu_mix_forget() { apu_mix_key = 0xFFFFFFFFu; }

inline float apu_current_mix() {
    const apu_state_t& S = apu_state;
    int pulses = apu_pulse_output(S.pulse[0]) + apu_pulse_output(S.pulse[1]);
    int triangle = apu_triangle_sequence[S.triangle.sequence_step & 31];
    int noise = apu_noise_output(S.noise);
    int dmc = S.dmc.output_level & 127;
    uint32_t key = (uint32_t)pulses | (uint32_t)triangle << 5 | (uint32_t)noise << 9 | (uint32_t)dmc << 13;
    if (key != apu_mix_key) {
        apu_mix_key = key;
        apu_mix_value = apu_mix_outputs(pulses, triangle, noise, dmc);
    }
    return apu_mix_value;
}

// Each output sample is the average mix of its period through a high-pass filter that takes out
// the DC level, as the coupling capacitor at the console's output does: out = (out + in - last in)
// times this factor.
constexpr double apu_filter_factor = 0.995;
// Filter output (the mix is 0 to about 1) to a 16-bit sample.
constexpr double apu_sample_scale = 40000.0;

// Stores the sample for a filter output at slot `write` unless the ring is full; returns the
// next slot (`write` itself when the sample was dropped). Both slots are ring indexes.
inline uint64_t apu_ring_store(uint64_t write, uint64_t read, double filter_output) {
    double v = filter_output * apu_sample_scale;
    if (!(std::fabs(v) <= 32767.0)) [[unlikely]] {
        if (v > 32767.0) v = 32767.0;
        if (v < -32768.0) v = -32768.0;
        if (!(v == v)) v = 0.0;  // a damaged state must not reach an undefined conversion
    }
    uint64_t next = (write + 1) & (apu_ring_size - 1);
    if (next == read) return write;
    apu_state.sample_ring[write] = (int16_t)v;
    return next;
}

// One output sample from the average mix of its period: the filter step (`filter` and `previous`
// hold the filter's output and input of the sample before, and are updated), then the ring as
// apu_ring_store.
inline uint64_t apu_filter_and_store(double average, double& filter, double& previous, uint64_t write,
                                     uint64_t read) {
    filter = (filter + average - previous) * apu_filter_factor;
    previous = average;
    return apu_ring_store(write, read, filter);
}

// The output-sample part of the mixer step, once phase + sample step has reached 1.
inline void apu_emit_sample(double due_phase) {
    apu_state_t& S = apu_state;
    S.phase = due_phase - 1.0;
    double average = S.accumulator / (double)S.accumulated_count;
    S.accumulator = 0.0;
    S.accumulated_count = 0;
    uint64_t w = S.write_index & (apu_ring_size - 1);
    uint64_t next =
        apu_filter_and_store(average, S.filter_output, S.previous_average, w, S.read_index & (apu_ring_size - 1));
    if (next != w) S.write_index = next;
}

// The mixer's part of one cycle: the cycle's mix into the accumulator, and an output sample when
// the phase reaches 1.
inline void apu_mixer_step(float mix) {
    apu_state_t& S = apu_state;
    S.accumulator += (double)mix;
    S.accumulated_count++;
    double due = S.phase + S.sample_step;
    if (due >= 1.0)
        apu_emit_sample(due);
    else
        S.phase = due;
}
