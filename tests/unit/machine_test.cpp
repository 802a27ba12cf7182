// The CPU bus: memory map, controller ports, open bus, OAM DMA, interrupt entry and the event poll.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "apu/apu.h"
#include "cart/cart.h"
#include "ppu/ppu.h"
#include "runtime/machine.h"

namespace {

constexpr uint16_t nmi_handler = 0x9ABC;
constexpr uint16_t irq_handler = 0xC123;

// A machine just after reset on a cartridge of our own: PRG banks filled with a pattern that names
// the bank, vectors in the last bank, CHR RAM. The previous cartridge record is put back afterwards
// (our buffers are not heap-owned, so no load may free them).
class MachineTest : public testing::Test {
protected:
    std::vector<uint8_t> prg, chr;
    cart_state_t saved_cart{};

    void use_cartridge(int mapper, int prg_banks) {
        prg.assign(prg_banks * 16384u, 0);
        for (size_t i = 0; i < prg.size(); i++) prg[i] = (uint8_t)((i >> 14) << 4 | (i & 15));
        uint8_t* top = prg.data() + prg.size() - 0x2000;
        top[0x1FFA] = nmi_handler & 0xFF;
        top[0x1FFB] = nmi_handler >> 8;
        top[0x1FFE] = irq_handler & 0xFF;
        top[0x1FFF] = irq_handler >> 8;
        chr.assign(8192, 0);
        cart_state = cart_state_t{};
        cart_state.prg_data = prg.data();
        cart_state.prg_size = prg.size();
        cart_state.chr_data = chr.data();
        cart_state.chr_size = chr.size();
        cart_state.chr_is_ram = true;
        cart_state.mapper = mapper;
        char message[256];
        ASSERT_TRUE(mapper_init(message, sizeof message)) << message;
    }

    void SetUp() override {
        saved_cart = cart_state;
        use_cartridge(0, 2);
        std::memset(&cpu_state, 0, sizeof cpu_state);
        cpu_state.s = 0xFD;
        cpu_state.i = 1;
        cpu_state.cycles = 7;
        std::memset(cpu_ram, 0, sizeof cpu_ram);
        std::memset(prg_ram, 0, sizeof prg_ram);
        pad_bytes[0] = pad_bytes[1] = 0;
        pad_ports = pad_ports_t{};
        machine_forget_derived();
        ppu_reset();
        apu_reset(48000);
        cpu_write(0x4017, 0x40);  // no frame IRQ unless a test asks for one
        cpu_state.deadline = 1;
    }

    void TearDown() override { cart_state = saved_cart; }

