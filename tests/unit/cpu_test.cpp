// The interpreter: costs, addressing wrap-arounds, control transfers, interrupts at block ends and
// unofficial opcodes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpu_support.h"
#include "runtime/interpreter.h"
#include "runtime/opcodes.h"

namespace {

// Every test begins from cpu_test_machine's defaults: PRG filled with NOP ($EA), reset vector
// $8000, and a deadline at the largest value. Nothing polls for events unless a test lowers that
// deadline.
class Cpu : public testing::Test {
protected:
    void SetUp() override { cpu_test_machine(); }

    // Runs the instruction at `at`; returns its cost.
    uint64_t run_at(uint16_t at, int* ended = nullptr) {
        cpu_state.pc = at;
        uint64_t before = cpu_state.cycles;
        // Makes one cpu_execute call and stores its return in `ended`; the tests below expect 1
        // after branches, jumps, BRK, RTI and unofficial opcodes. The cost is the change in cycles
        // across the call, so an interrupt entered at the block end is counted too (the NMI test
        // expects 3 + 7).
        int r = cpu_execute(&cpu_state);
        if (ended) *ended = r;
        return cpu_state.cycles - before;
    }
};

// One instruction placed at $8000, with its X, Y, the $10/$11 pointer and the cycle count it must
// be charged.
struct cost_case {
    const char* what;
    std::vector<uint8_t> code;
    uint8_t x, y;
    uint16_t pointer;  // stored at $10/$11 for the (zp),Y and (zp,X) forms
    uint64_t cycles;
};

TEST_F(Cpu, InstructionCostsFollowThePageCrossingRules) {
    // Indexed reads add a cycle only when base + index leaves the base's page: $12FF + X=1 gives
    // $1300, so 4 + 1 = 5. Stores and read-modify-writes are charged the same with or without a
    // crossing (STA abs,X 5, INC abs,X 7). LDA ($0E,X) with X=2 reads its pointer from $10.
    const cost_case cases[] = {
        {"LDA $12FF,X crossing", {0xBD, 0xFF, 0x12}, 1, 0, 0, 5},
        {"LDA $1200,X same page", {0xBD, 0x00, 0x12}, 1, 0, 0, 4},
        {"LDA $12FF,Y crossing", {0xB9, 0xFF, 0x12}, 0, 1, 0, 5},
        {"LDX $12FF,Y crossing", {0xBE, 0xFF, 0x12}, 0, 1, 0, 5},
        {"LDY $12FF,X crossing", {0xBC, 0xFF, 0x12}, 1, 0, 0, 5},
        {"CMP $12FF,X crossing", {0xDD, 0xFF, 0x12}, 1, 0, 0, 5},
        {"SBC $12F0,Y same page", {0xF9, 0xF0, 0x12}, 0, 0x0F, 0, 4},
        {"ORA ($10),Y crossing", {0x11, 0x10}, 0, 1, 0x12FF, 6},
        {"ORA ($10),Y same page", {0x11, 0x10}, 0, 1, 0x1200, 5},
        {"LDA ($10,X)", {0xA1, 0x0E}, 2, 0, 0x1200, 6},
        {"STA $12FF,X crossing", {0x9D, 0xFF, 0x12}, 1, 0, 0, 5},
        {"STA $1200,X same page", {0x9D, 0x00, 0x12}, 1, 0, 0, 5},
        {"STA $1200,Y", {0x99, 0x00, 0x12}, 0, 1, 0, 5},
        {"STA ($10),Y same page", {0x91, 0x10}, 0, 1, 0x1200, 6},
        {"INC $12FF,X crossing", {0xFE, 0xFF, 0x12}, 1, 0, 0, 7},
        {"INC $1200,X same page", {0xFE, 0x00, 0x12}, 1, 0, 0, 7},
        {"ASL $10", {0x06, 0x10}, 0, 0, 0, 5},
        {"ROR $10,X", {0x76, 0x10}, 1, 0, 0, 6},
        {"DEC $1200", {0xCE, 0x00, 0x12}, 0, 0, 0, 6},
        {"LDA $10,X", {0xB5, 0x10}, 1, 0, 0, 4},
        {"LDA #$10", {0xA9, 0x10}, 0, 0, 0, 2},
        {"BIT $10", {0x24, 0x10}, 0, 0, 0, 3},
        {"LSR A", {0x4A}, 0, 0, 0, 2},
        {"PHA", {0x48}, 0, 0, 0, 3},
        {"PHP", {0x08}, 0, 0, 0, 3},
        {"PLA", {0x68}, 0, 0, 0, 4},
        {"PLP", {0x28}, 0, 0, 0, 4},
        {"JMP abs", {0x4C, 0x00, 0x90}, 0, 0, 0, 3},
        {"JMP (ind)", {0x6C, 0x00, 0x12}, 0, 0, 0, 5},
        {"JSR", {0x20, 0x00, 0x90}, 0, 0, 0, 6},
        {"RTS", {0x60}, 0, 0, 0, 6},
        {"RTI", {0x40}, 0, 0, 0, 6},
        {"BRK", {0x00}, 0, 0, 0, 7},
    };
    for (const cost_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset per case, because SetUp runs once per test and each case must start from fresh
        // memory and registers.
        cpu_test_machine();
        for (size_t i = 0; i < c.code.size(); i++) poke((uint16_t)(0x8000 + i), {c.code[i]});
        // Written low byte first for every case; cases with no pointer write $0000.
        poke(0x10, {(uint8_t)c.pointer, (uint8_t)(c.pointer >> 8)});
        cpu_state.x = c.x;
        cpu_state.y = c.y;
        EXPECT_EQ(run_at(0x8000), c.cycles);
    }
}

struct branch_case {
    uint16_t at;
    uint8_t opcode;
    int8_t offset;
    bool taken;
    uint64_t cycles;
    uint16_t pc;
};

// A branch not taken costs 2 and a taken one 3. It costs 4 when the target lies in a different
// page from the instruction after the branch: at $80FD that instruction is $80FF, and $80FF + 2 =
// $8101 crosses. At $80FE with offset 0, the branch spans two pages, but the next instruction and
// the target are both $8100, so 3. At $FFFE the next address wraps to $0000, and + 1 gives $0001.
TEST_F(Cpu, BranchesCostTwoThreeOrFourAndAlwaysEndTheBlock) {
    const branch_case cases[] = {
        {0x80FD, 0xD0, 2, true, 4, 0x8101},    // next $80FF, target in the next page
        {0x8010, 0xD0, 2, true, 3, 0x8014},
        {0x8010, 0xD0, 2, false, 2, 0x8012},
        {0x8100, 0xD0, -4, true, 4, 0x80FE},   // backwards into the previous page
        {0x8100, 0xD0, -2, true, 3, 0x8100},   // back onto itself, same page as $8102
        {0x80FE, 0xD0, 0, true, 3, 0x8100},    // the branch crosses, the target does not
        {0xFFFE, 0xD0, 1, true, 3, 0x0001},    // 16-bit wrap
    };
    for (const branch_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "branch at " << std::hex << c.at << " offset " << std::dec << (int)c.offset);
        cpu_test_machine();
        poke(c.at, {c.opcode, (uint8_t)c.offset});
        // BNE ($D0) branches when z == 0.
        cpu_state.z = c.taken ? 0 : 1;
        int ended = 0;
        EXPECT_EQ(run_at(c.at, &ended), c.cycles);
        EXPECT_EQ(cpu_state.pc, c.pc);
        // Whether the branch is taken or not, it ends the block.
        EXPECT_EQ(ended, 1);
    }
}

