// Sound unit: the five channels, the frame sequencer, the mixer and the 48 kHz sample ring.
//
// The unit is defined cycle by cycle (step_cycle below). apu_run_to gets the same result faster:
// between two cycles in which something observable happens (a frame-sequencer step, a timer reload
// that changes a channel's output, a DMC fetch or bit, an output sample) every cycle only counts
// timers down and adds the same mixed value to the accumulator, so such stretches are applied in
// closed form. A timer reload that changes an output is one more closed-form cycle with a new mix;
// only frame-sequencer steps and the DMC's work run through step_cycle.
#include "apu/apu.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "runtime/machine.h"
#include "runtime/speed.h"
#include "runtime/timing.h"

apu_state_t apu_state;

const uint8_t apu_length_table[32] = {10, 254, 20, 2,  40, 4,  80, 6,  160, 8,  60, 10, 14, 12, 26, 14,
                                      12, 16,  24, 18, 48, 20, 96, 22, 192, 24, 72, 26, 16, 28, 32, 30};
constexpr uint8_t apu_duty_table[4][8] = {
    {0, 1, 0, 0, 0, 0, 0, 0}, {0, 1, 1, 0, 0, 0, 0, 0}, {0, 1, 1, 1, 1, 0, 0, 0}, {1, 0, 0, 1, 1, 1, 1, 1}};
const uint8_t apu_triangle_sequence[32] = {15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1,  0,
                                           0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15};
const uint16_t apu_noise_periods[2][16] = {
    {4, 8, 16, 32, 64, 96, 128, 160, 202, 254, 380, 508, 762, 1016, 2034, 4068},
    {4, 8, 14, 30, 60, 88, 118, 148, 188, 236, 354, 472, 708, 944, 1890, 3778}};
const uint16_t apu_dmc_rates[2][16] = {
    {428, 380, 340, 320, 286, 254, 226, 214, 190, 160, 142, 128, 106, 84, 72, 54},
    {398, 354, 316, 298, 276, 236, 210, 198, 176, 148, 132, 118, 98, 78, 66, 50}};
const int32_t apu_frame_steps[2][5] = {{7457, 14913, 22371, 29829, 37281}, {8313, 16627, 24939, 33253, 41565}};

