// Runs a ROM in-process on the core (interpreter only), frame by frame, for ROM-driven tests.
#pragma once
#include <cstdint>
#include <string>

#include "test_files.h"

// Loads the ROM, lays out its banks and resets the machine. On failure returns false with the
// loader's message in *error. Everything runs in the interpreter.
bool rom_load(const std::string& path, std::string* error);

// Controller byte the harness gives the game each frame; null means no buttons.
extern uint8_t (*rom_pad_for_frame)(int64_t frame);

// Runs until `done` returns true at the end of a frame, or `max_frames` frames have been shown.
// Returns the number of frames run.
int64_t rom_run_frames(int64_t max_frames, bool (*done)() = nullptr);

// Frames shown since rom_load.
int64_t rom_frames();

// The $6000 protocol of blargg's newer tests: status byte ($80 while running) once the signature
// DE B0 61 is at $6001; -1 while there is no valid signature yet. The message starts at $6004.
int blargg_status();
std::string blargg_message();
bool blargg_finished();  // status present and not $80
