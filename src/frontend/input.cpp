#include "frontend/input.h"

#include <SDL3/SDL.h>

#include <cstdio>
#include <cstring>

#include "frontend/context.h"
#include "frontend/host.h"
#include "frontend/quick_skip.h"
#include "frontend/video.h"
#include "runtime/machine.h"
#include "runtime/runtime.h"
#include "savestate/savestate.h"
#include "ui/menu.h"
#include "ui/settings.h"

SDL_Gamepad* active_gamepad;
bool window_focus_lost;

namespace {

struct key_binding_t {
    uint8_t bit;
    uint8_t scancodes[2];
};

constexpr key_binding_t key_bindings[] = {
    {pad_a, {SDL_SCANCODE_X, SDL_SCANCODE_K}},
    {pad_b, {SDL_SCANCODE_Z, SDL_SCANCODE_J}},
    {pad_select, {SDL_SCANCODE_RSHIFT, SDL_SCANCODE_BACKSPACE}},
    {pad_start, {SDL_SCANCODE_RETURN, SDL_SCANCODE_RETURN}},
    {pad_up, {SDL_SCANCODE_UP, SDL_SCANCODE_W}},
    {pad_down, {SDL_SCANCODE_DOWN, SDL_SCANCODE_S}},
    {pad_left, {SDL_SCANCODE_LEFT, SDL_SCANCODE_A}},
    {pad_right, {SDL_SCANCODE_RIGHT, SDL_SCANCODE_D}},
};

constexpr int gamepad_button_count = 15;

// Saves and loads wait for the next block boundary. Several can be asked for before it comes (F5
// and then F9 while the menu holds the game), and each runs, in order, with its own path.
struct state_request_t {
    bool load;
    uint64_t kind;  // of a save: save_to_slot or save_timed
    char path[sizeof pending_state_path];
};
constexpr int max_state_requests = 8;
state_request_t state_requests[max_state_requests];
int state_request_count;

void run_state_requests(uint64_t) {
    for (int i = 0; i < state_request_count; i++) {
        std::memcpy(pending_state_path, state_requests[i].path, sizeof pending_state_path);
        if (state_requests[i].load)
            load_state_callback(0);
        else
            save_state_callback(state_requests[i].kind);
    }
    state_request_count = 0;
}
constexpr int16_t stick_threshold = 16000;

void handle_key(SDL_Scancode key, int64_t f) {
    settings_t& s = settings;
    switch (key) {
    case SDL_SCANCODE_ESCAPE:
        if (!menu_is_editing()) menu_toggle();  // else it closes the open list first
        break;
    case SDL_SCANCODE_F1: menu_toggle(); break;
    case SDL_SCANCODE_TAB:
        if (s.quick_skip && !menu_is_open()) quick_skip_request = true;
        break;
    case SDL_SCANCODE_F5: input_request_slot_state(false); break;
    case SDL_SCANCODE_F6: {
        s.state_slot = s.state_slot % 4 + 1;
        char message[32];
        std::snprintf(message, sizeof message, "Slot %d", s.state_slot);
        toast_post(message);
        break;
    }
    case SDL_SCANCODE_F9: input_request_slot_state(true); break;
    case SDL_SCANCODE_F11:
        s.fullscreen = !s.fullscreen;
        SDL_SetWindowFullscreen(frontend_context.window, s.fullscreen);
        break;
    case SDL_SCANCODE_F12: {
        char path[64];
        std::snprintf(path, sizeof path, "screenshot-%ld.bmp", (long)f);
        // Started from a desktop menu, the working folder is somewhere the player did not choose:
        // the toast names the whole path.
        char* folder = SDL_GetCurrentDirectory();
        char message[512], why[256] = "";
        if (save_screenshot(path, why, sizeof why))
            std::snprintf(message, sizeof message, "Screenshot saved to %s%s", folder ? folder : "", path);
        else
            std::snprintf(message, sizeof message, "Screenshot not saved: %s", why);
        SDL_free(folder);
        toast_post(message);
        break;
    }
    default: break;
    }
}

void handle_gamepad_button(uint8_t button) {
    switch (button) {
    case SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER:
        if (settings.quick_skip && !menu_is_open()) quick_skip_request = true;
        break;
    case SDL_GAMEPAD_BUTTON_GUIDE: menu_toggle(); break;
    case SDL_GAMEPAD_BUTTON_START:
    case SDL_GAMEPAD_BUTTON_BACK: {
        if (!active_gamepad) break;
        SDL_GamepadButton other = button == SDL_GAMEPAD_BUTTON_START ? SDL_GAMEPAD_BUTTON_BACK
                                                                     : SDL_GAMEPAD_BUTTON_START;
        if (SDL_GetGamepadButton(active_gamepad, other)) {
            menu_toggle();
            combo_release_wait = true;
        }
        break;
    }
    default: break;
    }
}

// Save and load results: standard error when headless, else a toast.
void report(const char* message) {
    if (host_config.headless)
        std::fprintf(stderr, "%s\n", message);
    else
        toast_post(message);
}

}  // namespace

