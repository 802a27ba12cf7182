// Start-up: command line, button script, log file, launch report, window, ROM, audio stream, then
// the execution loop until a quit is requested, and the exit report.
#include "app/app.h"

#include <SDL3/SDL.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/globals.h"
#include "cart/cart.h"
#include "frontend/host.h"
#include "ui/menu.h"
#include "ui/settings.h"
#include "frontend/video.h"
#include "ppu/ppu.h"
#include "recompiled/recognition.h"
#include "recompiled/recompiled.h"
#include "runtime/file_io.h"
#include "runtime/hooks.h"
#include "runtime/runtime.h"
#include "runtime/timing.h"
#include "savestate/savestate.h"
#include "ui/welcome.h"

bool opt_headless;
bool opt_no_audio;
int64_t opt_frame_limit;
const char* opt_screenshot_path;
const char* opt_input_path;
const char* opt_ram_log_path;
FILE* opt_ram_log;
int64_t opt_skip_at_frame;
int64_t opt_save_state_frame;
const char* opt_save_state_path;
scripted_input_t scripted_input;
SDL_Window* app_window;
SDL_Renderer* app_renderer;
SDL_AudioStream* audio_stream;
uint64_t frame_period_ns;
uint64_t next_frame_deadline_ns;
bool cheats_available = true;
volatile sig_atomic_t app_stop_requested;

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
    "  --watch ADDR        with --interpret: log instructions that change RAM byte ADDR (hex)\n"
    "  --ram-log FILE      append the 2 KiB of RAM every frame (for finding cheats)\n";

static void print_usage(FILE* stream) {
    // One write, so the text is not interleaved with anything else on a shared stream.
    fwrite(usage_text, 1, sizeof usage_text - 1, stream);
}

static void print_version_line(FILE* stream) {
    int v = SDL_GetVersion();
    fprintf(stream, "Gloamcrest Recomp %s on %s, SDL %d.%d.%d\n", GLOAM_VERSION, SDL_GetPlatform(),
            v / 1000000, (v / 1000) % 1000, v % 1000);
}

// Numbers on the command line: a leading integer, the rest ignored, no number at all giving 0.
static int64_t parse_number(const char* text, int base) { return strtoll(text, nullptr, base); }

// --cheat ID or ID=N. Returns -1 when accepted, else the exit status.
static int apply_cheat_argument(const char* argument, app_launch_t* launch) {
    char id[64];
    snprintf(id, sizeof id, "%s", argument);
    long long value = 1;
    if (char* equals = strchr(id, '=')) {
        *equals = 0;
        value = strtoll(equals + 1, nullptr, 10);
    }
    for (int k = 0; k < cheat_count; k++) {
        if (strcmp(cheats[k].id, id) != 0) continue;
        int maximum = cheats[k].option_count > 0 ? cheats[k].option_count : 1;
        if (value < 1 || value > maximum) {
            fprintf(stderr, "cheat '%s' takes 1..%d\n", id, maximum);
            return 2;
        }
        cheat_values[k] = (uint8_t)value;
        launch->cheat_arguments |= 1u << k;
        return -1;
    }
    fprintf(stderr, "unknown cheat '%s'\n", id);
    return 2;
}

