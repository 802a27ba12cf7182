#include "ui/menu.h"

#include <SDL3/SDL.h>
#include <imgui.h>
#include <imgui_impl_sdl3.h>
#include <imgui_impl_sdlrenderer3.h>
#include <imgui_internal.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "frontend/context.h"
#include "frontend/quick_skip.h"
#include "runtime/hooks.h"
#include "runtime/machine.h"
#include "runtime/timing.h"
#include "ui/backdrop.h"
#include "ui/controls_menu.h"
#include "ui/settings.h"
#include "ui/welcome.h"

char toast_text[160];
uint64_t toast_until;

namespace {

bool menu_open;
int pending_action;
SDL_Window* menu_window;
SDL_Renderer* menu_renderer;
bool menu_ready;          // Dear ImGui and both backends started
// False when the ROM is not the game: its cheat controls are hidden, it runs with every cheat off,
// and the values the player set for the game (kept here) are what the settings file keeps.
bool cheats_available = true;
uint8_t kept_cheat_values[cheat_count];
bool menu_just_opened;    // the first frame of a menu session is still to come
ImGuiStyle base_style;    // the style at scale 1
float applied_scale;      // scale of the style now in use

// The menu's size in points at scale 1 when laid out in two columns. The menu grows with the
// window up to this fit, so that it stays legible on a handheld's screen and fits in it.
constexpr float menu_design_w = 744, menu_design_h = 500;
constexpr float max_fit = 2.5f;
constexpr float edge_margin = 8;

const char* const filter_names[] = {"None (sharp pixels)", "Scale2x (smooth edges)", "Scale3x (smooth edges)",
                                    "CRT scanlines", "Sharp bilinear (even pixels)"};
const char* const aspect_names[] = {"Square pixels", "8:7 (as on a TV)"};
const char* const backdrop_names[] = {"Pattern (built-in)", "Custom image", "Black bars", "Night city (built-in)"};
const int backdrop_menu_order[] = {backdrop_night_city, backdrop_pattern, backdrop_custom_image,
                                   backdrop_black_bars};
const char* const fit_names[] = {"Auto", "Fill (artwork)", "Repeat (patterns)"};
const char* const options_title = "Gloamcrest - Options";

// The controls of the options window in reading order, as the last frame drew them: Up and Down
// walk this list, whatever the columns, so that a d-pad reaches every control.
constexpr int max_controls = 64;
struct menu_control_t {
    ImGuiID id;
    char name[96];
};
menu_control_t controls[max_controls], drawn_controls[max_controls];
int control_count, drawn_count;
ImGuiID focus_target;  // the control Up or Down moves to in this frame
ImGuiID volume_id;     // Left and Right change the volume while it has the focus

int control_index(ImGuiID id) {
    for (int i = 0; i < control_count; i++)
        if (controls[i].id == id) return i;
    return -1;
}

// Records the widget just drawn as the next control in reading order, and gives it the focus when
// Up or Down moved there.
void control(const char* name) {
    const ImGuiID id = ImGui::GetItemID();
    if (drawn_count < max_controls) {
        drawn_controls[drawn_count].id = id;
        std::snprintf(drawn_controls[drawn_count].name, sizeof drawn_controls[0].name, "%s", name);
        drawn_count++;
    }
    if (id != 0 && id == focus_target) {
        ImGui::SetFocusID(id, ImGui::GetCurrentWindow());
        ImGui::SetNavCursorVisibleAfterMove();
        ImGui::ScrollToItem(ImGuiScrollFlags_KeepVisibleEdgeY);
        focus_target = 0;
    }
}

// Takes Up and Down (keys, d-pad, stick) from Dear ImGui's nearest-in-direction search and moves
// through the list instead; Left and Right stay with it (between the columns, along a row) except
// on the volume slider, where they change the volume in steps of 5 %.
void steer_navigation() {
    ImGuiContext& g = *GImGui;
    focus_target = 0;
    ImGuiWindow* options = ImGui::FindWindowByName(options_title);
    if (!options || g.NavWindow != options || !g.NavMoveSubmitted || g.NavLayer != ImGuiNavLayer_Main) return;
    const ImGuiNavMoveFlags special = ImGuiNavMoveFlags_IsTabbing | ImGuiNavMoveFlags_IsPageMove |
                                      ImGuiNavMoveFlags_ScrollToEdgeY | ImGuiNavMoveFlags_AllowCurrentNavId |
                                      ImGuiNavMoveFlags_FocusApi;
    if (g.NavMoveFlags & special) return;
    const int at = control_index(g.NavId);
    if (at < 0) return;
    const ImGuiDir dir = g.NavMoveDir;
    if ((dir == ImGuiDir_Left || dir == ImGuiDir_Right) && controls[at].id == volume_id) {
        ImGui::NavMoveRequestCancel();
        settings.volume = SDL_clamp(settings.volume + (dir == ImGuiDir_Left ? -5 : 5), 0, 100);
        return;
    }
    if (dir != ImGuiDir_Up && dir != ImGuiDir_Down) return;
    ImGui::NavMoveRequestCancel();
    const int next = at + (dir == ImGuiDir_Down ? 1 : -1);
    if (next >= 0 && next < control_count) focus_target = controls[next].id;
}

// The scale for this window: the display's own, times how much the two-column menu can grow in it.
// Rounded so that the font lands on whole pixels, which keeps the pixel font crisp.
float wanted_scale(bool* two_columns) {
    float display = SDL_GetWindowDisplayScale(menu_window);
    if (!(display > 0)) display = 1;
    int w = 0, h = 0;
    SDL_GetWindowSize(menu_window, &w, &h);
    *two_columns = w >= menu_design_w * display;
    float fit = SDL_min(w / (menu_design_w * display), h / (menu_design_h * display));
    float scale = display * SDL_clamp(fit, 1.0f, max_fit);
    float font = base_style.FontSizeBase > 0 ? base_style.FontSizeBase : 13.0f;
    return SDL_max(1.0f, std::floor(font * scale) / font);
}

void apply_scale(float scale) {
    if (std::fabs(scale - applied_scale) < 0.001f) return;
    ImGuiStyle& style = ImGui::GetStyle();
    style = base_style;
    style.ScaleAllSizes(scale);
    style.FontScaleMain = scale;
    applied_scale = scale;
}

// Forgets every event and key Dear ImGui holds, so nothing pressed before reaches the menu.
void clear_input() {
    ImGuiIO& io = ImGui::GetIO();
    io.ClearEventsQueue();
    io.ClearInputKeys();
}

// Saves the settings; a failure is shown as a toast (settings_save says why on standard error).
void save_settings() {
    // Another ROM's session has the cheats off; the file keeps the game's.
    uint8_t session_values[cheat_count] = {};
    if (!cheats_available) {
        std::memcpy(session_values, cheat_values, sizeof session_values);
        std::memcpy(cheat_values, kept_cheat_values, sizeof cheat_values);
    }
    // The data folder is made when something is first written there.
    errno = 0;
    const bool saved = settings_path[0] && frontend_make_data_folder() && settings_save();
    const int error = errno;
    if (!cheats_available) std::memcpy(cheat_values, session_values, sizeof cheat_values);
    if (saved || !settings_path[0]) return;  // no data folder: nothing is ever saved, as designed
    // settings_save has said why on standard error and kept the reason.
    if (settings_save_error[0]) {
        toast_post(settings_save_error);
        return;
    }
    char message[160];
    std::snprintf(message, sizeof message, "Settings not saved: %s", error ? std::strerror(error) : "write failed");
    toast_post(message);
}

void close_menu() {
    menu_open = false;
    save_settings();
}

bool change_rom_asked;  // "Change ROM..." was pressed: the welcome screen runs after this frame

// "(?)" after the last widget, with its help as a tooltip when either is hovered by the pointer, or
// when the widget has the focus and the help button (the gamepad's Y, or the '?' key) is held. The
// focus alone opens nothing: a tooltip would cover the next controls.
void help_marker(const char* text) {
    const ImGuiHoveredFlags hover = ImGuiHoveredFlags_ForTooltip | ImGuiHoveredFlags_NoNavOverride;
    bool widget = ImGui::IsItemHovered(hover);
    const bool asked = ImGui::GetItemID() != 0 && ImGui::GetItemID() == GImGui->NavId &&
                       (ImGui::IsKeyDown(ImGuiKey_GamepadFaceUp) || ImGui::IsKeyDown(ImGuiKey_Slash));
    ImGui::SameLine();
    ImGui::TextDisabled("(?)");
    if ((widget || asked || ImGui::IsItemHovered(hover)) && ImGui::BeginTooltip()) {
        ImGui::PushTextWrapPos(ImGui::GetFontSize() * 24.0f);
        ImGui::TextUnformatted(text);
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
    }
}

void slot_label(int slot, char* out, size_t size) {
    char path[frontend_path_size];
    SDL_PathInfo info;
    SDL_DateTime t;
    if (!state_file_path(slot, path, sizeof path) || !SDL_GetPathInfo(path, &info) || info.type != SDL_PATHTYPE_FILE)
        std::snprintf(out, size, "Slot %d  (empty)##slot%d", slot, slot);
    else if (SDL_TimeToDateTime(info.modify_time, &t, true))
        std::snprintf(out, size, "Slot %d  (%04d-%02d-%02d %02d:%02d)##slot%d", slot, t.year, t.month, t.day,
                      t.hour, t.minute, slot);
    else
        std::snprintf(out, size, "Slot %d##slot%d", slot, slot);
}

void section_save_states() {
    ImGui::SeparatorText("Save states");
    for (int slot = 1; slot <= 4; slot++) {
        char label[96];
        slot_label(slot, label, sizeof label);
        if (ImGui::RadioButton(label, settings.state_slot == slot)) settings.state_slot = slot;
        char name[16];
        std::snprintf(name, sizeof name, "Slot %d", slot);
        control(name);
    }
    if (ImGui::Button("Save state")) {
        close_menu();
        pending_action = action_save_state;
    }
    control("Save state");
    ImGui::SameLine();
    if (ImGui::Button("Load state")) {
        close_menu();
        pending_action = action_load_state;
    }
    control("Load state");
    ImGui::SameLine();
    char hint[160];
    controls_state_hint(hint, sizeof hint);
    if (hint[0]) ImGui::TextDisabled("%s", hint);
}

void section_cheats() {
    ImGui::SeparatorText("Cheats");
    if (!cheats_available) {
        ImGui::TextDisabled("Cheats need the supported ROM version (Europe).");
        return;
    }
    if (cheat_count == 0) {
        ImGui::TextDisabled("No cheats defined in the game config.");
        return;
    }
    for (int k = 0; k < cheat_count; k++) {
        const cheat_t& c = cheats[k];
        uint8_t& value = cheat_values[k];
        if (c.option_count == 0) {
            bool on = value != 0;
            if (ImGui::Checkbox(c.label, &on)) value = on;
            control(c.label);
        } else {
            const bool off = value == 0 || value > c.option_count;
            ImGui::SetNextItemWidth(12 * ImGui::GetFontSize());
            if (ImGui::BeginCombo(c.label, off ? "Off" : c.option_names[value - 1])) {
                if (ImGui::Selectable("Off", off)) value = 0;
                if (off) ImGui::SetItemDefaultFocus();
                for (int i = 1; i <= c.option_count; i++) {
                    ImGui::PushID(i);
                    if (ImGui::Selectable(c.option_names[i - 1], value == i)) value = (uint8_t)i;
                    if (value == i) ImGui::SetItemDefaultFocus();
                    ImGui::PopID();
                }
                ImGui::EndCombo();
            }
            control(c.label);
        }
        if (c.description && c.description[0]) help_marker(c.description);
    }
}

void section_rewind() {
    ImGui::Checkbox("Rewind (hold R / L1)", &settings.rewind);
    control("Rewind (hold R / L1)");
    help_marker("Hold R (or L1/LB on a gamepad) to play the game backwards, with its sound; the longer you "
                "hold it the faster it goes. Let go to play on from there. Keeps the last minutes of play "
                "in memory (rewind_minutes in settings.ini, 10 by default).");
}

void section_convenience() {
    ImGui::SeparatorText("Convenience");
    if (!quick_skip_available()) {
        ImGui::TextDisabled("Quick skip needs the supported ROM version (Europe).");
        return;
    }
    // The label names the keys bound now; its id stays the same whatever they are.
    char label[96], with_id[112];
    controls_quick_skip_label(label, sizeof label);
    std::snprintf(with_id, sizeof with_id, "%s###quick_skip", label);
    ImGui::Checkbox(with_id, &settings.quick_skip);
    control(label);
    help_marker("Press Tab (or R1/RB on a gamepad) during the intro, briefings or dialogue boxes to race "
                "through them to the next screen where you play or choose: the map or the stage. Any game "
                "button stops it.");
    section_rewind();
}

void combo_of(const char* label, int32_t* value, const char* const* names, int count) {
    ImGui::SetNextItemWidth(15 * ImGui::GetFontSize());
    ImGui::Combo(label, value, names, count);
    control(label);
}

void custom_image_rows() {
    if (custom_backdrop_exists()) {
        combo_of("Image fit", &settings.bezel_fit, fit_names, 3);
        help_marker("Fill scales the image to cover the window (best for posters and artwork). Repeat fits "
                    "its height and tiles it sideways (best for patterns).");
        return;
    }
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1.0f, 0.8f, 0.3f, 1.0f));
    ImGui::TextWrapped("No bezel.png / bezel.jpg found, showing the pattern. Put one in:");
    ImGui::PopStyleColor();
    const char* folder = frontend_data_folder();
    ImGui::TextWrapped("%s", folder ? folder : "");
    if (ImGui::Button("Open data folder") && folder) {
        // The player is about to put a file there: the folder must exist for the file manager.
        frontend_make_data_folder();
        char* url = nullptr;
        if (SDL_asprintf(&url, "file://%s", folder) >= 0) SDL_OpenURL(url);
        SDL_free(url);
    }
    control("Open data folder");
    ImGui::SameLine();
    if (ImGui::Button("Reload")) release_custom_backdrop();
    control("Reload");
}