bool input_request_state(bool load, const char* path, uint64_t kind) {
    if (state_request_count == max_state_requests) {
        report("Too many saves and loads at once: this one is ignored");
        return false;
    }
    state_request_t& r = state_requests[state_request_count++];
    r.load = load;
    r.kind = kind;
    std::snprintf(r.path, sizeof r.path, "%s", path);
    post_deferred_call(run_state_requests, 0);
    return true;
}

void input_request_slot_state(bool load) {
    char path[sizeof pending_state_path];
    state_file_path(settings.state_slot, path, sizeof path);
    input_request_state(load, path);
}

void save_state_callback(uint64_t kind) {
    char error[256] = "", message[1300];
    const bool saved = save_state_write(pending_state_path, error, sizeof error);
    if (!saved)
        std::snprintf(message, sizeof message, "Save failed: %s", error);
    else if (kind == save_timed)
        std::snprintf(message, sizeof message, "Saved to %s", pending_state_path);
    else
        std::snprintf(message, sizeof message, "Saved to slot %d", settings.state_slot);
    if (kind == save_timed) host_timed_save = saved ? 1 : -1;
    report(message);
}

void load_state_callback(uint64_t) {
    char error[256] = "", message[300];
    int slot = settings.state_slot;
    if (save_state_read(pending_state_path, error, sizeof error)) {
        std::snprintf(message, sizeof message, "Loaded slot %d", slot);
        // A skip's start frame belongs to the abandoned timeline: its limit and the new-press test
        // would measure against the wrong frame.
        quick_skip_cancel();
        frontend_context.next_frame_deadline_ns = SDL_GetTicksNS() + frontend_context.frame_period_ns;
        // Sound of the abandoned timeline.
        if (frontend_context.audio_stream) SDL_ClearAudioStream(frontend_context.audio_stream);
    } else {
        std::snprintf(message, sizeof message, "Can't load slot %d: %s", slot, error);
    }
    report(message);
}

uint8_t input_keyboard_buttons(const bool* keys) {
    uint8_t buttons = 0;
    for (const key_binding_t& k : key_bindings)
        if (keys[k.scancodes[0]] || keys[k.scancodes[1]]) buttons |= k.bit;
    return buttons;
}

uint8_t input_gamepad_buttons(const bool* pressed, int16_t stick_x, int16_t stick_y) {
    uint8_t buttons = 0;
    if (pressed[SDL_GAMEPAD_BUTTON_SOUTH]) buttons |= pad_a;
    if (pressed[SDL_GAMEPAD_BUTTON_WEST] || pressed[SDL_GAMEPAD_BUTTON_EAST]) buttons |= pad_b;
    if (pressed[SDL_GAMEPAD_BUTTON_BACK]) buttons |= pad_select;
    if (pressed[SDL_GAMEPAD_BUTTON_START]) buttons |= pad_start;
    if (pressed[SDL_GAMEPAD_BUTTON_DPAD_UP] || stick_y < -stick_threshold) buttons |= pad_up;
    if (pressed[SDL_GAMEPAD_BUTTON_DPAD_DOWN] || stick_y > stick_threshold) buttons |= pad_down;
    if (pressed[SDL_GAMEPAD_BUTTON_DPAD_LEFT] || stick_x < -stick_threshold) buttons |= pad_left;
    if (pressed[SDL_GAMEPAD_BUTTON_DPAD_RIGHT] || stick_x > stick_threshold) buttons |= pad_right;
    return buttons;
}