namespace {

apu_state_t& S = apu_state;

// ---------------------------------------------------------------------------------------------
// Frame-sequencer clocks

inline void envelope_clock(uint8_t& start, uint8_t& divider, uint8_t& decay, uint8_t period, uint8_t loop) {
    if (start) {
        start = 0;
        decay = 15;
        divider = period;
    } else if (divider > 0) {
        divider--;
    } else {
        divider = period;
        if (decay > 0)
            decay--;
        else if (loop)
            decay = 15;
    }
}

void quarter_frame_clock() {
    for (apu_pulse_t& p : S.pulse)
        envelope_clock(p.envelope_start, p.envelope_divider, p.envelope_decay, p.envelope_period, p.halt);
    apu_noise_t& n = S.noise;
    envelope_clock(n.envelope_start, n.envelope_divider, n.envelope_decay, n.envelope_period, n.halt);
    apu_triangle_t& t = S.triangle;
    if (t.linear_reload_flag)
        t.linear_counter = t.linear_reload_value;
    else if (t.linear_counter > 0)
        t.linear_counter--;
    if (!t.control) t.linear_reload_flag = 0;
}

inline void sweep_clock(apu_pulse_t& p) {
    if (p.sweep_divider == 0) {
        if (p.sweep_enabled && p.sweep_shift != 0 && p.period >= 8) {
            int change = p.period >> p.sweep_shift;
            if (p.sweep_negate) {
                p.period = (uint16_t)((p.period - change - p.negate_adjust) & 0x7FF);
            } else if (p.period + change <= 0x7FF) {
                p.period = (uint16_t)(p.period + change);
            }
        }
        p.sweep_divider = p.sweep_period;
        p.sweep_reload = 0;
    } else if (p.sweep_reload) {
        p.sweep_divider = p.sweep_period;
        p.sweep_reload = 0;
    } else {
        p.sweep_divider--;
    }
}

void half_frame_clock() {
    for (apu_pulse_t& p : S.pulse) {
        if (!p.halt && p.length > 0) p.length--;
        sweep_clock(p);
    }
    if (!S.triangle.control && S.triangle.length > 0) S.triangle.length--;
    if (!S.noise.halt && S.noise.length > 0) S.noise.length--;
}

// ---------------------------------------------------------------------------------------------
// Channel outputs and the mixer

// Nonzero when the pulse's output follows its duty sequence; 0 when it is silent whatever the step.
inline int pulse_level(const apu_pulse_t& p) {
    if (p.length == 0 || p.period < 8) return 0;
    if (!p.sweep_negate && p.period + (p.period >> (p.sweep_shift & 7)) > 0x7FF) return 0;
    return p.constant_volume ? (p.volume & 15) : (p.envelope_decay & 15);
}

inline int pulse_output(const apu_pulse_t& p) {
    return apu_duty_table[p.duty & 3][p.sequence_step & 7] ? pulse_level(p) : 0;
}

inline int noise_level(const apu_noise_t& n) {
    if (n.length == 0) return 0;
    return n.constant_volume ? (n.volume & 15) : (n.envelope_decay & 15);
}

inline int noise_output(const apu_noise_t& n) { return (n.shift_register & 1) ? 0 : noise_level(n); }

// The 2A03's nonlinear mix in single precision. Written with one division per group:
// 95.88 / (8128 / p + 100) = 95.88 p / (8128 + 100 p), and likewise for the other channels.
// One compiled copy, so that every caller gets bit-identical values.
__attribute__((noinline)) float mix_outputs(int pulses, int triangle, int noise, int dmc) {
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

// The mix is recomputed only when one of the channel outputs changed.
uint32_t mix_key = 0xFFFFFFFFu;
float mix_value = 0.0f;

inline float current_mix() {
    int pulses = pulse_output(S.pulse[0]) + pulse_output(S.pulse[1]);
    int triangle = apu_triangle_sequence[S.triangle.sequence_step & 31];
    int noise = noise_output(S.noise);
    int dmc = S.dmc.output_level & 127;
    uint32_t key = (uint32_t)pulses | (uint32_t)triangle << 5 | (uint32_t)noise << 9 | (uint32_t)dmc << 13;
    if (key != mix_key) {
        mix_key = key;
        mix_value = mix_outputs(pulses, triangle, noise, dmc);
    }
    return mix_value;
}

// Stores the sample for a filter output at slot `write` unless the ring is full; returns the
// next slot (`write` itself when the sample was dropped). Both slots are ring indexes.
inline uint64_t ring_store(uint64_t write, uint64_t read, double filter_output) {
    double v = filter_output * 40000.0;
    if (!(std::fabs(v) <= 32767.0)) [[unlikely]] {
        if (v > 32767.0) v = 32767.0;
        if (v < -32768.0) v = -32768.0;
        if (!(v == v)) v = 0.0;  // a damaged state must not reach an undefined conversion
    }
    uint64_t next = (write + 1) & (apu_ring_size - 1);
    if (next == read) return write;
    S.sample_ring[write] = (int16_t)v;
    return next;
}

// The output-sample part of the mixer step, once phase + sample step has reached 1.
void emit_sample(double due_phase) {
    S.phase = due_phase - 1.0;
    double average = S.accumulator / (double)S.accumulated_count;
    S.accumulator = 0.0;
    S.accumulated_count = 0;
    S.filter_output = (S.filter_output + average - S.previous_average) * 0.995;
    S.previous_average = average;
    uint64_t w = S.write_index & (apu_ring_size - 1);
    uint64_t next = ring_store(w, S.read_index & (apu_ring_size - 1), S.filter_output);
    if (next != w) S.write_index = next;
}

inline void mixer_step(float mix) {
    S.accumulator += (double)mix;
    S.accumulated_count++;
    double due = S.phase + S.sample_step;
    if (due >= 1.0)
        emit_sample(due);
    else
        S.phase = due;
}

// ---------------------------------------------------------------------------------------------
// One CPU cycle, literally.

inline void noise_shift(apu_noise_t& n) {
    unsigned r = n.shift_register;
    unsigned feedback = (r ^ (r >> (n.mode ? 6 : 1))) & 1;
    n.shift_register = (uint16_t)((r >> 1) | (feedback << 14));
}

inline void dmc_fetch() {
    apu_dmc_t& d = S.dmc;
    uint16_t a = d.current_address;
    d.sample_buffer = bus_read(a);
    d.buffer_full = 1;
    d.current_address = a == 0xFFFF ? 0x8000 : (uint16_t)(a + 1);
    d.bytes_remaining--;
    if (d.bytes_remaining == 0) {
        if (d.loop) {
            d.current_address = d.sample_address;
            d.bytes_remaining = d.sample_length;
        } else if (d.irq_enabled) {
            d.irq_flag = 1;
        }
    }
}

inline void dmc_output_clock() {
    apu_dmc_t& d = S.dmc;
    d.timer = (uint16_t)(d.rate - 1);
    if (!d.silence) {
        if (d.shift_register & 1) {
            if (d.output_level <= 125) d.output_level += 2;
        } else {
            if (d.output_level >= 2) d.output_level -= 2;
        }
    }
    d.shift_register >>= 1;
    if (d.bits_remaining > 0) d.bits_remaining--;
    if (d.bits_remaining == 0) {
        d.bits_remaining = 8;
        d.silence = !d.buffer_full;
        if (d.buffer_full) {
            d.shift_register = d.sample_buffer;
            d.buffer_full = 0;
        }
    }
}

// Returns the cycle's mixed value (already added to the accumulator).
float step_cycle() {
    // 1. Frame sequencer.
    const int32_t* steps = apu_frame_steps[S.is_pal & 1];
    int32_t c = (int32_t)((uint32_t)S.step_counter + 1);
    S.step_counter = c;
    if (c == steps[0] || c == steps[2]) {
        quarter_frame_clock();
    } else if (c == steps[1]) {
        quarter_frame_clock();
        half_frame_clock();
    } else if (!S.five_step_mode && c == steps[3]) {
        quarter_frame_clock();
        half_frame_clock();
        if (!S.irq_inhibit) S.frame_irq_flag = 1;
        S.step_counter = 0;
    } else if (S.five_step_mode && c == steps[4]) {
        quarter_frame_clock();
        half_frame_clock();
        S.step_counter = 0;
    }

    // 2. Triangle: periods 0 and 1 freeze the step, so ultrasonic settings hold the current level.
    apu_triangle_t& t = S.triangle;
    if (t.timer > 0) {
        t.timer--;
    } else {
        t.timer = t.period;
        if (t.length > 0 && t.linear_counter > 0 && t.period > 1) t.sequence_step = (t.sequence_step + 1) & 31;
    }

    // 3. Pulses tick on odd cycles.
    if (S.time_base & 1) {
        for (apu_pulse_t& p : S.pulse) {
            if (p.timer > 0) {
                p.timer--;
            } else {
                p.timer = p.period;
                p.sequence_step = (p.sequence_step + 1) & 7;
            }
        }
    }

    // 4. Noise.
    apu_noise_t& n = S.noise;
    if (n.timer > 0) {
        n.timer--;
    } else {
        n.timer = n.period;
        noise_shift(n);
    }

    // 5. DMC memory reader (the CPU is not stalled).
    if (!S.dmc.buffer_full && S.dmc.bytes_remaining > 0) dmc_fetch();

    // 6. DMC output unit.
    if (S.dmc.timer > 0)
        S.dmc.timer--;
    else
        dmc_output_clock();

    // 7. Outputs to the mixer.
    float mix = current_mix();
    mixer_step(mix);
    return mix;
}

// ---------------------------------------------------------------------------------------------
// Phase plan for the fast path.
//
// The literal mixer adds sample_step to phase once per cycle. To skip stretches of cycles with
// the same result, the fast path plans, after each output sample, the exact phase after every
// cycle up to the next output sample, without a chain of ~37 dependent additions per sample.
//
// After an output sample the phase p0 is (sum - 1) with the sum in [1, 2), so p0 is a multiple
// of 2^-52, and every later sum p + step before the next sample rounds to a grid of 2^-53 or
// finer. Adding a multiple of the grid commutes with rounding to it (and p0 / grid is even, so
// even ties round alike), so the phase after j cycles is p0 + offset[j] with offsets that depend
// only on the binade each exact sum falls into. Over all possible p0 in [0, step] that changes
// only a few times, so the offsets are tabulated once per sample step for a handful of intervals
// of p0, computed in exact integer arithmetic in units of the step's last bit. p0 + offset[j] is
// the exact phase, a double, so the addition is exact too.
//
// Phases that are not such a p0 (a loaded state in mid-period, steps the table does not cover)
// are planned by plain addition, which is the literal computation itself.

constexpr int plan_chain_capacity = 256;
constexpr int plan_max_intervals = 32;
constexpr int plan_offset_capacity = 8192;

struct phase_interval_t {
    uint64_t start;      // first p0 of the interval, in units
    int first;           // index of its offsets in the pool
    int count;           // cycles up to and including the one that emits the sample
    int64_t advance;     // the next sample's p0 minus this one, in units
};

struct phase_plan_t {
    double step;  // the sample step the table belongs to
    bool valid;   // a step the fast path handles (else it runs the literal cycles)
    // The table: units of 2^-unit_bits; p0 must be a multiple of `align` units, at most `last`.
    bool tabled;
    int unit_bits;
    double scale;  // 2^unit_bits
    double unit;   // 2^-unit_bits
    uint64_t align, last;
    double last_scaled;  // last, as a double
    int interval_count;
    phase_interval_t intervals[plan_max_intervals + 1];  // one more, starting at UINT64_MAX
    double offsets[plan_offset_capacity];
    // The current plan: index 0 is the phase now, index i the phase after i more cycles, up to
    // index length; the addition after that is done literally (it emits a sample or, when a
    // chain was full, just continues).
    // Its values are base + offset[i]: p0 plus the table's offsets, or -0.0 (which adds exactly,
    // whatever the sign of the other term) plus a chain of plain additions.
    double base;
    const double* offset;
    double chain[plan_chain_capacity];
    int length;
    int position;
};
phase_plan_t plan = {};

// Round to nearest even at double precision, on values in units.
inline uint64_t round_to_double(uint64_t x) {
    if (x == 0) return 0;
    int msb = 63 - __builtin_clzll(x);
    if (msb <= 52) return x;
    int shift = msb - 52;
    uint64_t grid = 1ull << shift, rest = x & (grid - 1), r = x - rest;
    if (rest > grid / 2 || (rest == grid / 2 && ((r >> shift) & 1))) r += grid;
    return r;
}

// Tabulates the offsets for all p0 in [0, step]; false when the step is outside what the table
// handles or the table disagrees with plain addition at any interval's ends.
bool plan_tabulate(double step) {
    if (!(step >= 0x1p-8 && step < 0.0625)) return false;
    int exponent;
    std::frexp(step, &exponent);
    const int q = 53 - exponent;  // step is a whole number of 2^-q units, q in 57..61
    const uint64_t one = 1ull << q, s = (uint64_t)std::ldexp(step, q);
    plan.unit_bits = q;
    plan.scale = std::ldexp(1.0, q);
    plan.unit = std::ldexp(1.0, -q);
    plan.align = 1ull << (q - 52);
    plan.last = s / plan.align * plan.align;
    plan.interval_count = 0;
    int pool = 0;
    for (uint64_t p0 = 0; p0 <= s;) {
        if (plan.interval_count == plan_max_intervals) return false;
        // Follow the sums from p0, narrowing [lo, hi) to the p0 for which each exact sum stays in
        // the same binade and the same sum emits the sample.
        int64_t lo = 0, hi = INT64_MAX;
        phase_interval_t& iv = plan.intervals[plan.interval_count++];
        iv.start = p0;
        iv.first = pool;
        uint64_t offset = 0;
        for (;;) {
            if (pool == plan_offset_capacity) return false;
            plan.offsets[pool++] = std::ldexp((double)offset, -q);
            uint64_t tail = offset + s, exact = p0 + tail;
            int binade = 63 - __builtin_clzll(exact);
            lo = std::max(lo, (int64_t)(1ull << binade) - (int64_t)tail);
            hi = std::min(hi, (int64_t)(2ull << binade) - (int64_t)tail);
            uint64_t rounded = round_to_double(exact) - p0;
            if (p0 + rounded >= one) {
                lo = std::max(lo, (int64_t)one - (int64_t)rounded);
                // At or above 1 the grid is 2^-52 itself and p0 / grid may be odd: a tie there
                // would round by p0's parity.
                if (exact >= one && (tail & (plan.align - 1)) == plan.align / 2) return false;
                iv.advance = (int64_t)rounded - (int64_t)one;
                break;
            }
            hi = std::min(hi, (int64_t)one - (int64_t)rounded);
            offset = rounded;
        }
        iv.count = pool - iv.first;
        if (lo > (int64_t)p0 || hi <= (int64_t)p0) return false;
        p0 = ((uint64_t)hi + plan.align - 1) / plan.align * plan.align;
    }
    // Check each interval at both ends against plain addition.
    for (int i = 0; i < plan.interval_count; i++) {
        const phase_interval_t& iv = plan.intervals[i];
        uint64_t end = i + 1 < plan.interval_count ? plan.intervals[i + 1].start - plan.align : plan.last;
        for (uint64_t p0 : {iv.start, end}) {
            double base = std::ldexp((double)p0, -q), p = base;
            for (int j = 0; j < iv.count; j++) {
                if (p != base + plan.offsets[iv.first + j]) return false;
                double due = p + step;
                if ((due >= 1.0) != (j == iv.count - 1)) return false;
                if (due >= 1.0 && due - 1.0 != std::ldexp((double)(int64_t)(p0 + iv.advance), -q)) return false;
                p = due;
            }
        }
    }
    plan.last_scaled = (double)plan.last;
    plan.intervals[plan.interval_count].start = UINT64_MAX;
    return true;
}

void plan_setup(double step) {
    plan.step = step;
    plan.valid = step > 0.0 && step < 1.0;
    plan.tabled = plan.valid && plan_tabulate(step);
    plan.base = -0.0;
    plan.offset = plan.chain;
    plan.length = plan.position = 0;
    plan.chain[0] = -1.0;  // matches no phase: the next run builds a plan
}

inline double plan_value(int index) { return plan.base + plan.offset[index]; }

// The interval of a p0 of the table, in units. There are a handful; a scan from the first
// depends on the phase only through branches the processor predicts, where a lookup table would
// put a load on the chain from one sample's phase to the next.
inline const phase_interval_t* plan_interval(uint64_t units) {
    const phase_interval_t* iv = plan.intervals;
    while (iv[1].start <= units) iv++;
    return iv;
}

// A tabled plan from p0, whose interval is iv.
inline void plan_enter(double p0, const phase_interval_t* iv) {
    plan.position = 0;
    plan.base = p0;
    plan.offset = plan.offsets + iv->first;
    plan.length = iv->count - 1;
}

// A plan from any phase p in [0, 1).
void plan_build(double p) {
    if (plan.tabled) {
        double scaled = p * plan.scale;
        int64_t units = (int64_t)scaled;
        if ((double)units == scaled && (units & (plan.align - 1)) == 0 && (uint64_t)units <= plan.last) {
            plan_enter(p, plan_interval((uint64_t)units));
            return;
        }
    }
    plan.position = 0;
    plan.base = -0.0;
    plan.offset = plan.chain;
    const double s = plan.step;
    int n = 0;
    plan.chain[n++] = p;
    while (n < plan_chain_capacity) {
        double due = p + s;
        if (due >= 1.0) break;
        p = due;
        plan.chain[n++] = p;
    }
    plan.length = n - 1;
}

// ---------------------------------------------------------------------------------------------
// Closed-form stretches for the fast path.

constexpr uint64_t far_away = 1ull << 40;

// Advances a timer that reloads `period` after reaching 0 by `ticks` ticks, more than it has
// left; returns the number of reloads.
inline uint64_t timer_skip(uint16_t& timer, uint16_t period, uint64_t ticks) {
    uint64_t rest = ticks - timer - 1;
    uint32_t span = (uint32_t)period + 1;
    if (rest <= 0xFFFFFFFFu) {  // the usual case, with the cheaper division
        timer = (uint16_t)(period - (uint32_t)rest % span);
        return 1 + (uint32_t)rest / span;
    }
    timer = (uint16_t)(period - rest % span);
    return 1 + rest / span;
}

// The LFSR advanced by `count` shifts. The feedback reads bits 0 and 1 (mode 0) or 0 and 6
// (mode 1), so the next 14 (mode 0) or 9 (mode 1) feedback bits depend on the current bits alone
// and that many shifts can be done at once: with the feedback bits placed above the register,
// m shifts are one shift of the whole by m.
inline uint16_t lfsr_advance(uint16_t r, bool mode, uint64_t count) {
    unsigned x = r;
    const unsigned tap = 1 + 5 * mode, most = 14 - 5 * mode;  // 1 and 14, or 6 and 9
    if (x & 0x8000) [[unlikely]] {  // a damaged state: the first shift clears bit 15
        x = (x >> 1) | (((x ^ (x >> tap)) & 1) << 14);
        count--;
    }
    for (; count > most; count -= most) x = ((x | (x ^ (x >> tap)) << 15) >> most) & 0x7FFF;
    return (uint16_t)(((x | (x ^ (x >> tap)) << 15) >> count) & 0x7FFF);
}

// Reloads until the duty output changes, by duty and current step (1-8; 8 when it never does).
struct duty_runs_t {
    uint8_t r[4][8];
};
constexpr duty_runs_t make_duty_runs() {
    duty_runs_t t{};
    for (int d = 0; d < 4; d++)
        for (int s = 0; s < 8; s++) {
            int r = 1;
            while (r < 8 && apu_duty_table[d][(s + r) & 7] == apu_duty_table[d][s]) r++;
            t.r[d][s] = (uint8_t)r;
        }
    return t;
}

// Cycles (counted from 1) until the pulse's next cycle whose output may differ.
inline uint64_t pulse_distance(const apu_pulse_t& p, uint64_t time_base) {
    if (pulse_level(p) == 0) return far_away;
    static constexpr duty_runs_t duty_runs = make_duty_runs();
    uint64_t reloads = duty_runs.r[p.duty & 3][p.sequence_step & 7];
    if (reloads >= 8) return far_away;
    uint64_t first_odd = (time_base & 1) ? 0 : 1;
    return first_odd + 2 * ((uint64_t)p.timer + (reloads - 1) * ((uint64_t)p.period + 1)) + 1;
}

// The same for the noise: after m shifts bit 0 holds what is now bit m (m <= 14), so the output
// can only change at the first shift that brings in a bit different from bit 0.
inline uint64_t noise_distance(const apu_noise_t& n) {
    if (noise_level(n) == 0) return far_away;
    unsigned r = n.shift_register;
    unsigned differ = ((r >> 1) ^ (0u - (r & 1))) & 0x3FFF;
    uint64_t shifts = differ ? (uint64_t)__builtin_ctz(differ) + 1 : 14;
    return (uint64_t)n.timer + 1 + (shifts - 1) * ((uint64_t)n.period + 1);
}

// An idle DMC (silent, nothing buffered, nothing to fetch) only shifts its empty register and
// counts its bits on each output clock; anything else is left to the literal step.
inline bool dmc_idle(const apu_dmc_t& d) {
    return d.silence && !d.buffer_full && d.bytes_remaining == 0 && d.bits_remaining <= 8;
}

inline uint64_t dmc_distance(const apu_dmc_t& d) {
    if (!d.buffer_full && d.bytes_remaining > 0) return 1;
    if (dmc_idle(d)) return far_away;
    return (uint64_t)d.timer + 1;
}

inline uint64_t frame_distance() {
    const int32_t* steps = apu_frame_steps[S.is_pal & 1];
    int64_t c = S.step_counter;
    for (int i = 0; i < 5; i++) {
        if (i == 3 && S.five_step_mode) continue;
        if (i == 4 && !S.five_step_mode) break;
        if (steps[i] > c) return (uint64_t)(steps[i] - c);
    }
    // Past every event (only in a damaged state): the counter wraps around to the first one.
    return (uint32_t)((uint32_t)steps[0] - (uint32_t)S.step_counter);
}

// The mixer over k cycles that all mix to `mix`, with the output samples that fall into them;
// k reaches past the current plan. The sums are exact (every mix is a float of at least 2^-8,
// and a period has few cycles), so the cycles of a plan are added at once, and a whole sample
// period at one mix averages to the mix itself.
__attribute__((noinline)) void mixer_skip(uint64_t k, float mix) {
    const double m = (double)mix, step = S.sample_step;
    double accumulator = S.accumulator, filter = S.filter_output, previous = S.previous_average;
    uint32_t count = S.accumulated_count;
    const uint64_t read = S.read_index & (apu_ring_size - 1), first_write = S.write_index & (apu_ring_size - 1);
    uint64_t write = first_write;
    do {
        // The cycles up to the plan's end, then the cycle whose addition is computed literally.
        int64_t j = plan.length - plan.position + 1;
        k -= (uint64_t)j;
        accumulator += m * (double)j;
        count += (uint32_t)j;
        double due = plan_value(plan.length) + step;
        if (!(due >= 1.0)) {  // the end of a full chain
            plan_build(due);
            continue;
        }
        double average = accumulator / (double)count;
        accumulator = 0.0;
        count = 0;
        filter = (filter + average - previous) * 0.995;
        previous = average;
        write = ring_store(write, read, filter);
        double p0 = due - 1.0;
        if (const double scaled = p0 * plan.scale; plan.tabled && scaled <= plan.last_scaled) {
            // After a sample the phase is a multiple of 2^-52, so the table has it unless it
            // lies just above the step. From one sample's p0 to the next is the interval's
            // advance, in whole units, so the phases of whole periods are kept as integers.
            uint64_t units = (uint64_t)(int64_t)scaled;
            do {
                const phase_interval_t* iv = plan_interval(units);
                if (k < (uint64_t)iv->count) {
                    plan_enter((double)(int64_t)units * plan.unit, iv);
                    goto done;
                }
                k -= (uint64_t)iv->count;
                units = (uint64_t)((int64_t)units + iv->advance);
                filter = (filter + m - previous) * 0.995;
                previous = m;
                write = ring_store(write, read, filter);
            } while (units <= plan.last);
            p0 = (double)(int64_t)units * plan.unit;
        }
        plan_build(p0);
    } while (k > (uint64_t)plan.length);
done:
    S.accumulator = accumulator + m * (double)(int64_t)k;
    S.accumulated_count = count + (uint32_t)k;
    S.filter_output = filter;
    S.previous_average = previous;
    if (write != first_write) S.write_index = write;
    plan.position = (int)k;
    S.phase = plan_value(plan.position);
}

inline bool triangle_runs(const apu_triangle_t& t) { return t.length > 0 && t.linear_counter > 0 && t.period > 1; }

// The channels and the frame counter over k cycles in which the frame sequencer does not step
// and the DMC neither fetches nor plays a bit (it may be idle). Timer reloads are applied in
// closed form: the pulses and the triangle (while it runs) step their sequences, the noise
// shifts. Most catch-ups end before any timer reloads.
inline void channels_skip(uint64_t k) {
    S.step_counter = (int32_t)((uint32_t)S.step_counter + (uint32_t)k);
    apu_triangle_t& t = S.triangle;
    if (k <= t.timer) {
        t.timer = (uint16_t)(t.timer - k);
    } else {
        uint64_t reloads = timer_skip(t.timer, t.period, k);
        if (triangle_runs(t)) t.sequence_step = (uint8_t)((t.sequence_step + reloads) & 31);
    }
    uint64_t ticks = (k + (S.time_base & 1)) / 2;
    for (apu_pulse_t& p : S.pulse) {
        if (ticks <= p.timer)
            p.timer = (uint16_t)(p.timer - ticks);
        else
            p.sequence_step = (uint8_t)((p.sequence_step + timer_skip(p.timer, p.period, ticks)) & 7);
    }
    apu_noise_t& n = S.noise;
    if (k <= n.timer)
        n.timer = (uint16_t)(n.timer - k);
    else
        n.shift_register = lfsr_advance(n.shift_register, n.mode != 0, timer_skip(n.timer, n.period, k));
    apu_dmc_t& d = S.dmc;
    if (k <= d.timer) {
        d.timer = (uint16_t)(d.timer - k);
    } else {  // only when idle
        uint64_t clocks = timer_skip(d.timer, (uint16_t)(d.rate - 1), k);
        d.shift_register = clocks >= 8 ? 0 : (uint8_t)(d.shift_register >> clocks);
        uint64_t b = d.bits_remaining ? d.bits_remaining : 1;
        d.bits_remaining = (uint8_t)((b + 7 - clocks % 8) % 8 + 1);
    }
}

// The mixer over k cycles that all mix to `mix`.
inline void mixer_run(uint64_t k, float mix) {
    if (k <= (uint64_t)(plan.length - plan.position)) {
        S.accumulator += (double)mix * (double)(int)k;  // k is at most the plan's length here
        S.accumulated_count += (uint32_t)k;
        plan.position += (int)k;
        S.phase = plan_value(plan.position);
    } else {
        mixer_skip(k, mix);
    }
}

// Runs to `target` through cycles in which no output changes.
inline void quiet_run(uint64_t target, float mix) {
    const uint64_t k = target - S.time_base;
    channels_skip(k);
    mixer_run(k, mix);
    S.time_base = target;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void apu_run_to_reference(uint64_t target) {
    while (S.time_base < target) {
        step_cycle();
        S.time_base++;
    }
}

namespace {

// What the last run knew when it returned: most catch-ups cover a few dozen cycles and start
// from the state the previous one left, so the cycles at which something may next change, its
// mix and the phase plan still hold. Every change of the record from outside the runs goes
// through apu_write, apu_reset or (a state load) apu_state_block, which forget them.
struct known_t {
    bool valid;
    uint64_t time_base;  // where the last run stopped
    // time_base of the next cycle at which the frame sequencer steps or the DMC works (both run
    // literally), or at which a channel's output may change; and the first of them.
    uint64_t frame_at, dmc_at, triangle_at, pulse_at[2], noise_at;
    uint64_t next_at;
    float mix;
};
known_t known = {};

// The time_base of the cycle `distance` cycles (counted from 1) from now.
inline uint64_t cycle_after(uint64_t distance) { return S.time_base + distance - 1; }

// Recomputes the times of all sources (after a literal cycle) or of the channels whose time came
// at `now`, and the first of all times.
inline void known_refresh(uint64_t now, bool all) {
    if (all) {
        known.frame_at = cycle_after(frame_distance());
        known.dmc_at = cycle_after(dmc_distance(S.dmc));
    }
    if (all || known.triangle_at == now)
        known.triangle_at = cycle_after(triangle_runs(S.triangle) ? (uint64_t)S.triangle.timer + 1 : far_away);
    for (int i = 0; i < 2; i++)
        if (all || known.pulse_at[i] == now) known.pulse_at[i] = cycle_after(pulse_distance(S.pulse[i], S.time_base));
    if (all || known.noise_at == now) known.noise_at = cycle_after(noise_distance(S.noise));
    known.next_at = std::min({known.frame_at, known.dmc_at, known.triangle_at, known.pulse_at[0], known.pulse_at[1],
                              known.noise_at});
}

// Makes the phase plan match the record; false when the fast path cannot handle the record's
// sample step or phase (only a damaged state), which then runs literally.
inline bool plan_prepare() {
    if (S.sample_step != plan.step) plan_setup(S.sample_step);
    if (!plan.valid || !(S.phase >= 0.0 && S.phase < 1.0)) return false;
    if (plan.position > plan.length || plan_value(plan.position) != S.phase) plan_build(S.phase);
    return true;
}

// Runs to target through the cycles at which something changes.
__attribute__((noinline)) void run_events(uint64_t target) {
    if (!known.valid || known.time_base != S.time_base) {
        if (!plan_prepare()) {
            apu_run_to_reference(target);
            known.valid = false;
            return;
        }
        known.mix = current_mix();
        known_refresh(0, true);
    }
    float mix = known.mix;
    for (;;) {
        const uint64_t at = known.next_at;
        if (target <= at) {
            quiet_run(target, mix);
            break;
        }
        // The cycles before `at` change no output; `at` itself is the first that may.
        const uint64_t k = at - S.time_base;
        if (at == known.frame_at || at == known.dmc_at) {
            if (k > 0) quiet_run(at, mix);
            mix = step_cycle();
            S.time_base++;
            if (plan.position < plan.length)
                plan.position++;
            else
                plan_build(S.phase);
            known_refresh(at, true);
        } else {  // only channel timers: the same closed form, with the new mix in the last cycle
            channels_skip(k + 1);
            S.time_base = at + 1;
            float next = current_mix();
            if (k > 0) mixer_run(k, mix);
            mixer_run(1, next);
            mix = next;
            known_refresh(at, false);
        }
    }
    known.time_base = S.time_base;
    known.mix = mix;
    known.valid = true;
}

}  // namespace

// Most runs end before anything changes: they only count the timers down and feed the mixer.
void apu_run_to(uint64_t target) {
    if (S.time_base >= target) return;
    if (known.valid && known.time_base == S.time_base && target <= known.next_at) {
        quiet_run(target, known.mix);
        known.time_base = target;
        return;
    }
    run_events(target);
}

void apu_catch_up_to(uint64_t target) {
    if (speed_switches.sound_batches)
        apu_run_to(target);
    else
        apu_run_to_reference(target);
}

void apu_reset(int sample_rate) {
    memset(&S, 0, sizeof S);
    S.noise.shift_register = 1;
    S.noise.period = 4;
    S.pulse[0].negate_adjust = 1;
    S.is_pal = timing_is_pal();
    S.dmc.rate = apu_dmc_rates[S.is_pal][0];
    S.time_base = cpu_state.cycles;
    S.sample_step = (double)sample_rate / cpu_clock_hz();
    known.valid = false;
    plan_setup(S.sample_step);
    mix_key = 0xFFFFFFFFu;
    // The filter starts settled on the power-on level (the triangle rests on a step of 15), as a
    // coupling capacitor would be: a start from zero turns that level into a click.
    S.previous_average = current_mix();
}

void apu_write(uint16_t address, uint8_t v) {
    known.valid = false;
    switch (address) {
    case 0x4000:
    case 0x4004: {
        apu_pulse_t& p = S.pulse[(address >> 2) & 1];
        p.halt = (v >> 5) & 1;
        p.constant_volume = (v >> 4) & 1;
        p.volume = p.envelope_period = v & 15;
        p.duty = v >> 6;
        break;
    }
    case 0x4001:
    case 0x4005: {
        apu_pulse_t& p = S.pulse[(address >> 2) & 1];
        p.sweep_enabled = v >> 7;
        p.sweep_period = (v >> 4) & 7;
        p.sweep_negate = (v >> 3) & 1;
        p.sweep_shift = v & 7;
        p.sweep_reload = 1;
        break;
    }
    case 0x4002:
    case 0x4006: {
        apu_pulse_t& p = S.pulse[(address >> 2) & 1];
        p.period = (uint16_t)((p.period & 0x700) | v);
        break;
    }
    case 0x4003:
    case 0x4007: {
        apu_pulse_t& p = S.pulse[(address >> 2) & 1];
        p.period = (uint16_t)((p.period & 0xFF) | (v & 7) << 8);
        if (p.enabled) p.length = apu_length_table[v >> 3];
        p.sequence_step = 0;
        p.envelope_start = 1;
        break;
    }
    case 0x4008:
        S.triangle.control = v >> 7;
        S.triangle.linear_reload_value = v & 0x7F;
        break;
    case 0x400A:
        S.triangle.period = (uint16_t)((S.triangle.period & 0x700) | v);
        break;
    case 0x400B:
        S.triangle.period = (uint16_t)((S.triangle.period & 0xFF) | (v & 7) << 8);
        if (S.triangle.enabled) S.triangle.length = apu_length_table[v >> 3];
        S.triangle.linear_reload_flag = 1;
        break;
    case 0x400C:
        S.noise.halt = (v >> 5) & 1;
        S.noise.constant_volume = (v >> 4) & 1;
        S.noise.volume = S.noise.envelope_period = v & 15;
        break;
    case 0x400E:
        S.noise.mode = v >> 7;
        S.noise.period = apu_noise_periods[S.is_pal & 1][v & 15];
        break;
    case 0x400F:
        if (S.noise.enabled) S.noise.length = apu_length_table[v >> 3];
        S.noise.envelope_start = 1;
        break;
    case 0x4010:
        S.dmc.irq_enabled = v >> 7;
        S.dmc.loop = (v >> 6) & 1;
        S.dmc.rate = apu_dmc_rates[S.is_pal & 1][v & 15];
        if (!(v & 0x80)) S.dmc.irq_flag = 0;
        break;
    case 0x4011:
        S.dmc.output_level = v & 0x7F;
        break;
    case 0x4012:
        S.dmc.sample_address = (uint16_t)(0xC000 + v * 64);
        break;
    case 0x4013:
        S.dmc.sample_length = (uint16_t)(v * 16 + 1);
        break;
    case 0x4015:
        S.pulse[0].enabled = v & 1;
        S.pulse[1].enabled = (v >> 1) & 1;
        S.triangle.enabled = (v >> 2) & 1;
        S.noise.enabled = (v >> 3) & 1;
        S.dmc.enabled = (v >> 4) & 1;
        if (!S.pulse[0].enabled) S.pulse[0].length = 0;
        if (!S.pulse[1].enabled) S.pulse[1].length = 0;
        if (!S.triangle.enabled) S.triangle.length = 0;
        if (!S.noise.enabled) S.noise.length = 0;
        if (v & 0x10) {
            if (S.dmc.bytes_remaining == 0) {
                S.dmc.current_address = S.dmc.sample_address;
                S.dmc.bytes_remaining = S.dmc.sample_length;
            }
        } else {
            S.dmc.bytes_remaining = 0;
        }
        S.dmc.irq_flag = 0;
        break;
    case 0x4017:
        S.five_step_mode = v >> 7;
        S.irq_inhibit = (v >> 6) & 1;
        if (S.irq_inhibit) S.frame_irq_flag = 0;
        S.step_counter = 0;
        if (S.five_step_mode) {
            quarter_frame_clock();
            half_frame_clock();
        }
        break;
    default:  // $4009, $400D: nothing there
        break;
    }
}

uint8_t apu_read_status() {
    uint8_t r = (uint8_t)((S.pulse[0].length > 0) | (S.pulse[1].length > 0) << 1 | (S.triangle.length > 0) << 2 |
                          (S.noise.length > 0) << 3 | (S.dmc.bytes_remaining > 0) << 4 |
                          (S.frame_irq_flag ? 0x40 : 0) | (S.dmc.irq_flag ? 0x80 : 0));
    S.frame_irq_flag = 0;
    return r;
}

bool apu_irq_may_rise() { return apu_irq_line() || (!S.irq_inhibit && !S.five_step_mode) || S.dmc.irq_enabled; }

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
    return {pulse_output(S.pulse[0]), pulse_output(S.pulse[1]), apu_triangle_sequence[S.triangle.sequence_step & 31],
            noise_output(S.noise), S.dmc.output_level & 127};
}

void* apu_state_block(size_t* size) {
    known.valid = false;  // the caller may replace the record
    *size = sizeof(apu_state_t);
    return &apu_state;
}
