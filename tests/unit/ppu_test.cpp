// The picture unit: registers, video memory, the dot clock and the scanline renderer.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "cart/cart.h"
#include "ppu/ppu.h"
#include "runtime/machine.h"
#include "unit/test_host.h"

namespace {

// Both regions use 341 dots per line. The dot index runs from 0 to 340, since catch_up_dot_by_dot
// wraps to dot 0 of the next line after dot 340.
constexpr int dots_per_line = 341;
// At three dots per CPU cycle, this 89342-dot NTSC frame lasts 29780.67 cycles. That fraction is
// why a frame's idle-line cycles later come out as either 29780 or 29781.
constexpr uint64_t ntsc_frame_dots = 262 * 341;
constexpr uint64_t vblank_dot = 241 * 341 + 1;  // frame-relative index of line 241, dot 1

// This array backs all eight 1 KiB CHR windows, so pattern address a in $0000-$1FFF reads chr[a].
// SetUp clears it for every test.
uint8_t chr[0x2000];

// The fixture points the cartridge record's CHR windows at the file-local array. It saves the
// previous record first and puts it back in TearDown.
class Ppu : public testing::Test {
protected:
    cart_state_t saved_cart;

    // Vertical mirroring, writable CHR and region 0 are the defaults. Tests that need another
    // mirroring or region change them and then call start() again.
    void SetUp() override {
        saved_cart = cart_state;
        std::memset(chr, 0, sizeof chr);
        for (int i = 0; i < 8; i++) cart_state.chr_windows[i] = chr + 0x400 * i;
        cart_state.mirroring = mirror_vertical;
        cart_state.chr_is_ram = true;
        cart_state.region = 0;
        // start() must run after cart_state.region is set, because ppu_reset takes the region from
        // the cartridge record.
        start();
    }
    // The hook is cleared here so that a capture-free lambda set by one test cannot run during the
    // next.
    void TearDown() override {
        cart_state = saved_cart;
        test_host_hook = nullptr;
    }

    // Zeroing cpu_state puts the CPU clock at cycle 0, so run_to counts from the start of a fresh
    // frame. It also clears any deadline, NMI or yield left behind.
    static void start(int region = 0) {
        cart_state.region = region;
        cpu_state = {};
        ppu_reset();
        test_host_hook = nullptr;
    }
    // Only cpu_state.cycles drives the catch-up. The PPU runs every dot up to the count that this
    // cycle number gives in the current region.
    static void run_to(uint64_t cycles) {
        cpu_state.cycles = cycles;
        ppu_catch_up();
    }
    // Dots a catch-up to `cycles` leaves run.
    static uint64_t dots_at(uint64_t cycles) { return ppu_state.is_pal ? cycles * 16 / 5 : cycles * 3; }
    // Writes go through the register decoder, so they move the shared write toggle and the open
    // bus just as CPU stores do.
    static void write(uint16_t address, uint8_t value) { ppu_write_register(address, value); }
    static uint8_t read(uint16_t address) { return ppu_read_register(address); }
    // The high byte goes first, which assumes the write toggle is at 0. Every caller runs after a
    // reset, after a completed pair, or after a status read.
    static void set_address(uint16_t address) {
        write(0x2006, (uint8_t)(address >> 8));
        write(0x2006, (uint8_t)address);
    }
    // After the $2007 write, v stays advanced by 1, or by 32 when ctrl bit 2 is set. Tests that
    // read back use peek or call set_address again.
    static void poke(uint16_t address, uint8_t value) {
        set_address(address);
        write(0x2007, value);
    }
    // This reads video memory directly, so neither the read buffer nor v changes. That makes it
    // usable between register steps.
    static uint8_t peek(uint16_t address) { return ppu_vram_read(address); }
};

// ---------------------------------------------------------------------------------------------
// Registers

TEST_F(Ppu, StateBlockIsTheWholeRecord) {
    // ppu_state_block must hand out ppu_state itself. The pinned byte count makes any added or
    // resized field fail here until the number is updated.
    size_t size = 0;
    EXPECT_EQ(ppu_state_block(&size), (void*)&ppu_state);
    EXPECT_EQ(size, 68952u);
}

TEST_F(Ppu, ResetValuesPerRegion) {
    // After a reset in region 0 the frame has 262 lines. A sprite0_hit_dot of -1 means no hit is
    // due on the current line.
    EXPECT_EQ(ppu_state.lines_per_frame, 262);
    EXPECT_EQ(ppu_state.is_pal, 0);
    EXPECT_EQ(ppu_state.sprite0_hit_dot, -1);
    // Region 1 switches to 312 lines and the PAL cycle-to-dot ratio.
    start(1);
    EXPECT_EQ(ppu_state.lines_per_frame, 312);
    EXPECT_EQ(ppu_state.is_pal, 1);
}

TEST_F(Ppu, StatusReadMixesOpenBusAndClearsVblankAndToggle) {
    // Status 0xE0 has vblank, sprite-0 hit and overflow all set.
    ppu_state.status = 0xE0;
    write(0x2005, 0x1B);  // open bus 0x1B, toggle now 1
    // Only the top three bits come from the status; the low five come from the open bus. So 0xE0 |
    // 0x1B gives 0xFB.
    EXPECT_EQ(read(0x2002), 0xE0 | 0x1B);
    // The read clears only vblank (bit 7). The hit and overflow bits, 0x60, stay until the
    // pre-render line.
    EXPECT_EQ(ppu_state.status, 0x60);
    EXPECT_EQ(ppu_state.write_toggle, 0);
    // The value returned by the read becomes the new open-bus value.
    EXPECT_EQ(ppu_state.open_bus, 0xFB);
    // After the toggle reset, the next $2006 write is the high byte again.
    write(0x2006, 0x21);
    write(0x2006, 0x08);
    EXPECT_EQ(ppu_state.v, 0x2108);
    // Write-only registers read back the open bus; mirrors at $2008+ decode by the low 3 bits.
    write(0x2001, 0x5A);
    // $2000 is write-only, so reading it returns the 0x5A just written to $2001.
    EXPECT_EQ(read(0x2000), 0x5A);
    EXPECT_EQ(read(0x3FF5), 0x5A);
    // $200A decodes as $2002 through its low three bits: 0x60 | (0x5A & 0x1F) = 0x7A.
    EXPECT_EQ(read(0x200A), 0x60 | (0x5A & 0x1F));
}

TEST_F(Ppu, ScrollAndAddressWritesFollowTheToggle) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint16_t, uint8_t>> writes;
        uint16_t t_before, t, v;
        uint8_t fine_x, toggle;
    };
    // Example, the mixed row. $2006 0x04 sets t = 0x0400. The second $2005 write, 0x3E, adds fine
    // Y 6 (0x6000) and coarse Y 7 (0xE0). The first $2005 write, 0xA9, sets coarse X 21 and fine X
    // 1. Then the $2006 low byte 0xC1 replaces t's low byte and copies t into v, giving 0x64C1.
    const Case cases[] = {
        {"$2005 first: coarse X and fine X", {{0x2005, 0x7D}}, 0x0000, 0x000F, 0x0000, 5, 1},
        {"$2005 second: fine Y and coarse Y", {{0x2005, 0x00}, {0x2005, 0x5E}}, 0x0000, 0x6160, 0x0000, 0, 0},
        {"$2005 second keeps bit 15 and the nametable", {{0x2005, 0x00}, {0x2005, 0xFF}}, 0x8C1F, 0xFFE0, 0, 0, 0},
        {"$2006 pair loads v", {{0x2006, 0x3F}, {0x2006, 0x10}}, 0x0000, 0x3F10, 0x3F10, 0, 0},
        {"$2006 high write clears bits 14-15", {{0x2006, 0xFF}}, 0xC0AB, 0x3FAB, 0x0000, 0, 1},
        {"$2000 sets nametable bits of t", {{0x2000, 0x03}}, 0x0000, 0x0C00, 0x0000, 0, 0},
        {"$2000 clears nametable bits of t", {{0x2000, 0x00}}, 0x7FFF, 0x73FF, 0x0000, 0, 0},
        {"mixed $2005/$2006: toggle is shared",
         {{0x2006, 0x04}, {0x2005, 0x3E}, {0x2005, 0xA9}, {0x2006, 0xC1}},
         0x0000, 0x64C1, 0x64C1, 1, 0},
    };
    // Each case starts from a reset PPU, so the toggle is 0 and v is 0 before its writes.
    for (const Case& c : cases) {
        start();
        // t is preset to show which bits each write keeps. In the third case, bit 15 and the
        // nametable bits of 0x8C1F survive the second $2005 write.
        ppu_state.t = c.t_before;
        for (auto [a, value] : c.writes) write(a, value);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ppu_state.t, c.t);
        EXPECT_EQ(ppu_state.v, c.v);
        EXPECT_EQ(ppu_state.fine_x, c.fine_x);
        EXPECT_EQ(ppu_state.write_toggle, c.toggle);
    }
}

