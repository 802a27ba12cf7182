// Markers and cheat hooks as the interpreter applies them, before the instruction at their address.
#include "runtime/hooks.h"

#include <cstring>

#include "runtime/control.h"
#include "runtime/machine.h"
#include "runtime/opcodes.h"

// One bit per marker index, set by hooks_apply and never cleared in this file.
uint32_t markers_hit;
// One entry per cheat: 0 leaves its hooks inactive, any other value selects an option counted from
// 1.
uint8_t cheat_values[cheat_count];

// One bit per CPU address, 8 KiB in all. A set bit means some marker or cheat hook lies at that
// address in some bank.
uint8_t hook_filter[0x10000 / 8];

// The tables are constant-initialised, so they are complete before this runs.
static bool build_hook_filter(uint8_t* filter) {
    auto mark = [filter](uint16_t address) { filter[address >> 3] |= (uint8_t)(1 << (address & 7)); };
    for (int i = 0; i < marker_count; i++) mark(markers[i].address);
    for (int i = 0; i < cheat_hook_count; i++) mark(cheat_hooks[i].address);
    return true;
}
static const bool hook_filter_ready = build_hook_filter(hook_filter);

static bool hooks_active = true;

bool hooks_are_active() { return hooks_active; }

void hooks_set_active(bool active) {
    hooks_active = active;
    // Clearing first makes a disable leave every address unmarked; an enable rebuilds the bits
    // from the tables.
    memset(hook_filter, 0, sizeof hook_filter);
    if (active) build_hook_filter(hook_filter);
}

bool hooks_game_recognised(const uint8_t* prg, uint64_t prg_size, int32_t mapper) {
    // Only mapper 1 with eight 16 KiB banks qualifies. Each hook's byte, found at bank × 16384
    // plus the address within its window, must decode to a documented opcode with the hook's
    // length and cycles.
    if (mapper != 1 || prg_size != 8 * 16384) return false;
    for (const cheat_hook_t& h : cheat_hooks) {
        if (h.bank >= 8 || h.address < 0x8000) return false;
        const cpu_opcode_t& o = cpu_opcodes[prg[h.bank * 16384u + (h.address & 0x3FFF)]];
        if (!cpu_opcode_documented((uint8_t)(&o - cpu_opcodes)) || o.length != h.length || o.cycles != h.cycles)
            return false;
    }
    return true;
}

int marker_index(const char* name) {
    if (!name) return -1;
    for (int i = 0; i < marker_count; i++)
        if (strcmp(markers[i].name, name) == 0) return i;
    return -1;
}

// Returns -1 when the instruction at pc should run as usual, 0 after a skip (pc and cycles
// advanced), and 1 after a forced return with pc set. Every matching marker is recorded, but only
// the first matching hook with a nonzero value acts.
int hooks_apply(cpu_state_t* s) {
    (void)hook_filter_ready;
    uint16_t p = s->pc;
    int32_t bank = cpu_bank_of(p);
    for (int i = 0; i < marker_count; i++)
        if (markers[i].address == p && markers[i].bank == bank) markers_hit |= 1u << i;

    for (int i = 0; i < cheat_hook_count; i++) {
        const cheat_hook_t& h = cheat_hooks[i];
        if (h.address != p || h.bank != bank) continue;
        uint8_t value = cheat_values[h.cheat];
        if (!value) continue;
        switch (h.kind) {
        case HOOK_SET_RAM: {
            const cheat_t& cheat = cheats[h.cheat];
            // A value outside the cheat's options selects nothing to write.
            if (cheat.option_values && value <= cheat.option_count) {
                // Options count from 1: value 1 selects option_values[0].
                uint8_t option = cheat.option_values[value - 1];
                // When the first target already holds the guard value, nothing is written. Targets
                // are masked into the 2 KiB of RAM, and at most four are written.
                bool guarded = h.guard >= 0 && h.target_count > 0 && cpu_ram[h.targets[0] & 0x7FF] == h.guard;
                if (!guarded)
                    for (int t = 0; t < h.target_count && t < 4; t++) cpu_ram[h.targets[t] & 0x7FF] = option;
            }
            // The RAM write does not replace the instruction, so it still runs.
            return -1;
        }
        case HOOK_SKIP:
            s->pc = (uint16_t)(p + h.length);
            s->cycles += h.cycles;
            return 0;
        default: {  // HOOK_RETURN: as if the subroutine began with RTS
            // The deadline test's result is not needed: pc already holds the return address or the
            // interrupt entry.
            cpu_rts(s);
            return 1;
        }
        }
    }
    return -1;
}
