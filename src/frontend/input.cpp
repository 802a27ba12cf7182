#include "frontend/input.h"

#include <SDL3/SDL.h>

#include <cstdio>
#include <cstring>

#include "frontend/bindings.h"
#include "frontend/context.h"
#include "frontend/host.h"
#include "frontend/quick_skip.h"
#include "frontend/rewind_host.h"
#include "frontend/run_ahead.h"
#include "frontend/video.h"
#include "runtime/machine.h"
#include "runtime/runtime.h"
#include "savestate/savestate.h"
#include "ui/controls_menu.h"
#include "ui/menu.h"
#include "ui/settings.h"

SDL_Gamepad* active_gamepad;
bool window_focus_lost;

namespace {


// Saves and loads wait for the next block boundary. Several can be asked for before it comes (F5
// and then F9 while the menu holds the game), and each runs, in order, with its own path.
struct state_request_t {
    bool load;
    uint64_t kind;  // of a save: save_to_slot or save_timed
    int32_t slot;   // the slot `path` belongs to; 0 for a file of the command line's
    char path[sizeof pending_state_path];
};
constexpr int max_state_requests = 8;
state_request_t state_requests[max_state_requests];
int state_request_count;

void run_state_requests(uint64_t) {
    for (int i = 0; i < state_request_count; i++) {
        std::memcpy(pending_state_path, state_requests[i].path, sizeof pending_state_path);
        pending_state_slot = state_requests[i].slot;
        if (state_requests[i].load)
            load_state_callback(0);
        else
            save_state_callback(state_requests[i].kind);
    }
    state_request_count = 0;
    pending_state_slot = 0;
}
// Whether each trigger is past its threshold, so that crossing it counts as a press.
bool trigger_down[2];

void run_hotkey(int action, int64_t f) {
    settings_t& s = settings;
    switch (action) {
    case bind_menu: menu_toggle(); break;
    case bind_quick_skip:
        if (s.quick_skip && !menu_is_open()) quick_skip_request = true;
        break;
    case bind_save: input_request_slot_state(false); break;
    case bind_next_slot: {
        s.state_slot = s.state_slot % 4 + 1;
        char message[32];
        std::snprintf(message, sizeof message, "Slot %d", s.state_slot);
        toast_post(message);
        break;
    }
    case bind_load: input_request_slot_state(true); break;
    case bind_fullscreen:
        s.fullscreen = !s.fullscreen;
        SDL_SetWindowFullscreen(frontend_context.window, s.fullscreen);
        break;
    case bind_screenshot: {
        char path[64];
        std::snprintf(path, sizeof path, "screenshot-%ld.bmp", (long)f);
        // Started from a desktop menu, the working folder is somewhere the player did not choose:
        // the toast names the whole path.
        char* folder = SDL_GetCurrentDirectory();
        char message[512], why[256] = "";
        // With frames run ahead, the real frame, not the one shown ahead of it.
        if (save_screenshot(path, why, sizeof why, run_ahead_real_picture()))
            std::snprintf(message, sizeof message, "Screenshot saved to %s%s", folder ? folder : "", path);
        else
            std::snprintf(message, sizeof message, "Screenshot not saved: %s", why);
        SDL_free(folder);
        toast_post(message);
        break;
    }
    default: break;  // rewind and fast-forward act while held
    }
}

void handle_key(SDL_Scancode key, int64_t f) {
    if (bind_key_fixed(key)) {
        if (!menu_is_editing()) menu_toggle();  // else it closes the open list first
        return;
    }
    run_hotkey(bind_key_hotkey(key), f);
}

void handle_pad_input(uint8_t input, int64_t f) {
    bool pressed[pad_input_count];
    input_pad_pressed(pressed);
    bool chord;
    const int action = bind_pad_hotkey(input, pressed, &chord);
    if (action < 0) return;
    if (chord) {
        // The buttons of a combination are not also the game's: they are held from it until let go.
        if (action == bind_menu) combo_release_wait = true;
        else menu_release_mask |= read_pad_buttons();
    }
    run_hotkey(action, f);
}

void handle_trigger(uint8_t axis, int16_t value, int64_t f) {
    if (axis != SDL_GAMEPAD_AXIS_LEFT_TRIGGER && axis != SDL_GAMEPAD_AXIS_RIGHT_TRIGGER) return;
    const int t = axis == SDL_GAMEPAD_AXIS_RIGHT_TRIGGER;
    const bool down = value > pad_trigger_threshold;
    if (down && !trigger_down[t]) handle_pad_input(t ? pad_right_trigger : pad_left_trigger, f);
    trigger_down[t] = down;
}

// Save and load results: standard error when headless, else a toast.
void report(const char* message) {
    if (host_config.headless)
        std::fprintf(stderr, "%s\n", message);
    else
        toast_post(message);
}

}  // namespace

