#include "frontend/run_ahead.h"

#include <cstdio>
#include <cstring>

#include "apu/apu.h"
#include "cart/cart.h"
#include "ppu/ppu.h"
#include "runtime/machine.h"
#include "runtime/runtime.h"
#include "savestate/savestate.h"

struct machine_snapshot_t {
    cpu_state_t cpu;
    uint8_t ram[0x800];
    uint8_t prg_ram[0x2000];
    uint8_t* prg_windows[4];
    int32_t prg_bank_lo, prg_bank_hi;
    uint8_t* chr_windows[8];
    int32_t mirroring;
    mmc1_state_t mmc1;
    pad_ports_t ports;
    uint8_t pads[2];
    ppu_state_t ppu;
    apu_state_t apu;
    uint8_t chr_ram[0x2000];  // CHR RAM is always 8 KiB
};

size_t machine_snapshot_size() { return sizeof(machine_snapshot_t); }

// Taken at a block boundary; plain copies, so that taking one changes nothing of the run.
void machine_snapshot_take(machine_snapshot_t* s) {
    s->cpu = cpu_state;
    memcpy(s->ram, cpu_ram, sizeof s->ram);
    memcpy(s->prg_ram, prg_ram, sizeof s->prg_ram);
    memcpy(s->prg_windows, cart_state.prg_windows, sizeof s->prg_windows);
    s->prg_bank_lo = cart_state.prg_bank_lo;
    s->prg_bank_hi = cart_state.prg_bank_hi;
    memcpy(s->chr_windows, cart_state.chr_windows, sizeof s->chr_windows);
    s->mirroring = cart_state.mirroring;
    s->mmc1 = mmc1_state;
    s->ports = pad_ports;
    memcpy(s->pads, pad_bytes, sizeof s->pads);
    memcpy(&s->ppu, &ppu_state, sizeof s->ppu);
    memcpy(&s->apu, &apu_state, sizeof s->apu);
    if (cart_state.chr_is_ram && cart_state.chr_size <= sizeof s->chr_ram)
        memcpy(s->chr_ram, cart_state.chr_data, cart_state.chr_size);
}

// Through the units' state accessors, which make them forget what they derived from the records
// they had. A quit already asked for stays asked for.
void machine_snapshot_restore(const machine_snapshot_t* s) {
    const uint8_t quit = cpu_state.quit_requested;
    cpu_state = s->cpu;  // the deadline too: the machine is exactly as it was then
    cpu_state.quit_requested = quit;
    cpu_state.yield_requested = 0;
    memcpy(cpu_ram, s->ram, sizeof cpu_ram);
    memcpy(prg_ram, s->prg_ram, sizeof prg_ram);
    memcpy(cart_state.prg_windows, s->prg_windows, sizeof s->prg_windows);
    cart_state.prg_bank_lo = s->prg_bank_lo;
    cart_state.prg_bank_hi = s->prg_bank_hi;
    memcpy(cart_state.chr_windows, s->chr_windows, sizeof s->chr_windows);
    cart_state.mirroring = s->mirroring;
    size_t size;
    memcpy(mapper_state_block(&size), &s->mmc1, sizeof s->mmc1);
    memcpy(controller_state_block(&size), &s->ports, sizeof s->ports);
    memcpy(pad_bytes, s->pads, sizeof pad_bytes);
    memcpy(ppu_state_block(&size), &s->ppu, sizeof s->ppu);
    memcpy(apu_state_block(&size), &s->apu, sizeof s->apu);
    if (cart_state.chr_is_ram && cart_state.chr_size <= sizeof s->chr_ram)
        memcpy(cart_state.chr_data, s->chr_ram, cart_state.chr_size);
}

