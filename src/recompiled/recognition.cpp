/*
 * Decides whether a loaded ROM is the supported game: a translated build demands an exact CRC-32
 * match, while a build whose supported_prg_crc32 is zero asks hooks_game_recognised about the PRG
 * bytes.
 */
#include "recompiled/recognition.h"

#include "recompiled/recompiled.h"
#include "runtime/hooks.h"

bool game_rom_supported(const uint8_t* prg, uint64_t prg_size, int32_t mapper, uint32_t prg_crc32) {
    if (supported_prg_crc32 != 0) return prg_crc32 == supported_prg_crc32;
    // A null PRG is never recognised here.
    return prg && hooks_game_recognised(prg, prg_size, mapper);
}

game_rom_identity_t game_rom_identify(const uint8_t* prg, uint64_t prg_size, int32_t mapper, uint32_t prg_crc32) {
    const bool has_translation = supported_prg_crc32 != 0;
    const bool supported = game_rom_supported(prg, prg_size, mapper, prg_crc32);
    game_rom_identity_t identity;
    identity.supported = supported;
    identity.translated = has_translation && supported;
    // A translated build knows the game by its CRC-32 and needs the game's tables besides.
    identity.is_game = has_translation ? supported && recompiled_game_tables : supported;
    return identity;
}
