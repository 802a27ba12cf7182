/*
 * Lets the player rebind each action's keys and gamepad inputs from a menu page, and builds short
 * key hints for other screens. A row's button, or its +, starts a wait held in the file-wide
 * `capture`. While capture.action is not negative, controls_capture_event takes the input events:
 * a key binds on its press, while gamepad inputs bind as a chord once every input held has been
 * let go. capture_popup draws the waiting window and ends the wait after
 * controls_capture_timeout_ms with nothing pressed. controls_page_draw must run on each frame the
 * page shows, since it also draws that popup and closes it when a wait has ended between frames.
 */
#include "ui/controls_menu.h"

#include <SDL3/SDL.h>
#include <imgui.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "frontend/bindings.h"
#include "ui/menu.h"
#include "ui/settings.h"

namespace {

bool page_shown;
// Set only when the page goes from hidden to shown (controls_page_show), and cleared by the first
// button control_row draws.
bool focus_first;  // the page just opened: the focus goes to its first control

// The control waiting for a press: which, from which device, and whether the press replaces its
// keys or buttons or joins them.
struct capture_t {
    // -1 means no wait; every entry point checks action < 0 before using the rest of the struct.
    int action = -1;
    bool pad;
    bool add;
    uint64_t started_ms;
    // At most two distinct inputs; pad_down does not store the first one again if it is pressed
    // again.
    uint8_t chord[2];     // inputs pressed so far (a second one makes a combination)
    int chord_count;
    // Counts every press, even one not stored in chord, so that the releases bring it back to
    // zero.
    int down_count;       // of them, still held
    uint64_t first_down_ms;
    // The triggers arrive as axis motion; this remembers which side of pad_trigger_threshold each
    // was on, so that only a crossing counts as a press or a release.
    bool trigger_down[2];
};
capture_t capture;

// Clearing action is all that ends the wait; controls_page_draw closes the popup on its next call.
void end_capture(const char* message) {
    capture.action = -1;
    if (message) toast_post(message);
}

// `from` is what bind_set_key or bind_set_chord returned: -2 when the input is refused, 0 or more
// for the action that held it before (for example 3 gives "X moved from <label of 3> to <label of
// action>"), anything else for a plain new binding.
void report(int action, int from, const char* name) {
    char message[160];
    if (from == -2)
        std::snprintf(message, sizeof message, "%s always opens the menu; it can't be bound", name);
    else if (from >= 0)
        std::snprintf(message, sizeof message, "%s moved from %s to %s", name, bind_action_label(from),
                      bind_action_label(action));
    else
        std::snprintf(message, sizeof message, "%s: %s", bind_action_label(action), name);
    end_capture(message);
}

void bind_key(int scancode) {
    char name[64];
    bind_key_text(scancode, name, sizeof name);
    // A scancode whose name is empty is refused before any binding changes.
    if (!name[0]) {
        end_capture("That key has no name; choose another");
        return;
    }
    report(capture.action, bind_set_key(capture.action, scancode, capture.add), name);
}

void bind_chord() {
    pad_chord_t chord = {capture.chord[0], capture.chord_count > 1 ? capture.chord[1] : pad_none};
    if (capture.action < bind_nes_count) chord.second = pad_none;  // a NES button is one input
    char name[64];
    bind_chord_text(chord, name, sizeof name);
    report(capture.action, bind_set_chord(capture.action, chord, capture.add), name);
}

// Guide cancels at once. Pressing A and then X gives chord {A, X} with down_count 2; a third
// distinct input is counted but not stored.
void pad_down(uint8_t input) {
    if (input == SDL_GAMEPAD_BUTTON_GUIDE) {
        end_capture("Nothing changed");
        return;
    }
    if (capture.chord_count == 0) capture.first_down_ms = SDL_GetTicks();
    if (capture.chord_count < 2 && (capture.chord_count == 0 || capture.chord[0] != input))
        capture.chord[capture.chord_count++] = input;
    capture.down_count++;
}

// The press binds when everything pressed is let go, so that two buttons held together bind as
// a combination; B held alone a second cancels.
void pad_up() {
    // Releases with nothing recorded, such as of the button that started the wait, are ignored.
    // For A down, X down, A up, X up: down_count goes 2, then 1 (returns), then 0, and {A, X}
    // binds.
    if (capture.chord_count == 0 || --capture.down_count > 0) return;
    // Only B alone, held at least controls_cancel_hold_ms, cancels; a shorter tap binds B like any
    // other button.
    if (capture.chord_count == 1 && capture.chord[0] == SDL_GAMEPAD_BUTTON_EAST &&
        SDL_GetTicks() - capture.first_down_ms >= controls_cancel_hold_ms) {
        end_capture("Nothing changed");
        return;
    }
    bind_chord();
}

void start_capture(int action, bool pad, bool add) {
    // Starts from a fresh capture_t, so chord, counts and trigger states from an earlier wait are
    // dropped.
    capture = capture_t{};
    capture.action = action;
    capture.pad = pad;
    capture.add = add;
    capture.started_ms = SDL_GetTicks();
}

void list_text(int action, bool pad, char* out, size_t size) {
    if (pad)
        bind_format_chords(action, out, size);
    else
        bind_format_keys(action, out, size);
    // Shown with a space after each comma, which settings.ini does without.
    char spaced[256];
    size_t n = 0;
    // Stopping two bytes short leaves room for a comma, its space and the terminator; a longer
    // list is cut. An empty list shows "(none)".
    for (const char* p = out; *p && n + 2 < sizeof spaced; p++) {
        spaced[n++] = *p;
        if (*p == ',') spaced[n++] = ' ';
    }
    spaced[n] = 0;
    std::snprintf(out, size, "%s", spaced[0] ? spaced : "(none)");
}

void control_row(int action) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(bind_action_label(action));
    for (int pad = 0; pad < 2; pad++) {
        char text[256], label[300];
        list_text(action, pad, text, sizeof text);
        // The menu row first lists the inputs that always open the menu, then any bound ones after
        // a comma.
        if (action == bind_menu) {
            std::snprintf(label, sizeof label, "%s", pad ? "guide, back+start" : "Esc");
            if (std::strcmp(text, "(none)") != 0) std::snprintf(label + std::strlen(label), 200, ", %s", text);
            std::snprintf(text, sizeof text, "%s", label);
        }
        ImGui::TableNextColumn();
        if (focus_first) {
            ImGui::SetKeyboardFocusHere();
            focus_first = false;
        }
        // The IDs action*4+pad*2 and +1 keep the four buttons of a row, and rows with the same
        // text, apart.
        ImGui::PushID(action * 4 + pad * 2);
        std::snprintf(label, sizeof label, "%s##set", text);
        if (ImGui::Button(label, ImVec2(-FLT_MIN, 0))) start_capture(action, pad, false);
        ImGui::PopID();
        ImGui::TableNextColumn();
        ImGui::PushID(action * 4 + pad * 2 + 1);
        if (ImGui::Button("+")) start_capture(action, pad, true);
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_ForTooltip))
            ImGui::SetTooltip(pad ? "Add a button (or two together) beside these" : "Add a key beside these");
        ImGui::PopID();
    }
}