TEST_F(Ppu, EnablingNmiDuringVblankRequestsOneAtOnce) {
    struct Case {
        uint8_t status, old_ctrl, value;
        bool nmi;
    };
    // An NMI is requested only on a 0-to-1 change of ctrl bit 7 while the vblank status bit is
    // set.
    const Case cases[] = {
        {0x80, 0x00, 0x80, true},   // enabled during vblank
        {0x80, 0x80, 0x80, false},  // already enabled: no second request
        {0x00, 0x00, 0x80, false},  // outside vblank
        {0x80, 0x00, 0x7F, false},  // bit 7 stays clear
        {0x80, 0x80, 0x00, false},  // disabling
    };
    for (const Case& c : cases) {
        start();
        ppu_state.status = c.status;
        ppu_state.ctrl = c.old_ctrl;
        // This is a sentinel. A requested NMI zeroes the deadline so that the CPU polls at its
        // next block end; otherwise the deadline must stay untouched.
        cpu_state.deadline = 12345;
        write(0x2000, c.value);
        SCOPED_TRACE(testing::Message() << "status " << (int)c.status << " ctrl " << (int)c.old_ctrl << " -> "
                                        << (int)c.value);
        EXPECT_EQ(cpu_state.nmi_pending, c.nmi ? 1 : 0);
        EXPECT_EQ(cpu_state.deadline, c.nmi ? 0u : 12345u);
    }
}

TEST_F(Ppu, DataReadsAreBufferedBelowThePalette) {
    // The final write at $3F01 is a palette entry. The byte at $2F01 is the nametable byte that a
    // palette read puts into the buffer.
    poke(0x2300, 0xAA);
    poke(0x2301, 0xBB);
    poke(0x2F01, 0x77);
    poke(0x3F01, 0x2C);
    ppu_state.read_buffer = 0x99;
    set_address(0x2300);
    // A read below $3F00 returns the old buffer and then refills it from v. So the data at $2300
    // only arrives on the second read.
    EXPECT_EQ(read(0x2007), 0x99);  // the old buffer
    EXPECT_EQ(read(0x2007), 0xAA);
    EXPECT_EQ(read(0x2007), 0xBB);
    // Palette: immediate, and the nametable byte underneath lands in the buffer.
    set_address(0x3F01);
    // A palette read is returned at once. The buffer is refilled from the address $1000 lower,
    // here $2F01, which is why it holds 0x77.
    EXPECT_EQ(read(0x2007), 0x2C);
    EXPECT_EQ(ppu_state.read_buffer, 0x77);
    EXPECT_EQ(ppu_state.open_bus, 0x2C);
}

TEST_F(Ppu, DataAccessAdvancesByOneOr32With16BitWrap) {
    struct Case {
        uint8_t ctrl;
        uint16_t start, after;
        bool write;
    };
    // Ctrl bit 2 selects a step of 32 instead of 1. v advances as a full 16-bit value, so $3FFF
    // becomes $4000 and $FFF0 + 32 wraps to $0010.
    const Case cases[] = {
        {0x00, 0x2000, 0x2001, false}, {0x04, 0x2000, 0x2020, false}, {0x00, 0x3FFF, 0x4000, true},
        {0x04, 0x3FF0, 0x4010, true},  {0x04, 0xFFF0, 0x0010, false}, {0x00, 0x1FFF, 0x2000, true},
    };
    for (const Case& c : cases) {
        ppu_state.ctrl = c.ctrl;
        ppu_state.v = c.start;
        if (c.write)
            write(0x2007, 0);
        else
            read(0x2007);
        EXPECT_EQ(ppu_state.v, c.after) << std::hex << c.start;
    }
    // Accesses above $3FFF use the 14-bit address.
    ppu_state.ctrl = 0;
    // The access masks v to 14 bits: 0x6F05 & 0x3FFF = 0x2F05.
    ppu_state.v = 0x6F05;  // = $2F05
    write(0x2007, 0x42);
    EXPECT_EQ(peek(0x2F05), 0x42);
}

TEST_F(Ppu, PaletteMirrorsAndSixBitEntries) {
    struct Case {
        uint16_t written, read_back;
        bool same;
    };
    // Entries $10, $14, $18 and $1C share storage with $00, $04, $08 and $0C; the other sprite
    // entries do not. Any address from $3F20 up repeats every 32 bytes.
    const Case cases[] = {
        {0x3F10, 0x3F00, true}, {0x3F14, 0x3F04, true}, {0x3F18, 0x3F08, true}, {0x3F1C, 0x3F0C, true},
        {0x3F00, 0x3F10, true}, {0x3F11, 0x3F01, false}, {0x3F05, 0x3F15, false}, {0x3F03, 0x3F23, true},
        {0x3F1F, 0x3FFF, true}, {0x3F30, 0x3F00, true},
    };
    for (const Case& c : cases) {
        start();
        // read_back is written first with 0x01. If both addresses reach the same entry, the second
        // write's 0x2A replaces it.
        poke(c.read_back, 0x01);
        poke(c.written, 0x2A);
        set_address(c.read_back);
        // Palette reads are not buffered, so a single read gives the stored value.
        EXPECT_EQ(read(0x2007), c.same ? 0x2A : 0x01) << std::hex << c.written << " vs " << c.read_back;
    }
    // Entries keep six bits, so 0xFF is stored as 0x3F.
    poke(0x3F02, 0xFF);
    EXPECT_EQ(peek(0x3F02), 0x3F);
}

TEST_F(Ppu, NametableMirroringForAllFourModes) {
    struct Case {
        int mirroring;
        uint16_t a, b;
        bool same;
    };
    // Vertical mirroring pairs $2000 with $2800, and horizontal mirroring pairs $2000 with $2400.
    // Addresses $3000-$3EFF repeat $2000-$2EFF, and attribute bytes mirror like the rest of their
    // nametable.
    const Case cases[] = {
        {mirror_vertical, 0x2000, 0x2800, true},         {mirror_vertical, 0x2000, 0x2400, false},
        {mirror_vertical, 0x2400, 0x2C00, true},         {mirror_horizontal, 0x2000, 0x2400, true},
        {mirror_horizontal, 0x2000, 0x2800, false},      {mirror_horizontal, 0x2800, 0x2C00, true},
        {mirror_single_lower, 0x2000, 0x2C00, true},     {mirror_single_lower, 0x2400, 0x2800, true},
        {mirror_single_upper, 0x2000, 0x2400, true},     {mirror_single_upper, 0x2800, 0x2C00, true},
        {mirror_vertical, 0x3000, 0x2000, true},         {mirror_horizontal, 0x3EFF, 0x2EFF, true},
        {mirror_vertical, 0x23C5, 0x2BC5, true},
    };
    for (const Case& c : cases) {
        start();
        cart_state.mirroring = c.mirroring;
        // The other address is written first, so if the two share memory the later 0x5C shows up
        // at both.
        poke(c.b, 0x11);
        poke(c.a, 0x5C);
        EXPECT_EQ(peek(c.b), c.same ? 0x5C : 0x11)
            << "mirroring " << c.mirroring << " " << std::hex << c.a << " / " << c.b;
    }
    // Single-screen modes use different halves of the 2 KiB.
    start();
    // The lower single-screen mode uses nametable_ram[0..0x3FF] and the upper one uses the next 1
    // KiB. The two writes to $2000 therefore land in separate bytes.
    cart_state.mirroring = mirror_single_lower;
    poke(0x2000, 1);
    cart_state.mirroring = mirror_single_upper;
    poke(0x2000, 2);
    EXPECT_EQ(ppu_state.nametable_ram[0], 1);
    EXPECT_EQ(ppu_state.nametable_ram[0x400], 2);
}

TEST_F(Ppu, PatternWritesReachChrRamOnly) {
    cart_state.chr_is_ram = true;
    // With CHR RAM the write reaches chr[0x1234] through its window. Either way, v advances by
    // one.
    poke(0x1234, 0x66);
    EXPECT_EQ(chr[0x1234], 0x66);
    EXPECT_EQ(ppu_state.v, 0x1235);
    cart_state.chr_is_ram = false;
    // With CHR ROM the write is dropped, yet v still advances.
    poke(0x0010, 0x77);
    EXPECT_EQ(chr[0x0010], 0);
    EXPECT_EQ(ppu_state.v, 0x0011);
    // Buffered read of CHR through the windows.
    chr[0x0ABC] = 0x3D;
    set_address(0x0ABC);
    // CHR reads are buffered, so this first read only loads $0ABC into the buffer.
    read(0x2007);
    EXPECT_EQ(read(0x2007), 0x3D);
}

