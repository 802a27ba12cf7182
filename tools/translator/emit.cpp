// Emission: every discovered instruction as straight-line C++ on cpu_state, one function per bank
// and window with a dispatch switch over its entry points.
//
// Each instruction is written under a comment with its address and disassembly, as one statement
// where it stays in RAM and registers. What the 6502 does at a control transfer (the deadline
// test, JSR, RTS, RTI, BRK, JMP indirect) is a call of the inline helper the interpreter calls too
// (runtime/control.h), so the generated code says which transfer it makes and the runtime says
// once what that transfer means.
//
// What the generated source holds comes from the translator alone: addresses and numbers, the
// disassembly text it makes itself, and the game description's strings as escaped literals. No
// byte, string or file name of the ROM or the traces is ever copied into it.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/hooks.h"
#include "runtime/opcodes.h"
#include "runtime/sha256.h"
#include "runtime/status_wait.h"
#include "translator.h"

namespace {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    va_list args, again;
    va_start(args, fmt);
    va_copy(again, args);
    const int length = vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string text(length > 0 ? (size_t)length : 0, '\0');
    if (length > 0) vsnprintf(text.data(), text.size() + 1, fmt, again);
    va_end(again);
    return text;
}

bool is(const cpu_opcode_t& o, const char* name) { return !strcmp(o.name, name); }

struct names_t {
    std::string prefix, table, count, crc, game;
};

names_t names_for(const std::string& prefix) {
    names_t n{prefix, prefix + "bank_table", prefix + "bank_count", prefix + "prg_crc32", prefix + "game_tables"};
    if (prefix == "recompiled_") n.crc = "supported_prg_crc32";  // the name the runtime knows
    return n;
}

// The bank function of a slot, or (part 1 and on) one of the parts it dispatches among.
std::string function_name(const names_t& n, int bank, int window, int part = 0) {
    std::string name = format("%sbank_%d_%s", n.prefix.c_str(), bank, window ? "c000" : "8000");
    return part ? name + format("_part%d", part) : name;
}

std::string file_name(int bank, int window, int part = 0) {
    std::string name = format("bank_%03d_%s", bank, window ? "c000" : "8000");
    return (part ? name + format("_part%d", part) : name) + ".cpp";
}

// How an operand reaches memory, decided from what is known when translating.
enum where_t {
    AT_RAM,  // cpu_ram, directly
    AT_ROM,  // a PRG window, read at run time
    AT_IO,   // cpu_read / cpu_write with an address in $2000-$FFFF
    AT_BUS,  // anywhere: bus_read / bus_write decide at run time
};

struct operand_t {
    std::string setup;    // statements computing `ea` or `base` first
    std::string address;  // C++ expression of the effective address
    std::string cell;     // for AT_RAM and AT_ROM reads: the byte itself
    std::string penalty;  // run-time page-crossing cycle of indexed reads, or empty
    where_t where = AT_RAM;
};

class function_emitter_t {
public:
    // The whole function, or (with `part` 1..part_count) one part of it holding `code`: its
    // dispatch then says 2 for an address of the window it does not hold, and the bank function
    // of the slot dispatches among the parts.
    function_emitter_t(const tr_rom_t& rom, const tr_function_t& f, const names_t& names,
                       const std::vector<uint16_t>& code, int part = 0, int part_count = 0)
        : rom_(rom), f_(f), names_(names), mine_(code.begin(), code.end()), part_(part), part_count_(part_count) {
        bank_var_ = f.window ? "cart_state.prg_bank_hi" : "cart_state.prg_bank_lo";
        // Labels: every entry point, and any fall-through that cannot simply run on.
        for (uint16_t e : f.entries)
            if (mine_.count(e)) labels_.insert(e);
        for (auto it = mine_.begin(); it != mine_.end(); ++it) {
            const tr_insn_t& insn = f.code.at(*it);
            if (insn.hand_over || ends_flow(insn.op)) continue;
            const uint16_t next = (uint16_t)(insn.address + cpu_opcodes[insn.op].length);
            auto after = std::next(it);
            if (mine_.count(next) && (after == mine_.end() || *after != next)) labels_.insert(next);
        }
    }

