// Save states: the whole machine in one file of raw little-endian records, tied to the ROM by its
// PRG CRC-32. Both functions must run between CPU blocks (a deferred call, or before run_machine).
#pragma once
#include <cstddef>
#include <cstdint>

// Writes the state to `path`, through a temporary file in the same folder that replaces the old
// file only once it is complete. On failure returns false with a one-line message.
bool save_state_write(const char* path, char* message, size_t message_size);

// Replaces the machine with the state in `path`. The file is read and checked completely before
// anything changes; on failure the machine is untouched and a one-line message is returned.
bool save_state_read(const char* path, char* message, size_t message_size);

// The machine image: every section of a save state except what only the output reads (the frame
// buffer, the frames kept for interpolation, the sample ring), in memory, for rewinding. Running
// one frame after a restore rebuilds the picture and that frame's sound exactly.
size_t save_state_image_size();  // for the loaded cartridge
// Catches the picture and sound units up and copies the machine into `image`.
void save_state_image_capture(uint8_t* image);
// Replaces the machine with `image`, taken by save_state_image_capture from this cartridge; samples
// waiting in the ring are dropped. A quit or yield already requested stays requested.
void save_state_image_restore(const uint8_t* image);
