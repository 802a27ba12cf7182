// CPU test ROMs by other authors, run in the interpreter: blargg's instruction and timing tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ppu/ppu.h"
#include "rom_harness.h"
#include "runtime/machine.h"

namespace {

// Text on the first nametable; these ROMs' fonts put each ASCII character at its own tile number.
std::string screen_text() {
    std::string text;
    for (int row = 0; row < 30; row++) {
        for (int column = 0; column < 32; column++) {
            uint8_t tile = ppu_state.nametable_ram[row * 32 + column];
            text += tile >= 0x20 && tile < 0x7F ? (char)tile : ' ';
        }
        text += '\n';
    }
    return text;
}

// Tests of the newer kind report through $6000; 60 s of emulated time is a failure, not a pass.
class BlarggStatusRoms : public testing::TestWithParam<const char*> {};

TEST_P(BlarggStatusRoms, ReportsZero) {
    const std::string path = rom_path(GetParam());
    SKIP_IF_MISSING(path);
    std::string error;
    ASSERT_TRUE(rom_load(path, &error)) << error;
    rom_run_frames(3600, blargg_finished);
    ASSERT_TRUE(blargg_finished()) << GetParam() << " did not finish in 60 s: " << blargg_message();
    EXPECT_EQ(blargg_status(), 0) << blargg_message();
}

INSTANTIATE_TEST_SUITE_P(InstrTest, BlarggStatusRoms, testing::Values("instr_test-v5/official_only.nes"),
                         [](const auto&) { return std::string("official_only"); });

// Older tests keep their result code in zero page: 1 is a pass.
struct ZeroPageRom {
    const char* path;
    const char* name;
};

class BranchTimingRoms : public testing::TestWithParam<ZeroPageRom> {};

TEST_P(BranchTimingRoms, ReportsCodeOne) {
    const std::string path = rom_path(GetParam().path);
    SKIP_IF_MISSING(path);
    std::string error;
    ASSERT_TRUE(rom_load(path, &error)) << error;
    rom_run_frames(600);
    EXPECT_EQ(cpu_ram[0xF8], 1) << GetParam().path << " failed with code " << (int)cpu_ram[0xF8] << "\n"
                                << screen_text();
}

const ZeroPageRom branch_roms[] = {
    {"branch_timing_tests/1.Branch_Basics.nes", "basics"},
    {"branch_timing_tests/2.Backward_Branch.nes", "backward"},
    {"branch_timing_tests/3.Forward_Branch.nes", "forward"},
};
INSTANTIATE_TEST_SUITE_P(Blargg, BranchTimingRoms, testing::ValuesIn(branch_roms),
                         [](const auto& info) { return std::string(info.param.name); });

// cpu_timing_test prints PASSED once it is done (after up to 16 s).
TEST(BlarggScreenRoms, CpuTimingPrintsPassed) {
    const std::string path = rom_path("cpu_timing_test6/cpu_timing_test.nes");
    SKIP_IF_MISSING(path);
    std::string error;
    ASSERT_TRUE(rom_load(path, &error)) << error;
    auto done = [] { return screen_text().find("PASSED") != std::string::npos; };
    rom_run_frames(3600, done);
    EXPECT_TRUE(done()) << screen_text();
}

// The older cpu test lists each failing instruction ("6D ADC a") under its group's line and ends
// with "All tests complete": a pass is that line with nothing but group names before it.
TEST(BlarggScreenRoms, CpuOfficialListsNoFailingInstruction) {
    const std::string path = rom_path("blargg_nes_cpu_test5/official.nes");
    SKIP_IF_MISSING(path);
    std::string error;
    ASSERT_TRUE(rom_load(path, &error)) << error;
    auto done = [] { return screen_text().find("All tests complete") != std::string::npos; };
    rom_run_frames(3600, done);
    const std::string text = screen_text();
    ASSERT_TRUE(done()) << text;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        start = end + 1;
        size_t first = line.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        line = line.substr(first, line.find_last_not_of(" .") - first + 1);
        bool group = line.size() > 3 && isdigit((unsigned char)line[0]) && isdigit((unsigned char)line[1]) &&
                     line[2] == '-' && line.find(' ') == std::string::npos;
        bool frame = line.rfind("Running tests", 0) == 0 || line.rfind("---", 0) == 0 ||
                     line.rfind("All tests complete", 0) == 0;
        EXPECT_TRUE(group || frame) << "failing instruction reported: " << line << "\n" << text;
    }
}

}  // namespace