    std::string emit() {
        size_t entries = 0;
        for (uint16_t e : f_.entries) entries += mine_.count(e);
        const std::string name = function_name(names_, f_.bank, f_.window, part_);
        if (part_)
            out_ += format("// Part %d of %d of bank %d in the CPU window at $%04X: %zu instructions, %zu entry points.\n",
                           part_, part_count_, f_.bank, f_.window ? 0xC000 : 0x8000, mine_.size(), entries);
        else
            out_ += format("// Bank %d in the CPU window at $%04X: %zu instructions, %zu entry points.\n", f_.bank,
                           f_.window ? 0xC000 : 0x8000, f_.code.size(), f_.entries.size());
        out_ += format("int %s(cpu_state_t* s) {\n", name.c_str());
        out_ += "dispatch:\n";
        out_ += format("    if (s->yield_requested || %s != %d) return 0;\n", bank_var_.c_str(), f_.bank);
        out_ += "    switch (s->pc) {\n";
        for (uint16_t e : f_.entries)
            if (mine_.count(e)) out_ += format("    case 0x%04X: goto L_%04X;\n", e, e);
        if (part_)
            out_ += format("    default: return (s->pc >> 14) == %d ? 2 : 0;  // another part's, or none\n    }\n",
                           2 + f_.window);
        else
            out_ += format("    default: return (s->pc >> 14) == %d;\n    }\n", 2 + f_.window);

        for (auto it = mine_.begin(); it != mine_.end(); ++it) {
            auto after = std::next(it);
            next_in_order_ = after == mine_.end() ? -1 : *after;
            instruction(f_.code.at(*it));
        }
        flush();
        out_ += "}\n";
        return out_;
    }

private:
    const tr_rom_t& rom_;
    const tr_function_t& f_;
    const names_t& names_;
    const std::set<uint16_t> mine_;  // the addresses this function (or part) translates
    const int part_, part_count_;
    std::string bank_var_;
    std::set<uint16_t> labels_;
    std::string out_;
    unsigned pending_ = 0;  // cycles of earlier instructions not yet added
    int next_in_order_ = -1;
    std::string indent_ = "    ";
    bool braced_ = false;  // the open access is a block in braces

    // JSR, RTS, RTI, BRK and JMP (indirect): the runtime's helper adds the cost.
    static bool own_cost(uint8_t op) {
        return op == 0x20 || op == 0x60 || op == 0x40 || op == 0x00 || op == 0x6C;
    }

    static bool ends_flow(uint8_t op) {
        return op == 0x00 || op == 0x40 || op == 0x60 || op == 0x4C || op == 0x6C;
    }

    bool native(uint16_t address) const { return address >= 0x8000 && ((address >> 14) & 1) == f_.window && mine_.count(address); }

    void line(const std::string& text) { out_ += indent_ + text + "\n"; }

    void flush() {
        if (pending_) line(format("s->cycles += %u;", pending_));
        pending_ = 0;
    }

    // Adds this instruction's cost (with whatever is pending) now, before an access or transfer.
    void add_cycles(unsigned cycles, const std::string& extra = "") {
        cycles += pending_;
        pending_ = 0;
        if (extra.empty())
            line(format("s->cycles += %u;", cycles));
        else
            line(format("s->cycles += %u + %s;", cycles, extra.c_str()));
    }

    // Leaves for `target`, with the deadline test after the cycles are added. Poll results of 1
    // have already set pc. `back` is the instruction making the transfer, for loop shortcuts.
    void transfer(uint16_t target, const tr_insn_t* back = nullptr) {
        if (native(target)) {
            bool pads = false;
            if (back && status_wait_loop(target, *back)) {
                deadline_test(target);
                line(format("s->pc = 0x%04X;", target));
                line("{");
                line("    uint64_t blocks, instructions;  // the interpreter's counts; translated code keeps none");
                line("    if (cpu_status_wait(s, &blocks, &instructions)) goto dispatch;  // status wait");
                line("}");
            } else if (const unsigned cost = back ? wait_loop_cost(target, *back, &pads) : 0)
                line(format("if (cpu_poll_%swait_loop(s, %u, 0x%04X)) goto dispatch;  // wait loop", pads ? "pad_" : "",
                            cost, target));
            else if (const char* counter = back ? delay_loop_counter(target, *back) : nullptr)
                line(format("if (cpu_poll_count_loop(s, &s->%c, %d, %u, 0x%04X)) goto dispatch;  // delay loop",
                            counter[0], counter[1] == '+' ? 1 : -1, 5u + ((target ^ (back->address + 2)) > 0xFF), target));
            else {
                deadline_test(target);
                if (back && target <= back->address)
                    line(format("if (loop_back_edge(s, 0x%04X)) return 0;  // to the loop probe now and then", target));
            }
            line(format("goto L_%04X;", target));
            return;
        }
        line(format("s->pc = 0x%04X;", target));
        line(format("cpu_deadline_test<recompiled_poll_events>(s, 0x%04X);", target));
        leave(target);
    }

    // After pc is set to `target`, which has no label here: the dispatch looks it up, or (outside
    // this window) the execution loop.
    void leave(uint16_t target) {
        line(target >= 0x8000 && ((target >> 14) & 1) == f_.window ? "goto dispatch;" : "return 0;");
    }

    // The deadline test of a transfer that goes on natively at `resume`. pc is kept as the
    // interpreter has it wherever the runtime may look: at polls and at I/O accesses.
    void deadline_test(uint16_t resume) {
        line(format("if (cpu_deadline_test<recompiled_poll_events>(s, 0x%04X)) goto dispatch;", resume));
    }

    // Running on to `next` without a control transfer.
    void fall_through(uint16_t next) {
        if (next_in_order_ == next) return;
        flush();
        if (native(next)) {
            line(format("goto L_%04X;", next));
        } else {
            line(format("s->pc = 0x%04X;", next));
            line("return 0;");  // another window, or RAM after $FFFF
        }
    }

    void bank_recheck(uint16_t next) {
        line(format("if (%s != %d) {", bank_var_.c_str(), f_.bank));
        line(format("    s->pc = 0x%04X;", next));
        line("    return 0;");
        line("}");
    }