int app_parse_command_line(int argc, char** argv, app_launch_t* launch) {
    *launch = {};
    launch->scale = 3;
    launch->run_options.watch = -1;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        const int following = argc - 1 - i;
        // An option missing its arguments is not recognised and ends up as an unknown word.
        auto option = [&](const char* name, int count) {
            return following >= count && strcmp(arg, name) == 0;
        };
        if (option("--interpret", 0)) {
            launch->run_options.interpret = true;
        } else if (option("--trace", 1)) {
            launch->run_options.trace_path = argv[++i];
        } else if (option("--region", 1)) {
            launch->region_word = argv[++i];
        } else if (option("--scale", 1)) {
            int64_t scale = parse_number(argv[++i], 10);
            launch->scale = (int)(scale > INT_MAX ? INT_MAX : scale < INT_MIN ? INT_MIN : scale);
        } else if (option("--no-audio", 0)) {
            opt_no_audio = true;
        } else if (option("--headless", 0)) {
            opt_headless = true;
        } else if (option("--frames", 1)) {
            opt_frame_limit = parse_number(argv[++i], 10);
        } else if (option("--input", 1)) {
            opt_input_path = argv[++i];
        } else if (option("--screenshot", 1)) {
            opt_screenshot_path = argv[++i];
        } else if (option("--cheat", 1)) {
            int status = apply_cheat_argument(argv[++i], launch);
            if (status >= 0) return status;
        } else if (option("--overclock", 0)) {
            launch->overclock = true;
        } else if (option("--no-flicker", 0)) {
            launch->no_flicker = true;
        } else if (option("--skip-at", 1)) {
            opt_skip_at_frame = parse_number(argv[++i], 10);
        } else if (option("--load-state", 1)) {
            launch->load_state_path = argv[++i];
        } else if (option("--save-state-at", 2)) {
            opt_save_state_frame = parse_number(argv[++i], 10);
            opt_save_state_path = argv[++i];
        } else if (option("--watch", 1)) {
            int64_t address = parse_number(argv[++i], 16);
            launch->run_options.watch =
                address < 0 ? -1 : (int32_t)(address > INT32_MAX ? INT32_MAX : address);
        } else if (option("--ram-log", 1)) {
            // Opened only when the run starts: a refused command line or a failed start-up must
            // not empty an existing log.
            opt_ram_log_path = argv[++i];
        } else if (option("--help", 0) || option("-h", 0)) {
            // Asked for, so not an error: the answer goes where the asker reads it.
            print_usage(stdout);
            return 0;
        } else if (option("--version", 0)) {
            print_version_line(stdout);
            return 0;
        } else if (arg[0] == '-') {
            print_usage(stderr);
            return 2;
        } else {
            launch->rom_path = arg;
        }
    }
    return -1;
}

static uint8_t script_button_bit(char letter) {
    switch (letter) {
        case 'A': return pad_a;
        case 'B': return pad_b;
        case 's': return pad_select;
        case 'S': return pad_start;
        case 'U': return pad_up;
        case 'D': return pad_down;
        case 'L': return pad_left;
        case 'R': return pad_right;
        default: return 0;
    }
}

static bool script_append(int64_t frame, uint8_t buttons) {
    scripted_input_t& s = scripted_input;
    if (s.count == s.capacity) {
        int64_t capacity = s.capacity ? s.capacity * 2 : 64;
        auto* frames = (int64_t*)realloc(s.frames, (size_t)capacity * sizeof(int64_t));
        if (!frames) return false;
        s.frames = frames;
        auto* buttons_grown = (uint8_t*)realloc(s.buttons, (size_t)capacity);
        if (!buttons_grown) return false;
        s.buttons = buttons_grown;
        s.capacity = capacity;
    }
    s.frames[s.count] = frame;
    s.buttons[s.count] = buttons;
    s.count++;
    return true;
}

bool app_read_script(const char* path) {
    FILE* file = file_open_read(path, "r");
    if (!file) return false;
    // Whole lines, however long: the tail of a long comment must not run as a command.
    char* line = nullptr;
    size_t capacity = 0;
    bool ok = true;
    while (ok && getline(&line, &capacity, file) >= 0) {
        if (line[0] == '#') continue;
        char* end;
        long frame = strtol(line, &end, 10);  // "%ld %31s": a frame number, then an optional word
        if (end == line) continue;
        while (isspace((unsigned char)*end)) end++;
        uint8_t buttons = 0;
        for (int n = 0; n < 31 && *end && !isspace((unsigned char)*end); n++, end++)
            buttons |= script_button_bit(*end);
        ok = script_append(frame, buttons);
    }
    ok = ok && !ferror(file);
    free(line);
    fclose(file);
    return ok;
}

static char data_folder[1024];  // empty until SDL has given the folder

const char* app_data_folder() {
    if (data_folder[0]) return data_folder;
    char* path = SDL_GetPrefPath("gloamcrest-recomp", "gloamcrest");
    if (!path) return nullptr;
    snprintf(data_folder, sizeof data_folder, "%s", path);
    SDL_free(path);
    return data_folder[0] ? data_folder : nullptr;
}

void app_forget_data_folder() { data_folder[0] = 0; }

