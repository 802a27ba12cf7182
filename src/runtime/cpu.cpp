// The 6502 interpreter: one instruction per call, dispatched through a table of 256 handlers.
// Every handler adds the instruction's whole cost before its data access, so a device caught up
// during the access sees the end of the instruction. Zero page and stack are cpu_ram, always.
#include <cstdio>

#include "runtime/alu.h"
#include "runtime/control.h"
#include "runtime/interpreter.h"
#include "runtime/opcodes.h"
#include "runtime/runtime.h"

// Counts every illegal opcode executed. Only the first 16 are reported on stderr; counting goes on
// after that.
uint32_t cpu_illegal_opcode_count;

namespace {

typedef cpu_state_t st;
typedef uint16_t opw;  // the operand bytes after the opcode, low first (as many as the instruction has)

// Control transfers end the block; the deadline is tested only here.
inline int block_end(st* s) {
    // Whether or not the poll fires, pc already holds where execution continues, so the poll's
    // result is not needed and the handler always reports the block's end with 1.
    cpu_deadline_test(s, s->pc);
    return 1;
}

// IMM is handled by rd alone. operand_address takes only the other modes, and its final
// static_assert stops IMM from compiling there.
enum mode_t { IMM, ZP, ZPX, ZPY, ABS, ABX, ABY, INX, INY };
enum kind_t { READ, STORE, RMW };

// These modes always yield an address in 0-$FF, so callers use cpu_ram directly and skip the bus.
constexpr bool zero_page_mode(mode_t m) { return m == ZP || m == ZPX || m == ZPY; }

// The effective address of a memory operand. Advances pc and adds the whole cost: indexed reads
// pay one more when base low byte + index passes 0xFF; stores and read-modify-writes always pay
// the fixed higher count.
template <mode_t M, kind_t K>
inline uint16_t operand_address(st* s, opw operand) {
    uint16_t pc = s->pc;
    if constexpr (M == ZP) {
        s->pc = (uint16_t)(pc + 2);
        // Read-modify-write pays the read, the write-back and the final write, hence 5 rather than
        // 3.
        s->cycles += K == RMW ? 5 : 3;
        return (uint8_t)operand;
    } else if constexpr (M == ZPX || M == ZPY) {
        s->pc = (uint16_t)(pc + 2);
        s->cycles += K == RMW ? 6 : 4;
        // The sum wraps inside page zero: operand $F0 with X = $20 gives $10, not $110.
        return (uint8_t)(operand + (M == ZPX ? s->x : s->y));
    } else if constexpr (M == ABS) {
        s->pc = (uint16_t)(pc + 3);
        s->cycles += K == RMW ? 6 : 4;
        return operand;
    } else if constexpr (M == ABX || M == ABY) {
        uint16_t base = operand;
        uint8_t index = M == ABX ? s->x : s->y;
        s->pc = (uint16_t)(pc + 3);
        // A read pays the extra cycle only on a carry out of the low byte: base $12F0 with index
        // $20 gives $F0 + $20 = $110, so 4 + 1 = 5 cycles.
        if constexpr (K == READ)
            s->cycles += 4 + (((base & 0xFF) + index) >> 8);
        else
            s->cycles += K == RMW ? 7 : 5;
        // The sum wraps at 16 bits: $FFF0 + $20 is $0010.
        return (uint16_t)(base + index);
    } else if constexpr (M == INX) {
        uint8_t zp = (uint8_t)(operand + s->x);
        s->pc = (uint16_t)(pc + 2);
        s->cycles += 6;
        // Both pointer bytes come from page zero, and the second wraps there: X making zp $FF
        // reads $FF and $00.
        return (uint16_t)(cpu_ram[zp] | cpu_ram[(uint8_t)(zp + 1)] << 8);
    } else {
        static_assert(M == INY);
        uint8_t zp = (uint8_t)operand;
        // The pointer is read first and Y added after, so here (unlike INX) the page carry of base
        // + Y decides the extra read cycle.
        uint16_t base = (uint16_t)(cpu_ram[zp] | cpu_ram[(uint8_t)(zp + 1)] << 8);
        s->pc = (uint16_t)(pc + 2);
        if constexpr (K == READ)
            s->cycles += 5 + (((base & 0xFF) + s->y) >> 8);
        else
            s->cycles += 6;
        return (uint16_t)(base + s->y);
    }
}

// ---- reading instructions

struct ORA { static void run(st* s, uint8_t m) { cpu_set_nz(s, s->a |= m); } };
struct AND { static void run(st* s, uint8_t m) { cpu_set_nz(s, s->a &= m); } };
struct EOR { static void run(st* s, uint8_t m) { cpu_set_nz(s, s->a ^= m); } };
struct ADC { static void run(st* s, uint8_t m) { cpu_add_with_carry(s, m); } };
struct SBC { static void run(st* s, uint8_t m) { cpu_add_with_carry(s, (uint8_t)(m ^ 0xFF)); } };
struct CMP { static void run(st* s, uint8_t m) { cpu_compare(s, s->a, m); } };
struct CPX { static void run(st* s, uint8_t m) { cpu_compare(s, s->x, m); } };
struct CPY { static void run(st* s, uint8_t m) { cpu_compare(s, s->y, m); } };
struct LDA { static void run(st* s, uint8_t m) { cpu_set_nz(s, s->a = m); } };
struct LDX { static void run(st* s, uint8_t m) { cpu_set_nz(s, s->x = m); } };
struct LDY { static void run(st* s, uint8_t m) { cpu_set_nz(s, s->y = m); } };
struct BIT { static void run(st* s, uint8_t m) { cpu_bit(s, m); } };

template <class OP, mode_t M>
int rd(st* s, opw operand) {
    uint8_t m;
    // The immediate value is the operand's low byte: two bytes, two cycles, no memory access.
    if constexpr (M == IMM) {
        m = (uint8_t)operand;
        s->pc = (uint16_t)(s->pc + 2);
        s->cycles += 2;
    } else {
        uint16_t address = operand_address<M, READ>(s, operand);
        if constexpr (zero_page_mode(M))
            m = cpu_ram[address];
        else
            m = bus_read(address);
    }
    // pc and cycles are already updated, so the operation sees the state after the instruction.
    OP::run(s, m);
    return 0;
}

// ---- stores

template <uint8_t cpu_state_t::*R, mode_t M>
int store(st* s, opw operand) {
    // Stores always pay the fixed cost, whatever the page crossing.
    uint16_t address = operand_address<M, STORE>(s, operand);
    if constexpr (zero_page_mode(M))
        cpu_ram[address] = s->*R;
    else
        bus_write(address, s->*R);
    return 0;
}

// ---- read-modify-write

struct ASL { static uint8_t run(st* s, uint8_t v) { return cpu_asl(s, v); } };
struct LSR { static uint8_t run(st* s, uint8_t v) { return cpu_lsr(s, v); } };
struct ROL { static uint8_t run(st* s, uint8_t v) { return cpu_rol(s, v); } };
struct ROR { static uint8_t run(st* s, uint8_t v) { return cpu_ror(s, v); } };
struct INC { static uint8_t run(st* s, uint8_t v) { return cpu_inc(s, v); } };
struct DEC { static uint8_t run(st* s, uint8_t v) { return cpu_dec(s, v); } };

template <class OP, mode_t M>
int rmw(st* s, opw operand) {
    uint16_t address = operand_address<M, RMW>(s, operand);
    if constexpr (zero_page_mode(M)) {
        cpu_ram[address] = OP::run(s, cpu_ram[address]);
    } else if (address < 0x2000) {
        uint8_t& cell = cpu_ram[address & 0x7FF];
        cell = OP::run(s, cell);
    } else {
        // The hardware writes the old value back before the new one; mappers see both.
        uint8_t v = bus_read(address);
        uint8_t r = OP::run(s, v);
        cpu_write(address, v);
        cpu_write(address, r);
    }
    return 0;
}

template <class OP>
int acc(st* s, opw) {
    // Accumulator forms take one byte and two cycles, and never touch memory.
    s->pc = (uint16_t)(s->pc + 1);
    s->cycles += 2;
    s->a = OP::run(s, s->a);
    return 0;
}

// ---- one-byte instructions

template <uint8_t cpu_state_t::*F, uint8_t V>
int set_flag(st* s, opw) {
    s->pc = (uint16_t)(s->pc + 1);
    s->cycles += 2;
    s->*F = V;
    return 0;
}

template <uint8_t cpu_state_t::*FROM, uint8_t cpu_state_t::*TO>
int transfer(st* s, opw) {
    s->pc = (uint16_t)(s->pc + 1);
    s->cycles += 2;
    s->*TO = s->*FROM;
    cpu_set_nz(s, s->*TO);
    return 0;
}

// TXS sets no flags, unlike the other transfers, so it cannot use transfer.
int txs(st* s, opw) {
    s->pc = (uint16_t)(s->pc + 1);
    s->cycles += 2;
    s->s = s->x;
    return 0;
}

template <uint8_t cpu_state_t::*R, int D>
int step_register(st* s, opw) {
    s->pc = (uint16_t)(s->pc + 1);
    s->cycles += 2;
    // D is +1 or -1, and the register wraps: Y = $FF plus 1 gives $00 with Z set.
    s->*R = (uint8_t)(s->*R + D);
    cpu_set_nz(s, s->*R);
    return 0;
}

int nop(st* s, opw) {
    s->pc = (uint16_t)(s->pc + 1);
    s->cycles += 2;
    return 0;
}

int pha(st* s, opw) {
    s->pc = (uint16_t)(s->pc + 1);
    s->cycles += 3;
    cpu_push(s, s->a);
    return 0;
}

int php(st* s, opw) {
    s->pc = (uint16_t)(s->pc + 1);
    s->cycles += 3;
    // The pushed byte has B (0x10) set, as BRK pushes it.
    cpu_push(s, (uint8_t)(cpu_pack_flags(s) | 0x10));
    return 0;
}

int pla(st* s, opw) {
    s->pc = (uint16_t)(s->pc + 1);
    s->cycles += 4;
    s->a = cpu_pull(s);
    cpu_set_nz(s, s->a);
    return 0;
}

int plp(st* s, opw) {
    s->pc = (uint16_t)(s->pc + 1);
    s->cycles += 4;
    cpu_unpack_flags(s, cpu_pull(s));
    return 0;
}

// ---- control transfers

template <uint8_t cpu_state_t::*F, uint8_t V>
int branch(st* s, opw operand) {
    // next is the address after the two-byte branch, and the offset is signed: $FE from next lands
    // on the branch itself.
    uint16_t next = (uint16_t)(s->pc + 2);
    if (s->*F == V) {
        uint16_t target = (uint16_t)(next + (int8_t)(uint8_t)operand);
        // A taken branch costs 3, plus 1 when the target's high byte differs from next's. next
        // $80FE with offset +4 gives $8102; the XOR $01FC exceeds $FF, so 4 cycles.
        s->cycles += 3 + ((target ^ next) > 0xFF);
        s->pc = target;
    } else {
        s->cycles += 2;
        s->pc = next;
    }
    // A branch ends the block taken or not, so every loop iteration reaches a deadline test.
    return block_end(s);
}

int jmp_abs(st* s, opw operand) {
    s->pc = operand;
    s->cycles += 3;
    return block_end(s);
}

int jmp_ind(st* s, opw operand) {
    // s->pc still holds the JMP's own address during the pointer reads, as cpu_jmp_indirect needs
    // when they reach I/O.
    cpu_jmp_indirect(s, operand);  // tests the deadline
    return 1;
}

int jsr(st* s, opw operand) {
    // The JSR's own address is kept for the pushed return address (at + 2). pc is set to the
    // target here because cpu_jsr leaves it alone.
    const uint16_t at = s->pc;
    s->pc = operand;
    cpu_jsr(s, at, operand);  // tests the deadline
    return 1;
}

int rts(st* s, opw) {
    cpu_rts(s);  // tests the deadline
    return 1;
}

int rti(st* s, opw) {
    cpu_rti(s);  // tests the deadline
    return 1;
}

int brk(st* s, opw) {
    // Passing the BRK's own address makes the pushed return address at + 2, past the padding byte.
    cpu_brk(s, s->pc);  // tests the deadline
    return 1;
}

// Member pointers to the registers let the table name STA, TAX, TXA and the like as instances of
// one template.
typedef cpu_state_t C;
constexpr uint8_t C::*A_ = &C::a;
constexpr uint8_t C::*X_ = &C::x;
constexpr uint8_t C::*Y_ = &C::y;
constexpr uint8_t C::*S_ = &C::s;

}  // namespace

