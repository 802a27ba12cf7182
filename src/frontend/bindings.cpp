/*
 * Keeps the binding table: for each action, the eight NES buttons first and then the hotkeys, it
 * holds keyboard scancodes and gamepad chords of one or two inputs. The table starts as defaults
 * built at static initialisation. The set and apply functions first remove the new input from
 * every action, so an assigned key or chord ends up in one action only. Config lines of the form
 * key.name=list or pad.name=list are parsed into the table, and only actions that differ from the
 * defaults are written back. Queries turn held inputs into NES button bits or into the hotkey an
 * input fires.
 */
#include "frontend/bindings.h"

#include <SDL3/SDL.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

bindings_t bindings;

namespace {

// Indexed by the bind_* action numbers. These names follow "key." and "pad." in config lines.
const char* const action_names[bind_action_count] = {
    "a", "b", "select", "start", "up", "down", "left", "right", "menu", "save", "load", "next_slot",
    "quick_skip", "fullscreen", "screenshot", "rewind", "fast_forward"};
const char* const action_labels[bind_action_count] = {
    "A", "B", "Select", "Start", "Up", "Down", "Left", "Right", "Menu", "Save state", "Load state",
    "Next slot", "Quick skip", "Fullscreen", "Screenshot", "Rewind (hold)", "Fast-forward (hold)"};

constexpr pad_chord_t none = {pad_none, pad_none};
constexpr pad_chord_t one(uint8_t b) { return {b, pad_none}; }

// An empty key slot is 0, and an empty chord is {pad_none, pad_none}.
constexpr binding_t keys_only(uint16_t k0, uint16_t k1 = 0) { return {{k0, k1, 0, 0}, {none, none, none, none}}; }

bindings_t make_defaults() {
    bindings_t d{};
    binding_t* a = d.actions;
    a[bind_a] = keys_only(SDL_SCANCODE_X, SDL_SCANCODE_K);
    a[bind_b] = keys_only(SDL_SCANCODE_Z, SDL_SCANCODE_J);
    a[bind_select] = keys_only(SDL_SCANCODE_RSHIFT, SDL_SCANCODE_BACKSPACE);
    a[bind_start] = keys_only(SDL_SCANCODE_RETURN);
    a[bind_up] = keys_only(SDL_SCANCODE_UP, SDL_SCANCODE_W);
    a[bind_down] = keys_only(SDL_SCANCODE_DOWN, SDL_SCANCODE_S);
    a[bind_left] = keys_only(SDL_SCANCODE_LEFT, SDL_SCANCODE_A);
    a[bind_right] = keys_only(SDL_SCANCODE_RIGHT, SDL_SCANCODE_D);
    a[bind_menu] = keys_only(SDL_SCANCODE_F1);
    a[bind_save] = keys_only(SDL_SCANCODE_F5);
    a[bind_load] = keys_only(SDL_SCANCODE_F9);
    a[bind_next_slot] = keys_only(SDL_SCANCODE_F6);
    a[bind_quick_skip] = keys_only(SDL_SCANCODE_TAB);
    a[bind_fullscreen] = keys_only(SDL_SCANCODE_F11);
    a[bind_screenshot] = keys_only(SDL_SCANCODE_F12);
    a[bind_rewind] = keys_only(SDL_SCANCODE_R);
    a[bind_fast_forward] = keys_only(SDL_SCANCODE_GRAVE);
    a[bind_a].chords[0] = one(SDL_GAMEPAD_BUTTON_SOUTH);
    a[bind_b].chords[0] = one(SDL_GAMEPAD_BUTTON_WEST);
    a[bind_b].chords[1] = one(SDL_GAMEPAD_BUTTON_EAST);
    a[bind_select].chords[0] = one(SDL_GAMEPAD_BUTTON_BACK);
    a[bind_start].chords[0] = one(SDL_GAMEPAD_BUTTON_START);
    a[bind_up].chords[0] = one(SDL_GAMEPAD_BUTTON_DPAD_UP);
    a[bind_down].chords[0] = one(SDL_GAMEPAD_BUTTON_DPAD_DOWN);
    a[bind_left].chords[0] = one(SDL_GAMEPAD_BUTTON_DPAD_LEFT);
    a[bind_right].chords[0] = one(SDL_GAMEPAD_BUTTON_DPAD_RIGHT);
    a[bind_quick_skip].chords[0] = one(SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER);
    a[bind_rewind].chords[0] = one(SDL_GAMEPAD_BUTTON_LEFT_SHOULDER);
    // Triggers are axes, so they have their own input numbers beside the SDL buttons.
    a[bind_fast_forward].chords[0] = one(pad_right_trigger);
    return d;
}

// Declared before init in the same file, so defaults is built before init_t copies it into
// bindings.
const bindings_t defaults = make_defaults();

// The table starts as the defaults.
struct init_t {
    init_t() { bindings = defaults; }
} init;

bool same(pad_chord_t x, pad_chord_t y) { return x.first == y.first && x.second == y.second; }

// A chord with its two inputs in order, so that X+Y and Y+X are one chord; the same input twice
// is the input alone.
pad_chord_t normal(pad_chord_t c) {
    // Examples: {7,7} becomes {7,none}, {5,3} becomes {3,5}, and {none,4} becomes {4,none}, so an
    // empty first slot always means an empty chord.
    if (c.second == c.first) c.second = pad_none;
    if (c.first == pad_none || (c.second != pad_none && c.second < c.first)) std::swap(c.first, c.second);
    return c;
}

bool chord_held(pad_chord_t c, const bool* pressed) {
    // pressed is indexed by input number, and the triggers use that same array.
    return c.first != pad_none && pressed[c.first] && (c.second == pad_none || pressed[c.second]);
}

// Removes `key` from every action; the action it was in, or -1.
int take_key(int scancode) {
    // Keeps the keys that do not match, packed to the front, and zeroes the tail, so set keys are
    // always contiguous. If the key appeared in several actions, the last one found is returned.
    int from = -1;
    for (int a = 0; a < bind_action_count; a++) {
        uint16_t* k = bindings.actions[a].keys;
        int n = 0;
        for (int i = 0; i < bind_max_keys; i++) {
            if (k[i] == scancode) from = a;
            else k[n++] = k[i];
        }
        while (n < bind_max_keys) k[n++] = 0;
    }
    return from;
}

int take_chord(pad_chord_t chord) {
    int from = -1;
    for (int a = 0; a < bind_action_count; a++) {
        pad_chord_t* c = bindings.actions[a].chords;
        int n = 0;
        for (int i = 0; i < bind_max_chords; i++) {
            // Empty slots are never counted as a match, so passing none leaves `from` at -1.
            if (c[i].first != pad_none && same(c[i], chord)) from = a;
            else c[n++] = c[i];
        }
        while (n < bind_max_chords) c[n++] = none;
    }
    return from;
}

std::string key_name(int scancode) {
    std::string name = SDL_GetScancodeName((SDL_Scancode)scancode);
    // Commas separate list items in config lines, so a key named "," is written as "Comma";
    // key_from_name reverses this.
    for (size_t at; (at = name.find(',')) != std::string::npos;) name.replace(at, 1, "Comma");
    return name;
}

int key_from_name(const std::string& name) {
    SDL_Scancode k = SDL_GetScancodeFromName(name.c_str());
    // The literal name is tried first, so a key whose own name contains "Comma" still resolves.
    if (k == SDL_SCANCODE_UNKNOWN) {
        std::string with_comma = name;
        for (size_t at; (at = with_comma.find("Comma")) != std::string::npos;) with_comma.replace(at, 5, ",");
        if (with_comma != name) k = SDL_GetScancodeFromName(with_comma.c_str());
    }
    return k;
}

const char* input_name(uint8_t input) {
    if (input == pad_left_trigger) return SDL_GetGamepadStringForAxis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER);
    if (input == pad_right_trigger) return SDL_GetGamepadStringForAxis(SDL_GAMEPAD_AXIS_RIGHT_TRIGGER);
    const char* name = SDL_GetGamepadStringForButton((SDL_GamepadButton)input);
    return name ? name : "?";
}