// Each row holds the opcode, the flag it reads as a member pointer, and the value that makes it
// branch.
TEST_F(Cpu, EachBranchTestsItsOwnFlag) {
    struct {
        uint8_t opcode;
        uint8_t cpu_state_t::*flag;
        uint8_t when;
    } const branches[] = {
        {0x10, &cpu_state_t::n, 0}, {0x30, &cpu_state_t::n, 1}, {0x50, &cpu_state_t::v, 0},
        {0x70, &cpu_state_t::v, 1}, {0x90, &cpu_state_t::c, 0}, {0xB0, &cpu_state_t::c, 1},
        {0xD0, &cpu_state_t::z, 0}, {0xF0, &cpu_state_t::z, 1},
    };
    for (const auto& b : branches) {
        for (uint8_t value = 0; value < 2; value++) {
            cpu_test_machine();
            poke(0x8000, {b.opcode, 0x10});
            // All four flags first get the opposite of value. A branch that read any flag but its
            // own would then not see value and would go the other way.
            cpu_state.n = cpu_state.v = cpu_state.c = cpu_state.z = (uint8_t)!value;
            cpu_state.*b.flag = value;
            run_at(0x8000);
            // The offset $10 counts from the next instruction, so a taken branch lands at $8002 +
            // $10 = $8012.
            EXPECT_EQ(cpu_state.pc, value == b.when ? 0x8012 : 0x8002) << "opcode " << std::hex << (int)b.opcode;
        }
    }
}

