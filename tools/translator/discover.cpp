// Code discovery: recursive descent from the vectors, the trace entries and the hook addresses.
//
// ROM does not change, so any bytes translated as code behave exactly like the interpreter
// whenever execution really arrives there with that bank mapped; a wrong guess costs only size.
// What the translation cannot run natively (undocumented opcodes, an instruction running past the
// end of its window) becomes a hand-over to the interpreter.
#include <cstring>
#include <tuple>

#include "runtime/hooks.h"
#include "runtime/opcodes.h"
#include "translator.h"

namespace {

constexpr int candidate_limit = 8192;  // instructions a guess into a switchable window may have

bool rmw_name(const char* n) {
    return !strcmp(n, "ASL") || !strcmp(n, "LSR") || !strcmp(n, "ROL") || !strcmp(n, "ROR") ||
           !strcmp(n, "INC") || !strcmp(n, "DEC");
}

struct discovery_t {
    const tr_rom_t& rom;
    tr_program_t& program;
    std::vector<std::tuple<int, int, uint16_t>> queue;
    std::map<std::tuple<int, int, uint16_t>, bool> guesses;  // checked guesses and their verdict

    tr_function_t& function(int bank, int window) {
        tr_function_t& f = program.functions[bank * 2 + window];
        f.bank = bank;
        f.window = window;
        return f;
    }

    tr_insn_t decode(int bank, uint16_t address) const {
        const unsigned offset = address & 0x3FFF;
        const uint8_t* base = rom.prg + (size_t)bank * 16384;
        tr_insn_t insn{address, base[offset], 0, false};
        const cpu_opcode_t& o = cpu_opcodes[insn.op];
        insn.hand_over = !cpu_opcode_documented(insn.op) || offset + o.length > 0x4000;
        if (!insn.hand_over && o.length > 1) insn.operand = base[offset + 1];
        if (!insn.hand_over && o.length > 2) insn.operand = (uint16_t)(insn.operand | base[offset + 2] << 8);
        return insn;
    }

    // The bank that is always in `window` for this board, or -1 when the game switches it.
    int fixed_bank(int window) const {
        const int last = program.bank_count - 1;
        if (rom.mapper == 0 || rom.mapper == 3) return window == 0 ? 0 : last;
        return window == 1 ? last : -1;  // UxROM, and the MMC1 in the mode it starts in
    }

    void add(int bank, int window, uint16_t address, bool entry) {
        tr_function_t& f = function(bank, window);
        if (entry) f.entries.insert(address);
        if (!f.code.count(address)) {
            f.code[address] = decode(bank, address);
            queue.emplace_back(bank, window, address);
        }
    }

    // Successors of an instruction: (address, is an entry point). Empty after a hand-over and
    // after RTS, RTI, BRK and JMP (indirect).
    static void successors(const tr_insn_t& insn, std::vector<std::pair<uint16_t, bool>>* out) {
        out->clear();
        if (insn.hand_over) return;
        const cpu_opcode_t& o = cpu_opcodes[insn.op];
        const uint16_t next = (uint16_t)(insn.address + o.length);
        switch (insn.op) {
        case 0x00: case 0x40: case 0x60: case 0x6C: return;
        case 0x4C: out->push_back({insn.operand, true}); return;
        case 0x20:
            out->push_back({insn.operand, true});
            out->push_back({next, true});  // RTS always comes back through the dispatch
            return;
        default: break;
        }
        if (o.mode == MODE_REL) {
            out->push_back({(uint16_t)(next + (int8_t)insn.operand), true});
            out->push_back({next, true});
            return;
        }
        // After a write that may switch banks, execution may resume here from the dispatch.
        out->push_back({next, tr_may_write_rom(insn)});
    }

