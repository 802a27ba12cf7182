// The sound unit: register effects, frame sequencer and IRQs, channel edge cases, DMC fetches,
// the mixer's sample timing and ring, and the equivalence of the fast and the literal stepping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "apu/apu.h"
#include "cart/cart.h"
#include "ppu/ppu.h"
#include "runtime/machine.h"

namespace {

// Runs on a 32 KiB PRG image mapped at $8000-$FFFF, so DMC fetches read known bytes: each byte
// holds the low byte of its address XOR the high byte.
class Apu : public ::testing::Test {
protected:
    // Saves the cart record and then builds the PRG image. Each PRG window points into this
    // fixture's vector, so the saved record must be put back before the vector is freed.
    void SetUp() override {
        saved_cart = cart_state;
        prg.assign(0x8000, 0);
        // Offset a sits at address a + $8000. The byte is the address's low byte XOR its high
        // byte, truncated to 8 bits. For example, $C400 is offset $4400, which gives $00 ^ $C4 =
        // $C4.
        for (int a = 0; a < 0x8000; a++) prg[a] = (uint8_t)(a ^ ((a + 0x8000) >> 8));
        // Four 8 KiB windows cover $8000-$FFFF in order. This lets the DMC test check a fetch from
        // address X against prg[X - $8000].
        for (int w = 0; w < 4; w++) cart_state.prg_windows[w] = prg.data() + w * 0x2000;
        reset(0);
    }
    // Restoring the saved record stops later tests from reading through windows that point into
    // this test's freed vector.
    void TearDown() override { cart_state = saved_cart; }

    // The region and the CPU cycle count must be set before apu_reset, because the reset reads
    // both. Region sets is_pal and the rate tables, and the cycle count becomes time_base. Every
    // test here therefore starts at time_base 7.
    void reset(int region, int sample_rate = 48000) {
        cart_state.region = region;
        cpu_state.cycles = 7;
        apu_reset(sample_rate);
    }
    // Runs n more cycles of the sound unit.
    void run(uint64_t n) { apu_run_to(apu_state.time_base + n); }
    // The masked difference works only if apu_ring_size is a power of two. Equal indexes mean
    // empty, so at most apu_ring_size - 1 samples can be pending.
    size_t pending() {
        return (size_t)((apu_state.write_index - apu_state.read_index) & (apu_ring_size - 1));
    }

    // Owns the bytes the PRG windows point at, so it must live as long as those windows are in
    // use.
    std::vector<uint8_t> prg;
    cart_state_t saved_cart;
};

// The state block is apu_state itself, of a fixed size. Any change to the record's layout changes
// this number.
TEST_F(Apu, StateBlockIsTheWholeRecord) {
    size_t size = 0;
    EXPECT_EQ(apu_state_block(&size), (void*)&apu_state);
    EXPECT_EQ(size, 32968u);
}

// Each case dirties the cycle count and the frame IRQ flag first, to show that the reset takes the
// one and clears the other.
TEST_F(Apu, ResetValuesByRegion) {
    struct Case {
        int region;
        uint16_t dmc_rate;
        double clock;
    } cases[] = {{0, 428, 1789773.0}, {1, 398, 1662607.0}};
    for (const Case& c : cases) {
        cpu_state.cycles = 12345;
        cart_state.region = c.region;
        apu_state.frame_irq_flag = 1;
        apu_reset(48000);
        SCOPED_TRACE(c.region);
        EXPECT_EQ(apu_state.is_pal, c.region);
        EXPECT_EQ(apu_state.dmc.rate, c.dmc_rate);
        EXPECT_EQ(apu_state.noise.shift_register, 1);
        EXPECT_EQ(apu_state.noise.period, 4);
        EXPECT_EQ(apu_state.pulse[0].negate_adjust, 1);
        EXPECT_EQ(apu_state.pulse[1].negate_adjust, 0);
        EXPECT_EQ(apu_state.time_base, 12345u);
        // The test uses exact equality, so the step must be computed as this one division. For
        // NTSC, 48000 / 1789773 is about 0.02682 samples per cycle, or one sample every 37.29
        // cycles.
        EXPECT_EQ(apu_state.sample_step, 48000.0 / c.clock);
        EXPECT_EQ(apu_state.frame_irq_flag, 0);
        EXPECT_FALSE(apu_irq_line());
    }
}

// ---------------------------------------------------------------------------------------------
// Frame sequencer and the frame IRQ

TEST_F(Apu, FrameIrqRisesAtTheFourStepEndAndStays) {
    // The cycle at which the four-step sequence ends and raises the frame IRQ, counted from the
    // reset at cycle 7.
    struct Case {
        int region;
        uint64_t end;
    } cases[] = {{0, 29829}, {1, 33253}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.region);
        reset(c.region);
        // One cycle short of the end, the line must still be low. This pins the rise to exactly
        // c.end.
        run(c.end - 1);
        EXPECT_FALSE(apu_irq_line());
        run(1);
        EXPECT_TRUE(apu_irq_line());
        // The step counter wraps back to the first step at the same cycle the IRQ rises.
        EXPECT_EQ(apu_state.step_counter, 0);
        run(c.end * 3);  // nothing but a read, an inhibit or a reset takes it down
        EXPECT_TRUE(apu_irq_line());
    }
}

