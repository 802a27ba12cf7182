// Game hooks: named code addresses (markers) and the cheats with the code patches that apply them.
// The tables come with the translated code; both executors apply them at the same addresses.
#pragma once
#include <cstdint>

struct cpu_state_t;

struct marker_t {
    const char* name;
    uint8_t bank;  // 16 KiB PRG bank that must be mapped at `address`
    uint16_t address;
};

struct cheat_t {
    const char* id;  // command line and settings file
    const char* label;
    const char* description;
    int option_count;  // 0 for an on/off cheat
    const char* const* option_names;
    const uint8_t* option_values;
};

enum { HOOK_RETURN = 1, HOOK_SKIP = 2, HOOK_SET_RAM = 3 };

struct cheat_hook_t {
    uint8_t bank;
    uint16_t address;
    uint8_t cheat;   // index into cheats
    uint8_t kind;    // HOOK_SKIP, HOOK_SET_RAM; anything else returns
    uint8_t cycles;  // cost of the skipped instruction
    uint8_t length;  // its length in bytes
    uint8_t target_count;
    uint16_t targets[4];  // cpu_ram addresses, below $0800
    int16_t guard;        // negative: no guard
};

constexpr int marker_count = 3;
constexpr int cheat_count = 4;
constexpr int cheat_hook_count = 4;

extern const marker_t markers[marker_count];
extern const cheat_t cheats[cheat_count];
extern const cheat_hook_t cheat_hooks[cheat_hook_count];

extern uint32_t markers_hit;               // bit i: marker i reached since the frontend last cleared it
extern uint8_t cheat_values[cheat_count];  // 0 off; 1 on, or option 1..option_count

int marker_index(const char* name);

// Whether the interpreter applies the markers and cheat hooks at all (on at start). Start-up turns
// them off for any ROM but the game: its addresses mean nothing in another program.
void hooks_set_active(bool active);
bool hooks_are_active();

// The game's recognition test, for builds that carry no translation to compare CRCs with: a
// 128 KiB MMC1 image holding, at every cheat hook's address in its bank, an instruction of the
// length and cycle cost that the hook's row gives.
bool hooks_game_recognised(const uint8_t* prg, uint64_t prg_size, int32_t mapper);

// ---- as the interpreter applies them

// One bit per CPU address, set where some marker or cheat hook sits; hooks_apply then decides
// by bank. Neighbouring addresses share a byte, so the test stays in one cache line.
extern uint8_t hook_filter[0x10000 / 8];

// Markers and cheat hooks at state->pc. Returns -1 when the instruction is to run normally,
// otherwise the step's result (0 block goes on, 1 block ended) because a hook completed it.
int hooks_apply(cpu_state_t* state);
