// Input: the NES controller from keyboard and gamepad, the event pump with its hotkeys.
#pragma once
#include <cstdint>

struct SDL_Gamepad;

// The first gamepad connected; kept until it is removed, others are ignored.
extern SDL_Gamepad* active_gamepad;

// Controller bits of the keyboard state, indexed by SDL scancode (at least 230 entries).
uint8_t input_keyboard_buttons(const bool* keys);
// Controller bits of a gamepad: pressed[b] for SDL gamepad buttons 0..14, left stick axes.
uint8_t input_gamepad_buttons(const bool* pressed, int16_t stick_x, int16_t stick_y);
// Opposite directions cancel: Left with Right, then Up with Down.
uint8_t input_cancel_opposites(uint8_t buttons);

// The controller byte from the current keyboard state and active_gamepad.
uint8_t read_pad_buttons();

// Queues a save (or a load) of `path` for the next block boundary. Queued requests run in the order
// given; false, with a message to the player, when too many are waiting.
bool input_request_state(bool load, const char* path);
// The same for the current slot's file.
void input_request_slot_state(bool load);

// Deferred calls (the argument is ignored): save to or load from pending_state_path between CPU
// blocks, and report the result.
void save_state_callback(uint64_t);
void load_state_callback(uint64_t);

// Handles every pending event: quit and window events, hotkeys, gamepad hot-plug.
void pump_events(int64_t f);