    void hooks(uint16_t address) {
        if (!rom_.is_game) return;
        bool any = false;
        for (int i = 0; i < marker_count; i++)
            if (markers[i].address == address && markers[i].bank == f_.bank) {
                if (!any) flush();
                any = true;
                line(format("markers_hit |= 1u << %d;  // marker %s", i, tr_string_literal(markers[i].name).c_str()));
            }
        const char* keyword = "if";
        for (const cheat_hook_t& h : cheat_hooks) {
            if (h.address != address || h.bank != f_.bank) continue;
            if (!any) flush();
            any = true;
            line(format("%s (cheat_values[%d]) {  // cheat %s", keyword, h.cheat,
                        tr_string_literal(cheats[h.cheat].id).c_str()));
            keyword = "} else if";
            if (h.kind == HOOK_SET_RAM) {
                line(format("    const cheat_t& cheat = cheats[%d];", h.cheat));
                line(format("    const uint8_t value = cheat_values[%d];", h.cheat));
                line("    if (cheat.option_values && value <= cheat.option_count) {");
                line("        const uint8_t option = cheat.option_values[value - 1];");
                std::string guarded = "false";
                if (h.guard >= 0 && h.target_count > 0)
                    guarded = format("cpu_ram[0x%03X] == %d", h.targets[0] & 0x7FF, (int)h.guard);
                line(format("        if (!(%s)) {", guarded.c_str()));
                for (int t = 0; t < h.target_count && t < 4; t++)
                    line(format("            cpu_ram[0x%03X] = option;", h.targets[t] & 0x7FF));
                line("        }");
                line("    }");
            } else if (h.kind == HOOK_SKIP) {
                line(format("    s->cycles += %d;", h.cycles));
                const uint16_t after = (uint16_t)(address + h.length);
                if (native(after)) {
                    line(format("    goto L_%04X;", after));
                } else {
                    line(format("    s->pc = 0x%04X;", after));
                    line(after >= 0x8000 && ((after >> 14) & 1) == f_.window ? "    goto dispatch;" : "    return 0;");
                }
            } else {  // returns at once, as if the subroutine began with RTS
                line("    cpu_rts<recompiled_poll_events>(s);");
                line("    goto dispatch;");
            }
        }
        if (keyword[0] != 'i') line("}");
    }

    // ---- loop-level shortcuts: code a loop's back edge can hand to the runtime instead of the
    // plain deadline test.

    // Cycles of one pass of the loop from `head` to the taken branch or JMP `back`, when every
    // pass after the first leaves the machine exactly as it found it: straight-line code that
    // reads only RAM, PRG-RAM and immediates, sets registers and flags from them, never reads a
    // register before the pass has set it (unless the pass never sets it), and has no hooks. 0
    // otherwise. The controller ports may be strobed ($4016 written) and read ($4016, $4017) too:
    // then `pads` is set, and the runtime checks that a pass leaves the ports as it found them.
    unsigned wait_loop_cost(uint16_t head, const tr_insn_t& back, bool* pads) const {
        if (head > back.address) return 0;
        static const struct {
            const char* name;
            char reads, writes;  // registers: 'a', 'x', 'y', or 0
        } allowed[] = {
            {"LDA", 0, 'a'}, {"LDX", 0, 'x'}, {"LDY", 0, 'y'}, {"CMP", 'a', 0}, {"CPX", 'x', 0},
            {"CPY", 'y', 0}, {"BIT", 'a', 0}, {"AND", 'a', 'a'}, {"ORA", 'a', 'a'}, {"EOR", 'a', 'a'},
            {"TAX", 'a', 'x'}, {"TAY", 'a', 'y'}, {"TXA", 'x', 'a'}, {"TYA", 'y', 'a'}, {"NOP", 0, 0},
            {"CLC", 0, 0}, {"SEC", 0, 0}, {"CLV", 0, 0},
            {"STA", 'a', 0}, {"STX", 'x', 0}, {"STY", 'y', 0},  // to $4016 only, below
        };
        std::vector<std::pair<char, char>> uses;  // (reads, writes) per instruction, index first
        unsigned cost = 0;
        uint16_t at = head;
        while (at != back.address) {
            auto it = f_.code.find(at);
            if (it == f_.code.end() || it->second.hand_over || has_hook(at)) return 0;
            const tr_insn_t& insn = it->second;
            const cpu_opcode_t& o = cpu_opcodes[insn.op];
            const auto row = std::find_if(std::begin(allowed), std::end(allowed),
                                          [&](const auto& r) { return is(o, r.name); });
            if (row == std::end(allowed)) return 0;
            switch (o.mode) {
            case MODE_IMP: case MODE_IMM: case MODE_ZP: break;
            case MODE_ZPX: uses.push_back({'x', 0}); break;
            case MODE_ZPY: uses.push_back({'y', 0}); break;
            case MODE_ABS: {
                const uint16_t a = insn.operand;
                const bool store = o.name[0] == 'S' && o.name[1] == 'T';
                if (a == 0x4016 || (a == 0x4017 && !store))
                    *pads = true;
                else if (store || (a >= 0x2000 && (a < 0x6000 || a >= 0x8000)))
                    return 0;
                break;
            }
            default: return 0;
            }
            if (o.mode != MODE_ABS && o.name[0] == 'S' && o.name[1] == 'T') return 0;
            uses.push_back({row->reads, row->writes});
            cost += o.cycles;
            at = (uint16_t)(at + o.length);
            if (at < head) return 0;  // ran past $FFFF
        }
        std::set<char> written, set_in_pass;
        for (auto& u : uses)
            if (u.second) written.insert(u.second);
        for (auto& u : uses) {
            if (u.first && written.count(u.first) && !set_in_pass.count(u.first)) return 0;
            if (u.second) set_in_pass.insert(u.second);
        }
        if (back.op == OP_JMP_ABS) return cost + 3;
        const uint16_t next = (uint16_t)(back.address + 2);
        return cost + 3 + ((head ^ next) > 0xFF);
    }

