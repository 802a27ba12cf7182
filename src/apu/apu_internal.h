// What the sound unit's three parts share: the cycle-by-cycle unit (apu.cpp), the fast path that
// applies quiet stretches in closed form (fast_path.cpp), and the mixer with its sample ring
// (mixer.h, mixer.cpp).
#pragma once
#include <cstdint>

#include "apu/apu.h"

// ---------------------------------------------------------------------------------------------
// Channel outputs

// Nonzero when the pulse's output follows its duty sequence; 0 when it is silent whatever the step.
inline int apu_pulse_level(const apu_pulse_t& p) {
    if (p.length == 0 || p.period < 8) return 0;
    if (!p.sweep_negate && p.period + (p.period >> (p.sweep_shift & 7)) > 0x7FF) return 0;
    return p.constant_volume ? (p.volume & 15) : (p.envelope_decay & 15);
}

inline int apu_pulse_output(const apu_pulse_t& p) {
    return apu_duty_table[p.duty & 3][p.sequence_step & 7] ? apu_pulse_level(p) : 0;
}

inline int apu_noise_level(const apu_noise_t& n) {
    if (n.length == 0) return 0;
    return n.constant_volume ? (n.volume & 15) : (n.envelope_decay & 15);
}

inline int apu_noise_output(const apu_noise_t& n) { return (n.shift_register & 1) ? 0 : apu_noise_level(n); }

// ---------------------------------------------------------------------------------------------
// The literal cycle (apu.cpp)

// One CPU cycle of the sound unit, literally: frame sequencer, channels, DMC, mixer. Returns the
// cycle's mixed value (already given to the mixer); time_base is left to the caller.
float apu_step_cycle();

// ---------------------------------------------------------------------------------------------
// The fast path (fast_path.cpp)

// What the last run knew when it returned: most catch-ups cover a few dozen cycles and start
// from the state the previous one left, so the cycles at which something may next change, its
// mix and the phase plan still hold. Every change of the record from outside the runs goes
// through apu_write, apu_reset or (a state load) apu_state_block, which forget them.
struct apu_known_t {
    bool valid;
    uint64_t time_base;  // where the last run stopped
    // time_base of the next cycle at which the frame sequencer steps or the DMC works (both run
    // literally), or at which a channel's output may change; and the first of them.
    uint64_t frame_at, dmc_at, triangle_at, pulse_at[2], noise_at;
    uint64_t next_at;
    float mix;
};
extern apu_known_t apu_known;
inline void apu_fast_forget() { apu_known.valid = false; }

// Forgets the last run and plans the mixer's phases for a new sample step (a reset).
void apu_fast_reset(double sample_step);
