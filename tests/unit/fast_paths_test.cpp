// Shortcuts of the execution loop: the IRQ hold of the event poll and the skipping of waiting
// loops must leave every frame exactly as interpreting every block and polling in full would.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "apu/apu.h"
#include "cpu_support.h"
#include "ppu/ppu.h"
#include "runtime/speed.h"
#include "test_host.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Small programs run both ways

// The controller routine at $A000: strobe, eight reads into $20, copy to $21.
const std::initializer_list<uint8_t> read_pad = {
    0xA9, 0x01, 0x8D, 0x16, 0x40,  // LDA #1, STA $4016
    0xA9, 0x00, 0x8D, 0x16, 0x40,  // LDA #0, STA $4016
    0xA2, 0x08,                    // LDX #8
    0xAD, 0x16, 0x40,              // A00C: LDA $4016
    0x4A,                          // LSR A
    0x26, 0x20,                    // ROL $20
    0xCA,                          // DEX
    0xD0, 0xF7,                    // BNE $A00C
    0xA5, 0x20, 0x85, 0x21,        // LDA $20, STA $21
    0x60,                          // RTS
};

struct program_t {
    const char* name;
    uint8_t i_flag;     // 0x58 CLI or 0x78 SEI
    uint8_t frame_irq;  // $4017: 0x00 raises the frame IRQ, 0x40 inhibits it
    std::initializer_list<uint8_t> loop;  // from $800B on
};

