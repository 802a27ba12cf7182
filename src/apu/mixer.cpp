// Sound unit, the mixer and its sample ring: the mix function, the draining of the ring and the
// channel outputs as the mixer receives them. The per-cycle steps are inline, in mixer.h.
#include "apu/mixer.h"

#include <cstring>

uint32_t apu_mix_key = 0xFFFFFFFFu;
float apu_mix_value = 0.0f;

// The 2A03's nonlinear mix in single precision. Written with one division per group:
// 95.88 / (8128 / p + 100) = 95.88 p / (8128 + 100 p), and likewise for the other channels.
// One compiled copy, so that every caller gets bit-identical values.
__attribute__((noinline)) float apu_mix_outputs(int pulses, int triangle, int noise, int dmc) {
    float pulse_out = 0.0f;
    if (pulses > 0) {
        float p = (float)pulses;
        pulse_out = 95.88f * p / (8128.0f + 100.0f * p);
    }
    float tnd_in = (float)triangle * (1.0f / 8227.0f) + (float)noise * (1.0f / 12241.0f) +
                   (float)dmc * (1.0f / 22638.0f);
    float tnd_out = 0.0f;
    if (tnd_in > 0.0f) tnd_out = 159.79f * tnd_in / (1.0f + 100.0f * tnd_in);
    return pulse_out + tnd_out;
}

namespace {

apu_state_t& S = apu_state;

}  // namespace

size_t apu_drain_samples(int16_t* destination, size_t max_count) {
    size_t n = 0;
    uint64_t r = S.read_index & (apu_ring_size - 1);
    uint64_t w = S.write_index & (apu_ring_size - 1);
    while (n < max_count && r != w) {
        size_t run = (size_t)((w > r ? w : apu_ring_size) - r);
        if (run > max_count - n) run = max_count - n;
        memcpy(destination + n, &S.sample_ring[r], run * sizeof(int16_t));
        n += run;
        r = (r + run) & (apu_ring_size - 1);
    }
    if (n) S.read_index = r;
    return n;
}

apu_outputs_t apu_outputs() {
    return {apu_pulse_output(S.pulse[0]), apu_pulse_output(S.pulse[1]),
            apu_triangle_sequence[S.triangle.sequence_step & 31], apu_noise_output(S.noise), S.dmc.output_level & 127};
}