void capture_popup() {
    if (capture.action < 0) return;
    // The timeout applies only while nothing is pressed; once a pad input is down the wait lasts
    // until it is let go.
    if (capture.chord_count == 0 && SDL_GetTicks() - capture.started_ms >= controls_capture_timeout_ms) {
        end_capture("Nothing pressed; nothing changed");
        return;
    }
    if (!ImGui::IsPopupOpen("Bind")) ImGui::OpenPopup("Bind");
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    if (ImGui::BeginPopupModal("Bind", nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar)) {
        // The elapsed time is clamped so that left cannot wrap, and seconds round up: 4001 ms left
        // shows 5 s.
        const uint64_t left = controls_capture_timeout_ms - SDL_min(SDL_GetTicks() - capture.started_ms,
                                                                    controls_capture_timeout_ms);
        if (capture.pad) {
            ImGui::Text("Press a button for %s", bind_action_label(capture.action));
            if (capture.action >= bind_nes_count) ImGui::TextUnformatted("(or two together for a combination)");
            ImGui::TextDisabled("Hold B or press Esc to cancel (%d s)", (int)((left + 999) / 1000));
        } else {
            ImGui::Text("Press a key for %s", bind_action_label(capture.action));
            ImGui::TextDisabled("Esc or B cancels (%d s)", (int)((left + 999) / 1000));
        }
        ImGui::EndPopup();
    }
}

}  // namespace

