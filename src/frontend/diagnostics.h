// Per-frame hooks for automated runs: scripted controller playback and the RAM log.
#pragma once
#include <cstdint>

// Applies every script entry due by frame f (in file order, never going back), leaving the result
// in held_buttons and pad_state. Does nothing without a script.
void diag_script_playback(int64_t f);

// Appends the 2 KiB of work RAM to the RAM log when one is open.
void diag_ram_log();
