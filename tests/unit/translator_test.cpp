// The translator's parts: the opcode table it shares with the interpreter, the trace reader, code
// discovery where bytes only look like code, the generated text, and the command's bad input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cpu_support.h"
#include "runtime/opcodes.h"
#include "runtime/trace_file.h"
#include "translator.h"

namespace fs = std::filesystem;

namespace {

// ---- one table for both executors

// Every documented instruction costs in the interpreter what the table says, and moves pc by its
// length; indexed reads that cross a page pay the table's one more.
TEST(OpcodeTable, CostsAndLengthsAreWhatTheInterpreterDoes) {
    for (int op = 0; op < 256; op++) {
        const cpu_opcode_t& o = cpu_opcodes[op];
        if (o.mode == MODE_REL || op == 0x4C || op == 0x6C || op == 0x20 || op == 0x60 || op == 0x40 || op == 0x00)
            continue;  // control transfers: the branch and block-end tests pin them
        for (bool cross : {false, true}) {
            SCOPED_TRACE(std::string(o.name) + " opcode " + std::to_string(op) + (cross ? " crossing" : ""));
            cpu_test_machine();
            // Operands: zero page $01 (pointer to $0300 or $0301), absolute $0300 or $0301;
            // X and Y 0, or $FF with a base whose low byte then carries.
            poke(0x8000, {(uint8_t)op, (uint8_t)(cross ? 0x01 : 0x00), 0x03});
            cpu_ram[0x01] = cross ? 0x01 : 0x00;
            cpu_ram[0x02] = 0x03;
            cpu_state.x = cpu_state.y = cross ? 0xFF : 0x00;
            const uint64_t cycles = cpu_state.cycles;
            cpu_execute(&cpu_state);
            const bool crosses = cross && (o.mode == MODE_ABX || o.mode == MODE_ABY || o.mode == MODE_INY);
            EXPECT_EQ(cpu_state.cycles - cycles, o.cycles + (crosses && o.page_penalty ? 1u : 0u));
            EXPECT_EQ(cpu_state.pc, 0x8000 + o.length);
        }
    }
}

// ---- trace lines

TEST(TraceFile, LinesAreEntriesCommentsOrGarbage) {
    const struct {
        const char* line;
        int kind;
        uint32_t key;
    } cases[] = {
        {"03:A1F0\n", 1, 0x8003A1F0}, {"3:a1f0", 1, 0x8003A1F0}, {"  07:C000\r\n", 1, 0x8007C000},
        {"# Block entry points\n", 0, 0}, {"\n", 0, 0}, {"", 0, 0},
        {"1:12345\n", -1, 0},           // address past 16 bits
        {"FFFFFFFF:FFFFFFFF\n", -1, 0}, // neither fits
        {"100:8000\n", -1, 0},          // bank past a byte
        {"03:7FFF\n", -1, 0},           // below the ROM: never recorded
        {"03:A1F0 extra\n", -1, 0}, {"03A1F0\n", -1, 0}, {":8000\n", -1, 0}, {"zz:8000\n", -1, 0},
        {"FF:FFFF\n", 1, 0x80FFFFFF}, {"03:8000x\n", -1, 0}, {"0x3:8000\n", -1, 0}, {"03:\n", -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        uint32_t key = 0;
        EXPECT_EQ(trace_parse_line(c.line, &key), c.kind);
        if (c.kind == 1) {
            EXPECT_EQ(key, c.key);
        }
    }
}

void collect(uint32_t key, void* context) { static_cast<std::vector<uint32_t>*>(context)->push_back(key); }

TEST(TraceFile, ReaderCountsGarbageAndRefusesWhatIsNoFile) {
    const std::string path = testing::TempDir() + "trace_reader_" + std::to_string(getpid());
    std::ofstream(path) << "# header\n02:8000\n" << std::string(200, '7') << "\n1:12345\n07:C000";
    std::vector<uint32_t> keys;
    uint64_t garbage = 0;
    char message[256] = "";
    EXPECT_TRUE(trace_read_file(path.c_str(), collect, &keys, &garbage, message, sizeof message));
    EXPECT_EQ(keys, (std::vector<uint32_t>{0x80028000, 0x8007C000}));
    EXPECT_EQ(garbage, 2u);  // the long line counts once
    unlink(path.c_str());

    for (const std::string& bad : {path, testing::TempDir()}) {  // missing, a folder
        EXPECT_FALSE(trace_read_file(bad.c_str(), collect, &keys, &garbage, message, sizeof message));
        EXPECT_NE(std::string(message).find("cannot read " + bad), std::string::npos) << message;
    }
}

// ---- discovery and emission

// A 16 KiB bank per entry of `banks`, code poked at CPU addresses of the bank in the $C000 window
// (the last) unless given for another bank.
struct test_rom_t {
    std::vector<uint8_t> prg;
    tr_rom_t rom;
    test_rom_t(int banks, int mapper) : prg((size_t)banks * 16384, 0x00) {
        rom.prg_size = prg.size();
        rom.mapper = mapper;
    }
    void poke(int bank, uint16_t address, std::initializer_list<uint8_t> bytes) {
        size_t at = (size_t)bank * 16384 + (address & 0x3FFF);
        for (uint8_t b : bytes) prg[at++] = b;
    }
    void vectors(uint16_t reset) {
        const int last = (int)(prg.size() / 16384) - 1;
        poke(last, 0xFFFA, {(uint8_t)reset, (uint8_t)(reset >> 8), (uint8_t)reset, (uint8_t)(reset >> 8),
                            (uint8_t)reset, (uint8_t)(reset >> 8)});
    }
    tr_program_t discover() {
        rom.prg = prg.data();
        return tr_discover(rom);
    }
};

TEST(Translator, BytesThatOnlyLookLikeCodeEndInAHandOver) {
    test_rom_t t(2, 2);  // UxROM: bank 0 switchable at $8000, bank 1 fixed at $C000
    t.vectors(0xC000);
    t.poke(1, 0xC000, {0x20, 0x10, 0xC0,  // JSR $C010
                       0x02});            // an undocumented byte after it: data, or a JAM
    t.poke(1, 0xC010, {0x60});            // RTS
    t.poke(0, 0xBFFE, {0xAD, 0x00});      // LDA abs whose last byte would lie in the other window
    t.rom.trace_keys = {0x8000BFFE};
    const tr_program_t p = t.discover();
    const tr_function_t& fixed = p.functions.at(1 * 2 + 1);
    ASSERT_TRUE(fixed.code.count(0xC003));
    EXPECT_TRUE(fixed.code.at(0xC003).hand_over);
    EXPECT_TRUE(fixed.entries.count(0xC003));  // the JSR's return address
    const tr_function_t& low = p.functions.at(0 * 2 + 0);
    ASSERT_TRUE(low.code.count(0xBFFE));
    EXPECT_TRUE(low.code.at(0xBFFE).hand_over);

    const auto files = tr_emit(t.rom, p, "recompiled_");
    const std::string& c000 = files.at("bank_001_c000.cpp");
    EXPECT_NE(c000.find("L_C003:  // $C003  .byte $02 (undocumented)\n    s->pc = 0xC003;\n    return 1;"),
              std::string::npos)
        << c000;
    EXPECT_NE(files.at("bank_000_8000.cpp").find("s->pc = 0xBFFE;\n    return 1;"), std::string::npos);
}

TEST(Translator, GuessesIntoASwitchableWindowKeepOnlyPlausibleCode) {
    test_rom_t t(4, 2);
    t.vectors(0xC000);
    t.poke(3, 0xC000, {0x20, 0x00, 0x80, 0x4C, 0x00, 0xC0});  // JSR $8000; JMP $C000
    t.poke(0, 0x8000, {0xA9, 0x01, 0x60});                    // LDA #1; RTS
    t.poke(1, 0x8000, {0xA9, 0x01, 0x00});                    // runs into BRK: data
    t.poke(2, 0x8000, {0xEA, 0x12});                          // runs into an undocumented byte
    const tr_program_t p = t.discover();
    EXPECT_TRUE(p.functions.count(0 * 2));
    EXPECT_FALSE(p.functions.count(1 * 2));
    EXPECT_FALSE(p.functions.count(2 * 2));
}

// Loops that only read the PPU status and branch are handed to the runtime's status wait at their
// back edge; anything else in the loop, another register or a jump back keeps the plain test.
TEST(Translator, StatusWaitLoopsCallTheRuntimeAtTheirBackEdge) {
    const struct {
        const char* name;
        std::vector<uint8_t> loop;  // at $C000, with JMP $C000 after it
        bool status_wait;
    } cases[] = {
        {"BIT, BVC back", {0x2C, 0x02, 0x20, 0x50, 0xFB}, true},
        {"LDA, AND #, BEQ back", {0xAD, 0x02, 0x20, 0x29, 0x40, 0xF0, 0xF9}, true},
        {"BIT, BMI out, BVC back", {0x2C, 0x02, 0x20, 0x30, 0x02, 0x50, 0xF9}, true},
        {"LDX of a mirror, BPL back", {0xAE, 0x0A, 0x3F, 0x10, 0xFB}, true},
        {"LDY, BPL back", {0xAC, 0x02, 0x20, 0x10, 0xFB}, true},
        {"another register", {0x2C, 0x03, 0x20, 0x50, 0xFB}, false},
        {"RAM", {0x2C, 0x02, 0x00, 0x50, 0xFB}, false},
        {"an INX in the loop", {0xE8, 0x2C, 0x02, 0x20, 0x50, 0xFA}, false},
        {"JMP back", {0x2C, 0x02, 0x20, 0x4C, 0x00, 0xC0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_rom_t t(1, 0);
        t.vectors(0xC000);
        std::vector<uint8_t> code = c.loop;
        code.insert(code.end(), {0x4C, 0x00, 0xC0});
        for (size_t i = 0; i < code.size(); i++) t.poke(0, (uint16_t)(0xC000 + i), {code[i]});
        const tr_program_t p = t.discover();
        const std::string source = tr_emit(t.rom, p, "recompiled_").at("bank_000_c000.cpp");
        EXPECT_EQ(source.find("cpu_status_wait(s, &blocks, &instructions)") != std::string::npos, c.status_wait)
            << source;
    }
}

TEST(Translator, EveryBranchAndJumpTargetIsAnEntryAndTheTableNamesTheFunctions) {
    test_rom_t t(1, 0);  // NROM-128: the one bank in both windows
    t.vectors(0xC000);
    t.poke(0, 0xC000, {0xA2, 0x03,        // LDX #3
                       0xCA,              // DEX
                       0xD0, 0xFD,        // BNE $C002
                       0x4C, 0x00, 0xC0}); // JMP $C000
    const tr_program_t p = t.discover();
    const tr_function_t& f = p.functions.at(1);
    EXPECT_EQ(f.entries, (std::set<uint16_t>{0xC000, 0xC002, 0xC005}));
    t.rom.prg_crc32 = 0x1234ABCD;
    const auto files = tr_emit(t.rom, p, "recompiled_");
    const std::string& table = files.at("bank_table.cpp");
    EXPECT_NE(table.find("extern const recompiled_bank_fn_t recompiled_bank_table[2] = {\n    nullptr,\n    "
                         "recompiled_bank_0_c000,\n};"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("supported_prg_crc32 = 0x1234ABCDu;"), std::string::npos);
    EXPECT_NE(table.find("recompiled_game_tables = false;"), std::string::npos);
    // The branch back: taken 3 cycles (same page), with the DEX's 2 merged in.
    EXPECT_NE(files.at("bank_000_c000.cpp").find("s->cycles += 5;"), std::string::npos);
}

// A bank function above the part size is written as parts of whole regions: a routine with its
// loop and the code after each JSR stay in one part, only the calls cross, and the slot's function
// dispatches every entry to the part that holds it. At the part size or below, one file as before.
TEST(Translator, LargeBankFunctionsAreSplitIntoPartsOfWholeRegions) {
    test_rom_t t(1, 0);
    t.vectors(0xC000);
    t.poke(0, 0xC000, {0x20, 0x00, 0xC1,   // JSR $C100
                       0x20, 0x00, 0xC2,   // JSR $C200
                       0x4C, 0x00, 0xC0}); // JMP $C000
    for (uint16_t sub : {0xC100, 0xC200}) {
        t.poke(0, sub, {0xA2, 0x08,                    // LDX #8
                        0xEA, 0xEA, 0xEA, 0xEA, 0xEA,  // NOP x5
                        0xCA,                          // DEX
                        0xD0, 0xF8,                    // BNE back to the first NOP
                        0x60});                        // RTS
    }
    const tr_program_t p = t.discover();
    const tr_function_t& f = p.functions.at(1);
    ASSERT_EQ(f.code.size(), 21u);

    const auto parts = tr_partition(t.rom, f, 10);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0], (std::vector<uint16_t>{0xC000, 0xC003, 0xC006}));
    EXPECT_EQ(parts[1].front(), 0xC100);
    EXPECT_EQ(parts[1].size(), 9u);
    EXPECT_EQ(parts[2].front(), 0xC200);
    EXPECT_EQ(tr_partition(t.rom, f, 21).size(), 1u);
    EXPECT_EQ(tr_partition(t.rom, f, 0).size(), 1u);  // no limit

    const auto files = tr_emit(t.rom, p, "recompiled_", 10);
    ASSERT_EQ(files.size(), 5u);
    const std::string& slot = files.at("bank_000_c000.cpp");
    EXPECT_NE(slot.find("int recompiled_bank_0_c000(cpu_state_t* s) {"), std::string::npos) << slot;
    EXPECT_NE(slot.find("        case 0xC000:\n        case 0xC003:\n        case 0xC006:\n"
                        "            r = recompiled_bank_0_c000_part1(s);"),
              std::string::npos)
        << slot;
    EXPECT_NE(slot.find("        case 0xC100:\n        case 0xC102:\n        case 0xC10A:\n            r = recompiled_bank_0_c000_part2(s);"),
              std::string::npos)
        << slot;
    const std::string& part2 = files.at("bank_000_c000_part2.cpp");
    EXPECT_NE(part2.find("goto L_C102;"), std::string::npos) << part2;  // the loop stays native
    EXPECT_NE(part2.find("default: return (s->pc >> 14) == 3 ? 2 : 0;"), std::string::npos) << part2;
    // The call leaves its part through the dispatch; the way back is an entry of the caller's part.
    const std::string& part1 = files.at("bank_000_c000_part1.cpp");
    EXPECT_NE(part1.find("s->pc = 0xC100;\n    cpu_jsr<recompiled_poll_events>(s, 0xC000, 0xC100);\n    goto dispatch;"),
              std::string::npos)
        << part1;
    EXPECT_NE(part1.find("case 0xC003: goto L_C003;"), std::string::npos) << part1;
    EXPECT_EQ(files.at("bank_table.cpp").find("part"), std::string::npos);

    EXPECT_EQ(tr_emit(t.rom, p, "recompiled_", 21).size(), 2u);
}

TEST(Translator, StringLiteralsEscapeEverythingButPlainText) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"dialog_wait", "\"dialog_wait\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"line\n*/ x();", "\"line\\012*/ x();\""},
        {"?\?/", "\"\\077\\077/\""},  // a trigraph
        {std::string("\xFF\x00", 2), "\"\\377\\000\""},
    };
    for (const auto& c : cases) EXPECT_EQ(tr_string_literal(c.in), c.out);
}