// Diagnostics of a run started from a desktop or Steam would otherwise be lost, so standard error
// goes to gloamcrest.log in the data folder unless it is a terminal.
static void open_log_file() {
    if (isatty(fileno(stderr))) return;
    const char* folder = app_data_folder();
    if (!folder) return;
    char path[1200];
    snprintf(path, sizeof path, "%sgloamcrest.log", folder);
    SDL_PathInfo info;
    const char* mode = SDL_GetPathInfo(path, &info) && info.size > 0x40000 ? "w" : "a";
    // freopen closes standard error even when it fails; make sure it will not fail first.
    FILE* probe = fopen(path, "a");
    if (!probe) return;
    fclose(probe);
    if (!freopen(path, mode, stderr)) return;
    setvbuf(stderr, nullptr, _IONBF, 0);
    SDL_Time now;
    SDL_DateTime t;
    if (SDL_GetCurrentTime(&now) && SDL_TimeToDateTime(now, &t, true))
        fprintf(stderr, "\n==== %04d-%02d-%02d %02d:%02d:%02d ====\n", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
}

static void report_launch() {
    print_version_line(stderr);
    static const char* const steam_markers[] = {
        "SteamGameId",  "SteamAppId", "SteamClientLaunch", "SteamEnv", "STEAM_COMPAT_CLIENT_INSTALL_PATH",
        "STEAM_RUNTIME"};
    bool by_steam = false;
    for (const char* name : steam_markers) by_steam |= getenv(name) != nullptr;
    fprintf(stderr, "  started by Steam: %s\n", by_steam ? "yes" : "no");
    static const char* const reported[] = {
        "XDG_SESSION_TYPE",  "WAYLAND_DISPLAY", "DISPLAY",
        "SteamDeck",         "SteamGameId",     "SteamAppId",
        "SteamClientLaunch", "STEAM_RUNTIME",   "GAMESCOPE_WAYLAND_DISPLAY",
        "SDL_VIDEO_DRIVER",  "APPIMAGE",        "PWD"};
    for (const char* name : reported)
        if (const char* value = getenv(name)) fprintf(stderr, "  %s=%s\n", name, value);
}

int app_window_scale(int scale) {
    // A window larger than the display ends in an X error or a crash while presenting; a scale
    // below 1 would give an empty window.
    int most = 8;
    SDL_Rect area;
    if (SDL_GetDisplayUsableBounds(SDL_GetPrimaryDisplay(), &area)) most = SDL_min(area.w / 256, area.h / 240);
    return SDL_max(1, SDL_min(scale, most));
}

bool app_open_window(int scale) {
    // Some desktops advertise a driver that then cannot open a window (a stale WAYLAND_DISPLAY, a
    // Steam runtime without one of the libraries), so fall back to the others by name.
    static const char* const drivers[3] = {"(default)", "x11", "wayland"};
    for (int attempt = 0; attempt < 3; attempt++) {
        if (attempt > 0) {
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
            SDL_SetHintWithPriority(SDL_HINT_VIDEO_DRIVER, drivers[attempt], SDL_HINT_OVERRIDE);
        }
        if (!SDL_InitSubSystem(SDL_INIT_VIDEO)) {
            fprintf(stderr, "video driver %s: %s\n", drivers[attempt], SDL_GetError());
            continue;
        }
        const char* driver = SDL_GetCurrentVideoDriver();
        if (!driver) driver = drivers[attempt];
        const int fit = app_window_scale(scale);
        app_window = SDL_CreateWindow("Gloamcrest", fit * 256, fit * 240, SDL_WINDOW_RESIZABLE);
        if (!app_window) {
            fprintf(stderr, "video driver %s: window: %s\n", driver, SDL_GetError());
            continue;
        }
        app_renderer = SDL_CreateRenderer(app_window, nullptr);
        if (!app_renderer) {
            fprintf(stderr, "video driver %s: renderer: %s; trying software\n", driver, SDL_GetError());
            app_renderer = SDL_CreateRenderer(app_window, "software");
            if (!app_renderer) {
                fprintf(stderr, "video driver %s: software renderer: %s\n", driver, SDL_GetError());
                SDL_DestroyWindow(app_window);
                app_window = nullptr;
                continue;
            }
        }
        fprintf(stderr, "video: %s, renderer: %s\n", driver, SDL_GetRendererName(app_renderer));
        SDL_SetRenderVSync(app_renderer, 0);  // frames are paced by the frame host, not the display
        return true;
    }
    return false;
}

uint64_t app_frame_period_ns() { return (uint64_t)(1e9 / frame_rate_hz()); }

// Audio subsystem is already up; a stream that cannot be opened only means a silent run.
static void open_audio_stream() {
    SDL_AudioSpec format = {SDL_AUDIO_S16LE, 1, apu_output_rate};
    audio_stream = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &format, nullptr, nullptr);
    if (!audio_stream) {
        fprintf(stderr, "warning: no audio: %s\n", SDL_GetError());
        return;
    }
    SDL_ResumeAudioStreamDevice(audio_stream);
}

