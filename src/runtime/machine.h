// The CPU's register file, work RAM, cartridge RAM, controller ports and the memory map.
// Shared by the interpreter and the translated game code.
#pragma once
#include <cstddef>
#include <cstdint>

#include "apu/apu.h"
#include "cart/cart.h"

// 40 bytes; its byte image is a save-state section, so the layout is a file format.
struct cpu_state_t {
    uint8_t a, x, y, s;
    uint8_t c, z, i, d, v, n;  // flags as separate 0/1 bytes
    uint16_t pc;
    uint8_t zero0[4];
    uint64_t cycles;    // CPU cycles since reset
    uint64_t deadline;  // cycle count at which the next event poll is due
    uint8_t nmi_pending;
    uint8_t quit_requested;
    uint8_t yield_requested;
    uint8_t zero1[5];
};
static_assert(sizeof(cpu_state_t) == 40, "cpu_state is a 40-byte file record");
static_assert(offsetof(cpu_state_t, pc) == 10 && offsetof(cpu_state_t, cycles) == 16 &&
                  offsetof(cpu_state_t, deadline) == 24 && offsetof(cpu_state_t, nmi_pending) == 32,
              "cpu_state field offsets");

extern cpu_state_t cpu_state;
extern uint8_t cpu_ram[0x800];
extern uint8_t prg_ram[0x2000];

// Controller ports. pad_bytes[0] (pad_state) holds the player's buttons, written once a frame,
// one bit each in the order the controller shifts them out. Port 2 stays 0.
enum : uint8_t {
    pad_a = 0x01,
    pad_b = 0x02,
    pad_select = 0x04,
    pad_start = 0x08,
    pad_up = 0x10,
    pad_down = 0x20,
    pad_left = 0x40,
    pad_right = 0x80,
};
extern uint8_t pad_bytes[2];
inline uint8_t& pad_state = pad_bytes[0];

// The shift registers and the strobe bit, together because the save state stores them as one block.
struct pad_ports_t {
    uint8_t pad_shift[2];
    uint8_t pad_strobe;
};
extern pad_ports_t pad_ports;

// Reads of $2000-$7FFF and writes of $2000-$FFFF, with their side effects.
uint8_t cpu_read(uint16_t address);
void cpu_write(uint16_t address, uint8_t value);

inline uint8_t bus_read(uint16_t address) {
    if (address < 0x2000) return cpu_ram[address & 0x7FF];
    if (address >= 0x8000) return cart_state.prg_windows[(address >> 13) & 3][address & 0x1FFF];
    return cpu_read(address);
}

inline void bus_write(uint16_t address, uint8_t value) {
    if (address < 0x2000)
        cpu_ram[address & 0x7FF] = value;
    else
        cpu_write(address, value);
}

// The 16 KiB bank mapped in the half of $8000-$FFFF that address bit 14 selects.
inline int32_t cpu_bank_of(uint16_t address) {
    return (address & 0x4000) ? cart_state.prg_bank_hi : cart_state.prg_bank_lo;
}

// Counts the CPU's accesses with effects outside its RAM and the controller ports (PPU, APU,
// mapper, cartridge RAM writes, DMA), interrupt entries, game hooks and unofficial opcodes: while
// it stands still, the CPU's work depends on nothing but its registers, RAM and controller ports.
extern uint64_t cpu_io_count;

inline uint8_t cpu_pack_flags(const cpu_state_t* s) {
    return (uint8_t)(s->c | s->z << 1 | s->i << 2 | s->d << 3 | 0x20 | s->v << 6 | s->n << 7);
}

inline void cpu_unpack_flags(cpu_state_t* s, uint8_t p) {
    s->c = p & 1;
    s->z = (p >> 1) & 1;
    s->i = (p >> 2) & 1;
    s->d = (p >> 3) & 1;
    s->v = (p >> 6) & 1;
    s->n = (p >> 7) & 1;
}

void cpu_enter_interrupt(cpu_state_t* state, uint16_t return_pc, uint16_t vector_address);

// The poll hold's window (see machine.cpp): from `from` until `until` (0: none) a poll with I set,
// no NMI or yield pending and the IRQ line up only records its cycle count in `apu_owed`.
struct cpu_poll_hold_t {
    uint64_t from, until;
    uint64_t apu_owed;  // cycles of the last skipped poll; 0: none
};
extern cpu_poll_hold_t cpu_poll_hold;

// The poll itself, for when the hold does not apply.
int cpu_poll_events_in_full(cpu_state_t* state, uint16_t pc);

