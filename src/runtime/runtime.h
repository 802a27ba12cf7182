// The execution loop: reset, dispatch between translated code and the interpreter, deferred calls,
// statistics, the trace of interpreted block entries and the RAM watch.
#pragma once
#include <cstdint>

#include "runtime/machine.h"

struct run_options_t {
    bool interpret;          // everything in the interpreter
    const char* trace_path;  // null: no trace
    int32_t watch;           // RAM address to watch; negative = off
    int32_t region;          // region_ntsc or region_pal
};

struct run_stats_t {
    uint64_t recompiled_entries;
    uint64_t interpreted_blocks;
    uint64_t instructions;
    uint64_t unique;
    // Blocks and instructions the interpreter ran or counted off in loops translated code handed
    // to the loop repeat (not in interpreted_blocks and instructions).
    uint64_t handed_blocks, handed_instructions;
};
extern run_stats_t run_stats;

void runtime_reset(const run_options_t& options);
void run_machine();
// Queues `function(argument)` to run between blocks, at the next block boundary, after the calls
// already waiting. With 16 calls waiting it refuses, says so on standard error and returns false.
bool post_deferred_call(void (*function)(uint64_t argument), uint64_t argument);
int interpret_step();
// Merges this run's block entries with the trace file's and writes the file; true when there is
// nothing to write or it was written, false (after a line on standard error) when it was not.
bool trace_write();

// Executes the instruction at state->pc; 1 when it ended the block (after the deadline test).
int cpu_execute(cpu_state_t* state);
