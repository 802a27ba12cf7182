#include "runtime/machine.h"

#include "apu/apu.h"
#include "ppu/ppu.h"
#include "runtime/control.h"
#include "runtime/poll.h"
#include "runtime/speed.h"

cpu_state_t cpu_state;
uint8_t cpu_ram[0x800];
uint8_t prg_ram[0x2000];
uint8_t pad_bytes[2];
pad_ports_t pad_ports;
uint8_t cpu_poll_yielded;
uint64_t cpu_io_count;

// The poll hold (switched in runtime/speed.h).
//
// A poll that ends with the IRQ line up and I set returns 0 and leaves the deadline at 0. From
// then until the cycle at which the PPU runs dot 1 of its next line (`until`), another poll with
// I still set, no NMI or yield pending and the line still up ends the same way, and its catch-ups
// change nothing anyone sees: the PPU crosses no line start (where vertical blank, the NMI, the
// frame host and rendering happen; everything else in a line shows only through register accesses,
// which catch up by themselves), and the line cannot drop, since only register accesses clear its
// flags. The PPU's catch-up is simply left to whoever comes next. The sound unit's is recorded in
// `apu_owed`: the frame host drains samples and a DMC fetch reads through the bank mapping, so
// before either the unit is brought to exactly where the skipped polls would have left it.
cpu_poll_hold_t cpu_poll_hold;
static ppu_line_mark_t poll_hold_line;  // the PPU where the window opened

// The last light poll, until settled or overtaken by a full poll.
static struct {
    bool pending;
    uint64_t cycles;         // where it was made
    uint64_t next_deadline;  // the deadline it set
    uint64_t extra_cycles;   // ppu_extra_line_cycles() there
    ppu_line_mark_t line;
} light_poll;

void machine_forget_derived() {
    light_poll.pending = false;
    cpu_poll_hold.until = 0;
    cpu_poll_hold.apu_owed = 0;
    cpu_poll_forget_pad_wait();
}

// Where the sound unit's clock stands at CPU cycle `cycles`, with `extra_cycles` spent in extra
// idle lines by then: it stands still in them.
static inline uint64_t apu_clock_at(uint64_t cycles, uint64_t extra_cycles) {
    return cycles > extra_cycles ? cycles - extra_cycles : 0;
}

void machine_catch_up_apu() {
    ppu_catch_up();
    apu_catch_up_to(apu_clock_at(cpu_state.cycles, ppu_extra_line_cycles()));
}

bool cpu_poll_hold_window(const cpu_state_t* state, uint64_t* from, uint64_t* until) {
    if (!cpu_poll_hold.until || (state->nmi_pending | state->yield_requested) || !apu_irq_line()) return false;
    *from = cpu_poll_hold.from;
    *until = cpu_poll_hold.until;
    return true;
}

void cpu_poll_hold_owe(uint64_t cycles) { cpu_poll_hold.apu_owed = cycles; }

void cpu_poll_light(cpu_state_t* state) {
    ppu_catch_up();
    cpu_poll_hold.until = 0;
    state->deadline = ppu_next_deadline();
    light_poll = {true, state->cycles, state->deadline, ppu_extra_line_cycles(), ppu_mark_line()};
}

void cpu_poll_settle_light(cpu_state_t* state) {
    if (!light_poll.pending) return;
    light_poll.pending = false;
    // What the full poll would have done after the picture unit's catch-up, with no NMI or yield
    // pending and no IRQ to take: light polls are made only with the poll hold on, at a block end
    // after a line start, so an IRQ line up opens the hold window.
    apu_catch_up_to(apu_clock_at(light_poll.cycles, light_poll.extra_cycles));
    cpu_poll_hold.apu_owed = 0;
    state->deadline = light_poll.next_deadline;
    if (apu_irq_line()) {
        state->deadline = 0;
        cpu_poll_hold = {light_poll.cycles, light_poll.next_deadline, 0};
        poll_hold_line = light_poll.line;
        if (state->cycles > light_poll.cycles) cpu_poll_hold.apu_owed = state->cycles;
    }
}

uint64_t cpu_poll_quiet_until(const cpu_state_t* state) {
    if (!speed_switches.quiet_lines || (state->nmi_pending | state->yield_requested | state->quit_requested) ||
        (!state->i && apu_irq_may_rise()))
        return 0;
    const uint64_t quiet = ppu_line_deadline(timing_visible_lines);
    return quiet < ppu_vblank_deadline() ? quiet : 0;  // between line 240 and vertical blank: none
}

// Pays what the sound unit owes, at the moments where its lag could show.
static void settle_apu() {
    const uint64_t owed = cpu_poll_hold.apu_owed;
    if (!owed) return;
    cpu_poll_hold.apu_owed = 0;
    apu_catch_up_to(apu_clock_at(owed, ppu_extra_cycles_at(poll_hold_line, owed)));
}

