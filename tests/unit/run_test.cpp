// The execution loop: dispatch, deferred calls, statistics, the trace file and the RAM watch.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "cpu_support.h"
#include "runtime/hooks.h"
#include "runtime/run_internal.h"
#include "runtime/speed.h"
#include "test_host.h"

namespace {

std::string temp_path(const char* name) {
    return testing::TempDir() + "run_test_" + std::to_string(getpid()) + "_" + name;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

void quit_at_frame() { cpu_state.quit_requested = 1; }

class Run : public testing::Test {
protected:
    void SetUp() override {
        cpu_test_machine();
        run_stats = {};
        test_host_hook = quit_at_frame;
    }
    void TearDown() override {
        test_host_hook = nullptr;
        run_bank_table = recompiled_bank_table;
        run_bank_count = recompiled_bank_count;
    }

    // Resets with these options; the cartridge stays as cpu_test_machine laid it out.
    static void reset(bool interpret, const char* trace = nullptr, int32_t watch = -1) {
        run_options_t options{};
        options.interpret = interpret;
        options.trace_path = trace;
        options.watch = watch;
        runtime_reset(options);
    }
};

TEST_F(Run, ResetSetsThePowerOnState) {
    cpu_test_machine();
    cpu_ram[0x123] = 0x55;
    prg_ram[0x10] = 0x66;
    cheat_values[1] = 1;
    markers_hit = 4;
    test_prg[0x7FFC] = 0x34;
    test_prg[0x7FFD] = 0x92;
    run_options_t options{};
    options.watch = -1;
    options.region = 1;
    runtime_reset(options);
    EXPECT_EQ(cpu_state.pc, 0x9234);
    EXPECT_EQ(cpu_state.s, 0xFD);
    EXPECT_EQ(cpu_pack_flags(&cpu_state), 0x24);
    EXPECT_EQ(cpu_state.cycles, 7u);
    EXPECT_EQ(cpu_state.deadline, 0u);
    EXPECT_EQ(cpu_ram[0x123], 0);
    EXPECT_EQ(prg_ram[0x10], 0x66);
    EXPECT_EQ(cheat_values[1], 1);
    EXPECT_EQ(markers_hit, 4u);
    EXPECT_EQ(cart_state.region, 1);
    cheat_values[1] = 0;
    markers_hit = 0;
    cart_state.region = 0;
}

uint64_t calls_first, calls_second, second_argument;
std::string call_order;
void first_call(uint64_t) {
    calls_first++;
    call_order += '1';
}
void second_call(uint64_t argument) {
    calls_second++;
    second_argument = argument;
    call_order += '2';
    cpu_state.quit_requested = 1;
}
void note_call(uint64_t argument) { call_order += (char)argument; }

TEST_F(Run, DeferredCallsPostedBeforeABoundaryAllRunThereInOrder) {
    reset(true);
    poke(0x8000, {0x4C, 0x00, 0x80});
    calls_first = calls_second = 0;
    call_order.clear();
    EXPECT_TRUE(post_deferred_call(first_call, 1));
    EXPECT_TRUE(post_deferred_call(second_call, 42));
    EXPECT_EQ(cpu_state.yield_requested, 1);
    EXPECT_EQ(cpu_state.deadline, 0u);
    run_machine();
    EXPECT_EQ(call_order, "12");
    EXPECT_EQ(calls_first, 1u);
    EXPECT_EQ(calls_second, 1u);
    EXPECT_EQ(second_argument, 42u);
    EXPECT_EQ(cpu_state.yield_requested, 0);
    EXPECT_EQ(run_stats.interpreted_blocks, 0u) << "the calls must run before any block";
}

void post_from_call(uint64_t) {
    call_order += 'p';
    post_deferred_call(note_call, 'n');
}

TEST_F(Run, ACallPostedByADeferredCallRunsAfterTheOnesWaiting) {
    reset(true);
    poke(0x8000, {0x4C, 0x00, 0x80});
    call_order.clear();
    post_deferred_call(post_from_call, 0);
    post_deferred_call(note_call, 'w');
    post_deferred_call(second_call, 0);
    run_machine();
    EXPECT_EQ(call_order, "pw2n");
    EXPECT_EQ(run_stats.interpreted_blocks, 0u);
}

TEST_F(Run, AFullDeferredCallQueueRefusesAndSaysSo) {
    reset(true);
    poke(0x8000, {0x4C, 0x00, 0x80});
    // A few calls first, so that the full queue below wraps around the end of its ring.
    call_order.clear();
    post_deferred_call(note_call, '-');
    post_deferred_call(second_call, 0);
    run_machine();
    EXPECT_EQ(call_order, "-2");

    cpu_state.quit_requested = 0;
    call_order.clear();
    for (int i = 0; i < 15; i++) ASSERT_TRUE(post_deferred_call(note_call, 'a' + i));
    ASSERT_TRUE(post_deferred_call(second_call, 0));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(post_deferred_call(note_call, 'x'));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "zarov: deferred-call queue full (16 calls waiting), this one is dropped\n");
    run_machine();
    EXPECT_EQ(call_order, "abcdefghijklmno2") << "the refused call never runs";
    EXPECT_TRUE(post_deferred_call(note_call, 'y')) << "a drained queue takes calls again";
    cpu_state.quit_requested = 1;
    run_machine();
}

TEST_F(Run, ACallPostedWithAQuitStillRunsBeforeTheLoopReturns) {
    reset(true);
    calls_first = 0;
    post_deferred_call(first_call, 0);
    cpu_state.quit_requested = 1;
    run_machine();
    EXPECT_EQ(calls_first, 1u);
    EXPECT_EQ(run_stats.interpreted_blocks, 0u);
}

uint16_t pc_seen_by_call;
void note_pc(uint64_t) {
    pc_seen_by_call = cpu_state.pc;
    cpu_state.quit_requested = 1;
}
void post_from_frame() { post_deferred_call(note_pc, 0); }

TEST_F(Run, AYieldRequestedDuringAnInstructionIsTakenAtTheBlockEnd) {
    // 200 reads of $2002 in one block; the frame starts during one of them. The call runs where
    // translated code would run it: at the deadline test of the JMP that ends the block.
    reset(true);
    for (int i = 0; i < 200; i++) poke((uint16_t)(0x8000 + 3 * i), {0xAD, 0x02, 0x20});
    poke(0x8000 + 600, {0x4C, 0x00, 0x80});
    test_host_hook = post_from_frame;
    pc_seen_by_call = 0;
    run_machine();
    EXPECT_EQ(pc_seen_by_call, 0x8000);
}

// Translated code for the reads above that leaves in the middle of the block after the read
// during which the frame asked to yield, as it does after a bank switch.
uint64_t left_mid_block;
int reads_leaving_mid_block(cpu_state_t* state) {
    while (state->pc < 0x8000 + 600) {
        state->cycles += 4;
        state->pc = (uint16_t)(state->pc + 3);
        cpu_read(0x2002);
        if (state->yield_requested) {
            left_mid_block++;
            return 0;
        }
    }
    return 1;  // the JMP: interpreted
}

TEST_F(Run, TranslatedCodeLeavingMidBlockWithAYieldRequestedHasTheInterpreterEndTheBlock) {
    recompiled_bank_fn_t table[16] = {};
    table[0] = reads_leaving_mid_block;
    run_bank_table = table;
    reset(false);
    for (int i = 0; i < 200; i++) poke((uint16_t)(0x8000 + 3 * i), {0xAD, 0x02, 0x20});
    poke(0x8000 + 600, {0x4C, 0x00, 0x80});
    test_host_hook = post_from_frame;
    pc_seen_by_call = 0;
    left_mid_block = 0;
    run_machine();
    EXPECT_EQ(left_mid_block, 1u);
    EXPECT_EQ(pc_seen_by_call, 0x8000);
}

TEST_F(Run, InterpretModeCountsBlocksAndInstructionsButNoRecompiledEntries) {
    reset(true);
    poke(0x8000, {0xE8, 0xE8, 0x4C, 0x00, 0x80});  // INX; INX; JMP $8000
    run_machine();
    EXPECT_EQ(run_stats.recompiled_entries, 0u);
    EXPECT_GT(run_stats.interpreted_blocks, 1000u);
    EXPECT_EQ(run_stats.instructions, 3 * run_stats.interpreted_blocks);
    EXPECT_EQ(run_stats.unique, 0u);
}

uint64_t bank_function_calls;
int interpret_from_here(cpu_state_t*) {
    bank_function_calls++;
    return 1;
}
int another_without_translation(cpu_state_t*) {
    bank_function_calls++;
    return 1;
}
int leave_for_c000(cpu_state_t* state) {
    bank_function_calls++;
    state->pc = 0xC000;
    return 0;
}

TEST_F(Run, APcATranslatedFunctionHasNoTranslationForIsAskedOnceThenInterpretedWithItsShortcuts) {
    recompiled_bank_fn_t table[16] = {};
    table[0] = interpret_from_here;  // bank 0 at $8000
    run_bank_table = table;
    const std::string trace = temp_path("dispatch.txt");
    std::remove(trace.c_str());
    reset(false, trace.c_str());
    poke(0x8000, {0xEA, 0x4C, 0x00, 0x80});  // NOP; JMP $8000: a loop the interpreter counts off
    bank_function_calls = 0;
    run_machine();
    EXPECT_EQ(bank_function_calls, 1u);
    EXPECT_EQ(run_stats.recompiled_entries, 1u);
    EXPECT_GT(run_stats.interpreted_blocks, 5000u);
    EXPECT_EQ(run_stats.unique, 1u);

    // A reset forgets what was asked, and another function in the slot is asked anew.
    run_stats = {};
    reset(false);
    run_machine();
    EXPECT_EQ(bank_function_calls, 2u);
    table[0] = another_without_translation;
    run_stats = {};
    cpu_state.quit_requested = 0;
    cpu_state.pc = 0x8000;
    run_machine();
    EXPECT_EQ(bank_function_calls, 3u);

    // The same with --interpret: the table is never looked at.
    run_stats = {};
    reset(true);
    bank_function_calls = 0;
    run_machine();
    EXPECT_EQ(bank_function_calls, 0u);
    EXPECT_EQ(run_stats.recompiled_entries, 0u);
    std::remove(trace.c_str());
}

TEST_F(Run, AFunctionReturningZeroHasTheLoopDispatchAgain) {
    recompiled_bank_fn_t table[16] = {};
    table[0] = leave_for_c000;  // bank 0 at $8000 sends everything to $C000 (bank 1, no function)
    run_bank_table = table;
    reset(false);
    poke(0xC000, {0x4C, 0x00, 0x80});
    bank_function_calls = 0;
    // Without the loop repeat, which would follow the loop through $8000 in the interpreter.
    const speed_switches_t saved = speed_switches;
    speed_switches.loop_repeat = false;
    run_machine();
    speed_switches = saved;
    EXPECT_GT(bank_function_calls, 100u);
    EXPECT_EQ(run_stats.interpreted_blocks, bank_function_calls) << "only $C000 runs in the interpreter";
    EXPECT_EQ(run_stats.instructions, run_stats.interpreted_blocks);
}

TEST_F(Run, BanksFromTheCountOnAreNeverLookedUp) {
    recompiled_bank_fn_t table[20] = {};
    table[16] = interpret_from_here;  // bank 8 at $8000
    run_bank_table = table;
    cpu_test_machine(8, 1);
    reset(false);
    poke(0x8000, {0x4C, 0x00, 0x80});
    bank_function_calls = 0;
    run_machine();
    EXPECT_EQ(bank_function_calls, 0u);
    EXPECT_GT(run_stats.interpreted_blocks, 100u);
}

TEST_F(Run, TraceMergesWithTheExistingFileAndSortsIt) {
    const std::string trace = temp_path("trace.txt");
    write_text(trace,
               "# Block entry points executed by the interpreter (bank:address).\n"
               "3:a1F0\n"     // one-digit bank, mixed case
               "\n"
               "07:c000\n"    // seen again in this run
               "not a line\n"
               "05:B00B\n");
    cpu_test_machine(2, 7);
    reset(true, trace.c_str());
    // $8000 -> RAM at $0300 -> $C000 -> $8000: the RAM block is not recorded.
    poke(0x8000, {0x4C, 0x00, 0x03});
    poke(0x0300, {0x4C, 0x00, 0xC0});
    poke(0xC000, {0x4C, 0x00, 0x80});
    run_machine();
    EXPECT_EQ(run_stats.unique, 2u);
    trace_write();
    const std::string merged =
        "# Block entry points executed by the interpreter (bank:address).\n"
        "02:8000\n"
        "03:A1F0\n"
        "05:B00B\n"
        "07:C000\n";
    EXPECT_EQ(read_text(trace), merged);
    EXPECT_EQ(run_stats.unique, 4u) << "two from the run, two old lines not seen again";

    // A second run that finds nothing new leaves the file as it was.
    run_stats = {};
    reset(true, trace.c_str());
    poke(0x0300, {0x4C, 0x00, 0xC0});  // the reset cleared RAM
    run_machine();
    trace_write();
    EXPECT_EQ(read_text(trace), merged);
    EXPECT_EQ(run_stats.unique, 4u);
    std::remove(trace.c_str());
}

// Lines that are not entries never turn into entries: they are left out of the file written back
// and counted on standard error.
TEST_F(Run, TraceFileGarbageIsSkippedAndCounted) {
    const std::string trace = temp_path("garbage.txt");
    std::string text =
        "# Block entry points executed by the interpreter (bank:address).\n"
        "1:12345\n"
        "02:9000\n"
        "FFFFFFFF:FFFFFFFF\n"
        "01:8000\n";
    text += std::string(100, 'x') + "03:8000\n";  // a long line whose tail looks like an entry
    text += std::string("05:8000\0 06:8000\n", 17);  // a NUL byte inside a line
    write_text(trace, text);
    reset(true, trace.c_str());
    testing::internal::CaptureStderr();
    EXPECT_TRUE(trace_write());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "warning: " + trace + ": skipped 4 lines that are not block entries\n");
    EXPECT_EQ(read_text(trace),
              "# Block entry points executed by the interpreter (bank:address).\n"
              "01:8000\n"
              "02:9000\n");
    EXPECT_EQ(run_stats.unique, 2u);
    std::remove(trace.c_str());
    reset(true);
}