// Only $4017 writes with bit 6 set take the frame IRQ down. Bit 7 alone, $4015 writes and other
// registers leave it raised.
TEST_F(Apu, FrameIrqIsClearedOnlyByTheWaysThatClearIt) {
    struct Case {
        const char* name;
        uint16_t address;
        uint8_t value;
        bool cleared;
    } cases[] = {
        {"$4017 with $40 sets inhibit", 0x4017, 0x40, true},
        {"$4017 with $C0 sets inhibit", 0x4017, 0xC0, true},
        {"$4017 with $00 leaves it", 0x4017, 0x00, false},
        {"$4017 with $80 leaves it", 0x4017, 0x80, false},
        {"$4015 write leaves it", 0x4015, 0x00, false},
        {"$4010 write leaves it", 0x4010, 0x00, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset(0);
        run(29829);
        ASSERT_TRUE(apu_irq_line());
        apu_write(c.address, c.value);
        EXPECT_EQ(apu_irq_line(), !c.cleared);
    }
}

// The first status read reports bit 6 and clears it, so the second read sees it gone. The IRQ line
// drops with it.
TEST_F(Apu, StatusReadReturnsAndClearsTheFrameIrq) {
    run(29829);
    EXPECT_EQ(apu_read_status() & 0x40, 0x40);
    EXPECT_EQ(apu_read_status() & 0x40, 0);
    EXPECT_FALSE(apu_irq_line());
}

// Covers $40 (inhibit), $80 (five-step) and $C0 (both). 200000 cycles span several whole
// sequences, and none of them raises the line.
TEST_F(Apu, NoFrameIrqWhenInhibitedOrInFiveStepMode) {
    for (uint8_t mode : {0x40, 0x80, 0xC0}) {
        SCOPED_TRACE(mode);
        reset(0);
        apu_write(0x4017, mode);
        run(200000);
        EXPECT_FALSE(apu_irq_line());
    }
}

// Length counters count half-frame clocks: at 14913 and 29829 in four-step mode, at 14913 and
// 37281 in five-step mode, plus one at once when $4017 is written with bit 7.
TEST_F(Apu, HalfFrameClocksByMode) {
    // The value 254 minus the clocks counted gives the expected length. In five-step mode the
    // $4017 write clocks once at cycle 0, so {0x80, 0, 1} already reads 253.
    struct Case {
        uint8_t mode;
        uint64_t cycles;
        int clocks;
    } cases[] = {{0x00, 14912, 0}, {0x00, 14913, 1}, {0x00, 29828, 1}, {0x00, 29829, 2}, {0x00, 29829 + 14913, 3},
                 {0x80, 0, 1},     {0x80, 14913, 2}, {0x80, 37280, 2}, {0x80, 37281, 3}, {0x80, 37281 + 14913, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << (int)c.mode << " after " << c.cycles);
        reset(0);
        // Pulse 1 must be enabled before its length load, otherwise the load leaves 0 (see the
        // next tests).
        apu_write(0x4015, 0x01);
        apu_write(0x4003, 0x08);  // length index 1: 254
        apu_write(0x4017, c.mode);
        run(c.cycles);
        EXPECT_EQ(apu_state.pulse[0].length, 254 - c.clocks);
    }
}

// With envelope period 0 the divider fires on every quarter frame. The first quarter consumes the
// start flag and sets decay to 15, and each later quarter subtracts 1.
TEST_F(Apu, EnvelopeDecaysOnQuarterFramesAndLoopsWithHalt) {
    apu_write(0x4015, 0x01);
    apu_write(0x4000, 0x20);  // halt (loop), envelope period 0
    apu_write(0x4003, 0x08);
    EXPECT_EQ(apu_state.pulse[0].envelope_start, 1);
    const uint64_t quarters[] = {7457, 14913, 22371, 29829};
    uint64_t at = 0;
    int expected[] = {15, 14, 13, 12};
    for (int i = 0; i < 4; i++) {
        run(quarters[i] - at);
        at = quarters[i];
        EXPECT_EQ(apu_state.pulse[0].envelope_decay, expected[i]);
    }
    size_t size;
    apu_state_block(&size);  // the way to change the record from outside
    // Forces decay to 0 so that the next quarter frame shows the loop. Because halt is set, decay
    // wraps back to 15 instead of staying at 0.
    apu_state.pulse[0].envelope_decay = 0;
    run(7457);
    EXPECT_EQ(apu_state.pulse[0].envelope_decay, 15);  // looped
}

// ---------------------------------------------------------------------------------------------
// Registers

TEST_F(Apu, LengthLoadWhileDisabledLeavesZeroButRestartsTheChannel) {
    // Each case points at the length field and at the restart flag of one channel. After reset all
    // channels are disabled, so every case runs with its channel off.
    struct Case {
        uint16_t address;
        uint8_t* length;
        uint8_t* restart;  // the flag or step the write still restarts
        uint8_t restart_value;
    } cases[] = {
        {0x4003, &apu_state.pulse[0].length, &apu_state.pulse[0].envelope_start, 1},
        {0x4007, &apu_state.pulse[1].length, &apu_state.pulse[1].envelope_start, 1},
        {0x400B, &apu_state.triangle.length, &apu_state.triangle.linear_reload_flag, 1},
        {0x400F, &apu_state.noise.length, &apu_state.noise.envelope_start, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        reset(0);
        // Both pulse steps are moved off 0 so the test can see that the length-register write
        // resets the written pulse's step.
        apu_state.pulse[0].sequence_step = 5;
        apu_state.pulse[1].sequence_step = 5;
        // $F8 selects length index 31, which would load 30. With the channel disabled, the length
        // must stay 0.
        apu_write(c.address, 0xF8);
        EXPECT_EQ(*c.length, 0);
        EXPECT_EQ(*c.restart, c.restart_value);
        if (c.address == 0x4003) {
            EXPECT_EQ(apu_state.pulse[0].sequence_step, 0);
        }
        if (c.address == 0x4007) {
            EXPECT_EQ(apu_state.pulse[1].sequence_step, 0);
        }
        // Status bits 0-3 mirror nonzero lengths, so all four read clear.
        EXPECT_EQ(apu_read_status() & 0x0F, 0);
    }
}

TEST_F(Apu, LengthTableLoadsAndStatusBits) {
    // The 2A03's length counter loads, as published.
    static const uint8_t published[32] = {10, 254, 20, 2,  40, 4,  80, 6,  160, 8,  60, 10, 14, 12, 26, 14,
                                          12, 16,  24, 18, 48, 20, 96, 22, 192, 24, 72, 26, 16, 28, 32, 30};
    // Enables the four tone channels and leaves the DMC (bit 4) off, which is why the status check
    // later masks $1F and expects $0F.
    apu_write(0x4015, 0x0F);
    for (int i = 0; i < 32; i++) {
        SCOPED_TRACE(i);
        // The length index sits in bits 3-7 of each channel's fourth register. i << 3 is at most
        // 248, so it fits in a byte.
        apu_write(0x4003, (uint8_t)(i << 3));
        apu_write(0x4007, (uint8_t)(i << 3));
        apu_write(0x400B, (uint8_t)(i << 3));
        apu_write(0x400F, (uint8_t)(i << 3));
        EXPECT_EQ(apu_state.pulse[0].length, published[i]);
        EXPECT_EQ(apu_state.pulse[1].length, published[i]);
        EXPECT_EQ(apu_state.triangle.length, published[i]);
        EXPECT_EQ(apu_state.noise.length, published[i]);
    }
    EXPECT_EQ(apu_read_status() & 0x1F, 0x0F);
    // Writing $05 keeps pulse 1 and the triangle. Pulse 2 and noise are disabled, and their
    // lengths are zeroed at once.
    apu_write(0x4015, 0x05);  // disabling clears the lengths of pulse 2 and noise
    EXPECT_EQ(apu_read_status() & 0x1F, 0x05);
    EXPECT_EQ(apu_state.pulse[1].length, 0);
    EXPECT_EQ(apu_state.noise.length, 0);
}

// $B7 splits into duty bits 7-6 = 2, halt bit 5, constant-volume bit 4 and volume 7. The low
// nibble also lands in envelope_period.
TEST_F(Apu, PulseRegistersDecode) {
    apu_write(0x4004, 0xB7);  // duty 2, halt, constant volume, 7
    // $DA splits into enable bit 7, period bits 6-4 = 5, negate bit 3 and shift bits 2-0 = 2. The
    // write also sets the reload flag.
    apu_write(0x4005, 0xDA);  // sweep on, period 5, negate, shift 2
    apu_write(0x4006, 0x34);
    apu_write(0x4007, 0x05);
    const apu_pulse_t& p = apu_state.pulse[1];
    EXPECT_EQ(p.duty, 2);
    EXPECT_EQ(p.halt, 1);
    EXPECT_EQ(p.constant_volume, 1);
    EXPECT_EQ(p.volume, 7);
    EXPECT_EQ(p.envelope_period, 7);
    EXPECT_EQ(p.sweep_enabled, 1);
    EXPECT_EQ(p.sweep_period, 5);
    EXPECT_EQ(p.sweep_negate, 1);
    EXPECT_EQ(p.sweep_shift, 2);
    EXPECT_EQ(p.sweep_reload, 1);
    // The period is 11 bits: the low 3 bits of $05 above the byte $34, giving $534.
    EXPECT_EQ(p.period, 0x534);
    // A later low-byte write keeps the high bits that are already there.
    apu_write(0x4006, 0x12);  // low byte only
    EXPECT_EQ(p.period, 0x512);
}

// A pulse is muted if its period is below 8, or if the sweep target (period + period >> shift)
// exceeds $7FF. The target check applies even with the sweep disabled, and a shift of 0 gives
// twice the period.
TEST_F(Apu, PulseSilenceByPeriodAndSweepTarget) {
    struct Case {
        uint16_t period;
        uint8_t sweep;  // $4001 value
        bool audible;
    } cases[] = {
        {7, 0x00, false},      {8, 0x00, true},
        {0x400, 0x00, false},  // target $800, sweep disabled
        {0x3FF, 0x00, true},   // target $7FE
        {0x400, 0x08, true},   // negate: no upper target
        {0x400, 0x01, true},   // shift 1: target $600
        {0x7FF, 0x07, false},  // $7FF + $F
        {0x7F0, 0x87, true},   // $7F0 + $F = $7FF
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "period " << c.period << " sweep " << (int)c.sweep);
        reset(0);
        apu_write(0x4015, 0x01);
        apu_write(0x4000, 0xDF);  // duty 3 (1 at step 0), constant volume 15
        apu_write(0x4001, c.sweep);
        apu_write(0x4002, (uint8_t)c.period);
        // $08 selects length index 1. The period's top three bits are ORed into bits 0-2.
        apu_write(0x4003, (uint8_t)(0x08 | c.period >> 8));
        // The output is read straight after the writes, at sequence step 0, where duty 3 is high.
        // An unmuted channel therefore reads the constant volume, 15.
        EXPECT_EQ(apu_outputs().pulse1, c.audible ? 15 : 0);
    }
}

// All cases use sweep period 0, so the single half-frame clock from the $4017 write applies the
// sweep at once.
TEST_F(Apu, SweepNegateDiffersBetweenThePulses) {
    struct Case {
        uint16_t base;
        uint8_t sweep;
        uint16_t period;
        // Pulse 1 negates with one's complement and pulse 2 with two's complement. With shift 1,
        // 100 becomes 100 - 50 - 1 = 49 on pulse 1 and 100 - 50 = 50 on pulse 2.
        uint16_t p1, p2;
    } cases[] = {
        {0x4000, 0x89, 100, 49, 50},        // negate, shift 1
        {0x4000, 0x81, 100, 150, 150},      // add, shift 1
        {0x4000, 0x81, 0x600, 0x600, 0x600},  // $900 would overflow: unchanged
        {0x4000, 0x01, 100, 100, 100},      // sweep disabled
        {0x4000, 0x88, 100, 100, 100},      // shift 0
        {0x4000, 0x89, 7, 7, 7},            // period below 8
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "sweep " << (int)c.sweep << " period " << c.period);
        reset(0);
        for (int ch = 0; ch < 2; ch++) {
            // Pulse 2's registers start 4 above pulse 1's, at $4004.
            uint16_t base = (uint16_t)(c.base + 4 * ch);
            apu_write((uint16_t)(base + 1), c.sweep);
            apu_write((uint16_t)(base + 2), (uint8_t)c.period);
            // Only the period bits are written here. Both channels stay disabled, which is enough
            // because the test reads period and not output.
            apu_write((uint16_t)(base + 3), (uint8_t)(c.period >> 8));
        }
        apu_write(0x4017, 0x80);  // one half-frame clock at once
        EXPECT_EQ(apu_state.pulse[0].period, c.p1);
        EXPECT_EQ(apu_state.pulse[1].period, c.p2);
    }
}

