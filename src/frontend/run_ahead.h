// Run-ahead (preemptive frames): the picture shown is N frames ahead of the real frame, run with
// the player's current buttons, so that a game's own lag frames vanish from the screen.
//
// The machine normally stands at the head, N frames past the real frame r. Every emulated frame
// leaves a snapshot (taken at the block boundary after the frame host) together with its sound
// and its work RAM at the frame host. While the buttons stay the same the frames run ahead were
// run with the right input and one new frame is run per frame. When they change at r, the machine
// goes back to the snapshot after frame r - 1 and replays frames r ... r + N with the new buttons,
// showing only the last. Everything that belongs to the real timeline comes from the snapshots and
// records of frame r: the sound (so it is byte for byte the sound of a run without run-ahead, N
// frames later), the RAM log, saves, the frame limit and the state the run ends on.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int run_ahead_max = 3;

// What the frame host does with the frame that just ended (frame number h).
enum run_ahead_call_t {
    run_ahead_show,    // a frame of its own: read the input, then run_ahead_after_input
    run_ahead_hidden,  // replayed or run ahead unseen; already handled (buttons set, snapshot posted)
    run_ahead_finish,  // the head of a replay: the input is in, show it and end the frame
    run_ahead_reshow,  // the head run again with buttons changed during the wait: show it, and the
                       // real frame's turn goes on where it was
};

// True while snapshots are kept: run-ahead is on or the machine still stands ahead of the real frame.
bool run_ahead_engaged();
// Frames the machine stands ahead of the frame being shown as real (0 when off).
int64_t run_ahead_offset();

// The first thing the frame host does for frame h while engaged.
run_ahead_call_t run_ahead_frame(int64_t h);
// After the input of real frame r (the byte the game gets, `pad`): `frames` is how far to run
// ahead now (0 while run-ahead is off, during Quick skip and the like). True when the frames ahead
// were run with other buttons, or the distance changes: a replay is under way and the frame host
// returns at once; the head of the replay comes back as run_ahead_finish.
bool run_ahead_after_input(int64_t h, int64_t r, uint8_t pad, int frames);
// The same for a window that reads the buttons late, at the end of the frame host: the next call
// that shows is the next real frame's, frames before it run unseen (a replay from the snapshot
// after frame r - 1 when the buttons changed), and this frame's snapshot is kept.
void run_ahead_late_input(int64_t h, int64_t r, uint8_t pad, int frames);
// During real frame r's wait, the buttons changed to `pad`: the frames ahead are run again from the
// newest real state with them, the next call is run_ahead_reshow and the real frame stays where it
// is (its sound, saves and RAM log are untouched). False when the machine does not stand ahead.
bool run_ahead_respeculate(int64_t r, uint8_t pad);
// Ends real frame r's turn: keeps this frame's snapshot and, when the machine stands closer than
// `frames` ahead, has the next frames run unseen until it is that far ahead.
void run_ahead_end_frame(int64_t h, int64_t r, int frames);

// Records of real frame r (valid until the next frame is run): its sound and its work RAM as the
// frame host saw them.
const int16_t* run_ahead_samples(int64_t r, size_t* count);
const uint8_t* run_ahead_ram(int64_t r);
// The picture of the real frame the window stands on (256 x 240 colour indices): the one a run
// without run-ahead shows, for screenshots and the picture behind the menu. The live frame buffer
// while the machine does not stand ahead.
const uint8_t* run_ahead_real_picture();

// Deferred call (between blocks): puts the real frame's machine in place of the head and stops
// running ahead, for the end of the run.
void run_ahead_return_to_real(uint64_t);
// Writes the real frame's save state while the machine stands ahead; otherwise the live machine's.
bool run_ahead_save_state(const char* path, char* message, size_t message_size);
// A state was loaded: everything kept belongs to another timeline.
void run_ahead_forget();

// A copy of the whole machine in memory, for run-ahead and the latency probe.
struct machine_snapshot_t;
// The snapshot kept of machine frame `frame` (taken at the block boundary after its frame host), or
// null. It is the real frame's once the turn of the real frame after it has begun.
const machine_snapshot_t* run_ahead_snapshot(int64_t frame);
size_t machine_snapshot_size();
void machine_snapshot_take(machine_snapshot_t* s);
void machine_snapshot_restore(const machine_snapshot_t* s);

// The run-ahead's own records, for the latency probe's reference run (bytes, opaque).
size_t run_ahead_records_size();
void run_ahead_records_copy(void* to);
void run_ahead_records_restore(const void* from);