void section_video() {
    ImGui::SeparatorText("Video");
    if (ImGui::Checkbox("Fullscreen", &settings.fullscreen)) SDL_SetWindowFullscreen(menu_window, settings.fullscreen);
    control("Fullscreen");
    ImGui::Checkbox("Integer scaling", &settings.integer_scale);
    control("Integer scaling");
    help_marker("Only scale the picture by whole numbers, so every NES pixel is the same size.");
    if (!settings.fullscreen) {
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted("Window size:");
        // Only the sizes that fit the display: a larger window puts the menu and the picture's
        // edges off the screen.
        SDL_Rect area;
        const SDL_Rect* usable =
            SDL_GetDisplayUsableBounds(SDL_GetDisplayForWindow(menu_window), &area) ? &area : nullptr;
        const int most = menu_largest_window_scale(usable);
        for (int n = 1; n <= most; n++) {
            char label[8];
            std::snprintf(label, sizeof label, "%dx", n);
            ImGui::SameLine();
            if (ImGui::Button(label)) SDL_SetWindowSize(menu_window, 256 * n, 240 * n);
            control(label);
        }
    }
    combo_of("Filter", &settings.filter, filter_names, 5);
    help_marker("Scale2x/Scale3x redraw pixel-art edges at higher resolution. CRT imitates the scanlines of an "
                "old TV, which the art was designed for. Sharp bilinear makes every NES pixel the same size "
                "and softens only the fraction left over between them.");
    combo_of("Pixel shape", &settings.aspect, aspect_names, 2);
    help_marker("Square pixels show the picture as the NES made it. 8:7 makes each pixel a little wider, "
                "as a television drew them.");

    const int32_t before = settings.bezel;
    ImGui::SetNextItemWidth(15 * ImGui::GetFontSize());
    if (ImGui::BeginCombo("Background", backdrop_names[before >= 0 && before < 3 ? before : 3])) {
        for (int kind : backdrop_menu_order) {
            if (ImGui::Selectable(backdrop_names[kind], settings.bezel == kind)) settings.bezel = kind;
            if (settings.bezel == kind) ImGui::SetItemDefaultFocus();
        }
        ImGui::EndCombo();
    }
    control("Background");
    // Choosing the custom image again loads the file afresh, so a new or changed file shows.
    if (settings.bezel == backdrop_custom_image && before != backdrop_custom_image) release_custom_backdrop();
    help_marker("What fills the space around the picture. The night city is \"Gloamcrest Nights\" by the "
                "Gloamcrest Recomp project, released under CC0 (public domain) in the project's source "
                "repository. For a custom image, put bezel.png or bezel.jpg in the game's data folder.");
    if (settings.bezel == backdrop_custom_image) custom_image_rows();

    ImGui::Checkbox("Remove sprite flicker", &settings.no_flicker);
    control("Remove sprite flicker");
    help_marker("The NES can only show 8 sprites per line, so games flicker when more are on screen. This draws "
                "all of them. Gameplay is unaffected.");
}