bool controls_page_shown() { return page_shown; }

void controls_page_show(bool shown) {
    // Any call, shown or hidden, also drops a wait in progress.
    focus_first = shown && !page_shown;
    page_shown = shown;
    capture.action = -1;
}

bool controls_capturing() { return capture.action >= 0; }

void controls_page_draw() {
    // A cancel or a bind handled in controls_capture_event leaves the popup open; ImGui closes it
    // only from inside its own BeginPopupModal.
    if (capture.action < 0 && ImGui::IsPopupOpen("Bind")) {
        // The wait ended (a press or a cancel) outside the frame: its window goes.
        if (ImGui::BeginPopupModal("Bind", nullptr, ImGuiWindowFlags_NoTitleBar)) {
            ImGui::CloseCurrentPopup();
            ImGui::EndPopup();
        }
    }
    ImGui::SeparatorText("Controls");
    ImGui::TextDisabled("Choose one to change it, + to add one. Esc, guide and back+start always open this menu.");
    const float font = ImGui::GetFontSize();
    if (ImGui::BeginTable("##controls", 5, ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_RowBg)) {
        ImGui::TableSetupColumn("Action", ImGuiTableColumnFlags_WidthFixed, 10 * font);
        ImGui::TableSetupColumn("Keyboard", ImGuiTableColumnFlags_WidthFixed, 13 * font);
        ImGui::TableSetupColumn("##addkey", ImGuiTableColumnFlags_WidthFixed);
        ImGui::TableSetupColumn("Gamepad", ImGuiTableColumnFlags_WidthFixed, 13 * font);
        ImGui::TableSetupColumn("##addpad", ImGuiTableColumnFlags_WidthFixed);
        // Headers as plain text: the focus moves over controls only.
        ImGui::TableNextRow();
        for (const char* header : {"", "Keyboard", "", "Gamepad", ""}) {
            ImGui::TableNextColumn();
            ImGui::TextDisabled("%s", header);
        }
        for (int action = 0; action < bind_action_count; action++) control_row(action);
        ImGui::EndTable();
    }
    ImGui::SetNextItemWidth(12 * font);
    ImGui::SliderInt("Stick dead zone", &settings.stick_deadzone, 0, 90, "%d%%", ImGuiSliderFlags_AlwaysClamp);
    ImGui::SetNextItemWidth(12 * font);
    ImGui::SliderInt("Fast-forward speed", &settings.fast_forward_speed, 2, 8, "%dx", ImGuiSliderFlags_AlwaysClamp);
    if (ImGui::Button("Reset controls")) {
        bind_reset();
        // A default-constructed settings_t supplies the default values for both sliders.
        settings.stick_deadzone = settings_t{}.stick_deadzone;
        settings.fast_forward_speed = settings_t{}.fast_forward_speed;
        toast_post("Controls reset to defaults");
    }
    ImGui::SameLine();
    if (ImGui::Button("Back")) controls_page_show(false);
    ImGui::SameLine();
    ImGui::TextDisabled("B: back");
    capture_popup();
}

