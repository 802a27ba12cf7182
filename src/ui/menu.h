// The options menu and toasts, drawn with Dear ImGui over the game picture.
#pragma once
#include <cstddef>
#include <cstdint>

struct SDL_Window;
struct SDL_Renderer;
union SDL_Event;
struct SDL_Rect;

enum { action_none = 0, action_save_state = 1, action_load_state = 2 };

// Sets up Dear ImGui with its SDL3 and SDL_Renderer3 backends and reads settings.ini. False when a
// backend does not start; the game then runs without menu and toasts go to standard error.
bool menu_init(SDL_Window* window, SDL_Renderer* renderer);
// Saves the settings and tears Dear ImGui down.
void menu_shutdown();
// Whether the ROM is the game, so that its cheats mean something: false hides the cheat controls.
// Start-up says so once it has loaded the ROM, which comes after menu_init; until then they show.
// The cheat values at the moment they become unavailable are the ones the settings file keeps
// from then on: another ROM's session runs with them off, the player's choices for the game stay.
void menu_set_cheats_available(bool available);

// Hands an event to Dear ImGui when one of its frames will follow (menu open or a toast showing);
// otherwise only gamepad hot-plug and focus changes, so that no stale input waits in its queue.
void menu_process_event(const SDL_Event* event);
bool menu_is_open();
// A list of the menu is open or a widget is being edited: Escape then belongs to that widget.
bool menu_is_editing();
// Opens or closes the menu; closing saves the settings.
void menu_toggle();
// After "Change ROM..." was pressed (call between the menu's frames, while the game is paused): runs
// the welcome screen over the game. A ROM the player confirmed there is remembered, its path goes to
// menu_new_rom and the run ends, for start-up to begin again with it; otherwise the game goes on.
// Either way the menu closes.
void menu_run_change_rom();
extern char* menu_new_rom;  // owned (SDL_free); null until a new ROM was confirmed
// The save or load the menu asked for (action_*), once.
int menu_take_pending_action();
// The menu over a darkened picture when open, and any toast; no Dear ImGui frame when neither.
void menu_draw();

// Scales Dear ImGui's style and text for the window's size as the menu does (for the welcome
// screen, which shares the menu's context); nothing when the menu could not start.
void menu_scale_for_window();

// The options window's controls in reading order, as its last frame drew them (the order Up and
// Down walk), and the one that has the keyboard or gamepad focus (-1: none, or the menu is closed).
int menu_control_count();
const char* menu_control_name(int index);
int menu_focused_control();
// The largest whole window scale (256 x 240 times n, at most 5) that fits a display's usable area;
// 5 when the area is unknown.
int menu_largest_window_scale(const SDL_Rect* usable);

// The help of "Frame interpolation" for a game running at `rate` frames per second on a display
// refreshing at `refresh` Hz (0 when unknown): what the option needs and what the display has.
void menu_interpolation_help(float rate, float refresh, char* out, size_t size);

// Shows a message in the bottom-left corner for toast_duration_ms, cut to 159 characters.
void toast_post(const char* text);
constexpr uint64_t toast_duration_ms = 2000;
extern char toast_text[160];
extern uint64_t toast_until;  // SDL_GetTicks milliseconds; visible while the clock is below this
// Whether the toast is drawn at `now_ms`.
inline bool toast_visible(uint64_t now_ms) { return now_ms < toast_until; }

// The path of a slot's save-state file, "state<slot>.sav" in the data folder (the working directory
// when there is none). False (with a message) when it does not fit in `size`: never a cut path.
bool state_file_path(int slot, char* out, size_t size);