    // Whether the loop from `head` to the branch `back` is a status wait the runtime can count off
    // (status_wait_decode, which the runtime decodes it with), all of it translated code of this
    // function, and no hooks.
    bool status_wait_loop(uint16_t head, const tr_insn_t& back) const {
        const size_t offset = head & 0x3FFF;
        status_wait_shape_t shape;
        if (!status_wait_decode(rom_.prg + (size_t)f_.bank * 0x4000 + offset, 0x4000 - offset, head, &shape) ||
            shape.back != back.address)
            return false;
        if (!f_.code.count(head)) return false;
        for (int b = 0; b < shape.branches; b++)
            if (!f_.code.count((uint16_t)(shape.back - 2 * b))) return false;
        for (uint16_t a = head; a <= back.address; a++)
            if (has_hook(a) || (f_.code.count(a) && f_.code.at(a).hand_over)) return false;
        return true;
    }

    // "x-", "y+" and so on for DEX, INY... followed by the BNE `back` to it; null otherwise.
    const char* delay_loop_counter(uint16_t head, const tr_insn_t& back) const {
        if (back.op != OP_BNE || (uint16_t)(head + 1) != back.address || has_hook(head) || has_hook(back.address))
            return nullptr;
        auto it = f_.code.find(head);
        if (it == f_.code.end() || it->second.hand_over) return nullptr;
        switch (it->second.op) {
        case OP_DEX: return "x-";
        case OP_DEY: return "y-";
        case OP_INX: return "x+";
        case OP_INY: return "y+";
        default: return nullptr;
        }
    }

    bool has_hook(uint16_t address) const {
        if (!rom_.is_game) return false;
        for (const marker_t& m : markers)
            if (m.address == address && m.bank == f_.bank) return true;
        for (const cheat_hook_t& h : cheat_hooks)
            if (h.address == address && h.bank == f_.bank) return true;
        return false;
    }

    operand_t operand(const tr_insn_t& insn, bool reads) {
        const cpu_opcode_t& o = cpu_opcodes[insn.op];
        const uint16_t v = insn.operand;
        operand_t r;
        switch (o.mode) {
        case MODE_ZP:
            r.cell = format("cpu_ram[0x%02X]", v & 0xFF);
            break;
        case MODE_ZPX:
        case MODE_ZPY:
            r.cell = format("cpu_ram[(uint8_t)(0x%02X + s->%c)]", v & 0xFF, o.mode == MODE_ZPX ? 'x' : 'y');
            break;
        case MODE_ABS:
            r.address = format("0x%04X", v);
            if (v < 0x2000) {
                r.cell = format("cpu_ram[0x%03X]", v & 0x7FF);
            } else if (v >= 0x8000) {
                r.where = reads ? AT_ROM : AT_IO;
                r.cell = format("cart_state.prg_windows[%d][0x%04X]", (v >> 13) & 3, v & 0x1FFF);
            } else {
                r.where = AT_IO;
            }
            break;
        case MODE_ABX:
        case MODE_ABY: {
            const char index = o.mode == MODE_ABX ? 'x' : 'y';
            if (reads && o.page_penalty) r.penalty = format("((0x%02X + s->%c) >> 8)", v & 0xFF, index);
            r.address = format("(uint16_t)(0x%04X + s->%c)", v, index);
            if (v + 0xFF <= 0x1FFF) {
                r.cell = format("cpu_ram[(0x%04X + s->%c) & 0x7FF]", v, index);
            } else if (v >= 0x8000 && (v & 0x1FFF) + 0xFF <= 0x1FFF && reads) {
                r.where = AT_ROM;
                r.cell = format("cart_state.prg_windows[%d][0x%04X + s->%c]", (v >> 13) & 3, v & 0x1FFF, index);
            } else if (v >= 0x2000 && v + 0xFF < 0x8000) {
                r.where = AT_IO;
            } else {
                r.where = AT_BUS;
            }
            break;
        }
        case MODE_INX:
            r.where = AT_BUS;
            r.setup = format("const uint8_t zp = (uint8_t)(0x%02X + s->x);\n", v & 0xFF) +
                      "const uint16_t ea = (uint16_t)(cpu_ram[zp] | cpu_ram[(uint8_t)(zp + 1)] << 8);";
            r.address = "ea";
            break;
        case MODE_INY:
            r.where = AT_BUS;
            r.setup = format("const uint16_t base = (uint16_t)(cpu_ram[0x%02X] | cpu_ram[0x%02X] << 8);\n", v & 0xFF,
                             (v + 1) & 0xFF) +
                      "const uint16_t ea = (uint16_t)(base + s->y);";
            r.address = "ea";
            if (reads && o.page_penalty) r.penalty = "(((base & 0xFF) + s->y) >> 8)";
            break;
        default:
            break;
        }
        return r;
    }

