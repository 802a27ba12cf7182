// The player's controls: which keys and gamepad buttons press each NES button and each hotkey.
// One table, starting as the defaults, changed in the Controls page of the menu and kept in
// settings.ini as "key.<action>=<keys>" and "pad.<action>=<buttons>" lines by SDL's own names.
// Escape, the gamepad's Guide button and Back+Start always open the menu; they are not in the
// table and cannot be taken from it.
#pragma once
#include <cstddef>
#include <cstdint>

// NES buttons first, in the order of their bits in the controller byte (bit = 1 << action).
enum bind_action_t : int {
    bind_a, bind_b, bind_select, bind_start, bind_up, bind_down, bind_left, bind_right,
    bind_menu, bind_save, bind_load, bind_next_slot, bind_quick_skip, bind_fullscreen, bind_screenshot,
    bind_rewind, bind_fast_forward,
    bind_action_count
};
constexpr int bind_nes_count = 8;

// A gamepad input: an SDL gamepad button (0 .. 25), or a trigger taken as a button past half
// its travel.
enum : uint8_t { pad_left_trigger = 26, pad_right_trigger = 27, pad_input_count = 28, pad_none = 0xFF };
// A trigger counts as pressed above this axis value.
constexpr int16_t pad_trigger_threshold = 16383;

constexpr int bind_max_keys = 4;
constexpr int bind_max_chords = 4;
// One gamepad binding: a button, or two held together (`second` pad_none for one alone). A chord
// of two fires when the later of the two goes down while the other is held.
struct pad_chord_t {
    uint8_t first, second;
};
struct binding_t {
    uint16_t keys[bind_max_keys];         // SDL scancodes, 0 (SDL_SCANCODE_UNKNOWN) for none
    pad_chord_t chords[bind_max_chords];  // first pad_none for none
};
struct bindings_t {
    binding_t actions[bind_action_count];
};
extern bindings_t bindings;

// The name in settings.ini ("a", "fast_forward") and the label in the menu ("A", "Fast-forward").
const char* bind_action_name(int action);
const char* bind_action_label(int action);

// The built-in tables.
const bindings_t& bind_defaults();
void bind_reset();

// The NES buttons bound to the keys down in `keys` (indexed by scancode), and to the gamepad
// inputs pressed (indexed by pad input).
uint8_t bind_keyboard_buttons(const bool* keys);
uint8_t bind_pad_buttons(const bool* pressed);
// Whether `action` is held on the keyboard state or a pad's pressed inputs (a chord: both held).
bool bind_held(int action, const bool* keys, const bool* pressed);
// The hotkey a key going down fires, or -1 (also for NES buttons' keys). Escape is the menu's.
int bind_key_hotkey(int scancode);
// The hotkey a pad input going down fires with the pad's inputs now pressed, or -1. A chord it
// completes wins over the input alone; Guide and Back+Start are the menu's.
int bind_pad_hotkey(uint8_t input, const bool* pressed, bool* chord);
// Whether a key or chord always opens the menu and so cannot be bound to anything.
bool bind_key_fixed(int scancode);
bool bind_chord_fixed(pad_chord_t chord);

// Binds a key to `action`, replacing its keys (add: beside them, the oldest dropped when full).
// The key is taken from any other action; that action, or -1, is returned. A fixed key or one
// without a name binds nothing and returns -2.
int bind_set_key(int action, int scancode, bool add);
// The same for a gamepad chord (a chord of two binds only to hotkeys; for a NES button its
// first input is taken).
int bind_set_chord(int action, pad_chord_t chord, bool add);

// Names: SDL's names of keys and gamepad buttons ("Right Shift", "leftshoulder"), the triggers
// by SDL's axis names ("righttrigger"); a comma in a key's name is written "Comma".
// Writes `action`'s keys or chords as settings.ini lists them ("X,K", "back+start"); "" for none.
void bind_format_keys(int action, char* out, size_t size);
void bind_format_chords(int action, char* out, size_t size);
// The text of one key or chord for the menu.
void bind_key_text(int scancode, char* out, size_t size);
void bind_chord_text(pad_chord_t chord, char* out, size_t size);

// A line "key.<action>=<keys>" or "pad.<action>=<buttons>": 0 when the key is not a binding's,
// 1 applied, -1 a bad line (unknown action or name, too many, a fixed key on another action),
// which changes nothing. An empty list unbinds the action.
int bind_apply_line(const char* key, const char* value);
// Calls write(line) for every action whose binding differs from the defaults, one line each
// without the newline; false as soon as a write fails.
bool bind_write_lines(bool (*write)(void* context, const char* line), void* context);
