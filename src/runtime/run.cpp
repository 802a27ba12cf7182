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
#include "runtime/loop_repeat.h"
#include "runtime/run_internal.h"
#include "runtime/runtime.h"
#include "runtime/trace_file.h"
#include "runtime/speed.h"

run_stats_t run_stats;

const recompiled_bank_fn_t* run_bank_table = recompiled_bank_table;
int run_bank_count = recompiled_bank_count;

run_options_t run_reset_options = {false, nullptr, -1, 0};

run_miss_t run_misses[run_miss_slots];

void run_forget_misses() { memset(run_misses, 0, sizeof run_misses); }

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
    if (!trace_set || !run_reset_options.trace_path) return true;
    const char* path = run_reset_options.trace_path;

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

// ---- reset, deferred calls

void runtime_reset(const run_options_t& options) {
    run_reset_options = options;
    cart_state.region = options.region;

    memset(&cpu_state, 0, sizeof cpu_state);
    memset(cpu_ram, 0, sizeof cpu_ram);
    cpu_poll_yielded = 0;
    cpu_state.s = 0xFD;
    cpu_state.i = 1;
    cpu_state.cycles = 7;

    machine_forget_derived();
    ppu_reset();
    apu_reset(apu_output_rate);

    const uint8_t* top = cart_state.prg_windows[3];
    cpu_state.pc = top ? (uint16_t)(top[0x1FFC] | top[0x1FFD] << 8) : 0;

    loop_forget();
    run_forget_misses();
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
            loop_probe_stop();  // the state may be replaced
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

        // While the probe follows a loop, the loop stays in the interpreter, translated parts and
        // all, until the probe knows whether its passes repeat.
        const recompiled_bank_fn_t function = run_translated_entry(s->pc);
        bool translated_here = function != nullptr;  // interpreted while probing: not traced
        if (function && !loop_probe_active) {
            run_stats.recompiled_entries++;
            const uint16_t pc = s->pc;
            const uint64_t cycles = s->cycles;
            const int r = function(s);
            translated_here = false;  // the interpreter goes on where the translation left off
            if (r != 0 && s->pc == pc && s->cycles == cycles) {
                // Nothing ran: no translation here. The interpreter takes this pc from now on.
                run_miss_slot(pc) = {function, pc};
            } else if (r == 0 && (!s->yield_requested || cpu_poll_yielded)) {
                // A request made during an instruction is taken at the deadline test that ends its
                // block, in both executors. Translated code that left mid-block (a bank switch, the
                // window's end) before that test has the interpreter end the block.
                continue;
            }
        }

        if (loop_probe_active && s->pc == loop_probe_head && run_reset_options.watch < 0) {
            loop_probe_at_head();
            if (!loop_probe_active && function) continue;  // dropped: the translation takes the loop back
        }
        if (trace_set && s->pc >= 0x8000 && !translated_here) trace_insert(trace_key(cpu_bank_of(s->pc), s->pc));

        run_stats.interpreted_blocks++;
        if (run_reset_options.watch < 0) {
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
            if ((s->pc <= start || loop_probe_active) && (speed_switches.loop_repeat | speed_switches.status_wait))
                loop_block_end(start, count, start_cycles, start_io);
        } else {
            watch_block(s, run_reset_options.watch);
        }
    }
}
