// A bare machine for interpreter-level tests: 32 KiB of PRG (two 16 KiB banks) in plain memory
// behind the four windows, no mapper, everything else freshly reset.
#pragma once
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

#include "cart/cart.h"
#include "runtime/machine.h"
#include "runtime/runtime.h"
#include "load_rom.h"

inline uint8_t test_prg[0x8000];

// Windows onto test_prg with the given bank numbers reported for $8000 and $C000, then a reset.
inline void cpu_test_machine(int32_t bank_lo = 0, int32_t bank_hi = 1) {
    memset(test_prg, 0xEA, sizeof test_prg);  // NOP everywhere
    for (int i = 0; i < 4; i++) cart_state.prg_windows[i] = test_prg + i * 0x2000;
    cart_state.prg_bank_lo = bank_lo;
    cart_state.prg_bank_hi = bank_hi;
    cart_state.mapper = 0;
    test_prg[0x7FFC] = 0x00;  // reset vector $8000
    test_prg[0x7FFD] = 0x80;
    run_options_t options{};
    options.watch = -1;
    runtime_reset(options);
    cpu_state.deadline = ~(uint64_t)0;  // no polls unless a test asks for them
}

// Bytes at a CPU address: PRG from $8000, work RAM below $2000.
inline void poke(uint16_t address, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) {
        if (address >= 0x8000)
            test_prg[address - 0x8000] = b;
        else
            cpu_ram[address & 0x7FF] = b;
        address++;
    }
}

// Loads an assembled fixture (GLOAM_FIXTURES_DIR/NAME.nes), lays out its banks and resets the
// machine for the interpreter. False with the reason when it cannot.
inline bool load_fixture(const char* name, std::string* why) {
    return test_load_rom(std::string(GLOAM_FIXTURES_DIR) + "/" + name, why);
}
