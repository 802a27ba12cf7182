// The game's markers, cheats and cheat hooks.
#include "runtime/hooks.h"

// Each marker pairs a name with two numbers. The length comes from marker_count, so rows left out
// up to that count would be zero-filled.
const marker_t markers[marker_count] = {
    {"dialog_wait", 2, 0xA402},
    {"map", 2, 0xA448},
    {"gameplay", 7, 0xC9AC},
};

static const char* const stage_names[] = {
    "Bridge at night", "City streets", "Sewers", "Construction site",
    "Forest", "Waterfront", "The ship (final stage)",
};
// The value the stage select cheat uses for each entry of stage_names, index for index; both hold
// seven entries, the option count given in its cheat row.
static const uint8_t stage_values[] = {0, 1, 2, 3, 4, 5, 6};

const cheat_t cheats[cheat_count] = {
    {"invincible", "Invincible",
     "Enemies and projectiles can't hurt Vesperkin. Falling into a pit still costs a life.", 0, nullptr,
     nullptr},
    {"infinite_lives", "Infinite lives", "Losing a life doesn't decrease the lives counter.", 0, nullptr,
     nullptr},
    {"infinite_gas", "Infinite special gas",
     "Special gas shots (Thunder, Heavy, Arrow) cost nothing. Pick up some gas first.", 0, nullptr, nullptr},
    {"stage_select", "Stage select",
     "Pick any location on the map and the chosen stage starts instead, including the final stage.", 7,
     stage_names, stage_values},
};

// One row per hook, in the field order of cheat_hook_t, using the kinds HOOK_SET_RAM, HOOK_RETURN
// and HOOK_SKIP.
const cheat_hook_t cheat_hooks[cheat_hook_count] = {
    {4, 0x8000, 3, HOOK_SET_RAM, 3, 2, 1, {0x0031, 0, 0, 0}, -1},
    {6, 0x89A0, 2, HOOK_RETURN, 2, 1, 0, {0, 0, 0, 0}, -1},
    {7, 0xCB15, 1, HOOK_SKIP, 6, 3, 0, {0, 0, 0, 0}, -1},
    {7, 0xF9C2, 0, HOOK_RETURN, 3, 2, 0, {0, 0, 0, 0}, -1},
};
