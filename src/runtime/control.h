// The 6502's control transfers and its interrupt entry, written once for both executors: the
// interpreter's handlers and the translated code call these, so a JSR, an RTS or a BRK costs the
// same, leaves the same bytes on the stack and tests the deadline at the same cycle count
// whichever of them runs it.
//
// Each instruction adds its whole cost first, then does its stack work and sets pc where it
// leaves for the dispatcher, then makes the block end's deadline test. The test is the one point
// at which an interrupt or a yield can come; it returns 1 when pc holds where execution must
// continue (an interrupt was entered, or a yield asked for), 0 when the caller may go on at the
// resume address.
//
// They are forced inline: in a bank function of thousands of lines the compiler would otherwise
// call them, and every transfer would pay a call the plain code never made. The poll they make when
// the deadline is reached is a template argument: the interpreter inlines cpu_poll_events, while
// generated code passes an out-of-line copy (recompiled_poll_events), since inlining the whole poll
// at every transfer of a bank makes much of the code its compiler has to optimise.
#pragma once
#include <cstdint>

#include "runtime/alu.h"
#include "runtime/machine.h"

typedef int (*cpu_poll_fn_t)(cpu_state_t* state, uint16_t pc);

// The deadline test of a block that ends with execution due to continue at `resume`. pc is
// written only when the test fires, so translated code that runs on natively never stores it.
template <cpu_poll_fn_t poll = cpu_poll_events>
[[gnu::always_inline]] inline int cpu_deadline_test(cpu_state_t* s, uint16_t resume) {
    if (s->cycles >= s->deadline) {
        s->pc = resume;
        return poll(s, resume);
    }
    return 0;
}

// JSR at `at` to `target`: the return address pushed is the JSR's own last byte (RTS adds 1).
// pc is not set: the caller sets it to `target` unless it runs on at `target` itself.
template <cpu_poll_fn_t poll = cpu_poll_events>
[[gnu::always_inline]] inline int cpu_jsr(cpu_state_t* s, uint16_t at, uint16_t target) {
    s->cycles += 6;
    const uint16_t last = (uint16_t)(at + 2);
    cpu_push(s, (uint8_t)(last >> 8));
    cpu_push(s, (uint8_t)last);
    return cpu_deadline_test<poll>(s, target);
}

template <cpu_poll_fn_t poll = cpu_poll_events>
[[gnu::always_inline]] inline int cpu_rts(cpu_state_t* s) {
    s->cycles += 6;
    const uint8_t lo = cpu_pull(s);
    const uint8_t hi = cpu_pull(s);
    s->pc = (uint16_t)((lo | hi << 8) + 1);
    return cpu_deadline_test<poll>(s, s->pc);
}

template <cpu_poll_fn_t poll = cpu_poll_events>
[[gnu::always_inline]] inline int cpu_rti(cpu_state_t* s) {
    s->cycles += 6;
    cpu_unpack_flags(s, cpu_pull(s));
    const uint8_t lo = cpu_pull(s);
    const uint8_t hi = cpu_pull(s);
    s->pc = (uint16_t)(lo | hi << 8);
    return cpu_deadline_test<poll>(s, s->pc);
}

// What BRK, NMI and IRQ share: the return address and the flags byte pushed, I set, and pc read
// from the vector at `vector` (in the last PRG window, $E000-$FFFF).
[[gnu::always_inline]] inline void cpu_interrupt_sequence(cpu_state_t* s, uint16_t return_pc, uint8_t flags,
                                                          uint16_t vector) {
    cpu_push(s, (uint8_t)(return_pc >> 8));
    cpu_push(s, (uint8_t)return_pc);
    cpu_push(s, flags);
    s->i = 1;
    const uint8_t* top = cart_state.prg_windows[3];
    s->pc = (uint16_t)(top[vector & 0x1FFF] | top[(vector + 1) & 0x1FFF] << 8);
}

// BRK at `at`: returns past its padding byte, and pushes the flags with the B bit (0x10) set.
template <cpu_poll_fn_t poll = cpu_poll_events>
[[gnu::always_inline]] inline int cpu_brk(cpu_state_t* s, uint16_t at) {
    s->cycles += 7;
    cpu_interrupt_sequence(s, (uint16_t)(at + 2), (uint8_t)(cpu_pack_flags(s) | 0x10), 0xFFFE);
    return cpu_deadline_test<poll>(s, s->pc);
}

// JMP ($pointer): the high byte comes from the same page as the low byte, as on the 6502. The
// pointer's reads go through the bus, so pc must hold the JMP's address if they can reach I/O.
template <cpu_poll_fn_t poll = cpu_poll_events>
[[gnu::always_inline]] inline int cpu_jmp_indirect(cpu_state_t* s, uint16_t pointer) {
    s->cycles += 5;
    const uint8_t lo = bus_read(pointer);
    const uint8_t hi = bus_read((uint16_t)((pointer & 0xFF00) | ((pointer + 1) & 0xFF)));
    s->pc = (uint16_t)(lo | hi << 8);
    return cpu_deadline_test<poll>(s, s->pc);
}