int input_from_name(const std::string& name) {
    int b = SDL_GetGamepadButtonFromString(name.c_str());
    // Button names win. Trigger names are then matched ignoring case.
    if (b >= 0 && b < SDL_GAMEPAD_BUTTON_COUNT) return b;
    if (SDL_strcasecmp(name.c_str(), input_name(pad_left_trigger)) == 0) return pad_left_trigger;
    if (SDL_strcasecmp(name.c_str(), input_name(pad_right_trigger)) == 0) return pad_right_trigger;
    return -1;
}

std::string trimmed(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace((unsigned char)s[b])) b++;
    while (e > b && std::isspace((unsigned char)s[e - 1])) e--;
    return s.substr(b, e - b);
}

// Splits at commas; a list with nothing in it (blank) has no items.
bool split(const std::string& value, std::string* items, int max, int* count) {
    *count = 0;
    // A blank value yields zero items and succeeds, so "key.a=" clears the action.
    if (trimmed(value).empty()) return true;
    size_t begin = 0;
    for (;;) {
        size_t end = value.find(',', begin);
        // Checked before storing, so items is never written past max. With max 4, "a,b,c,d,e"
        // fails on its fifth item. An empty item such as the middle of "a,,b" is kept as "", which
        // the name lookups then reject.
        if (*count == max) return false;
        items[(*count)++] = trimmed(value.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        if (end == std::string::npos) return true;
        begin = end + 1;
    }
}

int action_from_name(const char* name) {
    for (int a = 0; a < bind_action_count; a++)
        if (!std::strcmp(action_names[a], name)) return a;
    return -1;
}

// Returns -1 for a bad item or too many items. Keys are collected in a local array first, so a
// rejected line changes nothing. Returns 1 once the keys are stored.
int apply_keys(int action, const std::string& value) {
    std::string items[bind_max_keys];
    int count;
    if (!split(value, items, bind_max_keys, &count)) return -1;
    uint16_t keys[bind_max_keys] = {};
    int n = 0;
    for (int i = 0; i < count; i++) {
        int k = key_from_name(items[i]);
        if (k == SDL_SCANCODE_UNKNOWN) return -1;
        if (bind_key_fixed(k)) {
            // Escape is dropped silently from the menu's list, because it opens the menu
            // regardless. For any other action, Escape rejects the line.
            if (action == bind_menu) continue;  // it opens the menu anyway
            return -1;
        }
        bool dup = false;
        for (int j = 0; j < n; j++) dup |= keys[j] == k;
        if (!dup) keys[n++] = (uint16_t)k;
    }
    // Removing each key from every action, this one included, before the copy keeps each key in
    // one action only.
    for (int i = 0; i < n; i++) take_key(keys[i]);
    std::memcpy(bindings.actions[action].keys, keys, sizeof keys);
    return 1;
}

int apply_chords(int action, const std::string& value) {
    std::string items[bind_max_chords];
    int count;
    if (!split(value, items, bind_max_chords, &count)) return -1;
    pad_chord_t chords[bind_max_chords] = {none, none, none, none};
    int n = 0;
    for (int i = 0; i < count; i++) {
        const std::string& item = items[i];
        size_t plus = item.find('+');
        int first = input_from_name(trimmed(item.substr(0, plus)));
        int second = pad_none;
        if (plus != std::string::npos) {
            // Chords are for hotkeys; a NES button is one input.
            if (action < bind_nes_count) return -1;
            second = input_from_name(trimmed(item.substr(plus + 1)));
        }
        // input_from_name gives -1 for an unknown name. A single-input item keeps second as
        // pad_none.
        if (first < 0 || second < 0) return -1;
        // Put in the same form as stored chords, so same() and the fixed-chord check match either
        // order.
        pad_chord_t c = normal({(uint8_t)first, (uint8_t)second});
        if (bind_chord_fixed(c)) {
            if (action == bind_menu) continue;
            return -1;
        }
        bool dup = false;
        for (int j = 0; j < n; j++) dup |= same(chords[j], c);
        if (!dup) chords[n++] = c;
    }
    for (int i = 0; i < n; i++) take_chord(chords[i]);
    std::memcpy(bindings.actions[action].chords, chords, sizeof chords);
    return 1;
}

}  // namespace

