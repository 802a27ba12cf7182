// A state the reader accepts must be one the program can go on from and save again: after a few
// frames, the state it saves must load again, and each frame must count as exactly one.
#include "fuzz_games.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    load_games();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = temp_path(".sav"), again = temp_path("-again.sav");
    game_for(data, size);
    if (!write_input(path, data, size)) return 0;

    char message[256] = "";
    if (!save_state_read(path.c_str(), message, sizeof message)) return 0;
    const uint64_t frame = ppu_frame_count();
    run_frames(3);
    check_windows();
    if (ppu_frame_count() != frame + 3 || (int64_t)ppu_frame_count() < 0) {
        fprintf(stderr, "frame count %llu after 3 frames from %llu\n", (unsigned long long)ppu_frame_count(),
                (unsigned long long)frame);
        abort();
    }
    if (!save_state_write(again.c_str(), message, sizeof message)) {
        fprintf(stderr, "save: %s\n", message);
        abort();
    }
    if (!save_state_read(again.c_str(), message, sizeof message)) {
        fprintf(stderr, "the state saved after loading is refused: %s\n", message);
        abort();
    }
    return 0;
}
