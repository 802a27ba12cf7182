// Every byte of the machine a save-state load may change, the cartridge's pointers included: what a
// refused load must leave alone, and what a good one must restore.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "apu/apu.h"
#include "cart/cart.h"
#include "ppu/ppu.h"
#include "runtime/machine.h"

inline std::vector<uint8_t> machine_bytes() {
    std::vector<uint8_t> b;
    auto add = [&](const void* p, size_t n) {
        const size_t at = b.size();
        b.resize(at + n);
        memcpy(b.data() + at, p, n);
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
