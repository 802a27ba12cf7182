// Internals of the interpreter shared by the instruction set and the execution loop, so the
// per-instruction step (game hooks, then the instruction) inlines into the block loop.
#pragma once
#include <cstdint>

#include "runtime/hooks.h"
#include "runtime/machine.h"

// A handler gets the bytes after the opcode, low first; only as many as the instruction has are
// meaningful.
typedef int (*cpu_handler_t)(cpu_state_t* state, uint16_t operand);

// One handler per opcode byte; the unofficial ones go to illegal_opcode_handler.
extern const cpu_handler_t cpu_op_table[256];
// Instruction length per opcode byte; 1 for the unofficial ones.
extern const uint8_t* const cpu_op_length;

// Unofficial opcodes: a one-byte, two-cycle NOP that ends the block. Always returns 1.
int illegal_opcode(cpu_state_t* state);
int illegal_opcode_handler(cpu_state_t* state, uint16_t operand);

// Executes the instruction at state->pc fetching through the bus: for code outside the ROM
// windows and at the last two bytes of a window.
int cpu_execute_slow(cpu_state_t* state);

// Unofficial opcodes met since start; only the first 16 are reported.
extern uint32_t cpu_illegal_opcode_count;

// ROM code, nearly all of it, is fetched straight from its window; reading operand bytes an
// instruction does not have is invisible there.
inline int cpu_execute_inline(cpu_state_t* state) {
    uint16_t pc = state->pc;
    if (pc >= 0x8000 && (pc & 0x1FFF) < 0x1FFE) [[likely]] {
        const uint8_t* code = cart_state.prg_windows[(pc >> 13) & 3] + (pc & 0x1FFF);
        return cpu_op_table[code[0]](state, (uint16_t)(code[1] | code[2] << 8));
    }
    return cpu_execute_slow(state);
}

inline int interpret_step_inline(cpu_state_t* state) {
    if ((hook_filter[state->pc >> 3] >> (state->pc & 7)) & 1) [[unlikely]] {
        cpu_io_count++;
        int r = hooks_apply(state);
        if (r >= 0) return r;
    }
    return cpu_execute_inline(state);
}
