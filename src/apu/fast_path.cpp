// Sound unit, the fast path: apu_run_to gets the result of the literal cycles (apu.cpp) faster.
// Between two cycles in which something observable happens (a frame-sequencer step, a timer
// reload that changes a channel's output, a DMC fetch or bit, an output sample) every cycle only
// counts timers down and adds the same mixed value to the accumulator, so such stretches are
// applied in closed form. A timer reload that changes an output is one more closed-form cycle with
// a new mix; only frame-sequencer steps and the DMC's work run through apu_step_cycle.
#include <algorithm>
#include <cmath>

#include "apu/apu.h"
#include "apu/apu_internal.h"
#include "apu/mixer.h"
#include "runtime/speed.h"

apu_known_t apu_known = {};

namespace {

apu_state_t& S = apu_state;
apu_known_t& known = apu_known;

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
    if (apu_pulse_level(p) == 0) return far_away;
    static constexpr duty_runs_t duty_runs = make_duty_runs();
    uint64_t reloads = duty_runs.r[p.duty & 3][p.sequence_step & 7];
    if (reloads >= 8) return far_away;
    uint64_t first_odd = (time_base & 1) ? 0 : 1;
    return first_odd + 2 * ((uint64_t)p.timer + (reloads - 1) * ((uint64_t)p.period + 1)) + 1;
}

// The same for the noise: after m shifts bit 0 holds what is now bit m (m <= 14), so the output
// can only change at the first shift that brings in a bit different from bit 0.
inline uint64_t noise_distance(const apu_noise_t& n) {
    if (apu_noise_level(n) == 0) return far_away;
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
        write = apu_filter_and_store(average, filter, previous, write, read);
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
                write = apu_filter_and_store(m, filter, previous, write, read);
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
        known.mix = apu_current_mix();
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
            mix = apu_step_cycle();
            S.time_base++;
            if (plan.position < plan.length)
                plan.position++;
            else
                plan_build(S.phase);
            known_refresh(at, true);
        } else {  // only channel timers: the same closed form, with the new mix in the last cycle
            channels_skip(k + 1);
            S.time_base = at + 1;
            float next = apu_current_mix();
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

void apu_fast_reset(double sample_step) {
    known.valid = false;
    plan_setup(sample_step);
}
