// Repeating loops (the loop repeat, switched in runtime/speed.h).
//
// Games wait for the next frame in loops: a compare and a branch on a RAM byte the NMI handler
// changes, a JMP to itself, a main loop that reads the controller and stores what it read. When one
// pass of such a loop, from its head back to its head, leaves the registers, the RAM and the
// controller ports exactly as it found them and touched nothing else (cpu_io_count stood still, no
// frame began), the next pass starts from the same state and does exactly the same again, and so
// does every pass after it, until a deadline test takes an interrupt, yields or starts a frame.
// Those come only from vertical blank (the NMI, the frame host, a yield it asks for) and from the
// IRQ while I is clear; up to the vertical blank and with the IRQ ruled out, the passes are run here
// without interpreting them: the cycle count advances pass by pass and every deadline test of every
// block end is made at its cycle count, with the pc and I flag it had, as the interpreter would.
#include "runtime/loop_repeat.h"

#include <cstring>
#include <initializer_list>

#include "apu/apu.h"
#include "ppu/ppu.h"
#include "runtime/hooks.h"
#include "runtime/opcodes.h"
#include "runtime/poll.h"
#include "runtime/run_internal.h"
#include "runtime/speed.h"

bool loop_probe_active;
uint16_t loop_probe_head;
int32_t loop_edges_left[loop_edge_slots];
uint64_t loop_counted_passes;

