// Wait loops of translated code. A pass that only reads RAM and registers and sets registers and
// flags from what it read, then branches back to its head, does exactly the same in every later
// pass as long as RAM stays as it is; only an interrupt or the frame host, entered at a deadline
// test, can change RAM. The passes whose deadline tests cannot fire are therefore counted off in
// one step, and the first test that can fire is made at the cycle count it would have had.
#include "runtime/interpreter.h"
#include "runtime/machine.h"
#include "runtime/speed.h"

int cpu_poll_wait_loop(cpu_state_t* s, uint64_t cost, uint16_t head) {
    uint64_t c = s->cycles;
    if (!speed_switches.loop_repeat) {  // the plain deadline test of this pass
        if (c < s->deadline) return 0;
    } else if (c < s->deadline) {
        c += (s->deadline - c + cost - 1) / cost * cost;
    } else {
        // The IRQ waits on I: the tests before the PPU's next line only record themselves.
        uint64_t from, until;
        if (s->i && cpu_poll_hold_window(s, &from, &until) && c >= from && c < until) {
            c += (until - c + cost - 1) / cost * cost;
            cpu_poll_hold_owe(c - cost);
        }
    }
    s->cycles = c;
    s->pc = head;
    return cpu_poll_events(s, head);
}