TEST_F(Apu, DmcAndNoiseRegistersUseTheRegionTables) {
    // Periods in CPU cycles, as published for the NTSC and the PAL 2A03.
    static const uint16_t noise_periods[2][16] = {
        {4, 8, 16, 32, 64, 96, 128, 160, 202, 254, 380, 508, 762, 1016, 2034, 4068},
        {4, 8, 14, 30, 60, 88, 118, 148, 188, 236, 354, 472, 708, 944, 1890, 3778}};
    static const uint16_t dmc_rates[2][16] = {
        {428, 380, 340, 320, 286, 254, 226, 214, 190, 160, 142, 128, 106, 84, 72, 54},
        {398, 354, 316, 298, 276, 236, 210, 198, 176, 148, 132, 118, 98, 78, 66, 50}};
    for (int region : {0, 1}) {
        reset(region);
        for (int i = 0; i < 16; i++) {
            SCOPED_TRACE(testing::Message() << "region " << region << ", index " << i);
            // Bit 7 selects noise mode 1, and the low 4 bits index the region's period table.
            apu_write(0x400E, (uint8_t)(0x80 | i));
            EXPECT_EQ(apu_state.noise.period, noise_periods[region][i]);
            EXPECT_EQ(apu_state.noise.mode, 1);
            // Bit 6 sets DMC loop, and the low 4 bits index the region's rate table. The
            // IRQ-enable bit stays clear.
            apu_write(0x4010, (uint8_t)(0x40 | i));
            EXPECT_EQ(apu_state.dmc.rate, dmc_rates[region][i]);
            EXPECT_EQ(apu_state.dmc.loop, 1);
        }
    }
    // The direct load keeps only 7 bits, so $FF gives $7F.
    apu_write(0x4011, 0xFF);
    EXPECT_EQ(apu_state.dmc.output_level, 0x7F);
    // The sample address is $C000 + value * 64. For $FF that is $C000 + $3FC0 = $FFC0.
    apu_write(0x4012, 0xFF);
    EXPECT_EQ(apu_state.dmc.sample_address, 0xFFC0);
    // The sample length is value * 16 + 1. For $FF that is $FF1 bytes.
    apu_write(0x4013, 0xFF);
    EXPECT_EQ(apu_state.dmc.sample_length, 0xFF1);
}