namespace {

constexpr int repeat_max_ends = 64;

// One pass of a loop as the interpreter ran it.
struct repeat_pass_t {
    uint64_t cost;  // cycles
    uint64_t blocks, instructions;
    int ends;  // block ends, each with its deadline test
    bool i_always;  // I was set at every block end
    uint32_t at[repeat_max_ends];  // cycles from the pass's start to each block end
    uint16_t pc[repeat_max_ends];  // where execution went on after each block end
    uint8_t i[repeat_max_ends];    // the I flag at each block end
};

// Makes `pass` again from the current state, `limit` times at most. For a DEX/DEY/INX/INY loop,
// `counter` names the register that moves by `step` each pass (null otherwise). Returns the number
// of passes made.
uint64_t repeat_run(cpu_state_t* s, const repeat_pass_t& pass, uint64_t limit,
                    uint8_t cpu_state_t::*counter = nullptr, int step = 0) {
    if (s->nmi_pending | s->yield_requested | s->quit_requested) return 0;
    // With I clear at some block end, the IRQ must be unable to come up at all.
    if (!pass.i_always && apu_irq_may_rise()) return 0;
    const uint64_t base = s->cycles;
    // Every block end of n passes comes before the vertical blank.
    uint64_t n = cpu_poll_ends_before(base + pass.cost, ppu_vblank_deadline(), pass.cost);
    if (n > limit) n = limit;
    if (n == 0) return 0;

    // Block ends before the deadline make no test; in the IRQ hold window (deadline 0) tests
    // with I set end at once, only recording themselves. Whole passes of either kind are counted
    // off together; a pass in which a real poll falls is gone through end by end.
    const uint8_t i_then = s->i;
    const uint64_t end = base + n * pass.cost;
    uint64_t start = base, hold_from = 0, hold_until = 0;
    bool hold = cpu_poll_hold_window(s, &hold_from, &hold_until);
    // The polls before the first one after line 240 starts are left out, that one made where it
    // falls: here, or by whoever runs on from the last pass when it falls beyond.
    if (const uint64_t quiet = cpu_poll_quiet_until(s); quiet > base) {
        s->deadline = quiet;
        hold = false;
    }
    while (start < end) {
        const bool quiet = s->deadline > start;
        uint64_t calm_until = quiet ? s->deadline : 0;
        if (!quiet && hold && pass.i_always && start >= hold_from) calm_until = hold_until;
        if (uint64_t k = cpu_poll_ends_before(start + pass.cost, calm_until, pass.cost)) {
            if (k > (end - start) / pass.cost) k = (end - start) / pass.cost;
            start += k * pass.cost;
            if (!quiet) cpu_poll_hold_owe(start);
            if (start == end) break;
        }
        for (int e = 0; e < pass.ends; e++) {
            const uint64_t at = start + pass.at[e];
            if (at < s->deadline) continue;
            if (hold && pass.i[e] && at >= hold_from && at < hold_until) {
                cpu_poll_hold_owe(at);
                continue;
            }
            s->cycles = at;
            s->i = pass.i[e];
            cpu_poll_events(s, pass.pc[e]);  // always 0 here: no NMI, IRQ or yield can come
            hold = cpu_poll_hold_window(s, &hold_from, &hold_until);
        }
        start += pass.cost;
    }
    s->cycles = start;
    s->i = i_then;
    if (counter) {
        const uint8_t r = (uint8_t)(s->*counter + step * (int)n);
        s->*counter = r;
        s->z = 0;
        s->n = r >> 7;
    }
    run_stats.interpreted_blocks += n * pass.blocks;
    run_stats.instructions += n * pass.instructions;
    loop_counted_passes += n;
    return n;
}

// The loop probe, on a loop head: the state at the start of the current pass and the pass so far.
struct loop_probe_t {
    int misses;  // passes in a row that did not repeat
    bool repeated;  // a pass has repeated since the probe started
    uint64_t cycles, blocks, instructions, io, frame;
    uint8_t regs[12];  // a, x, y, s, the flags and pc
    pad_ports_t ports;
    uint8_t ram[0x800];
    repeat_pass_t pass;
};
loop_probe_t probe;

// Heads that did not repeat are left alone for a while, longer each time.
// A head enters the table the first time control goes back to it and is probed from the second
// time on, so that returns which merely land at a lower address are not taken for loops.
struct loop_retry_t {
    uint16_t head;
    uint8_t misses;
    uint8_t offers_missed;  // probes offered by translated code in a row that found no repeat
    uint64_t after;  // interpreted_blocks count before which the head is not probed again
};
loop_retry_t retry[loop_edge_slots];

// The probe of a loop translated code handed over: the counts when it began.
struct {
    bool active;
    uint64_t blocks, instructions;
} handed;

// The loop goes back to translated code: what the interpreter did for it is counted apart.
void hand_back() {
    if (!handed.active) return;
    handed.active = false;
    const uint64_t blocks = run_stats.interpreted_blocks - handed.blocks;
    const uint64_t instructions = run_stats.instructions - handed.instructions;
    run_stats.interpreted_blocks -= blocks;
    run_stats.instructions -= instructions;
    run_stats.handed_blocks += blocks;
    run_stats.handed_instructions += instructions;
}

inline loop_retry_t& retry_slot(uint16_t head) { return retry[loop_slot(head)]; }

void probe_drop() {
    if (!loop_probe_active) return;
    loop_probe_active = false;
    loop_retry_t& r = retry_slot(loop_probe_head);
    if (r.head != loop_probe_head) r = {loop_probe_head, 0, 0, 0};
    if (r.misses < 12) r.misses++;
    r.after = run_stats.interpreted_blocks + (16ull << r.misses);
    // A loop that repeated ends (an interrupt, a frame, I/O) without failing: translated code
    // offers it again after a pass that lets it settle.
    if (probe.repeated)
        r.offers_missed = 0;
    else if (r.offers_missed < 12)
        r.offers_missed++;
    loop_edges_left[loop_slot(loop_probe_head)] = probe.repeated ? 2 : loop_edge_interval << r.offers_missed;
    hand_back();
}

void probe_arm(const cpu_state_t* s) {
    probe.cycles = s->cycles;
    probe.blocks = run_stats.interpreted_blocks;
    probe.instructions = run_stats.instructions;
    probe.io = cpu_io_count;
    probe.frame = ppu_frame_count();
    probe.pass.ends = 0;
    probe.pass.i_always = true;
}


// The state a pass from here must come back to.
void probe_snapshot(const cpu_state_t* s) {
    memcpy(probe.regs, s, sizeof probe.regs);
    probe.ports = pad_ports;
    memcpy(probe.ram, cpu_ram, sizeof cpu_ram);
    probe_arm(s);
}

void probe_start(const cpu_state_t* s) {
    loop_retry_t& r = retry_slot(s->pc);
    if (r.head != s->pc) {
        r = {s->pc, 0, 0, 0};
        return;
    }
    if (run_stats.interpreted_blocks < r.after) return;
    loop_probe_active = true;
    probe.misses = 0;
    probe.repeated = false;
    loop_probe_head = s->pc;
    probe_snapshot(s);
}

// A block just ended while probing.
inline void probe_block_end(const cpu_state_t* s) {
    repeat_pass_t& p = probe.pass;
    if (cpu_io_count != probe.io || ppu_frame_count() != probe.frame || p.ends == repeat_max_ends ||
        s->yield_requested || s->cycles - probe.cycles > 0xFFFFFFFFu) {
        probe_drop();
        return;
    }
    p.at[p.ends] = (uint32_t)(s->cycles - probe.cycles);
    p.pc[p.ends] = s->pc;
    p.i[p.ends] = s->i;
    p.i_always &= s->i != 0;
    p.ends++;
}

// DEX, DEY, INX or INY followed by BNE back to it, without game hooks: the register steps to 0.
repeat_pass_t counting_pass;

uint64_t counting_loop(cpu_state_t* s, uint16_t pc, uint64_t cost) {
    if (pc < 0x8000 || (pc & 0x1FFF) >= 0x1FFD) return 0;
    const uint8_t* code = cart_state.prg_windows[(pc >> 13) & 3] + (pc & 0x1FFF);
    constexpr uint8_t back_over_the_step = 0xFD;  // the BNE's offset, -3: to the step before it
    if (code[1] != OP_BNE || code[2] != back_over_the_step) return 0;
    for (uint16_t at : {pc, (uint16_t)(pc + 1)})
        if ((hook_filter[at >> 3] >> (at & 7)) & 1) return 0;
    uint8_t cpu_state_t::*reg;
    int step;
    switch (code[0]) {
    case OP_DEX: reg = &cpu_state_t::x, step = -1; break;
    case OP_DEY: reg = &cpu_state_t::y, step = -1; break;
    case OP_INX: reg = &cpu_state_t::x, step = 1; break;
    case OP_INY: reg = &cpu_state_t::y, step = 1; break;
    default: return 0;
    }
    // Passes that still branch back: the register must not reach 0 in them.
    const uint8_t r = s->*reg;
    const uint64_t left = step < 0 ? (uint64_t)r - 1 : 255u - r;
    if (r == 0 || left == 0) return 0;
    repeat_pass_t& p = counting_pass;
    p.cost = cost;
    p.blocks = 1;
    p.instructions = 2;
    p.ends = 1;
    p.at[0] = (uint32_t)cost;
    p.pc[0] = pc;
    p.i[0] = s->i;
    p.i_always = s->i != 0;
    return repeat_run(s, p, left, reg, step);
}

}  // namespace

