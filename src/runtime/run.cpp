// The execution loop: reset, dispatch between translated code and the interpreter, deferred calls,
// statistics, the trace of interpreted block entries and the RAM watch.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "apu/apu.h"
#include "ppu/ppu.h"
#include "recompiled/recompiled.h"
#include "runtime/interpreter.h"
#include "runtime/run_internal.h"
#include "runtime/runtime.h"
#include "runtime/trace_file.h"
#include "runtime/speed.h"

run_stats_t run_stats;

const recompiled_bank_fn_t* run_bank_table = recompiled_bank_table;
int run_bank_count = recompiled_bank_count;

static run_options_t options_copy = {false, nullptr, -1, 0};

// Calls waiting for the next block boundary, oldest first, in a ring.
static constexpr int deferred_capacity = 16;
static struct {
    struct {
        void (*function)(uint64_t);
        uint64_t argument;
    } calls[deferred_capacity];
    int first, count;
} deferred_calls;

// ---- trace set: open addressing over 2^20 32-bit keys, zero = empty

static constexpr uint32_t trace_slots = 1u << 20;
static uint32_t* trace_storage;  // allocated once, never freed
uint32_t* trace_set;              // trace_storage while tracing, else null
static uint32_t trace_used;
static bool trace_full_reported;

void trace_insert(uint32_t key) {
    // With every slot taken a new key would probe forever; refuse it instead. Known keys are
    // refused too, which changes nothing.
    if (trace_used == trace_slots) [[unlikely]] {
        if (!trace_full_reported) {
            trace_full_reported = true;
            fprintf(stderr, "zarov: trace set full (%u entries), further block entries are not recorded\n",
                    trace_slots);
        }
        return;
    }
    uint32_t slot = (key * 0x9E3779B1u) & (trace_slots - 1);
    while (trace_set[slot] != 0 && trace_set[slot] != key) slot = (slot + 1) & (trace_slots - 1);
    if (trace_set[slot] == 0) {
        trace_set[slot] = key;
        trace_used++;
        run_stats.unique++;
    }
}

bool trace_write() {
    if (!trace_set || !options_copy.trace_path) return true;
    const char* path = options_copy.trace_path;

    // The old file's entries are merged in a list of their own, so that none is lost however many
    // there are; a file that exists but cannot be read is left alone rather than replaced.
    std::vector<uint32_t> old_keys;
    uint64_t skipped = 0;
    char message[1200];
    auto add = [](uint32_t key, void* keys) { static_cast<std::vector<uint32_t>*>(keys)->push_back(key); };
    if (!trace_read_file(path, add, &old_keys, &skipped, message, sizeof message) && errno != ENOENT) {
        fprintf(stderr, "error: %s; the trace was not written\n", message);
        return false;
    }
    if (skipped)
        fprintf(stderr, "warning: %s: skipped %llu lines that are not block entries\n", path,
                (unsigned long long)skipped);

    std::vector<uint32_t> keys;
    keys.reserve(trace_used + old_keys.size());
    for (uint32_t i = 0; i < trace_slots; i++)
        if (trace_set[i]) keys.push_back(trace_set[i]);
    const size_t seen = keys.size();
    keys.insert(keys.end(), old_keys.begin(), old_keys.end());
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    run_stats.unique += keys.size() - seen;

    const char* error = nullptr;
    if (!trace_file_write(path, keys.data(), keys.size(), &error)) {
        fprintf(stderr, "error: cannot write %s: %s\n", path, error);
        return false;
    }
    return true;
}