// ---------------------------------------------------------------------------------------------
// Triangle and noise

TEST_F(Apu, TrianglePeriodsZeroAndOneHoldTheLevel) {
    struct Case {
        uint16_t period;
        bool moves;
    } cases[] = {{0, false}, {1, false}, {2, true}, {100, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.period);
        reset(0);
        apu_write(0x4015, 0x04);
        // $7F clears control and sets a linear reload value of 127. The counter is large enough
        // that it cannot be the reason a case stays still.
        apu_write(0x4008, 0x7F);
        apu_write(0x400A, (uint8_t)c.period);
        apu_write(0x400B, 0x08);
        run(7457);  // first quarter frame loads the linear counter
        // Asserted, so that a step that does not move can only be caused by the period.
        ASSERT_GT(apu_state.triangle.linear_counter, 0);
        uint8_t step = apu_state.triangle.sequence_step;
        run(1000);
        EXPECT_EQ(apu_state.triangle.sequence_step != step, c.moves);
    }
}

TEST_F(Apu, TriangleLinearCounterReloadAndControl) {
    apu_write(0x4015, 0x04);
    apu_write(0x4008, 0x05);  // control clear, reload value 5
    apu_write(0x400B, 0x08);
    run(7457);
    EXPECT_EQ(apu_state.triangle.linear_counter, 5);
    EXPECT_EQ(apu_state.triangle.linear_reload_flag, 0);  // cleared: control is clear
    run(14913 - 7457);
    EXPECT_EQ(apu_state.triangle.linear_counter, 4);
    // With control set the reload flag never clears. Rewriting $400B sets it again, so every
    // quarter frame reloads the counter to 5 instead of counting down.
    apu_write(0x4008, 0x85);  // control set: the reload flag stays, the counter keeps reloading
    apu_write(0x400B, 0x08);
    run(22371 - 14913);
    run(29829 - 22371);
    EXPECT_EQ(apu_state.triangle.linear_counter, 5);
    EXPECT_EQ(apu_state.triangle.linear_reload_flag, 1);
}