// Input latency: run-ahead, VSync and the measured figure.
void section_latency() {
    static const char* const ahead_names[] = {"Off", "1 frame", "2 frames", "3 frames"};
    int ahead = settings.run_ahead >= 0 && settings.run_ahead <= 3 ? settings.run_ahead : 0;
    ImGui::SetNextItemWidth(10 * ImGui::GetFontSize());
    if (ImGui::Combo("Run-ahead", &ahead, ahead_names, 4)) settings.run_ahead = ahead;
    control("Run-ahead");
    help_marker("Shows the picture this many frames ahead of the game, run with the buttons you hold now, so "
                "the game's own reaction delay vanishes. Sound stays on the real frames and trails the picture "
                "by as much. 1 removes most games' delay; more can make some things jump back when you press.");
    ImGui::Checkbox("VSync", &settings.vsync);
    control("VSync");
    help_marker("Waits for the display's refresh before showing a frame, so the picture never tears. Adds a "
                "little delay; the game follows the display's rate when it is within 1% of its own.");
    ImGui::Checkbox("Read input late", &settings.late_input);
    control("Read input late");
    help_marker("Waits until just before the next frame is due before reading the buttons, so each frame is "
                "run with input a fraction of a millisecond old.");
    ImGui::Checkbox("Show latency (debug)", &settings.show_latency);
    control("Show latency (debug)");
}

