// Sound unit, cycle by cycle: the five channels, the frame sequencer and the registers.
//
// apu_step_cycle defines the unit one CPU cycle at a time, and apu_run_to_reference runs it so.
// The fast path (fast_path.cpp) reaches the same state and samples by applying quiet stretches in
// closed form; the mixer and the sample ring the cycles feed are in mixer.cpp.
#include "apu/apu.h"

#include <cstring>

#include "apu/apu_internal.h"
#include "apu/mixer.h"
#include "runtime/machine.h"
#include "runtime/timing.h"

// The single record all the functions below read and write. apu_state_block hands it out whole, by
// address and size.
apu_state_t apu_state;

// Indexed by the top five bits of a write to $4003, $4007, $400B or $400F.
const uint8_t apu_length_table[32] = {10, 254, 20, 2,  40, 4,  80, 6,  160, 8,  60, 10, 14, 12, 26, 14,
                                      12, 16,  24, 18, 48, 20, 96, 22, 192, 24, 72, 26, 16, 28, 32, 30};
const uint8_t apu_triangle_sequence[32] = {15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1,  0,
                                           0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15};
// The first index is the region (S.is_pal & 1) and the second the low four bits of a $400E write.
// The chosen value becomes the noise timer's reload.
const uint16_t apu_noise_periods[2][16] = {
    {4, 8, 16, 32, 64, 96, 128, 160, 202, 254, 380, 508, 762, 1016, 2034, 4068},
    {4, 8, 14, 30, 60, 88, 118, 148, 188, 236, 354, 472, 708, 944, 1890, 3778}};
// Indexed like apu_noise_periods, by region and the low four bits of $4010. apu_reset starts the
// DMC on the region's entry 0.
const uint16_t apu_dmc_rates[2][16] = {
    {428, 380, 340, 320, 286, 254, 226, 214, 190, 160, 142, 128, 106, 84, 72, 54},
    {398, 354, 316, 298, 276, 236, 210, 198, 176, 148, 132, 118, 98, 78, 66, 50}};
// For each region, the step_counter values at which apu_step_cycle clocks the sequencer. Entries 0
// to 2 are used in both modes, entry 3 ends the four-step sequence and entry 4 ends the five-step
// one.
const int32_t apu_frame_steps[2][5] = {{7457, 14913, 22371, 29829, 37281}, {8313, 16627, 24939, 33253, 41565}};

