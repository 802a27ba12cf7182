// Whether a ROM is the game this build is for.
#pragma once
#include <cstdint>

// True when the PRG image looks like Gloamcrest as its hook tables describe it: mapper 1, 128 KiB
// of PRG, and at every cheat hook's address, in that hook's bank, an instruction of the length and
// base cost the hook's row gives.
bool game_rom_recognised(const uint8_t* prg, uint64_t prg_size, int32_t mapper);

// The ROM test of start-up and the welcome screen. A translated build runs exactly the PRG it was
// made from (its CRC-32); a build without translation (supported_prg_crc32 of 0) takes any image
// game_rom_recognised accepts.
bool game_rom_supported(const uint8_t* prg, uint64_t prg_size, int32_t mapper, uint32_t prg_crc32);