// Work RAM mirrors every $800, so $10FF, $1000 and $1100 are cpu_ram[$0FF], [$000] and [$100]. JMP
// ($10FF) takes its low byte from $10FF and its high byte from $1000, not from $1100.
TEST_F(Cpu, IndirectJumpTakesTheHighByteFromTheSamePage) {
    cpu_ram[0x0FF] = 0x34;  // $10FF
    cpu_ram[0x000] = 0x12;  // $1000: the high byte
    cpu_ram[0x100] = 0x56;  // $1100: not used
    poke(0x8000, {0x6C, 0xFF, 0x10});
    run_at(0x8000);
    EXPECT_EQ(cpu_state.pc, 0x1234);

    // The same through a pointer in ROM.
    poke(0x90FF, {0x78});
    // For the pointer at $90FF, the high byte comes from $9000.
    poke(0x9000, {0x9A});
    poke(0x8000, {0x6C, 0xFF, 0x90});
    run_at(0x8000);
    EXPECT_EQ(cpu_state.pc, 0x9A78);
}

TEST_F(Cpu, ZeroPageAddressingWrapsInsideZeroPage) {
    struct {
        const char* what;
        std::vector<uint8_t> code;
        uint8_t x, y;
        uint16_t data_at;
    } const cases[] = {
        {"LDA $FF,X", {0xB5, 0xFF}, 2, 0, 0x0001},
        {"LDX $FF,Y", {0xB6, 0xFF}, 0, 2, 0x0001},
        {"LDA ($FF,X) pointer high byte from $00", {0xA1, 0xFE}, 1, 0, 0x0345},
        {"LDA ($FF),Y pointer high byte from $00", {0xB1, 0xFF}, 0, 1, 0x0346},
        {"LDA $FFFF,X wraps to $0000", {0xBD, 0xFF, 0xFF}, 1, 0, 0x0000},
    };
    // Every case has pointer $0345 at $FF/$00. $FF + X=2 gives $01. ($FE,X) with X=1 reads the
    // pointer from $FF and its high byte from $00. ($FF),Y adds Y=1 to $0345. $FFFF + 1 wraps the
    // full 16-bit address to $0000.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cpu_test_machine();
        cpu_ram[0xFF] = 0x45;  // pointer low byte at $FF
        cpu_ram[0x00] = 0x03;  // and its high byte at $00
        // Each data_at is below $800, so it indexes cpu_ram directly.
        cpu_ram[c.data_at] = 0x99;
        for (size_t i = 0; i < c.code.size(); i++) poke((uint16_t)(0x8000 + i), {c.code[i]});
        cpu_state.x = c.x;
        cpu_state.y = c.y;
        run_at(0x8000);
        // Only LDX ($B6) loads X; the other cases load A.
        EXPECT_EQ(c.code[0] == 0xB6 ? cpu_state.x : cpu_state.a, 0x99);
    }
}

