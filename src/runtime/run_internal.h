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

// Block entries a translated function has no translation for: the function returned nonzero
// there without running anything. A function's entry points never change, so once seen such a pc
// goes straight to the interpreter, which then keeps its loop shortcuts there. Direct-mapped by pc,
// each slot naming the function it holds a miss of (so a table filled or changed during the run
// never finds a stale one); a collision only costs another call.
struct run_miss_t {
    recompiled_bank_fn_t function;
    uint16_t pc;
};
constexpr uint32_t run_miss_slots = 4096;
extern run_miss_t run_misses[run_miss_slots];

inline run_miss_t& run_miss_slot(uint16_t pc) { return run_misses[(pc ^ (pc >> 12)) & (run_miss_slots - 1)]; }

// Forgets every miss (reset, and whoever changes run_bank_table's functions in place).
void run_forget_misses();

// The translated function that runs the block at `pc`, or null when the interpreter runs it: where
// run_translated_function has none, and at a pc it is known to have no translation for.
inline recompiled_bank_fn_t run_translated_entry(uint16_t pc) {
    const recompiled_bank_fn_t function = run_translated_function(pc);
    if (!function) return nullptr;
    const run_miss_t& miss = run_miss_slot(pc);
    return miss.function == function && miss.pc == pc ? nullptr : function;
}

// The set of interpreted block entries (2^20 slots), null when not tracing.
extern uint32_t* trace_set;
void trace_insert(uint32_t key);
