#include "ui/welcome.h"

#include <SDL3/SDL.h>
#include <fcntl.h>
#include <imgui.h>
#include <imgui_impl_sdl3.h>
#include <imgui_impl_sdlrenderer3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cfloat>

#include "cart/cart.h"
#include "frontend/context.h"
#include "frontend/video.h"
#include "recompiled/recognition.h"
#include "runtime/file_io.h"
#include "ui/backdrop.h"
#include "ui/menu.h"
#include "ui/settings.h"

namespace {

// The open-file dialog's result, handed over from whatever thread SDL calls back on: the callback
// swaps its owned copy in and frees whatever it replaced, so no choice is lost or leaked.
std::atomic<char*> dialog_result{nullptr};
std::atomic<bool> dialog_open{false};
std::atomic<bool> dialog_failed{false};
SDL_Texture* welcome_icon;  // the program's icon, while run_welcome_screen runs  // SDL could show no dialog at all (no portal, no helper)

// What the welcome window says about its buttons that could not do their work.
const char* const msg_no_dialog =
    "No file dialog is available here. Copy the ROM into the data folder below, named gloamcrest.nes: "
    "it is picked up at once.";
const char* const msg_no_folder =
    "The data folder can't be opened here. Copy its path below (Copy path) and open it another way.";

const char* const msg_unreadable = "Couldn't read that file.";
const char* const msg_not_nes = "That file isn't an NES ROM (.nes).";
const char* const msg_too_short = "That ROM file looks damaged (too short).";
const char* const msg_other_version =
    "This isn't the version this build was made from (Gloamcrest, Europe). It can still run in "
    "compatibility mode: slower, and with cheats disabled.";
const char* const msg_confirm_change =
    "That's the game's ROM. Use it in place of the one the game runs now? The game starts again with it.";

// Whether a folder or a file found by the search may be trusted: another local user must not be
// able to put a ROM of theirs where the search looks. True when its owner is the player (the
// effective user) or root and neither its group nor other users may write to it (a folder like
// /tmp never qualifies). Otherwise false, with the reason.
bool trusted(const struct stat& info, bool folder, const char** why) {
    if (info.st_uid != geteuid() && info.st_uid != 0) {
        *why = folder ? "its folder belongs to another user" : "it belongs to another user";
        return false;
    }
    if (!(info.st_mode & (S_IWGRP | S_IWOTH))) return true;
    *why = folder ? "other users can write to its folder" : "other users can write to it";
    return false;
}

// The folder `path` (a file's path, or its real path) lies in, as stat sees it.
bool folder_info(const char* path, struct stat* info) {
    char folder[frontend_path_size];
    const int length = std::snprintf(folder, sizeof folder, "%s", path);
    if (length < 0 || (size_t)length >= sizeof folder) return false;
    char* slash = std::strrchr(folder, '/');
    if (!slash) std::snprintf(folder, sizeof folder, ".");
    else if (slash == folder) folder[1] = 0;
    else *slash = 0;
    return stat(folder, info) == 0;
}

// A search candidate is taken when it is a regular file (or a link to one) that the player can
// read, and both it and the folders holding its name and its real file pass `trusted`. A file that
// is there but refused is named on standard error with the reason. The open never blocks: a FIFO
// or a device is refused, not waited on.
bool candidate_usable(const char* path) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info, folder;
    const char* why = nullptr;
    char real[PATH_MAX];
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) why = "not a regular file";
    else if (!folder_info(path, &folder) || !realpath(path, real)) why = "its folder cannot be examined";
    else if (trusted(folder, true, &why) && folder_info(real, &folder) && trusted(folder, true, &why))
        trusted(info, false, &why);
    close(fd);
    if (why) std::fprintf(stderr, "warning: not using %s: %s\n", path, why);
    return why == nullptr;
}

// Folder text (ends in a separator) + name; false when the whole does not fit (never cut).
bool folder_join(char* out, size_t size, const char* folder, size_t folder_length, const char* name) {
    const bool separated = folder_length > 0 && (folder[folder_length - 1] == '/' || folder[folder_length - 1] == '\\');
    if (folder_length >= size) return false;
    const int length = std::snprintf(out, size, "%.*s%s%s", (int)folder_length, folder, separated ? "" : "/", name);
    return length >= 0 && (size_t)length < size;
}

void set_message(char* message, size_t size, const char* text) {
    if (message && size) std::snprintf(message, size, "%s", text);
}