TEST_F(Cpu, BrkPushesBreakBitsAndRtiDropsThem) {
    test_prg[0x7FFE] = 0x00;  // IRQ/BRK vector $9000
    test_prg[0x7FFF] = 0x90;
    poke(0x8123, {0x00});
    poke(0x9000, {0x40});
    cpu_state.c = 1;
    cpu_state.v = 1;
    cpu_state.i = 0;
    cpu_state.d = 1;
    int ended = 0;
    run_at(0x8123, &ended);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(cpu_state.pc, 0x9000);
    EXPECT_EQ(cpu_state.i, 1);
    // Three pushes from $FD leave $FA.
    EXPECT_EQ(cpu_state.s, 0xFA);
    EXPECT_EQ(cpu_ram[0x1FD], 0x81);  // return address $8125, high byte first
    EXPECT_EQ(cpu_ram[0x1FC], 0x25);
    EXPECT_EQ(cpu_ram[0x1FB], 0x01 | 0x08 | 0x30 | 0x40);

    run_at(0x9000, &ended);  // RTI
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(cpu_state.pc, 0x8125);
    EXPECT_EQ(cpu_state.s, 0xFD);
    EXPECT_EQ(cpu_pack_flags(&cpu_state), 0x01 | 0x08 | 0x20 | 0x40);
    EXPECT_EQ(cpu_state.i, 0);

    // Every bit set in the pulled byte: all six flags, bits 4 and 5 go nowhere.
    cpu_state.s = 0xFA;
    // With s back at $FA, RTI pulls $FF from $1FB. Packing gives $EF: every bit but bit 4.
    cpu_ram[0x1FB] = 0xFF;
    run_at(0x9000);
    EXPECT_EQ(cpu_pack_flags(&cpu_state), 0xEF);
}

TEST_F(Cpu, StackWrapsInsidePageOne) {
    // RTS with s = $FF pulls from $0100 and $0101.
    cpu_state.s = 0xFF;
    // RTS increments s before each pull. $FF wraps to $00 for the low byte at $0100, then becomes
    // $01 for the high byte at $0101. It returns to the pulled $1233 plus 1.
    cpu_ram[0x100] = 0x33;
    cpu_ram[0x101] = 0x12;
    poke(0x8000, {0x60});
    run_at(0x8000);
    EXPECT_EQ(cpu_state.pc, 0x1234);
    EXPECT_EQ(cpu_state.s, 0x01);

    // JSR with s = $00 pushes to $0100, then $01FF.
    cpu_state.s = 0x00;
    // JSR pushes the address of its own last byte, $8002. The high byte $80 goes to $0100, s wraps
    // to $FF, and the low byte $02 goes to $01FF.
    poke(0x8000, {0x20, 0x00, 0x90});
    run_at(0x8000);
    EXPECT_EQ(cpu_ram[0x100], 0x80);
    EXPECT_EQ(cpu_ram[0x1FF], 0x02);
    EXPECT_EQ(cpu_state.s, 0xFE);
    EXPECT_EQ(cpu_state.pc, 0x9000);
}