// True when the event was used here. A repeated key down is swallowed, and Esc cancels in either
// mode. While a gamepad input is awaited, keys are swallowed; while a key is awaited, B or Guide
// cancels and other buttons are swallowed. Axes other than the triggers pass through.
bool controls_capture_event(const SDL_Event* e) {
    if (capture.action < 0) return false;
    switch (e->type) {
    case SDL_EVENT_KEY_DOWN:
        if (e->key.repeat) return true;
        if (e->key.scancode == SDL_SCANCODE_ESCAPE) end_capture("Nothing changed");
        else if (!capture.pad) bind_key(e->key.scancode);
        return true;
    case SDL_EVENT_KEY_UP: return !capture.pad;
    case SDL_EVENT_GAMEPAD_BUTTON_DOWN:
        if (!capture.pad) {
            const uint8_t b = e->gbutton.button;
            if (b == SDL_GAMEPAD_BUTTON_EAST || b == SDL_GAMEPAD_BUTTON_GUIDE) end_capture("Nothing changed");
        } else {
            pad_down(e->gbutton.button);
        }
        return true;
    case SDL_EVENT_GAMEPAD_BUTTON_UP:
        if (capture.pad) pad_up();
        return true;
    case SDL_EVENT_GAMEPAD_AXIS_MOTION: {
        const uint8_t axis = e->gaxis.axis;
        if (axis != SDL_GAMEPAD_AXIS_LEFT_TRIGGER && axis != SDL_GAMEPAD_AXIS_RIGHT_TRIGGER) return false;
        const int t = axis == SDL_GAMEPAD_AXIS_RIGHT_TRIGGER;
        const bool down = e->gaxis.value > pad_trigger_threshold;
        if (capture.pad && down != capture.trigger_down[t]) {
            if (down) pad_down(t ? pad_right_trigger : pad_left_trigger);
            else pad_up();
        }
        // Stored even while a key is awaited, so that a trigger already held does not count as a
        // new press later.
        capture.trigger_down[t] = down;
        return true;
    }
    default: return false;
    }
}

// Takes the first nonzero entry of the action's keys; the result stays empty when the action has
// none.
void controls_first_key(int action, char* out, int size) {
    out[0] = 0;
    for (uint16_t key : bindings.actions[action].keys)
        if (key) {
            bind_key_text(key, out, (size_t)size);
            return;
        }
}

// Joins the actions that have a key, as in "F5 save, F7 load". snprintf returns the full length
// even when it cuts, so once used reaches size every later hint is skipped.
void controls_state_hint(char* out, int size) {
    static const struct {
        int action;
        const char* verb;
    } hints[] = {{bind_save, "save"}, {bind_load, "load"}, {bind_next_slot, "next slot"}};
    int used = 0;
    out[0] = 0;
    for (const auto& hint : hints) {
        char key[64];
        controls_first_key(hint.action, key, sizeof key);
        if (!key[0] || used >= size) continue;
        int n = std::snprintf(out + used, (size_t)(size - used), "%s%s %s", used ? ", " : "", key, hint.verb);
        if (n > 0) used += n;
    }
}

// With F1 bound to the menu this gives "Esc / F1 / Select+Start", and "Esc / Select+Start" with no
// key.
void controls_menu_hint(char* out, int size) {
    char key[64];
    controls_first_key(bind_menu, key, sizeof key);
    std::snprintf(out, (size_t)size, "Esc%s%s / Select+Start", key[0] ? " / " : "", key);
}

// A chord equal to the default is written "R1" rather than spelled out: with Tab as the key this
// gives "Quick skip (Tab / R1)", and plain "Quick skip" when neither a key nor a chord is bound.
void controls_quick_skip_label(char* out, int size) {
    char key[64], pad[64] = "";
    controls_first_key(bind_quick_skip, key, sizeof key);
    const pad_chord_t chord = bindings.actions[bind_quick_skip].chords[0];
    const pad_chord_t usual = bind_defaults().actions[bind_quick_skip].chords[0];
    if (chord.first != pad_none) {
        if (chord.first == usual.first && chord.second == usual.second)
            std::snprintf(pad, sizeof pad, "R1");
        else
            bind_chord_text(chord, pad, sizeof pad);
    }
    const char* gap = key[0] && pad[0] ? " / " : "";
    if (key[0] || pad[0])
        std::snprintf(out, (size_t)size, "Quick skip (%s%s%s)", key, gap, pad);
    else
        std::snprintf(out, (size_t)size, "Quick skip");
}