void machine_vertical_blank(bool nmi) {
    if (nmi) machine_raise_nmi();
    settle_apu();  // the frame host drains what the sound unit has produced so far
    host_frame();
    if (cpu_state.quit_requested) {
        cpu_state.yield_requested = 1;
        cpu_state.deadline = 0;
    }
}

static uint8_t read_pad(int port) {
    if (pad_ports.pad_strobe) return (pad_bytes[port] & 1) | 0x40;
    uint8_t r = pad_ports.pad_shift[port];
    pad_ports.pad_shift[port] = (uint8_t)((r >> 1) | 0x80);
    return (r & 1) | 0x40;
}

uint8_t cpu_read(uint16_t address) {
    if (address < 0x4000) {
        cpu_io_count++;
        ppu_catch_up();
        return ppu_read_register(address);
    }
    if (address >= 0x6000) return prg_ram[address & 0x1FFF];
    switch (address) {
    case 0x4015:
        cpu_io_count++;
        machine_catch_up_apu();
        return apu_read_status();
    case 0x4016:
    case 0x4017:
        return read_pad(address & 1);
    default:
        return (uint8_t)(address >> 8);  // open bus: the high byte of the address
    }
}

static void oam_dma(uint8_t page) {
    uint8_t bytes[256];
    for (int i = 0; i < 256; i++) bytes[i] = bus_read((uint16_t)(page << 8 | i));
    ppu_catch_up();
    ppu_oam_dma(bytes);
    cpu_state.cycles = ((cpu_state.cycles + 1) & ~(uint64_t)1) + 513;
}

void cpu_write(uint16_t address, uint8_t value) {
    // Everything here but the controller strobe changes state outside the CPU's RAM.
    if (address != 0x4016) cpu_io_count++;
    if (address >= 0x8000) {
        settle_apu();  // the DMC reads through the bank mapping
        mapper_write(address, value);
    } else if (address >= 0x6000) {
        prg_ram[address & 0x1FFF] = value;
    } else if (address < 0x4000) {
        ppu_catch_up();
        ppu_write_register(address, value);
    } else if (address < 0x4014 || address == 0x4015 || address == 0x4017) {
        machine_catch_up_apu();
        apu_write(address, value);
        cpu_state.deadline = 0;
    } else if (address == 0x4014) {
        oam_dma(value);
    } else if (address == 0x4016) {
        pad_ports.pad_strobe = value & 1;
        if (pad_ports.pad_strobe) {
            pad_ports.pad_shift[0] = pad_bytes[0];
            pad_ports.pad_shift[1] = pad_bytes[1];
        }
    }
    // $4018-$5FFF: nothing there.
}

void cpu_enter_interrupt(cpu_state_t* state, uint16_t return_pc, uint16_t vector_address) {
    cpu_io_count++;
    state->cycles += 7;
    cpu_interrupt_sequence(state, return_pc, cpu_pack_flags(state), vector_address);
}

int cpu_poll_events_in_full(cpu_state_t* state, uint16_t pc) {
    const uint64_t cycles = state->cycles;
    cpu_poll_hold.until = 0;
    light_poll.pending = false;
    ppu_catch_up();
    // The sound unit's catch-up only tells whether its IRQ line came up. When it is up already or
    // cannot come up, the catch-up is owed instead, as in the hold window, unless a yield is about
    // to let someone look at the machine.
    if (speed_switches.poll_hold && !state->yield_requested && (apu_irq_line() || !apu_irq_may_rise())) {
        cpu_poll_hold.apu_owed = cycles;
        poll_hold_line = ppu_mark_line();
    } else {
        machine_catch_up_apu();
        cpu_poll_hold.apu_owed = 0;
    }
    state->deadline = ppu_next_deadline();
    if (state->yield_requested) {
        state->pc = pc;
        cpu_poll_yielded = 1;
        return 1;
    }
    if (state->nmi_pending) {
        state->nmi_pending = 0;
        cpu_enter_interrupt(state, pc, 0xFFFA);
        return 1;
    }
    if (apu_irq_line()) {
        if (state->i) {
            if (speed_switches.poll_hold && ppu_line_started()) {
                cpu_poll_hold = {cycles, state->deadline, 0};
                poll_hold_line = ppu_mark_line();
            }
            state->deadline = 0;
            return 0;
        }
        state->deadline = 0;
        cpu_enter_interrupt(state, pc, 0xFFFE);
        return 1;
    }
    return 0;
}

void* controller_state_block(size_t* size) {
    *size = sizeof(pad_ports_t);
    return &pad_ports;
}