// Each starts with the I flag, the frame counter mode and NMI on, then loops from $800B.
const program_t programs[] = {
    // A compare-and-branch wait on a byte the interrupt handlers change, with the IRQ taken:
    // the wait must not be skipped past an IRQ.
    {"wait_irq_taken", 0x58, 0x00, {0xA5, 0x10, 0xC5, 0x11, 0xF0, 0xFA, 0x85, 0x11, 0x4C, 0x0B, 0x80}},
    // The same with the IRQ held off by I (every block end polls) or inhibited.
    {"wait_irq_held", 0x78, 0x00, {0xA5, 0x10, 0xC5, 0x11, 0xF0, 0xFA, 0x85, 0x11, 0x4C, 0x0B, 0x80}},
    {"wait_irq_inhibited", 0x58, 0x40, {0xA5, 0x10, 0xC5, 0x11, 0xF0, 0xFA, 0x85, 0x11, 0x4C, 0x0B, 0x80}},
    // JMP to itself.
    {"jump_to_self_irq_held", 0x78, 0x00, {0x4C, 0x0B, 0x80}},
    // Delay loops: DEX from 0 (256 passes), INY up to 0, inside an outer DEY loop.
    {"counting_irq_held", 0x78, 0x00,
     {0xA0, 0x03, 0xA2, 0x00, 0xCA, 0xD0, 0xFD, 0xA2, 0xF0, 0xE8, 0xD0, 0xFD, 0x88, 0xD0, 0xF3, 0x4C, 0x0B, 0x80}},
    {"counting_irq_taken", 0x58, 0x00,
     {0xA0, 0x03, 0xA2, 0x00, 0xCA, 0xD0, 0xFD, 0xA2, 0xF0, 0xE8, 0xD0, 0xFD, 0x88, 0xD0, 0xF3, 0x4C, 0x0B, 0x80}},
    // A pass that leaves the registers as they were but not the RAM: never the same pass again.
    {"counter_in_ram", 0x78, 0x40, {0xE6, 0x40, 0x4C, 0x0B, 0x80}},
    // A main loop that reads the controller through a subroutine and stores what it read.
    {"main_loop_irq_held", 0x78, 0x00, {0x20, 0x00, 0xA0, 0xA5, 0x30, 0x85, 0x31, 0x4C, 0x0B, 0x80}},
    {"main_loop_irq_inhibited", 0x78, 0x40, {0x20, 0x00, 0xA0, 0xA5, 0x30, 0x85, 0x31, 0x4C, 0x0B, 0x80}},
    {"main_loop_irq_taken", 0x58, 0x00, {0x20, 0x00, 0xA0, 0xA5, 0x30, 0x85, 0x31, 0x4C, 0x0B, 0x80}},
    // Status waits. Vertical blank with the NMI taken first: BIT $2002, BPL back.
    {"vblank_wait_nmi", 0x78, 0x40, {0x2C, 0x02, 0x20, 0x10, 0xFB, 0xE6, 0x40, 0x4C, 0x0B, 0x80}},
    // With the NMI off, through a mirror of $2002, as LDY and as LDA with AND, the IRQ held or taken.
    {"vblank_wait_ldy_irq_held", 0x78, 0x00,
     {0xA9, 0x00, 0x8D, 0x00, 0x20, 0xAC, 0x0A, 0x3F, 0x10, 0xFB, 0xE6, 0x40, 0x4C, 0x10, 0x80}},
    {"vblank_wait_masked_irq_taken", 0x58, 0x00,
     {0xA9, 0x00, 0x8D, 0x00, 0x20, 0xAD, 0x02, 0x20, 0x29, 0x80, 0xF0, 0xF9, 0xE6, 0x40, 0x4C, 0x10, 0x80}},
    // The sprite-0 split with rendering on: wait for the clear (BVS back), then the hit (BVC back).
    // Sprite 0 sits at 100,0 and the others at 0,0, over opaque tiles: the hit comes in the middle
    // of line 1, and the overflow flag rises too.
    {"sprite_0_split", 0x78, 0x40,
     {0xA9, 0x1E, 0x8D, 0x01, 0x20, 0xA9, 0x03, 0x8D, 0x03, 0x20, 0xA9, 0x64, 0x8D, 0x04, 0x20, 0x2C, 0x02, 0x20,
      0x70, 0xFB, 0x2C, 0x02, 0x20, 0x50, 0xFB, 0xE6, 0x40, 0x4C, 0x1A, 0x80}},
    {"sprite_0_split_irq_held", 0x78, 0x00,
     {0xA9, 0x1E, 0x8D, 0x01, 0x20, 0xA9, 0x03, 0x8D, 0x03, 0x20, 0xA9, 0x64, 0x8D, 0x04, 0x20, 0x2C, 0x02, 0x20,
      0x70, 0xFB, 0x2C, 0x02, 0x20, 0x50, 0xFB, 0xE6, 0x40, 0x4C, 0x1A, 0x80}},
    // Thwaite's form: the wait for the hit also leaves at vertical blank (BIT, BMI out, BVC back).
    {"sprite_0_or_vblank", 0x78, 0x40,
     {0xA9, 0x1E, 0x8D, 0x01, 0x20, 0xA9, 0x03, 0x8D, 0x03, 0x20, 0xA9, 0x64, 0x8D, 0x04, 0x20, 0x2C, 0x02, 0x20,
      0x70, 0xFB, 0x2C, 0x02, 0x20, 0x30, 0x02, 0x50, 0xF9, 0xE6, 0x40, 0x4C, 0x1A, 0x80}},
    {"sprite_0_or_vblank_irq_held", 0x78, 0x00,
     {0xA9, 0x1E, 0x8D, 0x01, 0x20, 0xA9, 0x03, 0x8D, 0x03, 0x20, 0xA9, 0x64, 0x8D, 0x04, 0x20, 0x2C, 0x02, 0x20,
      0x70, 0xFB, 0x2C, 0x02, 0x20, 0x30, 0x02, 0x50, 0xF9, 0xE6, 0x40, 0x4C, 0x1A, 0x80}},
    {"sprite_0_split_irq_taken", 0x58, 0x00,
     {0xA9, 0x1E, 0x8D, 0x01, 0x20, 0xA9, 0x03, 0x8D, 0x03, 0x20, 0xA9, 0x64, 0x8D, 0x04, 0x20, 0x2C, 0x02, 0x20,
      0x70, 0xFB, 0x2C, 0x02, 0x20, 0x50, 0xFB, 0xE6, 0x40, 0x4C, 0x1A, 0x80}},
};

// Opaque tiles everywhere, for the programs that turn rendering on.
uint8_t opaque_chr[0x2000];

constexpr int64_t program_frames = 40;
bool extra_lines;
std::vector<std::array<uint64_t, 5>> digests;