// The stat of the remembered copy last found not to be the supported ROM: it is not read again
// until it changes.
struct file_stamp_t {
    bool set;
    off_t size;
    struct timespec mtime;
    ino_t inode;
};

bool stamp_matches(const file_stamp_t& stamp, const struct stat& info) {
    return stamp.set && stamp.size == info.st_size && stamp.inode == info.st_ino &&
           stamp.mtime.tv_sec == info.st_mtim.tv_sec && stamp.mtime.tv_nsec == info.st_mtim.tv_nsec;
}

// A supported ROM copied into the data folder by hand ends the welcome screen.
char* pick_up_remembered(file_stamp_t* rejected) {
    const char* path = remembered_rom_path();
    struct stat info;
    if (!path || stat(path, &info) != 0 || stamp_matches(*rejected, info)) return nullptr;
    char scratch[512];
    if (check_rom_file(path, scratch, sizeof scratch) == rom_ok) return SDL_strdup(path);
    *rejected = {true, info.st_size, info.st_mtim, info.st_ino};
    return nullptr;
}

void open_rom_dialog(SDL_Window* window) {
    static const SDL_DialogFileFilter filters[] = {{"NES ROM", "nes"}, {"All files", "*"}};
    dialog_open.store(true);
    SDL_ShowOpenFileDialog(on_rom_dialog_done, nullptr, window, filters, 2, nullptr, false);
}

}  // namespace

const char* remembered_rom_path() {
    // Formed on every call, so it follows the data folder if that becomes available later.
    static char path[frontend_path_size];
    return frontend_data_path("gloamcrest.nes", path, sizeof path) ? path : nullptr;
}

char* find_rom() {
    char candidate[frontend_path_size];
    if (const char* remembered = remembered_rom_path(); remembered && candidate_usable(remembered))
        return SDL_strdup(remembered);
    if (const char* appimage = std::getenv("APPIMAGE")) {
        const char* slash = std::strrchr(appimage, '/');
        if (folder_join(candidate, sizeof candidate, appimage,
                        slash ? (size_t)(slash - appimage) : std::strlen(appimage), "gloamcrest.nes") &&
            candidate_usable(candidate))
            return SDL_strdup(candidate);
    }
    if (const char* base = SDL_GetBasePath()) {
        for (const char* name : {"gloamcrest.nes", "../../../gloamcrest.nes"}) {
            if (folder_join(candidate, sizeof candidate, base, std::strlen(base), name) && candidate_usable(candidate))
                return SDL_strdup(candidate);
        }
    }
    for (const char* name : {"rom/gloamcrest.nes", "gloamcrest.nes"})
        if (candidate_usable(name)) return SDL_strdup(name);
    return nullptr;
}

void* rom_read_file(const char* path, size_t* length) {
    // Non-blocking, so that opening a FIFO returns at once; fstat then refuses anything but a file.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info;
    uint8_t* bytes = nullptr;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (uint64_t)info.st_size <= rom_file_limit) {
        // One byte more than announced: a file that grew meanwhile is refused, not cut.
        const size_t want = (size_t)info.st_size;
        bytes = (uint8_t*)SDL_malloc(want + 1);
        size_t got = 0;
        while (bytes && got <= want) {
            ssize_t n = read(fd, bytes + got, want + 1 - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += (size_t)n;
        }
        if (bytes && got != want) {
            SDL_free(bytes);
            bytes = nullptr;
        }
        *length = want;
    }
    close(fd);
    return bytes;
}

int check_rom_bytes(const void* data, size_t length, char* message, size_t message_size) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    cart_header_t header;
    if (!bytes || length < 16 || !cart_parse_header(bytes, &header)) {
        set_message(message, message_size, msg_not_nes);
        return rom_unusable;
    }
    // The loader's rules: PRG, trainer and CHR ROM all present (sizes as NES 2.0 gives them).
    const uint64_t prg_offset = 16 + header.trainer_size;
    if (header.prg_size == 0 || length < prg_offset || length - prg_offset < header.prg_size ||
        length - prg_offset - header.prg_size < header.chr_rom_size) {
        set_message(message, message_size, msg_too_short);
        return rom_unusable;
    }
    if (!mapper_supported(header.mapper)) {
        if (message && message_size)
            std::snprintf(message, message_size, "That ROM can't run here: mapper %d is not supported.",
                          (int)header.mapper);
        return rom_unusable;
    }
    const uint8_t* prg = bytes + prg_offset;
    if (game_rom_supported(prg, header.prg_size, header.mapper, crc32(prg, header.prg_size))) return rom_ok;
    set_message(message, message_size, msg_other_version);
    return rom_other_version;
}

