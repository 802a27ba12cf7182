// Loading a ROM into the machine for a test: what the unit, ROM and frontend tests share.
#pragma once
#include <string>

#include "cart/cart.h"
#include "runtime/runtime.h"

// Loads a ROM, lays out its banks and resets the machine in the ROM's region, everything in the
// interpreter. False with the path and the reason when it cannot.
inline bool test_load_rom(const std::string& path, std::string* why) {
    char message[256] = "";
    if (!load_cartridge(path.c_str(), message, sizeof message) || !mapper_init(message, sizeof message)) {
        *why = path + ": " + message;
        return false;
    }
    run_options_t options{};
    options.interpret = true;
    options.watch = -1;
    options.region = cart_state.region;
    runtime_reset(options);
    return true;
}
