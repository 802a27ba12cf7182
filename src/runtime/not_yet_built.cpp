// TEMPORARY while the units are written in parallel: weak definitions so the core links before
// every unit exists. Each is replaced by the real (strong) definition; this file is deleted once
// all units have landed.
#include <cstring>

#include "apu/apu.h"
#include "cart/cart.h"
#include "ppu/ppu.h"
#include "runtime/machine.h"

#define WEAK __attribute__((weak))
WEAK void ppu_reset() {}
WEAK void ppu_catch_up() {}
WEAK uint64_t ppu_next_deadline() { return cpu_state.cycles + 114; }  // about one NTSC line
WEAK uint8_t ppu_read_register(uint16_t) { return 0; }
WEAK void ppu_write_register(uint16_t, uint8_t) {}
WEAK void ppu_oam_dma(const uint8_t*) {}
static uint8_t no_frame[256 * 240];
WEAK uint8_t* ppu_frame_buffer() { return no_frame; }
WEAK uint64_t ppu_frame_count() { return 0; }
WEAK void ppu_set_extra_lines(bool) {}
WEAK void ppu_set_no_flicker(uint8_t) {}
WEAK uint64_t ppu_extra_line_cycles() { return 0; }
WEAK void* ppu_state_block(size_t* size) { *size = 0; return nullptr; }
WEAK void apu_reset(int) {}
WEAK void apu_catch_up() {}
WEAK void apu_write(uint16_t, uint8_t) {}
WEAK uint8_t apu_read_status() { return 0; }
WEAK bool apu_irq_line() { return false; }
WEAK size_t apu_drain_samples(int16_t*, size_t) { return 0; }
WEAK void* apu_state_block(size_t* size) { *size = 0; return nullptr; }
WEAK void mapper_write(uint16_t, uint8_t) {}
WEAK void host_frame() {}