    void setup_lines(const std::string& setup) {
        size_t start = 0;
        while (start < setup.size()) {
            size_t end = setup.find('\n', start);
            if (end == std::string::npos) end = setup.size();
            line("    " + setup.substr(start, end - start));
            start = end + 1;
        }
    }

    // Opens an access through the runtime: the operand's address, the cost of the instruction
    // and pc where the interpreter has them during the access. A block in braces where the access
    // declares names (`declares`, or the operand's setup); access_line() writes its statements
    // and close_access() ends it.
    void open_access(const operand_t& r, unsigned cycles, uint16_t next, bool declares = false) {
        braced_ = declares || !r.setup.empty();
        if (braced_) line("{");
        setup_lines(r.setup);
        if (braced_) indent_ = "        ";
        add_cycles(cycles, r.penalty);
        line(format("s->pc = 0x%04X;", next));
        indent_ = "    ";
    }

    void access_line(const std::string& text) { line((braced_ ? "    " : "") + text); }

    void close_access() {
        if (braced_) line("}");
    }

    // The statement a reading instruction makes of its operand's value `m`.
    static std::string read_effect(const cpu_opcode_t& o, const std::string& m) {
        if (is(o, "ORA")) return "cpu_set_nz(s, s->a |= " + m + ");";
        if (is(o, "AND")) return "cpu_set_nz(s, s->a &= " + m + ");";
        if (is(o, "EOR")) return "cpu_set_nz(s, s->a ^= " + m + ");";
        if (is(o, "ADC")) return "cpu_add_with_carry(s, " + m + ");";
        if (is(o, "SBC")) return "cpu_add_with_carry(s, (uint8_t)(" + m + " ^ 0xFF));";
        if (is(o, "CMP")) return "cpu_compare(s, s->a, " + m + ");";
        if (is(o, "CPX")) return "cpu_compare(s, s->x, " + m + ");";
        if (is(o, "CPY")) return "cpu_compare(s, s->y, " + m + ");";
        if (is(o, "LDA")) return "cpu_set_nz(s, s->a = " + m + ");";
        if (is(o, "LDX")) return "cpu_set_nz(s, s->x = " + m + ");";
        if (is(o, "LDY")) return "cpu_set_nz(s, s->y = " + m + ");";
        return "cpu_bit(s, " + m + ");";  // BIT
    }

    static std::string lower(const char* name) {
        std::string r = name;
        for (char& c : r) c = (char)(c | 0x20);
        return r;
    }

    void reading(const tr_insn_t& insn, const cpu_opcode_t& o) {
        if (o.mode == MODE_IMM) {
            pending_ += o.cycles;
            line(read_effect(o, format("0x%02X", insn.operand & 0xFF)));
            return;
        }
        operand_t r = operand(insn, true);
        const bool io = r.where == AT_IO || r.where == AT_BUS;
        if (!io && r.penalty.empty()) {
            pending_ += o.cycles;
            line(read_effect(o, r.cell));
            return;
        }
        open_access(r, o.cycles, (uint16_t)(insn.address + o.length));
        std::string m = r.cell;
        if (r.where == AT_IO) m = "cpu_read(" + r.address + ")";
        if (r.where == AT_BUS) m = "bus_read(" + r.address + ")";
        access_line(read_effect(o, m));
        close_access();
    }

    void storing(const tr_insn_t& insn, const cpu_opcode_t& o, uint16_t next) {
        const std::string value = std::string("s->") + (char)(o.name[2] | 0x20);
        operand_t r = operand(insn, false);
        if (r.where == AT_RAM) {
            pending_ += o.cycles;
            line(r.cell + " = " + value + ";");
            return;
        }
        open_access(r, o.cycles, next);
        access_line(std::string(r.where == AT_BUS ? "bus_write(" : "cpu_write(") + r.address + ", " + value + ");");
        close_access();
        if (tr_may_write_rom(insn)) bank_recheck(next);
    }

    void modifying(const tr_insn_t& insn, const cpu_opcode_t& o, uint16_t next) {
        const std::string fn = "cpu_" + lower(o.name);
        if (o.mode == MODE_ACC) {
            pending_ += o.cycles;
            line("s->a = " + fn + "(s, s->a);");
            return;
        }
        operand_t r = operand(insn, false);
        if (r.where == AT_RAM) {
            pending_ += o.cycles;
            line(r.cell + " = " + fn + "(s, " + r.cell + ");");
            return;
        }
        // Through cpu_write the old value goes out first, then the result: mappers see both.
        open_access(r, o.cycles, next, true);
        std::string indent = "    ";
        if (r.where == AT_BUS) {
            line("    if (" + r.address + " < 0x2000) {");
            line("        uint8_t& m = cpu_ram[" + r.address + " & 0x7FF];");
            line("        m = " + fn + "(s, m);");
            line("    } else {");
            indent = "        ";
        }
        std::string read = r.where == AT_BUS ? "bus_read(" + r.address + ")"
                           : insn.operand >= 0x8000 && o.mode == MODE_ABS ? r.cell
                                                                          : "cpu_read(" + r.address + ")";
        line(indent + "const uint8_t old = " + read + ";");
        line(indent + "const uint8_t result = " + fn + "(s, old);");
        line(indent + "cpu_write(" + r.address + ", old);");
        line(indent + "cpu_write(" + r.address + ", result);");
        if (r.where == AT_BUS) line("    }");
        line("}");
        if (tr_may_write_rom(insn)) bank_recheck(next);
    }

