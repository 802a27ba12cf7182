// The save-state file: "NESRTSV1", the PRG CRC-32, then length-prefixed sections holding the raw
// images of the machine's records. The lengths are the version check.
//
// A file is never trusted: the reader loads every section into a scratch copy, checks every field
// that the CPU, PPU, APU or mapper code later uses as a pointer offset, an array index, a shift or
// a loop bound, and only then replaces the machine.
#include "savestate/savestate.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "apu/apu.h"
#include "cart/cart.h"
#include "ppu/ppu.h"
#include "runtime/file_io.h"
#include "runtime/machine.h"
#include "runtime/timing.h"

static_assert(std::endian::native == std::endian::little, "records are saved as little-endian byte images");

namespace {

constexpr char state_magic[8] = {'N', 'E', 'S', 'R', 'T', 'S', 'V', '1'};
constexpr size_t state_limit = 1048576;  // most that the sections together may hold

const char* const msg_cant_write = "can't write %s";
const char* const msg_error_writing = "error writing %s";
const char* const msg_no_state = "no save state in this slot";
const char* const msg_other_rom = "save state is for a different game or ROM";
const char* const msg_other_version = "save state was made by a different version of the game";

// Section 1: the RAMs and the cartridge's bank layout, pointers turned into offsets.
struct machine_block_t {
    uint8_t cpu_ram[0x800];
    uint8_t prg_ram[0x2000];
    uint32_t prg_offsets[4];  // into prg_data, for $8000, $A000, $C000, $E000
    int32_t prg_bank_lo;
    int32_t prg_bank_hi;
    uint32_t chr_offsets[8];  // into chr_data
    int32_t mirroring;
};
static_assert(sizeof(machine_block_t) == 10300, "machine block is 10300 bytes");
static_assert(offsetof(machine_block_t, prg_ram) == 2048 && offsetof(machine_block_t, prg_offsets) == 10240 &&
                  offsetof(machine_block_t, prg_bank_lo) == 10256 && offsetof(machine_block_t, chr_offsets) == 10264 &&
                  offsetof(machine_block_t, mirroring) == 10296,
              "machine block offsets");

struct section_t {
    void* data;
    size_t size;
};

// Everything a file holds apart from CHR RAM, loaded and checked here before the machine changes.
struct loaded_state_t {
    cpu_state_t cpu;
    machine_block_t machine;
    ppu_state_t ppu;
    apu_state_t apu;
    mmc1_state_t mmc1;
    pad_ports_t ports;
    uint8_t pad[2];
};

void put_message(char* message, size_t size, const char* format, const char* path) {
    if (!message || !size) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    snprintf(message, size, format, path);
#pragma GCC diagnostic pop
}

// The sections in file order; `machine` and `records` say where sections 0-6 come from or go to.
// The CHR RAM section is last, present only for CHR RAM cartridges.
int section_list(section_t* list, const section_t* records, void* machine) {
    int n = 0;
    list[n++] = records[0];
    list[n++] = {machine, sizeof(machine_block_t)};
    for (int i = 1; i <= 5; i++) list[n++] = records[i];
    if (cart_state.chr_is_ram) list[n++] = {cart_state.chr_data, (size_t)cart_state.chr_size};
    return n;
}

// Sections 0, 2-6 of the live machine, sizes from the owners' accessors.
void live_records(section_t* records) {
    records[0] = {&cpu_state, sizeof cpu_state};
    records[1].data = ppu_state_block(&records[1].size);
    records[2].data = apu_state_block(&records[2].size);
    records[3].data = mapper_state_block(&records[3].size);
    records[4].data = controller_state_block(&records[4].size);
    records[5] = {pad_bytes, sizeof pad_bytes};
}

void put_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

uint32_t get_u32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

void pack_machine_block(machine_block_t* block) {
    memcpy(block->cpu_ram, cpu_ram, sizeof block->cpu_ram);
    memcpy(block->prg_ram, prg_ram, sizeof block->prg_ram);
    for (int i = 0; i < 4; i++) block->prg_offsets[i] = (uint32_t)(cart_state.prg_windows[i] - cart_state.prg_data);
    block->prg_bank_lo = cart_state.prg_bank_lo;
    block->prg_bank_hi = cart_state.prg_bank_hi;
    for (int i = 0; i < 8; i++) block->chr_offsets[i] = (uint32_t)(cart_state.chr_windows[i] - cart_state.chr_data);
    block->mirroring = cart_state.mirroring;
}

void unpack_machine_block(const machine_block_t& m) {
    memcpy(cpu_ram, m.cpu_ram, sizeof cpu_ram);
    memcpy(prg_ram, m.prg_ram, sizeof prg_ram);
    for (int i = 0; i < 4; i++) cart_state.prg_windows[i] = cart_state.prg_data + m.prg_offsets[i];
    cart_state.prg_bank_lo = m.prg_bank_lo;
    cart_state.prg_bank_hi = m.prg_bank_hi;
    for (int i = 0; i < 8; i++) cart_state.chr_windows[i] = cart_state.chr_data + m.chr_offsets[i];
    cart_state.mirroring = m.mirroring;
}

// ---- the machine image: the sections without what only the output reads

// Pieces of the picture and sound records that are machine state. Left out: the frame buffer,
// the two completed frames kept for interpolation and the sample ring, which running one frame
// rebuilds.
struct image_piece_t {
    size_t from, to;
};
constexpr image_piece_t ppu_pieces[] = {{0, offsetof(ppu_state_t, frame_buffer)},
                                        {offsetof(ppu_state_t, spare1), offsetof(ppu_state_t, frame_records)},
                                        {offsetof(ppu_state_t, spare2), sizeof(ppu_state_t)}};
constexpr image_piece_t apu_pieces[] = {{0, offsetof(apu_state_t, sample_ring)},
                                        {offsetof(apu_state_t, spare3), sizeof(apu_state_t)}};

// Calls visit(address, size) for every part of the image in order; `block` stands in for the RAMs
// and the bank layout.
template <typename F>
void image_parts(machine_block_t* block, F visit) {
    visit(&cpu_state, sizeof cpu_state);
    visit(block, sizeof *block);
    for (const image_piece_t& p : ppu_pieces) visit((uint8_t*)&ppu_state + p.from, p.to - p.from);
    for (const image_piece_t& p : apu_pieces) visit((uint8_t*)&apu_state + p.from, p.to - p.from);
    visit(&mmc1_state, sizeof mmc1_state);
    visit(&pad_ports, sizeof pad_ports);
    visit(pad_bytes, sizeof pad_bytes);
    if (cart_state.chr_is_ram) visit(cart_state.chr_data, (size_t)cart_state.chr_size);
}

// ---- checks of a loaded state

bool flags_ok(std::initializer_list<uint8_t> flags) {
    for (uint8_t f : flags)
        if (f > 1) return false;
    return true;
}

bool line_records_ok(const ppu_line_record_t* records) {
    for (int i = 0; i < timing_visible_lines; i++)
        if (records[i].fine_x > 7) return false;
    return true;
}

bool in_table(uint16_t value, const uint16_t* table) {
    for (int i = 0; i < 16; i++)
        if (table[i] == value) return true;
    return false;
}

bool cpu_ok(const cpu_state_t& c) {
    // A bound far beyond any real run keeps the unit clocks (3 or 16/5 dots per cycle) from overflowing.
    return flags_ok({c.c, c.z, c.i, c.d, c.v, c.n, c.nmi_pending}) && c.cycles < (1ull << 56);
}

bool machine_ok(const machine_block_t& m) {
    const uint64_t banks = cart_state.prg_size / 16384;
    const int32_t lo = m.prg_bank_lo, hi = m.prg_bank_hi;
    if (lo < 0 || (uint64_t)lo >= banks || hi < 0 || (uint64_t)hi >= banks) return false;
    // The windows are the halves of the two 16 KiB banks: the translated code is chosen by bank
    // number and must see the bytes it was made from.
    const uint64_t expected[4] = {(uint64_t)lo * 16384, (uint64_t)lo * 16384 + 8192, (uint64_t)hi * 16384,
                                  (uint64_t)hi * 16384 + 8192};
    for (int i = 0; i < 4; i++)
        if (m.prg_offsets[i] != expected[i] || expected[i] + 8192 > cart_state.prg_size) return false;
    for (uint32_t offset : m.chr_offsets)
        if (offset % 1024 != 0 || (uint64_t)offset + 1024 > cart_state.chr_size) return false;
    return m.mirroring >= 0 && m.mirroring <= 3;
}

bool mmc1_ok(const mmc1_state_t& m) {
    // shift_count is a shift amount and shift_value holds that many collected bits.
    return m.shift_count <= 4 && m.shift_value < (1u << m.shift_count) && m.control <= 0x1F && m.chr_bank0 <= 0x1F &&
           m.chr_bank1 <= 0x1F && m.prg_bank <= 0x1F;
}

// Most a unit may lag behind the CPU in a state: a catch-up over more than this would stall the
// program for a long time (a real state has both units at the CPU's cycle).
constexpr uint64_t max_lag = 1u << 20;

bool ppu_ok(const ppu_state_t& p, const cpu_state_t& c) {
    if (p.fine_x > 7 || p.write_toggle > 1 || p.is_pal > 1) return false;
    for (uint8_t colour : p.palette)
        if (colour > 0x3F) return false;
    uint8_t high = 0;  // the frame buffer holds 6-bit colour indices
    for (uint8_t colour : p.frame_buffer) high |= colour;
    if (high & 0xC0) return false;

    const int32_t lines = timing_lines_per_frame(p.is_pal);
    if (p.lines_per_frame != lines) return false;
    if ((p.extra_lines_setting != 0 && p.extra_lines_setting != lines) ||
        (p.extra_lines_current != 0 && p.extra_lines_current != lines))
        return false;
    if (p.scanline < 0 || p.scanline > lines + p.extra_lines_current - 1) return false;
    constexpr int last_dot = timing_dots_per_line - 1;
    if (p.dot < 0 || p.dot > last_dot || p.sprite0_hit_dot < -1 || p.sprite0_hit_dot > last_dot) return false;
    if (p.latest_record != 0 && p.latest_record != 1) return false;
    if (!line_records_ok(p.line_records) || !line_records_ok(p.frame_records[0].lines) ||
        !line_records_ok(p.frame_records[1].lines))
        return false;

    const uint64_t target = timing_dots_at(c.cycles, p.is_pal);
    if (p.extra_line_dots > p.dot_counter || p.dot_counter > target || target - p.dot_counter > max_lag) return false;
    // Every frame lasts at least an NTSC frame less its skipped dot, so the frames begun are bounded
    // by the dots run; a larger count would be taken for a frame far beyond any --frames or
    // --save-state-at.
    constexpr uint64_t shortest_frame = timing_lines_per_frame(false) * timing_dots_per_line - 1;
    return p.frame_counter <= p.dot_counter / shortest_frame + 1;
}

bool pulse_ok(const apu_pulse_t& p, int32_t negate_adjust) {
    return flags_ok({p.enabled, p.envelope_start, p.halt, p.constant_volume, p.sweep_enabled, p.sweep_negate,
                     p.sweep_reload}) &&
           p.envelope_period <= 15 && p.envelope_divider <= 15 && p.envelope_decay <= 15 && p.volume <= 15 &&
           p.duty <= 3 && p.sequence_step <= 7 && p.period <= 0x7FF && p.timer <= 0x7FF && p.sweep_period <= 7 &&
           p.sweep_shift <= 7 && p.sweep_divider <= 7 && p.negate_adjust == negate_adjust;
}

bool apu_ok(const apu_state_t& a, const ppu_state_t& p, const cpu_state_t& c) {
    if (a.is_pal > 1 || a.is_pal != p.is_pal) return false;
    const int pal = a.is_pal;
    if (!pulse_ok(a.pulse[0], 1) || !pulse_ok(a.pulse[1], 0)) return false;

    const apu_triangle_t& t = a.triangle;
    if (!flags_ok({t.enabled, t.control, t.linear_reload_flag}) || t.linear_counter > 0x7F ||
        t.linear_reload_value > 0x7F || t.sequence_step > 31 || t.period > 0x7FF || t.timer > 0x7FF)
        return false;

    const apu_noise_t& n = a.noise;
    if (!flags_ok({n.enabled, n.mode, n.envelope_start, n.halt, n.constant_volume}) || n.envelope_period > 15 ||
        n.envelope_divider > 15 || n.envelope_decay > 15 || n.volume > 15 ||
        !in_table(n.period, apu_noise_periods[pal]) || n.timer > apu_noise_periods[pal][15] ||
        n.shift_register > 0x7FFF)
        return false;

    // The DMC's spare byte held the DMC bit of $4015 writes in earlier versions: 0 or 1.
    const apu_dmc_t& d = a.dmc;
    if (!flags_ok({d.spare, d.irq_enabled, d.loop, d.irq_flag, d.silence, d.buffer_full}) ||
        d.output_level > 127 || d.bits_remaining > 8 || !in_table(d.rate, apu_dmc_rates[pal]) ||
        d.timer >= apu_dmc_rates[pal][0] || d.sample_length > 255 * 16 + 1 || d.bytes_remaining > 255 * 16 + 1)
        return false;

    // The sequence starts over when the step counter reaches the last step of its mode; a counter
    // past it would run on until it turns negative.
    if (!flags_ok({a.five_step_mode, a.irq_inhibit, a.frame_irq_flag}) || a.step_counter < 0 ||
        a.step_counter >= apu_frame_steps[pal][a.five_step_mode ? 4 : 3])
        return false;

    // The mixer's values stay in the ranges its arithmetic keeps them in, so that running on can
    // neither overflow nor divide by zero: one output sample per 1 / sample_step cycles, each cycle
    // adding a mix below 1, and a filter output that decays by 0.995 per sample.
    if (a.sample_step != apu_output_rate / (pal ? 1662607.0 : 1789773.0) || !(a.phase >= 0.0 && a.phase < 1.0) ||
        !(a.accumulated_count <= a.phase / a.sample_step + 2) ||
        !(a.accumulator >= 0.0 && a.accumulator <= a.accumulated_count) ||
        !(a.previous_average >= 0.0 && a.previous_average <= 1.0) || !(std::fabs(a.filter_output) <= 199.0))
        return false;
    if (a.write_index >= apu_ring_size || a.read_index >= apu_ring_size) return false;

    // The sound unit's clock runs behind the CPU's by the cycles spent in extra idle lines.
    const uint64_t extra = timing_cycles_in(p.extra_line_dots, pal);
    if (extra > c.cycles) return false;
    const uint64_t target = c.cycles - extra;
    return a.time_base <= target && target - a.time_base <= max_lag;
}

bool state_ok(const loaded_state_t& s) {
    return cpu_ok(s.cpu) && machine_ok(s.machine) && mmc1_ok(s.mmc1) && s.ports.pad_strobe <= 1 &&
           ppu_ok(s.ppu, s.cpu) && apu_ok(s.apu, s.ppu, s.cpu);
}

// Spare bytes are not read from the file: the live records keep them zero.
void clear_spares(loaded_state_t& s) {
    memset(s.cpu.zero0, 0, sizeof s.cpu.zero0);
    memset(s.cpu.zero1, 0, sizeof s.cpu.zero1);
    ppu_state_t& p = s.ppu;
    memset(p.spare0, 0, sizeof p.spare0);
    p.spare1 = 0;
    memset(p.spare2, 0, sizeof p.spare2);
    memset(p.spare3, 0, sizeof p.spare3);
    for (ppu_line_record_t& r : p.line_records) r.spare = 0;
    for (ppu_frame_record_t& f : p.frame_records)
        for (ppu_line_record_t& r : f.lines) r.spare = 0;
    apu_state_t& a = s.apu;
    for (apu_pulse_t& pulse : a.pulse) {
        pulse.spare0 = 0;
        memset(pulse.spare1, 0, sizeof pulse.spare1);
    }
    a.triangle.spare = 0;
    a.dmc.spare = 0;
    memset(a.spare0, 0, sizeof a.spare0);
    memset(a.spare1, 0, sizeof a.spare1);
    memset(a.spare2, 0, sizeof a.spare2);
    memset(a.spare3, 0, sizeof a.spare3);
    memset(s.mmc1.spare, 0, sizeof s.mmc1.spare);
}

}  // namespace