// The outputs the command line asked for, at the end of the run: each failure is reported on its
// own line. True when all of them were written.
static bool app_write_outputs() {
    bool ok = true;
    if (opt_save_state_path && host_timed_save == 0) {
        fprintf(stderr, "Save failed: the run did not pass through frame %lld (it ended at frame %llu)\n",
                (long long)opt_save_state_frame, (unsigned long long)ppu_frame_count());
        ok = false;
    }
    ok &= host_timed_save >= 0;
    if (opt_screenshot_path) ok &= save_screenshot(opt_screenshot_path);
    ok &= trace_write();  // before the statistics: merging an existing trace adds to the unique count
    if (opt_ram_log) {
        const bool logged = !ferror(opt_ram_log);
        if (fclose(opt_ram_log) != 0 || !logged) {
            fprintf(stderr, "error: cannot write %s: %s\n", opt_ram_log_path, strerror(errno));
            ok = false;
        }
        opt_ram_log = nullptr;
    }
    return ok;
}

// settings.ini is read after the command line and its keys win. Every save writes all of them, so
// from the second run on these options would seem to do nothing without a word.
static void warn_overridden_options(const app_launch_t& launch, const uint8_t* cheats_asked) {
    char names[512] = "";
    auto add = [&](const char* option, const char* id) {
        size_t used = strlen(names);
        snprintf(names + used, sizeof names - used, "%s%s%s%s", used ? ", " : "", option, id ? " " : "",
                 id ? id : "");
    };
    if (launch.overclock && !settings.remove_slowdown) add("--overclock", nullptr);
    if (launch.no_flicker && !settings.no_flicker) add("--no-flicker", nullptr);
    for (int k = 0; k < cheat_count; k++)
        if ((launch.cheat_arguments >> k & 1) && cheat_values[k] != cheats_asked[k]) add("--cheat", cheats[k].id);
    if (names[0])
        fprintf(stderr, "warning: settings.ini overrides %s; change these in the options menu (Esc)\n", names);
}

