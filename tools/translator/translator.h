// The translator: finds the 6502 code of an iNES ROM and writes it out as C++ bank functions that
// follow the contract of recompiled/recompiled.h. A tool of the project, never part of the program.
#pragma once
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

// Generated source files by name. `prefix` starts the names of the table and its constants
// (default "recompiled_"); it must be a C identifier.
std::map<std::string, std::string> tr_emit(const tr_rom_t& rom, const tr_program_t& program,
                                           const std::string& prefix);

// Whether the instruction stores to memory (stores and read-modify-writes on memory).
bool tr_writes_memory(const tr_insn_t& insn);
// Whether one of its writes may reach $8000-$FFFF, where the mapper can switch banks.
bool tr_may_write_rom(const tr_insn_t& insn);

// "LDA $12,X" and the like, for comments.
std::string tr_disassemble(const tr_insn_t& insn);

// A C++ string literal holding `text` exactly, with every byte outside printable ASCII escaped.
std::string tr_string_literal(const std::string& text);
