// Status waits: a loop that does nothing but read the picture unit's status and branch back (its
// shape in runtime/status_wait.h), waiting for vertical blank, a sprite-0 hit or its clear. A pass
// that reads what the pass before it read leaves the registers, the flags and the picture unit as
// they were (the read only clears the vblank flag and the write toggle and sets the open bus, all
// of them already so), so every pass does the same until the status changes, and the status
// changes only at dots the picture unit can name in advance (ppu_status_deadline). Up to there the
// passes are counted off instead of interpreted; every deadline test of their block ends is still
// made at its cycle count.
#include "ppu/ppu.h"
#include "runtime/hooks.h"
#include "runtime/opcodes.h"
#include "runtime/poll.h"
#include "runtime/speed.h"
#include "runtime/status_wait.h"

bool status_wait_decode(const uint8_t* code, size_t available, uint16_t pc, status_wait_shape_t* out) {
    if (available < 5) return false;
    const uint8_t read = code[0];
    const uint16_t address = (uint16_t)(code[1] | code[2] << 8);
    if ((read != OP_BIT_ABS && read != OP_LDA_ABS && read != OP_LDX_ABS && read != OP_LDY_ABS) ||
        (address & 0xE007) != 0x2002)
        return false;
    status_wait_shape_t loop;
    loop.read = read;
    loop.read_at = 4;
    loop.masked = read == OP_LDA_ABS && code[3] == OP_AND_IMM;
    loop.mask = loop.masked ? code[4] : 0xFF;
    size_t at = loop.masked ? 5 : 3;
    uint64_t cycles = loop.masked ? 6 : 4;
    for (int b = 0; b < status_wait_max_branches && at + 2 <= available; b++, at += 2) {
        const uint8_t branch = code[at];
        if (!cpu_opcode_is_branch(branch)) return false;
        const uint16_t next = (uint16_t)(pc + at + 2);
        const bool back = (uint16_t)(next + (int8_t)code[at + 1]) == pc;
        cycles += back ? 3 + ((pc ^ next) > 0xFF) : 2;
        loop.branch[b] = branch;
        loop.end_at[b] = cycles;
        loop.end_pc[b] = back ? pc : next;
        if (back) {
            loop.branches = b + 1;
            loop.back = (uint16_t)(pc + at);
            loop.length = (uint16_t)(at + 2);
            *out = loop;
            return true;
        }
    }
    return false;
}

namespace {

// The loop at `head`, when it is one, from the code in its bank window, with no hooks on it.
bool decode(uint16_t head, status_wait_shape_t* loop) {
    if (head < 0x8000) return false;
    const uint16_t offset = head & 0x1FFF;
    const uint8_t* code = cart_state.prg_windows[(head >> 13) & 3] + offset;
    if (!status_wait_decode(code, 0x2000u - offset, head, loop)) return false;
    for (uint16_t a = head; a != (uint16_t)(head + loop->length); a++)
        if ((hook_filter[a >> 3] >> (a & 7)) & 1) return false;
    return true;
}

// Whether a pass that reads `value` leaves the registers and flags as they are, takes none of
// the branches that leave and the one back.
bool pass_repeats(const cpu_state_t* s, const status_wait_shape_t& loop, uint8_t value) {
    uint8_t n = s->n, v = s->v, z = s->z;
    if (loop.read == OP_BIT_ABS) {
        z = (s->a & value) == 0;
        v = (value >> 6) & 1;
        n = value >> 7;
    } else {
        const uint8_t r = value & loop.mask;
        if ((loop.read == OP_LDA_ABS ? s->a : loop.read == OP_LDX_ABS ? s->x : s->y) != r) return false;
        z = r == 0;
        n = r >> 7;
    }
    if (n != s->n || v != s->v || z != s->z) return false;
    // Bits 7-6 of a branch opcode pick the flag (N, V, C, Z), bit 5 the value that branches.
    const uint8_t flags[4] = {n, v, s->c, z};
    for (int b = 0; b < loop.branches; b++) {
        const bool taken = flags[loop.branch[b] >> 6] == ((loop.branch[b] >> 5) & 1);
        if (taken != (b == loop.branches - 1)) return false;
    }
    return true;
}

}  // namespace

int cpu_status_wait(cpu_state_t* s, uint64_t* blocks, uint64_t* instructions) {
    *blocks = *instructions = 0;
    status_wait_shape_t loop;
    if (!speed_switches.status_wait || !decode(s->pc, &loop)) return 0;
    const ppu_state_t& p = ppu_state;
    const uint16_t head = s->pc;
    const uint64_t cost = loop.end_at[loop.branches - 1];
    uint64_t passes = 0, ends = 0;  // whole passes, and block ends of a pass an interrupt cut short
    int moved = 0;
    // Polls before `quiet` need only be light ones; it changes only at a full poll, and is worked
    // out when the first poll comes.
    constexpr uint64_t unknown = ~0ull;
    uint64_t quiet = unknown;
    while (!moved && !(s->nmi_pending | s->yield_requested | s->quit_requested)) {
        const uint8_t value = ppu_status_read_value();
        if ((p.status & ppu_status_vblank) || p.write_toggle || p.open_bus != value || !pass_repeats(s, loop, value)) break;
        const uint64_t start = s->cycles, change = ppu_status_deadline();
        if (start + loop.read_at >= change) break;
        // Passes whose read comes before the change, and of those the ones whose block ends make no
        // test (before the deadline, or tests that end at once in the IRQ hold window).
        const uint64_t reading = cpu_poll_ends_before(start + loop.read_at, change, cost);
        uint64_t calm_until = s->deadline, hold_from, hold_until;
        bool hold = cpu_poll_hold_window(s, &hold_from, &hold_until);
        const bool held = s->deadline <= start && s->i && hold && start >= hold_from;
        if (held) calm_until = hold_until;
        uint64_t calm = cpu_poll_ends_before(start + cost, calm_until, cost);
        if (calm > reading) calm = reading;
        if (calm) {
            s->cycles = start + calm * cost;
            if (held) cpu_poll_hold_owe(s->cycles);
            passes += calm;
            if (calm == reading) continue;  // the next pass would read the change
        }
        // The next pass reads the same; one of its block ends makes a real test.
        const uint64_t pass_start = s->cycles;
        for (int e = 0; e < loop.branches; e++) {
            const uint64_t at = pass_start + loop.end_at[e];
            s->cycles = at;
            if (at < s->deadline) continue;
            if (hold && s->i && at >= hold_from && at < hold_until) {
                cpu_poll_hold_owe(at);
                continue;
            }
            s->pc = loop.end_pc[e];
            if (quiet == unknown) quiet = speed_switches.poll_hold ? cpu_poll_quiet_until(s) : 0;
            if (at < quiet) {
                cpu_poll_light(s);
                hold = false;
                continue;
            }
            if (cpu_poll_events(s, s->pc)) {
                moved = 1;
                ends = (uint64_t)e + 1;
                break;
            }
            hold = cpu_poll_hold_window(s, &hold_from, &hold_until);
            quiet = unknown;
        }
        if (!moved) {
            s->pc = head;
            passes++;
        }
    }
    cpu_poll_settle_light(s);
    // A pass has one read, the AND when there is one, and one instruction per branch.
    const uint64_t per_pass = (uint64_t)loop.branches + (loop.masked ? 2 : 1);
    *blocks = passes * (uint64_t)loop.branches + ends;
    *instructions = passes * per_pass + (ends ? ends + (loop.masked ? 2 : 1) : 0);
    cpu_io_count += passes + (ends ? 1 : 0);
    return moved;
}