// ---- repeating loops (the loop repeat, switched in runtime/speed.h)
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
    const uint64_t vblank = ppu_vblank_deadline();
    if (vblank <= base) return 0;
    uint64_t n = (vblank - base - 1) / pass.cost;  // every block end of n passes comes before it
    if (n > limit) n = limit;
    if (n == 0) return 0;

    // Block ends before the deadline make no test; in the IRQ hold window (deadline 0) tests
    // with I set end at once, only recording themselves. Whole passes of either kind are counted
    // off together; a pass in which a real poll falls is gone through end by end.
    const uint8_t i_then = s->i;
    const uint64_t end = base + n * pass.cost;
    uint64_t start = base, hold_from = 0, hold_until = 0;
    bool hold = cpu_poll_hold_window(s, &hold_from, &hold_until);
    // The passes reach the first poll after line 240 starts: the ones before it are left out.
    if (const uint64_t quiet = cpu_poll_quiet_until(s); quiet > base && quiet <= end) {
        s->deadline = quiet;
        hold = false;
    }
    while (start < end) {
        const bool quiet = s->deadline > start;
        uint64_t calm_until = quiet ? s->deadline : 0;
        if (!quiet && hold && pass.i_always && start >= hold_from) calm_until = hold_until;
        if (calm_until > start + pass.cost) {
            uint64_t k = (calm_until - start - 1) / pass.cost;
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
    return n;
}

// The loop probe, on a loop head: the state at the start of the current pass and the pass so far.
struct loop_probe_t {
    bool active;
    int misses;  // passes in a row that did not repeat
    uint16_t head;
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
    uint64_t after;  // interpreted_blocks count before which the head is not probed again
};
loop_retry_t retry[256];

inline loop_retry_t& retry_slot(uint16_t head) { return retry[(uint16_t)(head * 0x9E37u) >> 8]; }

void probe_drop() {
    if (!probe.active) return;
    probe.active = false;
    loop_retry_t& r = retry_slot(probe.head);
    if (r.head != probe.head) r = {probe.head, 0, 0};
    if (r.misses < 12) r.misses++;
    r.after = run_stats.interpreted_blocks + (16ull << r.misses);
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

void loop_forget() {
    probe.active = false;
    memset(retry, 0, sizeof retry);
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
        r = {s->pc, 0, 0};
        return;
    }
    if (run_stats.interpreted_blocks < r.after) return;
    probe.active = true;
    probe.misses = 0;
    probe.head = s->pc;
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

// Back at the head: did the pass repeat?
void probe_head(cpu_state_t* s) {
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
        retry_slot(probe.head).misses = 0;
        probe_arm(s);  // the state is the one snapshot already holds
    } else if (++probe.misses >= 2) {
        probe_drop();
    } else {
        probe_snapshot(s);  // the first passes may still settle (stack bytes, a flag written once)
    }
}

// DEX, DEY, INX or INY followed by BNE back to it, without game hooks: the register steps to 0.
repeat_pass_t counting_pass;

uint64_t counting_loop(cpu_state_t* s, uint16_t pc, uint64_t cost) {
    if (pc < 0x8000 || (pc & 0x1FFF) >= 0x1FFD) return 0;
    const uint8_t* code = cart_state.prg_windows[(pc >> 13) & 3] + (pc & 0x1FFF);
    if (code[1] != 0xD0 || code[2] != 0xFD) return 0;
    for (uint16_t at : {pc, (uint16_t)(pc + 1)})
        if ((hook_filter[at >> 3] >> (at & 7)) & 1) return 0;
    uint8_t cpu_state_t::*reg;
    int step;
    switch (code[0]) {
    case 0xCA: reg = &cpu_state_t::x, step = -1; break;
    case 0x88: reg = &cpu_state_t::y, step = -1; break;
    case 0xE8: reg = &cpu_state_t::x, step = 1; break;
    case 0xC8: reg = &cpu_state_t::y, step = 1; break;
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

// Whether the dispatch would offer the block at `pc` to translated code first.
inline bool translated_bank(uint16_t pc) {
    if (options_copy.interpret || pc < 0x8000) return false;
    const int window = (pc >> 14) & 1;
    const int32_t bank = window ? cart_state.prg_bank_hi : cart_state.prg_bank_lo;
    return (uint32_t)bank < (uint32_t)run_bank_count && run_bank_table[bank * 2 + window];
}

// After an interpreted block that ran from `start` for `count` instructions since `start_cycles`.
__attribute__((noinline)) void loop_block_end(cpu_state_t* s, uint16_t start, uint64_t count, uint64_t start_cycles,
                                              uint64_t start_io) {
    if (probe.active) probe_block_end(s);
    if (s->yield_requested | s->quit_requested) return;
    if (s->pc <= start && !translated_bank(s->pc)) {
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
    if (s->pc == start && count == 2 && cpu_io_count == start_io && !translated_bank(start) &&
        counting_loop(s, start, s->cycles - start_cycles))
        probe_drop();  // a pass around this inner wait has no fixed length
    if (!probe.active && s->pc <= start && !translated_bank(s->pc)) probe_start(s);
}

}  // namespace

// ---- reset, deferred calls

void runtime_reset(const run_options_t& options) {
    options_copy = options;
    cart_state.region = options.region;

    memset(&cpu_state, 0, sizeof cpu_state);
    memset(cpu_ram, 0, sizeof cpu_ram);
    cpu_poll_yielded = 0;
    cpu_state.s = 0xFD;
    cpu_state.i = 1;
    cpu_state.cycles = 7;

    ppu_reset();
    apu_reset(48000);

    const uint8_t* top = cart_state.prg_windows[3];
    cpu_state.pc = top ? (uint16_t)(top[0x1FFC] | top[0x1FFD] << 8) : 0;

    loop_forget();
    trace_set = nullptr;
    if (options.trace_path) {
        if (!trace_storage)
            trace_storage = (uint32_t*)calloc(trace_slots, sizeof(uint32_t));
        else
            memset(trace_storage, 0, sizeof(uint32_t) * trace_slots);
        if (!trace_storage) fprintf(stderr, "zarov: no memory for the trace set, nothing will be traced\n");
        trace_set = trace_storage;
        trace_used = 0;
        trace_full_reported = false;
    }
}

bool post_deferred_call(void (*function)(uint64_t argument), uint64_t argument) {
    if (deferred_calls.count == deferred_capacity) {
        fprintf(stderr, "zarov: deferred-call queue full (%d calls waiting), this one is dropped\n",
                deferred_capacity);
        return false;
    }
    auto& call = deferred_calls.calls[(deferred_calls.first + deferred_calls.count) % deferred_capacity];
    call.function = function;
    call.argument = argument;
    deferred_calls.count++;
    cpu_state.yield_requested = 1;
    cpu_state.deadline = 0;
    return true;
}

// Runs the waiting calls in the order they were posted. A call that posts another has it run in
// this same drain, after the ones already waiting.
static void run_deferred_calls() {
    while (deferred_calls.count) {
        const auto call = deferred_calls.calls[deferred_calls.first];
        deferred_calls.first = (deferred_calls.first + 1) % deferred_capacity;
        deferred_calls.count--;
        if (call.function) call.function(call.argument);
    }
}

// ---- the loop

// Interprets one block, reporting every instruction that changes the watched RAM byte.
static void watch_block(cpu_state_t* s, int32_t watch) {
    const uint8_t* cell = &cpu_ram[watch & 0x7FF];
    for (;;) {
        uint16_t pc = s->pc;
        int32_t bank = cpu_bank_of(pc);
        uint8_t before = *cell;
        int r = interpret_step_inline(s);
        if (*cell != before)
            fprintf(stderr, "watch $%04X: %02X -> %02X by %02X:%04X (frame %llu)\n", (unsigned)watch, before, *cell,
                    (unsigned)bank, pc, (unsigned long long)ppu_frame_count());
        if (r) return;
    }
}

void run_machine() {
    cpu_state_t* s = &cpu_state;
    for (;;) {
        if (s->quit_requested | s->yield_requested) {
            probe.active = false;  // the state may be replaced
            s->yield_requested = 0;
            if (cpu_poll_yielded) {
                // The poll that yielded left any interrupt pending: take it now, at the same pc,
                // as that poll would have done.
                cpu_poll_yielded = 0;
                cpu_poll_events(s, s->pc);
            }
            run_deferred_calls();
            if (s->quit_requested) return;
            continue;
        }

        if (!options_copy.interpret && s->pc >= 0x8000) {
            int window = (s->pc >> 14) & 1;
            int32_t bank = window ? cart_state.prg_bank_hi : cart_state.prg_bank_lo;
            if ((uint32_t)bank < (uint32_t)run_bank_count) {
                if (recompiled_bank_fn_t function = run_bank_table[bank * 2 + window]) {
                    run_stats.recompiled_entries++;
                    probe.active = false;
                    // A request made during an instruction is taken at the deadline test that ends
                    // its block, in both executors. Translated code that left mid-block (a bank
                    // switch, the window's end) before that test has the interpreter end the block.
                    if (function(s) == 0 && (!s->yield_requested || cpu_poll_yielded)) continue;
                }
            }
        }

        if (probe.active && s->pc == probe.head && options_copy.watch < 0) probe_head(s);
        if (trace_set && s->pc >= 0x8000) trace_insert(trace_key(cpu_bank_of(s->pc), s->pc));

        run_stats.interpreted_blocks++;
        if (options_copy.watch < 0) {
            const uint16_t start = s->pc;
            const uint64_t start_cycles = s->cycles, start_io = cpu_io_count;
            uint64_t count = 0;
            int r;
            do {
                count++;
                r = interpret_step_inline(s);
            } while (!r);  // a yield requested meanwhile waits for the block end's deadline test
            run_stats.instructions += count;
            // Going back (a loop) or probing one: look closer.
            if ((s->pc <= start || probe.active) && (speed_switches.loop_repeat | speed_switches.status_wait))
                loop_block_end(s, start, count, start_cycles, start_io);
        } else {
            watch_block(s, options_copy.watch);
        }
    }
}