    void implied(const cpu_opcode_t& o) {
        static const struct {
            const char* name;
            const char* code;
        } table[] = {
            {"CLC", "s->c = 0;"}, {"SEC", "s->c = 1;"}, {"CLI", "s->i = 0;"}, {"SEI", "s->i = 1;"},
            {"CLV", "s->v = 0;"}, {"CLD", "s->d = 0;"}, {"SED", "s->d = 1;"},
            {"TAX", "cpu_set_nz(s, s->x = s->a);"}, {"TAY", "cpu_set_nz(s, s->y = s->a);"},
            {"TXA", "cpu_set_nz(s, s->a = s->x);"}, {"TYA", "cpu_set_nz(s, s->a = s->y);"},
            {"TSX", "cpu_set_nz(s, s->x = s->s);"}, {"TXS", "s->s = s->x;"},
            {"INX", "cpu_set_nz(s, ++s->x);"}, {"INY", "cpu_set_nz(s, ++s->y);"},
            {"DEX", "cpu_set_nz(s, --s->x);"}, {"DEY", "cpu_set_nz(s, --s->y);"},
            {"PHA", "cpu_push(s, s->a);"}, {"PHP", "cpu_push(s, (uint8_t)(cpu_pack_flags(s) | 0x10));"},
            {"PLA", "cpu_set_nz(s, s->a = cpu_pull(s));"}, {"PLP", "cpu_unpack_flags(s, cpu_pull(s));"},
            {"NOP", ""},
        };
        pending_ += o.cycles;
        for (const auto& row : table)
            if (is(o, row.name)) {
                if (row.code[0]) line(row.code);
                return;
            }
    }

    void branch(const tr_insn_t& insn, uint16_t next) {
        static const char* const conditions[8] = {"!s->n", "s->n", "!s->v", "s->v", "!s->c", "s->c", "!s->z", "s->z"};
        const uint16_t target = (uint16_t)(next + (int8_t)insn.operand);
        const unsigned before = pending_;  // owed on both paths
        line(format("if (%s) {", conditions[insn.op >> 5]));
        indent_ = "        ";
        add_cycles(3 + ((target ^ next) > 0xFF));
        transfer(target, &insn);
        indent_ = "    ";
        line("}");
        pending_ = before;
        add_cycles(2);
        not_taken(next);
    }

    void not_taken(uint16_t next) {
        if (next_in_order_ == next && native(next)) return deadline_test(next);
        transfer(next);
    }

    void instruction(const tr_insn_t& insn) {
        const cpu_opcode_t& o = cpu_opcodes[insn.op];
        // The runtime's helpers for these add the instruction's own cost: what the plain
        // instructions before it owe is added where they end.
        if (!insn.hand_over && own_cost(insn.op)) flush();
        const std::string comment = format("// $%04X  %s", insn.address, tr_disassemble(insn).c_str());
        if (labels_.count(insn.address)) {
            flush();
            out_ += format("L_%04X:  %s\n", insn.address, comment.c_str());
        } else {
            line(comment);
        }
        hooks(insn.address);
        if (insn.hand_over) {
            flush();
            line(format("s->pc = 0x%04X;", insn.address));
            line("return 1;");
            return;
        }
        const uint16_t next = (uint16_t)(insn.address + o.length);
        switch (insn.op) {
        case 0x4C:
            add_cycles(3);
            transfer(insn.operand, &insn);
            return;
        case 0x20:
            if (native(insn.operand)) {
                line(format("if (cpu_jsr<recompiled_poll_events>(s, 0x%04X, 0x%04X)) goto dispatch;", insn.address, insn.operand));
                line(format("goto L_%04X;", insn.operand));
            } else {
                line(format("s->pc = 0x%04X;", insn.operand));
                line(format("cpu_jsr<recompiled_poll_events>(s, 0x%04X, 0x%04X);", insn.address, insn.operand));
                leave(insn.operand);
            }
            return;
        case 0x60:
            line("cpu_rts<recompiled_poll_events>(s);");
            line("goto dispatch;");
            return;
        case 0x40:
            line("cpu_rti<recompiled_poll_events>(s);");
            line("goto dispatch;");
            return;
        case 0x00:
            line(format("cpu_brk<recompiled_poll_events>(s, 0x%04X);", insn.address));
            line("goto dispatch;");
            return;
        case 0x6C:
            // Reads of I/O see pc where the interpreter has it.
            if (insn.operand >= 0x2000 && insn.operand < 0x8000) line(format("s->pc = 0x%04X;", insn.address));
            line(format("cpu_jmp_indirect<recompiled_poll_events>(s, 0x%04X);", insn.operand));
            line("goto dispatch;");
            return;
        default:
            break;
        }
        if (o.mode == MODE_REL) return branch(insn, next);
        if (o.mode == MODE_IMP) {
            implied(o);
        } else if (tr_writes_memory(insn) || o.mode == MODE_ACC) {
            if (is(o, "STA") || is(o, "STX") || is(o, "STY"))
                storing(insn, o, next);
            else
                modifying(insn, o, next);
        } else {
            reading(insn, o);
        }
        fall_through(next);
    }
};

}  // namespace

