/*
 * Reads a button script into two parallel growable arrays (frame numbers and button bytes), then
 * plays it back frame by frame through a cursor that only moves forward. A rewind resets that
 * cursor and replays from the start. The RAM log appends raw work RAM to a file.
 */
#include "frontend/diagnostics.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "frontend/host.h"
#include "runtime/file_io.h"
#include "runtime/machine.h"

namespace {

// Unknown letters give 0, so they add no button.
uint8_t script_button_bit(char letter) {
    switch (letter) {
        case 'A': return pad_a;
        case 'B': return pad_b;
        case 's': return pad_select;
        case 'S': return pad_start;
        case 'U': return pad_up;
        case 'D': return pad_down;
        case 'L': return pad_left;
        case 'R': return pad_right;
        default: return 0;
    }
}

bool script_append(scripted_input_t& s, int64_t frame, uint8_t buttons) {
    // Capacity doubles from 64 and is raised only after both arrays have grown, so a failed
    // realloc leaves count and capacity as they were.
    if (s.count == s.capacity) {
        int64_t capacity = s.capacity ? s.capacity * 2 : 64;
        auto* frames = (int64_t*)realloc(s.frames, (size_t)capacity * sizeof(int64_t));
        if (!frames) return false;
        s.frames = frames;
        auto* buttons_grown = (uint8_t*)realloc(s.buttons, (size_t)capacity);
        if (!buttons_grown) return false;
        s.buttons = buttons_grown;
        s.capacity = capacity;
    }
    s.frames[s.count] = frame;
    s.buttons[s.count] = buttons;
    s.count++;
    return true;
}

}  // namespace

bool diag_read_script(const char* path, scripted_input_t* script) {
    FILE* file = file_open_read(path, "r");
    if (!file) return false;
    // Whole lines, however long: the tail of a long comment must not run as a command.
    char* line = nullptr;
    size_t capacity = 0;
    bool ok = true;
    while (ok && getline(&line, &capacity, file) >= 0) {
        if (line[0] == '#') continue;
        char* end;
        long frame = strtol(line, &end, 10);  // "%ld %31s": a frame number, then an optional word
        // Lines with no leading number are skipped, like '#' comments.
        if (end == line) continue;
        while (isspace((unsigned char)*end)) end++;
        uint8_t buttons = 0;
        // At most 31 letters are read: "120 AR" holds A and Right from frame 120.
        for (int n = 0; n < 31 && *end && !isspace((unsigned char)*end); n++, end++)
            buttons |= script_button_bit(*end);
        ok = script_append(*script, frame, buttons);
    }
    ok = ok && !ferror(file);
    free(line);
    fclose(file);
    return ok;
}

void diag_script_playback(scripted_input_t* script, int64_t f) {
    if (script->count <= 0) return;
    // Every due entry is applied in turn, so the last one wins. Between entries, pad_state keeps
    // the previous held_buttons.
    while (script->cursor < script->count && script->frames[script->cursor] <= f) {
        held_buttons = script->buttons[script->cursor];
        script->cursor++;
    }
    pad_state = held_buttons;
}

void diag_script_rewind(scripted_input_t* script, int64_t f) {
    if (script->count <= 0) return;
    // Replays from entry 0 with nothing held.
    script->cursor = 0;
    held_buttons = 0;
    diag_script_playback(script, f);
}

void diag_ram_log(FILE* log) { diag_ram_log_bytes(log, cpu_ram); }

void diag_ram_log_bytes(FILE* log, const uint8_t* ram) {
    if (log) std::fwrite(ram, 1, sizeof cpu_ram, log);
}
