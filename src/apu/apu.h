// The sound unit: channels, frame sequencer, mixer and the output sample ring. apu.cpp runs it cycle
// by cycle, fast_path.cpp the same faster, mixer.cpp mixes the channels into the sample ring.
#pragma once
#include <cstddef>
#include <cstdint>

// The record below is saved byte for byte in save states: field order, widths and spare bytes are
// a file format (little-endian).

struct apu_pulse_t {  // 28 bytes
    uint8_t enabled;           // channel bit of the last $4015 write
    uint8_t length;            // length counter
    uint8_t envelope_start;    // set by a write to the fourth register
    uint8_t halt;              // length-counter halt, also envelope loop
    uint8_t constant_volume;   // 1: output the volume field instead of the envelope
    uint8_t envelope_period;   // 0-15
    uint8_t envelope_divider;
    uint8_t envelope_decay;    // 0-15
    uint8_t volume;            // 0-15
    uint8_t duty;              // 0-3
    uint8_t sequence_step;     // 0-7
    uint8_t spare0;
    uint16_t period;           // 11-bit timer period
    uint16_t timer;            // counts down
    uint8_t sweep_enabled;
    uint8_t sweep_negate;
    uint8_t sweep_reload;
    uint8_t sweep_period;      // 0-7
    uint8_t sweep_shift;       // 0-7
    uint8_t sweep_divider;
    uint8_t spare1[2];
    int32_t negate_adjust;     // extra amount a negating sweep subtracts: 1 for pulse 1, 0 for pulse 2
};

struct apu_triangle_t {  // 12 bytes
    uint8_t enabled;
    uint8_t control;             // length halt and linear-counter control
    uint8_t linear_reload_flag;
    uint8_t length;
    uint8_t linear_counter;
    uint8_t linear_reload_value;
    uint8_t sequence_step;       // 0-31
    uint8_t spare;
    uint16_t period;
    uint16_t timer;
};

struct apu_noise_t {  // 16 bytes
    uint8_t enabled;
    uint8_t mode;
    uint8_t length;
    uint8_t envelope_start;
    uint8_t halt;
    uint8_t constant_volume;
    uint8_t envelope_period;
    uint8_t envelope_divider;
    uint8_t envelope_decay;
    uint8_t volume;
    uint16_t period;          // in CPU cycles, from the table
    uint16_t timer;
    uint16_t shift_register;  // 15-bit LFSR
};

struct apu_dmc_t {  // 22 bytes
    uint8_t spare;  // 0 (states of earlier versions may hold 1: the DMC bit of a $4015 write)
    uint8_t irq_enabled;
    uint8_t loop;
    uint8_t irq_flag;
    uint8_t silence;
    uint8_t output_level;  // 0-127
    uint8_t sample_buffer;
    uint8_t shift_register;
    uint8_t bits_remaining;
    uint8_t buffer_full;
    uint16_t rate;  // CPU cycles per output bit
    uint16_t timer;
    uint16_t sample_address;
    uint16_t current_address;
    uint16_t sample_length;
    uint16_t bytes_remaining;
};

constexpr size_t apu_ring_size = 16384;
constexpr int apu_output_rate = 48000;  // Hz: the samples the ring holds, the audio stream plays

struct apu_state_t {  // 32968 bytes
    apu_pulse_t pulse[2];
    apu_triangle_t triangle;
    apu_noise_t noise;
    apu_dmc_t dmc;
    uint8_t five_step_mode;
    uint8_t irq_inhibit;
    uint8_t frame_irq_flag;
    uint8_t spare0[3];
    int32_t step_counter;
    uint8_t spare1[4];
    uint64_t time_base;  // the value of `cycles` up to which the sound unit has run
    uint8_t is_pal;
    uint8_t spare2[7];
    // Mixer and resampler.
    double sample_step;       // output sample rate / CPU clock
    double phase;             // fraction of an output sample period elapsed, 0 <= phase < 1
    double accumulator;       // sum of the mixed values since the last output sample
    double previous_average;  // filter input of the last output sample (at reset: the power-on mix)
    double filter_output;     // filter output of the previous output sample
    uint32_t accumulated_count;
    int16_t sample_ring[apu_ring_size];
    uint8_t spare3[4];
    uint64_t write_index;  // next slot to fill
    uint64_t read_index;   // next slot to drain
};

