/*
 * Runs the probe as a phase machine driven by latency_probe_end_frame after each shown frame. At
 * frame F - 1 it defers keep_world to copy the machine, run-ahead's records and the input and
 * quick-skip state. During the reference pass it stores a CRC32 of each shown picture. At the
 * window's last frame it defers put_world_back, and the same frames run again with the press from
 * latency_probe_buttons, each hash compared with the stored one.
 */
#include "frontend/latency_probe.h"

#include <cstdio>
#include <cstdlib>

#include "cart/cart.h"
#include "frontend/host.h"
#include "frontend/quick_skip.h"
#include "frontend/run_ahead.h"
#include "runtime/runtime.h"

namespace {

// Phases only move forward, from waiting through reference and measuring to done.
enum { probe_waiting, probe_reference, probe_measuring, probe_done };

// The two buffers are allocated on the first keep and kept for the probe's life.
struct world_t {
    machine_snapshot_t* machine;
    void* run_ahead;
    uint8_t held_buttons;
    int64_t script_cursor;
    bool skip_request, skip_active;
    int64_t skip_start;
    uint8_t skip_prev;
};

struct probe_t {
    int phase;
    int64_t last;  // the last frame compared
    uint32_t hashes[latency_probe_window];
    world_t world;
} probe;

void keep_world(uint64_t) {
    world_t& w = probe.world;
    if (!w.machine) {
        w.machine = (machine_snapshot_t*)malloc(machine_snapshot_size());
        w.run_ahead = malloc(run_ahead_records_size());
        if (!w.machine || !w.run_ahead) {
            fputs("latency: no memory for the reference run\n", stderr);
            probe.phase = probe_done;
            return;
        }
    }
    machine_snapshot_take(w.machine);
    run_ahead_records_copy(w.run_ahead);
    w.held_buttons = held_buttons;
    w.script_cursor = host_config.scripted_input.cursor;
    w.skip_request = quick_skip_request;
    w.skip_active = quick_skip_active;
    w.skip_start = quick_skip_start_frame;
    w.skip_prev = quick_skip_prev_input;
}

void put_world_back(uint64_t) {
    const world_t& w = probe.world;
    machine_snapshot_restore(w.machine);
    run_ahead_records_restore(w.run_ahead);
    held_buttons = w.held_buttons;
    host_config.scripted_input.cursor = w.script_cursor;
    quick_skip_request = w.skip_request;
    quick_skip_active = w.skip_active;
    quick_skip_start_frame = w.skip_start;
    quick_skip_prev_input = w.skip_prev;
}

}  // namespace

// The press is held only while measuring; with F = 100 and 8 hold frames, frames 100 to 107.
uint8_t latency_probe_buttons(int64_t f) {
    const int64_t from = host_config.probe_frame;
    return probe.phase == probe_measuring && f >= from && f < from + latency_probe_hold_frames
               ? host_config.probe_buttons
               : 0;
}

bool latency_probe_reference() { return probe.phase == probe_reference; }

void latency_probe_end_frame(int64_t f, const uint8_t* shown) {
    const host_config_t& c = host_config;
    if (!c.probe_buttons || probe.phase == probe_done) return;
    const int64_t from = c.probe_frame;
    if (probe.phase == probe_waiting) {
        if (f != from - 1) return;
        probe.phase = probe_reference;
        // With F = 100 the window ends at 219, or at a frame limit of 150 when one is set, so f -
        // from stays within hashes.
        probe.last = from + latency_probe_window - 1;
        if (c.frame_limit != 0 && probe.last > c.frame_limit) probe.last = c.frame_limit;
        post_deferred_call(keep_world, 0);
        return;
    }
    if (f < from || f > probe.last) return;
    const uint32_t hash = crc32(shown, 256 * 240);
    if (probe.phase == probe_reference) {
        probe.hashes[f - from] = hash;
        if (f == probe.last) {
            probe.phase = probe_measuring;
            post_deferred_call(put_world_back, 0);
        }
        return;
    }
    // The first frame whose hash differs from the reference is reported, and the probe then stops.
    if (hash != probe.hashes[f - from]) {
        fprintf(stderr, "latency: press at %lld, first change at %lld\n", (long long)from, (long long)f);
        probe.phase = probe_done;
    } else if (f == probe.last) {
        fprintf(stderr, "latency: press at %lld, no change by %lld\n", (long long)from, (long long)f);
        probe.phase = probe_done;
    }
}
