// ROM discovery and the welcome screen: finding the player's ROM, checking it, and keeping a copy
// of it in the data folder so that later starts find it at once.
#pragma once
#include <cstddef>

struct SDL_Window;
struct SDL_Renderer;

enum { rom_ok = 0, rom_other_version = 1, rom_unusable = 2 };
enum {
    welcome_none = 0,
    welcome_choose_file = 1,
    welcome_use_anyway = 2,
    welcome_open_folder = 3,
    welcome_quit = 4,
    welcome_back = 5
};

// A chosen or dropped file is read only when it is a regular file of at most this size.
constexpr size_t rom_file_limit = 64u << 20;

// The data folder followed by "gloamcrest.nes"; null while the data folder is unavailable.
// Asking creates nothing: the folder is made by the first write into it.
const char* remembered_rom_path();

// The first candidate that is a regular file the player can read and no other local user controls
// (it, the folder holding its name and the folder holding its real file are each owned by the
// player or root, and none is writable by group or others): the remembered copy, next to an
// AppImage, next to the executable (and three folders up), then rom/gloamcrest.nes and
// gloamcrest.nes in the working folder. A candidate that exists but is refused is named on standard
// error with the reason; nothing blocks on a FIFO or device. Owned (SDL_free), or null.
char* find_rom();

// Reads `path` whole into an SDL_malloc'd buffer when it is a regular file of at most
// rom_file_limit bytes; null otherwise. Never blocks on a FIFO or device.
void* rom_read_file(const char* path, size_t* length);

// rom_ok, rom_other_version or rom_unusable; for the last two a message for the player goes to
// `message` (512 bytes). A ROM the program cannot run (the loader's and the mappers' rules) is
// always rom_unusable.
int check_rom_bytes(const void* bytes, size_t length, char* message, size_t message_size);
int check_rom_file(const char* path, char* message, size_t message_size);

// Writes the bytes to remembered_rom_path through a temporary file renamed into place, making the
// data folder first when it is missing. Returns an
// owned copy of that path, or null with the message written.
char* remember_rom_bytes(const void* bytes, size_t length, char* message, size_t message_size);
// Reads the chosen file, checks it and remembers it when it is the supported ROM, or another
// version of the game and `accept_other_version`. Another version not accepted is handed to
// `held_bytes` and `held_length` when given (SDL_malloc'd, for a later remember_rom_bytes once the
// player agrees; the caller frees it), and its warning is in `message`. Returns the remembered
// copy's path (owned), or null with the message written.
char* remember_rom(const char* path, bool accept_other_version, char* message, size_t message_size,
                   void** held_bytes = nullptr, size_t* held_length = nullptr);

// Runs until the player has chosen a ROM (its remembered copy's path, owned) or quits (null).
// `first_message`, when not null, is shown from the start (why a found ROM could not be used).
// `from_game`: opened from the options menu to change the ROM. A chosen file is then only checked
// and held; it replaces the remembered copy when the player confirms it ("Use this ROM", or "Use it
// anyway" for another version). "Back to the game", Escape or the gamepad's B return null with the
// remembered copy untouched, and closing the window also queues a quit for the game.
char* run_welcome_screen(SDL_Window* window, SDL_Renderer* renderer, const char* first_message = nullptr,
                         bool from_game = false);

// One frame of the welcome window; returns one of the welcome_ choices. `offer` shows "Use it
// anyway" with a `warning` and "Use this ROM" without; `from_game` puts "Back to the game" in the
// place of "Quit".
int draw_welcome_window(SDL_Renderer* renderer, const char* message, bool offer, bool warning,
                        const char* folder_text, bool dialog_open, bool from_game = false);

// Destroys the textures the welcome window made (its icon, the backdrop's), before their renderer
// goes away.
void welcome_release_textures();

// The completion callback given to SDL_ShowOpenFileDialog; may run on another thread.
void on_rom_dialog_done(void* userdata, const char* const* filelist, int filter);