TEST_F(Apu, NoiseShiftRegisterSequences) {
    // The timer starts at 0, so the first shift comes in the first cycle, then one every
    // period + 1 = 5 cycles. From 1, mode 0 feeds bit0 ^ bit1 into bit 14, mode 1 bit0 ^ bit6.
    struct Case {
        uint8_t mode;
        int shifts;
        uint16_t expected;
    } cases[] = {{0x00, 1, 0x4000}, {0x00, 2, 0x2000}, {0x80, 1, 0x4000}, {0x80, 2, 0x2000},
                 {0x00, 32767, 1}, {0x00, 32766, 3}, {0x80, 93, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << (int)c.mode << " shifts " << c.shifts);
        reset(0);
        // Writes period index 0, which is 4 cycles. The shift register then steps once every 5
        // cycles.
        apu_write(0x400E, c.mode);
        // n shifts need 1 + (n - 1) * 5 cycles. Two shifts, for example, take 6 cycles. The mode 0
        // sequence repeats after 32767 shifts and mode 1 from seed 1 after 93, hence the cases
        // that return to 1.
        run(1 + (uint64_t)(c.shifts - 1) * 5);
        EXPECT_EQ(apu_state.noise.shift_register, c.expected);
    }
}

// ---------------------------------------------------------------------------------------------
// DMC

TEST_F(Apu, DmcWrapsFromFFFFTo8000AndRaisesIrqAtTheLastFetch) {
    apu_write(0x4010, 0x8F);  // IRQ enabled, no loop, fastest rate
    apu_write(0x4012, 0xFF);  // $FFC0
    apu_write(0x4013, 0x04);  // 65 bytes: $FFC0-$FFFF, then $8000
    // Enabling the DMC with no bytes left starts the sample at $FFC0. Status bit 4 is set while
    // bytes remain.
    apu_write(0x4015, 0x10);
    EXPECT_EQ(apu_read_status() & 0x10, 0x10);
    std::vector<uint16_t> fetched;
    // The guard bounds the loop in case the sample never ends. A fetch shows up as bytes_remaining
    // dropping during one cycle, and the address is taken before that cycle.
    for (int guard = 0; guard < 200000 && apu_state.dmc.bytes_remaining > 0; guard++) {
        uint16_t before = apu_state.dmc.bytes_remaining;
        uint16_t address = apu_state.dmc.current_address;
        run(1);
        if (apu_state.dmc.bytes_remaining != before) {
            fetched.push_back(address);
            // The fetched byte must equal the fixture's PRG byte at that address. This shows the
            // read goes through the PRG windows.
            EXPECT_EQ(apu_state.dmc.sample_buffer, prg[address - 0x8000]);
            bool last = apu_state.dmc.bytes_remaining == 0;
            EXPECT_EQ(apu_state.dmc.irq_flag, last ? 1 : 0);  // at the fetch, before it is played
            if (last) {
                EXPECT_EQ(apu_state.dmc.buffer_full, 1);
            }
        }
    }
    ASSERT_EQ(fetched.size(), 65u);
    EXPECT_EQ(fetched[63], 0xFFFF);
    EXPECT_EQ(fetched[64], 0x8000);
    // The address wraps from $FFFF to $8000 instead of leaving PRG space. After the last fetch it
    // points one past, at $8001.
    EXPECT_EQ(apu_state.dmc.current_address, 0x8001);
    EXPECT_TRUE(apu_irq_line());
    // Bit 7 (DMC IRQ) is set and bit 4 is clear, because no bytes remain.
    EXPECT_EQ(apu_read_status() & 0x90, 0x80);
}

TEST_F(Apu, DmcLoopRestartsWithoutIrq) {
    apu_write(0x4010, 0xCF);  // IRQ enabled, loop
    // $10 * 64 + $C000 = $C400, the address the loop restarts from.
    apu_write(0x4012, 0x10);
    apu_write(0x4013, 0x00);  // one byte
    apu_write(0x4015, 0x10);
    // With the buffer empty, the first fetch happens within one cycle. Looping then reloads the
    // one-byte count and the start address straight away.
    run(1);
    EXPECT_EQ(apu_state.dmc.bytes_remaining, 1);
    EXPECT_EQ(apu_state.dmc.current_address, 0xC400);
    EXPECT_EQ(apu_state.dmc.irq_flag, 0);
    run(20000);
    EXPECT_EQ(apu_state.dmc.irq_flag, 0);
    EXPECT_EQ(apu_read_status() & 0x10, 0x10);
}

TEST_F(Apu, DmcIrqFlagClearedByStatusWriteAndBySetupWithoutIrq) {
    for (uint16_t address : {0x4015, 0x4010}) {
        SCOPED_TRACE(address);
        reset(0);
        // Sets IRQ enable without loop, at rate index 0. The single byte is fetched in the first
        // cycle, which raises the DMC IRQ at once.
        apu_write(0x4010, 0x80);
        apu_write(0x4013, 0x00);
        apu_write(0x4015, 0x10);
        run(1);
        ASSERT_TRUE(apu_irq_line());
        run(29829);  // the frame IRQ too
        // Writing $00 to $4015 or to $4010 clears only the DMC flag. The frame IRQ flag raised
        // just before stays set.
        apu_write(address, 0x00);
        EXPECT_EQ(apu_state.dmc.irq_flag, 0);
        EXPECT_EQ(apu_state.frame_irq_flag, 1);
    }
    // Reading $4015 leaves the DMC flag.
    reset(0);
    // Reading $4015 twice returns bit 7 both times, unlike the frame IRQ bit, which a status read
    // clears.
    apu_write(0x4010, 0x80);
    apu_write(0x4013, 0x00);
    apu_write(0x4015, 0x10);
    run(1);
    EXPECT_EQ(apu_read_status() & 0x80, 0x80);
    EXPECT_EQ(apu_read_status() & 0x80, 0x80);
}

