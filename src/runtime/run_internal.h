// Internals of the execution loop, visible to the loop repeat and to the loop's tests.
#pragma once
#include <cstdint>

#include "recompiled/recompiled.h"
#include "runtime/runtime.h"

// The bank table the loop dispatches through: recompiled_bank_table with recompiled_bank_count,
// unless a test puts its own functions there.
extern const recompiled_bank_fn_t* run_bank_table;
extern int run_bank_count;

// The options runtime_reset was given.
extern run_options_t run_reset_options;

// The translated function the loop hands a block at `pc` to, or null when the interpreter runs it:
// with --interpret, below $8000, for a bank from run_bank_count on and where the table has none.
inline recompiled_bank_fn_t run_translated_function(uint16_t pc) {
    if (run_reset_options.interpret || pc < 0x8000) return nullptr;
    const uint32_t bank = (uint32_t)cpu_bank_of(pc);
    return bank < (uint32_t)run_bank_count ? run_bank_table[bank * 2 + ((pc >> 14) & 1)] : nullptr;
}

// The set of interpreted block entries (2^20 slots), null when not tracing.
extern uint32_t* trace_set;
void trace_insert(uint32_t key);