int check_rom_file(const char* path, char* message, size_t message_size) {
    size_t length;
    void* bytes = rom_read_file(path, &length);
    if (!bytes) {
        set_message(message, message_size, msg_unreadable);
        return rom_unusable;
    }
    int result = check_rom_bytes(bytes, length, message, message_size);
    SDL_free(bytes);
    return result;
}

char* remember_rom_bytes(const void* bytes, size_t length, char* message, size_t message_size) {
    const char* path = remembered_rom_path();
    const char* why = "the data folder is unavailable";
    if (path && !frontend_make_data_folder()) {
        why = std::strerror(errno);
    } else if (path && file_replace_with(path, bytes, length, &why, 0600)) {  // private to the player
        return SDL_strdup(path);
    }
    if (message && message_size) std::snprintf(message, message_size, "Couldn't save a copy of the ROM: %s", why);
    return nullptr;
}

char* remember_rom(const char* path, bool accept_other_version, char* message, size_t message_size,
                   void** held_bytes, size_t* held_length) {
    size_t length;
    void* bytes = rom_read_file(path, &length);
    if (!bytes) {
        set_message(message, message_size, msg_unreadable);
        return nullptr;
    }
    char* copy = nullptr;
    const int verdict = check_rom_bytes(bytes, length, message, message_size);
    if (verdict == rom_ok || (verdict == rom_other_version && accept_other_version)) {
        copy = remember_rom_bytes(bytes, length, message, message_size);
    } else if (verdict == rom_other_version && held_bytes) {
        *held_bytes = bytes, *held_length = length, bytes = nullptr;
    }
    SDL_free(bytes);
    return copy;
}

void welcome_release_textures() {
    if (welcome_icon) SDL_DestroyTexture(welcome_icon);
    welcome_icon = nullptr;
    // The backdrop's are made again by the game's first frame.
    backdrop_release_textures();
}

void on_rom_dialog_done(void*, const char* const* filelist, int) {
    char* chosen = filelist && filelist[0] ? SDL_strdup(filelist[0]) : nullptr;
    if (chosen) SDL_free(dialog_result.exchange(chosen));
    // No list at all is SDL's way of saying no dialog could be shown; an empty one is a cancel.
    if (!filelist) dialog_failed.store(true);
    dialog_open.store(false);
}

