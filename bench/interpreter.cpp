// Interpreter speed on a CPU-bound 6502 loop, in emulated instructions per second: first the
// interpreter alone (interpret_step with no deadline ever due, so no device runs), then the whole
// loop through run_machine in interpret mode, where the event polls catch the PPU and APU up.
//
//   bench_interpreter [frames]      default 3000 frames per run, five runs each, medians reported
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cart/cart.h"
#include "ppu/ppu.h"
#include "runtime/machine.h"
#include "runtime/runtime.h"

static uint8_t prg[0x8000];
static uint64_t frames_left;

void host_frame() {
    if (--frames_left == 0) cpu_state.quit_requested = 1;
}

// A mix like game code: indexed loads and stores, arithmetic, zero page, a subroutine, branches.
static const uint8_t program[] = {
    0xA2, 0x00,        // $8000 LDX #0
    0xBD, 0x00, 0x02,  // $8002 LDA $0200,X
    0x18,              //       CLC
    0x69, 0x03,        //       ADC #3
    0x9D, 0x00, 0x02,  //       STA $0200,X
    0xA5, 0x10,        //       LDA $10
    0x49, 0x55,        //       EOR #$55
    0x85, 0x10,        //       STA $10
    0x20, 0x00, 0x90,  //       JSR $9000
    0xE8,              //       INX
    0xD0, 0xEB,        //       BNE $8002
    0xE6, 0x11,        //       INC $11
    0x4C, 0x00, 0x80,  //       JMP $8000
};
static const uint8_t subroutine[] = {
    0xA4, 0x11,        // $9000 LDY $11
    0xB1, 0x20,        //       LDA ($20),Y
    0x0A,              //       ASL A
    0x91, 0x20,        //       STA ($20),Y
    0xC9, 0x40,        //       CMP #$40
    0x90, 0x02,        //       BCC +2
    0xC6, 0x12,        //       DEC $12
    0x60,              //       RTS
};

int main(int argc, char** argv) {
    uint64_t frames = argc > 1 ? strtoull(argv[1], nullptr, 10) : 3000;
    if (frames == 0) frames = 1;

    memset(prg, 0xEA, sizeof prg);
    memcpy(prg, program, sizeof program);
    memcpy(prg + 0x1000, subroutine, sizeof subroutine);
    prg[0x7FFC] = 0x00;
    prg[0x7FFD] = 0x80;
    for (int i = 0; i < 4; i++) cart_state.prg_windows[i] = prg + i * 0x2000;
    cart_state.prg_bank_lo = 0;
    cart_state.prg_bank_hi = 1;

    // Every run starts the program from reset, its subroutine's pointer at $20 aiming at $0300.
    auto reset_loop = [] {
        run_options_t options{};
        options.interpret = true;
        options.watch = -1;
        runtime_reset(options);
        cpu_ram[0x20] = 0x00;
        cpu_ram[0x21] = 0x03;
    };

    // The interpreter alone, for as many instructions as run_machine will run below.
    const uint64_t steps = frames * 8600;
    std::vector<double> alone;
    for (int run = 0; run < 5; run++) {
        reset_loop();
        cpu_state.deadline = ~(uint64_t)0;
        auto start = std::chrono::steady_clock::now();
        for (uint64_t i = 0; i < steps; i++) interpret_step();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        alone.push_back((double)steps / seconds);
        printf("interpreter alone, run %d: %llu instructions in %.3f s: %.1f M instructions/s\n", run + 1,
               (unsigned long long)steps, seconds, alone.back() / 1e6);
    }
    std::sort(alone.begin(), alone.end());

    std::vector<double> rates;
    double emulated_seconds = 0;
    for (int run = 0; run < 5; run++) {
        reset_loop();
        run_stats = {};
        frames_left = frames;
        auto start = std::chrono::steady_clock::now();
        run_machine();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rates.push_back((double)run_stats.instructions / seconds);
        emulated_seconds = (double)cpu_state.cycles / 1789773.0;
        printf("run_machine, run %d: %llu instructions in %.3f s: %.1f M instructions/s (%.0fx real time)\n", run + 1,
               (unsigned long long)run_stats.instructions, seconds, rates.back() / 1e6, emulated_seconds / seconds);
    }
    std::sort(rates.begin(), rates.end());
    printf("interpreter alone: %.1f M emulated instructions per second (median of %zu runs)\n",
           alone[alone.size() / 2] / 1e6, alone.size());
    printf("run_machine with devices: %.1f M emulated instructions per second (median of %zu runs, %llu frames each)\n",
           rates[rates.size() / 2] / 1e6, rates.size(), (unsigned long long)frames);
    return 0;
}