TEST_F(Ppu, OamPortAndDma) {
    write(0x2003, 0xFE);
    write(0x2004, 0x11);
    write(0x2004, 0x22);
    // oam_addr is eight bits, so the third write after $FE wraps to entry 0.
    write(0x2004, 0x33);  // wraps to entry 0
    EXPECT_EQ(ppu_state.oam[0xFE], 0x11);
    EXPECT_EQ(ppu_state.oam[0xFF], 0x22);
    EXPECT_EQ(ppu_state.oam[0x00], 0x33);
    EXPECT_EQ(ppu_state.oam_addr, 0x01);
    // Reading $2004 returns the entry at oam_addr without advancing it.
    EXPECT_EQ(read(0x2004), ppu_state.oam[0x01]);
    EXPECT_EQ(ppu_state.oam_addr, 0x01);  // reads do not advance

    uint8_t page[256];
    for (int i = 0; i < 256; i++) page[i] = (uint8_t)(i ^ 0xA5);
    write(0x2003, 0xF0);
    // DMA writes start at oam_addr and wrap, so page[16] lands in entry 0. Its 256 increments
    // bring oam_addr back to 0xF0.
    ppu_oam_dma(page);
    EXPECT_EQ(ppu_state.oam[0xF0], page[0]);
    EXPECT_EQ(ppu_state.oam[0xFF], page[15]);
    EXPECT_EQ(ppu_state.oam[0x00], page[16]);
    EXPECT_EQ(ppu_state.oam[0xEF], page[255]);
    EXPECT_EQ(ppu_state.oam_addr, 0xF0);
}

// ---------------------------------------------------------------------------------------------
// Dot clock and frame timing

// Every effect of the clock checked as "present once the dots run exceed the effect's dot index",
// over a run of consecutive cycle counts, so the exact dot shows up in both regions' granularity.
TEST_F(Ppu, VblankFlagSetAndClearedAtTheirDots) {
    for (int region : {0, 1}) {
        start(region);
        const int lines = region ? 312 : 262;
        // Vblank is cleared at dot 1 of the pre-render line, the last line of the frame. For NTSC
        // that is 261 * 341 + 1 = 89002.
        const uint64_t set_at = vblank_dot, cleared_at = (uint64_t)(lines - 1) * 341 + 1;
        // The starting cycle suits PAL's 16/5 dots per cycle. NTSC's three dots per cycle start
        // further before the set dot, which still covers the change.
        for (uint64_t c = (set_at - 40) * 5 / 16; dots_at(c) < cleared_at + 40; c++) {
            run_to(c);
            const uint64_t dots = dots_at(c);
            const bool in_vblank = dots > set_at && dots <= cleared_at;
            ASSERT_EQ((ppu_state.status & ppu_status_vblank) != 0, in_vblank) << "region " << region << " dots " << dots;
            // The frame counter goes up at the same dot that sets vblank, so it reads 1 exactly
            // when the flag has first appeared.
            ASSERT_EQ(ppu_frame_count(), dots > set_at ? 1u : 0u);
        }
    }
}

TEST_F(Ppu, FramesHaveExactLengthAndHostRunsAtDotOne) {
    struct Seen {
        uint64_t dot_counter, frame;
        int scanline, dot;
    };
    // The hook lambda captures nothing, so what it records is kept in this static vector, which is
    // cleared for each region.
    static std::vector<Seen> seen;
    for (int region : {0, 1}) {
        start(region);
        seen.clear();
        test_host_hook = [] {
            seen.push_back({ppu_state.dot_counter, ppu_state.frame_counter, ppu_state.scanline, ppu_state.dot});
        };
        // With rendering on, each frame is exactly lines_per_frame * 341 dots, so the host calls
        // land at regular intervals.
        write(0x2001, 0x1E);  // rendering on: no frame is ever shortened
        const uint64_t frame_dots = (region ? 312u : 262u) * 341;
        // Steps of 997 cycles fall at uneven dots, so a frame boundary lands inside a catch-up
        // rather than at its end.
        uint64_t c = 0;
        while (seen.size() < 12) run_to(c += 997);  // uneven steps
        for (size_t k = 0; k < seen.size(); k++) {
            EXPECT_EQ(seen[k].dot_counter, vblank_dot + k * frame_dots) << "region " << region << " frame " << k;
            EXPECT_EQ(seen[k].frame, k + 1);
            EXPECT_EQ(seen[k].scanline, 241);
            EXPECT_EQ(seen[k].dot, 1);
        }
    }
}

TEST_F(Ppu, VblankRequestsNmiOnlyWhenEnabledAndQuitBecomesYield) {
    // 82182 / 3 + 1 = 27395 cycles run 82185 dots, just past the vblank dot. One cycle less runs
    // 82182 dots, which stops short of it.
    const uint64_t at_vblank = vblank_dot / 3 + 1;
    run_to(at_vblank);
    // Ctrl bit 7 is still clear, so vblank sets the flag without requesting an NMI.
    EXPECT_EQ(cpu_state.nmi_pending, 0);

    start();
    write(0x2000, 0x80);
    EXPECT_EQ(cpu_state.nmi_pending, 0);  // not in vblank yet
    cpu_state.deadline = 99999;
    run_to(at_vblank - 1);
    EXPECT_EQ(cpu_state.nmi_pending, 0);
    run_to(at_vblank);
    EXPECT_EQ(cpu_state.nmi_pending, 1);
    EXPECT_EQ(cpu_state.deadline, 0u);
    EXPECT_EQ(cpu_state.yield_requested, 0);

    start();
    // A quit request from the host at vblank becomes a yield request. The deadline is zeroed so
    // the CPU loop notices at once.
    test_host_hook = [] { cpu_state.quit_requested = 1; };
    cpu_state.deadline = 99999;
    run_to(at_vblank);
    EXPECT_EQ(cpu_state.yield_requested, 1);
    EXPECT_EQ(cpu_state.deadline, 0u);
}

TEST_F(Ppu, NmiEnableDuringVblankButNotOnPreRenderLine) {
    struct Case {
        int line;
        bool nmi;
    };
    const Case cases[] = {{240, false}, {241, true}, {250, true}, {260, true}, {261, false}, {0, false}};
    for (const Case& c : cases) {
        start();
        // Dot 10 of the line (of the second frame for line 0).
        const uint64_t dot = (c.line == 0 ? ntsc_frame_dots : (uint64_t)c.line * 341) + 10;
        // Running one cycle past dot / 3 makes sure dot 10 of the chosen line has been run.
        run_to(dot / 3 + 1);
        // The pending flag is cleared so that only the $2000 write can set it.
        cpu_state.nmi_pending = 0;
        write(0x2000, 0x80);
        EXPECT_EQ(cpu_state.nmi_pending, c.nmi ? 1 : 0) << "line " << c.line;
    }
}

TEST_F(Ppu, NextDeadlineFallsJustAfterDotOneOfTheNextLine) {
    EXPECT_EQ(ppu_next_deadline(), 115u);
    start(1);
    EXPECT_EQ(ppu_next_deadline(), 108u);
    for (int region : {0, 1}) {
        start(region);
        // The loop starts at cycle 7 and walks 2000 consecutive line boundaries, including vblank
        // and frame wraps in both regions.
        uint64_t c = 7;
        run_to(c);
        for (int i = 0; i < 2000; i++) {
            // Dot 1 of the next line has index next_line + 1: the deadline is the first cycle
            // whose catch-up runs it.
            const uint64_t next_line = ppu_state.dot_counter + (uint64_t)(dots_per_line - ppu_state.dot);
            const uint64_t deadline = ppu_next_deadline();
            ASSERT_GT(deadline, cpu_state.cycles);
            // One cycle before the deadline, dot 1 of the next line must not yet have run.
            run_to(deadline - 1);
            ASSERT_LE(ppu_state.dot_counter, next_line + 1);
            // At the deadline itself, that dot must have run.
            run_to(deadline);
            ASSERT_GE(ppu_state.dot_counter, next_line + 2);
        }
    }
}

TEST_F(Ppu, RenderingOffLeavesVAlone) {
    set_address(0x2345);
    // 89342 cycles run three frames of dots. Vblanks at 82182, 171524 and 260866 give the count of
    // 3.
    run_to(ntsc_frame_dots);  // three frames
    EXPECT_EQ(ppu_state.v, 0x2345);
    EXPECT_EQ(ppu_frame_count(), 3u);
}

