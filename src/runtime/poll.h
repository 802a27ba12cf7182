// Internals of the event poll (runtime/machine.cpp) for the wait shortcuts that count off passes
// of a loop instead of running them (runtime/loop_repeat.cpp, status_wait.cpp, wait_loop.cpp).
#pragma once
#include <cstdint>

#include "runtime/machine.h"

// Of the cycle counts `first`, first + cost, first + 2 * cost, ...: how many come before `until`.
// The waits below count off passes of `cost` cycles with it: the passes whose block ends (or
// reads) all come before the first point at which something can happen.
inline uint64_t cpu_poll_ends_before(uint64_t first, uint64_t until, uint64_t cost) {
    return until > first ? (until - first - 1) / cost + 1 : 0;
}

// The window in which a poll with I set ends at once (see cpu_poll_events): false when there is
// none for the current state. cpu_poll_hold_owe records such a poll made without calling it,
// at `cycles`; the deadline stays 0.
bool cpu_poll_hold_window(const cpu_state_t* state, uint64_t* from, uint64_t* until);
void cpu_poll_hold_owe(uint64_t cycles);

// Quiet lines. While no interrupt can be taken (I set, or no IRQ able to come up) and nothing is
// pending, the polls of a wait that touches nothing outside its registers and RAM can only catch
// the picture and sound units up and set the next deadline: leaving them out up to the first poll
// after line 240 next starts (vertical blank, with the NMI and the frame host, comes after it),
// and making that one, leaves the machine as they all would have (the
// catch-ups come out the same in one step as in many, and that poll sets the deadline and the
// hold window anew). Returns the cycle count from which that poll is due, or 0 when the wait
// must poll as usual because an interrupt may come.
uint64_t cpu_poll_quiet_until(const cpu_state_t* state);
// For a wait that reads the picture unit's status, a poll before that point only needs the picture
// unit caught up (the status then shows what the line did) and the next deadline: the light poll
// makes that much at state->cycles. Whoever makes light polls calls cpu_poll_settle_light before
// anything else can look at the machine; it completes the last one as the full poll would have
// left things, with the passes since then (state->cycles is at a block end) polled in its window.
// A full poll makes the light ones before it irrelevant.
void cpu_poll_light(cpu_state_t* state);
void cpu_poll_settle_light(cpu_state_t* state);

// Forgets the controller wait loop's last pass (reset, state loads).
void cpu_poll_forget_pad_wait();