void section_performance() {
    ImGui::SeparatorText("Performance");
    ImGui::Checkbox("Remove slowdown", &settings.remove_slowdown);
    control("Remove slowdown");
    help_marker("Gives the NES CPU twice the time per frame, so scenes with many enemies no longer slow down. "
                "Game speed and music are unchanged.");
    const float rate = (float)frame_rate_hz();
    const SDL_DisplayMode* mode = SDL_GetCurrentDisplayMode(SDL_GetDisplayForWindow(menu_window));
    const float refresh = mode ? mode->refresh_rate : 0.0f;
    // On a display slower than twice the game's rate the generated frames are never seen: the
    // option is offered only to switch it off there.
    const bool too_slow = refresh > 0 && 2 * rate > refresh + 1;
    ImGui::BeginDisabled(too_slow && !settings.frame_interp);
    ImGui::Checkbox("Frame interpolation (experimental)", &settings.frame_interp);
    control("Frame interpolation (experimental)");
    ImGui::EndDisabled();
    char help[400];
    menu_interpolation_help(rate, refresh, help, sizeof help);
    help_marker(help);
    section_latency();
}

void section_audio() {
    ImGui::SeparatorText("Audio");
    ImGui::SetNextItemWidth(15 * ImGui::GetFontSize());
    ImGui::SliderInt("Volume", &settings.volume, 0, 100, "%d%%", ImGuiSliderFlags_AlwaysClamp);
    volume_id = ImGui::GetItemID();
    control("Volume");
}