TEST_F(Ppu, ScrollIncrementsAndCopiesWhileRendering) {
    // Background alone (0x08) is enough to turn rendering on and start the increments and copies.
    write(0x2001, 0x08);
    // v at dot 1 of each line records the vertical walk: t = coarse Y 28, fine Y 6, nametable 1.
    ppu_state.t = (uint16_t)(0x6000 | 28 << 5 | 0x0400 | 3);
    // Let the pre-render line copy t into v: run one frame.
    run_to(ntsc_frame_dots / 3 + 1);
    ASSERT_EQ(ppu_state.v & 0x7BE0, ppu_state.t & 0x7BE0);
    run_to((ntsc_frame_dots + 11 * 341) / 3);
    const ppu_line_record_t* r = ppu_state.line_records;
    // fine Y 6 -> 7 -> coarse 29, fine 0 -> (29 wraps with nametable toggle) ...
    EXPECT_EQ(r[0].v, (uint16_t)(0x6000 | 28 << 5 | 0x0400 | 3));
    // Fine Y below 7 just increments.
    EXPECT_EQ(r[1].v, (uint16_t)(0x7000 | 28 << 5 | 0x0400 | 3));
    EXPECT_EQ(r[2].v, (uint16_t)(0x0000 | 29 << 5 | 0x0400 | 3));
    for (int y = 3; y <= 9; y++) EXPECT_EQ(r[y].v, (uint16_t)((y - 2) << 12 | 29 << 5 | 0x0400 | 3));
    // Coarse Y 29 at fine Y 7 goes to 0 in the other vertical nametable.
    EXPECT_EQ(r[10].v, (uint16_t)(0x0000 | 0 << 5 | 0x0C00 | 3));

    // Coarse Y 31 (attribute rows used as tiles) wraps to 0 without switching nametables, and
    // bit 15 of v survives the copies.
    start();
    write(0x2001, 0x08);
    // Bit 15 of v is outside both masks the copies use, so it is kept through them.
    ppu_state.v = 0x8000;
    ppu_state.t = (uint16_t)(0x7000 | 31 << 5);
    run_to(ntsc_frame_dots / 3 + 1);
    run_to((ntsc_frame_dots + 3 * 341) / 3);
    EXPECT_EQ(ppu_state.line_records[0].v, 0xF3E0);
    // Coarse Y 31 at fine Y 7 wraps to 0 and keeps the nametable, leaving only bit 15.
    EXPECT_EQ(ppu_state.line_records[1].v, 0x8000);
}

TEST_F(Ppu, HorizontalPositionRestoredFromTAtDot257) {
    write(0x2001, 0x18);
    run_to(ntsc_frame_dots / 3 + 1);  // into frame 2, line 0
    // 0x28 sets coarse X 5 and fine X 0 in t only. v takes it up at dot 257.
    write(0x2005, 0x28);              // coarse X 5 into t, mid-line
    const uint64_t line0 = ntsc_frame_dots;
    run_to((line0 + 257) / 3);        // dots up to 256 (dot 257 not yet)
    // Until the copy, v still holds the horizontal bits copied on the previous line.
    EXPECT_NE(ppu_state.v & 0x1F, 5);
    run_to((line0 + 258 + 2) / 3);
    EXPECT_EQ(ppu_state.v & 0x1F, 5);
}

TEST_F(Ppu, SpriteZeroHitAtItsDotAndFlagsClearOnPreRender) {
    // An opaque background everywhere (tile 0 with a solid low plane) and sprite 0 at x = 10 on
    // lines 20-27 (Y = 19).
    for (int region : {0, 1}) {
        SCOPED_TRACE(region ? "PAL" : "NTSC");
        start(region);
        // Only tile 0 gets pattern data: a solid low plane gives value 1. The cleared nametables
        // show tile 0 everywhere, so the whole background is opaque.
        for (int i = 0; i < 8; i++) chr[i] = 0xFF;
        ppu_state.oam[0] = 19;
        ppu_state.oam[3] = 10;
        for (int j = 1; j < 64; j++) ppu_state.oam[4 * j] = 0xF0;
        write(0x2001, 0x1E);
        const uint64_t hit_dot = 20 * 341 + 11;
        const uint64_t clear_dot = (uint64_t)(ppu_state.lines_per_frame - 1) * 341 + 1;
        for (uint64_t c = (hit_dot - 30) * 5 / 16; dots_at(c) < hit_dot + 30; c++) {
            run_to(c);
            ASSERT_EQ((ppu_state.status & ppu_status_sprite0_hit) != 0, dots_at(c) > hit_dot) << dots_at(c);
        }
        // The rendered line's hit dot stays readable after the flag has been raised.
        EXPECT_EQ(ppu_state.sprite0_hit_dot, 11);
        for (uint64_t c = (clear_dot - 30) * 5 / 16; dots_at(c) < clear_dot + 30; c++) {
            run_to(c);
            ASSERT_EQ((ppu_state.status & ppu_status_sprite0_hit) != 0, dots_at(c) <= clear_dot) << dots_at(c);
        }
    }
}

TEST_F(Ppu, SpriteZeroHitAtPixelZeroRaisedAtDotOne) {
    for (int i = 0; i < 8; i++) chr[i] = 0xFF;
    ppu_state.oam[0] = 4;
    ppu_state.oam[3] = 0;
    for (int j = 1; j < 64; j++) ppu_state.oam[4 * j] = 0xF0;
    write(0x2001, 0x1E);  // no left clipping
    const uint64_t line5 = 5 * 341;
    run_to((line5 + 1) / 3);  // up to dot 0 of line 5 at most
    ASSERT_LE(ppu_state.dot_counter, line5 + 1);
    EXPECT_EQ(ppu_state.status & ppu_status_sprite0_hit, 0);
    run_to((line5 + 1) / 3 + 1);
    EXPECT_EQ(ppu_state.status & ppu_status_sprite0_hit, 0x40);
    EXPECT_EQ(ppu_state.sprite0_hit_dot, 1);
}

TEST_F(Ppu, OverflowFlagStaysUntilPreRenderLine) {
    for (int j = 0; j < 9; j++) {
        ppu_state.oam[4 * j] = 50;
        ppu_state.oam[4 * j + 3] = (uint8_t)(j * 20);
    }
    for (int j = 9; j < 64; j++) ppu_state.oam[4 * j] = 0xF0;
    // Sprites alone (0x10) turn on evaluation; the overflow does not need the background.
    write(0x2001, 0x10);
    run_to((51 * 341 + 1) / 3);
    EXPECT_EQ(ppu_state.status & ppu_status_overflow, 0);
    run_to((51 * 341 + 1) / 3 + 1);
    EXPECT_EQ(ppu_state.status & ppu_status_overflow, 0x20);
    run_to((261 * 341 + 1) / 3);
    EXPECT_EQ(ppu_state.status & ppu_status_overflow, 0x20);
    // The flag survives vblank and is cleared at dot 1 of the pre-render line.
    run_to((261 * 341 + 1) / 3 + 1);
    EXPECT_EQ(ppu_state.status & ppu_status_overflow, 0);
}

TEST_F(Ppu, RecordsKeepLinesAndOamOfTheLastTwoFrames) {
    write(0x2001, 0x08);
    ppu_state.oam[5] = 0x77;
    // The first vblank flips latest_record from 0 to 1 and copies this frame's lines and its OAM
    // snapshot there.
    run_to(ntsc_frame_dots / 3);  // frame 1 recorded
    EXPECT_EQ(ppu_state.records_count, 1u);
    EXPECT_EQ(ppu_state.latest_record, 1);
    EXPECT_EQ(ppu_state.frame_records[1].oam[5], 0x77);
    EXPECT_EQ(ppu_state.frame_records[1].lines[0].mask, 0x08);
    write(0x2001, 0x18);
    ppu_state.oam[5] = 0x88;
    // The second vblank writes record 0 and keeps record 1, so the two most recent frames are
    // always both at hand.
    run_to(2 * ntsc_frame_dots / 3);
    EXPECT_EQ(ppu_state.records_count, 2u);
    EXPECT_EQ(ppu_state.latest_record, 0);
    EXPECT_EQ(ppu_state.frame_records[0].oam[5], 0x88);
    EXPECT_EQ(ppu_state.frame_records[0].lines[239].mask, 0x18);
    EXPECT_EQ(ppu_state.frame_records[1].oam[5], 0x77);
    // The newest record's lines are a byte copy of the live line records.
    EXPECT_EQ(std::memcmp(ppu_state.frame_records[0].lines, ppu_state.line_records, sizeof ppu_state.line_records), 0);
}

TEST_F(Ppu, RemoveSlowdownAddsAFrameOfIdleLinesFromTheNextFrame) {
    static std::vector<uint64_t> at;
    at.clear();
    test_host_hook = [] {
        at.push_back(ppu_state.dot_counter);
        ppu_set_extra_lines(true);
    };
    uint64_t c = 0;
    while (at.size() < 4) run_to(c += 1000);
    EXPECT_EQ(at[1] - at[0], ntsc_frame_dots);  // the first frame after switching on is normal
    EXPECT_EQ(at[2] - at[1], 2 * ntsc_frame_dots);
    EXPECT_EQ(at[3] - at[2], 2 * ntsc_frame_dots);
    // Vblank stays flagged through the idle lines; the pre-render line is line 523.
    start();
    ppu_set_extra_lines(true);
    // Copying the setting into the current value skips the wait for the next wrap, so this frame
    // already has the idle lines.
    ppu_state.extra_lines_current = ppu_state.extra_lines_setting;
    run_to((522 * 341 + 300) / 3);
    EXPECT_EQ(ppu_state.scanline, 522);
    EXPECT_EQ(ppu_state.status & 0x80, 0x80);
    EXPECT_EQ(ppu_state.extra_line_dots, 261u * 341 + 300);  // lines 261-521 and 300 dots of 522
    run_to((523 * 341 + 5) / 3);
    EXPECT_EQ(ppu_state.scanline, 523);
    EXPECT_EQ(ppu_state.status & 0x80, 0);
}