// Each case runs with D clear and with D set, and expects the same binary result both times. $50 +
// $50 = $A0 leaves the signed range, so v = 1. SBC treats carry as not-borrow: $10 - $01 with c =
// 0 gives $0E, and $50 - $B0 with c = 1 gives $A0 with c = 0 and v = 1.
TEST_F(Cpu, AdditionIgnoresDecimalMode) {
    struct {
        uint8_t opcode, a, m, c_in;
        uint8_t result, c, v, n, z;
    } const cases[] = {
        {0x69, 0x09, 0x01, 0, 0x0A, 0, 0, 0, 0},  // not 0x10 as in BCD
        {0x69, 0x50, 0x50, 0, 0xA0, 0, 1, 1, 0},
        {0x69, 0xFF, 0x01, 0, 0x00, 1, 0, 0, 1},
        {0x69, 0x80, 0xFF, 1, 0x80, 1, 0, 1, 0},
        {0xE9, 0x50, 0xB0, 1, 0xA0, 0, 1, 1, 0},
        {0xE9, 0x10, 0x01, 0, 0x0E, 1, 0, 0, 0},  // borrow in
        {0xE9, 0x00, 0x01, 1, 0xFF, 0, 0, 1, 0},
    };
    for (const auto& c : cases) {
        for (uint8_t d = 0; d < 2; d++) {
            SCOPED_TRACE(testing::Message() << std::hex << "op " << (int)c.opcode << " a " << (int)c.a << " m "
                                            << (int)c.m << " d " << (int)d);
            cpu_test_machine();
            poke(0x8000, {c.opcode, c.m});
            cpu_state.a = c.a;
            cpu_state.c = c.c_in;
            cpu_state.d = d;
            run_at(0x8000);
            EXPECT_EQ(cpu_state.a, c.result);
            EXPECT_EQ(cpu_state.c, c.c);
            EXPECT_EQ(cpu_state.v, c.v);
            EXPECT_EQ(cpu_state.n, c.n);
            EXPECT_EQ(cpu_state.z, c.z);
            // The instruction leaves D as it was set.
            EXPECT_EQ(cpu_state.d, d);
        }
    }
}

TEST_F(Cpu, ReadModifyWriteAboveRamWritesTheOldValueThenTheNew) {
    // LSR $4016 with the strobe on: reads $41 (A held), writes $41 (strobe stays on, the shift
    // registers reload), then $20 (strobe off). A single write of $20 would reload nothing.
    pad_bytes[0] = 0x81;
    pad_ports.pad_strobe = 1;
    pad_ports.pad_shift[0] = 0;
    poke(0x8000, {0x4E, 0x16, 0x40});
    run_at(0x8000);
    EXPECT_EQ(pad_ports.pad_shift[0], 0x81);
    EXPECT_EQ(pad_ports.pad_strobe, 0);
    // Shifting the $41 read right moves bit 0 into carry.
    EXPECT_EQ(cpu_state.c, 1);
    // pad_bytes is a global, so it is cleared here for the tests that follow.
    pad_bytes[0] = 0;
}

// A deadline of 0 means a poll is due at the next check. The LDA leaves it at 0. The JMP ends a
// block and polls, and that poll moves the deadline past the current cycle.
TEST_F(Cpu, DeadlineIsTestedOnlyAtBlockEnds) {
    cpu_state.deadline = 0;
    poke(0x8000, {0xA9, 0x01, 0x4C, 0x10, 0x80});  // LDA #1; JMP $8010
    run_at(0x8000);
    EXPECT_EQ(cpu_state.deadline, 0u) << "a straight-line instruction polled";
    int ended = 0;
    run_at(0x8002, &ended);
    EXPECT_EQ(ended, 1);
    EXPECT_GT(cpu_state.deadline, cpu_state.cycles) << "the block end did not poll";
}

// The NMI is taken in the same cpu_execute call as the JMP, after it: 3 cycles for the JMP plus 7
// for the entry. The pushed return address is the JMP's target, $8010, not $8003.
TEST_F(Cpu, NmiIsEnteredAtTheBlockEndWithTheNewPc) {
    test_prg[0x7FFA] = 0x00;  // NMI vector $9800
    test_prg[0x7FFB] = 0x98;
    poke(0x8000, {0x4C, 0x10, 0x80});
    cpu_state.nmi_pending = 1;
    cpu_state.deadline = 0;
    uint64_t cost = run_at(0x8000);
    EXPECT_EQ(cpu_state.pc, 0x9800);
    EXPECT_EQ(cpu_state.nmi_pending, 0);
    EXPECT_EQ(cost, 3u + 7u);
    EXPECT_EQ(cpu_ram[0x1FD], 0x80);  // the jump's target is the return address
    EXPECT_EQ(cpu_ram[0x1FC], 0x10);
}