TEST_F(Apu, DmcOutputFollowsTheSampleBits) {
    // The first output clock after reset ends an empty cycle; from then on the unit is silent
    // until a byte arrives. A byte $FF then raises the level by 2 per bit, clamped at 125 and up.
    prg[0x4000] = 0xFF;  // $C000
    struct Case {
        uint8_t start, lowest, highest, end;
    } cases[] = {{64, 64, 80, 80}, {120, 120, 126, 126}, {126, 126, 126, 126}};
    for (const Case& c : cases) {
        SCOPED_TRACE((int)c.start);
        reset(0);
        // $0F selects rate 54 with IRQ and loop off. The single byte played once gives eight
        // up-steps.
        apu_write(0x4010, 0x0F);  // rate 54
        run(1);
        apu_write(0x4011, c.start);
        apu_write(0x4012, 0x00);
        apu_write(0x4013, 0x00);
        apu_write(0x4015, 0x10);
        // Starts at the extremes so that the first sampled level sets both.
        uint8_t lowest = 127, highest = 0;
        // 54 * 24 cycles is 24 output clocks, enough for the eight bits of the one byte and the
        // silent clocks around them.
        for (int i = 0; i < 54 * 24; i++) {
            run(1);
            lowest = std::min(lowest, apu_state.dmc.output_level);
            highest = std::max(highest, apu_state.dmc.output_level);
        }
        EXPECT_EQ(lowest, c.lowest);
        EXPECT_EQ(highest, c.highest);
        EXPECT_EQ(apu_state.dmc.output_level, c.end);
    }
}

// ---------------------------------------------------------------------------------------------
// Mixer and ring

TEST_F(Apu, FirstSampleComesInThe38thCycleNtscAnd35thPal) {
    // At about 0.02682 samples per cycle, the accumulated phase first reaches a whole sample in
    // cycle 38. At the PAL clock (about 0.02887 per cycle) it does so in cycle 35.
    struct Case {
        int region;
        uint64_t first;
    } cases[] = {{0, 38}, {1, 35}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.region);
        reset(c.region);
        run(c.first - 1);
        EXPECT_EQ(pending(), 0u);
        run(1);
        EXPECT_EQ(pending(), 1u);
        // The per-sample accumulator is emptied when its sample goes out.
        EXPECT_EQ(apu_state.accumulated_count, 0u);
    }
}

TEST_F(Apu, SampleCountFollowsTheCpuClock) {
    for (int region : {0, 1}) {
        SCOPED_TRACE(region);
        reset(region);
        const uint64_t cycles = region ? 1662607 : 1789773;  // one second
        int16_t chunk[4096];
        size_t total = 0;
        // Runs one second in chunks of 10000 cycles and drains after each chunk, so every sample
        // made is counted. The total must land within one of the sample rate.
        for (uint64_t done = 0; done < cycles; done += 10000) {
            run(std::min<uint64_t>(10000, cycles - done));
            size_t n;
            while ((n = apu_drain_samples(chunk, 4096)) > 0) total += n;
        }
        EXPECT_NEAR((double)total, 48000.0, 1.0);
    }
}

// The triangle rests on step 0 (level 15) from reset; the high-pass filter starts settled on that
// level, so with nothing playing every sample from the first on is 0, in both regions.
TEST_F(Apu, SilenceFromResetIsZeroFromTheFirstSample) {
    for (int region : {0, 1}) {
        SCOPED_TRACE(region);
        reset(region);
        std::vector<int16_t> out(16384);
        // A quarter of the NTSC clock gives about 12000 samples on NTSC and about 12900 on PAL.
        // Both fit in the buffer and pass the 11000 floor.
        run(1789773 / 4);
        size_t n = apu_drain_samples(out.data(), out.size());
        ASSERT_GT(n, 11000u);
        for (size_t i = 0; i < n; i++) ASSERT_EQ(out[i], 0) << i;
    }
}

TEST_F(Apu, DmcStepDecaysByTheFilterFactor) {
    // Lets a quarter second pass and then throws its samples away, so the step below starts from a
    // drained ring.
    run(1789773 / 4);
    int16_t scratch[4096];
    while (apu_drain_samples(scratch, 4096)) {
    }
    // A direct load of the highest DMC level gives a single step in the mix without playing a
    // sample.
    apu_write(0x4011, 127);
    run(38 * 400);
    std::vector<int16_t> out(1000);
    size_t n = apu_drain_samples(out.data(), out.size());
    ASSERT_GT(n, 300u);
    EXPECT_GT(out[1], 10000);
    for (size_t i = 2; i < 300; i++) {
        double ratio = (double)out[i] / out[i - 1];
        // After the step, each sample should be 0.995 of the one before. Integer truncation can
        // move the ratio by up to about 1 / out[i-1], which is what the tolerance allows.
        EXPECT_NEAR(ratio, 0.995, 1.5 / out[i - 1]) << i;  // truncation to integers
    }
}