TEST_F(Ppu, ExtraLineCyclesGrowByAFrameOfCyclesAndSwitchingOffWaitsForTheFrameEnd) {
    static std::vector<uint64_t> cycles_per_frame;
    static uint64_t last;
    cycles_per_frame.clear();
    last = 0;
    test_host_hook = [] {
        // ppu_extra_line_cycles only grows, so the difference since the last vblank gives each
        // frame's idle cycles.
        cycles_per_frame.push_back(ppu_extra_line_cycles() - last);
        last = ppu_extra_line_cycles();
        // The option stays on while the frame counter is below 8 and is switched off from vblank 8
        // on.
        ppu_set_extra_lines(ppu_state.frame_counter < 8);
    };
    uint64_t c = 0;
    while (cycles_per_frame.size() < 12) run_to(c += 1500);
    // Frame 1 has no idle lines, frames 2-8 have them, and the frame running when the option was
    // switched off (ended by vblank 9) still has them.
    EXPECT_EQ(cycles_per_frame[0], 0u);
    EXPECT_EQ(cycles_per_frame[1], 0u);  // idle lines of frame 2 come after its vblank
    for (size_t k = 2; k <= 8; k++) {
        // A frame's worth of idle dots is 89342, which is 29780.67 cycles. Depending on where the
        // fraction falls, a frame shows 29780 or 29781.
        EXPECT_TRUE(cycles_per_frame[k] == 29780 || cycles_per_frame[k] == 29781) << k;
    }
    EXPECT_EQ(cycles_per_frame[10], 0u);
    // Frames 2-8 each added one full frame of idle dots.
    EXPECT_EQ(ppu_state.extra_line_dots, 7u * ntsc_frame_dots);
    start(1);
    // PAL converts dots to cycles at 5/16. 16015 dots give 5004 cycles, with the remainder
    // dropped.
    ppu_state.extra_line_dots = 16 * 1000 + 15;
    EXPECT_EQ(ppu_extra_line_cycles(), 5000u + 15 * 5 / 16);
}

// The poll hold takes a line mark instead of catching up: at every cycle before the next line
// start, the mark must tell the extra idle-line cycles a catch-up there counts. Marks are taken
// at varying dots of ordinary lines, of the line before the idle lines, of the idle lines and of
// the pre-render line.
TEST_F(Ppu, LineMarkTellsTheExtraCyclesOfACatchUp) {
    for (int region : {0, 1}) {
        start(region);
        ppu_set_extra_lines(true);
        // The setting is applied at once, so idle lines come up within the two frames the loop
        // covers.
        ppu_state.extra_lines_current = ppu_state.extra_lines_setting;
        uint64_t c = 7;
        int marks = 0;
        while (ppu_state.frame_counter < 2) {
            run_to(c);
            // A mark is taken only when ppu_line_started reports true. Otherwise the clock moves
            // on one cycle at a time until it does.
            if (!ppu_line_started()) {
                c++;
                continue;
            }
            const ppu_line_mark_t mark = ppu_mark_line();
            const uint64_t until = ppu_next_deadline();
            // Every cycle up to the next deadline is checked. The mark, taken once, must predict
            // the catch-up's idle-cycle total at each of them.
            for (uint64_t x = c; x < until; x++) {
                run_to(x);
                ASSERT_EQ(ppu_extra_cycles_at(mark, x), ppu_extra_line_cycles())
                    << "region " << region << " line " << ppu_state.scanline << " cycle " << x;
            }
            // An offset that cycles through 0, 11, ..., 88 moves the next mark to a different dot
            // of the following lines.
            c = until + (uint64_t)(marks++ % 9) * 11;
        }
        // This confirms the marks were also checked across idle lines.
        EXPECT_GT(ppu_extra_line_cycles(), 0u);
    }
}

// ---------------------------------------------------------------------------------------------
// Renderer

struct Scene {
    // Solid tiles in the table at $0000: tile 1 = pixel value 1 everywhere, tile 2 = value 2,
    // tile 3 = value 3 in the left half only. Palette entry i holds colour $20 + i.
    static void patterns() {
        for (int row = 0; row < 8; row++) {
            chr[0x10 + row] = 0xFF;
            // Offset 8 is the high plane, so tile 2's pixels are all value 2.
            chr[0x20 + row + 8] = 0xFF;
            chr[0x30 + row] = 0xF0;
            chr[0x30 + row + 8] = 0xF0;
        }
        for (int i = 0; i < 32; i++) ppu_state.palette[i] = (uint8_t)(0x20 + i);
    }
    static void hide_sprites() {
        for (int j = 0; j < 64; j++) ppu_state.oam[4 * j] = 0xF0;
    }
    static void sprite(int j, int y, int tile, int attributes, int x) {
        ppu_state.oam[4 * j] = (uint8_t)y;
        ppu_state.oam[4 * j + 1] = (uint8_t)tile;
        ppu_state.oam[4 * j + 2] = (uint8_t)attributes;
        ppu_state.oam[4 * j + 3] = (uint8_t)x;
    }
};

struct Render {
    uint8_t row[256];
    bool overflow = false;
    // -1 means no sprite-0 hit on the rendered line.
    int hit = -1;
};

static Render render(int line, uint8_t mask, uint8_t ctrl = 0, uint16_t v = 0, uint8_t fine_x = 0) {
    Render r;
    // The fields are in the order v, fine X, ctrl, mask. The renderer takes all scroll and
    // settings from this record and only OAM, the palette and video memory from live state.
    ppu_line_record_t record{v, fine_x, ctrl, mask, 0};
    ppu_render_line(line, &record, r.row, &r.overflow);
    // The renderer reports the hit through ppu_state, so it is read right after the call.
    r.hit = ppu_state.sprite0_hit_dot;
    return r;
}

TEST_F(Ppu, RenderingOffShowsPaletteZeroAsStored) {
    Scene::patterns();
    ppu_state.palette[0] = 0x0F;
    Scene::sprite(0, 0, 1, 0, 0);
    // None of these masks has bit 3 or bit 4 set. Greyscale (bit 0 in 0x01 and 0xE7) is not
    // applied to the stored backdrop.
    for (uint8_t mask : {0x00, 0x01, 0x06, 0xE7}) {
        // The preset 55 shows that a line with rendering off resets the hit dot to -1.
        ppu_state.sprite0_hit_dot = 55;
        Render r = render(10, mask);
        for (int x = 0; x < 256; x++) ASSERT_EQ(r.row[x], 0x0F) << "mask " << (int)mask;
        EXPECT_EQ(r.hit, -1);
        EXPECT_FALSE(r.overflow);
    }
}

TEST_F(Ppu, BackgroundFineScrollAndNametableWrap) {
    Scene::patterns();
    Scene::hide_sprites();
    // Row 0 of nametable 0: tile 1 at coarse X 0, tile 2 at coarse X 31; nametable 1 starts with
    // tile 3 (left-half pattern).
    poke(0x2000, 1);
    poke(0x201F, 2);
    poke(0x2400, 3);
    // These are the background colours for palette 0: entry i holds $20 + i.
    const uint8_t c1 = 0x21, c2 = 0x22, c3 = 0x23, c0 = 0x20;
    // Fine X 7: x = 0 shows the last pixel of the first fetched tile; the right edge shows the
    // first seven pixels of the 33rd tile.
    Render r = render(0, 0x0A, 0, 0x0000, 7);
    EXPECT_EQ(r.row[0], c1);
    EXPECT_EQ(r.row[1], c0);
    EXPECT_EQ(r.row[248], c2);  // tile 31 pixel 7
    // Pixels 249-252 show the left half of tile 3 (value 3); pixels 253-255 are its transparent
    // half.
    for (int x = 249; x < 256; x++) EXPECT_EQ(r.row[x], x < 253 ? c3 : c0) << x;
    // Starting at coarse X 31 wraps into the horizontally adjacent nametable.
    r = render(0, 0x0A, 0, 0x001F, 0);
    EXPECT_EQ(r.row[0], c2);
    EXPECT_EQ(r.row[8], c3);
    EXPECT_EQ(r.row[12], c0);
}

TEST_F(Ppu, BackgroundAttributesPickThePaletteQuadrant) {
    Scene::patterns();
    Scene::hide_sprites();
    struct Case {
        uint16_t v;       // scroll position of the line
        uint8_t colour;   // expected at x = 0 (tile 1, pixel value 1)
    };
    // Attribute byte $E4 = quadrants TL 0, TR 1, BL 2, BR 3.
    const Case cases[] = {{0x0000, 0x21}, {0x0002, 0x25}, {0x0040, 0x29}, {0x0042, 0x2D}, {0x0044, 0x21}};
    for (const Case& c : cases) {
        // Tile 1 is put at the tile v points to. v 0x0002 is coarse X 2, the top-right quadrant,
        // giving palette 1 and $20 + 4 + 1 = $25. v 0x0044 is coarse X 4, which reads the next
        // attribute byte ($23C1 = 0).
        poke((uint16_t)(0x2000 | (c.v & 0x3FF)), 1);
        poke(0x23C0, 0xE4);
        poke(0x23C1, 0x00);
        Render r = render(0, 0x0A, 0, c.v, 0);
        EXPECT_EQ(r.row[0], c.colour) << std::hex << c.v;
    }
}

