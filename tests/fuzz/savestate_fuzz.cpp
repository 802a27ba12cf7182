// Feeds arbitrary bytes to the save-state reader as a state file. A refused file must leave every
// byte of the machine as it was; an accepted one must keep every window inside its buffer and
// let the machine run a frame without any out-of-bounds access.
#include "fuzz_games.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    load_games();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = temp_path(".sav");
    const game_t& game = game_for(data, size);
    if (!write_input(path, data, size)) return 0;

    char message[256];
    memset(message, 0x55, sizeof message);
    if (!save_state_read(path.c_str(), message, sizeof message)) {
        if (strcmp(message, "save state is for a different game or ROM") != 0 &&
            strcmp(message, "save state was made by a different version of the game") != 0)
            abort();
        if (machine_bytes() != game.baseline) abort();  // a refusal changed the machine
        return 0;
    }
    if (cpu_state.deadline != 0 || cpu_state.quit_requested || cpu_state.yield_requested) abort();
    check_windows();
    run_frames(1);
    check_windows();
    return 0;
}
