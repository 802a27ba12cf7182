#include "recompiled/recognition.h"

#include "recompiled/recompiled.h"
#include "runtime/interpreter.h"

bool game_rom_recognised(const uint8_t* prg, uint64_t prg_size, int32_t mapper) {
    constexpr uint64_t bank_size = 16384;
    if (!prg || mapper != 1 || prg_size != 8 * bank_size) return false;
    for (const cheat_hook_t& hook : cheat_hooks) {
        const uint64_t offset = hook.address & (bank_size - 1);
        if (hook.address < 0x8000 || hook.bank >= 8 || offset + hook.length > bank_size) return false;
        const uint8_t op = prg[hook.bank * bank_size + offset];
        if (cpu_op_table[op] == illegal_opcode_handler || cpu_op_length[op] != hook.length ||
            cpu_op_cycles[op] != hook.cycles)
            return false;
    }
    return true;
}

bool game_rom_supported(const uint8_t* prg, uint64_t prg_size, int32_t mapper, uint32_t prg_crc32) {
    if (supported_prg_crc32 != 0) return prg_crc32 == supported_prg_crc32;
    return game_rom_recognised(prg, prg_size, mapper);
}