TEST_F(Ppu, SpritePriorityIsDecidedByOamOrder) {
    Scene::patterns();
    Scene::hide_sprites();
    // This pokes video memory at $2001, not the mask register. It puts tile 1 in nametable column
    // 1.
    poke(0x2001, 1);  // background tile 1 (opaque) at x 8-15 only
    struct Case {
        const char* name;
        int first_attributes, second_attributes;
        int x;             // pixel looked at
        uint8_t colour;
    };
    // Sprite 0 at x = 4 (tile 2, value 2), sprite 1 at x = 4 too (tile 1, value 1).
    const Case cases[] = {
        {"front sprite over background", 0x00, 0x00, 10, 0x32},
        {"behind sprite over transparent background shows", 0x20, 0x00, 5, 0x32},
        {"behind sprite hides under opaque background, owns the pixel", 0x20, 0x00, 10, 0x21},
        {"sprite palette bits", 0x03, 0x00, 5, 0x3E},
    };
    for (const Case& c : cases) {
        Scene::sprite(1, 9, 2, c.first_attributes, 4);
        Scene::sprite(2, 9, 1, c.second_attributes, 4);
        // Sprite colours come from entries $10 and up. For example, value 2 in palette 3 is entry
        // $1E, colour $3E.
        Render r = render(10, 0x1E);
        EXPECT_EQ(r.row[c.x], c.colour) << c.name;
    }
}

TEST_F(Ppu, TallSpritesUseTheTileBitForTheTableAndSwapHalvesWhenFlipped) {
    Scene::hide_sprites();
    // Tile $25 in 8x16: top half from $1240, bottom from $1250; mark each row with its own byte.
    for (int r = 0; r < 8; r++) {
        // Tile $25 is odd, so its 8x16 pair comes from table $1000: tiles $24 and $25 at $1240 and
        // $1250.
        chr[0x1240 + r] = (uint8_t)(1 << (7 - r));       // top: pixel r set on row r
        chr[0x1250 + r + 8] = (uint8_t)(1 << (7 - r));   // bottom: high plane, value 2
    }
    // An identity palette makes each output colour equal its palette index. A sprite value of 1
    // therefore reads 0x11 and a value of 2 reads 0x12.
    for (int i = 0; i < 32; i++) ppu_state.palette[i] = (uint8_t)i;
    struct Case {
        int attributes, row;  // sprite row shown on line
        int x;
        uint8_t colour;
    };
    const Case cases[] = {
        {0x00, 0, 0, 0x11},  {0x00, 7, 7, 0x11},  {0x00, 8, 0, 0x12},  {0x00, 15, 7, 0x12},
        {0x80, 0, 7, 0x12},  {0x80, 7, 0, 0x12},  {0x80, 8, 7, 0x11},  {0x80, 15, 0, 0x11},
        {0x40, 0, 7, 0x11},  {0xC0, 15, 7, 0x11},
    };
    for (const Case& c : cases) {
        Scene::sprite(0, 30, 0x25, c.attributes, 0);
        Render r = render(31 + c.row, 0x14, 0x20);
        for (int x = 0; x < 8; x++)
            EXPECT_EQ(r.row[x], x == c.x ? c.colour : 0) << "attr " << c.attributes << " row " << c.row << " x " << x;
    }
}

TEST_F(Ppu, EightSpriteLimitAndNoFlicker) {
    Scene::patterns();
    Scene::hide_sprites();
    for (int j = 0; j < 10; j++) Scene::sprite(j, 99, 1, j & 3, j * 16);
    for (uint8_t no_flicker : {0, 1}) {
        ppu_set_no_flicker(no_flicker);
        Render r = render(100, 0x16);
        EXPECT_TRUE(r.overflow);
        for (int j = 0; j < 10; j++) {
            const bool drawn = j < 8 || no_flicker;
            // Value 1 in palette p is entry $11 + 4p, giving colour $31 + 4p. Sprites past the
            // eighth stay at the backdrop $20 unless no_flicker draws them. The overflow is
            // flagged either way.
            EXPECT_EQ(r.row[j * 16 + 3], drawn ? 0x31 + 4 * (j & 3) : 0x20) << "sprite " << j << " no_flicker " << (int)no_flicker;
        }
    }
    // Eight sprites exactly: no overflow; sprites off: nothing evaluated.
    ppu_set_no_flicker(0);
    // Hiding the last two leaves exactly eight on the line, which is not an overflow.
    Scene::sprite(8, 0xF0, 1, 0, 0);
    Scene::sprite(9, 0xF0, 1, 0, 0);
    EXPECT_FALSE(render(100, 0x16).overflow);
    Scene::sprite(8, 99, 1, 0, 0);
    // Mask 0x0E has sprites off, so no sprite is evaluated and none counts.
    EXPECT_FALSE(render(100, 0x0E).overflow);
    // Sprites on Y >= 239 or at line 0 never show; transparent sprites still count.
    Scene::sprite(8, 99, 0, 0, 0);
    EXPECT_TRUE(render(100, 0x16).overflow);
    Scene::hide_sprites();
    Scene::sprite(0, 0xFF, 1, 0, 0);
    for (int line = 0; line < 240; line++) EXPECT_EQ(render(line, 0x16).row[3], 0x20);
}

TEST_F(Ppu, LeftColumnClippingAndTheHitTest) {
    Scene::patterns();
    Scene::hide_sprites();
    for (int i = 0; i < 32; i++) poke((uint16_t)(0x2000 + i), 1);  // opaque background row
    Scene::sprite(0, 9, 1, 0, 4);                                    // sprite 0 over x = 4-11
    struct Case {
        uint8_t mask;
        uint8_t colour_at_5;
        int hit;
    };
    // The hit dot is the first overlapping pixel plus one. Clipping either layer moves the first
    // overlap to pixel 8, giving dot 9.
    const Case cases[] = {
        {0x1E, 0x31, 5},   // nothing clipped: first overlap at x = 4
        {0x1C, 0x31, 9},   // background clipped: sprite shows, hit from x = 8
        {0x1A, 0x21, 9},   // sprites clipped: background shows
        {0x18, 0x20, 9},   // both clipped
        {0x16, 0x31, -1},  // background off: no hit
        {0x0E, 0x21, -1},  // sprites off: no hit
    };
    for (const Case& c : cases) {
        Render r = render(10, c.mask);
        EXPECT_EQ(r.row[5], c.colour_at_5) << "mask " << std::hex << (int)c.mask;
        EXPECT_EQ(r.hit, c.hit) << "mask " << std::hex << (int)c.mask;
    }
    // Overlap only at x = 255 never hits; the first overlap at x = 10 gives dot 11.
    Scene::sprite(0, 9, 1, 0, 255);
    // A sprite at x 255 overlaps only pixel 255, and a hit is never taken there.
    EXPECT_EQ(render(10, 0x1E).hit, -1);
    Scene::sprite(0, 9, 1, 0, 10);
    EXPECT_EQ(render(10, 0x1E).hit, 11);
    // Only sprite 0 counts, and a behind-background sprite 0 still hits.
    Scene::sprite(0, 9, 1, 0x20, 40);
    Scene::sprite(1, 9, 1, 0, 20);
    // Only OAM entry 0 is tested for a hit, whatever its priority. Sprite 1 at x 20 overlaps first
    // but does not count.
    EXPECT_EQ(render(10, 0x1E).hit, 41);
}

TEST_F(Ppu, GreyscaleMasksColoursToTheGreyColumn) {
    Scene::patterns();
    Scene::hide_sprites();
    poke(0x2000, 1);
    ppu_state.palette[1] = 0x0F;
    ppu_state.palette[0] = 0x2D;
    // Mask 0x0B is background plus left columns plus greyscale. Colours are masked to bits 4-5:
    // 0x0F becomes 0x00 and the backdrop 0x2D becomes 0x20.
    Render r = render(0, 0x0B);
    EXPECT_EQ(r.row[0], 0x00);
    EXPECT_EQ(r.row[8], 0x20);
}

// ---------------------------------------------------------------------------------------------
// The renderer against a pixel-by-pixel rendering of random scenes