// Back at the head: did the pass repeat?
void loop_probe_at_head() {
    cpu_state_t* const s = &cpu_state;
    repeat_pass_t& p = probe.pass;
    const bool same = p.ends > 0 && cpu_io_count == probe.io && ppu_frame_count() == probe.frame &&
                      memcmp(probe.regs, s, sizeof probe.regs) == 0 &&
                      memcmp(&probe.ports, &pad_ports, sizeof pad_ports) == 0 &&
                      memcmp(probe.ram, cpu_ram, sizeof cpu_ram) == 0;
    if (same) {
        p.cost = s->cycles - probe.cycles;
        p.blocks = run_stats.interpreted_blocks - probe.blocks;
        p.instructions = run_stats.instructions - probe.instructions;
        repeat_run(s, p, ~0ull);
        probe.misses = 0;
        probe.repeated = true;
        retry_slot(loop_probe_head).misses = 0;
        probe_arm(s);  // the state is the one snapshot already holds
    } else if (++probe.misses >= 2) {
        probe_drop();
    } else {
        probe_snapshot(s);  // the first passes may still settle (stack bytes, a flag written once)
    }
}

int loop_edge_offer(cpu_state_t* s, uint16_t head) {
    loop_edges_left[loop_slot(head)] = loop_edge_interval;  // until the probe drops the loop
    // Without the loop repeat, or with the RAM watch (which follows no loop), there is no probe;
    // a request waiting for the execution loop goes first.
    if (!speed_switches.loop_repeat || run_reset_options.watch >= 0 || (s->yield_requested | s->quit_requested))
        return 0;
    loop_retry_t& r = retry_slot(head);
    if (r.head != head) r = {head, 0, 0, 0};
    s->pc = head;
    loop_probe_active = true;
    probe.misses = -1;  // one pass more to settle: translated code offers the loop at any pass
    probe.repeated = false;
    loop_probe_head = head;
    probe_snapshot(s);
    handed = {true, run_stats.interpreted_blocks, run_stats.instructions};
    return 1;
}

void loop_probe_stop() {
    loop_probe_active = false;
    hand_back();
}

void loop_forget() {
    loop_probe_active = false;
    handed.active = false;
    for (int32_t& left : loop_edges_left) left = loop_edge_interval;
    memset(retry, 0, sizeof retry);
}

// After an interpreted block that ran from `start` for `count` instructions since `start_cycles`.
void loop_block_end(uint16_t start, uint64_t count, uint64_t start_cycles, uint64_t start_io) {
    cpu_state_t* const s = &cpu_state;
    const bool handed_over = handed.active;  // translated code takes the loop back when the probe drops it
    if (loop_probe_active) probe_block_end(s);
    if (s->yield_requested | s->quit_requested) return;
    if (s->pc <= start && !run_translated_entry(s->pc)) {
        uint64_t blocks, instructions;
        cpu_status_wait(s, &blocks, &instructions);
        if (blocks) {
            run_stats.interpreted_blocks += blocks;
            run_stats.instructions += instructions;
            probe_drop();  // a pass around this wait has no fixed length
            return;
        }
    }
    if (!speed_switches.loop_repeat) return;
    if (s->pc == start && count == 2 && cpu_io_count == start_io && !run_translated_entry(start) &&
        counting_loop(s, start, s->cycles - start_cycles))
        probe_drop();  // a pass around this inner wait has no fixed length
    // A loop that goes through translated code is followed in the interpreter all the same.
    if (!loop_probe_active && !handed_over && s->pc <= start) probe_start(s);
}