// An old trace with more entries than the set has slots keeps every one of them.
TEST_F(Run, TraceFileLargerThanTheSetLosesNoEntry) {
    const std::string trace = temp_path("large.txt");
    const uint32_t count = (1u << 20) + 50000;
    {
        std::string text = "# Block entry points executed by the interpreter (bank:address).\n";
        text.reserve(8 * count + 100);
        char line[16];
        for (uint32_t i = 0; i < count; i++) {
            snprintf(line, sizeof line, "%02X:%04X\n", i >> 15, 0x8000 | (i & 0x7FFF));
            text += line;
        }
        write_text(trace, text);
    }
    const std::string before = read_text(trace);
    reset(true, trace.c_str());
    testing::internal::CaptureStderr();
    EXPECT_TRUE(trace_write());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(read_text(trace) == before);
    EXPECT_EQ(run_stats.unique, count);
    std::remove(trace.c_str());
    reset(true);
}

TEST_F(Run, NothingIsTracedOrWrittenWithoutATracePath) {
    reset(true);
    EXPECT_EQ(trace_set, nullptr);
    EXPECT_TRUE(trace_write());  // must not touch any file or crash
}

TEST_F(Run, AFullTraceSetRefusesNewKeysAndSaysSoOnce) {
    const std::string trace = temp_path("full.txt");
    reset(true, trace.c_str());
    for (uint32_t i = 0; i < (1u << 20); i++) trace_insert(0x80000000u | i);
    EXPECT_EQ(run_stats.unique, 1u << 20);
    testing::internal::CaptureStderr();
    trace_insert(0x80000000u | (1u << 20));
    trace_insert(0x80000000u | (1u << 21));
    trace_insert(0x80000000u);
    std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(run_stats.unique, 1u << 20);
    EXPECT_EQ(text, "zarov: trace set full (1048576 entries), further block entries are not recorded\n");
    reset(true);  // leave an empty set behind
}

TEST_F(Run, WatchReportsEveryChangeOfTheByteWithTheInstructionThatMadeIt) {
    // $0800 is a mirror of $0000.
    reset(true, nullptr, 0x0800);
    poke(0x8000, {0xA9, 0x05,        // LDA #5
                  0x85, 0x00,        // STA $00
                  0x85, 0x00,        // STA $00 again: no change, no line
                  0xEE, 0x00, 0x08,  // INC $0800
                  0x4C, 0x09, 0x80});
    testing::internal::CaptureStderr();
    run_machine();
    std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text,
              "watch $0800: 00 -> 05 by 00:8002 (frame 0)\n"
              "watch $0800: 05 -> 06 by 00:8006 (frame 0)\n");
    EXPECT_EQ(run_stats.instructions, 0u);
    EXPECT_GT(run_stats.interpreted_blocks, 100u);
}

}  // namespace
