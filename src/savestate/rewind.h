// Rewind history: a machine image (save_state_image_*) for every frame played, in memory.
//
// The two ends of the history are whole images kept as they are: the oldest frame's and the
// newest frame's. Between them every frame is stored as its difference from the frame before (XOR,
// then a zero-run code), which undoes itself: the newest image XOR its difference is the frame
// before it, so stepping back walks from the newest end, and dropping the oldest frame walks the
// oldest image one frame forward. Capturing never needs a whole image stored, so no frame pays
// for a key frame.
//
// Everything lives in one block allocated by rewind_start and bounded by its budget: the stored
// differences in a circular arena, the frame index and the three whole images. When either the
// arena or the frame count is full, the oldest frames go first.
#pragma once
#include <cstddef>
#include <cstdint>

// Allocates the history for images of the loaded cartridge: at most `max_frames` frames in at most
// `budget` bytes altogether. False, with a one-line message, when the memory cannot be had or the
// budget is too small to hold anything; rewinding is then off. Replaces any earlier history.
bool rewind_start(size_t budget, int64_t max_frames, char* message, size_t message_size);
// Frees the history; rewinding is off.
void rewind_stop();
bool rewind_on();

// Forgets every frame (a state was loaded, or the machine was reset).
void rewind_clear();

// Adds the live machine as frame `frame` (the picture unit's frame count), at a block boundary. A
// frame number not after the newest one means the machine went back some other way: the history
// starts over from this frame.
void rewind_capture(int64_t frame);

// Goes back so that the frame shown next is at most `target`: loads the newest stored frame e
// with e + 1 <= target whose successor e + 1 was played (stored, or `current` itself), drops the
// frames after e, and returns e + 1, the frame that running on to the next vertical blank
// rebuilds. When no frame is old enough, goes to the oldest such frame instead; -1 when there is
// none (nothing is changed then). `current` is the frame the machine stands at.
int64_t rewind_restore(int64_t target, int64_t current);

// The oldest frame a rewind can show (oldest stored + 1), or -1 when there is none; the newest
// stored frame, or -1.
int64_t rewind_oldest_frame();
int64_t rewind_newest_frame();
int64_t rewind_frame_count();
// Bytes of stored differences, and bytes the history holds altogether (the budget's measure).
size_t rewind_arena_used();
size_t rewind_memory();
// Bytes of the history, from its start, that the kernel has mapped in ahead of use.
size_t rewind_memory_ready();

// The difference code, visible to its tests and benchmarks. rewind_encode writes the code of
// a XOR b (n bytes) into out, which must hold rewind_encode_bound(n) bytes, and returns its length;
// rewind_apply XORs the difference it codes into `target` (n bytes); false when the code is
// malformed or runs past n.
size_t rewind_encode_bound(size_t n);
size_t rewind_encode(const uint8_t* a, const uint8_t* b, size_t n, uint8_t* out);
bool rewind_apply(const uint8_t* code, size_t length, uint8_t* target, size_t n);
