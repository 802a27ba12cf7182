// The command line: its options, the usage text and the version line.
#include "app/command_line.h"

#include <SDL3/SDL.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frontend/rewind_host.h"
#include "runtime/hooks.h"

// Printed whole by app_print_usage, whose length comes from sizeof less one, so the terminating
// zero is left out and every line here must end with its own newline.
static const char usage_text[] =
    "usage: gloamcrest [options] [rom.nes]\n"
    "  (without a ROM argument the remembered ROM is used, or you are asked once)\n"
    "  --interpret         run everything in the interpreter (reference mode)\n"
    "  --trace FILE        record code the interpreter had to run (feeds the recompiler)\n"
    "  --region ntsc|pal   override the ROM header's region\n"
    "  --scale N           window scale (default 3)\n"
    "  --no-audio\n"
    "  --headless          no window/audio, run as fast as possible\n"
    "  --frames N          quit after N frames\n"
    "  --input FILE        scripted input: lines of '<frame> <buttons>' (ABsSUDLR)\n"
    "  --screenshot FILE   save a BMP of the last frame on exit\n"
    "  --cheat ID[=N]      enable a cheat, e.g. invincible or stage_select=5\n"
    "  --overclock         remove slowdown (extra CPU time per frame)\n"
    "  --no-flicker        draw more than 8 sprites per line\n"
    "  --save-state-at N FILE   save a state at frame N\n"
    "  --load-state FILE   start from a save state\n"
    "  --skip-at N         trigger Quick skip at frame N (testing)\n"
    "  --rewind-at F N     at frame F go back N frames (testing; may be repeated)\n"
    "  --watch ADDR        with --interpret: log instructions that change RAM byte ADDR (hex)\n"
    "  --ram-log FILE      append the 2 KiB of RAM every frame (for finding cheats)\n"
    "  --run-ahead N       show the picture N frames (0-3) ahead, cutting the game's own input lag\n"
    "  --latency-probe BUTTON F   press BUTTON (one of ABsSUDLR) from frame F and print the first\n"
    "                      frame whose picture answers it\n"
    "  --audio-dump FILE   headless: write the sound as raw 16-bit 48000 Hz mono samples\n"

    "  --native FILE       run the native code FILE (from scripts/translate.sh)\n"
    "  --native-at F FILE  switch to the native code FILE at frame F (testing)\n";

void app_print_usage(FILE* stream) {
    // One write, so the text is not interleaved with anything else on a shared stream.
    fwrite(usage_text, 1, sizeof usage_text - 1, stream);
}

void app_print_version_line(FILE* stream) {
    // SDL_GetVersion packs the version as major times a million, plus minor times a thousand, plus
    // micro, which the three divisions below take apart.
    int v = SDL_GetVersion();
    fprintf(stream, "Gloamcrest Recomp %s on %s, SDL %d.%d.%d\n", GLOAM_VERSION, SDL_GetPlatform(),
            v / 1000000, (v / 1000) % 1000, v % 1000);
}

// Numbers on the command line: a leading integer, the rest ignored, no number at all giving 0.
static int64_t parse_number(const char* text, int base) { return strtoll(text, nullptr, base); }

// --cheat ID or ID=N. Returns -1 when accepted, else the exit status.
static int apply_cheat_argument(const char* argument, app_launch_t* launch) {
    // The copy is cut to 63 characters, so a longer argument is looked up by its first 63. The
    // copy also lets the '=' be overwritten without touching argv.
    char id[64];
    snprintf(id, sizeof id, "%s", argument);
    // A bare ID means the value 1, the same as ID=1.
    long long value = 1;
    if (char* equals = strchr(id, '=')) {
        *equals = 0;
        // strtoll stops at the first non-digit, so "stage_select=5x" gives 5 and "stage_select="
        // gives 0, which the range check below refuses.
        value = strtoll(equals + 1, nullptr, 10);
    }
    for (int k = 0; k < cheat_count; k++) {
        if (strcmp(cheats[k].id, id) != 0) continue;
        // A cheat with no options is a switch and accepts only 1. One with options accepts 1 up to
        // option_count, e.g. 1..8 for eight options.
        int maximum = cheats[k].option_count > 0 ? cheats[k].option_count : 1;
        if (value < 1 || value > maximum) {
            fprintf(stderr, "cheat '%s' takes 1..%d\n", id, maximum);
            return 2;
        }
        // A repeated --cheat for the same ID overwrites the value, and its bit in cheat_arguments
        // stays set.
        cheat_values[k] = (uint8_t)value;
        launch->cheat_arguments |= 1u << k;
        return -1;
    }
    // Reached only when no entry in cheats matches the whole ID.
    fprintf(stderr, "unknown cheat '%s'\n", id);
    return 2;
}

// --latency-probe BUTTON F: one button letter as in button scripts, and a frame of 2 or more (the
// probe keeps the machine as it is after the frame before).
static bool parse_probe(const char* button, const char* frame, app_launch_t* launch) {
    static const char letters[] = "ABsSUDLR";
    // Only a one-letter word is searched, so "AB" or an empty word fails. The letter's position in
    // letters is its bit: "A" gives bit 0 and "R" bit 7 (0x80).
    const char* at = button[0] && !button[1] ? strchr(letters, button[0]) : nullptr;
    const int64_t f = parse_number(frame, 10);
    if (!at || f < 2) {
        fputs("--latency-probe takes a button (one of ABsSUDLR) and a frame of 2 or more\n", stderr);
        return false;
    }
    launch->host.probe_buttons = (uint8_t)(1u << (at - letters));
    launch->host.probe_frame = f;
    return true;
}

