// Start-up: command line, button script, log file, launch report, window, ROM, audio stream, then
// the execution loop until a quit is requested, and the exit report.
#include "app/app.h"

#include <SDL3/SDL.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "apu/apu.h"
#include "cart/cart.h"
#include "frontend/context.h"
#include "frontend/diagnostics.h"
#include "frontend/host.h"
#include "frontend/native_host.h"
#include "frontend/rewind_host.h"
#include "frontend/video.h"
#include "frontend/x11_errors.h"
#include "ppu/ppu.h"
#include "recompiled/recognition.h"
#include "recompiled/recompiled.h"
#include "runtime/file_io.h"
#include "runtime/hooks.h"
#include "runtime/runtime.h"
#include "runtime/timing.h"
#include "savestate/savestate.h"
#include "ui/menu.h"
#include "ui/settings.h"
#include "ui/welcome.h"

// Opens `path` for writing without blocking (a FIFO without a reader would hold the open forever)
// and only when it is a regular file or a link to one, created when missing; emptied unless
// `append`. The descriptor, blocking again, or -1 with `why` set.
static int open_regular_for_writing(const char* path, bool append, const char** why) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | (append ? O_APPEND : 0), 0666);
    if (fd < 0) {
        // A FIFO without a reader (or a device without its driver) refuses a non-blocking writer.
        *why = errno == ENXIO ? "not a regular file" : strerror(errno);
        return -1;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        *why = "not a regular file";
    } else if ((!append && ftruncate(fd, 0) != 0) || fcntl(fd, F_SETFL, append ? O_APPEND : 0) != 0) {
        *why = strerror(errno);
    } else {
        return fd;
    }
    close(fd);
    return -1;
}

// Diagnostics of a run started from a desktop or Steam would otherwise be lost, so standard error
// goes to gloamcrest.log in the data folder unless it is a terminal.
static void open_log_file() {
    if (isatty(fileno(stderr))) return;
    char path[frontend_path_size];
    if (!frontend_data_path("gloamcrest.log", path, sizeof path)) return;
    if (!frontend_make_data_folder()) {
        fprintf(stderr, "warning: cannot create the data folder for %s: %s\n", path, strerror(errno));
        return;
    }
    const char* why = nullptr;
    const int fd = open_regular_for_writing(path, true, &why);
    if (fd < 0) {
        fprintf(stderr, "warning: not logging to %s: %s\n", path, why);
        return;
    }
    struct stat info;
    if (fstat(fd, &info) == 0 && info.st_size > 0x40000 && ftruncate(fd, 0) != 0) {
        close(fd);
        return;
    }
    fflush(stderr);
    const bool moved = dup2(fd, fileno(stderr)) >= 0;
    close(fd);
    if (!moved) return;
    setvbuf(stderr, nullptr, _IONBF, 0);
    SDL_Time now;
    SDL_DateTime t;
    if (SDL_GetCurrentTime(&now) && SDL_TimeToDateTime(now, &t, true))
        fprintf(stderr, "\n==== %04d-%02d-%02d %02d:%02d:%02d ====\n", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
}

static void report_launch() {
    app_print_version_line(stderr);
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
        frontend_guard_x11_errors();
        const int fit = app_window_scale(scale);
        frontend_context.window = SDL_CreateWindow("Gloamcrest", fit * 256, fit * 240, SDL_WINDOW_RESIZABLE);
        if (!frontend_context.window) {
            fprintf(stderr, "video driver %s: window: %s\n", driver, SDL_GetError());
            continue;
        }
        frontend_context.renderer = SDL_CreateRenderer(frontend_context.window, nullptr);
        if (!frontend_context.renderer) {
            fprintf(stderr, "video driver %s: renderer: %s; trying software\n", driver, SDL_GetError());
            frontend_context.renderer = SDL_CreateRenderer(frontend_context.window, "software");
            if (!frontend_context.renderer) {
                fprintf(stderr, "video driver %s: software renderer: %s\n", driver, SDL_GetError());
                SDL_DestroyWindow(frontend_context.window);
                frontend_context.window = nullptr;
                continue;
            }
        }
        fprintf(stderr, "video: %s, renderer: %s\n", driver, SDL_GetRendererName(frontend_context.renderer));
        SDL_SetRenderVSync(frontend_context.renderer, 0);  // frames are paced by the frame host, not the display
        return true;
    }
    return false;
}

uint64_t app_frame_period_ns() { return (uint64_t)(1e9 / frame_rate_hz()); }

// Audio subsystem is already up; a stream that cannot be opened only means a silent run.
static void open_audio_stream() {
    SDL_AudioSpec format = {SDL_AUDIO_S16LE, 1, apu_output_rate};
    frontend_context.audio_stream =
        SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &format, nullptr, nullptr);
    if (!frontend_context.audio_stream) {
        fprintf(stderr, "warning: no audio: %s\n", SDL_GetError());
        return;
    }
    SDL_ResumeAudioStreamDevice(frontend_context.audio_stream);
}