void bottom_rows() {
    ImGui::Separator();
    if (ImGui::Button("Reset to defaults")) {
        settings_reset_keeping_slot();
        SDL_SetWindowFullscreen(menu_window, true);
        toast_post("Settings reset to defaults (all cheats off)");
    }
    control("Reset to defaults");
    help_marker("Turns all cheats and enhancements off, except the background and slowdown removal.");
    if (ImGui::Button("Resume")) close_menu();
    control("Resume");
    ImGui::SameLine();
    if (ImGui::Button("Controls")) controls_page_show(true);
    control("Controls");
    ImGui::SameLine();
    if (ImGui::Button("Change ROM...")) change_rom_asked = true;
    control("Change ROM...");
    ImGui::SameLine();
    if (ImGui::Button("Quit game")) {
        std::fputs("quit from the menu\n", stderr);
        cpu_state.quit_requested = 1;
    }
    control("Quit game");
    ImGui::SameLine();
    char hint[96];
    controls_menu_hint(hint, sizeof hint);
    ImGui::TextDisabled("%s", hint);
}

void draw_options(bool two_columns) {
    // The gamepad's B backs out of the menu as Escape does, unless it is closing a list or ending
    // an edit first.
    if (!menu_just_opened && ImGui::IsKeyPressed(ImGuiKey_GamepadFaceRight, false) && !menu_is_editing()) {
        if (!controls_page_shown()) {
            close_menu();
            return;
        }
        controls_page_show(false);  // from the Controls page back to the options
    }
    const ImGuiViewport* view = ImGui::GetMainViewport();
    const float margin = edge_margin * applied_scale;
    ImGui::SetNextWindowPos(view->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    // Taller than the window, the menu scrolls; the focused widget is always scrolled into view.
    ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(SDL_max(view->Size.x - 2 * margin, 1.0f),
                                                             SDL_max(view->Size.y - 2 * margin, 1.0f)));
    if (menu_just_opened) ImGui::SetNextWindowFocus();
    steer_navigation();
    // Every visit starts on the first control, where a d-pad walk begins.
    if (menu_just_opened && control_count > 0) focus_target = controls[0].id;
    drawn_count = 0;
    ImGui::Begin(options_title, nullptr,
                 ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize);
    if (controls_page_shown()) {
        controls_page_draw();
        ImGui::End();
        return;
    }
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(ImGui::GetFontSize() * 0.5f, 0));
    if (two_columns && ImGui::BeginTable("##columns", 2, ImGuiTableFlags_SizingFixedFit)) {
        ImGui::TableNextColumn();
        section_save_states();
        section_cheats();
        section_convenience();
        ImGui::TableNextColumn();
        section_video();
        section_performance();
        section_audio();
        ImGui::EndTable();
    } else {
        section_save_states();
        section_cheats();
        section_convenience();
        section_video();
        section_performance();
        section_audio();
    }
    ImGui::PopStyleVar();
    bottom_rows();
    ImGui::End();
    std::memcpy(controls, drawn_controls, sizeof controls);
    control_count = drawn_count;
}