int app_main(int argc, char** argv) {
    app_launch_t launch;
    int status = app_parse_command_line(argc, argv, &launch);
    if (status >= 0) return status;

    if (opt_input_path && !app_read_script(opt_input_path)) {
        fprintf(stderr, "error: cannot read %s\n", opt_input_path);
        return 1;
    }
    // The old trace is read at the end of the run: a path that can never be read as a file would
    // otherwise only show after the whole session.
    if (const char* trace = launch.run_options.trace_path) {
        struct stat info;
        if (stat(trace, &info) == 0 && !S_ISREG(info.st_mode)) {
            fprintf(stderr, "error: cannot open %s\n", trace);
            return 1;
        }
    }

    // Before the settings file is read, so that its keys win over the command line.
    if (launch.overclock) settings.remove_slowdown = true;
    if (launch.no_flicker) settings.no_flicker = true;

    // Headless runs touch neither SDL's subsystems nor the data folder.
    if (!opt_headless) {
        open_log_file();
        report_launch();
        if (!SDL_Init(SDL_INIT_GAMEPAD)) fprintf(stderr, "warning: no gamepad support: %s\n", SDL_GetError());
        if (!opt_no_audio && !SDL_InitSubSystem(SDL_INIT_AUDIO)) {
            fprintf(stderr, "warning: no audio: %s\n", SDL_GetError());
            opt_no_audio = true;
        }
        if (!app_open_window(launch.scale)) {
            fputs("error: could not open a window with any video driver\n", stderr);
            SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Gloamcrest",
                                     "Could not open a window. See gloamcrest.log in the game's data folder.",
                                     nullptr);
            return 1;
        }
        uint8_t cheats_asked[cheat_count];
        memcpy(cheats_asked, cheat_values, sizeof cheats_asked);
        if (!menu_init(app_window, app_renderer)) fputs("warning: menu unavailable\n", stderr);
        warn_overridden_options(launch, cheats_asked);
        if (settings.fullscreen) SDL_SetWindowFullscreen(app_window, true);
    }

    const char* rom_path = launch.rom_path;
    char* found_rom = nullptr;  // owned: from the ROM search or the welcome screen
    if (!rom_path) {
        rom_path = found_rom = find_rom();
        if (!found_rom && opt_headless) {
            fputs("error: ROM not found. Pass the path to your Gloamcrest dump.\n", stderr);
            print_usage(stderr);
            return 1;
        }
    }

    char message[256] = "";
    for (;;) {
        if (!rom_path) {
            rom_path = found_rom = run_welcome_screen(app_window, app_renderer, message[0] ? message : nullptr);
            if (!found_rom) {
                fputs("no ROM chosen, exiting\n", stderr);
                return 1;
            }
        }
        fprintf(stderr, "ROM: %s\n", rom_path);
        if (load_cartridge(rom_path, message, sizeof message) && mapper_init(message, sizeof message)) break;
        fprintf(stderr, "error: %s\n", message);
        // A remembered or found copy that cannot run (cut short, another game) must not lock the
        // player out: ask again. A ROM named on the command line is the caller's to fix.
        if (opt_headless || launch.rom_path) {
            if (!opt_headless) SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Gloamcrest", message, app_window);
            SDL_free(found_rom);
            return 1;
        }
        SDL_free(found_rom);
        rom_path = found_rom = nullptr;
    }

    // The translated code and the cheat patches only fit the ROM they were made from; any other
    // image still runs, all of it in the interpreter. A build without translation (its CRC-32 is
    // 0) has nothing to compare with and recognises the game by its code instead, so the
    // player's own ROM keeps its cheats and markers there.
    const bool translated = supported_prg_crc32 != 0;
    const bool same_rom = cart_state.prg_crc32 == supported_prg_crc32;
    const bool is_game = translated ? same_rom && recompiled_game_tables
                                    : hooks_game_recognised(cart_state.prg_data, cart_state.prg_size, cart_state.mapper);
    if (translated ? !same_rom : !is_game) {
        fprintf(stderr,
                "warning: %s is not the ROM this build was recompiled from (PRG CRC32 %08X, expected %08X); "
                "running in the interpreter, cheats disabled.\n",
                rom_path, (unsigned)cart_state.prg_crc32, (unsigned)supported_prg_crc32);
    }
    if (!translated || !same_rom) launch.run_options.interpret = true;
    if (!is_game) {
        // Another program: the game's addresses mean nothing in it.
        cheats_available = false;
        memset(cheat_values, 0, sizeof cheat_values);
    }
    hooks_set_active(is_game);

    launch.run_options.region = cart_state.region;
    if (launch.region_word)
        launch.run_options.region = strcmp(launch.region_word, "pal") == 0 ? region_pal : region_ntsc;

    if (!opt_headless && !opt_no_audio) open_audio_stream();

    runtime_reset(launch.run_options);

    if (const char* state = launch.load_state_path) {
        // A missing file is named as such: "no save state in this slot" is the slots' message.
        if (FILE* probe = file_open_read(state, "rb")) {
            fclose(probe);
        } else {
            fprintf(stderr, "error: cannot open %s\n", state);
            SDL_free(found_rom);
            return 1;
        }
        if (!save_state_read(state, message, sizeof message)) {
            fprintf(stderr, "error: %s: %s\n", state, message);
            SDL_free(found_rom);
            return 1;
        }
    }

    if (opt_ram_log_path && !(opt_ram_log = fopen(opt_ram_log_path, "wb"))) {
        if (opt_headless) {
            fprintf(stderr, "error: cannot open %s\n", opt_ram_log_path);
            SDL_free(found_rom);
            return 1;
        }
        fprintf(stderr, "warning: cannot open %s, no RAM log\n", opt_ram_log_path);
    }

    // Headless runs are often long trace sessions: Ctrl+C or SIGTERM ends them at the end of the
    // frame with every output written, as the frame limit does. A second signal ends the process.
    if (opt_headless) {
        struct sigaction stop = {};
        stop.sa_handler = [](int) { app_stop_requested = 1; };
        stop.sa_flags = SA_RESETHAND;
        sigaction(SIGINT, &stop, nullptr);
        sigaction(SIGTERM, &stop, nullptr);
    }

    frame_period_ns = app_frame_period_ns();
    next_frame_deadline_ns = SDL_GetTicksNS() + frame_period_ns;

    run_machine();

    fputs("exiting normally\n", stderr);
    const bool written = app_write_outputs();
    fprintf(
        stderr,
        "frames: %llu, recompiled entries: %llu, interpreted blocks: %llu (%llu instructions, %llu unique)\n",
        (unsigned long long)ppu_frame_count(), (unsigned long long)run_stats.recompiled_entries,
        (unsigned long long)run_stats.interpreted_blocks, (unsigned long long)run_stats.instructions,
        (unsigned long long)run_stats.unique);
    if (!opt_headless) {
        menu_shutdown();
        SDL_Quit();
    }
    SDL_free(found_rom);
    // An automated run whose outputs are missing has failed, whatever the game did.
    return opt_headless && !written ? 1 : 0;
}
