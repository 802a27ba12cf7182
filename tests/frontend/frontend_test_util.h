// Shared set-up for the frontend tests: a clean slate of the frontend's context and the frame
// host's configuration and state, and a real window.
#pragma once
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstring>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "cart/cart.h"
#include "frontend/context.h"
#include "frontend/x11_errors.h"
#include "frontend/host.h"
#include "frontend/input.h"
#include "frontend/video.h"
#include "runtime/machine.h"
#include "runtime/runtime.h"
#include "ui/backdrop.h"
#include "ui/menu.h"
#include "ui/settings.h"
#include "load_rom.h"

// Puts every global the frame host reads back to its start-up value.
inline void frontend_reset_globals() {
    host_config = {};
    frontend_context = {};
    frontend_context.frame_period_ns = 16639267;
    held_buttons = 0;
    combo_release_wait = false;
    pad_state = 0;
    cpu_state.quit_requested = 0;
    settings = settings_t{};
    // Other tests' windows on the same display take the focus now and then: the game must run on.
    settings.pause_on_focus_loss = false;
    window_focus_lost = false;
}

// Loads a ROM into the machine and resets it, everything in the interpreter, in the ROM's region;
// false with the reason when it cannot.
inline bool frontend_load_rom(const std::string& path, std::string* why) { return test_load_rom(path, why); }

// Points the data folder at `data_home` as XDG_DATA_HOME would (in SDL's copy of the environment,
// which SDL takes at its first use), makes the folder there and returns it, or an empty path.
inline std::filesystem::path frontend_use_data_home(const std::filesystem::path& data_home) {
    SDL_SetEnvironmentVariable(SDL_GetEnvironment(), "XDG_DATA_HOME", data_home.c_str(), true);
    frontend_forget_data_folder();
    const char* folder = frontend_data_folder();
    return folder && frontend_make_data_folder() ? std::filesystem::path(folder) : std::filesystem::path();
}

// A temporary file name unique to this test process.
inline std::string frontend_temp_path(const char* name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/gloam_frontend_" +
           std::to_string((long)getpid()) + "_" + name;
}

// The homebrew game the windowed runs play.
inline std::string frontend_game_path() {
    const char* dir = std::getenv("GLOAM_ROMS");
    return std::string(dir && *dir ? dir : GLOAM_ROMS_DIR) + "/games/thwaite.nes";
}

// Loads a game into the machine, everything in the interpreter.
inline void frontend_load_game(const std::string& rom) {
    std::string why;
    ASSERT_TRUE(frontend_load_rom(rom, &why)) << why;
}

// Runs the machine on to frame `last` (absolute frame count).
inline void frontend_run_to_frame(int64_t last) {
    host_config.frame_limit = last;
    cpu_state.quit_requested = 0;
    frontend_context.next_frame_deadline_ns = 0;
    run_machine();
}

// A virtual gamepad with every button and axis; 0 when SDL refuses one.
inline SDL_JoystickID frontend_attach_test_pad() {
    SDL_VirtualJoystickDesc desc;
    SDL_INIT_INTERFACE(&desc);
    desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
    desc.naxes = SDL_GAMEPAD_AXIS_COUNT;
    desc.nbuttons = SDL_GAMEPAD_BUTTON_COUNT;
    desc.name = "test pad";
    return SDL_AttachVirtualJoystick(&desc);
}

// Keeps the GL driver modules loaded to the end of the process. SDL unloads them at SDL_Quit,
// and the leak checker then reports the driver's own bookkeeping as leaks from an unknown module.
inline void frontend_pin_gl_drivers() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void*) {
            const char* name = info->dlpi_name;
            if (name && (std::strstr(name, "_dri.so") || std::strstr(name, "libgallium")))
                dlopen(name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            return 0;
        },
        nullptr);
}

// A window with its renderer in frontend_context.window / frontend_context.renderer; skips the test without a display.
#define OPEN_WINDOW_OR_SKIP(...)                                                   \
    do {                                                                           \
        if (!open_window(__VA_ARGS__)) GTEST_SKIP() << "no display: " << why_not;  \
        ASSERT_NE(frontend_context.renderer, nullptr) << why_not;                               \
    } while (0)

class frontend_window_test : public ::testing::Test {
  protected:
    std::string why_not;
    // False when video cannot start at all; a window that cannot be made leaves frontend_context.renderer null.
    bool open_window(int w, int h, SDL_InitFlags extra = 0) {
        frontend_reset_globals();
        // A loaded X server now and then refuses a connection: try again before giving up.
        bool started = false;
        for (int attempt = 0; attempt < 3 && !started; attempt++) {
            if (attempt) SDL_Delay(250);
            started = SDL_Init(SDL_INIT_VIDEO | extra);
        }
        if (!started) {
            why_not = SDL_GetError();
            return false;
        }
        if (!SDL_CreateWindowAndRenderer("frontend test", w, h, 0, &frontend_context.window, &frontend_context.renderer))
            why_not = SDL_GetError();
        frontend_pin_gl_drivers();
        frontend_guard_x11_errors();  // as the program does: other tests' windows ask for the clipboard
        return true;
    }
    // A key going down, as the window system would report it.
    void push_key(SDL_Scancode key, bool repeat = false) {
        SDL_Event e = {};
        e.type = SDL_EVENT_KEY_DOWN;
        e.key.scancode = key;
        e.key.down = true;
        e.key.repeat = repeat;
        ASSERT_TRUE(SDL_PushEvent(&e)) << SDL_GetError();
    }
    void TearDown() override {
        video_release_texture();
        backdrop_release_textures();
        frontend_context.renderer = nullptr;
        frontend_context.window = nullptr;
        SDL_Quit();
    }
};