// The cost table that game recognition compares hooks with agrees with what the interpreter
// charges, for every opcode, with operands that cross no page and branches not taken.
TEST_F(Cpu, BaseCostTableMatchesTheInterpreter) {
    for (int op = 0; op < 256; op++) {
        cpu_test_machine();
        // The operand bytes $10 $00 address zero page $10 or absolute $0010.
        poke(0x8000, {(uint8_t)op, 0x10, 0x00});
        cpu_state.s = 0xF0;  // RTS and RTI pop from a stack that does not wrap
        // Conditional branches are the opcodes whose low five bits are $10. Bits 6-7 pick the flag
        // (N, V, C, Z), and bit 5 gives the value that takes the branch. For BEQ $F0, index 3 is z
        // and bit 5 is 1, so z is set to 0.
        if ((op & 0x1F) == 0x10) {  // branch: make its flag the one that does not take it
            uint8_t* flags[4] = {&cpu_state.n, &cpu_state.v, &cpu_state.c, &cpu_state.z};
            *flags[op >> 6] = !((op >> 5) & 1);
        }
        // Unofficial opcodes report to stderr; capturing keeps those lines out of the test output.
        testing::internal::CaptureStderr();
        uint64_t cost = run_at(0x8000);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(cost, cpu_opcodes[op].cycles) << std::hex << "opcode " << op;
    }
}

TEST_F(Cpu, UnofficialOpcodesAreOneByteTwoCycleNops) {
    int unofficial = 0;
    for (int op = 0; op < 256; op++) {
        if (cpu_op_table[op] != illegal_opcode_handler) continue;
        unofficial++;
        cpu_test_machine();
        // The operand bytes $A9 (LDA #) would show up in pc or in A if the handler consumed or ran
        // them. The test expects pc one byte on and A still 0 from the reset.
        poke(0x8000, {(uint8_t)op, 0xA9, 0xA9});
        testing::internal::CaptureStderr();
        int ended = 0;
        uint64_t cost = run_at(0x8000, &ended);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(cost, 2u) << std::hex << op;
        EXPECT_EQ(cpu_state.pc, 0x8001) << std::hex << op;
        EXPECT_EQ(ended, 1) << std::hex << op;
        EXPECT_EQ(cpu_state.a, 0) << std::hex << op;
    }
    EXPECT_EQ(unofficial, 105);
    EXPECT_EQ(cpu_op_table[0xFF], illegal_opcode_handler);
}

TEST_F(Cpu, OnlyTheFirstSixteenUnofficialOpcodesAreReported) {
    // $8000 reports bank 3 and $C000 bank 5. The expected report at $C000 names bank 5, and the
    // one at $0300 names bank 3.
    cpu_test_machine(3, 5);
    cpu_illegal_opcode_count = 0;
    poke(0xC000, {0x02});
    poke(0x0300, {0x02});
    testing::internal::CaptureStderr();
    run_at(0xC000);
    run_at(0x0300);
    // The counter reaches 1 + 1 + 18 = 20 executions, though only the first 16 are printed.
    for (int i = 0; i < 18; i++) run_at(0xC000);
    std::string text = testing::internal::GetCapturedStderr();
    const std::string first = "zarov: illegal opcode $02 at $C000 (bank 5), treated as NOP\n";
    const std::string second = "zarov: illegal opcode $02 at $0300 (bank 3), treated as NOP\n";
    ASSERT_EQ(text.substr(0, first.size() + second.size()), first + second);
    size_t lines = 0;
    for (char ch : text) lines += ch == '\n';
    EXPECT_EQ(lines, 16u);
    EXPECT_EQ(cpu_illegal_opcode_count, 20u);
}

