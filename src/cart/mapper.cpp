// Bank switching for mappers 0 (none), 1 (MMC1), 2 (16 KiB PRG switch) and 3 (8 KiB CHR switch).
// Bank numbers wrap modulo the ROM's bank count, never by masking, as the boards' decoders do for
// the power-of-two sizes real carts have, and without going out of range for odd ones.
#include <cstdio>
#include <cstring>

#include "cart/cart.h"
#include "runtime/machine.h"

mmc1_state_t mmc1_state;

static uint64_t prg_bank_count() { return cart_state.prg_size / 16384; }  // N, at least 1
static uint64_t chr_bank_count() { return cart_state.chr_size / 4096; }   // M, at least 2

static void map_prg_lo(uint64_t bank) {
    bank %= prg_bank_count();
    uint8_t* base = cart_state.prg_data + bank * 16384;
    cart_state.prg_windows[0] = base;
    cart_state.prg_windows[1] = base + 8192;
    cart_state.prg_bank_lo = (int32_t)bank;
}

static void map_prg_hi(uint64_t bank) {
    bank %= prg_bank_count();
    uint8_t* base = cart_state.prg_data + bank * 16384;
    cart_state.prg_windows[2] = base;
    cart_state.prg_windows[3] = base + 8192;
    cart_state.prg_bank_hi = (int32_t)bank;
}

// Four 1 KiB windows of one PPU half ($0000 or $1000) onto a 4 KiB CHR bank.
static void map_chr_half(int half, uint64_t bank) {
    uint8_t* base = cart_state.chr_data + (bank % chr_bank_count()) * 4096;
    for (int i = 0; i < 4; i++) cart_state.chr_windows[half * 4 + i] = base + i * 1024;
}

void mmc1_apply() {
    static const int32_t mirroring_of_control[4] = {mirror_single_lower, mirror_single_upper,
                                                    mirror_vertical, mirror_horizontal};
    const mmc1_state_t& m = mmc1_state;
    cart_state.mirroring = mirroring_of_control[m.control & 3];

    const uint64_t p = m.prg_bank & 0x0F;
    switch ((m.control >> 2) & 3) {
    case 0:
    case 1:  // one 32 KiB bank
        map_prg_lo(p & 0x0E);
        map_prg_hi(p | 1);
        break;
    case 2:  // first bank fixed at $8000
        map_prg_lo(0);
        map_prg_hi(p);
        break;
    default:  // last bank fixed at $C000
        map_prg_lo(p);
        map_prg_hi(prg_bank_count() - 1);
        break;
    }

    if (m.control & 0x10) {  // two 4 KiB banks
        map_chr_half(0, m.chr_bank0);
        map_chr_half(1, m.chr_bank1);
    } else {  // one 8 KiB bank
        const uint64_t b = m.chr_bank0 & 0x1E;
        map_chr_half(0, b);
        map_chr_half(1, b + 1);
    }
}

bool mapper_supported(int32_t mapper) { return mapper >= 0 && mapper <= 3; }

bool mapper_init(char* message, size_t message_size) {
    const int32_t mapper = cart_state.mapper;
    if (!mapper_supported(mapper)) {
        if (message && message_size) std::snprintf(message, message_size, "mapper %d is not supported", mapper);
        return false;
    }
    // The loader guarantees these; refuse rather than divide by zero if it was not run or failed.
    if (!cart_state.prg_data || cart_state.prg_size < 16384 || !cart_state.chr_data ||
        cart_state.chr_size < 8192) {
        if (message && message_size) std::snprintf(message, message_size, "no ROM is loaded");
        return false;
    }

    cart_state.mirroring = cart_state.header_mirroring;
    map_prg_lo(0);
    map_prg_hi(prg_bank_count() - 1);
    map_chr_half(0, 0);
    map_chr_half(1, 1);

    std::memset(&mmc1_state, 0, sizeof mmc1_state);
    if (mapper == 1) {
        mmc1_state.last_write_cycle = ~(uint64_t)0;  // the first write is never a repeat
        mmc1_state.control = 0x0C;
        mmc1_apply();
    }
    return true;
}

static void mmc1_write(uint16_t address, uint8_t value) {
    mmc1_state_t& m = mmc1_state;
    // Both writes of a read-modify-write instruction happen at the same cycle count; the
    // controller only takes the first.
    const uint64_t now = cpu_state.cycles;
    const bool repeat = now == m.last_write_cycle;
    m.last_write_cycle = now;
    if (repeat) return;

    if (value & 0x80) {
        m.control |= 0x0C;
        m.shift_value = 0;
        m.shift_count = 0;
        mmc1_apply();
        return;
    }
    m.shift_value = (uint8_t)(m.shift_value | (value & 1) << m.shift_count);
    if (++m.shift_count < 5) return;

    const uint8_t data = m.shift_value;
    switch ((address >> 13) & 3) {
    case 0: m.control = data; break;
    case 1: m.chr_bank0 = data; break;
    case 2: m.chr_bank1 = data; break;
    default: m.prg_bank = data; break;
    }
    m.shift_value = 0;
    m.shift_count = 0;
    mmc1_apply();
}

void mapper_write(uint16_t address, uint8_t value) {
    switch (cart_state.mapper) {
    case 1:
        mmc1_write(address, value);
        break;
    case 2:
        map_prg_lo(value);
        break;
    case 3: {
        // The ROM drives the data bus too: the latch sees the AND of both.
        const uint8_t v = value & cart_state.prg_windows[(address >> 13) & 3][address & 0x1FFF];
        map_chr_half(0, 2u * v);
        map_chr_half(1, 2u * v + 1);
        break;
    }
    default:  // mapper 0 has no registers
        break;
    }
}

void* mapper_state_block(size_t* size) {
    *size = sizeof(mmc1_state_t);
    return &mmc1_state;
}
