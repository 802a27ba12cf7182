// Save states: the whole machine in one file of raw little-endian records, tied to the ROM by its
// PRG CRC-32. Both functions must run between CPU blocks (a deferred call, or before run_machine).
#pragma once
#include <cstddef>

// Writes the state to `path`, through a temporary file in the same folder that replaces the old
// file only once it is complete. On failure returns false with a one-line message.
bool save_state_write(const char* path, char* message, size_t message_size);

// Replaces the machine with the state in `path`. The file is read and checked completely before
// anything changes; on failure the machine is untouched and a one-line message is returned.
bool save_state_read(const char* path, char* message, size_t message_size);