// Out-of-range actions give "".
const char* bind_action_name(int action) { return action >= 0 && action < bind_action_count ? action_names[action] : ""; }
const char* bind_action_label(int action) {
    return action >= 0 && action < bind_action_count ? action_labels[action] : "";
}

const bindings_t& bind_defaults() { return defaults; }
void bind_reset() { bindings = defaults; }

// keys is indexed by scancode. NES action a sets bit a, and empty slots (0) are skipped.
uint8_t bind_keyboard_buttons(const bool* keys) {
    uint8_t buttons = 0;
    for (int a = 0; a < bind_nes_count; a++)
        for (uint16_t k : bindings.actions[a].keys)
            if (k && keys[k]) buttons |= (uint8_t)(1u << a);
    return buttons;
}

uint8_t bind_pad_buttons(const bool* pressed) {
    uint8_t buttons = 0;
    for (int a = 0; a < bind_nes_count; a++)
        for (pad_chord_t c : bindings.actions[a].chords)
            if (chord_held(c, pressed)) buttons |= (uint8_t)(1u << a);
    return buttons;
}

// Either array may be null to leave that device out.
bool bind_held(int action, const bool* keys, const bool* pressed) {
    const binding_t& b = bindings.actions[action];
    if (keys)
        for (uint16_t k : b.keys)
            if (k && keys[k]) return true;
    if (pressed)
        for (pad_chord_t c : b.chords)
            if (chord_held(c, pressed)) return true;
    return false;
}

