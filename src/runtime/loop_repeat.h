// The loop repeat as the execution loop drives it (runtime/loop_repeat.cpp): after an interpreted
// block that went back, the status wait and the repeating loops are looked for there.
#pragma once
#include <cstdint>

#include "runtime/machine.h"

// The loop probe follows an interpreted loop from its head, pass by pass, to find a pass that
// repeats. While it is active the execution loop keeps the loop in the interpreter, translated
// parts included; it stops the probe where the state may change from outside (a deferred call)
// and calls loop_probe_at_head when control is back at the head.
extern bool loop_probe_active;
extern uint16_t loop_probe_head;
void loop_probe_at_head();

// Forgets the probe and the heads that did not repeat (reset).
void loop_forget();

// After an interpreted block that ran from `start` for `count` instructions since `start_cycles`,
// with cpu_io_count at `start_io` then: called when it went back to `start` or before, or while
// probing. Both work on cpu_state, the one the loop runs.
void loop_block_end(uint16_t start, uint64_t count, uint64_t start_cycles, uint64_t start_io);