int app_parse_command_line(int argc, char** argv, app_launch_t* launch) {
    *launch = {};
    // Stays -1 only when --run-ahead is absent, so an explicit 0 can be told apart from none.
    launch->host.run_ahead = -1;
    launch->scale = 3;
    // The same value a negative --watch address is turned into below.
    launch->run_options.watch = -1;
    bool options_ended = false;  // after "--" every word is a ROM path, even one beginning with "-"
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (options_ended) {
            // Each later path replaces the earlier one, so the last word wins.
            launch->rom_path = arg;
            continue;
        }
        // Counts the words after this one: with argc 3 and i 2 it is 0, so an option needing one
        // argument cannot match there.
        const int following = argc - 1 - i;
        // An option missing its arguments is not recognised and ends up as an unknown word.
        auto option = [&](const char* name, int count) {
            return following >= count && strcmp(arg, name) == 0;
        };
        if (strcmp(arg, "--") == 0) {
            options_ended = true;
        } else if (option("--interpret", 0)) {
            launch->run_options.interpret = true;
        } else if (option("--trace", 1)) {
            launch->run_options.trace_path = argv[++i];
        } else if (option("--region", 1)) {
            launch->region_word = argv[++i];
        } else if (option("--scale", 1)) {
            int64_t scale = parse_number(argv[++i], 10);
            // Only clamped to the int range here, so 0 or a negative number passes through.
            launch->scale = (int)(scale > INT_MAX ? INT_MAX : scale < INT_MIN ? INT_MIN : scale);
        } else if (option("--no-audio", 0)) {
            launch->no_audio = true;
        } else if (option("--headless", 0)) {
            launch->host.headless = true;
        } else if (option("--frames", 1)) {
            launch->host.frame_limit = parse_number(argv[++i], 10);
        } else if (option("--input", 1)) {
            launch->input_path = argv[++i];
        } else if (option("--screenshot", 1)) {
            launch->screenshot_path = argv[++i];
        } else if (option("--cheat", 1)) {
            int status = apply_cheat_argument(argv[++i], launch);
            // -1 means the cheat was taken and parsing goes on. Any other value ends the parse
            // with that exit status.
            if (status >= 0) return status;
        } else if (option("--overclock", 0)) {
            launch->overclock = true;
        } else if (option("--no-flicker", 0)) {
            launch->no_flicker = true;
        } else if (option("--skip-at", 1)) {
            launch->host.skip_at_frame = parse_number(argv[++i], 10);
        } else if (option("--rewind-at", 2)) {
            const int64_t at = parse_number(argv[++i], 10), back = parse_number(argv[++i], 10);
            // Both numbers must be at least 1, and once the hook array is full a further
            // --rewind-at is refused.
            if (at < 1 || back < 1 || rewind_config.hook_count == rewind_max_hooks) {
                fprintf(stderr, "--rewind-at takes a frame and a count of frames back, both at least 1 (at most %d times)\n",
                        rewind_max_hooks);
                return 2;
            }
            // rewind_config is filled in place as the words are read, one hook per --rewind-at in
            // command-line order.
            rewind_config.hooks[rewind_config.hook_count++] = {at, back};
        } else if (option("--load-state", 1)) {
            launch->load_state_path = argv[++i];
        } else if (option("--save-state-at", 2)) {
            launch->host.save_state_frame = parse_number(argv[++i], 10);
            launch->host.save_state_path = argv[++i];
        } else if (option("--watch", 1)) {
            int64_t address = parse_number(argv[++i], 16);
            // Parsed as hex, so "10" and "0x10" both give 16. A negative value means no watch
            // (-1), and a larger value is held to INT32_MAX.
            launch->run_options.watch =
                address < 0 ? -1 : (int32_t)(address > INT32_MAX ? INT32_MAX : address);
        } else if (option("--ram-log", 1)) {
            // Opened only when the run starts: a refused command line or a failed start-up must
            // not empty an existing log.
            launch->ram_log_path = argv[++i];
        } else if (option("--run-ahead", 1)) {
            const int64_t n = parse_number(argv[++i], 10);
            if (n < 0 || n > 3) {
                fputs("--run-ahead takes 0 to 3 frames\n", stderr);
                return 2;
            }
            launch->host.run_ahead = (int)n;
        } else if (option("--latency-probe", 2)) {
            // Both words are passed before i moves, and i then skips them.
            if (!parse_probe(argv[i + 1], argv[i + 2], launch)) return 2;
            i += 2;
        } else if (option("--audio-dump", 1)) {
            launch->audio_dump_path = argv[++i];
        } else if (option("--native", 1)) {
            launch->native_path = argv[++i];
            // A later --native resets the frame to 0 even after --native-at, and a later
            // --native-at replaces both. The last of the two wins.
            launch->native_frame = 0;
        } else if (option("--native-at", 2)) {
            const int64_t at = parse_number(argv[++i], 10);
            if (at < 0) {
                fputs("--native-at takes a frame number of at least 0 and a file\n", stderr);
                return 2;
            }
            launch->native_frame = at;
            launch->native_path = argv[++i];
        } else if (option("--help", 0) || option("-h", 0)) {
            // Asked for, so not an error: the answer goes where the asker reads it.
            app_print_usage(stdout);
            return 0;
        } else if (option("--version", 0)) {
            app_print_version_line(stdout);
            return 0;
        } else if (arg[0] == '-') {
            app_print_usage(stderr);
            return 2;
        } else {
            launch->rom_path = arg;
        }
    }
    // -1 tells the caller to go on. The returns above happen only for a refusal (2) or for --help,
    // -h or --version (0).
    return -1;
}
