// blargg's PPU and sprite-0 hit test ROMs, run in the interpreter. Each keeps its result code in a
// zero-page byte: the code of the sub-test it is running, 1 once all have passed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "rom_harness.h"
#include "runtime/machine.h"

namespace {

struct PpuRom {
    const char* path;
    uint16_t result_address;
};

// Every one of these ends within 30 frames; 300 leaves room without hiding a hang. They run one
// frame per call: stopping at every vertical blank (a quit, then a resume) must not move the NMI by
// a single cycle, which vbl_clear_time would notice.
constexpr int64_t frames = 300;

const PpuRom roms[] = {
    {"blargg_ppu_tests_2005.09.15b/palette_ram.nes", 0xF0},
    {"blargg_ppu_tests_2005.09.15b/vram_access.nes", 0xF0},
    {"blargg_ppu_tests_2005.09.15b/vbl_clear_time.nes", 0xF0},
    // Its code 5 fails a masked read of OAM byte 3; reads here are never masked.
    {"blargg_ppu_tests_2005.09.15b/sprite_ram.nes", 0xF0},
    {"sprite_hit_tests_2005.10.05/01.basics.nes", 0xF8},
    {"sprite_hit_tests_2005.10.05/02.alignment.nes", 0xF8},
    {"sprite_hit_tests_2005.10.05/03.corners.nes", 0xF8},
    {"sprite_hit_tests_2005.10.05/04.flip.nes", 0xF8},
    {"sprite_hit_tests_2005.10.05/05.left_clip.nes", 0xF8},
};

class PpuRoms : public testing::TestWithParam<PpuRom> {};

TEST_P(PpuRoms, ReportsCodeOne) {
    const PpuRom& rom = GetParam();
    const std::string path = rom_path(rom.path);
    SKIP_IF_MISSING(path);
    std::string error;
    ASSERT_TRUE(rom_load(path, &error)) << error;
    for (int64_t i = 0; i < frames; i++) ASSERT_EQ(rom_run_frames(1), 1);
    EXPECT_EQ(cpu_ram[rom.result_address], 1) << rom.path << " failed with code " << (int)cpu_ram[rom.result_address]
                                              << " (see the readme beside it)";
}

std::string rom_name(const testing::TestParamInfo<PpuRom>& info) { return test_name_from_path(info.param.path); }

INSTANTIATE_TEST_SUITE_P(Blargg, PpuRoms, testing::ValuesIn(roms), rom_name);

}  // namespace
