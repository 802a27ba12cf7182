// The 6502's arithmetic and flag rules, shared by the interpreter and the translated code so that
// both compute every result the same way. Flags are separate 0/1 bytes of cpu_state_t.
#pragma once
#include <cstdint>

#include "runtime/machine.h"

inline void cpu_set_nz(cpu_state_t* s, uint8_t v) {
    s->z = v == 0;
    s->n = v >> 7;
}

// Decimal mode does nothing on this CPU: SBC is ADC of M XOR 0xFF.
inline void cpu_add_with_carry(cpu_state_t* s, uint8_t m) {
    unsigned a = s->a;
    unsigned sum = a + m + s->c;
    s->c = sum >> 8;
    s->v = ((~(a ^ m) & (a ^ sum)) >> 7) & 1;
    s->a = (uint8_t)sum;
    cpu_set_nz(s, s->a);
}

inline void cpu_compare(cpu_state_t* s, uint8_t r, uint8_t m) {
    s->c = r >= m;
    cpu_set_nz(s, (uint8_t)(r - m));
}

inline void cpu_bit(cpu_state_t* s, uint8_t m) {
    s->z = (s->a & m) == 0;
    s->v = (m >> 6) & 1;
    s->n = m >> 7;
}

inline uint8_t cpu_asl(cpu_state_t* s, uint8_t v) {
    s->c = v >> 7;
    v = (uint8_t)(v << 1);
    cpu_set_nz(s, v);
    return v;
}

inline uint8_t cpu_lsr(cpu_state_t* s, uint8_t v) {
    s->c = v & 1;
    v >>= 1;
    cpu_set_nz(s, v);
    return v;
}

inline uint8_t cpu_rol(cpu_state_t* s, uint8_t v) {
    uint8_t r = (uint8_t)(v << 1 | s->c);
    s->c = v >> 7;
    cpu_set_nz(s, r);
    return r;
}

inline uint8_t cpu_ror(cpu_state_t* s, uint8_t v) {
    uint8_t r = (uint8_t)(v >> 1 | s->c << 7);
    s->c = v & 1;
    cpu_set_nz(s, r);
    return r;
}

inline uint8_t cpu_inc(cpu_state_t* s, uint8_t v) {
    cpu_set_nz(s, ++v);
    return v;
}

inline uint8_t cpu_dec(cpu_state_t* s, uint8_t v) {
    cpu_set_nz(s, --v);
    return v;
}

// The stack is page 1 of cpu_ram; pushes store then decrement, pulls increment then load.
inline void cpu_push(cpu_state_t* s, uint8_t v) {
    cpu_ram[0x100 + s->s] = v;
    s->s--;
}

inline uint8_t cpu_pull(cpu_state_t* s) {
    s->s++;
    return cpu_ram[0x100 + s->s];
}
