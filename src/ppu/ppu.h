// The picture unit: registers, video memory, dot clock and scanline renderer.
#pragma once
#include <cstddef>
#include <cstdint>

void ppu_reset();
void ppu_catch_up();
uint64_t ppu_next_deadline();
uint8_t ppu_read_register(uint16_t address);
void ppu_write_register(uint16_t address, uint8_t value);
void ppu_oam_dma(const uint8_t* bytes);  // 256 bytes
uint8_t* ppu_frame_buffer();              // 256 x 240 NES colour indices
uint64_t ppu_frame_count();
void ppu_set_extra_lines(bool on);
void ppu_set_no_flicker(uint8_t value);
uint64_t ppu_extra_line_cycles();
void* ppu_state_block(size_t* size);

// Called by the dot clock at the start of vertical blank with the finished frame. Supplied by
// whoever links the core: the frontend in the program, a small test host in tests and benchmarks.
void host_frame();