uint8_t input_cancel_opposites(uint8_t buttons) {
    if ((buttons & (pad_left | pad_right)) == (pad_left | pad_right))
        buttons &= (uint8_t)~(pad_left | pad_right);
    if ((buttons & (pad_up | pad_down)) == (pad_up | pad_down))
        buttons &= (uint8_t)~(pad_up | pad_down);
    return buttons;
}

uint8_t read_pad_buttons() {
    uint8_t buttons = input_keyboard_buttons(SDL_GetKeyboardState(nullptr));
    if (active_gamepad) {
        bool pressed[gamepad_button_count];
        for (int b = 0; b < gamepad_button_count; b++)
            pressed[b] = SDL_GetGamepadButton(active_gamepad, (SDL_GamepadButton)b);
        buttons |= input_gamepad_buttons(pressed,
                                         SDL_GetGamepadAxis(active_gamepad, SDL_GAMEPAD_AXIS_LEFTX),
                                         SDL_GetGamepadAxis(active_gamepad, SDL_GAMEPAD_AXIS_LEFTY));
    }
    return input_cancel_opposites(buttons);
}

namespace {

uint64_t pointer_moved_ms;  // SDL_GetTicks of the pointer's last move
constexpr uint64_t pointer_rest_ms = 2000;

// In fullscreen the pointer is hidden once it has been still for two seconds; a move shows it.
void update_pointer(uint64_t now) {
    const bool hide = settings.fullscreen && now - pointer_moved_ms >= pointer_rest_ms;
    if (hide == !SDL_CursorVisible()) return;
    if (hide)
        SDL_HideCursor();
    else
        SDL_ShowCursor();
}

}  // namespace

void pump_events(int64_t f) {
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        menu_process_event(&event);
        switch (event.type) {
        case SDL_EVENT_QUIT:
            std::fprintf(stderr, "quit requested by the system (SDL_EVENT_QUIT) at frame %ld\n", (long)f);
            cpu_state.quit_requested = 1;
            break;
        case SDL_EVENT_MOUSE_MOTION: pointer_moved_ms = SDL_GetTicks(); break;
        case SDL_EVENT_WINDOW_FOCUS_LOST: window_focus_lost = true; break;
        case SDL_EVENT_WINDOW_FOCUS_GAINED: window_focus_lost = false; break;
        case SDL_EVENT_WINDOW_ENTER_FULLSCREEN: settings.fullscreen = true; break;
        case SDL_EVENT_WINDOW_LEAVE_FULLSCREEN: settings.fullscreen = false; break;
        case SDL_EVENT_WINDOW_CLOSE_REQUESTED:
            std::fprintf(stderr, "window close requested at frame %ld\n", (long)f);
            break;
        case SDL_EVENT_KEY_DOWN:
            if (!event.key.repeat) handle_key(event.key.scancode, f);
            break;
        case SDL_EVENT_GAMEPAD_BUTTON_DOWN: handle_gamepad_button(event.gbutton.button); break;
        case SDL_EVENT_GAMEPAD_ADDED:
            if (!active_gamepad) active_gamepad = SDL_OpenGamepad(event.gdevice.which);
            break;
        case SDL_EVENT_GAMEPAD_REMOVED:
            if (active_gamepad && SDL_GetGamepadID(active_gamepad) == event.gdevice.which) {
                SDL_CloseGamepad(active_gamepad);
                active_gamepad = nullptr;
            }
            break;
        default: break;
        }
    }
    update_pointer(SDL_GetTicks());
}
