// Native code while the game runs: finds the translated code of the loaded ROM in the data
// folder's cache (native/), or has it translated and compiled in the background at the lowest
// priority while the interpreter plays, and switches to it at a frame boundary through the
// deferred-call queue. In a window it also records the entries of interpreted blocks into the
// data folder's traces/, which the next translation uses. Headless runs use only native code named
// on the command line and never touch the data folder.
#pragma once
#include <cstdint>

struct native_host_config_t {
    const char* rom_path;
    bool is_game;             // start-up's recognition; native code must agree and never changes it
    bool headless;
    bool interpret;           // --interpret: never native
    bool user_trace;          // --trace given: the run records there, not into traces/
    const char* forced_path;  // --native / --native-at: this object, at forced_frame
    int64_t forced_frame;     // 0: before the first instruction
};

// Before runtime_reset: keeps the configuration and hashes the PRG.
void native_host_prepare(const native_host_config_t& config);
// The trace file a windowed run records into (traces/ in the data folder), or null.
const char* native_host_trace_path();
// After runtime_reset: loads a forced object for frame 0, or starts the background search.
void native_host_start();
// Every frame, from the frame host: posts the switch when native code is ready.
void native_host_frame(int64_t f);
// Before trace_write at exit: the recorded trace is written only when the run found new entries,
// into a folder made then, and only while the file stays small.
void native_host_before_trace_write();
// Stops a background build (its processes are ended) and waits for it.
void native_host_shutdown();
