// Per-frame hooks for automated runs: the button script (its reader and its playback) and the RAM
// log.
#pragma once
#include <cstdint>
#include <cstdio>

// Button script from --input: entries in file order, applied by frame number.
struct scripted_input_t {
    int64_t* frames;
    uint8_t* buttons;  // bit layout of pad_state
    int64_t count;
    int64_t capacity;
    int64_t cursor;  // next entry to apply
};

// Appends the entries of the button script at `path` to `script`; false when it cannot be read.
bool diag_read_script(const char* path, scripted_input_t* script);

// Applies every entry of `script` due by frame f (in file order, never going back), leaving the
// result in held_buttons and pad_state. Does nothing without entries.
void diag_script_playback(scripted_input_t* script, int64_t f);

// Puts the playback back where it stood after frame f (for a rewind): the entries due by then
// applied again from the start, held_buttons as they left it.
void diag_script_rewind(scripted_input_t* script, int64_t f);

// Appends the 2 KiB of work RAM to `log` when it is open (not null).
void diag_ram_log(FILE* log);
// The same with the 2 KiB given (a frame's RAM that run-ahead kept).
void diag_ram_log_bytes(FILE* log, const uint8_t* ram);
