// Internals of the execution loop, visible to its tests.
#pragma once
#include <cstdint>

#include "recompiled/recompiled.h"

// The bank table the loop dispatches through: recompiled_bank_table with recompiled_bank_count,
// unless a test puts its own functions there.
extern const recompiled_bank_fn_t* run_bank_table;
extern int run_bank_count;

// The set of interpreted block entries (2^20 slots), null when not tracing.
extern uint32_t* trace_set;
void trace_insert(uint32_t key);
