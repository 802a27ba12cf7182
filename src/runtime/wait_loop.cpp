// Wait loops of translated code. A pass that only reads RAM and registers and sets registers and
// flags from what it read, then branches back to its head, does exactly the same in every later
// pass as long as RAM stays as it is; only an interrupt or the frame host, entered at a deadline
// test, can change RAM. The passes whose deadline tests cannot fire are therefore counted off in
// one step, and the first test that can fire is made at the cycle count it would have had.
#include <cstring>

#include "runtime/control.h"
#include "runtime/poll.h"
#include "runtime/speed.h"

uint64_t cpu_poll_counted_passes;

int cpu_poll_wait_loop(cpu_state_t* s, uint64_t cost, uint16_t head) {
    const uint64_t from = s->cycles;
    uint64_t c = s->cycles;
    if (!speed_switches.loop_repeat) {  // the plain deadline test of this pass
        if (c < s->deadline) return 0;
    } else if (const uint64_t quiet = cpu_poll_quiet_until(s); quiet > c) {
        c += cpu_poll_ends_before(c, quiet, cost) * cost;
    } else if (c < s->deadline) {
        c += cpu_poll_ends_before(c, s->deadline, cost) * cost;
    } else {
        // The IRQ waits on I: the tests before the PPU's next line only record themselves.
        uint64_t from, until;
        if (s->i && cpu_poll_hold_window(s, &from, &until) && c >= from && c < until) {
            c += cpu_poll_ends_before(c, until, cost) * cost;
            cpu_poll_hold_owe(c - cost);
        }
    }
    s->cycles = c;
    s->pc = head;
    cpu_poll_counted_passes += (c - from) / cost;
    return cpu_poll_events(s, head);
}

// The last pass of a controller wait loop: where it ended and the ports it left.
static struct {
    uint16_t head;
    uint64_t cycles;
    pad_ports_t ports;
} pad_wait;

void cpu_poll_forget_pad_wait() { pad_wait = {}; }

// A pass that starts with the ports as the pass before it started reads what that one read, so it
// ends as that one ended, and so does every pass after it (the registers it reads it has set from
// what it read, as for cpu_poll_wait_loop). That pass before is known to be the one just made
// when this loop's back edge came `cost` cycles ago: nothing else ran in between.
int cpu_poll_pad_wait_loop(cpu_state_t* s, uint64_t cost, uint16_t head) {
    const bool repeats = pad_wait.head == head && s->cycles == pad_wait.cycles + cost &&
                         memcmp(&pad_wait.ports, &pad_ports, sizeof pad_ports) == 0;
    int r = 0;
    if (repeats) {
        r = cpu_poll_wait_loop(s, cost, head);
    } else {
        s->pc = head;
        if (s->cycles >= s->deadline) r = cpu_poll_events(s, head);
    }
    pad_wait = {head, s->cycles, pad_ports};
    return r;
}

// A delay loop of translated code: DEX, DEY, INX or INY and a BNE back to it. Each taken pass
// only steps the register, so the passes up to the next deadline test that can do anything (the
// deadline, or the end of the PPU line while the IRQ waits on I) are made in one step, never
// past the last pass that still branches back.
int cpu_poll_count_loop(cpu_state_t* s, uint8_t* reg, int step, uint64_t cost, uint16_t head) {
    for (;;) {
        if (cpu_deadline_test(s, head)) return 1;
        const uint64_t left = step < 0 ? (uint64_t)(uint8_t)(*reg - 1) : (uint64_t)(uint8_t)(255 - *reg);
        if (left == 0 || !speed_switches.loop_repeat) return 0;
        uint64_t limit = s->cycles + cost, from, until;
        if (s->cycles < s->deadline)
            limit = s->deadline;
        else if (s->i && cpu_poll_hold_window(s, &from, &until) && s->cycles >= from && s->cycles < until)
            limit = until;
        uint64_t passes = cpu_poll_ends_before(s->cycles, limit, cost);
        if (passes > left) passes = left;
        s->cycles += passes * cost;
        *reg = (uint8_t)(*reg + step * (int)passes);
        s->z = 0;
        s->n = *reg >> 7;
    }
}
