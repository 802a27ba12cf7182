#include "recompiled/recognition.h"

#include "recompiled/recompiled.h"
#include "runtime/hooks.h"

bool game_rom_supported(const uint8_t* prg, uint64_t prg_size, int32_t mapper, uint32_t prg_crc32) {
    if (supported_prg_crc32 != 0) return prg_crc32 == supported_prg_crc32;
    return prg && hooks_game_recognised(prg, prg_size, mapper);
}