int draw_welcome_window(SDL_Renderer* renderer, const char* message, bool offer, bool warning,
                        const char* folder_text, bool dialog_is_open, bool from_game) {
    static bool was_offered = false;
    if (!welcome_icon) welcome_icon = texture_from_image_bytes(renderer, icon_png, icon_png_size);
    SDL_Texture* icon = welcome_icon;
    // The same size of text as the options menu at this window size.
    menu_scale_for_window();
    ImGui_ImplSDLRenderer3_NewFrame();
    ImGui_ImplSDL3_NewFrame();
    ImGui::NewFrame();
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    const float width = SDL_min(viewport->Size.x * 0.85f, ImGui::GetFontSize() * 52);
    ImGui::SetNextWindowSize(ImVec2(width, 0.0f), ImGuiCond_Always);
    ImGui::Begin("Welcome", nullptr,
                 ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                     ImGuiWindowFlags_AlwaysAutoResize);
    if (icon) {
        const float side = ImGui::GetFontSize() * 4;
        ImGui::Image(ImTextureRef((ImTextureID)(intptr_t)icon), ImVec2(side, side));
        ImGui::SameLine();
    }
    ImGui::BeginGroup();
    ImGui::TextWrapped("Gloamcrest - native recompilation");
    ImGui::Separator();
    ImGui::TextWrapped(
        "This game needs your own copy of the Gloamcrest NES cartridge, as a ROM file (.nes). Choose it "
        "once and it will be remembered.");
    ImGui::EndGroup();
    ImGui::Spacing();
    // A second dialog while one is open would race the first for the hand-over.
    ImGui::BeginDisabled(dialog_is_open);
    const bool choose = ImGui::Button("Choose ROM file...");
    ImGui::EndDisabled();
    ImGui::SameLine();
    ImGui::TextDisabled("or drag the file onto this window");
    bool use_anyway = false;
    if (message[0]) {
        ImGui::Spacing();
        const ImVec4 colour = warning ? ImVec4(1.0f, 0.8f, 0.3f, 1.0f)
                              : offer ? ImGui::GetStyleColorVec4(ImGuiCol_Text)
                                      : ImVec4(1.0f, 0.45f, 0.45f, 1.0f);
        ImGui::PushStyleColor(ImGuiCol_Text, colour);
        ImGui::TextWrapped("%s", message);
        ImGui::PopStyleColor();
        if (offer) {
            // With a keyboard or a gamepad (Steam Deck), Enter or A accepts at once.
            if (!was_offered) {
                ImGui::SetKeyboardFocusHere();
                ImGui::SetNavCursorVisible(true);
            }
            use_anyway = ImGui::Button(warning ? "Use it anyway" : "Use this ROM");
        }
    }
    was_offered = offer && message[0];
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
    ImGui::TextWrapped(
        "No file dialog (e.g. Steam Deck game mode)? Put the ROM next to the app, named gloamcrest.nes, or "
        "copy it into the data folder:");
    ImGui::PopStyleColor();
    // Selectable text, so the path can be copied by hand as well as with the button.
    char path[1024];
    std::snprintf(path, sizeof path, "%s", folder_text);
    ImGui::SetNextItemWidth(-FLT_MIN);
    ImGui::InputText("##folder", path, sizeof path, ImGuiInputTextFlags_ReadOnly);
    const bool open_folder = ImGui::Button("Open data folder");
    ImGui::SameLine();
    if (ImGui::Button("Copy path")) SDL_SetClipboardText(folder_text);
    ImGui::SameLine();
    const bool quit = ImGui::Button(from_game ? "Back to the game" : "Quit");
    ImGui::Spacing();
    ImGui::TextDisabled("In the game, Escape or the gamepad's Guide button opens the options.");
    ImGui::End();
    ImGui::Render();
    ImGui_ImplSDLRenderer3_RenderDrawData(ImGui::GetDrawData(), renderer);
    return quit ? (from_game ? welcome_back : welcome_quit)
           : open_folder ? welcome_open_folder
           : use_anyway ? welcome_use_anyway
           : choose ? welcome_choose_file
                    : welcome_none;
}