__attribute__((noinline, cold)) int illegal_opcode(cpu_state_t* s) {
    cpu_io_count++;  // its counter and message make every occurrence count
    // Post-increment: occurrences 0 to 15 print, later ones only count. The opcode byte is read
    // again through the bus just for the message.
    if (cpu_illegal_opcode_count++ < 16)
        fprintf(stderr, "zarov: illegal opcode $%02X at $%04X (bank %d), treated as NOP\n", bus_read(s->pc),
                s->pc, (int)cpu_bank_of(s->pc));
    // Treated as a one-byte, two-cycle NOP that ends the block, so the deadline is still tested.
    s->pc = (uint16_t)(s->pc + 1);
    s->cycles += 2;
    return block_end(s);
}

// Fits illegal_opcode to the handler signature. This pointer is the one op_lengths compares table
// entries against to find illegal slots.
int illegal_opcode_handler(cpu_state_t* s, uint16_t) { return illegal_opcode(s); }

#define ILL illegal_opcode_handler
// Indexed by opcode byte, eight entries per line. Handlers get the operand bytes already fetched;
// reading instructions return 0, and control transfers and illegal opcodes return 1 once pc holds
// where execution continues.
constexpr cpu_handler_t cpu_op_table[256] = {
    // 0x00
    brk, rd<ORA, INX>, ILL, ILL, ILL, rd<ORA, ZP>, rmw<ASL, ZP>, ILL,
    php, rd<ORA, IMM>, acc<ASL>, ILL, ILL, rd<ORA, ABS>, rmw<ASL, ABS>, ILL,
    // 0x10
    branch<&C::n, 0>, rd<ORA, INY>, ILL, ILL, ILL, rd<ORA, ZPX>, rmw<ASL, ZPX>, ILL,
    set_flag<&C::c, 0>, rd<ORA, ABY>, ILL, ILL, ILL, rd<ORA, ABX>, rmw<ASL, ABX>, ILL,
    // 0x20
    jsr, rd<AND, INX>, ILL, ILL, rd<BIT, ZP>, rd<AND, ZP>, rmw<ROL, ZP>, ILL,
    plp, rd<AND, IMM>, acc<ROL>, ILL, rd<BIT, ABS>, rd<AND, ABS>, rmw<ROL, ABS>, ILL,
    // 0x30
    branch<&C::n, 1>, rd<AND, INY>, ILL, ILL, ILL, rd<AND, ZPX>, rmw<ROL, ZPX>, ILL,
    set_flag<&C::c, 1>, rd<AND, ABY>, ILL, ILL, ILL, rd<AND, ABX>, rmw<ROL, ABX>, ILL,
    // 0x40
    rti, rd<EOR, INX>, ILL, ILL, ILL, rd<EOR, ZP>, rmw<LSR, ZP>, ILL,
    pha, rd<EOR, IMM>, acc<LSR>, ILL, jmp_abs, rd<EOR, ABS>, rmw<LSR, ABS>, ILL,
    // 0x50
    branch<&C::v, 0>, rd<EOR, INY>, ILL, ILL, ILL, rd<EOR, ZPX>, rmw<LSR, ZPX>, ILL,
    set_flag<&C::i, 0>, rd<EOR, ABY>, ILL, ILL, ILL, rd<EOR, ABX>, rmw<LSR, ABX>, ILL,
    // 0x60
    rts, rd<ADC, INX>, ILL, ILL, ILL, rd<ADC, ZP>, rmw<ROR, ZP>, ILL,
    pla, rd<ADC, IMM>, acc<ROR>, ILL, jmp_ind, rd<ADC, ABS>, rmw<ROR, ABS>, ILL,
    // 0x70
    branch<&C::v, 1>, rd<ADC, INY>, ILL, ILL, ILL, rd<ADC, ZPX>, rmw<ROR, ZPX>, ILL,
    set_flag<&C::i, 1>, rd<ADC, ABY>, ILL, ILL, ILL, rd<ADC, ABX>, rmw<ROR, ABX>, ILL,
    // 0x80
    ILL, store<A_, INX>, ILL, ILL, store<Y_, ZP>, store<A_, ZP>, store<X_, ZP>, ILL,
    step_register<Y_, -1>, ILL, transfer<X_, A_>, ILL, store<Y_, ABS>, store<A_, ABS>, store<X_, ABS>, ILL,
    // 0x90
    branch<&C::c, 0>, store<A_, INY>, ILL, ILL, store<Y_, ZPX>, store<A_, ZPX>, store<X_, ZPY>, ILL,
    transfer<Y_, A_>, store<A_, ABY>, txs, ILL, ILL, store<A_, ABX>, ILL, ILL,
    // 0xA0
    rd<LDY, IMM>, rd<LDA, INX>, rd<LDX, IMM>, ILL, rd<LDY, ZP>, rd<LDA, ZP>, rd<LDX, ZP>, ILL,
    transfer<A_, Y_>, rd<LDA, IMM>, transfer<A_, X_>, ILL, rd<LDY, ABS>, rd<LDA, ABS>, rd<LDX, ABS>, ILL,
    // 0xB0
    branch<&C::c, 1>, rd<LDA, INY>, ILL, ILL, rd<LDY, ZPX>, rd<LDA, ZPX>, rd<LDX, ZPY>, ILL,
    set_flag<&C::v, 0>, rd<LDA, ABY>, transfer<S_, X_>, ILL, rd<LDY, ABX>, rd<LDA, ABX>, rd<LDX, ABY>, ILL,
    // 0xC0
    rd<CPY, IMM>, rd<CMP, INX>, ILL, ILL, rd<CPY, ZP>, rd<CMP, ZP>, rmw<DEC, ZP>, ILL,
    step_register<Y_, 1>, rd<CMP, IMM>, step_register<X_, -1>, ILL, rd<CPY, ABS>, rd<CMP, ABS>, rmw<DEC, ABS>, ILL,
    // 0xD0
    branch<&C::z, 0>, rd<CMP, INY>, ILL, ILL, ILL, rd<CMP, ZPX>, rmw<DEC, ZPX>, ILL,
    set_flag<&C::d, 0>, rd<CMP, ABY>, ILL, ILL, ILL, rd<CMP, ABX>, rmw<DEC, ABX>, ILL,
    // 0xE0
    rd<CPX, IMM>, rd<SBC, INX>, ILL, ILL, rd<CPX, ZP>, rd<SBC, ZP>, rmw<INC, ZP>, ILL,
    step_register<X_, 1>, rd<SBC, IMM>, nop, ILL, rd<CPX, ABS>, rd<SBC, ABS>, rmw<INC, ABS>, ILL,
    // 0xF0
    branch<&C::z, 1>, rd<SBC, INY>, ILL, ILL, ILL, rd<SBC, ZPX>, rmw<INC, ZPX>, ILL,
    set_flag<&C::d, 1>, rd<SBC, ABY>, ILL, ILL, ILL, rd<SBC, ABX>, rmw<INC, ABX>, ILL,
};
#undef ILL

