// The table of translated bank functions. This build carries no translation: every slot is null and
// every block runs in the interpreter. Generated code replaces this file with its own table.
#include "recompiled/recompiled.h"

const int recompiled_bank_count = 8;

const recompiled_bank_fn_t recompiled_bank_table[8 * 2] = {};

// Without a translation there is no ROM it was made from: no real PRG image has this CRC-32, so
// every ROM runs in compatibility mode until the generated code supplies the real value.
const uint32_t supported_prg_crc32 = 0;

const bool recompiled_game_tables = false;