TEST_F(Apu, FullRingKeepsTheOldestSamples) {
    // The same sound once drained as it comes, once never drained.
    auto play = [&](bool drain, std::vector<int16_t>* out) {
        reset(0);
        apu_write(0x4015, 0x01);
        // $9F selects duty 2 with constant volume 15. With period $0FD it gives an audible tone
        // for the whole run.
        apu_write(0x4000, 0x9F);
        apu_write(0x4002, 0xFD);
        apu_write(0x4003, 0x08);  // length 254 half frames: longer than the test
        int16_t chunk[4096];
        // 60 runs of 29781 cycles come to 1786860 cycles, about 47900 samples. That is more than
        // the ring holds when it is never drained.
        for (int i = 0; i < 60; i++) {
            run(29781);
            if (drain) {
                size_t n;
                while ((n = apu_drain_samples(chunk, 4096)) > 0) out->insert(out->end(), chunk, chunk + n);
            }
        }
    };
    // kept must be able to hold the full ring. The test asserts it returns exactly apu_ring_size -
    // 1 samples.
    std::vector<int16_t> drained, kept(20000);
    play(true, &drained);
    play(false, nullptr);
    // A full ring holds one sample fewer than its size, because equal indexes mean empty. Samples
    // that arrive after that are dropped, so what is kept matches the start of the drained run.
    EXPECT_EQ(pending(), apu_ring_size - 1);
    size_t n = apu_drain_samples(kept.data(), kept.size());
    ASSERT_EQ(n, apu_ring_size - 1);
    ASSERT_GT(drained.size(), n);
    for (size_t i = 0; i < n; i++) ASSERT_EQ(kept[i], drained[i]) << i;
}

TEST_F(Apu, DrainCounts) {
    int16_t out[64];
    EXPECT_EQ(apu_drain_samples(out, 64), 0u);  // empty
    // Samples fall at cycles 38, 75, ... up to 10 * 37.29 = 372.9. The eleventh would need cycle
    // 410, so 380 cycles give exactly ten.
    run(38 * 10);                               // ten samples
    ASSERT_EQ(pending(), 10u);
    uint64_t read = apu_state.read_index;
    // A zero-size request returns 0 and leaves read_index where it was.
    EXPECT_EQ(apu_drain_samples(out, 0), 0u);
    EXPECT_EQ(apu_state.read_index, read);
    EXPECT_EQ(apu_drain_samples(out, 4), 4u);
    EXPECT_EQ(apu_drain_samples(out, 64), 6u);
    EXPECT_EQ(apu_drain_samples(out, 64), 0u);
}

TEST_F(Apu, DrainWrapsAroundTheRingInOrder) {
    // Starts three slots before the end, so six samples cross the wrap. The read index must end at
    // (size - 3 + 6) mod size = 3.
    apu_state.read_index = apu_state.write_index = apu_ring_size - 3;
    for (int i = 0; i < 6; i++) {
        apu_state.sample_ring[apu_state.write_index] = (int16_t)(100 + i);
        apu_state.write_index = (apu_state.write_index + 1) % apu_ring_size;
    }
    int16_t out[8] = {};
    ASSERT_EQ(apu_drain_samples(out, 8), 6u);
    for (int i = 0; i < 6; i++) EXPECT_EQ(out[i], 100 + i);
    EXPECT_EQ(apu_state.read_index, 3u);
}

TEST_F(Apu, DamagedIndexesStayInsideTheRing) {
    // Both indexes are far outside the ring. The drain must return fewer than a ring's worth and
    // bring read_index back inside.
    apu_state.read_index = 1ull << 40;
    apu_state.write_index = ~0ull;
    int16_t out[apu_ring_size];
    size_t n = apu_drain_samples(out, apu_ring_size);
    EXPECT_LT(n, apu_ring_size);
    EXPECT_LT(apu_state.read_index, apu_ring_size);
    run(38 * 100);  // must not write outside the ring (the sanitizer build checks the accesses)
    EXPECT_LT(apu_state.write_index, apu_ring_size);
    // 3800 cycles give 182400000 / 1789773, which is 101 samples. The final drain returns only
    // those, so the repaired indexes left nothing pending.
    EXPECT_EQ(apu_drain_samples(out, apu_ring_size), (size_t)(38 * 100 * 48000 / 1789773))
        << "the ring works on from the repaired indexes";
}

TEST_F(Apu, CatchUpRunsToTheCpuCycleCount) {
    // The PPU is reset first because the catch-up subtracts ppu_extra_line_cycles() from the CPU
    // cycle count. The test expects time_base to equal that difference.
    ppu_reset();
    cpu_state.cycles = 7;
    apu_reset(48000);
    cpu_state.cycles = 5000;
    machine_catch_up_apu();
    EXPECT_EQ(apu_state.time_base, 5000 - ppu_extra_line_cycles());
    // Puts the cycle count back at the fixture's starting value.
    cpu_state.cycles = 7;
}

// ---------------------------------------------------------------------------------------------
// Fast stepping against the literal per-cycle reference

struct Rng {
    uint64_t s;
    // A 64-bit linear congruential step. It returns bits 33-63, so next() is below 2^31.
    uint32_t next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return (uint32_t)(s >> 33);
    }
    // n must be nonzero. The modulo bias is irrelevant here, because only repeatability is needed.
    uint32_t below(uint32_t n) { return next() % n; }
};

// A register write that a music driver might do, with the odd unusual value.
void random_write(Rng& rng, uint16_t* address, uint8_t* value) {
    // Covers every sound register plus the unused $4009 and $400D. $4014 and $4016 are not
    // included.
    static const uint16_t addresses[] = {0x4000, 0x4001, 0x4002, 0x4003, 0x4004, 0x4005, 0x4006, 0x4007,
                                         0x4008, 0x400A, 0x400B, 0x400C, 0x400E, 0x400F, 0x4010, 0x4011,
                                         0x4012, 0x4013, 0x4015, 0x4017, 0x4009, 0x400D};
    *address = addresses[rng.below(sizeof addresses / sizeof addresses[0])];
    *value = (uint8_t)rng.next();
    switch (*address) {
    case 0x4015:
        // Three writes in four keep all four tone channels enabled, so channels are not silenced
        // most of the time.
        if (rng.below(4)) *value |= 0x0F;
        break;
    case 0x4017:
        *value &= rng.below(8) ? 0x80 : 0xC0;
        break;
    case 0x4002:
    case 0x4006:
    case 0x400A:
        if (rng.below(8) == 0) *value = (uint8_t)rng.below(3);  // tiny periods
        break;
    case 0x4003:
    case 0x4007:
    case 0x400B:
        // $F9 clears bits 1-2, leaving the high period bits at 0 or 1 while the length index bits
        // stay untouched.
        if (rng.below(2)) *value &= 0xF9;  // mostly ordinary periods
        break;
    case 0x4010:
        // Clears the DMC IRQ-enable bit half the time.
        if (rng.below(2)) *value &= 0x7F;
        break;
    default:
        break;
    }
}

