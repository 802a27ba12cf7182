// Markers and cheat hooks as the interpreter applies them, on a 128 KiB MMC1 fixture that has code
// at every hook address in the right bank and look-alikes in other banks (tests/fixtures/hooks.s).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cpu_support.h"
#include "runtime/hooks.h"
#include "runtime/interpreter.h"
#include "test_files.h"

namespace {

// These are indices into both cheat_values and the cheats table; STAGE_SELECT's option_values are
// read through the same index.
enum { INVINCIBLE = 0, INFINITE_LIVES = 1, INFINITE_GAS = 2, STAGE_SELECT = 3 };
// run_program steps until the program counter reaches this address.
constexpr uint16_t program_done = 0xC200;

class Hooks : public testing::Test {
protected:
    void SetUp() override {
        // Assembled at build time when ca65 is there.
        SKIP_IF_MISSING(std::string(GLOAM_FIXTURES_DIR) + "/hooks.nes");
        std::string why;
        ASSERT_TRUE(load_fixture("hooks.nes", &why)) << why;
        // Every test starts with every cheat off and no marker bits set.
        memset(cheat_values, 0, sizeof cheat_values);
        markers_hit = 0;
        // The largest value; ReturnLandsAfterTheCallersJsr sets it to 0 to see whether a step
        // raises it.
        cpu_state.deadline = ~(uint64_t)0;
    }
    void TearDown() override { memset(cheat_values, 0, sizeof cheat_values); }

    // The MMC1 in its power-on mode: `bank` at $8000, bank 7 at $C000.
    static void map_low(int bank) {
        // Control 0x0C makes the bank switchable at $8000 while $C000 stays fixed.
        mmc1_state.control = 0x0C;
        mmc1_state.prg_bank = (uint8_t)bank;
        // Writing the fields directly changes no mapping until mmc1_apply recomputes it.
        mmc1_apply();
    }
    // The other mode: bank 0 at $8000, `bank` at $C000.
    static void map_high(int bank) {
        mmc1_state.control = 0x08;
        mmc1_state.prg_bank = (uint8_t)bank;
        mmc1_apply();
    }

