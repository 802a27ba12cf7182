// The execution loop: reset, dispatch between translated code and the interpreter, deferred calls,
// statistics, the trace of interpreted block entries and the RAM watch.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "apu/apu.h"
#include "ppu/ppu.h"
#include "recompiled/recompiled.h"
#include "runtime/interpreter.h"
#include "runtime/run_internal.h"
#include "runtime/runtime.h"

run_stats_t run_stats;

const recompiled_bank_fn_t* run_bank_table = recompiled_bank_table;
int run_bank_count = recompiled_bank_count;

static run_options_t options_copy = {false, nullptr, -1, 0};

static struct {
    void (*function)(uint64_t);
    uint64_t argument;
} deferred_call;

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

static inline uint32_t trace_key(int32_t bank, uint16_t address) {
    return 0x80000000u | (uint32_t)bank << 16 | address;
}

void trace_write() {
    if (!trace_set || !options_copy.trace_path) return;
    const char* path = options_copy.trace_path;

    if (FILE* in = fopen(path, "r")) {
        char line[64];
        while (fgets(line, sizeof line, in)) {
            unsigned bank, address;
            if (sscanf(line, "%x:%x", &bank, &address) == 2) trace_insert(0x80000000u | bank << 16 | address);
        }
        fclose(in);
    }

    uint32_t* keys = (uint32_t*)malloc(sizeof(uint32_t) * trace_slots);
    if (!keys) return;
    size_t count = 0;
    for (uint32_t i = 0; i < trace_slots; i++)
        if (trace_set[i]) keys[count++] = trace_set[i] & 0x7FFFFFFFu;
    std::sort(keys, keys + count);

    if (FILE* out = fopen(path, "w")) {
        fputs("# Block entry points executed by the interpreter (bank:address).\n", out);
        for (size_t i = 0; i < count; i++) fprintf(out, "%02X:%04X\n", keys[i] >> 16, keys[i] & 0xFFFF);
        fclose(out);
    }
    free(keys);
}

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

void post_deferred_call(void (*function)(uint64_t argument), uint64_t argument) {
    deferred_call.function = function;
    deferred_call.argument = argument;
    cpu_state.yield_requested = 1;
    cpu_state.deadline = 0;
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
        if (r || s->yield_requested) return;
    }
}

void run_machine() {
    cpu_state_t* s = &cpu_state;
    for (;;) {
        if (s->quit_requested | s->yield_requested) {
            void (*function)(uint64_t) = deferred_call.function;
            s->yield_requested = 0;
            if (cpu_poll_yielded) {
                // The poll that yielded left any interrupt pending: take it now, at the same pc,
                // as that poll would have done.
                cpu_poll_yielded = 0;
                cpu_poll_events(s, s->pc);
            }
            if (function) {
                deferred_call.function = nullptr;
                function(deferred_call.argument);
            }
            if (s->quit_requested) return;
            continue;
        }

        if (!options_copy.interpret && s->pc >= 0x8000) {
            int window = (s->pc >> 14) & 1;
            int32_t bank = window ? cart_state.prg_bank_hi : cart_state.prg_bank_lo;
            if ((uint32_t)bank < (uint32_t)run_bank_count) {
                if (recompiled_bank_fn_t function = run_bank_table[bank * 2 + window]) {
                    run_stats.recompiled_entries++;
                    if (function(s) == 0) continue;
                }
            }
        }

        if (trace_set && s->pc >= 0x8000) trace_insert(trace_key(cpu_bank_of(s->pc), s->pc));

        run_stats.interpreted_blocks++;
        if (options_copy.watch < 0) {
            uint64_t count = 0;
            int r;
            do {
                count++;
                r = interpret_step_inline(s);
            } while (!r && !s->yield_requested);
            run_stats.instructions += count;
        } else {
            watch_block(s, options_copy.watch);
        }
    }
}