bool save_state_write(const char* path, char* message, size_t message_size) {
    ppu_catch_up();
    machine_catch_up_apu();

    machine_block_t block;
    pack_machine_block(&block);

    section_t records[6], sections[8];
    live_records(records);
    const int count = section_list(sections, records, &block);

    // The new state goes to a file beside the old one and replaces it only when complete, so a
    // failed write never destroys a good state.
    file_replace_t r;
    if (!file_replace_begin(&r, path)) {
        put_message(message, message_size, msg_cant_write, path);
        return false;
    }
    uint8_t header[12];
    memcpy(header, state_magic, 8);
    put_u32(header + 8, cart_state.prg_crc32);
    bool ok = fwrite(header, 1, sizeof header, r.file) == sizeof header;
    for (int i = 0; ok && i < count; i++) {
        uint8_t length[4];
        put_u32(length, (uint32_t)sections[i].size);
        ok = fwrite(length, 1, 4, r.file) == 4 &&
             fwrite(sections[i].data, 1, sections[i].size, r.file) == sections[i].size;
    }
    if (!file_replace_end(&r, ok)) {
        put_message(message, message_size, msg_error_writing, path);
        return false;
    }
    return true;
}

bool save_state_read(const char* path, char* message, size_t message_size) {
    FILE* f = file_open_read(path, "rb");
    if (!f) {
        put_message(message, message_size, msg_no_state, path);
        return false;
    }
    uint8_t header[12];
    if (fread(header, 1, sizeof header, f) != sizeof header || memcmp(header, state_magic, 8) != 0 ||
        get_u32(header + 8) != cart_state.prg_crc32) {
        fclose(f);
        put_message(message, message_size, msg_other_rom, path);
        return false;
    }

    // Sections 0-6 go into a scratch copy of the machine, CHR RAM into a buffer of its own; the
    // lengths must be exactly those of this build's records.
    auto loaded = std::make_unique<loaded_state_t>();
    section_t live[6], scratch[6] = {{&loaded->cpu, sizeof loaded->cpu}, {&loaded->ppu, sizeof loaded->ppu},
                                     {&loaded->apu, sizeof loaded->apu}, {&loaded->mmc1, sizeof loaded->mmc1},
                                     {&loaded->ports, sizeof loaded->ports}, {loaded->pad, sizeof loaded->pad}};
    live_records(live);
    bool ok = true;
    for (int i = 0; i < 6; i++) ok = ok && live[i].size == scratch[i].size;
    std::vector<uint8_t> chr;
    section_t sections[8];
    const int count = section_list(sections, scratch, &loaded->machine);
    if (cart_state.chr_is_ram) {
        if (cart_state.chr_size <= state_limit) chr.resize((size_t)cart_state.chr_size);
        sections[count - 1].data = chr.data();
    }

    size_t total = 0;
    for (int i = 0; ok && i < count; i++) {
        uint8_t length[4];
        ok = fread(length, 1, 4, f) == 4 && get_u32(length) == sections[i].size &&
             sections[i].size <= state_limit - total &&
             fread(sections[i].data, 1, sections[i].size, f) == sections[i].size;
        total += sections[i].size;
    }
    fclose(f);
    if (!ok || !state_ok(*loaded)) {
        put_message(message, message_size, msg_other_version, path);
        return false;
    }

    // Everything checked: replace the machine. Nothing is recomputed; the units go on from
    // exactly where the file left them.
    clear_spares(*loaded);
    memcpy(&cpu_state, &loaded->cpu, sizeof cpu_state);
    unpack_machine_block(loaded->machine);
    for (int i = 1; i < 6; i++) memcpy(live[i].data, scratch[i].data, live[i].size);
    if (cart_state.chr_is_ram) memcpy(cart_state.chr_data, chr.data(), chr.size());
    machine_forget_derived();  // what the polls knew of the old records

    cpu_state.deadline = 0;  // poll at once
    cpu_state.quit_requested = 0;
    cpu_state.yield_requested = 0;
    return true;
}

size_t save_state_image_size() {
    size_t total = 0;
    image_parts(nullptr, [&](void*, size_t n) { total += n; });
    return total;
}

void save_state_image_capture(uint8_t* image) {
    ppu_catch_up();
    machine_catch_up_apu();
    machine_block_t block;
    pack_machine_block(&block);
    image_parts(&block, [&](void* p, size_t n) {
        memcpy(image, p, n);
        image += n;
    });
}

void save_state_image_restore(const uint8_t* image) {
    // The owners' accessors make the units forget what they derived from the records they had.
    size_t ignored;
    ppu_state_block(&ignored);
    apu_state_block(&ignored);
    mapper_state_block(&ignored);
    controller_state_block(&ignored);
    const uint8_t quit = cpu_state.quit_requested, yield = cpu_state.yield_requested;
    machine_block_t block;
    image_parts(&block, [&](void* p, size_t n) {
        memcpy(p, image, n);
        image += n;
    });
    unpack_machine_block(block);
    cpu_state.deadline = 0;  // poll at once
    cpu_state.quit_requested = quit;
    cpu_state.yield_requested = yield;
    // Samples still waiting belong to the abandoned timeline.
    apu_state.read_index = apu_state.write_index;
}