// Escape maps to the menu before the table is read. Scancodes of 0 or below match nothing, since 0
// marks an empty slot. Only hotkey actions are searched.
int bind_key_hotkey(int scancode) {
    if (bind_key_fixed(scancode)) return bind_menu;
    if (scancode <= 0) return -1;
    for (int a = bind_nes_count; a < bind_action_count; a++)
        for (uint16_t k : bindings.actions[a].keys)
            if (k == scancode) return a;
    return -1;
}

// Returns the hotkey the newly pressed input fires, or -1. *chord reports whether a chord fired
// it. For example, with Back held, pressing Start opens the menu even if Start alone is bound to
// something. Single-input hotkeys are tried only when no chord completes.
int bind_pad_hotkey(uint8_t input, const bool* pressed, bool* chord) {
    *chord = false;
    if (input >= pad_input_count) return -1;
    if (input == SDL_GAMEPAD_BUTTON_GUIDE) return bind_menu;
    // Chords first: the input that completes one fires it rather than what it does alone.
    auto completes = [&](pad_chord_t c) {
        return c.second != pad_none && ((c.first == input && pressed[c.second]) || (c.second == input && pressed[c.first]));
    };
    if (completes(normal({SDL_GAMEPAD_BUTTON_BACK, SDL_GAMEPAD_BUTTON_START}))) {
        *chord = true;
        return bind_menu;
    }
    for (int a = bind_nes_count; a < bind_action_count; a++)
        for (pad_chord_t c : bindings.actions[a].chords)
            if (completes(c)) {
                *chord = true;
                return a;
            }
    for (int a = bind_nes_count; a < bind_action_count; a++)
        for (pad_chord_t c : bindings.actions[a].chords)
            if (c.first == input && c.second == pad_none) return a;
    return -1;
}

// Escape is reserved for the menu and can never be bound.
bool bind_key_fixed(int scancode) { return scancode == SDL_SCANCODE_ESCAPE; }

// Reserved: any chord that uses Guide, and Back+Start in either order.
bool bind_chord_fixed(pad_chord_t chord) {
    chord = normal(chord);
    return chord.first == SDL_GAMEPAD_BUTTON_GUIDE || chord.second == SDL_GAMEPAD_BUTTON_GUIDE ||
           same(chord, normal({SDL_GAMEPAD_BUTTON_BACK, SDL_GAMEPAD_BUTTON_START}));
}