namespace {

// Frames r - 1 ... r + N must be at hand.
constexpr int ring_size = run_ahead_max + 2;
constexpr size_t max_frame_samples = 8192;  // a frame makes about 800 at 48000 Hz

struct entry_t {
    int64_t frame;  // 0: empty
    machine_snapshot_t state;  // at the block boundary after the frame host
    uint8_t ram[0x800];        // work RAM as the frame host saw it
    int16_t samples[max_frame_samples];
    size_t sample_count;
};

struct run_ahead_t {
    int64_t offset;       // head - real frame of the frame being handled or the next one
    int64_t head;         // frame number of the next call that shows; 0: the next call, whatever it is
    bool finishing;       // that call is the head of a replay whose input is already in
    bool reshowing;       // ... or the head run again during the real frame's wait
    bool capturing;       // frames are being recorded
    bool at_real;         // a replay has just put the machine back on a real frame
    uint8_t held;         // the byte the frames ahead are run with
    uint32_t generation;  // counts forgets, so that a replay posted before a load is dropped
    int64_t restore_frame;
    entry_t ring[ring_size];
};
run_ahead_t run_ahead;

entry_t& entry_of(int64_t frame) { return run_ahead.ring[frame % ring_size]; }

// Drains the frame's sound and copies its RAM, as the frame host of a run without run-ahead would
// have seen them.
void record(int64_t h) {
    entry_t& e = entry_of(h);
    e.frame = h;
    memcpy(e.ram, cpu_ram, sizeof e.ram);
    e.sample_count = 0;
    int16_t spill[4096];
    for (;;) {
        const size_t room = max_frame_samples - e.sample_count;
        size_t n = room ? apu_drain_samples(e.samples + e.sample_count, room) : apu_drain_samples(spill, 4096);
        if (n == 0) break;
        if (room) e.sample_count += n;
    }
}

void capture(uint64_t frame) {
    entry_t& e = entry_of((int64_t)frame);
    if (e.frame != (int64_t)frame || ppu_frame_count() != frame) return;  // a load came between
    machine_snapshot_take(&e.state);
}

void restore(uint64_t generation) {
    if (generation != run_ahead.generation) return;
    entry_t& e = entry_of(run_ahead.restore_frame);
    machine_snapshot_restore(&e.state);
    run_ahead.at_real = true;
}

}  // namespace

bool run_ahead_engaged() { return run_ahead.capturing || run_ahead.offset > 0; }
int64_t run_ahead_offset() { return run_ahead.offset; }

run_ahead_call_t run_ahead_frame(int64_t h) {
    run_ahead_t& a = run_ahead;
    a.at_real = false;
    record(h);
    if (a.head != 0 && h < a.head) {
        pad_state = a.held;
        post_deferred_call(capture, (uint64_t)h);
        return run_ahead_hidden;
    }
    if (a.head != 0 && h == a.head && a.finishing) {
        a.finishing = false;
        pad_state = a.held;
        return run_ahead_finish;
    }
    if (a.head != 0 && h == a.head && a.reshowing) {
        a.reshowing = false;
        pad_state = a.held;
        return run_ahead_reshow;
    }
    return run_ahead_show;
}

// Starting when frames are wanted: frame h is the first one kept.
static void start_capturing(int64_t h, int frames) {
    run_ahead_t& a = run_ahead;
    if (!a.capturing && frames > 0) {
        a.capturing = true;
        record(h);
    }
}

bool run_ahead_after_input(int64_t h, int64_t r, uint8_t pad, int frames) {
    run_ahead_t& a = run_ahead;
    start_capturing(h, frames);
    const bool same = pad == a.held || a.offset == 0;
    a.held = pad;
    if (same && frames >= a.offset) return false;
    // The frames ahead were run with other buttons, or the machine must come closer: from the
    // snapshot after frame r - 1, replay up to the new head.
    const entry_t& before = entry_of(r - 1);
    if (before.frame != r - 1) {
        fprintf(stderr, "run-ahead: no snapshot of frame %lld, showing the frame ahead\n", (long long)(r - 1));
        return false;
    }
    const int64_t ahead = frames < a.offset ? frames : a.offset;
    a.offset = ahead;
    a.head = r + ahead;
    a.finishing = true;
    a.restore_frame = r - 1;
    post_deferred_call(restore, a.generation);
    return true;
}

