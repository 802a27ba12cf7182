// Whether a ROM is the game this build is for.
#pragma once
#include <cstdint>

// The ROM test of start-up and the welcome screen. A translated build runs exactly the PRG it was
// made from (its CRC-32); a build without translation (supported_prg_crc32 of 0) takes any image
// that hooks_game_recognised accepts.
bool game_rom_supported(const uint8_t* prg, uint64_t prg_size, int32_t mapper, uint32_t prg_crc32);

// What start-up makes of the ROM it loaded.
struct game_rom_identity_t {
    bool supported;   // game_rom_supported; when false start-up warns that it is another ROM
    bool translated;  // the translated code was made from this very PRG; else all is interpreted
    bool is_game;     // the game itself: its cheats, markers and hooks apply
};

// The translated code and the cheat patches only fit the ROM they were made from; any other image
// still runs, all of it in the interpreter. A build without translation has nothing to compare
// with and recognises the game by its code instead, so the player's own ROM keeps its cheats and
// markers there.
game_rom_identity_t game_rom_identify(const uint8_t* prg, uint64_t prg_size, int32_t mapper, uint32_t prg_crc32);
