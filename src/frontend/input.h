// Input: the NES controller from keyboard and gamepad, the event pump with its hotkeys.
#pragma once
#include <cstdint>

struct SDL_Gamepad;

// The first gamepad connected; kept until it is removed, others are ignored.
extern SDL_Gamepad* active_gamepad;
// Another window has the keyboard focus (between the window's focus-lost and focus-gained events).
extern bool window_focus_lost;

// Controller bits of the keyboard state by the player's controls, indexed by SDL scancode
// (SDL_SCANCODE_COUNT entries).
uint8_t input_keyboard_buttons(const bool* keys);
// Controller bits of a gamepad by the player's controls: pressed[i] for every pad input (SDL's
// buttons, then the triggers; pad_input_count entries), and the left stick, which presses the
// d-pad past the dead zone (the stick_deadzone setting).
uint8_t input_gamepad_buttons(const bool* pressed, int16_t stick_x, int16_t stick_y);
// The pad inputs of active_gamepad now (all false without one), pad_input_count entries.
void input_pad_pressed(bool* pressed);
// Whether the keys or buttons of a control (bind_action_t) are held now.
bool input_action_held(int action);
// Opposite directions cancel: Left with Right, then Up with Down.
uint8_t input_cancel_opposites(uint8_t buttons);

// The controller byte from the current keyboard state and active_gamepad.
uint8_t read_pad_buttons();

// Queues a save (or a load) of `path` for the next block boundary. Queued requests run in the order
// given; false, with a message to the player, when too many are waiting or the path is too long. A
// save's `kind` is save_to_slot, or save_timed for the command line's timed save, which reports the
// file it wrote and leaves its outcome in host_timed_save. `slot` is the slot `path` belongs to:
// the result names it, whatever the current slot is by the time the request runs.
enum : uint64_t { save_to_slot = 0, save_timed = 1 };
bool input_request_state(bool load, const char* path, uint64_t kind = save_to_slot, int32_t slot = 0);
// The same for the current slot's file.
void input_request_slot_state(bool load);

// Deferred calls: save to or load from pending_state_path between CPU blocks, and report the
// result, naming pending_state_slot (the current slot when that is 0); the save's argument is its
// kind.
void save_state_callback(uint64_t kind);
void load_state_callback(uint64_t);

// Handles every pending event: quit and window events, hotkeys, gamepad hot-plug.
void pump_events(int64_t f);