void run_ahead_late_input(int64_t h, int64_t r, uint8_t pad, int frames) {
    run_ahead_t& a = run_ahead;
    start_capturing(h, frames);
    if (!a.capturing) return;
    const bool same = pad == a.held || a.offset == 0;
    a.held = pad;
    if (!((!same || frames < a.offset) && entry_of(r - 1).frame == r - 1)) {
        run_ahead_end_frame(h, r, frames);  // the frames ahead stand: this frame's turn ends as usual
        return;
    }
    a.restore_frame = r - 1;
    post_deferred_call(restore, a.generation);
    a.offset = frames;
    a.head = r + 1 + frames;
    a.finishing = false;
}

bool run_ahead_respeculate(int64_t r, uint8_t pad) {
    run_ahead_t& a = run_ahead;
    if (!a.capturing || a.offset == 0 || entry_of(r - 1).frame != r - 1) return false;
    // As a late read's replay, but the head stays the head: frames r ... r + N - 1 run unseen.
    a.held = pad;
    a.restore_frame = r - 1;
    post_deferred_call(restore, a.generation);
    a.head = r + a.offset;
    a.finishing = false;
    a.reshowing = true;
    return true;
}

void run_ahead_end_frame(int64_t h, int64_t r, int frames) {
    run_ahead_t& a = run_ahead;
    if (!a.capturing) return;
    post_deferred_call(capture, (uint64_t)h);
    if (frames == 0 && a.offset == 0) {
        a.capturing = false;
        a.head = 0;
        return;
    }
    // The next real frame shows the frame `frames` ahead of it; frames between run unseen.
    a.offset = frames;
    a.head = r + 1 + frames;
    a.finishing = false;
}

const int16_t* run_ahead_samples(int64_t r, size_t* count) {
    const entry_t& e = entry_of(r);
    *count = e.frame == r ? e.sample_count : 0;
    return e.samples;
}

const machine_snapshot_t* run_ahead_snapshot(int64_t frame) {
    if (frame <= 0) return nullptr;
    const entry_t& e = entry_of(frame);
    return e.frame == frame ? &e.state : nullptr;
}

const uint8_t* run_ahead_ram(int64_t r) {
    const entry_t& e = entry_of(r);
    return e.frame == r ? e.ram : cpu_ram;
}

// The snapshot of the real frame while the machine stands ahead of it; null when the machine is on
// a real frame (no frames ahead, or right after a replay's return, on the one before the change).
static const entry_t* real_entry() {
    const run_ahead_t& a = run_ahead;
    const int64_t real = (int64_t)ppu_frame_count() - a.offset;
    const entry_t& e = entry_of(real);
    return a.offset == 0 || a.at_real || e.frame != real ? nullptr : &e;
}

const uint8_t* run_ahead_real_picture() {
    const entry_t* e = real_entry();
    return e ? e->state.ppu.frame_buffer : ppu_frame_buffer();
}

void run_ahead_return_to_real(uint64_t) {
    run_ahead_t& a = run_ahead;
    if (a.offset > 0) {
        const int64_t real = (int64_t)ppu_frame_count() - a.offset;
        const entry_t& e = entry_of(real);
        if (e.frame == real) machine_snapshot_restore(&e.state);
    }
    run_ahead_forget();
}

bool run_ahead_save_state(const char* path, char* message, size_t message_size) {
    const entry_t* e = real_entry();
    if (!e) return save_state_write(path, message, message_size);
    static machine_snapshot_t head;
    machine_snapshot_take(&head);
    machine_snapshot_restore(&e->state);
    const bool ok = save_state_write(path, message, message_size);
    machine_snapshot_restore(&head);
    return ok;
}

void run_ahead_forget() {
    run_ahead_t& a = run_ahead;
    a.offset = 0;
    a.head = 0;
    a.finishing = false;
    a.reshowing = false;
    a.capturing = false;
    a.at_real = false;
    a.generation++;
    for (entry_t& e : a.ring) e.frame = 0;
}

size_t run_ahead_records_size() { return sizeof run_ahead; }
void run_ahead_records_copy(void* to) { memcpy(to, &run_ahead, sizeof run_ahead); }
void run_ahead_records_restore(const void* from) { memcpy(&run_ahead, from, sizeof run_ahead); }
