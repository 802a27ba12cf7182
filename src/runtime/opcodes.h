// The documented 6502 instruction set as data: mnemonic, addressing mode, length and cost of every
// opcode byte. The interpreter takes its instruction lengths from here and the translator its
// whole view of the code, so both read one table. The 105 undocumented opcodes are "???": one
// byte, two cycles, as the interpreter runs them.
#pragma once
#include <cstdint>

enum cpu_mode_t : uint8_t {
    MODE_IMP,  // implied (also the undocumented opcodes)
    MODE_ACC,  // accumulator
    MODE_IMM,
    MODE_ZP,
    MODE_ZPX,
    MODE_ZPY,
    MODE_ABS,
    MODE_ABX,
    MODE_ABY,
    MODE_IND,  // JMP (indirect)
    MODE_INX,  // (zp,X)
    MODE_INY,  // (zp),Y
    MODE_REL,  // branches
};

struct cpu_opcode_t {
    char name[4];       // "???" for the undocumented ones
    uint8_t mode;       // cpu_mode_t
    uint8_t length;     // bytes
    uint8_t cycles;     // base cost; branches: not taken
    bool page_penalty;  // one more cycle when an indexed read crosses a page
};

namespace cpu_opcodes_detail {

struct row_t {
    uint8_t op;
    const char* name;
    cpu_mode_t mode;
    uint8_t cycles;
};

// clang-format off
inline constexpr row_t documented[] = {
    {0x69,"ADC",MODE_IMM,2},{0x65,"ADC",MODE_ZP,3},{0x75,"ADC",MODE_ZPX,4},{0x6D,"ADC",MODE_ABS,4},
    {0x7D,"ADC",MODE_ABX,4},{0x79,"ADC",MODE_ABY,4},{0x61,"ADC",MODE_INX,6},{0x71,"ADC",MODE_INY,5},
    {0x29,"AND",MODE_IMM,2},{0x25,"AND",MODE_ZP,3},{0x35,"AND",MODE_ZPX,4},{0x2D,"AND",MODE_ABS,4},
    {0x3D,"AND",MODE_ABX,4},{0x39,"AND",MODE_ABY,4},{0x21,"AND",MODE_INX,6},{0x31,"AND",MODE_INY,5},
    {0x0A,"ASL",MODE_ACC,2},{0x06,"ASL",MODE_ZP,5},{0x16,"ASL",MODE_ZPX,6},{0x0E,"ASL",MODE_ABS,6},
    {0x1E,"ASL",MODE_ABX,7},
    {0x90,"BCC",MODE_REL,2},{0xB0,"BCS",MODE_REL,2},{0xF0,"BEQ",MODE_REL,2},{0x30,"BMI",MODE_REL,2},
    {0xD0,"BNE",MODE_REL,2},{0x10,"BPL",MODE_REL,2},{0x50,"BVC",MODE_REL,2},{0x70,"BVS",MODE_REL,2},
    {0x24,"BIT",MODE_ZP,3},{0x2C,"BIT",MODE_ABS,4},
    {0x00,"BRK",MODE_IMP,7},
    {0x18,"CLC",MODE_IMP,2},{0xD8,"CLD",MODE_IMP,2},{0x58,"CLI",MODE_IMP,2},{0xB8,"CLV",MODE_IMP,2},
    {0xC9,"CMP",MODE_IMM,2},{0xC5,"CMP",MODE_ZP,3},{0xD5,"CMP",MODE_ZPX,4},{0xCD,"CMP",MODE_ABS,4},
    {0xDD,"CMP",MODE_ABX,4},{0xD9,"CMP",MODE_ABY,4},{0xC1,"CMP",MODE_INX,6},{0xD1,"CMP",MODE_INY,5},
    {0xE0,"CPX",MODE_IMM,2},{0xE4,"CPX",MODE_ZP,3},{0xEC,"CPX",MODE_ABS,4},
    {0xC0,"CPY",MODE_IMM,2},{0xC4,"CPY",MODE_ZP,3},{0xCC,"CPY",MODE_ABS,4},
    {0xC6,"DEC",MODE_ZP,5},{0xD6,"DEC",MODE_ZPX,6},{0xCE,"DEC",MODE_ABS,6},{0xDE,"DEC",MODE_ABX,7},
    {0xCA,"DEX",MODE_IMP,2},{0x88,"DEY",MODE_IMP,2},
    {0x49,"EOR",MODE_IMM,2},{0x45,"EOR",MODE_ZP,3},{0x55,"EOR",MODE_ZPX,4},{0x4D,"EOR",MODE_ABS,4},
    {0x5D,"EOR",MODE_ABX,4},{0x59,"EOR",MODE_ABY,4},{0x41,"EOR",MODE_INX,6},{0x51,"EOR",MODE_INY,5},
    {0xE6,"INC",MODE_ZP,5},{0xF6,"INC",MODE_ZPX,6},{0xEE,"INC",MODE_ABS,6},{0xFE,"INC",MODE_ABX,7},
    {0xE8,"INX",MODE_IMP,2},{0xC8,"INY",MODE_IMP,2},
    {0x4C,"JMP",MODE_ABS,3},{0x6C,"JMP",MODE_IND,5},{0x20,"JSR",MODE_ABS,6},
    {0xA9,"LDA",MODE_IMM,2},{0xA5,"LDA",MODE_ZP,3},{0xB5,"LDA",MODE_ZPX,4},{0xAD,"LDA",MODE_ABS,4},
    {0xBD,"LDA",MODE_ABX,4},{0xB9,"LDA",MODE_ABY,4},{0xA1,"LDA",MODE_INX,6},{0xB1,"LDA",MODE_INY,5},
    {0xA2,"LDX",MODE_IMM,2},{0xA6,"LDX",MODE_ZP,3},{0xB6,"LDX",MODE_ZPY,4},{0xAE,"LDX",MODE_ABS,4},
    {0xBE,"LDX",MODE_ABY,4},
    {0xA0,"LDY",MODE_IMM,2},{0xA4,"LDY",MODE_ZP,3},{0xB4,"LDY",MODE_ZPX,4},{0xAC,"LDY",MODE_ABS,4},
    {0xBC,"LDY",MODE_ABX,4},
    {0x4A,"LSR",MODE_ACC,2},{0x46,"LSR",MODE_ZP,5},{0x56,"LSR",MODE_ZPX,6},{0x4E,"LSR",MODE_ABS,6},
    {0x5E,"LSR",MODE_ABX,7},
    {0xEA,"NOP",MODE_IMP,2},
    {0x09,"ORA",MODE_IMM,2},{0x05,"ORA",MODE_ZP,3},{0x15,"ORA",MODE_ZPX,4},{0x0D,"ORA",MODE_ABS,4},
    {0x1D,"ORA",MODE_ABX,4},{0x19,"ORA",MODE_ABY,4},{0x01,"ORA",MODE_INX,6},{0x11,"ORA",MODE_INY,5},
    {0x48,"PHA",MODE_IMP,3},{0x08,"PHP",MODE_IMP,3},{0x68,"PLA",MODE_IMP,4},{0x28,"PLP",MODE_IMP,4},
    {0x2A,"ROL",MODE_ACC,2},{0x26,"ROL",MODE_ZP,5},{0x36,"ROL",MODE_ZPX,6},{0x2E,"ROL",MODE_ABS,6},
    {0x3E,"ROL",MODE_ABX,7},
    {0x6A,"ROR",MODE_ACC,2},{0x66,"ROR",MODE_ZP,5},{0x76,"ROR",MODE_ZPX,6},{0x6E,"ROR",MODE_ABS,6},
    {0x7E,"ROR",MODE_ABX,7},
    {0x40,"RTI",MODE_IMP,6},{0x60,"RTS",MODE_IMP,6},
    {0xE9,"SBC",MODE_IMM,2},{0xE5,"SBC",MODE_ZP,3},{0xF5,"SBC",MODE_ZPX,4},{0xED,"SBC",MODE_ABS,4},
    {0xFD,"SBC",MODE_ABX,4},{0xF9,"SBC",MODE_ABY,4},{0xE1,"SBC",MODE_INX,6},{0xF1,"SBC",MODE_INY,5},
    {0x38,"SEC",MODE_IMP,2},{0xF8,"SED",MODE_IMP,2},{0x78,"SEI",MODE_IMP,2},
    {0x85,"STA",MODE_ZP,3},{0x95,"STA",MODE_ZPX,4},{0x8D,"STA",MODE_ABS,4},{0x9D,"STA",MODE_ABX,5},
    {0x99,"STA",MODE_ABY,5},{0x81,"STA",MODE_INX,6},{0x91,"STA",MODE_INY,6},
    {0x86,"STX",MODE_ZP,3},{0x96,"STX",MODE_ZPY,4},{0x8E,"STX",MODE_ABS,4},
    {0x84,"STY",MODE_ZP,3},{0x94,"STY",MODE_ZPX,4},{0x8C,"STY",MODE_ABS,4},
    {0xAA,"TAX",MODE_IMP,2},{0xA8,"TAY",MODE_IMP,2},{0xBA,"TSX",MODE_IMP,2},{0x8A,"TXA",MODE_IMP,2},
    {0x9A,"TXS",MODE_IMP,2},{0x98,"TYA",MODE_IMP,2},
};
// clang-format on

constexpr uint8_t mode_length(cpu_mode_t m) {
    switch (m) {
    case MODE_IMP:
    case MODE_ACC: return 1;
    case MODE_ABS:
    case MODE_ABX:
    case MODE_ABY:
    case MODE_IND: return 3;
    default: return 2;
    }
}

constexpr bool same(const char* a, const char* b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

struct table_t {
    cpu_opcode_t rows[256];
};

constexpr table_t build() {
    table_t t{};
    for (auto& r : t.rows) r = {{'?', '?', '?', 0}, MODE_IMP, 1, 2, false};
    for (const row_t& d : documented) {
        cpu_opcode_t& r = t.rows[d.op];
        r = {{d.name[0], d.name[1], d.name[2], 0}, (uint8_t)d.mode, mode_length(d.mode), d.cycles, false};
        // Indexed forms of stores and read-modify-writes always pay their fixed higher count.
        const bool writes = same(d.name, "STA") || same(d.name, "ASL") || same(d.name, "LSR") ||
                            same(d.name, "ROL") || same(d.name, "ROR") || same(d.name, "INC") ||
                            same(d.name, "DEC");
        r.page_penalty = !writes && (d.mode == MODE_ABX || d.mode == MODE_ABY || d.mode == MODE_INY);
    }
    return t;
}

inline constexpr table_t table = build();
static_assert(sizeof documented / sizeof documented[0] == 151, "151 documented opcodes");

}  // namespace cpu_opcodes_detail

inline constexpr const cpu_opcode_t* cpu_opcodes = cpu_opcodes_detail::table.rows;

constexpr bool cpu_opcode_documented(uint8_t op) { return cpu_opcodes[op].name[0] != '?'; }

// Opcode bytes the loop recognisers look for, in the runtime's shortcuts and in the translator.
enum : uint8_t {
    OP_BIT_ABS = 0x2C, OP_LDA_ABS = 0xAD, OP_LDX_ABS = 0xAE, OP_LDY_ABS = 0xAC,  // reads of $2002
    OP_AND_IMM = 0x29,                                                          // the mask after LDA
    OP_DEX = 0xCA, OP_DEY = 0x88, OP_INX = 0xE8, OP_INY = 0xC8,                 // delay-loop steps
    OP_BNE = 0xD0, OP_JMP_ABS = 0x4C,                                           // back edges
};

// The eight branches are xxy10000: bits 7-6 pick the flag (N, V, C, Z), bit 5 the value that
// branches.
constexpr bool cpu_opcode_is_branch(uint8_t op) { return (op & 0x1F) == 0x10; }

namespace cpu_opcodes_detail {

constexpr bool is_row(uint8_t op, const char* name, cpu_mode_t mode) {
    return same(cpu_opcodes[op].name, name) && cpu_opcodes[op].mode == mode;
}
static_assert(is_row(OP_BIT_ABS, "BIT", MODE_ABS) && is_row(OP_LDA_ABS, "LDA", MODE_ABS) &&
                  is_row(OP_LDX_ABS, "LDX", MODE_ABS) && is_row(OP_LDY_ABS, "LDY", MODE_ABS) &&
                  is_row(OP_AND_IMM, "AND", MODE_IMM) && is_row(OP_DEX, "DEX", MODE_IMP) &&
                  is_row(OP_DEY, "DEY", MODE_IMP) && is_row(OP_INX, "INX", MODE_IMP) &&
                  is_row(OP_INY, "INY", MODE_IMP) && is_row(OP_BNE, "BNE", MODE_REL) &&
                  is_row(OP_JMP_ABS, "JMP", MODE_ABS),
              "the named opcode bytes match the table");
static_assert([] {
    for (int op = 0; op < 256; op++)
        if (cpu_opcode_is_branch((uint8_t)op) != (cpu_opcodes[op].mode == MODE_REL)) return false;
    return true;
}(), "the branch pattern picks exactly the relative-mode opcodes");

}  // namespace cpu_opcodes_detail