void draw_toast() {
    const ImGuiViewport* view = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(ImVec2(view->Pos.x + 12, view->Pos.y + view->Size.y - 12), ImGuiCond_Always,
                            ImVec2(0, 1));
    ImGui::SetNextWindowBgAlpha(0.75f);
    ImGui::Begin("##toast", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize |
                     ImGuiWindowFlags_NoMouseInputs | ImGuiWindowFlags_NoFocusOnAppearing |
                     ImGuiWindowFlags_NoNavInputs | ImGuiWindowFlags_NoNavFocus);
    ImGui::TextUnformatted(toast_text);
    ImGui::End();
}

}  // namespace

bool menu_init(SDL_Window* window, SDL_Renderer* renderer) {
    menu_window = window;
    menu_renderer = renderer;
    backdrop_set_window_icon(window);
    settings_load();

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    // Without a mouse (a handheld) the player must always see which widget has the focus.
    io.ConfigNavCursorVisibleAlways = true;

    ImGui::StyleColorsDark();
    ImGuiStyle& style = ImGui::GetStyle();
    style.WindowRounding = 6;
    style.FrameRounding = 4;
    style.WindowPadding = ImVec2(14, 12);
    style.ItemSpacing = ImVec2(8, 8);
    // The game picture must not show through the text, neither in the window nor in its help.
    style.Colors[ImGuiCol_WindowBg].w = 1.0f;
    style.Colors[ImGuiCol_PopupBg].w = 1.0f;
    base_style = style;
    applied_scale = 1;

    if (!ImGui_ImplSDL3_InitForSDLRenderer(window, renderer)) {
        ImGui::DestroyContext();
        return false;
    }
    if (!ImGui_ImplSDLRenderer3_Init(renderer)) {
        ImGui_ImplSDL3_Shutdown();
        ImGui::DestroyContext();
        return false;
    }
    menu_ready = true;
    return true;
}

void menu_shutdown() {
    save_settings();
    if (!menu_ready) return;
    ImGui_ImplSDLRenderer3_Shutdown();
    ImGui_ImplSDL3_Shutdown();
    ImGui::DestroyContext();
    menu_ready = false;
    menu_open = false;
}

void menu_process_event(const SDL_Event* event) {
    if (!menu_ready) return;
    // Device and focus changes are rare and only update the backend's own state.
    bool always = event->type == SDL_EVENT_GAMEPAD_ADDED || event->type == SDL_EVENT_GAMEPAD_REMOVED ||
                  event->type == SDL_EVENT_WINDOW_FOCUS_GAINED || event->type == SDL_EVENT_WINDOW_FOCUS_LOST;
    if (always || menu_open || toast_visible(SDL_GetTicks())) ImGui_ImplSDL3_ProcessEvent(event);
}

