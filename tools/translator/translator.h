// The translator: finds the 6502 code of an iNES ROM and writes it out as C++ bank functions that
// follow the contract of recompiled/recompiled.h. A tool of the project, never part of the program.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

// What the translator works from: the PRG image and what is known about it.
struct tr_rom_t {
    const uint8_t* prg = nullptr;
    size_t prg_size = 0;  // a multiple of 16 KiB, at least one bank
    int mapper = 0;       // 0-3
    uint32_t prg_crc32 = 0;
    bool is_game = false;               // the game's markers and cheat hooks apply to this ROM
    std::vector<uint32_t> trace_keys;   // 0x80000000 | bank << 16 | address
};

// One decoded instruction of a bank function.
struct tr_insn_t {
    uint16_t address;
    uint8_t op;
    uint16_t operand;  // as many bytes as the instruction has, low first
    bool hand_over;    // undocumented, or runs past the end of the window: the interpreter runs it
};

// The code of one 16 KiB bank as seen in one CPU window (window 0 = $8000, 1 = $C000).
struct tr_function_t {
    int bank = 0;
    int window = 0;
    std::map<uint16_t, tr_insn_t> code;  // by address
    std::set<uint16_t> entries;          // addresses the dispatch switch can start at
};

struct tr_program_t {
    int bank_count = 0;
    std::map<int, tr_function_t> functions;  // key bank * 2 + window
};

// Follows the code from the vectors, the trace entries and (for the game) the hook addresses.
tr_program_t tr_discover(const tr_rom_t& rom);

// Instructions a bank function may have before it is written as several parts, each in a source
// file of its own, so that a build compiles them side by side.
constexpr size_t tr_part_size_default = 1000;

// The parts a bank function is written as: addresses of its code, each part a union of whole
// regions of the control flow (what falls through, branches or jumps to each other, and the
// instruction after a JSR), so that only calls and jumps between regions cross from one part to
// another. Parts follow the address order and hold about `part_size` instructions each; a region
// larger than that stays whole. One part when the function has at most `part_size` instructions.
std::vector<std::vector<uint16_t>> tr_partition(const tr_rom_t& rom, const tr_function_t& f, size_t part_size);

// Generated source files by name. `prefix` starts the names of the table and its constants
// (default "recompiled_"); it must be a C identifier. Bank functions above `part_size`
// instructions are split into parts (see tr_partition), each in a file of its own.
std::map<std::string, std::string> tr_emit(const tr_rom_t& rom, const tr_program_t& program,
                                           const std::string& prefix,
                                           size_t part_size = tr_part_size_default);

// Whether the instruction stores to memory (stores and read-modify-writes on memory).
bool tr_writes_memory(const tr_insn_t& insn);
// Whether one of its writes may reach $8000-$FFFF, where the mapper can switch banks.
bool tr_may_write_rom(const tr_insn_t& insn);

// "LDA $12,X" and the like, for comments.
std::string tr_disassemble(const tr_insn_t& insn);

// A C++ string literal holding `text` exactly, with every byte outside printable ASCII escaped.
std::string tr_string_literal(const std::string& text);
