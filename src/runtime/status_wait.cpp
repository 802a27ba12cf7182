// Status waits: a loop that does nothing but read the picture unit's status and branch back,
//
//     loop: BIT $2002 / LDA $2002 [AND #m] / LDX $2002 / LDY $2002
//           Bxx loop
//
// waiting for vertical blank, a sprite-0 hit or its clear. A pass that reads what the pass before
// it read leaves the registers, the flags and the picture unit as they were (the read only clears
// the vblank flag and the write toggle and sets the open bus, all of them already so), so every
// pass does the same until the status changes, and the status changes only at dots the picture
// unit can name in advance (ppu_status_deadline). Up to there the passes are counted off instead
// of interpreted; every deadline test of their block ends is still made at its cycle count.
#include "ppu/ppu.h"
#include "runtime/interpreter.h"
#include "runtime/speed.h"

namespace {

struct wait_loop_t {
    uint8_t read;    // opcode of the read: BIT, LDA, LDX or LDY absolute
    bool masked;     // LDA followed by AND #mask
    uint8_t mask;
    uint8_t branch;  // opcode of the branch back
    int instructions;
    uint64_t read_at;  // cycles from the head to the read
    uint64_t cost;     // cycles of a pass
};

// The loop at `head`, when it is one, from the code in its bank window.
bool decode(uint16_t head, wait_loop_t* loop) {
    if (head < 0x8000 || (head & 0x1FFF) > 0x2000 - 7) return false;  // the longest form is 7 bytes
    const uint8_t* code = cart_state.prg_windows[(head >> 13) & 3] + (head & 0x1FFF);
    const uint8_t read = code[0];
    const uint16_t address = (uint16_t)(code[1] | code[2] << 8);
    if ((read != 0x2C && read != 0xAD && read != 0xAE && read != 0xAC) || (address & 0xE007) != 0x2002) return false;
    int length = 3;
    loop->masked = read == 0xAD && code[3] == 0x29;
    loop->mask = 0xFF;
    if (loop->masked) {
        loop->mask = code[4];
        length = 5;
    }
    const uint8_t branch = code[length];
    const uint16_t next = (uint16_t)(head + length + 2);
    if ((branch & 0x1F) != 0x10 || (uint16_t)(next + (int8_t)code[length + 1]) != head) return false;
    for (uint16_t at = head; at < next; at++)
        if ((hook_filter[at >> 3] >> (at & 7)) & 1) return false;
    loop->read = read;
    loop->branch = branch;
    loop->instructions = loop->masked ? 3 : 2;
    loop->read_at = 4;
    loop->cost = 4 + (loop->masked ? 2 : 0) + 3 + ((head ^ next) > 0xFF);
    return true;
}

// Whether a pass that reads `value` leaves the registers and flags as they are and branches back.
bool pass_repeats(const cpu_state_t* s, const wait_loop_t& loop, uint8_t value) {
    uint8_t n = s->n, v = s->v, z = s->z;
    switch (loop.read) {
    case 0x2C:
        z = (s->a & value) == 0;
        v = (value >> 6) & 1;
        n = value >> 7;
        break;
    default: {
        const uint8_t r = loop.masked ? (uint8_t)(value & loop.mask) : value;
        if ((loop.read == 0xAD ? s->a : loop.read == 0xAE ? s->x : s->y) != r) return false;
        z = r == 0;
        n = r >> 7;
        break;
    }
    }
    if (n != s->n || v != s->v || z != s->z) return false;
    // Bits 7-6 of the branch opcode pick the flag (N, V, C, Z), bit 5 the value that branches.
    const uint8_t flags[4] = {n, v, s->c, z};
    return flags[loop.branch >> 6] == ((loop.branch >> 5) & 1);
}

}  // namespace

int cpu_status_wait(cpu_state_t* s, uint64_t* passes, uint64_t* instructions) {
    *passes = *instructions = 0;
    wait_loop_t loop;
    if (!speed_switches.status_wait || !decode(s->pc, &loop)) return 0;
    const ppu_state_t& p = ppu_state;
    uint64_t made = 0;
    int moved = 0;
    while (!(s->nmi_pending | s->yield_requested | s->quit_requested)) {
        const uint8_t value = ppu_status_read_value();
        if ((p.status & ppu_status_vblank) || p.write_toggle || p.open_bus != value || !pass_repeats(s, loop, value)) break;
        const uint64_t start = s->cycles, change = ppu_status_deadline();
        if (start + loop.read_at >= change) break;
        // Passes whose read comes before the change, and of those the ones whose block end makes no
        // test (before the deadline, or a test that ends at once in the IRQ hold window).
        const uint64_t reading = (change - 1 - start - loop.read_at) / loop.cost + 1;
        uint64_t calm_until = s->deadline, hold_from, hold_until;
        const bool held = s->deadline <= start && s->i && cpu_poll_hold_window(s, &hold_from, &hold_until) &&
                          start >= hold_from;
        if (held) calm_until = hold_until;
        uint64_t calm = calm_until > start ? (calm_until - 1 - start) / loop.cost : 0;
        if (calm > reading) calm = reading;
        if (calm) {
            s->cycles = start + calm * loop.cost;
            if (held) cpu_poll_hold_owe(s->cycles);
            made += calm;
            continue;
        }
        // The next pass reads the same and its block end makes a real test.
        s->cycles = start + loop.cost;
        made++;
        if (cpu_poll_events(s, s->pc)) {
            moved = 1;
            break;
        }
    }
    cpu_io_count += made;
    *passes = made;
    *instructions = made * (uint64_t)loop.instructions;
    return moved;
}
