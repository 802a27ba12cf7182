// nestest in its automation mode: start at $C000 and compare the registers before every instruction
// with the reference log. Lines 1-5003 use documented opcodes only.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "rom_harness.h"
#include "runtime/machine.h"
#include "runtime/runtime.h"

namespace {

// One log line's registers and cycle count, in the same layout for the parsed log and the live
// CPU.
struct log_state {
    unsigned pc, a, x, y, p, sp;
    unsigned long long cycles;
};

// Reads one value right after the label; false if the label is missing or the value does not
// parse. The leading space in the labels keeps " P:" from matching inside " SP:".
bool field(const std::string& line, const char* name, const char* format, void* out) {
    size_t at = line.find(name);
    return at != std::string::npos && sscanf(line.c_str() + at + strlen(name), format, out) == 1;
}

// PC is the four hex digits that start the line, and all seven fields must parse.
bool parse_line(const std::string& line, log_state* s) {
    return sscanf(line.c_str(), "%4x", &s->pc) == 1 && field(line, " A:", "%2x", &s->a) &&
           field(line, " X:", "%2x", &s->x) && field(line, " Y:", "%2x", &s->y) && field(line, " P:", "%2x", &s->p) &&
           field(line, " SP:", "%2x", &s->sp) && field(line, " CYC:", "%llu", &s->cycles);
}

// States are compared as text, so a mismatch prints both full register sets.
std::string describe(const log_state& s) {
    char text[96];
    snprintf(text, sizeof text, "%04X A:%02X X:%02X Y:%02X P:%02X SP:%02X CYC:%llu", s.pc, s.a, s.x, s.y, s.p, s.sp,
             s.cycles);
    return text;
}

TEST(Nestest, DocumentedOpcodesMatchTheLog) {
    const std::string rom = rom_path("nestest/nestest.nes"), log_path = rom_path("nestest/nestest.log");
    SKIP_IF_MISSING(rom);
    SKIP_IF_MISSING(log_path);
    std::ifstream log(log_path);
    std::string error;
    ASSERT_TRUE(rom_load(rom, &error)) << error;

    // The log's first line expects PC $C000, so this replaces the PC that rom_load left.
    cpu_state.pc = 0xC000;
    std::string line;
    for (int number = 1; number <= 5003; number++) {
        ASSERT_TRUE(std::getline(log, line)) << "log ends before line " << number;
        log_state want;
        ASSERT_TRUE(parse_line(line, &want)) << "unreadable log line " << number << ": " << line;
        const cpu_state_t& s = cpu_state;
        // P is packed from the separate flags, and the stack pointer s fills the SP field.
        log_state got = {s.pc, s.a, s.x, s.y, cpu_pack_flags(&s), s.s, (unsigned long long)s.cycles};
        ASSERT_EQ(describe(got), describe(want)) << "first difference at log line " << number << ": " << line;
        // The check runs before each instruction, so the effect of instruction N is seen at line
        // N+1.
        cpu_execute(&cpu_state);
    }
    // Official opcode results are also summarised in RAM: $02 and $03 hold 0 when everything passed.
    EXPECT_EQ(cpu_ram[2], 0) << "nestest reports an error code";
    EXPECT_EQ(cpu_ram[3], 0) << "nestest reports an error code";
}

}  // namespace
