// Whether a ROM is the game this build is for.
#pragma once
#include <cstdint>

// The ROM test of start-up and the welcome screen. A translated build runs exactly the PRG it was
// made from (its CRC-32); a build without translation (supported_prg_crc32 of 0) takes any image
// that hooks_game_recognised accepts.
bool game_rom_supported(const uint8_t* prg, uint64_t prg_size, int32_t mapper, uint32_t prg_crc32);