    static void run_program() {
        // The 100000-step bound makes a fixture that never reaches program_done fail the assertion
        // instead of hanging.
        for (int i = 0; i < 100000 && cpu_state.pc != program_done; i++) interpret_step();
        ASSERT_EQ(cpu_state.pc, program_done) << "the fixture program did not finish";
    }
};

TEST_F(Hooks, ProgramRunsUnchangedWithEveryCheatOff) {
    run_program();
    // These are the results with cheats off: 0x77 at $40 and $41, 2 at $50 and $20, 0x99 at $60.
    // All three marker bits are set.
    EXPECT_EQ(cpu_ram[0x40], 0x77);
    EXPECT_EQ(cpu_ram[0x41], 0x77);
    EXPECT_EQ(cpu_ram[0x50], 2);
    EXPECT_EQ(cpu_ram[0x20], 2);
    EXPECT_EQ(cpu_ram[0x60], 0x99);
    EXPECT_EQ(markers_hit, 0b111u);
}

TEST_F(Hooks, ProgramWithEveryCheatOn) {
    cheat_values[INVINCIBLE] = 1;
    cheat_values[INFINITE_LIVES] = 1;
    cheat_values[INFINITE_GAS] = 1;
    // Option 5 reads option_values[4], since options count from 1 (see
    // SetRamWritesTheSelectedOptionEveryTime).
    cheat_values[STAGE_SELECT] = 5;  // "Waterfront", value 4
    run_program();
    EXPECT_EQ(cpu_ram[0x40], 4) << "stage_select did not write before the instruction";
    EXPECT_EQ(cpu_ram[0x41], 0x77) << "stage_select applied in bank 3";
    // With the cheat off, $50 falls from 3 to 2, so 3 here means the decrement was skipped. The
    // same reasoning applies to $20.
    EXPECT_EQ(cpu_ram[0x50], 3) << "gas was spent";
    EXPECT_EQ(cpu_ram[0x20], 3) << "a life was lost";
    EXPECT_EQ(cpu_ram[0x60], 0) << "invincible's routine ran";
    EXPECT_EQ(markers_hit, 0b111u);
}

// Start-up switches them off for any ROM that is not the game; and on again for the game.
TEST_F(Hooks, SwitchedOffNoMarkerOrCheatActs) {
    cheat_values[INVINCIBLE] = 1;
    cheat_values[INFINITE_LIVES] = 1;
    cheat_values[INFINITE_GAS] = 1;
    cheat_values[STAGE_SELECT] = 5;
    hooks_set_active(false);
    run_program();
    // Hooks are switched back on before the checks, so a failed expectation does not leave them
    // off for later tests.
    hooks_set_active(true);
    EXPECT_EQ(markers_hit, 0u);
    EXPECT_EQ(cpu_ram[0x40], 0x77);
    EXPECT_EQ(cpu_ram[0x50], 2);
    EXPECT_EQ(cpu_ram[0x20], 2);
    EXPECT_EQ(cpu_ram[0x60], 0x99);
}

TEST_F(Hooks, TheGameIsRecognisedByTheInstructionsAtItsHookSites) {
    // The test keeps a copy, so each case can change one byte without touching the loaded
    // cartridge.
    std::vector<uint8_t> prg(cart_state.prg_data, cart_state.prg_data + cart_state.prg_size);
    EXPECT_TRUE(hooks_game_recognised(prg.data(), prg.size(), 1));
    const struct {
        const char* what;
        // An offset of (size_t)-1 means no byte is changed, for cases that differ only in size or
        // mapper.
        size_t offset;  // -1: none
        uint8_t byte;
        uint64_t size;
        int32_t mapper;
    } cases[] = {
        {"another mapper", (size_t)-1, 0, prg.size(), 2},
        {"another size", (size_t)-1, 0, prg.size() - 16384, 1},
        {"bank 4 $8000 is a 3-byte instruction", 4 * 16384, 0xAD, prg.size(), 1},         // LDA abs
        {"bank 6 $89A0 costs 3 cycles", 6 * 16384 + 0x09A0, 0x48, prg.size(), 1},        // PHA
        {"bank 7 $CB15 is undocumented", 7 * 16384 + 0x0B15, 0x02, prg.size(), 1},
        {"bank 7 $F9C2 costs 2 cycles", 7 * 16384 + 0x39C2, 0x09, prg.size(), 1},         // ORA #
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> changed = prg;
        if (c.offset != (size_t)-1) changed[c.offset] = c.byte;
        // Size and mapper are passed separately, so the "another size" case shortens the reported
        // size over unchanged data.
        EXPECT_FALSE(hooks_game_recognised(changed.data(), c.size, c.mapper));
    }
}

TEST_F(Hooks, SkipCostsSixCyclesAndTouchesNoMemory) {
    // Starts at 3, so without the cheat the skipped instruction would lower $20 to 2.
    cpu_ram[0x20] = 3;
    for (uint8_t on = 0; on < 2; on++) {
        SCOPED_TRACE(on ? "infinite_lives on" : "infinite_lives off");
        cheat_values[INFINITE_LIVES] = on;
        // $CB15 lies in bank 7, fixed at $C000 after SetUp.
        cpu_state.pc = 0xCB15;
        uint8_t ram_before[0x800], prg_ram_before[0x2000];
        memcpy(ram_before, cpu_ram, sizeof ram_before);
        memcpy(prg_ram_before, prg_ram, sizeof prg_ram_before);
        uint64_t cycles = cpu_state.cycles;
        EXPECT_EQ(interpret_step(), 0);
        // The step advances three bytes and costs six cycles whether the cheat is on or off.
        EXPECT_EQ(cpu_state.pc, 0xCB18);
        EXPECT_EQ(cpu_state.cycles - cycles, 6u);
        if (on) {
            EXPECT_EQ(memcmp(ram_before, cpu_ram, sizeof ram_before), 0);
            EXPECT_EQ(memcmp(prg_ram_before, prg_ram, sizeof prg_ram_before), 0);
        } else {
            EXPECT_EQ(cpu_ram[0x20], 2);
        }
    }
}

TEST_F(Hooks, ReturnLandsAfterTheCallersJsr) {
    // As if JSR $F9C2 at $C123 had run: return address $C125 on the stack.
    cheat_values[INVINCIBLE] = 1;
    // With S at $FB, the return address sits at $1FC (low byte $25) and $1FD (high byte $C1).
    // Popping it gives $C125, plus one is $C126, and S ends at $FD.
    cpu_ram[0x1FD] = 0xC1;
    cpu_ram[0x1FC] = 0x25;
    cpu_state.s = 0xFB;
    cpu_state.pc = 0xF9C2;
    // A deadline of 0 counts as expired, so the check below sees whether the block end polled and
    // set a new deadline.
    cpu_state.deadline = 0;
    cpu_ram[0x61] = 0x99;
    uint64_t cycles = cpu_state.cycles;
    EXPECT_EQ(interpret_step(), 1);
    EXPECT_EQ(cpu_state.pc, 0xC126);
    EXPECT_EQ(cpu_state.s, 0xFD);
    EXPECT_EQ(cpu_state.cycles - cycles, 6u);
    EXPECT_EQ(cpu_state.a, 0) << "the hooked instruction ran";
    EXPECT_GT(cpu_state.deadline, 0u) << "the block end did not poll";

    // The same with the gas hook in bank 6, whose instruction is one byte long.
    map_low(6);
    cheat_values[INFINITE_GAS] = 1;
    cpu_state.s = 0xFB;
    cpu_state.pc = 0x89A0;
    cpu_state.c = 0;
    EXPECT_EQ(interpret_step(), 1);
    EXPECT_EQ(cpu_state.pc, 0xC126);
    EXPECT_EQ(cpu_state.c, 0) << "SEC ran";
}

TEST_F(Hooks, SetRamWritesTheSelectedOptionEveryTime) {
    map_low(4);
    for (uint8_t option = 1; option <= 7; option++) {
        cheat_values[STAGE_SELECT] = option;
        cpu_ram[0x31] = 0xEE;
        cpu_state.pc = 0x8000;
        uint64_t cycles = cpu_state.cycles;
        EXPECT_EQ(interpret_step(), 0);
        // Option n writes option_values[n - 1], so options 1 to 7 cover the first seven values.
        EXPECT_EQ(cpu_ram[0x31], cheats[STAGE_SELECT].option_values[option - 1]);
        EXPECT_EQ(cpu_state.a, cpu_ram[0x31]) << "the instruction did not see the value";
        EXPECT_EQ(cpu_state.pc, 0x8002);
        // The hook adds no cycles: the two-byte instruction still takes three.
        EXPECT_EQ(cpu_state.cycles - cycles, 3u);
    }
    cheat_values[STAGE_SELECT] = 0;
    cpu_ram[0x31] = 0xEE;
    cpu_state.pc = 0x8000;
    interpret_step();
    EXPECT_EQ(cpu_state.a, 0xEE) << "a cheat turned off still applied";
}

TEST_F(Hooks, NothingAppliesWhenAnotherBankIsMapped) {
    struct {
        const char* what;
        void (*map)(int);
        int bank;
        uint16_t pc;
    } const cases[] = {
        {"stage_select with bank 3", map_low, 3, 0x8000},
        {"infinite_gas with bank 5", map_low, 5, 0x89A0},
        {"dialog_wait with bank 1", map_low, 1, 0xA402},
        {"infinite_lives with bank 6 at $C000", map_high, 6, 0xCB15},
        {"invincible with bank 6 at $C000", map_high, 6, 0xF9C2},
        {"gameplay with bank 6 at $C000", map_high, 6, 0xC9AC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.map(c.bank);
        memset(cheat_values, 0, sizeof cheat_values);
        cpu_state.pc = c.pc;
        cpu_state.s = 0xFB;
        cpu_ram[0x31] = 0x77;
        // The state and RAM are saved so the hooked step can start from exactly where the plain
        // step did.
        const cpu_state_t start = cpu_state;
        uint8_t start_ram[0x800], plain_ram[0x800];
        memcpy(start_ram, cpu_ram, sizeof start_ram);
        // cpu_execute gives the reference result with no hooks or markers applied.
        cpu_execute(&cpu_state);
        const cpu_state_t plain = cpu_state;
        memcpy(plain_ram, cpu_ram, sizeof plain_ram);

        cpu_state = start;
        memcpy(cpu_ram, start_ram, sizeof start_ram);
        // Every cheat is on, yet with the wrong bank mapped the step must match the plain one
        // exactly.
        cheat_values[INVINCIBLE] = cheat_values[INFINITE_LIVES] = cheat_values[INFINITE_GAS] = 1;
        cheat_values[STAGE_SELECT] = 5;
        markers_hit = 0;
        interpret_step();
        EXPECT_EQ(memcmp(&plain, &cpu_state, sizeof plain), 0) << "registers differ from a plain step";
        EXPECT_EQ(memcmp(plain_ram, cpu_ram, sizeof plain_ram), 0) << "RAM differs from a plain step";
        EXPECT_EQ(markers_hit, 0u);
    }
}

TEST_F(Hooks, MarkersSetTheirBitWithTheirBankMapped) {
    struct {
        void (*map)(int);
        int bank;
        uint16_t pc;
        uint32_t bit;
    } const cases[] = {
        {map_low, 2, 0xA402, 1u << 0},
        {map_low, 2, 0xA448, 1u << 1},
        {map_low, 0, 0xC9AC, 1u << 2},
    };
    for (const auto& c : cases) {
        c.map(c.bank);
        // Bit 8 is set beforehand to show a marker ORs in its bit instead of overwriting the mask.
        markers_hit = 0x100;  // bits already set stay set
        cpu_state.pc = c.pc;
        cpu_state.s = 0xFB;
        interpret_step();
        EXPECT_EQ(markers_hit, 0x100 | c.bit) << std::hex << c.pc;
    }
}

TEST_F(Hooks, MarkerIndexFindsExactNames) {
    EXPECT_EQ(marker_index("dialog_wait"), 0);
    EXPECT_EQ(marker_index("map"), 1);
    EXPECT_EQ(marker_index("gameplay"), 2);
    // Matching is exact and case-sensitive: neither another case nor a prefix matches.
    EXPECT_EQ(marker_index("Gameplay"), -1);
    EXPECT_EQ(marker_index("game"), -1);
    EXPECT_EQ(marker_index(""), -1);
}

TEST_F(Hooks, ReadModifyWriteOnTheMapperCountsOnlyTheFirstWrite) {
    // INC $8000 over a ROM byte of $00: the MMC1 takes $00 (one bit shifted in) and ignores $01.
    map_low(5);
    mmc1_state.shift_value = 0;
    mmc1_state.shift_count = 0;
    // INC $8000 is placed in RAM at $0300, so the instruction's own fetch does not depend on the
    // mapped bank.
    poke(0x0300, {0xEE, 0x00, 0x80});
    cpu_state.pc = 0x0300;
    interpret_step();
    // One bit shifted in means only the first of the two writes reached the MMC1.
    EXPECT_EQ(mmc1_state.shift_count, 1);
    EXPECT_EQ(mmc1_state.shift_value, 0);

    // The fixture's own reset, INC over $FF: a reset, then the $00 ignored.
    mmc1_state.shift_count = 3;
    cpu_state.pc = 0xC000;
    // Five steps run the fixture's reset code from $C000.
    for (int i = 0; i < 5; i++) interpret_step();
    EXPECT_EQ(mmc1_state.shift_count, 0);
    // After the reset, control has bits 0x0C set again.
    EXPECT_EQ(mmc1_state.control & 0x0C, 0x0C);
}

}  // namespace