    void strobe() {
        cpu_write(0x4016, 1);
        cpu_write(0x4016, 0);
    }
};

TEST_F(MachineTest, ControllerShiftSequence) {
    pad_state = 0x81;  // A and Right
    strobe();
    const uint8_t port1[9] = {0x41, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x41, 0x41};
    for (int i = 0; i < 9; i++) EXPECT_EQ(bus_read(0x4016), port1[i]) << "read " << i;
    // Port 2 has no buttons: eight zeros, then ones.
    for (int i = 0; i < 8; i++) EXPECT_EQ(bus_read(0x4017), 0x40) << "read " << i;
    EXPECT_EQ(bus_read(0x4017), 0x41);
    EXPECT_EQ(bus_read(0x4017), 0x41);

    // A strobe loads both ports at once, so port 2 starts over too.
    strobe();
    EXPECT_EQ(bus_read(0x4017), 0x40);
}

TEST_F(MachineTest, ControllerStrobeHeldReadsButtonALive) {
    pad_state = 0x01;
    cpu_write(0x4016, 1);
    for (int i = 0; i < 10; i++) EXPECT_EQ(bus_read(0x4016), 0x41);
    pad_state = 0x00;
    EXPECT_EQ(bus_read(0x4016), 0x40);
    pad_state = 0xFE;  // everything but A
    EXPECT_EQ(bus_read(0x4016), 0x40);
    EXPECT_EQ(pad_ports.pad_shift[0], 0x01);  // loaded at the strobe write, never shifted since

    // Lowering the strobe loads nothing: reads shift what the last strobe-high write loaded.
    cpu_write(0x4016, 0);
    pad_state = 0xFF;
    EXPECT_EQ(bus_read(0x4016), 0x41);
    EXPECT_EQ(bus_read(0x4016), 0x40);
    // Only bit 0 of the written value is the strobe.
    cpu_write(0x4016, 0xFE);
    EXPECT_EQ(pad_ports.pad_strobe, 0);
    EXPECT_EQ(bus_read(0x4016), 0x40);
}

TEST_F(MachineTest, OpenBusAndUnmappedWrites) {
    struct {
        uint16_t address;
        uint8_t value;
    } cases[] = {{0x4000, 0x40}, {0x4009, 0x40}, {0x4013, 0x40}, {0x4014, 0x40}, {0x4018, 0x40},
                 {0x401F, 0x40}, {0x4100, 0x41}, {0x5000, 0x50}, {0x5FFF, 0x5F}};
    for (const auto& c : cases) EXPECT_EQ(bus_read(c.address), c.value) << std::hex << c.address;

    const uint8_t ram_before = cpu_ram[0x000], prg_ram_before = prg_ram[0x1000];
    for (uint16_t address : {0x4018, 0x5000, 0x5FFF}) bus_write(address, 0x77);
    EXPECT_EQ(bus_read(0x5000), 0x50);
    EXPECT_EQ(cpu_ram[0x000], ram_before);
    EXPECT_EQ(prg_ram[0x1000], prg_ram_before);
}

TEST_F(MachineTest, MemoryMap) {
    // Work RAM and its three mirrors.
    bus_write(0x1801, 0x5A);
    for (uint16_t address : {0x0001, 0x0801, 0x1001, 0x1801}) EXPECT_EQ(bus_read(address), 0x5A);
    // Cartridge RAM at both ends.
    bus_write(0x6000, 0x11);
    bus_write(0x7FFF, 0x22);
    EXPECT_EQ(prg_ram[0x0000], 0x11);
    EXPECT_EQ(prg_ram[0x1FFF], 0x22);
    EXPECT_EQ(bus_read(0x6000), 0x11);
    EXPECT_EQ(bus_read(0x7FFF), 0x22);
    // PRG ROM through the four windows: bank 0 low, the last bank (1) high.
    EXPECT_EQ(bus_read(0x8003), 0x03);
    EXPECT_EQ(bus_read(0xA005), prg[0x2005]);
    EXPECT_EQ(bus_read(0xC007), 0x17);
    EXPECT_EQ(bus_read(0xFFFA), nmi_handler & 0xFF);
}

TEST_F(MachineTest, RomWritesGoToTheMapper) {
    use_cartridge(2, 4);
    bus_write(0x8000, 2);
    EXPECT_EQ(bus_read(0x8001), 0x21);
    EXPECT_EQ(bus_read(0xC001), 0x31);
    EXPECT_EQ(prg[0x8001], 0x21);  // the ROM itself is untouched
    bus_write(0xFFFF, 1);
    EXPECT_EQ(bus_read(0x8001), 0x11);
}

TEST_F(MachineTest, ApuWritesForceAPoll) {
    struct {
        uint16_t address;
        bool forces;
    } cases[] = {{0x4000, true},  {0x4013, true},  {0x4015, true}, {0x4017, true},
                 {0x4016, false}, {0x4018, false}, {0x6000, false}, {0x2001, false}};
    for (const auto& c : cases) {
        cpu_state.deadline = 12345;
        cpu_write(c.address, 0x40);  // 0x40 keeps $4017 from enabling the frame IRQ
        EXPECT_EQ(cpu_state.deadline, c.forces ? 0u : 12345u) << std::hex << c.address;
    }
}

TEST_F(MachineTest, OamDmaCyclesDependOnParity) {
    struct {
        uint64_t start, end;
    } cases[] = {{1000, 1513}, {1001, 1515}, {1002, 1515}, {1003, 1517}};
    for (const auto& c : cases) {
        cpu_state.cycles = c.start;
        cpu_write(0x4014, 0x02);
        EXPECT_EQ(cpu_state.cycles, c.end) << "from " << c.start;
    }
}

TEST_F(MachineTest, OamDmaCopiesAPageFromAnyMemory) {
    for (int i = 0; i < 256; i++) {
        cpu_ram[0x300 + i] = (uint8_t)(i ^ 0x5A);
        prg_ram[0x1100 + i] = (uint8_t)(255 - i);
    }
    cpu_state.cycles = 100;
    // From work RAM through a mirror, starting at OAM address 0.
    cpu_write(0x4014, 0x0B);
    for (int i = 0; i < 256; i++) ASSERT_EQ(ppu_state.oam[i], i ^ 0x5A) << i;

    // From cartridge RAM, written from the current OAM address on, wrapping.
    cpu_write(0x2003, 0x10);
    cpu_write(0x4014, 0x71);
    for (int i = 0; i < 256; i++) ASSERT_EQ(ppu_state.oam[(i + 0x10) & 0xFF], 255 - i) << i;

    // From PRG ROM.
    cpu_write(0x2003, 0x00);
    cpu_write(0x4014, 0xC3);
    for (int i = 0; i < 256; i++) ASSERT_EQ(ppu_state.oam[i], prg[0x4300 + i]) << i;
}

TEST_F(MachineTest, OamDmaFromIoPageHasReadSideEffects) {
    pad_state = 0x03;  // A and B
    strobe();
    cpu_state.cycles = 100;
    cpu_write(0x4014, 0x40);
    EXPECT_EQ(ppu_state.oam[0x00], 0x40);  // open bus
    EXPECT_EQ(ppu_state.oam[0x14], 0x40);
    EXPECT_EQ(ppu_state.oam[0x16], 0x41);  // the A button, shifted out by the DMA's read
    EXPECT_EQ(ppu_state.oam[0x17], 0x40);
    EXPECT_EQ(ppu_state.oam[0x20], 0x40);
    // The next read of port 1 gives B: the DMA consumed A.
    EXPECT_EQ(bus_read(0x4016), 0x41);
    EXPECT_EQ(bus_read(0x4016), 0x40);
}

TEST_F(MachineTest, InterruptEntryPushesAndWrapsTheStack) {
    struct {
        uint8_t s;
        uint16_t high_at, low_at, p_at;
        uint8_t s_after;
    } cases[] = {
        {0xFD, 0x1FD, 0x1FC, 0x1FB, 0xFA},
        {0x02, 0x102, 0x101, 0x100, 0xFF},
        {0x01, 0x101, 0x100, 0x1FF, 0xFE},
        {0x00, 0x100, 0x1FF, 0x1FE, 0xFD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "s = " << std::hex << (int)c.s);
        std::memset(cpu_ram, 0xEE, sizeof cpu_ram);
        cpu_state.s = c.s;
        cpu_state.c = 1, cpu_state.z = 0, cpu_state.i = 0, cpu_state.d = 1, cpu_state.v = 1, cpu_state.n = 0;
        cpu_state.cycles = 500;
        cpu_enter_interrupt(&cpu_state, 0x1234, 0xFFFE);
        EXPECT_EQ(cpu_ram[c.high_at], 0x12);
        EXPECT_EQ(cpu_ram[c.low_at], 0x34);
        EXPECT_EQ(cpu_ram[c.p_at], 0x69);  // C, D, V and bit 5; never B for a hardware interrupt
        EXPECT_EQ(cpu_state.s, c.s_after);
        EXPECT_EQ(cpu_state.i, 1);
        EXPECT_EQ(cpu_state.pc, irq_handler);
        EXPECT_EQ(cpu_state.cycles, 507u);
        int touched = 0;
        for (uint8_t byte : cpu_ram) touched += byte != 0xEE;
        EXPECT_EQ(touched, 3);
    }
}

TEST_F(MachineTest, InterruptVectorComesFromTheTopWindow) {
    use_cartridge(2, 4);
    bus_write(0x8000, 1);  // another bank below $C000 changes nothing
    cpu_enter_interrupt(&cpu_state, 0x8000, 0xFFFA);
    EXPECT_EQ(cpu_state.pc, nmi_handler);
}

TEST_F(MachineTest, PollWithNothingPending) {
    cpu_state.cycles = 300;
    cpu_state.pc = 0x4321;
    EXPECT_EQ(cpu_poll_events(&cpu_state, 0x8123), 0);
    EXPECT_EQ(cpu_state.pc, 0x4321);  // untouched when nothing happened
    EXPECT_EQ(cpu_state.deadline, ppu_next_deadline());
    EXPECT_GT(cpu_state.deadline, cpu_state.cycles);
    EXPECT_EQ(cpu_state.s, 0xFD);
}

TEST_F(MachineTest, PollYieldsBeforeTakingNmi) {
    cpu_state.cycles = 300;
    cpu_state.nmi_pending = 1;
    cpu_state.yield_requested = 1;
    cpu_state.i = 1;  // NMI ignores the I flag
    EXPECT_EQ(cpu_poll_events(&cpu_state, 0x8123), 1);
    EXPECT_EQ(cpu_state.pc, 0x8123);
    EXPECT_EQ(cpu_state.nmi_pending, 1);
    EXPECT_EQ(cpu_state.s, 0xFD);
    EXPECT_EQ(cpu_state.cycles, 300u);

    cpu_state.yield_requested = 0;
    EXPECT_EQ(cpu_poll_events(&cpu_state, 0x8456), 1);
    EXPECT_EQ(cpu_state.pc, nmi_handler);
    EXPECT_EQ(cpu_state.nmi_pending, 0);
    EXPECT_EQ(cpu_state.s, 0xFA);
    EXPECT_EQ(cpu_ram[0x1FD], 0x84);
    EXPECT_EQ(cpu_ram[0x1FC], 0x56);
    EXPECT_EQ(cpu_ram[0x1FB], 0x24);  // I and bit 5
    EXPECT_EQ(cpu_state.cycles, 307u);
}

TEST_F(MachineTest, IrqWaitsForTheIFlagWithDeadlineZero) {
    // The frame counter's IRQ in four-step mode: raised once per sequence of about 29830 cycles.
    cpu_write(0x4017, 0x00);
    cpu_state.cycles += 40000;
    machine_catch_up_apu();
    ASSERT_TRUE(apu_irq_line()) << "the sound unit raised no frame IRQ";

    cpu_state.i = 1;
    for (int poll = 0; poll < 3; poll++) {
        cpu_state.cycles += 2;
        cpu_state.pc = 0x9000;
        EXPECT_EQ(cpu_poll_events(&cpu_state, 0x8200 + poll), 0);
        EXPECT_EQ(cpu_state.deadline, 0u);  // every block end polls again
        EXPECT_EQ(cpu_state.pc, 0x9000);
        EXPECT_EQ(cpu_state.s, 0xFD);
    }

    cpu_state.i = 0;
    cpu_state.cycles += 2;
    EXPECT_EQ(cpu_poll_events(&cpu_state, 0x8210), 1);
    EXPECT_EQ(cpu_state.pc, irq_handler);
    EXPECT_EQ(cpu_ram[0x1FD], 0x82);
    EXPECT_EQ(cpu_ram[0x1FC], 0x10);
    EXPECT_EQ(cpu_ram[0x1FB], 0x20);
    EXPECT_EQ(cpu_state.i, 1);
    EXPECT_EQ(cpu_state.deadline, 0u);

    // Entry set I: the line is still up but the IRQ is not taken again.
    EXPECT_EQ(cpu_poll_events(&cpu_state, irq_handler), 0);
    EXPECT_EQ(cpu_state.s, 0xFA);

    // NMI wins over a pending IRQ.
    cpu_state.i = 0;
    cpu_state.nmi_pending = 1;
    EXPECT_EQ(cpu_poll_events(&cpu_state, irq_handler), 1);
    EXPECT_EQ(cpu_state.pc, nmi_handler);

    // Reading $4015 acknowledges the frame IRQ; the line drops and polls stop being forced.
    bus_read(0x4015);
    EXPECT_FALSE(apu_irq_line());
    cpu_state.i = 0;
    EXPECT_EQ(cpu_poll_events(&cpu_state, nmi_handler), 0);
    EXPECT_NE(cpu_state.deadline, 0u);
}

}  // namespace