static_assert(sizeof(apu_pulse_t) == 28 && sizeof(apu_triangle_t) == 12 && sizeof(apu_noise_t) == 16 &&
                  sizeof(apu_dmc_t) == 22,
              "apu channel records");
static_assert(sizeof(apu_state_t) == 32968, "apu_state is a 32968-byte file record");
static_assert(offsetof(apu_state_t, pulse) == 0 && offsetof(apu_pulse_t, period) == 12 &&
                  offsetof(apu_pulse_t, negate_adjust) == 24 && offsetof(apu_state_t, triangle) == 56 &&
                  offsetof(apu_state_t, noise) == 68 && offsetof(apu_state_t, dmc) == 84 &&
                  offsetof(apu_dmc_t, rate) == 10 && offsetof(apu_state_t, five_step_mode) == 106 &&
                  offsetof(apu_state_t, step_counter) == 112 && offsetof(apu_state_t, time_base) == 120 &&
                  offsetof(apu_state_t, is_pal) == 128 && offsetof(apu_state_t, sample_step) == 136 &&
                  offsetof(apu_state_t, filter_output) == 168 &&
                  offsetof(apu_state_t, accumulated_count) == 176 &&
                  offsetof(apu_state_t, sample_ring) == 180 && offsetof(apu_state_t, write_index) == 32952 &&
                  offsetof(apu_state_t, read_index) == 32960,
              "apu_state field offsets");

// Changed by the functions below; code that replaces it from outside (a save-state load) gets
// its address through apu_state_block, which also tells the unit to forget what it had derived
// from the old contents.
extern apu_state_t apu_state;

// The published 2A03 tables. Region-dependent ones are indexed [is_pal].
extern const uint8_t apu_length_table[32];
inline constexpr uint8_t apu_duty_table[4][8] = {
    {0, 1, 0, 0, 0, 0, 0, 0}, {0, 1, 1, 0, 0, 0, 0, 0}, {0, 1, 1, 1, 1, 0, 0, 0}, {1, 0, 0, 1, 1, 1, 1, 1}};
extern const uint8_t apu_triangle_sequence[32];
extern const uint16_t apu_noise_periods[2][16];
extern const uint16_t apu_dmc_rates[2][16];
// Frame-sequencer events in cycles after the step counter's reset: quarter, quarter + half,
// quarter, four-step end, five-step end.
extern const int32_t apu_frame_steps[2][5];

void apu_reset(int sample_rate);
void apu_write(uint16_t address, uint8_t value);
uint8_t apu_read_status();
inline bool apu_irq_line() { return (apu_state.frame_irq_flag | apu_state.dmc.irq_flag) != 0; }
// The IRQ line is up or may come up while no register is written: the frame IRQ is on in the
// four-step mode, or the DMC's is enabled.
bool apu_irq_may_rise();
size_t apu_drain_samples(int16_t* destination, size_t max_count);
void* apu_state_block(size_t* size);

// Runs the sound unit until its clock reaches `target` (nothing when it is there already). The
// clock is the CPU's cycle count less the cycles of the extra idle lines (machine_catch_up_apu).
void apu_catch_up_to(uint64_t target);

// Runs the sound unit until time_base reaches target (nothing when it is already there).
// apu_run_to jumps over stretches in which no channel output changes; apu_run_to_reference steps
// every cycle literally. Both leave the same state and produce the same samples; catch-ups use
// apu_run_to while speed_switches.sound_batches is set.
void apu_run_to(uint64_t target);
void apu_run_to_reference(uint64_t target);

// The channel outputs the mixer receives for the current state: pulses and noise 0-15,
// triangle 0-15, DMC 0-127.
struct apu_outputs_t {
    int pulse1, pulse2, triangle, noise, dmc;
};
apu_outputs_t apu_outputs();