TEST_F(Cpu, EveryInstructionRunsAlikeFromRomRamAndAcrossAWindowEnd) {
    // ROM code is fetched straight from its window, other code byte by byte through the bus.
    struct outcome {
        uint8_t a, x, y, s, flags;
        uint16_t pc_moved;  // pc after minus pc before, or the target of an absolute transfer
        uint64_t cycles;
        // These are the bytes the instruction may change: $10-$11 and $0210-$0212.
        uint8_t zp[2], abs[3];
    };
    auto run_from = [](uint8_t op, uint16_t at) {
        cpu_test_machine();
        // The operands $10 $02 address zero page $10 and absolute $0210. The pointer at $10/$11 is
        // $0220.
        poke(at, {op, 0x10, 0x02});
        poke(0x10, {0x20, 0x02});
        poke(0x0210, {0x81, 0x7F, 0x03});
        cpu_state.a = 0x5C;
        cpu_state.x = 0x01;
        cpu_state.y = 0x02;
        cpu_state.c = 1;
        cpu_state.pc = at;
        cpu_execute(&cpu_state);
        // BRK, JSR, RTI, JMP, RTS and JMP (ind) reach a pc that does not depend on where they sat,
        // so they are compared by target. All other opcodes are compared by the distance moved.
        bool absolute = op == 0x00 || op == 0x20 || op == 0x40 || op == 0x4C || op == 0x60 || op == 0x6C;
        outcome o;
        memset(&o, 0, sizeof o);  // padding too, for memcmp
        o.a = cpu_state.a;
        o.x = cpu_state.x;
        o.y = cpu_state.y;
        o.s = cpu_state.s;
        o.flags = cpu_pack_flags(&cpu_state);
        o.pc_moved = (uint16_t)(absolute ? cpu_state.pc : cpu_state.pc - at);
        o.cycles = cpu_state.cycles;
        memcpy(o.zp, &cpu_ram[0x10], 2);
        memcpy(o.abs, &cpu_ram[0x210], 3);
        return o;
    };
    for (int op = 0; op < 256; op++) {
        if (cpu_op_table[op] == illegal_opcode_handler) continue;
        outcome rom = run_from((uint8_t)op, 0x8000);
        // At $0300 the code runs from work RAM through the bus. At $9FFE the operand bytes fall
        // past the first 8 KiB window, at $A000-$A001.
        for (uint16_t at : {(uint16_t)0x0300, (uint16_t)0x9FFE}) {
            outcome other = run_from((uint8_t)op, at);
            EXPECT_EQ(memcmp(&rom, &other, sizeof rom), 0) << "opcode $" << std::hex << op << " at $" << at;
        }
    }
}

TEST_F(Cpu, StoresAndLoadsReachEveryPartOfTheMap) {
    // PRG RAM through the bus, mirrored work RAM, and ROM reads through the windows.
    poke(0x8000, {0x8D, 0x34, 0x62,    // STA $6234
                  0x8E, 0x05, 0x18,    // STX $1805 -> $0005
                  0xAD, 0x00, 0xA0});  // LDA $A000
    poke(0xA000, {0x5A});
    cpu_state.a = 0x77;
    cpu_state.x = 0x66;
    run_at(0x8000);
    run_at(0x8003);
    run_at(0x8006);
    // STA $6234 lands in prg_ram at $0234. STX $1805 lands in work RAM at $1805 & $7FF = $0005.
    // LDA $A000 reads the second window.
    EXPECT_EQ(prg_ram[0x0234], 0x77);
    EXPECT_EQ(cpu_ram[0x0005], 0x66);
    EXPECT_EQ(cpu_state.a, 0x5A);
}

}  // namespace