char* run_welcome_screen(SDL_Window* window, SDL_Renderer* renderer, const char* first_message, bool from_game) {
    // Without the options menu's context (it could not start) the screen brings its own.
    const bool own_context = ImGui::GetCurrentContext() == nullptr;
    if (own_context) {
        ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;
        ImGui_ImplSDL3_InitForSDLRenderer(window, renderer);
        ImGui_ImplSDLRenderer3_Init(renderer);
    }
    ImGuiIO& io = ImGui::GetIO();
    const ImGuiConfigFlags saved_flags = io.ConfigFlags;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;

    char message[512] = "";
    if (first_message) std::snprintf(message, sizeof message, "%s", first_message);
    void* pending = nullptr;  // an other-version ROM's bytes, kept for "Use it anyway"
    size_t pending_length = 0;
    bool warning = false;
    char folder_text[frontend_path_size] = "";
    if (const char* path = remembered_rom_path()) {
        const char* slash = std::strrchr(path, '/');
        if (!slash) slash = std::strrchr(path, '\\');
        if (slash) std::snprintf(folder_text, sizeof folder_text, "%.*s", (int)(slash - path + 1), path);
    }
    file_stamp_t rejected = {};
    char* result = nullptr;
    uint64_t next_look_ms = 0;  // a ROM copied into the data folder is looked for once a second

    for (bool done = false; !done;) {
        char* candidate = nullptr;
        SDL_Event event;
        while (SDL_PollEvent(&event)) {
            // Straight to Dear ImGui: the menu passes events on only while it is open.
            ImGui_ImplSDL3_ProcessEvent(&event);
            if (event.type == SDL_EVENT_QUIT) {
                // The game behind this screen ends too.
                if (from_game) SDL_PushEvent(&event);
                done = true;
                break;
            }
            // Escape or B step back to the game, unless a widget (the path's text) is being used.
            const bool back_key =
                (event.type == SDL_EVENT_KEY_DOWN && event.key.key == SDLK_ESCAPE && !event.key.repeat) ||
                (event.type == SDL_EVENT_GAMEPAD_BUTTON_DOWN && event.gbutton.button == SDL_GAMEPAD_BUTTON_EAST);
            if (from_game && back_key && !ImGui::IsAnyItemActive()) done = true;
            if (event.type == SDL_EVENT_DROP_FILE && event.drop.data) {
                SDL_free(candidate);
                candidate = SDL_strdup(event.drop.data);
            }
        }
        if (done) {
            SDL_free(candidate);
            break;
        }
        if (char* chosen = dialog_result.exchange(nullptr)) {
            SDL_free(candidate);
            candidate = chosen;
        }
        if (dialog_failed.exchange(false)) {
            std::snprintf(message, sizeof message, "%s", msg_no_dialog);
            std::fprintf(stderr, "no file dialog: %s\n", SDL_GetError());
            warning = true;
        }

        if (candidate && from_game) {
            // Only held: the remembered copy is replaced when the player confirms.
            SDL_free(pending);
            pending = rom_read_file(candidate, &pending_length);
            const int verdict =
                pending ? check_rom_bytes(pending, pending_length, message, sizeof message) : rom_unusable;
            if (!pending) set_message(message, sizeof message, msg_unreadable);
            if (verdict == rom_ok) set_message(message, sizeof message, msg_confirm_change);
            if (verdict == rom_unusable) SDL_free(pending), pending = nullptr;
            warning = verdict == rom_other_version;
            std::fprintf(stderr, "ROM check: %s: %s\n", candidate,
                         verdict == rom_ok ? "ok, waiting for confirmation" : message);
            SDL_free(candidate);
            candidate = nullptr;
        }
        if (candidate) {
            SDL_free(pending);
            pending = nullptr;
            result = remember_rom(candidate, false, message, sizeof message, &pending, &pending_length);
            done = result != nullptr;
            warning = pending != nullptr;
            std::fprintf(stderr, "ROM check: %s: %s\n", candidate, done ? "ok" : message);
            SDL_free(candidate);
            if (done) break;
        }

        // The game's own backdrop around the window, as the game will show it.
        int out_w = 0, out_h = 0;
        SDL_GetCurrentRenderOutputSize(renderer, &out_w, &out_h);
        const video_rect_t picture = video_picture_rect(out_w, out_h, false);
        draw_backdrop(renderer, settings.bezel, settings.bezel_fit, {picture.x, picture.y, picture.w, picture.h},
                      out_w, out_h);
        switch (draw_welcome_window(renderer, message, pending != nullptr, warning, folder_text, dialog_open.load(),
                                    from_game)) {
        case welcome_choose_file: open_rom_dialog(window); break;
        case welcome_use_anyway:
            result = remember_rom_bytes(pending, pending_length, message, sizeof message);
            if (!result) {
                warning = false, std::fprintf(stderr, "%s\n", message);
                SDL_free(pending), pending = nullptr;  // the message replaces the offer
            }
            done = result != nullptr;
            break;
        case welcome_open_folder: {
            // The player is about to copy the ROM there: the folder must exist for the file manager.
            if (folder_text[0]) frontend_make_data_folder();
            char* url = nullptr;
            if (SDL_asprintf(&url, "file://%s", folder_text) < 0 || !SDL_OpenURL(url)) {
                std::fprintf(stderr, "warning: cannot open %s: %s\n", url ? url : folder_text, SDL_GetError());
                std::snprintf(message, sizeof message, "%s", msg_no_folder);
                warning = true;
            }
            SDL_free(url);
            break;
        }
        case welcome_quit:
        case welcome_back: done = true; break;
        default: break;
        }
        SDL_RenderPresent(renderer);
        if (done) break;
        SDL_Delay(16);
        // From the game the remembered copy is the one running: nothing to pick up.
        if (const uint64_t now = SDL_GetTicks(); !from_game && now >= next_look_ms) {
            next_look_ms = now + 1000;
            if ((result = pick_up_remembered(&rejected))) break;
        }
    }

    SDL_free(pending);
    SDL_free(dialog_result.exchange(nullptr));  // a choice that came too late
    welcome_release_textures();
    io.ConfigFlags = saved_flags;
    if (own_context) {
        ImGui_ImplSDLRenderer3_Shutdown();
        ImGui_ImplSDL3_Shutdown();
        ImGui::DestroyContext();
    }
    return result;
}