namespace {

// Lengths from the shared opcode table, which must agree with this one on what is documented.
constexpr auto op_lengths = [] {
    // The array sits in a struct so the lambda can return it by value.
    struct { uint8_t bytes[256]; } table{};
    for (int op = 0; op < 256; op++) {
        // op_lengths is constexpr, so a throw reached here makes the initialiser non-constant and
        // stops the build instead of failing at run time.
        if ((cpu_op_table[op] == illegal_opcode_handler) == cpu_opcode_documented((uint8_t)op))
            throw "the handlers and the opcode table disagree on what is documented";
        table.bytes[op] = cpu_opcodes[op].length;
    }
    return table;
}();

}  // namespace

const uint8_t* const cpu_op_length = op_lengths.bytes;

// Code in RAM, in the I/O range, or with operands past the end of a ROM window: each operand
// byte goes through the bus, and only as many as the instruction has.
int cpu_execute_slow(cpu_state_t* s) {
    uint16_t pc = s->pc;
    uint8_t op = bus_read(pc);
    uint16_t operand = 0;
    // Only the operand bytes the instruction has are read, and each address wraps at 16 bits. A
    // two-byte instruction reads pc + 1 alone, leaving the high operand byte 0.
    if (op_lengths.bytes[op] > 1) operand = bus_read((uint16_t)(pc + 1));
    if (op_lengths.bytes[op] > 2) operand = (uint16_t)(operand | bus_read((uint16_t)(pc + 2)) << 8);
    return cpu_op_table[op](s, operand);
}

int cpu_execute(cpu_state_t* state) { return cpu_execute_inline(state); }

// Steps the global cpu_state, one instruction per call.
int interpret_step() { return interpret_step_inline(&cpu_state); }