void menu_set_cheats_available(bool available) {
    if (cheats_available && !available) std::memcpy(kept_cheat_values, cheat_values, sizeof kept_cheat_values);
    cheats_available = available;
}

bool menu_is_open() { return menu_open; }

bool menu_is_editing() {
    return menu_ready && menu_open &&
           (ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId) || ImGui::IsAnyItemActive());
}

void menu_toggle() {
    if (menu_open) {
        close_menu();
        return;
    }
    if (!menu_ready) return;  // nothing could be drawn: keep the game running
    menu_open = true;
    menu_just_opened = true;
    controls_page_show(false);
    clear_input();
}

char* menu_new_rom;

void menu_run_change_rom() {
    if (!change_rom_asked) return;
    change_rom_asked = false;
    std::fputs("change ROM from the menu\n", stderr);
    char* chosen = run_welcome_screen(menu_window, menu_renderer, nullptr, true);
    close_menu();
    if (!chosen) {
        std::fputs("ROM unchanged, back to the game\n", stderr);
        return;
    }
    std::fprintf(stderr, "ROM changed to %s, starting again\n", chosen);
    SDL_free(menu_new_rom);
    menu_new_rom = chosen;
    cpu_state.quit_requested = 1;
}

int menu_take_pending_action() {
    int action = pending_action;
    pending_action = action_none;
    return action;
}

void menu_draw() {
    if (!menu_ready) return;
    const bool toast = toast_visible(SDL_GetTicks());
    if (!menu_open && !toast) return;
    bool two_columns;
    apply_scale(wanted_scale(&two_columns));
    ImGui_ImplSDLRenderer3_NewFrame();
    ImGui_ImplSDL3_NewFrame();
    ImGui::NewFrame();
    if (menu_open) {
        ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), ImGui::GetIO().DisplaySize,
                                                      IM_COL32(0, 0, 0, 150));
        draw_options(two_columns);
        menu_just_opened = false;
    }
    if (toast) draw_toast();
    ImGui::Render();
    ImGui_ImplSDLRenderer3_RenderDrawData(ImGui::GetDrawData(), menu_renderer);
}

void toast_post(const char* text) {
    const uint64_t now = SDL_GetTicks();
    // Without the menu's backends nothing can show the toast: the log keeps the message.
    if (!menu_ready) std::fprintf(stderr, "%s\n", text);
    // Input during play never went to Dear ImGui; the toast's frames start from a clean queue.
    else if (!menu_open && !toast_visible(now)) clear_input();
    std::snprintf(toast_text, sizeof toast_text, "%s", text);
    toast_until = now + toast_duration_ms;
}

bool state_file_path(int slot, char* out, size_t size) {
    char name[32];
    std::snprintf(name, sizeof name, "state%d.sav", slot);
    if (frontend_data_path(name, out, size)) return true;
    if (frontend_data_folder()) return false;  // there is one, and the path does not fit
    const int length = std::snprintf(out, size, "%s", name);
    return length >= 0 && (size_t)length < size;
}

int menu_largest_window_scale(const SDL_Rect* usable) {
    if (!usable) return 5;
    return SDL_clamp(SDL_min(usable->w / 256, usable->h / 240), 1, 5);
}

int menu_control_count() { return control_count; }

const char* menu_control_name(int index) {
    return index >= 0 && index < control_count ? controls[index].name : "";
}

int menu_focused_control() {
    if (!menu_ready || !menu_open) return -1;
    return control_index(GImGui->NavId);
}

void menu_interpolation_help(float rate, float refresh, char* out, size_t size) {
    char display[128];
    if (!(refresh > 0))
        std::snprintf(display, sizeof display, "This display does not say how fast it runs.");
    else if (2 * rate > refresh + 1)
        std::snprintf(display, sizeof display, "This display runs at %.0f Hz, so it can't show them.", refresh);
    else
        std::snprintf(display, sizeof display, "This display runs at %.0f Hz.", refresh);
    std::snprintf(out, size,
                  "Shows a generated frame between every two real ones (%.0f -> %.0f fps) by sliding sprites and "
                  "scrolling halfway, for smoother motion. Adds half a frame of delay and can wobble on some "
                  "objects. Needs a display that runs at %.0f Hz or faster. %s",
                  rate, 2 * rate, 2 * rate, display);
}

void menu_scale_for_window() {
    if (!menu_ready) return;
    bool two_columns;
    apply_scale(wanted_scale(&two_columns));
}