struct Snapshot {
    // The 32968-byte record is held on the heap, not the stack.
    std::unique_ptr<apu_state_t> state = std::make_unique<apu_state_t>();
};

// Runs the same write sequence through both steppers, comparing the whole record (samples,
// phase and accumulator included) at every catch-up point.
void compare_paths(int region, int sample_rate, uint64_t seed, uint64_t cycles, uint32_t max_gap) {
    cart_state.region = region;
    cpu_state.cycles = 7;
    // Both paths start from this one reset, at cycle 7, which is also where t starts.
    apu_reset(sample_rate);
    Snapshot fast, literal;
    *fast.state = apu_state;
    *literal.state = apu_state;
    Rng rng{seed};
    int16_t scratch[4096];
    uint64_t t = 7, points = 0;
    while (t < 7 + cycles) {
        // Every gap is at least 1 cycle. Fifteen in sixteen are below max_gap, and the rest can
        // reach 40000, so long catch-ups are covered as well.
        t += 1 + rng.below(rng.below(16) ? max_gap : 40000);
        uint16_t address = 0;
        uint8_t value = 0;
        bool write = rng.below(3) == 0;
        if (write) random_write(rng, &address, &value);
        bool read = rng.below(16) == 0;
        bool drain = rng.below(64) == 0;
        // Now and then a phase from elsewhere, as a loaded state brings it: any value, or one
        // that can follow an output sample (a multiple of 2^-52 up to the step, the step itself
        // included).
        bool new_phase = rng.below(500) == 0;
        // next() is below 2^31, so this phase lies in [0, 0.5).
        double phase = (double)rng.next() / 4294967296.0;
        // Taken from the fast copy, which is byte-equal to the literal one at this point, or the
        // test would already have failed.
        double step = fast.state->sample_step;
        switch (rng.below(4)) {
        case 0:
            // A multiple of 2^-52 in [0, step).
            phase = std::floor(phase * step * 0x1p52) * 0x1p-52;
            break;
        case 1:
            // step rounded down to the 2^-52 grid, minus 0 to 2 grid units.
            phase = std::floor(step * 0x1p52) * 0x1p-52 - rng.below(3) * 0x1p-52;
            break;
        default:
            break;
        }
        uint8_t status[2] = {};
        // Each path loads its own snapshot into the global apu_state, runs to t, and applies the
        // same write, read, drain and phase change. The result is then saved back, so the two
        // paths never share state.
        for (int path = 0; path < 2; path++) {
            Snapshot& s = path ? literal : fast;
            apu_state = *s.state;
            // The second path steps with the literal per-cycle reference, the first with
            // apu_run_to.
            if (path)
                apu_run_to_reference(t);
            else
                apu_run_to(t);
            if (write) apu_write(address, value);
            if (read) status[path] = apu_read_status();
            if (drain)
                while (apu_drain_samples(scratch, 4096)) {
                }
            if (new_phase) {
                size_t size;
                apu_state_block(&size);  // as a state load does
                apu_state.phase = phase;
            }
            *s.state = apu_state;
        }
        points++;
        // The status reads must match as well as the records, since a read also clears the frame
        // IRQ.
        ASSERT_EQ(status[0], status[1]);
        if (std::memcmp(fast.state.get(), literal.state.get(), sizeof(apu_state_t)) != 0) {
            const uint8_t* a = (const uint8_t*)fast.state.get();
            const uint8_t* b = (const uint8_t*)literal.state.get();
            size_t at = 0;
            while (a[at] == b[at]) at++;
            FAIL() << "states differ at byte " << at << " after cycle " << t << " (catch-up point " << points << ")";
        }
    }
    // Checks that the run actually produced or drained samples and did not just compare idle
    // rings.
    EXPECT_GT(literal.state->write_index + literal.state->read_index, 0u);
}

TEST(ApuPaths, FastSteppingEqualsTheLiteralCycles) {
    cart_state_t saved = cart_state;
    std::vector<uint8_t> prg(0x8000);
    // A fixed seed gives the DMC varied but repeatable bytes to fetch.
    Rng fill{99};
    for (uint8_t& b : prg) b = (uint8_t)fill.next();
    for (int w = 0; w < 4; w++) cart_state.prg_windows[w] = prg.data() + w * 0x2000;
    struct Case {
        int region, rate;
        uint64_t seed, cycles;
        uint32_t gap;
    } cases[] = {
        {0, 48000, 1, 20000000, 120},  {0, 48000, 2, 20000000, 3000}, {1, 48000, 3, 20000000, 400},
        {0, 44100, 4, 5000000, 400},   {1, 22050, 5, 5000000, 400},   {0, 7000, 6, 3000000, 400},
        {0, 200000, 7, 2000000, 400},  // too fast for the binade shortcut: the plain chain
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "region " << c.region << " rate " << c.rate << " seed " << c.seed);
        compare_paths(c.region, c.rate, c.seed, c.cycles, c.gap);
        // The failures in compare_paths are fatal, so the loop stops at the first mismatching
        // case. The break still reaches the restore below.
        if (HasFatalFailure()) break;
    }
    // Restores the cart record the test replaced, since this test does not use the fixture that
    // would do it.
    cart_state = saved;
}

}  // namespace