uint64_t digest(const void* data, size_t size) {
    const uint8_t* p = (const uint8_t*)data;
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < size; i++) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

void record_frame() {
    digests.push_back({digest(&cpu_state, sizeof cpu_state), digest(cpu_ram, sizeof cpu_ram),
                       digest(&ppu_state, sizeof ppu_state), digest(&apu_state, sizeof apu_state),
                       digest(&pad_ports, sizeof pad_ports)});
    pad_state = (uint8_t)(test_host_frames * 37);  // the controller routine reads something new
    ppu_set_extra_lines(extra_lines);
    if (test_host_frames >= program_frames) cpu_state.quit_requested = 1;
}

struct outcome_t {
    std::vector<std::array<uint64_t, 5>> digests;
    run_stats_t stats;
};

outcome_t run_program(const program_t& program, bool shortcuts) {
    cpu_test_machine();
    poke(0x8000, {program.i_flag, 0xA9, program.frame_irq, 0x8D, 0x17, 0x40, 0xA9, 0x80, 0x8D, 0x00, 0x20});
    poke(0x800B, program.loop);
    poke(0xA000, read_pad);
    poke(0x9000, {0xAD, 0x15, 0x40, 0xE6, 0x10, 0x40});  // IRQ: acknowledge, INC $10, RTI
    poke(0x9100, {0xE6, 0x30, 0xE6, 0x10, 0x40});        // NMI: INC $30, INC $10, RTI
    poke(0xFFFA, {0x00, 0x91});
    poke(0xFFFE, {0x00, 0x90});
    memset(opaque_chr, 0xFF, sizeof opaque_chr);
    for (int i = 0; i < 8; i++) cart_state.chr_windows[i] = opaque_chr + 0x400 * i;
    run_options_t options{};
    options.interpret = true;
    options.watch = -1;
    runtime_reset(options);
    speed_switches.poll_hold = shortcuts;
    speed_switches.loop_repeat = shortcuts;
    speed_switches.status_wait = shortcuts;
    speed_switches.quiet_lines = shortcuts;
    run_stats = {};
    test_host_frames = 0;
    digests.clear();
    test_host_hook = record_frame;
    run_machine();
    return {digests, run_stats};
}

class FastPaths : public testing::Test {
protected:
    void TearDown() override {
        speed_switches = {true, true, true, true, true, true};
        test_host_hook = nullptr;
    }
};