bool input_request_state(bool load, const char* path, uint64_t kind, int32_t slot) {
    if (state_request_count == max_state_requests) {
        report("Too many saves and loads at once: this one is ignored");
        return false;
    }
    if (std::strlen(path) >= sizeof state_requests[0].path) {
        report(load ? "Can't load: the file's path is too long" : "Save failed: the file's path is too long");
        return false;
    }
    // One deferred call runs every request waiting when it comes.
    if (state_request_count == 0 && !post_deferred_call(run_state_requests, 0)) {
        report(load ? "Load refused: too many calls waiting" : "Save refused: too many calls waiting");
        return false;
    }
    state_request_t& r = state_requests[state_request_count++];
    r.load = load;
    r.kind = kind;
    r.slot = slot;
    std::snprintf(r.path, sizeof r.path, "%s", path);
    return true;
}

void input_request_slot_state(bool load) {
    char path[sizeof pending_state_path];
    const int32_t slot = settings.state_slot;
    if (!state_file_path(slot, path, sizeof path)) {
        char message[64];
        if (load)
            std::snprintf(message, sizeof message, "Can't load slot %d: the path is too long", slot);
        else
            std::snprintf(message, sizeof message, "Save failed: the path is too long");
        report(message);
        return;
    }
    input_request_state(load, path, save_to_slot, slot);
}

// The slot a request's file belongs to: the one it was made for, else the current one.
static int32_t pending_slot() { return pending_state_slot > 0 ? pending_state_slot : settings.state_slot; }

void save_state_callback(uint64_t kind) {
    char error[256] = "", message[sizeof pending_state_path + 16];
    // The slots live in the data folder, which is made only when something is first written there.
    if (pending_state_slot > 0) frontend_make_data_folder();
    const bool saved = run_ahead_save_state(pending_state_path, error, sizeof error);
    if (!saved)
        std::snprintf(message, sizeof message, "Save failed: %s", error);
    else if (kind == save_timed)
        std::snprintf(message, sizeof message, "Saved to %s", pending_state_path);
    else
        std::snprintf(message, sizeof message, "Saved to slot %d", pending_slot());
    if (kind == save_timed) host_timed_save = saved ? 1 : -1;
    report(message);
}

void load_state_callback(uint64_t) {
    char error[256] = "", message[300];
    const int32_t slot = pending_slot();
    if (save_state_read(pending_state_path, error, sizeof error)) {
        std::snprintf(message, sizeof message, "Loaded slot %d", slot);
        // A skip's start frame belongs to the abandoned timeline: its limit and the new-press test
        // would measure against the wrong frame.
        quick_skip_cancel();
        rewind_host_forget();  // its history is of the abandoned timeline
        run_ahead_forget();
        frontend_context.next_frame_deadline_ns = SDL_GetTicksNS() + frontend_context.frame_period_ns;
        // Sound of the abandoned timeline.
        if (frontend_context.audio_stream) SDL_ClearAudioStream(frontend_context.audio_stream);
    } else {
        std::snprintf(message, sizeof message, "Can't load slot %d: %s", slot, error);
    }
    report(message);
}

uint8_t input_keyboard_buttons(const bool* keys) { return bind_keyboard_buttons(keys); }

uint8_t input_gamepad_buttons(const bool* pressed, int16_t stick_x, int16_t stick_y) {
    uint8_t buttons = bind_pad_buttons(pressed);
    const int threshold = settings.stick_deadzone * 32767 / 100;
    if (stick_y < -threshold) buttons |= pad_up;
    if (stick_y > threshold) buttons |= pad_down;
    if (stick_x < -threshold) buttons |= pad_left;
    if (stick_x > threshold) buttons |= pad_right;
    return buttons;
}

void input_pad_pressed(bool* pressed) {
    std::memset(pressed, 0, pad_input_count);
    if (!active_gamepad) return;
    for (int b = 0; b < SDL_GAMEPAD_BUTTON_COUNT; b++)
        pressed[b] = SDL_GetGamepadButton(active_gamepad, (SDL_GamepadButton)b);
    pressed[pad_left_trigger] = SDL_GetGamepadAxis(active_gamepad, SDL_GAMEPAD_AXIS_LEFT_TRIGGER) > pad_trigger_threshold;
    pressed[pad_right_trigger] = SDL_GetGamepadAxis(active_gamepad, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER) > pad_trigger_threshold;
}

bool input_action_held(int action) {
    bool pressed[pad_input_count];
    input_pad_pressed(pressed);
    return bind_held(action, SDL_GetKeyboardState(nullptr), pressed);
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
        bool pressed[pad_input_count];
        input_pad_pressed(pressed);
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
        // A control being bound in the menu takes the key or button that binds it.
        if (controls_capture_event(&event)) continue;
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
        case SDL_EVENT_GAMEPAD_BUTTON_DOWN: handle_pad_input(event.gbutton.button, f); break;
        case SDL_EVENT_GAMEPAD_AXIS_MOTION: handle_trigger(event.gaxis.axis, event.gaxis.value, f); break;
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
