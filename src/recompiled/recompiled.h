// What a generated bank function sees of the runtime. A generated source file includes this header
// and nothing else.
//
// A bank function, named for its bank and CPU window (recompiled_bank_7_c000: bank 7 at $C000),
// runs translated 6502 code of one 16 KiB bank in that window and returns 0 to have the loop
// dispatch again on state->pc, or 1 when state->pc lies in its own window at an address it has no
// translation for (the interpreter runs that block).
//
// It may touch only: the registers, flags, pc, cycles, deadline and yield_requested of *state;
// cpu_ram; cart_state.prg_windows (read only) and cart_state.prg_bank_lo / prg_bank_hi;
// markers_hit, cheat_values and the option values of the cheats table. It may call only
// cpu_read (for $2000-$7FFF), cpu_write (for $2000-$FFFF), recompiled_poll_events (when
// cycles >= deadline, which cpu_deadline_test does for it) and loop_back_edge (at a loop's back
// edge). The other declarations the included headers bring along are not for it; the inline
// helpers of runtime/alu.h (arithmetic and flags) and runtime/control.h (deadline test, JSR, RTS,
// RTI, BRK, JMP indirect) are, so that both executors compute and transfer control alike.
#pragma once
#include <cstdint>

#include "runtime/alu.h"
#include "runtime/control.h"
#include "runtime/hooks.h"
#include "runtime/loop_repeat.h"
#include "runtime/machine.h"

typedef int (*recompiled_bank_fn_t)(cpu_state_t* state);

// cpu_poll_events for generated code: out of line, once per source file. A bank has a deadline
// test at every branch, jump and return, and few of them reach the deadline; a copy of the inline
// poll at each would make half the code the compiler optimises (and a third of its time). Not
// marked cold: the compiler would then move the taken path out of the function, which costs the
// games that reach their deadlines often.
[[gnu::noinline]] static inline int recompiled_poll_events(cpu_state_t* state, uint16_t pc) {
    return cpu_poll_events(state, pc);
}

// Slot bank * 2 + window (window 0 = $8000-$BFFF, 1 = $C000-$FFFF); null where no translation exists.
extern const recompiled_bank_fn_t recompiled_bank_table[];
// Banks at or above this are never looked up.
extern const int recompiled_bank_count;
// PRG CRC-32 of the ROM the translation was made from.
extern const uint32_t supported_prg_crc32;
// Whether the game's markers and cheat hooks are compiled into the table's functions: the
// translation was made from the game itself.
extern const bool recompiled_game_tables;