    // Is there plausible code at `address` of `bank` in `window`? Its closure within the bank
    // must be free of undocumented opcodes, BRK and instructions cut by the window's end.
    bool plausible(int bank, int window, uint16_t address) {
        auto key = std::make_tuple(bank, window, address);
        if (auto it = guesses.find(key); it != guesses.end()) return it->second;
        const tr_function_t* known = nullptr;
        if (auto it = program.functions.find(bank * 2 + window); it != program.functions.end()) known = &it->second;
        std::set<uint16_t> seen;
        std::vector<uint16_t> todo{address};
        std::vector<std::pair<uint16_t, bool>> next;
        bool ok = true;
        while (ok && !todo.empty()) {
            uint16_t a = todo.back();
            todo.pop_back();
            if (((a >> 14) & 1) != window || a < 0x8000 || seen.count(a)) continue;
            if (known && known->code.count(a)) continue;  // already accepted as code
            if ((int)seen.size() >= candidate_limit) break;
            seen.insert(a);
            tr_insn_t insn = decode(bank, a);
            if (insn.hand_over || insn.op == 0x00) ok = false;
            successors(insn, &next);
            for (auto& [t, entry] : next) todo.push_back(t);
        }
        guesses[key] = ok;
        return ok;
    }

    // A control transfer from code of `bank` in `window` to `target`.
    void follow(int bank, int window, uint16_t target) {
        if (target < 0x8000) return;  // RAM and I/O: always the interpreter
        const int w = (target >> 14) & 1;
        if (w == window) return add(bank, window, target, true);
        const int fixed = fixed_bank(w);
        if (fixed >= 0) return add(fixed, w, target, true);
        for (int b = 0; b < program.bank_count; b++)
            if (plausible(b, w, target)) add(b, w, target, true);
    }

    void run() {
        std::vector<std::pair<uint16_t, bool>> next;
        while (!queue.empty()) {
            auto [bank, window, address] = queue.back();
            queue.pop_back();
            const tr_insn_t insn = program.functions[bank * 2 + window].code[address];
            successors(insn, &next);
            const bool transfer = next.size() > 1 || insn.op == 0x4C;
            for (auto& [t, entry] : next) {
                if (transfer) {
                    follow(bank, window, t);
                } else if (t >= 0x8000 && ((t >> 14) & 1) == window) {
                    add(bank, window, t, entry);
                }
            }
        }
    }
};

}  // namespace

bool tr_writes_memory(const tr_insn_t& insn) {
    const cpu_opcode_t& o = cpu_opcodes[insn.op];
    if (o.mode == MODE_ACC || o.mode == MODE_IMP || o.mode == MODE_IMM || o.mode == MODE_REL) return false;
    return !strcmp(o.name, "STA") || !strcmp(o.name, "STX") || !strcmp(o.name, "STY") || rmw_name(o.name);
}

bool tr_may_write_rom(const tr_insn_t& insn) {
    if (insn.hand_over || !tr_writes_memory(insn)) return false;
    switch (cpu_opcodes[insn.op].mode) {
    case MODE_ABS: return insn.operand >= 0x8000;
    case MODE_ABX:
    case MODE_ABY: return insn.operand + 0xFF >= 0x8000;
    case MODE_INX:
    case MODE_INY: return true;
    default: return false;  // zero page
    }
}

tr_program_t tr_discover(const tr_rom_t& rom) {
    tr_program_t program;
    program.bank_count = (int)(rom.prg_size / 16384);
    if (program.bank_count < 1) return program;
    discovery_t d{rom, program, {}, {}};

    // The vectors as the last bank holds them at $C000, where every board starts.
    const int last = program.bank_count - 1;
    const uint8_t* top = rom.prg + (size_t)last * 16384;
    for (unsigned v : {0x3FFAu, 0x3FFCu, 0x3FFEu}) d.follow(last, 1, (uint16_t)(top[v] | top[v + 1] << 8));
    d.run();

    for (uint32_t key : rom.trace_keys) {
        const int bank = (int)((key >> 16) & 0x7FFF);
        const uint16_t address = (uint16_t)key;
        if (address >= 0x8000 && bank < program.bank_count) d.add(bank, (address >> 14) & 1, address, true);
    }
    d.run();

    // A skipped instruction continues after its bytes.
    if (rom.is_game) {
        for (const cheat_hook_t& h : cheat_hooks) {
            const int window = (h.address >> 14) & 1;
            if (h.kind != HOOK_SKIP || h.address < 0x8000 || h.bank >= program.bank_count) continue;
            auto it = program.functions.find(h.bank * 2 + window);
            if (it == program.functions.end() || !it->second.code.count(h.address)) continue;
            const uint16_t after = (uint16_t)(h.address + h.length);
            if (after >= 0x8000 && ((after >> 14) & 1) == window) d.add(h.bank, window, after, true);
        }
        d.run();
    }
    return program;
}
