// The menu's Controls page: every NES button and hotkey with its keys and gamepad buttons, each
// rebound by choosing it and pressing the new key or button; also the in-game list of controls.
#pragma once
#include <cstdint>

union SDL_Event;

// Whether the page shows in the menu in place of the options.
bool controls_page_shown();
void controls_page_show(bool shown);
// Draws the page inside the menu's window (in a Dear ImGui frame).
void controls_page_draw();

// While a control waits for its new key or button: takes the event that binds it or cancels the
// wait (true), so that neither the menu nor the hotkeys see it.
bool controls_capture_event(const SDL_Event* event);
// A control waits for its new key or button.
bool controls_capturing();
// How long it waits for a press before giving up, and how long B held alone cancels a gamepad wait.
constexpr uint64_t controls_capture_timeout_ms = 5000;
constexpr uint64_t controls_cancel_hold_ms = 1000;

// The menu's short hints: the first key bound to `action` ("F5"), or "" when it has none.
void controls_first_key(int action, char* out, int size);
// "F5 save, F9 load, F6 next slot" and "Esc / F1 / Select+Start" by the keys bound now.
void controls_state_hint(char* out, int size);
void controls_menu_hint(char* out, int size);
// "Quick skip (Tab / R1)": the first key and gamepad button of Quick skip as bound now.
void controls_quick_skip_label(char* out, int size);