static int reference_render(int line, const ppu_line_record_t& rec, uint8_t* out, bool* overflow) {
    // Sprite entries $10, $14, $18 and $1C read the matching background entries.
    auto alias = [](int i) { return (i & 0x13) == 0x10 ? (i & 0x0F) : i; };
    // With neither layer on, the line is palette entry 0 as stored, and no hit is possible.
    if (!(rec.mask & 0x18)) {
        for (int x = 0; x < 256; x++) out[x] = ppu_state.palette[0];
        return -1;
    }
    // bg holds a background palette index (palette << 2 | value). sp holds a sprite index with bit
    // 4 set, plus bit 6 for OAM entry 0 and bit 7 for behind-background.
    uint8_t bg[256] = {}, sp[256] = {};
    if (rec.mask & 0x08) {
        for (int x = 0; x < 256; x++) {
            const int pos = x + rec.fine_x;
            int a = rec.v;
            // This steps coarse X once per whole tile passed. At 31 it wraps to 0 and toggles bit
            // 10, moving into the horizontally adjacent nametable.
            for (int k = 0; k < pos / 8; k++) a = (a & 0x1F) == 31 ? (a & ~0x1F) ^ 0x400 : a + 1;
            const int tile = ppu_vram_read((uint16_t)(0x2000 | (a & 0xFFF)));
            // The attribute byte sits at $23C0 in v's nametable. Coarse Y bits 2-4 go to bits 3-5
            // and coarse X bits 2-4 to bits 0-2.
            const int at = ppu_vram_read((uint16_t)(0x23C0 | (a & 0xC00) | ((a >> 4) & 0x38) | ((a >> 2) & 7)));
            // The shift picks the quadrant: coarse Y bit 1 adds 4 and coarse X bit 1 adds 2.
            const int pal = (at >> (((a >> 4) & 4) | (a & 2))) & 3;
            // The pattern row is the fine Y in v bits 12-14. Ctrl bit 4 selects the table at
            // $1000.
            const int addr = (tile << 4) | ((a >> 12) & 7) | ((rec.ctrl & 0x10) ? 0x1000 : 0);
            const int bit = 7 - pos % 8;
            const int value = ((ppu_vram_read((uint16_t)(addr + 8)) >> bit) & 1) * 2 + ((ppu_vram_read((uint16_t)addr) >> bit) & 1);
            bg[x] = value ? (uint8_t)(pal << 2 | value) : 0;
            if (x < 8 && !(rec.mask & 2)) bg[x] = 0;
        }
    }
    if (rec.mask & 0x10) {
        const int h = (rec.ctrl & 0x20) ? 16 : 8;
        int count = 0;
        for (int j = 0; j < 64; j++) {
            const uint8_t* s = &ppu_state.oam[4 * j];
            // A sprite shows on lines Y + 1 through Y + height. Here r is the sprite row on this
            // line.
            int r = line - 1 - s[0];
            if (r < 0 || r >= h) continue;
            // A ninth sprite flags the overflow. Without no_flicker, evaluation stops there.
            if (++count > 8) {
                *overflow = true;
                if (!ppu_state.no_flicker) break;
            }
            if (s[2] & 0x80) r = h - 1 - r;
            // In 8x16 mode, tile bit 0 picks the table, the even tile is the top half, and rows
            // 8-15 come from the next tile.
            const int addr = h == 8 ? ((rec.ctrl & 8) ? 0x1000 : 0) | (s[1] << 4) | r
                                    : ((s[1] & 1) << 12) | (((s[1] & 0xFE) + (r > 7)) << 4) | (r & 7);
            // Pixels past x 255 are dropped rather than wrapped.
            for (int p = 0; p < 8 && s[3] + p <= 255; p++) {
                const int bit = (s[2] & 0x40) ? p : 7 - p;
                const int value = ((ppu_vram_read((uint16_t)(addr + 8)) >> bit) & 1) * 2 + ((ppu_vram_read((uint16_t)addr) >> bit) & 1);
                // A pixel already taken by a lower-index opaque sprite is never overwritten.
                if (value && !(sp[s[3] + p] & 0x1F))
                    sp[s[3] + p] = (uint8_t)(value | (s[2] & 3) << 2 | 0x10 | (j == 0 ? 0x40 : 0) | ((s[2] & 0x20) ? 0x80 : 0));
            }
        }
        // Left-column clipping comes after placement, so a clipped sprite still takes the pixel
        // away from later sprites.
        if (!(rec.mask & 4))
            for (int x = 0; x < 8; x++) sp[x] = 0;
    }
    int hit = -1;
    for (int x = 0; x < 256; x++) {
        const int B = bg[x], S = sp[x];
        const bool b = B & 3, s = S & 3;
        // A hit needs opaque sprite 0 over an opaque background, excluding pixel 255. Only the
        // first such pixel counts, as dot x + 1.
        if (b && s && (S & 0x40) && x != 255 && hit < 0) hit = x + 1;
        // A sprite pixel wins unless it is behind-background over an opaque background. Where
        // neither layer is opaque, entry 0 is shown.
        const int index = s && (!b || !(S & 0x80)) ? S & 0x1F : b ? B & 0x1F : 0;
        out[x] = ppu_state.palette[alias(index)] & ((rec.mask & 1) ? 0x30 : 0x3F);
    }
    return hit;
}

