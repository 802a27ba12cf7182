// Internals of the interpreter shared by the instruction set, the game hooks and the execution
// loop, so the per-instruction step inlines into the block loop.
#pragma once
#include <cstdint>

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

// Counts the CPU's accesses with effects outside its RAM and the controller ports (PPU, APU,
// mapper, cartridge RAM writes, DMA), interrupt entries, game hooks and unofficial opcodes: while
// it stands still, the CPU's work depends on nothing but its registers, RAM and controller ports.
extern uint64_t cpu_io_count;

// The window in which a poll with I set ends at once (see cpu_poll_events): false when there is
// none for the current state. cpu_poll_hold_owe records such a poll made without calling it,
// at `cycles`; the deadline stays 0.
bool cpu_poll_hold_window(const cpu_state_t* state, uint64_t* from, uint64_t* until);
void cpu_poll_hold_owe(uint64_t cycles);

// Quiet lines. While no interrupt can be taken (I set, or no IRQ able to come up) and nothing is
// pending, the polls of a wait that touches nothing outside its registers and RAM can only catch
// the picture and sound units up and set the next deadline: leaving them out up to the first poll
// after line 240 next starts (vertical blank, with the NMI and the frame host, comes after it),
// and making that one, leaves the machine as they all would have (the
// catch-ups come out the same in one step as in many, and that poll sets the deadline and the
// hold window anew). Returns the cycle count from which that poll is due, or 0 when the wait
// must poll as usual because an interrupt may come.
uint64_t cpu_poll_quiet_until(const cpu_state_t* state);
// For a wait that reads the picture unit's status, a poll before that point only needs the picture
// unit caught up (the status then shows what the line did) and the next deadline: the light poll
// makes that much at state->cycles. Whoever makes light polls calls cpu_poll_settle_light before
// anything else can look at the machine; it completes the last one as the full poll would have
// left things, with the passes since then (state->cycles is at a block end) polled in its window.
// A full poll makes the light ones before it irrelevant.
void cpu_poll_light(cpu_state_t* state);
void cpu_poll_settle_light(cpu_state_t* state);

// One bit per CPU address, set where some marker or cheat hook sits; hooks_apply then decides
// by bank. Neighbouring addresses share a byte, so the test stays in one cache line.
extern uint8_t hook_filter[0x10000 / 8];

// Markers and cheat hooks at state->pc. Returns -1 when the instruction is to run normally,
// otherwise the step's result (0 block goes on, 1 block ended) because a hook completed it.
int hooks_apply(cpu_state_t* state);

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

// The 16 KiB bank mapped in the half of $8000-$FFFF that address bit 14 selects.
inline int32_t cpu_bank_of(uint16_t address) {
    return (address & 0x4000) ? cart_state.prg_bank_hi : cart_state.prg_bank_lo;
}
