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
// Stops the probe without judging the loop (the state may be replaced).
void loop_probe_stop();

// Translated code runs a loop pass by pass, where the interpreter's probe would count off passes
// that repeat (a main loop that waits for the frame through its subroutines, say). So now and then
// a translated back edge offers its loop to the probe, at the head: the execution loop then
// follows the loop in the interpreter until the probe drops it, and goes back to translated code.
// Each head counts down its back edges (heads whose slots collide share a count) and is offered
// every loop_edge_interval of them, or after a backoff that doubles with each probe that failed
// there.
constexpr int loop_edge_slots = 256;
constexpr int32_t loop_edge_interval = 8;
inline uint32_t loop_slot(uint16_t head) { return (uint16_t)(head * 0x9E37u) >> 8; }
extern int32_t loop_edges_left[loop_edge_slots];
int loop_edge_offer(cpu_state_t* state, uint16_t head);

// A translated back edge to `head`, after its deadline test found nothing to do. 1 when the loop
// goes to the probe: pc is then `head`, and the translated function returns 0 to the execution
// loop.
inline int loop_back_edge(cpu_state_t* state, uint16_t head) {
    if (--loop_edges_left[loop_slot(head)] > 0) [[likely]] return 0;
    return loop_edge_offer(state, head);
}

// Passes the loop repeat has counted off since it was last cleared (for tests).
extern uint64_t loop_counted_passes;

// Forgets the probe and the heads that did not repeat (reset).
void loop_forget();

// After an interpreted block that ran from `start` for `count` instructions since `start_cycles`,
// with cpu_io_count at `start_io` then: called when it went back to `start` or before, or while
// probing. Both work on cpu_state, the one the loop runs.
void loop_block_end(uint16_t start, uint64_t count, uint64_t start_cycles, uint64_t start_io);