TEST_F(Ppu, RendererMatchesPixelByPixelReference) {
    std::mt19937 rng(12345);
    auto byte = [&] { return (uint8_t)rng(); };
    for (int scene = 0; scene < 300; scene++) {
        // About a third of the pattern bytes are zero, so transparent pixels and fully blank rows
        // are common.
        for (auto& b : chr) b = (rng() % 3) ? byte() : 0;
        for (auto& b : ppu_state.nametable_ram) b = byte();
        for (auto& b : ppu_state.palette) b = byte() & 0x3F;
        // Half the sprites are crowded just above this line, so it often has more than eight
        // sprites.
        const int crowded = (int)(rng() % 240);
        for (int j = 0; j < 64; j++) {
            // Crowd some lines, scatter the rest.
            ppu_state.oam[4 * j] = (rng() % 2) ? (uint8_t)(crowded - 1 - (int)(rng() % 16)) : byte();
            ppu_state.oam[4 * j + 1] = byte();
            ppu_state.oam[4 * j + 2] = byte();
            // A quarter of the sprites sit at x 248-255, testing the right-edge cut-off.
            ppu_state.oam[4 * j + 3] = (rng() % 4) ? byte() : (uint8_t)(248 + rng() % 8);
        }
        cart_state.mirroring = (int)(rng() % 4);
        // Several lines of the same scene, so the renderer also reuses what it derived from OAM.
        for (int n = 0; n < 6; n++) {
            // Four consecutive lines start at the crowded one, then two random lines.
            const int line = n < 4 ? (crowded + n) % 240 : (int)(rng() % 240);
            ppu_state.no_flicker = (rng() % 3) == 0;
            if (n == 3) ppu_state.oam[4 * (rng() % 64)] = (uint8_t)(line - 1 - (int)(rng() % 8));  // live OAM
            // The last entry is a random mask, so undefined bit combinations also get through.
            const uint8_t masks[] = {0x1E, 0x18, 0x08, 0x10, 0x1F, 0x1A, 0x1C, 0x06, 0x0A, 0x14, 0xFE, byte()};
            // v, fine X and ctrl are random, which covers every scroll position, both tables and
            // both sprite heights.
            ppu_line_record_t rec{(uint16_t)rng(), (uint8_t)(rng() % 8), byte(), masks[rng() % 12], 0};
            uint8_t expected[256], got[256];
            bool expected_overflow = false, got_overflow = false;
            const int expected_hit = reference_render(line, rec, expected, &expected_overflow);
            ppu_render_line(line, &rec, got, &got_overflow);
            SCOPED_TRACE(testing::Message() << "scene " << scene << " line " << line << " mask " << (int)rec.mask
                                            << " ctrl " << (int)rec.ctrl);
            ASSERT_EQ(std::memcmp(expected, got, 256), 0);
            ASSERT_EQ(expected_overflow, got_overflow);
            ASSERT_EQ(expected_hit, ppu_state.sprite0_hit_dot);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The dot clock against a dot-by-dot walk

// Every dot one at a time, exactly as the hardware timeline reads.
static void catch_up_dot_by_dot() {
    ppu_state_t& p = ppu_state;
    // The dot target is the same one ppu_catch_up uses for the current region.
    const uint64_t target = p.is_pal ? cpu_state.cycles * 16 / 5 : cpu_state.cycles * 3;
    while (p.dot_counter < target) {
        // P is the pre-render line, which comes after X idle lines.
        const int F = p.lines_per_frame, X = p.extra_lines_current, P = F + X - 1;
        const bool rendering = p.mask & 0x18;
        if (p.scanline >= 0 && p.scanline <= 239) {
            // The whole line is recorded and rendered at its dot 1. The flags raised by the
            // renderer show up from then on.
            if (p.dot == 1) {
                ppu_line_record_t& r = p.line_records[p.scanline];
                r = {p.v, p.fine_x, p.ctrl, p.mask, 0};
                if (p.scanline == 0) std::memcpy(p.oam_snapshot, p.oam, 256);
                bool overflow = false;
                ppu_render_line(p.scanline, &r, &p.frame_buffer[p.scanline * 256], &overflow);
                if (overflow) p.status |= 0x20;
            }
            // The renderer set the hit dot when it rendered this line, so the flag rises exactly
            // at that dot.
            if (p.dot == p.sprite0_hit_dot) p.status |= 0x40;
            if (rendering && p.dot == 256) {
                uint16_t v = p.v;
                if ((v & 0x7000) != 0x7000) {
                    v += 0x1000;
                } else {
                    v &= ~0x7000;
                    int y = (v >> 5) & 31;
                    // Coarse Y 29 is the last tile row, so it wraps to 0 and toggles the vertical
                    // nametable.
                    if (y == 29) {
                        y = 0;
                        v ^= 0x800;
                    } else if (y == 31) {
                        y = 0;
                    } else {
                        y++;
                    }
                    v = (uint16_t)((v & ~0x3E0) | y << 5);
                }
                p.v = v;
            }
            // Dot 257 copies coarse X and the horizontal nametable bit from t.
            if (rendering && p.dot == 257) p.v = (uint16_t)((p.v & 0xFBE0) | (p.t & 0x041F));
        } else if (p.scanline == 241 && p.dot == 1) {
            p.status |= 0x80;
            p.frame_counter++;
            // The two records alternate. The newer frame overwrites the older one.
            p.latest_record = 1 - p.latest_record;
            std::memcpy(p.frame_records[p.latest_record].lines, p.line_records, sizeof p.line_records);
            std::memcpy(p.frame_records[p.latest_record].oam, p.oam_snapshot, 256);
            p.records_count++;
            if (p.ctrl & 0x80) {
                cpu_state.nmi_pending = 1;
                cpu_state.deadline = 0;
            }
            host_frame();
            if (cpu_state.quit_requested) {
                cpu_state.yield_requested = 1;
                cpu_state.deadline = 0;
            }
        } else if (F - 1 <= p.scanline && p.scanline <= P - 1) {
            p.extra_line_dots++;
        } else if (p.scanline == P) {
            if (p.dot == 1) {
                // Vblank, hit and overflow are cleared; the low five bits are kept.
                p.status &= 0x1F;
                p.sprite0_hit_dot = -1;
            }
            if (rendering && p.dot == 257) p.v = (uint16_t)((p.v & 0xFBE0) | (p.t & 0x041F));
            // Throughout dots 280-304, t's vertical bits and its vertical nametable bit are copied
            // into v.
            if (rendering && p.dot >= 280 && p.dot <= 304) p.v = (uint16_t)((p.v & 0x841F) | (p.t & 0x7BE0));
        }
        p.dot_counter++;
        p.dot++;
        if (p.dot > 340) {
            p.dot = 0;
            p.scanline++;
            // At the wrap, the idle-line setting chosen by the host is adopted for the new frame.
            if (p.scanline > P) {
                p.scanline = 0;
                p.extra_lines_current = p.extra_lines_setting;
            }
        }
    }
}

struct Observed {
    uint64_t dot_counter, deadline;
    int scanline, dot;
    uint8_t nmi, yield;
    // The defaulted comparison lets both runs' observation lists be compared whole.
    bool operator==(const Observed&) const = default;
};

static std::vector<Observed> observed;
static uint8_t status_seen;  // status bits seen at any vblank: proves the run raised hit and overflow

// One scripted run of register traffic; `jump` picks the clock under test.
// `seen` collects what the CPU would see: the status after every catch-up and every read result.
static void scripted_run(int region, uint32_t seed, bool jump, std::vector<uint8_t>* state_out,
                         std::vector<uint8_t>* seen) {
    // The same seed gives both clocks identical scenes, register traffic and step sizes.
    std::mt19937 rng(seed);
    auto byte = [&] { return (uint8_t)rng(); };
    std::memset(chr, 0, sizeof chr);
    for (auto& b : chr) b = (rng() % 2) ? byte() : 0;
    cart_state.region = region;
    cpu_state = {};
    ppu_reset();
    for (auto& b : ppu_state.nametable_ram) b = byte();
    for (auto& b : ppu_state.palette) b = byte() & 0x3F;
    for (auto& b : ppu_state.oam) b = byte();
    ppu_state.oam[0] = 30;  // sprite 0 on a visible line, often over background
    ppu_state.oam[3] = 100;
    for (int j = 1; j < 12; j++) ppu_state.oam[4 * j] = 60;  // an overflowing line
    observed.clear();
    status_seen = 0;
    test_host_hook = [] {
        status_seen |= ppu_state.status;
        observed.push_back({ppu_state.dot_counter, cpu_state.deadline, ppu_state.scanline, ppu_state.dot,
                            cpu_state.nmi_pending, cpu_state.yield_requested});
        // The idle-line and no_flicker settings change from frame to frame, so switching them on
        // and off mid-run is compared too.
        ppu_set_extra_lines(ppu_state.frame_counter % 5 == 2 || ppu_state.frame_counter % 7 == 3);
        ppu_set_no_flicker(ppu_state.frame_counter & 1);
        // Every fourth frame asks to quit, which exercises the yield path.
        cpu_state.quit_requested = ppu_state.frame_counter % 4 == 0;
    };
    cpu_state.cycles = 7;
    const uint8_t masks[] = {0x1E, 0x18, 0x08, 0x10, 0x00, 0x1F, 0x06, 0x0E};
    for (int op = 0; op < 6000; op++) {
        // Mostly short steps, as bus accesses and line polls make; now and then a long one.
        const uint32_t kind = rng() % 100;
        // Step sizes range from 0 to 39999 cycles, crossing lines, vblank and whole frames within
        // a single catch-up.
        cpu_state.cycles += kind < 30 ? rng() % 8 : kind < 60 ? rng() % 40 : kind < 95 ? rng() % 400 : rng() % 40000;
        if (jump)
            ppu_catch_up();
        else
            catch_up_dot_by_dot();
        seen->push_back(ppu_state.status);
        // Both flags are cleared as the CPU would after taking them, so each catch-up's requests
        // show up separately.
        cpu_state.yield_requested = 0;
        cpu_state.nmi_pending = 0;
        const uint32_t what = rng() % 16;
        switch (what) {
        case 0: ppu_write_register(0x2000, byte()); break;
        case 1: case 2: ppu_write_register(0x2001, masks[rng() % 8]); break;
        case 3: seen->push_back(ppu_read_register(0x2002)); break;
        case 4: case 5: ppu_write_register(0x2005, byte()); break;
        case 6: case 7: ppu_write_register(0x2006, byte() & 0x3F); break;
        case 8: ppu_write_register(0x2007, byte()); break;
        case 9: seen->push_back(ppu_read_register(0x2007)); break;
        case 10: ppu_write_register(0x2003, byte()); break;
        case 11: ppu_write_register(0x2004, byte()); break;
        // The deadline is stored in cpu_state, so both runs' CPU records can be compared byte for
        // byte.
        case 12: cpu_state.deadline = ppu_next_deadline(); break;
        default: break;  // time only
        }
    }
    // The full PPU state is captured as raw bytes for the comparison.
    state_out->assign((const uint8_t*)&ppu_state, (const uint8_t*)&ppu_state + sizeof ppu_state);
    test_host_hook = nullptr;
}

TEST_F(Ppu, JumpingClockMatchesDotByDotClock) {
    for (int region : {0, 1}) {
        for (uint32_t seed : {1u, 2u, 3u}) {
            std::vector<uint8_t> by_jumps, by_dots, seen_by_jumps, seen_by_dots;
            scripted_run(region, seed, true, &by_jumps, &seen_by_jumps);
            // This copy is needed because the dot-by-dot run clears and refills the same static
            // vector.
            const std::vector<Observed> seen_jumping = observed;
            const cpu_state_t cpu_jumping = cpu_state;
            scripted_run(region, seed, false, &by_dots, &seen_by_dots);
            SCOPED_TRACE(testing::Message() << "region " << region << " seed " << seed);
            ASSERT_GT(seen_jumping.size(), 20u);
            EXPECT_TRUE(seen_jumping == observed);
            EXPECT_TRUE(seen_by_jumps == seen_by_dots);
            // The CPU records must match too, including the deadline, the NMI and the yield flags.
            EXPECT_EQ(std::memcmp(&cpu_jumping, &cpu_state, sizeof cpu_state), 0);
            ASSERT_EQ(by_jumps.size(), by_dots.size());
            size_t first = 0;
            while (first < by_jumps.size() && by_jumps[first] == by_dots[first]) first++;
            EXPECT_EQ(first, by_jumps.size()) << "states differ first at byte " << first;
            // This confirms the run did pass through idle lines.
            EXPECT_GT(ppu_state.extra_line_dots, 0u);
            // This confirms the run did raise the hit (0x40) and the overflow (0x20), so the
            // comparison covered both.
            EXPECT_EQ(status_seen & 0x60, 0x60);
        }
    }
}

}  // namespace