// Returns -2 for an invalid action or key, or a scancode with no name. Otherwise it returns the
// action the key was taken from, or -1 when it was free or already in this action.
int bind_set_key(int action, int scancode, bool add) {
    if (action < 0 || action >= bind_action_count || scancode <= 0 || scancode >= SDL_SCANCODE_COUNT ||
        bind_key_fixed(scancode) || !*SDL_GetScancodeName((SDL_Scancode)scancode))
        return -2;
    int from = take_key(scancode);
    uint16_t* k = bindings.actions[action].keys;
    // With add false, the key replaces the whole list. With add true, it is appended. When every
    // slot is full, the first key is dropped and the rest move down. A key already in this action
    // was just removed by take_key, so it moves to the end.
    if (!add) {
        std::memset(k, 0, sizeof bindings.actions[action].keys);
        k[0] = (uint16_t)scancode;
    } else {
        int n = 0;
        while (n < bind_max_keys && k[n]) n++;
        if (n == bind_max_keys) {
            std::memmove(k, k + 1, (bind_max_keys - 1) * sizeof *k);
            n--;
        }
        k[n] = (uint16_t)scancode;
    }
    return from == action ? -1 : from;
}

int bind_set_chord(int action, pad_chord_t chord, bool add) {
    // NES buttons take one input, so a second input is dropped before normalising.
    if (action < bind_nes_count) chord.second = pad_none;
    chord = normal(chord);
    if (action < 0 || action >= bind_action_count || chord.first >= pad_input_count ||
        (chord.second != pad_none && chord.second >= pad_input_count) || bind_chord_fixed(chord))
        return -2;
    int from = take_chord(chord);
    pad_chord_t* c = bindings.actions[action].chords;
    if (!add) {
        for (int i = 0; i < bind_max_chords; i++) c[i] = none;
        c[0] = chord;
    } else {
        int n = 0;
        while (n < bind_max_chords && c[n].first != pad_none) n++;
        if (n == bind_max_chords) {
            std::memmove(c, c + 1, (bind_max_chords - 1) * sizeof *c);
            n--;
        }
        c[n] = chord;
    }
    return from == action ? -1 : from;
}

// Same name form the config files use, with a comma shown as "Comma".
void bind_key_text(int scancode, char* out, size_t size) {
    std::snprintf(out, size, "%s", key_name(scancode).c_str());
}

void bind_chord_text(pad_chord_t chord, char* out, size_t size) {
    if (chord.second == pad_none)
        std::snprintf(out, size, "%s", input_name(chord.first));
    else
        std::snprintf(out, size, "%s+%s", input_name(chord.first), input_name(chord.second));
}

// A comma-joined list in the form apply_keys reads back.
void bind_format_keys(int action, char* out, size_t size) {
    std::string text;
    for (uint16_t k : bindings.actions[action].keys)
        if (k) text += (text.empty() ? "" : ",") + key_name(k);
    std::snprintf(out, size, "%s", text.c_str());
}

void bind_format_chords(int action, char* out, size_t size) {
    std::string text;
    for (pad_chord_t c : bindings.actions[action].chords) {
        if (c.first == pad_none) continue;
        char one_text[64];
        bind_chord_text(c, one_text, sizeof one_text);
        text += (text.empty() ? "" : ",") + std::string(one_text);
    }
    std::snprintf(out, size, "%s", text.c_str());
}

// Returns 0 when the key begins with neither "key." nor "pad.", so it is not a binding line.
// Returns -1 for an unknown action or a bad value, and 1 when applied.
int bind_apply_line(const char* key, const char* value) {
    const bool keyboard = !std::strncmp(key, "key.", 4);
    if (!keyboard && std::strncmp(key, "pad.", 4) != 0) return 0;
    int action = action_from_name(key + 4);
    if (action < 0) return -1;
    return keyboard ? apply_keys(action, value) : apply_chords(action, value);
}

// Writes a line only for actions whose keys or chords differ byte for byte from the defaults. It
// stops and returns false at the first line `write` rejects.
bool bind_write_lines(bool (*write)(void* context, const char* line), void* context) {
    for (int a = 0; a < bind_action_count; a++) {
        char line[512], list[400];
        const binding_t &b = bindings.actions[a], &d = defaults.actions[a];
        if (std::memcmp(b.keys, d.keys, sizeof b.keys) != 0) {
            bind_format_keys(a, list, sizeof list);
            std::snprintf(line, sizeof line, "key.%s=%s", action_names[a], list);
            if (!write(context, line)) return false;
        }
        if (std::memcmp(b.chords, d.chords, sizeof b.chords) != 0) {
            bind_format_chords(a, list, sizeof list);
            std::snprintf(line, sizeof line, "pad.%s=%s", action_names[a], list);
            if (!write(context, line)) return false;
        }
    }
    return true;
}