TEST_F(FastPaths, ProgramsRunFrameForFrameAsWithoutShortcuts) {
    const char* const units[] = {"cpu_state", "RAM", "ppu_state", "apu_state", "controller ports"};
    for (bool lines : {false, true}) {
        extra_lines = lines;
        for (const program_t& program : programs) {
            SCOPED_TRACE(testing::Message() << program.name << (lines ? " with extra lines" : ""));
            const outcome_t plain = run_program(program, false);
            const outcome_t fast = run_program(program, true);
            ASSERT_EQ(plain.digests.size(), (size_t)program_frames);
            ASSERT_EQ(fast.digests.size(), plain.digests.size());
            for (size_t f = 0; f < plain.digests.size(); f++)
                for (int u = 0; u < 5; u++)
                    ASSERT_EQ(fast.digests[f][u], plain.digests[f][u]) << units[u] << " differs at frame " << f + 1;
            EXPECT_EQ(fast.stats.interpreted_blocks, plain.stats.interpreted_blocks);
            EXPECT_EQ(fast.stats.instructions, plain.stats.instructions);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The pieces

// A status wait is advanced to the pass whose read sees the change, not one pass further or short.
TEST_F(FastPaths, StatusWaitEndsAtTheReadThatSeesVerticalBlank) {
    const struct {
        const char* name;
        std::initializer_list<uint8_t> loop;  // at $8100, branching back to $8100 (no game hook there)
        uint64_t blocks, instructions, cost;  // of a pass
        uint16_t exit;                        // where the pass that sees vertical blank goes
    } loops[] = {
        {"BIT, BPL", {0x2C, 0x02, 0x20, 0x10, 0xFB}, 1, 2, 7, 0x8105},
        {"LDX from a mirror, BPL", {0xAE, 0xFA, 0x3F, 0x10, 0xFB}, 1, 2, 7, 0x8105},
        {"LDA, AND #$80, BEQ", {0xAD, 0x02, 0x20, 0x29, 0x80, 0xF0, 0xF9}, 1, 3, 9, 0x8107},
        {"BIT, BMI out, BVC back", {0x2C, 0x02, 0x20, 0x30, 0x02, 0x50, 0xF9}, 2, 3, 9, 0x8107},
    };
    for (const auto& loop : loops) {
        SCOPED_TRACE(loop.name);
        cpu_test_machine();  // no deadline tests, so only the reads move the PPU
        poke(0x8100, loop.loop);
        cpu_state.pc = 0x8100;
        const uint64_t vblank = ppu_vblank_deadline();
        do interpret_step();
        while (cpu_state.pc != 0x8100);
        uint64_t blocks, instructions;
        EXPECT_EQ(cpu_status_wait(&cpu_state, &blocks, &instructions), 0);
        EXPECT_GT(blocks, 1000u);
        EXPECT_EQ(blocks % loop.blocks, 0u);
        EXPECT_EQ(instructions, blocks / loop.blocks * loop.instructions);
        EXPECT_EQ(cpu_state.pc, 0x8100);
        EXPECT_LT(cpu_state.cycles - loop.cost + 4, vblank) << "a pass that still reads the old status was left";
        EXPECT_GE(cpu_state.cycles + 4, vblank) << "the pass that sees vertical blank was skipped";
        EXPECT_EQ(ppu_state.status & ppu_status_vblank, 0);
        // The next pass, interpreted, leaves the loop.
        for (int i = 0; i < 4 && cpu_state.pc >= 0x8100 && cpu_state.pc < loop.exit; i++) interpret_step();
        EXPECT_EQ(cpu_state.pc, loop.exit);
        EXPECT_EQ(cpu_status_wait(&cpu_state, &blocks, &instructions), 0);  // not a wait loop there
        EXPECT_EQ(blocks, 0u);
    }
}

TEST_F(FastPaths, VblankDeadlineIsTheFirstCycleThatStartsVerticalBlank) {
    for (int region : {0, 1}) {
        for (bool lines : {false, true}) {
            cpu_test_machine();
            cart_state.region = region;
            ppu_reset();
            ppu_set_extra_lines(lines);
            // From positions all over the frame, including the extra idle lines and line 241.
            for (int k = 0; k < 300; k++) {
                const uint64_t from = cpu_state.cycles + 1 + (uint64_t)(k * 7919) % 40000;
                cpu_state.cycles = from;
                ppu_catch_up();
                const uint64_t frame = ppu_state.frame_counter;
                const uint64_t vblank = ppu_vblank_deadline();
                ASSERT_GT(vblank, from);
                cpu_state.cycles = vblank - 1;
                ppu_catch_up();
                ASSERT_EQ(ppu_state.frame_counter, frame) << "region " << region << " from " << from;
                cpu_state.cycles = vblank;
                ppu_catch_up();
                ASSERT_EQ(ppu_state.frame_counter, frame + 1) << "region " << region << " from " << from;
                ppu_set_extra_lines(lines);
            }
        }
    }
}

// Frames drawn with the line cache and without it, under a random stream of changes to
// everything a line is drawn from, some of them in the middle of a frame: video memory through
// $2007, OAM, the registers, CHR banks and mirroring as a mapper changes them, no_flicker.
struct drawn_frame_t {
    uint64_t picture;
    uint8_t status_at_vblank;
};

std::vector<drawn_frame_t> draw_frames(bool cached, uint32_t seed) {
    static uint8_t chr_memory[0x4000];
    std::mt19937 random(seed);
    auto pick = [&](uint32_t n) { return (uint32_t)(random() % n); };
    for (uint8_t& b : chr_memory) b = (uint8_t)pick(256);
    cpu_test_machine();
    cart_state.chr_is_ram = true;
    cart_state.mirroring = mirror_vertical;
    for (int i = 0; i < 8; i++) cart_state.chr_windows[i] = chr_memory + 0x400 * i;
    speed_switches.line_reuse = cached;
    ppu_reset();
    // Nine sprites share lines 100-107: one more than is drawn without no_flicker.
    for (int i = 0; i < 256; i++) ppu_state.oam[i] = (uint8_t)pick(256);
    for (int j = 20; j < 29; j++) ppu_state.oam[4 * j] = 99;
    for (int j = 29; j < 64; j++) ppu_state.oam[4 * j] = 0xF0;  // below the picture
    for (int i = 0; i < 2048; i++) ppu_state.nametable_ram[i] = (uint8_t)pick(256);
    for (int i = 0; i < 32; i++) ppu_state.palette[i] = (uint8_t)pick(64);
    // A scroll that shows both nametables of a row.
    ppu_state.t = ppu_state.v = (uint16_t)pick(0x8000);
    ppu_state.fine_x = (uint8_t)pick(8);
    ppu_write_register(0x2001, 0x1E);

    auto vram_write = [&](uint16_t address, uint8_t value) {
        ppu_write_register(0x2006, (uint8_t)(address >> 8));
        ppu_write_register(0x2006, (uint8_t)address);
        ppu_write_register(0x2007, value);
    };
    std::vector<drawn_frame_t> frames;
    test_host_hook = nullptr;
    for (int frame = 0; frame < 300; frame++) {
        // Every other frame changes nothing, so that lines are drawn from the cache.
        const int changes = frame % 2 ? 0 : 1 + (int)pick(3);
        for (int c = 0; c < changes; c++) {
            cpu_state.cycles += pick(3000);  // part way through the frame
            ppu_catch_up();
            // Keep the scroll as the frame had it.
            const uint16_t v = ppu_state.v, t = ppu_state.t;
            const uint8_t fine_x = ppu_state.fine_x, toggle = ppu_state.write_toggle;
            switch (pick(12)) {
            case 0: vram_write((uint16_t)(0x2000 + pick(0x1000)), (uint8_t)pick(256)); break;
            case 1: vram_write((uint16_t)(0x3F00 + pick(32)), (uint8_t)pick(64)); break;
            case 2:  // a pattern row of a tile the nametables show
                vram_write((uint16_t)(pick(2) * 0x1000 + ppu_state.nametable_ram[pick(2048)] * 16 + pick(16)),
                           (uint8_t)pick(256));
                break;
            case 3:  // a byte of a sprite
                ppu_write_register(0x2003, (uint8_t)pick(256));
                ppu_write_register(0x2004, (uint8_t)pick(256));
                break;
            case 4: ppu_write_register(0x2001, (uint8_t)(0x1E ^ (pick(2) ? 0x06 : 0) ^ (pick(4) ? 0 : 0x01))); break;
            case 5: ppu_write_register(0x2000, (uint8_t)(pick(2) ? 0x38 : 0x00)); break;
            case 6: cart_state.chr_windows[pick(8)] = chr_memory + 0x400 * pick(16); break;
            case 7: cart_state.mirroring = (int32_t)pick(4); break;
            case 8: ppu_set_no_flicker((uint8_t)pick(2)); break;
            case 9:  // the sprites that share lines 100-107
                ppu_write_register(0x2003, (uint8_t)(4 * (20 + pick(9)) + 1 + pick(3)));
                ppu_write_register(0x2004, (uint8_t)pick(256));
                break;
            case 10:  // the ninth of them leaves the lines or comes back
                ppu_write_register(0x2003, 4 * 28);
                ppu_write_register(0x2004, ppu_state.oam[4 * 28] == 99 ? 150 : 99);
                break;
            default: vram_write((uint16_t)(0x23C0 + pick(64) + 0x400 * pick(4)), (uint8_t)pick(256)); break;
            }
            ppu_state.v = v;
            ppu_state.t = t;
            ppu_state.fine_x = fine_x;
            ppu_state.write_toggle = toggle;
        }
        const uint64_t frames_before = ppu_state.frame_counter;
        while (ppu_state.frame_counter == frames_before) {
            cpu_state.cycles += 1000;
            ppu_catch_up();
        }
        frames.push_back({digest(ppu_state.frame_buffer, sizeof ppu_state.frame_buffer), ppu_state.status});
    }
    speed_switches.line_reuse = true;
    return frames;
}

TEST_F(FastPaths, LineCacheDrawsWhatTheRendererDraws) {
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        const std::vector<drawn_frame_t> plain = draw_frames(false, seed);
        const std::vector<drawn_frame_t> cached = draw_frames(true, seed);
        ASSERT_EQ(cached.size(), plain.size());
        for (size_t f = 0; f < plain.size(); f++) {
            ASSERT_EQ(cached[f].picture, plain[f].picture) << "seed " << seed << " frame " << f;
            ASSERT_EQ(cached[f].status_at_vblank, plain[f].status_at_vblank) << "seed " << seed << " frame " << f;
        }
    }
}

// Sprites copied by DMA once a frame, part way through it, as games do: unchanged on most frames,
// one byte different on others. A copy that changes nothing may leave lines as they were kept; one
// that changes a byte must show from the next line drawn.
std::vector<drawn_frame_t> draw_dma_frames(bool cached) {
    static uint8_t chr_memory[0x2000];
    std::mt19937 random(7);
    auto pick = [&](uint32_t n) { return (uint32_t)(random() % n); };
    for (uint8_t& b : chr_memory) b = (uint8_t)pick(256);
    cpu_test_machine();
    cart_state.mirroring = mirror_vertical;
    for (int i = 0; i < 8; i++) cart_state.chr_windows[i] = chr_memory + 0x400 * i;
    speed_switches.line_reuse = cached;
    ppu_reset();
    for (uint8_t& b : ppu_state.nametable_ram) b = (uint8_t)pick(256);
    for (uint8_t& b : ppu_state.palette) b = (uint8_t)pick(64);
    ppu_write_register(0x2001, 0x1E);
    uint8_t sprites[256];
    for (uint8_t& b : sprites) b = (uint8_t)pick(256);
    std::vector<drawn_frame_t> frames;
    test_host_hook = nullptr;
    for (int frame = 0; frame < 200; frame++) {
        if (frame % 3 == 0) sprites[pick(256)] ^= (uint8_t)(1 + pick(255));
        cpu_state.cycles += pick(25000);
        ppu_catch_up();
        ppu_oam_dma(sprites);
        cpu_state.cycles = ppu_vblank_deadline();  // the rest of the frame
        ppu_catch_up();
        frames.push_back({digest(ppu_state.frame_buffer, sizeof ppu_state.frame_buffer), ppu_state.status});
    }
    speed_switches.line_reuse = true;
    return frames;
}

TEST_F(FastPaths, LineCacheFollowsSpriteCopiesByDma) {
    const std::vector<drawn_frame_t> plain = draw_dma_frames(false), cached = draw_dma_frames(true);
    ASSERT_EQ(cached.size(), plain.size());
    for (size_t f = 0; f < plain.size(); f++)
        ASSERT_TRUE(cached[f].picture == plain[f].picture && cached[f].status_at_vblank == plain[f].status_at_vblank)
            << "frame " << f;
}

// The hold remembers where the PPU stood; a record replaced from outside (a state load) must not
// be polled as if it still stood there.
TEST_F(FastPaths, ReplacedPpuStateEndsTheHold) {
    cpu_test_machine();
    cpu_write(0x4017, 0x00);
    cpu_state.cycles = 40000;  // the frame IRQ is up
    cpu_state.i = 1;
    cpu_state.deadline = 0;
    EXPECT_EQ(cpu_poll_events(&cpu_state, 0x8000), 0);
    ASSERT_TRUE(apu_irq_line());
    ASSERT_EQ(cpu_state.deadline, 0u);
    const uint64_t frames = ppu_state.frame_counter;

    // As a load would: the PPU now stands just before vertical blank.
    size_t size;
    ppu_state_t* ppu = (ppu_state_t*)ppu_state_block(&size);
    ppu->scanline = 241;
    ppu->dot = 0;
    machine_forget_derived();
    cpu_state.cycles += 2;
    EXPECT_EQ(cpu_poll_events(&cpu_state, 0x8000), 0);
    EXPECT_EQ(ppu_state.frame_counter, frames + 1);  // the full poll ran the PPU into vertical blank
}

}  // namespace