// The outputs the command line asked for, at the end of the run: each failure is reported on its
// own line. True when all of them were written.
static bool app_write_outputs(const app_launch_t& launch) {
    host_config_t& host = host_config;
    bool ok = true;
    if (host.save_state_path && host_timed_save == 0) {
        fprintf(stderr, "Save failed: the run did not pass through frame %lld (it ended at frame %llu)\n",
                (long long)host.save_state_frame, (unsigned long long)ppu_frame_count());
        ok = false;
    }
    ok &= host_timed_save >= 0;
    if (launch.screenshot_path) ok &= save_screenshot(launch.screenshot_path);
    // The data folder's traces/ is where the README sends traces; it does not exist on a fresh
    // start, so it is made when a trace is first written there.
    const char* trace = launch.run_options.trace_path;
    if (trace && !host.headless && frontend_data_folder()) {
        char traces[frontend_path_size];
        if (frontend_data_path("traces/", traces, sizeof traces) && strncmp(trace, traces, strlen(traces)) == 0 &&
            frontend_make_data_folder())
            SDL_CreateDirectory(traces);
    }
    const bool traced = trace_write();  // before the statistics: merging adds to the unique count
    ok &= traced;
    // A player who asked for a trace from a desktop sees no terminal: the window says so.
    if (!traced && !host.headless && frontend_context.window) {
        char message[160];
        snprintf(message, sizeof message, "Couldn't write the trace (see gloamcrest.log)");
        toast_post(message);
        for (uint64_t end = SDL_GetTicks() + toast_duration_ms; SDL_GetTicks() < end;) {
            SDL_Event event;
            while (SDL_PollEvent(&event)) menu_process_event(&event);
            present_frame();
            SDL_Delay(16);
        }
    }
    if (host.audio_dump) {
        if (fclose(host.audio_dump) != 0) {
            fprintf(stderr, "error: cannot write %s: %s\n", launch.audio_dump_path, strerror(errno));
            ok = false;
        }
        host.audio_dump = nullptr;
    }
    if (host.ram_log) {
        const bool logged = !ferror(host.ram_log);
        if (fclose(host.ram_log) != 0 || !logged) {
            fprintf(stderr, "error: cannot write %s: %s\n", launch.ram_log_path, strerror(errno));
            ok = false;
        }
        host.ram_log = nullptr;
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

// The player confirmed another ROM from the menu: the program starts again with it, with the same
// options (the settings are saved by now). A new process gives the new ROM a start as clean as the
// first (cartridge, translation or interpreter, native code, cheats); the last ROM word on the
// command line wins, so the new path goes after "--". Returns only when that fails.
static void restart_with_rom(int argc, char** argv, const char* rom) {
    char** words = (char**)SDL_calloc((size_t)argc + 3, sizeof *words);
    if (!words) return;
    for (int i = 0; i < argc; i++) words[i] = argv[i];
    words[argc] = (char*)"--";
    words[argc + 1] = (char*)rom;
    fflush(nullptr);
    execv("/proc/self/exe", words);
    fprintf(stderr, "error: cannot start again with %s: %s\n", rom, strerror(errno));
    SDL_free(words);
}

void (*app_restart)(int argc, char** argv, const char* rom) = restart_with_rom;

int app_main(int argc, char** argv) {
    app_launch_t launch;
    int status = app_parse_command_line(argc, argv, &launch);
    if (status >= 0) return status;

    // The frame host's part of the command line; start-up adds the button script and the RAM log.
    host_config = launch.host;
    host_config_t& host = host_config;
    if (launch.input_path && !diag_read_script(launch.input_path, &host.scripted_input)) {
        fprintf(stderr, "error: cannot read %s\n", launch.input_path);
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
    if (!host.headless) {
        open_log_file();
        report_launch();
        if (!SDL_Init(SDL_INIT_GAMEPAD)) fprintf(stderr, "warning: no gamepad support: %s\n", SDL_GetError());
        if (!launch.no_audio && !SDL_InitSubSystem(SDL_INIT_AUDIO)) {
            fprintf(stderr, "warning: no audio: %s\n", SDL_GetError());
            launch.no_audio = true;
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
        if (!menu_init(frontend_context.window, frontend_context.renderer))
            fputs("warning: menu unavailable\n", stderr);
        warn_overridden_options(launch, cheats_asked);
        if (settings.fullscreen) SDL_SetWindowFullscreen(frontend_context.window, true);
    }

    const char* rom_path = launch.rom_path;
    char* found_rom = nullptr;  // owned: from the ROM search or the welcome screen
    if (!rom_path) {
        rom_path = found_rom = find_rom();
        if (!found_rom && host.headless) {
            fputs("error: ROM not found. Pass the path to your Gloamcrest dump.\n", stderr);
            app_print_usage(stderr);
            return 1;
        }
    }

    char message[256] = "";
    for (;;) {
        if (!rom_path) {
            rom_path = found_rom = run_welcome_screen(frontend_context.window, frontend_context.renderer,
                                                      message[0] ? message : nullptr);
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
        if (host.headless || launch.rom_path) {
            if (!host.headless)
                SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Gloamcrest", message, frontend_context.window);
            SDL_free(found_rom);
            return 1;
        }
        SDL_free(found_rom);
        rom_path = found_rom = nullptr;
    }

    const game_rom_identity_t identity =
        game_rom_identify(cart_state.prg_data, cart_state.prg_size, cart_state.mapper, cart_state.prg_crc32);
    if (!identity.supported && supported_prg_crc32 == 0) {
        // Nothing to compare with: a build without a translation runs every ROM interpreted.
        fprintf(stderr, "note: this build carries no translation; %s (PRG CRC32 %08X) runs in the interpreter%s.\n",
                rom_path, (unsigned)cart_state.prg_crc32, identity.is_game ? "" : ", cheats disabled");
    } else if (!identity.supported) {
        fprintf(stderr,
                "warning: %s is not the ROM this build was recompiled from (PRG CRC32 %08X, expected %08X); "
                "running in the interpreter, cheats disabled.\n",
                rom_path, (unsigned)cart_state.prg_crc32, (unsigned)supported_prg_crc32);
    }
    const bool asked_interpret = launch.run_options.interpret;
    if (!identity.translated) launch.run_options.interpret = true;
    if (!identity.is_game) {
        // Another program: the game's addresses mean nothing in it.
        menu_set_cheats_available(false);
        memset(cheat_values, 0, sizeof cheat_values);
    }
    hooks_set_active(identity.is_game);

    launch.run_options.region = cart_state.region;
    if (launch.region_word)
        launch.run_options.region = strcmp(launch.region_word, "pal") == 0 ? region_pal : region_ntsc;

    if (!host.headless && !launch.no_audio) open_audio_stream();

    // Native code made on this machine, or named on the command line, replaces the interpreter
    // during the run; what the ROM is (the game or not) stays as decided above.
    native_host_config_t native = {};
    native.rom_path = rom_path;
    native.is_game = identity.is_game;
    native.headless = host.headless;
    native.interpret = asked_interpret || identity.translated;
    native.user_trace = launch.run_options.trace_path != nullptr;
    native.forced_path = launch.native_path;
    native.forced_frame = launch.native_frame;
    native_host_prepare(native);
    if (!launch.run_options.trace_path) launch.run_options.trace_path = native_host_trace_path();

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

    if (launch.ram_log_path) {
        const char* why = nullptr;
        const int fd = open_regular_for_writing(launch.ram_log_path, false, &why);
        if (fd >= 0 && !(host.ram_log = fdopen(fd, "wb"))) {
            why = strerror(errno);
            close(fd);
        }
        if (!host.ram_log && host.headless) {
            fprintf(stderr, "error: cannot open %s: %s\n", launch.ram_log_path, why);
            SDL_free(found_rom);
            return 1;
        }
        if (!host.ram_log) fprintf(stderr, "warning: cannot open %s: %s; no RAM log\n", launch.ram_log_path, why);
    }

    if (launch.audio_dump_path && host.headless && !(host.audio_dump = fopen(launch.audio_dump_path, "wb"))) {
        fprintf(stderr, "error: cannot open %s\n", launch.audio_dump_path);
        SDL_free(found_rom);
        return 1;
    }

    // Headless runs are often long trace sessions: Ctrl+C or SIGTERM ends them at the end of the
    // frame with every output written, as the frame limit does. A second signal ends the process.
    if (host.headless) {
        struct sigaction stop = {};
        stop.sa_handler = [](int) { host_stop_requested = 1; };
        stop.sa_flags = SA_RESETHAND;
        sigaction(SIGINT, &stop, nullptr);
        sigaction(SIGTERM, &stop, nullptr);
    }

    native_host_start();  // after everything that may still end the start-up
    frontend_context.frame_period_ns = app_frame_period_ns();
    frontend_context.next_frame_deadline_ns = SDL_GetTicksNS() + frontend_context.frame_period_ns;

    run_machine();
    rewind_host_shutdown();
    native_host_shutdown();
    native_host_before_trace_write();

    fputs("exiting normally\n", stderr);
    const bool written = app_write_outputs(launch);
    fprintf(
        stderr,
        "frames: %llu, recompiled entries: %llu, interpreted blocks: %llu (%llu instructions, %llu unique)\n",
        (unsigned long long)ppu_frame_count(), (unsigned long long)run_stats.recompiled_entries,
        (unsigned long long)run_stats.interpreted_blocks, (unsigned long long)run_stats.instructions,
        (unsigned long long)run_stats.unique);
    if (!host.headless) {
        menu_shutdown();
        SDL_Quit();
    }
    SDL_free(found_rom);
    if (menu_new_rom) {
        app_restart(argc, argv, menu_new_rom);
        SDL_free(menu_new_rom);
        menu_new_rom = nullptr;
    }
    // An automated run whose outputs are missing has failed, whatever the game did.
    return host.headless && !written ? 1 : 0;
}
