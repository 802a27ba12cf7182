// The sound unit: channels, frame sequencer, mixer and the output sample ring.
#pragma once
#include <cstddef>
#include <cstdint>

void apu_reset(int sample_rate);
void apu_catch_up();
void apu_write(uint16_t address, uint8_t value);
uint8_t apu_read_status();
bool apu_irq_line();
size_t apu_drain_samples(int16_t* destination, size_t max_count);
void* apu_state_block(size_t* size);