std::string tr_string_literal(const std::string& text) {
    std::string r = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            r += '\\';
            r += (char)c;
        } else if (c >= 0x20 && c < 0x7F && c != '?') {  // '?' too, so no trigraph can form
            r += (char)c;
        } else {
            r += format("\\%03o", c);
        }
    }
    return r + "\"";
}

std::string tr_disassemble(const tr_insn_t& insn) {
    const cpu_opcode_t& o = cpu_opcodes[insn.op];
    if (!cpu_opcode_documented(insn.op)) return format(".byte $%02X (undocumented)", insn.op);
    if (insn.hand_over) return format(".byte $%02X (%s cut by the window's end)", insn.op, o.name);
    const unsigned v = insn.operand;
    switch (o.mode) {
    case MODE_ACC: return format("%s A", o.name);
    case MODE_IMM: return format("%s #$%02X", o.name, v);
    case MODE_ZP: return format("%s $%02X", o.name, v);
    case MODE_ZPX: return format("%s $%02X,X", o.name, v);
    case MODE_ZPY: return format("%s $%02X,Y", o.name, v);
    case MODE_ABS: return format("%s $%04X", o.name, v);
    case MODE_ABX: return format("%s $%04X,X", o.name, v);
    case MODE_ABY: return format("%s $%04X,Y", o.name, v);
    case MODE_IND: return format("%s ($%04X)", o.name, v);
    case MODE_INX: return format("%s ($%02X,X)", o.name, v);
    case MODE_INY: return format("%s ($%02X),Y", o.name, v);
    case MODE_REL: return format("%s $%04X", o.name, (uint16_t)(insn.address + 2 + (int8_t)v));
    default: return o.name;
    }
}

