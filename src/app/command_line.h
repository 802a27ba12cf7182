// The command line: what it asks for, the usage text and the version line.
#pragma once
#include <cstdint>
#include <cstdio>

#include "frontend/host.h"
#include "runtime/runtime.h"

// What the command line asked for.
struct app_launch_t {
    const char* rom_path;         // last word not beginning with "-", or after "--"; null when none
    int scale;                    // window scale, default 3
    const char* load_state_path;  // --load-state
    const char* region_word;      // --region; null keeps the ROM header's region
    bool overclock;               // --overclock: remove slowdown
    bool no_flicker;              // --no-flicker
    bool no_audio;                // --no-audio; start-up also sets it when audio cannot start
    const char* input_path;       // --input: the button script, read into host.scripted_input
    const char* screenshot_path;  // --screenshot: where the last frame is saved at exit
    const char* ram_log_path;     // --ram-log: opened into host.ram_log when the run starts
    const char* audio_dump_path;  // --audio-dump: opened into host.audio_dump for a headless run
    uint32_t cheat_arguments;     // bit k: --cheat named cheats[k]
    const char* native_path;      // --native / --native-at: native code to switch to
    int64_t native_frame;         // at this frame; 0 from the start
    run_options_t run_options;
    host_config_t host;           // the frame host's part: headless, frame limit, timed save, ...
};

// Fills `launch` (and cheat_values) from the arguments. Returns -1 to go on, or the exit status
// after printing why not (or, for --help, -h and --version, what was asked).
int app_parse_command_line(int argc, char** argv, app_launch_t* launch);

void app_print_usage(FILE* stream);
// "Gloamcrest Recomp <version> on <platform>, SDL <version>".
void app_print_version_line(FILE* stream);