namespace {

// Short name for apu_state within this file.
apu_state_t& S = apu_state;

// ---------------------------------------------------------------------------------------------
// Frame-sequencer clocks

inline void envelope_clock(uint8_t& start, uint8_t& divider, uint8_t& decay, uint8_t period, uint8_t loop) {
    // A start flag set by a length-register write wins: the next quarter frame reloads decay to 15
    // instead of counting.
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
    // While the reload flag is set, the linear counter is reloaded every quarter frame. The flag
    // is cleared only when control is 0, so with control set it keeps reloading.
    if (t.linear_reload_flag)
        t.linear_counter = t.linear_reload_value;
    else if (t.linear_counter > 0)
        t.linear_counter--;
    if (!t.control) t.linear_reload_flag = 0;
}

inline void sweep_clock(apu_pulse_t& p) {
    if (p.sweep_divider == 0) {
        // A period below 8 or a shift of 0 leaves the period alone, though the divider still runs.
        if (p.sweep_enabled && p.sweep_shift != 0 && p.period >= 8) {
            // E.g. period 0x100 with shift 1 gives a change of 0x80.
            int change = p.period >> p.sweep_shift;
            if (p.sweep_negate) {
                // negate_adjust is 1 only on pulse 0 (set in apu_reset), so the example gives
                // pulse 0 a period of 0x7F and pulse 1 a period of 0x80.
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
        // Halt freezes each length counter, and the triangle uses its control bit in the same way.
        if (!p.halt && p.length > 0) p.length--;
        sweep_clock(p);
    }
    if (!S.triangle.control && S.triangle.length > 0) S.triangle.length--;
    if (!S.noise.halt && S.noise.length > 0) S.noise.length--;
}

// ---------------------------------------------------------------------------------------------
// One CPU cycle, literally.

inline void noise_shift(apu_noise_t& n) {
    unsigned r = n.shift_register;
    // The feedback is bit 0 xor bit 1 (bit 6 in mode 1), shifted into bit 14. From the reset value
    // 1, the first shift gives 0x4000. A register of 0 would stay 0 for good, hence apu_reset's
    // seed of 1.
    unsigned feedback = (r ^ (r >> (n.mode ? 6 : 1))) & 1;
    n.shift_register = (uint16_t)((r >> 1) | (feedback << 14));
}

inline void dmc_fetch() {
    apu_dmc_t& d = S.dmc;
    uint16_t a = d.current_address;
    // Runs only when the buffer is empty and bytes remain, so the decrement below cannot pass 0.
    d.sample_buffer = bus_read(a);
    d.buffer_full = 1;
    // Past 0xFFFF the reader continues at 0x8000.
    d.current_address = a == 0xFFFF ? 0x8000 : (uint16_t)(a + 1);
    d.bytes_remaining--;
    // After the last byte, a looping sample restarts from sample_address with the full length.
    // Otherwise the IRQ flag rises if enabled, and bytes_remaining stays 0, so no further fetch
    // happens.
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
    // The timer is reloaded to rate-1 and counted down to 0, so this runs once every rate CPU
    // cycles, e.g. every 428 cycles for entry 0 of region 0.
    d.timer = (uint16_t)(d.rate - 1);
    if (!d.silence) {
        if (d.shift_register & 1) {
            // Steps of 2 that would leave 0..127 are skipped, so the level stays in the range
            // $4011 sets.
            if (d.output_level <= 125) d.output_level += 2;
        } else {
            if (d.output_level >= 2) d.output_level -= 2;
        }
    }
    d.shift_register >>= 1;
    if (d.bits_remaining > 0) d.bits_remaining--;
    // After a reset bits_remaining is 0, so the first clock already starts a byte. Each byte lasts
    // 8 clocks, and a buffer found empty at that point silences the next 8.
    if (d.bits_remaining == 0) {
        d.bits_remaining = 8;
        d.silence = !d.buffer_full;
        if (d.buffer_full) {
            d.shift_register = d.sample_buffer;
            d.buffer_full = 0;
        }
    }
}

}  // namespace

// Advances the unit by exactly one CPU cycle and returns the mix it fed to the mixer. It reads
// time_base for the pulses' parity but leaves advancing it to the caller, as apu_run_to_reference
// does after each call.
float apu_step_cycle() {
    // 1. Frame sequencer.
    const int32_t* steps = apu_frame_steps[S.is_pal & 1];
    // The increment goes through uint32_t so that a wrap is defined. Which steps[n] the counter
    // reaches decides which clocks fire.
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
        // The counter returns to 0, so the next cycle makes it 1 and the sequence repeats.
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
        // The step advances once per period+1 cycles. A length or linear counter at 0 stops it
        // where it is, without resetting it.
        if (t.length > 0 && t.linear_counter > 0 && t.period > 1) t.sequence_step = (t.sequence_step + 1) & 31;
    }

    // 3. Pulses tick on odd cycles.
    if (S.time_base & 1) {
        for (apu_pulse_t& p : S.pulse) {
            // With the odd-cycle gate, each pulse step takes 2 × (period+1) CPU cycles.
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
        // The noise shifts once every period+1 cycles, with period taken from apu_noise_periods.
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
    float mix = apu_current_mix();
    // The mixer receives one value every cycle, whatever the sample rate.
    apu_mixer_step(mix);
    return mix;
}

// ---------------------------------------------------------------------------------------------

void apu_run_to_reference(uint64_t target) {
    // Runs one cycle per unit of time_base up to target, and a target at or below time_base does
    // nothing. E.g. time_base 100 and target 103 run three cycles.
    while (S.time_base < target) {
        apu_step_cycle();
        S.time_base++;
    }
}

void apu_reset(int sample_rate) {
    // Everything starts at zero, and the lines after set the fields where zero would be wrong.
    memset(&S, 0, sizeof S);
    S.noise.shift_register = 1;
    S.noise.period = 4;
    S.pulse[0].negate_adjust = 1;
    S.is_pal = timing_is_pal();
    S.dmc.rate = apu_dmc_rates[S.is_pal][0];
    // Aligns the unit's clock with the CPU's, so later targets for apu_run_to_reference count from
    // now.
    S.time_base = cpu_state.cycles;
    // Output samples per CPU cycle. It must be set before apu_fast_reset receives it.
    S.sample_step = (double)sample_rate / cpu_clock_hz();
    apu_fast_reset(S.sample_step);
    apu_mix_forget();
    // The filter starts settled on the power-on level (the triangle rests on a step of 15), as a
    // coupling capacitor would be: a start from zero turns that level into a click.
    S.previous_average = apu_current_mix();
}

void apu_write(uint16_t address, uint8_t v) {
    // Called before every register write, whether the write changes anything or not, just as
    // apu_state_block calls it before handing the record out.
    apu_fast_forget();
    switch (address) {
    case 0x4000:
    case 0x4004: {
        // Bit 2 of the address selects the pulse: $4000-$4003 give 0 and $4004-$4007 give 1.
        apu_pulse_t& p = S.pulse[(address >> 2) & 1];
        p.halt = (v >> 5) & 1;
        p.constant_volume = (v >> 4) & 1;
        // The low four bits serve both as the constant volume and as the envelope period.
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
        // The length loads only while $4015 has the channel enabled. The sequence restarts at
        // once, and the envelope restarts on the next quarter frame.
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
        // Clearing the IRQ-enable bit also drops a pending DMC IRQ.
        if (!(v & 0x80)) S.dmc.irq_flag = 0;
        break;
    case 0x4011:
        S.dmc.output_level = v & 0x7F;
        break;
    case 0x4012:
        // E.g. v = 0x10 gives 0xC400, and v = 0xFF gives 0xFFC0.
        S.dmc.sample_address = (uint16_t)(0xC000 + v * 64);
        break;
    case 0x4013:
        // E.g. v = 0 gives 1 byte, and v = 0xFF gives 4081.
        S.dmc.sample_length = (uint16_t)(v * 16 + 1);
        break;
    case 0x4015:
        S.pulse[0].enabled = v & 1;
        S.pulse[1].enabled = (v >> 1) & 1;
        S.triangle.enabled = (v >> 2) & 1;
        S.noise.enabled = (v >> 3) & 1;
        // A disabled channel's length is zeroed at once. Later length writes are ignored until the
        // channel is enabled again.
        if (!S.pulse[0].enabled) S.pulse[0].length = 0;
        if (!S.pulse[1].enabled) S.pulse[1].length = 0;
        if (!S.triangle.enabled) S.triangle.length = 0;
        if (!S.noise.enabled) S.noise.length = 0;
        if (v & 0x10) {
            // A sample still playing keeps going. Only an idle DMC restarts from sample_address.
            if (S.dmc.bytes_remaining == 0) {
                S.dmc.current_address = S.dmc.sample_address;
                S.dmc.bytes_remaining = S.dmc.sample_length;
            }
        } else {
            S.dmc.bytes_remaining = 0;
        }
        // Any $4015 write clears the DMC IRQ flag.
        S.dmc.irq_flag = 0;
        break;
    case 0x4017:
        S.five_step_mode = v >> 7;
        S.irq_inhibit = (v >> 6) & 1;
        if (S.irq_inhibit) S.frame_irq_flag = 0;
        // A write restarts the sequence. In five-step mode the quarter and half clocks also fire
        // at once instead of waiting for steps[0].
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
    // Bits 0 to 4 tell which length counters (and the DMC byte count) are nonzero, bit 6 carries
    // the frame IRQ and bit 7 the DMC IRQ.
    uint8_t r = (uint8_t)((S.pulse[0].length > 0) | (S.pulse[1].length > 0) << 1 | (S.triangle.length > 0) << 2 |
                          (S.noise.length > 0) << 3 | (S.dmc.bytes_remaining > 0) << 4 |
                          (S.frame_irq_flag ? 0x40 : 0) | (S.dmc.irq_flag ? 0x80 : 0));
    // Reading clears only the frame IRQ flag, and the DMC flag stays.
    S.frame_irq_flag = 0;
    return r;
}

// True when the IRQ line is up now or a source could still raise it: the four-step sequence with
// IRQs not inhibited, or the DMC with its IRQ enabled.
bool apu_irq_may_rise() { return apu_irq_line() || (!S.irq_inhibit && !S.five_step_mode) || S.dmc.irq_enabled; }

void* apu_state_block(size_t* size) {
    apu_fast_forget();  // the caller may replace the record
    *size = sizeof(apu_state_t);
    return &apu_state;
}