std::vector<std::vector<uint16_t>> tr_partition(const tr_rom_t& rom, const tr_function_t& f, size_t part_size) {
    std::vector<uint16_t> order;
    for (const auto& [address, insn] : f.code) order.push_back(address);
    if (part_size == 0 || order.size() <= part_size) return {order};

    // Regions: instructions joined by every way the code runs on without the dispatch's help, and
    // by the way back from a JSR (the callee's RTS dispatches, but to the caller's region).
    std::map<uint16_t, uint16_t> root;
    for (uint16_t a : order) root[a] = a;
    auto find = [&](uint16_t a) {
        while (root[a] != a) a = root[a] = root[root[a]];
        return a;
    };
    auto join = [&](uint16_t a, uint16_t b) {
        if (!f.code.count(b)) return;
        a = find(a), b = find(b);
        root[std::max(a, b)] = std::min(a, b);  // the root is the region's lowest address
    };
    for (const auto& [address, insn] : f.code) {
        if (insn.hand_over) continue;
        const cpu_opcode_t& o = cpu_opcodes[insn.op];
        const uint16_t next = (uint16_t)(address + o.length);
        switch (insn.op) {
        case 0x00: case 0x40: case 0x60: case 0x6C: break;
        case 0x4C: join(address, insn.operand); break;
        default:
            if (o.mode == MODE_REL) join(address, (uint16_t)(next + (int8_t)insn.operand));
            join(address, next);  // JSR: the way back
        }
    }
    if (rom.is_game)
        for (const cheat_hook_t& h : cheat_hooks)
            if (h.kind == HOOK_SKIP && h.bank == f.bank && f.code.count(h.address))
                join(h.address, (uint16_t)(h.address + h.length));

    std::map<uint16_t, std::vector<uint16_t>> regions;  // by lowest address
    for (uint16_t a : order) regions[find(a)].push_back(a);

    const size_t count = (order.size() + part_size - 1) / part_size;
    const size_t target = (order.size() + count - 1) / count;

    // Regions that call each other at the most places go together first, while they fit in a
    // part: each call between parts costs a return to the slot's function and its dispatch.
    std::map<std::pair<uint16_t, uint16_t>, unsigned> calls;  // region pair, lower first
    for (const auto& [address, insn] : f.code)
        if (insn.op == 0x20 && !insn.hand_over && f.code.count(insn.operand)) {
            const uint16_t a = find(address), b = find(insn.operand);
            if (a != b) calls[{std::min(a, b), std::max(a, b)}]++;
        }
    std::vector<std::pair<unsigned, std::pair<uint16_t, uint16_t>>> heaviest;
    for (const auto& [pair, n] : calls) heaviest.push_back({n, pair});
    std::stable_sort(heaviest.begin(), heaviest.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    std::map<uint16_t, uint16_t> cluster;  // region -> its cluster's first region
    std::map<uint16_t, size_t> size;       // by cluster
    for (const auto& [lowest, region] : regions) cluster[lowest] = lowest, size[lowest] = region.size();
    auto cluster_of = [&](uint16_t r) {
        while (cluster[r] != r) r = cluster[r] = cluster[cluster[r]];
        return r;
    };
    for (const auto& [n, pair] : heaviest) {
        const uint16_t a = cluster_of(pair.first), b = cluster_of(pair.second);
        if (a == b || size[a] + size[b] > target) continue;
        cluster[std::max(a, b)] = std::min(a, b);
        size[std::min(a, b)] += size[std::max(a, b)];
    }
    std::map<uint16_t, std::vector<uint16_t>> clusters;  // by lowest address
    for (auto& [lowest, region] : regions) {
        std::vector<uint16_t>& c = clusters[cluster_of(lowest)];
        c.insert(c.end(), region.begin(), region.end());
    }

    // Whole clusters in address order, as evenly as they allow.
    std::vector<std::vector<uint16_t>> parts(1);
    for (auto& [lowest, c] : clusters) {
        if (!parts.back().empty() && 2 * parts.back().size() + c.size() > 2 * target) parts.emplace_back();
        parts.back().insert(parts.back().end(), c.begin(), c.end());
    }
    for (auto& part : parts) std::sort(part.begin(), part.end());
    return parts;
}

std::map<std::string, std::string> tr_emit(const tr_rom_t& rom, const tr_program_t& program,
                                           const std::string& prefix, size_t part_size) {
    const names_t names = names_for(prefix);
    std::map<std::string, std::string> files;
    const std::string head = "// Generated by the translator from a ROM image; do not edit.\n"
                             "#include \"recompiled/recompiled.h\"\n\n";
    for (const auto& [slot, f] : program.functions) {
        if (f.code.empty()) continue;
        const std::vector<std::vector<uint16_t>> parts = tr_partition(rom, f, part_size);
        if (parts.size() == 1) {
            function_emitter_t e(rom, f, names, parts[0]);
            files[file_name(f.bank, f.window)] = head + e.emit();
            continue;
        }
        // The slot's function finds the part that holds pc and runs it; a part says 2 when pc
        // has gone on to an address of the window it does not hold.
        const int n = (int)parts.size();
        const std::string name = function_name(names, f.bank, f.window);
        std::string t = head + format("// Bank %d in the CPU window at $%04X: %zu instructions, %zu entry points, in %d parts.\n",
                                      f.bank, f.window ? 0xC000 : 0x8000, f.code.size(), f.entries.size(), n);
        for (int k = 1; k <= n; k++) {
            function_emitter_t e(rom, f, names, parts[k - 1], k, n);
            files[file_name(f.bank, f.window, k)] = head + e.emit();
            t += format("int %s(cpu_state_t* s);\n", function_name(names, f.bank, f.window, k).c_str());
        }
        t += format("\nint %s(cpu_state_t* s) {\n    for (;;) {\n        int r;\n        switch (s->pc) {\n", name.c_str());
        for (int k = 1; k <= n; k++) {
            const std::set<uint16_t> mine(parts[k - 1].begin(), parts[k - 1].end());
            for (uint16_t e : f.entries)
                if (mine.count(e)) t += format("        case 0x%04X:\n", e);
            t += format("            r = %s(s);\n            break;\n", function_name(names, f.bank, f.window, k).c_str());
        }
        t += format("        default:\n            return (s->pc >> 14) == %d;\n        }\n", 2 + f.window);
        t += "        if (r != 2) return r;\n    }\n}\n";
        files[file_name(f.bank, f.window)] = t;
    }

    const int count = program.bank_count < 1 ? 1 : program.bank_count;
    std::string t = head;
    for (const auto& [slot, f] : program.functions)
        if (!f.code.empty()) t += format("int %s(cpu_state_t* s);\n", function_name(names, f.bank, f.window).c_str());
    t += format("\nextern const int %s = %d;\n\n", names.count.c_str(), count);
    t += format("extern const recompiled_bank_fn_t %s[%d] = {\n", names.table.c_str(), count * 2);
    for (int slot = 0; slot < count * 2; slot++) {
        auto it = program.functions.find(slot);
        const bool has = it != program.functions.end() && !it->second.code.empty();
        t += "    " + (has ? function_name(names, slot / 2, slot % 2) : std::string("nullptr")) + ",\n";
    }
    t += "};\n\n";
    t += format("// PRG CRC-32 of the ROM this translation was made from.\nextern const uint32_t %s = 0x%08Xu;\n\n",
                names.crc.c_str(), rom.prg_crc32);
    t += format("extern const bool %s = %s;\n", names.game.c_str(), rom.is_game ? "true" : "false");
    // The whole PRG's hash, which native code loaded at run time is checked against.
    char sha[65];
    sha256_hex(rom.prg, rom.prg_size, sha);
    t += format("\n// SHA-256 of the PRG this translation was made from.\nextern const char %sprg_sha256[] = \"%s\";\n",
                names.prefix.c_str(), sha);
    files["bank_table.cpp"] = t;
    return files;
}
