// Every byte of the machine a save-state load may change, the cartridge's pointers included: what a
// refused load must leave alone, and what a good one must restore.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "apu/apu.h"
#include "cart/cart.h"
#include "ppu/ppu.h"
#include "runtime/machine.h"
#include "savestate/savestate.h"

inline std::vector<uint8_t> machine_bytes() {
    std::vector<uint8_t> b;
    auto add = [&](const void* p, size_t n) {
        const uint8_t* bytes = (const uint8_t*)p;
        b.insert(b.end(), bytes, bytes + n);
    };
    add(&cpu_state, sizeof cpu_state);
    add(cpu_ram, sizeof cpu_ram);
    add(prg_ram, sizeof prg_ram);
    add(pad_bytes, sizeof pad_bytes);
    add(&pad_ports, sizeof pad_ports);
    add(&cart_state, sizeof cart_state);
    add(&mmc1_state, sizeof mmc1_state);
    add(&ppu_state, sizeof ppu_state);
    add(&apu_state, sizeof apu_state);
    add(cart_state.chr_data, cart_state.chr_size);
    return b;
}

// Loads the save state at `path`, which must be refused with the message `expected` and leave every
// byte of the machine as it was. True when it was (so that a loop over many files can stop early).
inline bool expect_load_refused(const std::string& path, const char* expected) {
    const std::vector<uint8_t> before = machine_bytes();
    char message[256] = "";
    const bool loaded = save_state_read(path.c_str(), message, sizeof message);
    const bool unchanged = machine_bytes() == before;
    EXPECT_FALSE(loaded);
    EXPECT_STREQ(message, expected);
    EXPECT_TRUE(unchanged) << "the refused load changed the machine";
    return !loaded && std::strcmp(message, expected) == 0 && unchanged;
}