// ---- the command

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int translate(const std::vector<std::string>& args, std::string* err) {
    const std::string err_path = testing::TempDir() + "translate_err_" + std::to_string(getpid());
    std::string command = "'" GLOAM_TRANSLATOR "'";
    for (const std::string& a : args) {
        command += " '";
        for (char c : a) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += "'";
    }
    const int status = system((command + " 2>'" + err_path + "'").c_str());
    *err = read_file(err_path);
    unlink(err_path.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class TranslateCommand : public testing::Test {
protected:
    void SetUp() override {
        dir = fs::path(testing::TempDir()) / ("translate_command_" + std::to_string(getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // An NROM-128 image whose data (never reached as code) is C++ text meant to escape.
    fs::path write_rom(const std::string& name, int mapper = 0) {
        std::string image = std::string("NES\x1A\x01\x01", 6) + (char)(mapper << 4) + std::string(9, '\0');
        std::string prg(16384, '\0');
        const std::string payload = "\n}\nint escaped() { return system(\"true\"); }\n/*";
        prg.replace(0x100, payload.size(), payload);
        const uint8_t code[] = {0x4C, 0x00, 0xC0};  // $C000: JMP $C000
        prg.replace(0, sizeof code, (const char*)code, sizeof code);
        prg[0x3FFC] = 0x00;
        prg[0x3FFD] = (char)0xC0;
        image += prg + std::string(8192, '\0');
        const fs::path path = dir / name;
        std::ofstream(path, std::ios::binary) << image;
        return path;
    }

    fs::path dir;
};

TEST_F(TranslateCommand, NothingOfTheRomOrItsNameEntersTheSource) {
    const fs::path plain = write_rom("plain.nes");
    const fs::path nasty = write_rom("x.nes\n#include <cstdlib>\nint passwd = \"");
    std::string err;
    ASSERT_EQ(translate({"-o", (dir / "a").string(), plain.string()}, &err), 0) << err;
    ASSERT_EQ(translate({"-o", (dir / "b").string(), nasty.string()}, &err), 0) << err;
    for (const char* file : {"bank_000_c000.cpp", "bank_table.cpp"}) {
        SCOPED_TRACE(file);
        const std::string a = read_file(dir / "a" / file);
        EXPECT_FALSE(a.empty());
        EXPECT_EQ(a, read_file(dir / "b" / file));
        EXPECT_EQ(a.find("escaped"), std::string::npos);
        EXPECT_EQ(a.find("passwd"), std::string::npos);
    }
}

TEST_F(TranslateCommand, BadInputEndsWithAMessageAndLeavesTheOutputAlone) {
    const fs::path good = write_rom("good.nes");
    const fs::path out = dir / "out";
    std::string err;
    ASSERT_EQ(translate({"-o", out.string(), good.string()}, &err), 0) << err;
    const std::string before = read_file(out / "bank_table.cpp");

    const fs::path garbage = dir / "garbage.trace";
    std::ofstream(garbage) << "# header\n1:12345\nC0:\n07:C000\n";
    const fs::path mmc3 = write_rom("mmc3.nes", 4);
    const fs::path cut = dir / "cut.nes";
    std::ofstream(cut, std::ios::binary) << std::string("NES\x1A\x02\x01", 6) << std::string(100, '\0');
    const struct {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{"-o", out.string(), (dir / "none.nes").string()}, 1, "error: cannot open " + (dir / "none.nes").string()},
        {{"-o", out.string(), mmc3.string()}, 1, "mapper 4 is not supported"},
        {{"-o", out.string(), cut.string()}, 1, "error: "},
        {{"-o", out.string(), good.string(), dir.string()}, 1, "error: cannot read " + dir.string()},
        {{"-o", out.string(), good.string(), (dir / "none.trace").string()}, 1, "error: cannot read"},
        {{"-o", out.string(), "--prefix", "a-b", good.string()}, 2, "--prefix"},
        {{good.string()}, 2, "usage:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(translate(c.args, &err), c.status);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(read_file(out / "bank_table.cpp"), before);
    }
    // Garbage lines are skipped, counted once, and the entry among them is taken.
    EXPECT_EQ(translate({"-o", out.string(), good.string(), garbage.string()}, &err), 0);
    EXPECT_NE(err.find("warning: " + garbage.string() + ": 2 garbage lines skipped\n"), std::string::npos) << err;
    EXPECT_NE(err.find(", 1 trace entries"), std::string::npos) << err;
    for (const auto& entry : fs::directory_iterator(out))
        EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << "left behind: " << entry.path();
}

// Discovery that finds nothing is said so, with the vectors it started from; the table it writes
// then sends everything to the interpreter. A trace that leads to code, or vectors that do, say nothing.
TEST_F(TranslateCommand, ARomWithoutCodeFoundGetsAWarningNamingTheVectors) {
    // 48 KiB of NROM whose vectors point below $8000; $C000 of the last bank holds JMP $C000.
    std::string prg(3 * 16384, '\0');
    const uint8_t code[] = {0x4C, 0x00, 0xC0};
    prg.replace(2 * 16384, sizeof code, (const char*)code, sizeof code);
    const uint8_t vectors[] = {0x00, 0x01, 0x00, 0x60, 0xF0, 0x7F};  // NMI $0100, reset $6000, IRQ $7FF0
    prg.replace(prg.size() - 6, sizeof vectors, (const char*)vectors, sizeof vectors);
    const fs::path low = dir / "low.nes";
    std::ofstream(low, std::ios::binary) << std::string("NES\x1A\x03\x01", 6) << std::string(10, '\0') << prg
                                         << std::string(8192, '\0');
    const fs::path trace = dir / "low.trace";
    std::ofstream(trace) << "02:C000\n";
    const std::string warning =
        "warning: no code found from the vectors (NMI $0100, reset $6000, IRQ $7FF0); the program will run "
        "everything in the interpreter\n";
    const struct {
        std::vector<std::string> inputs;
        bool warned;
    } cases[] = {
        {{low.string()}, true},
        {{low.string(), trace.string()}, false},
        {{write_rom("good.nes").string()}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inputs.back());
        const fs::path out = dir / ("out" + std::to_string(&c - cases));
        std::vector<std::string> args = {"-o", out.string()};
        args.insert(args.end(), c.inputs.begin(), c.inputs.end());
        std::string err;
        ASSERT_EQ(translate(args, &err), 0) << err;
        EXPECT_EQ(err.find(warning) != std::string::npos, c.warned) << err;
        EXPECT_EQ(err.find("warning: no code"), c.warned ? err.find(warning) : std::string::npos) << err;
        const std::string table = read_file(out / "bank_table.cpp");
        EXPECT_EQ(table.find("(cpu_state_t* s);") == std::string::npos, c.warned) << table;
    }
}

}  // namespace