// Catches the PPU and APU up, sets the next deadline and takes NMI or IRQ. Returns 1 when `pc` of
// the state now holds where execution continues (interrupt entered, or a yield), else 0. A game
// that leaves the IRQ line up with I set makes every block end poll; those polls end here, inline.
inline int cpu_poll_events(cpu_state_t* state, uint16_t pc) {
    const uint64_t cycles = state->cycles;
    if (cycles < cpu_poll_hold.until && cycles >= cpu_poll_hold.from && state->i &&
        !(state->nmi_pending | state->yield_requested) && apu_irq_line()) {
        cpu_poll_hold.apu_owed = cycles;
        state->deadline = 0;
        return 0;
    }
    return cpu_poll_events_in_full(state, pc);
}

// Set when a poll returned because of yield_requested instead of taking a pending interrupt. The
// execution loop then polls again at once, so that a yield (a deferred call, a quit) never delays
// an NMI or IRQ: the machine runs exactly as it would have without the yield.
extern uint8_t cpu_poll_yielded;

// Rules that span the units live here, on the bus, so that the picture and sound units never
// reach into the CPU's poll machinery.
//
// The poll hold (runtime/speed.h): while the IRQ line is held up with I set, every block end
// polls. Until the PPU reaches dot 1 of the next line such a poll can only return 0, so it skips
// the catch-ups and leaves the sound unit owing the one it skipped (see machine.cpp); the debt is
// paid where the sound unit's lag could show (the frame host, bank switches the DMC reads
// through). machine_forget_derived drops that knowledge and the rest the polls derived from the
// units' records: reset and a state load call it once they have replaced the records. (Each unit
// forgets what it derived itself in its own reset and state block.)
void machine_forget_derived();

// The sound unit's catch-up: its clock stands still in the extra idle lines "Remove slowdown"
// adds, so the picture unit, which counts them, is caught up first.
void machine_catch_up_apu();

// The picture unit raises NMI: it is taken at the next poll.
inline void machine_raise_nmi() {
    cpu_state.nmi_pending = 1;
    cpu_state.deadline = 0;
}

// The frame hook: the picture unit's dot clock calls it once a frame, standing at dot 1 of line
// 241 (vertical blank has begun, the frame is finished); `nmi` when the NMI is enabled. It raises
// the NMI, brings the sound unit to where the frame host may drain it, runs the frame host, and
// turns a quit the host asked for into a yield.
void machine_vertical_blank(bool nmi);

// Called by the frame hook with the finished frame. Supplied by whoever links the core: the
// frontend in the program, a small test host in tests and benchmarks.
void host_frame();

// A status wait (a loop that only reads $2002 and branches, back to its head or out) with its head
// at state->pc: when the next passes would read what the status holds now, they are made without
// interpreting them, up to the pass whose read sees the status change. Each block end makes its
// deadline test at its cycle count, so an interrupt or a yield stops the wait where it would have;
// then 1 is returned and state->pc holds where execution goes on, else 0 with state->pc at the
// head. Reports the blocks and instructions made. The interpreter calls it when a block branches
// back; translated code can call it at the head of the same loops.
int cpu_status_wait(cpu_state_t* state, uint64_t* blocks, uint64_t* instructions);

// For translated wait loops whose every pass of `cost` cycles reads only RAM and leaves the
// machine as it found it, with the deadline test of a pass just due (cycles already added):
// advances over the passes whose tests cannot fire and makes the first one that can, resuming at
// `head`. Returns what that cpu_poll_events returned.
int cpu_poll_wait_loop(cpu_state_t* state, uint64_t cost, uint16_t head);
// The same for wait loops whose pass also reads PRG-RAM or strobes and reads the controller ports
// ($4016 written, $4016/$4017 read). Reading a port shifts it, so a pass repeats only once the
// ports stand as they stood a pass before: until then each call is the plain deadline test.
int cpu_poll_pad_wait_loop(cpu_state_t* state, uint64_t cost, uint16_t head);
// Passes the two above counted off instead of running them (translated code keeps no other count).
extern uint64_t cpu_poll_counted_passes;
// For translated delay loops (DEX, DEY, INX or INY and a BNE back to it, `cost` cycles a taken
// pass), with the deadline test of a taken pass just due: makes the passes that still branch
// back, stepping *reg by `step` (1 or -1), and their deadline tests at head; 1 when a poll
// returned 1 (pc set), 0 when only the last pass, the one that falls through, is left.
int cpu_poll_count_loop(cpu_state_t* state, uint8_t* reg, int step, uint64_t cost, uint16_t head);

// pad_ports as one 3-byte block, for the save state.
void* controller_state_block(size_t* size);
