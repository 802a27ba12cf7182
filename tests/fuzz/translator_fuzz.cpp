// Feeds arbitrary bytes to the translator's readers: a trace file (its length in the first two
// bytes) and a ROM image (the rest), then discovers and emits the code. Nothing may crash, and the
// generated text may hold nothing but printable ASCII, tabs and newlines, whatever came in.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cart/cart.h"
#include "runtime/trace_file.h"
#include "translator.h"

static std::string temp_path(const char* kind) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/translator_fuzz_" + std::to_string(getpid()) + kind;
}

static bool write_file(const std::string& path, const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
    return true;
}

static void add_key(uint32_t key, void* context) { static_cast<tr_rom_t*>(context)->trace_keys.push_back(key); }

void host_frame() {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string trace = temp_path(".trace"), rom_file = temp_path(".nes");
    if (size < 2) return 0;
    size_t trace_size = (size_t)(data[0] | data[1] << 8);
    if (trace_size > size - 2) trace_size = size - 2;
    if (!write_file(trace, data + 2, trace_size) ||
        !write_file(rom_file, data + 2 + trace_size, size - 2 - trace_size))
        return 0;

    char message[256];
    if (!load_cartridge(rom_file.c_str(), message, sizeof message)) return 0;
    if (cart_state.mapper < 0 || cart_state.mapper > 3) return 0;
    tr_rom_t rom;
    rom.prg = cart_state.prg_data;
    rom.prg_size = cart_state.prg_size;
    rom.mapper = cart_state.mapper;
    rom.prg_crc32 = cart_state.prg_crc32;
    rom.is_game = (data[0] & 1) != 0;  // the game's hooks, wherever the bytes put them
    uint64_t garbage = 0;
    if (!trace_read_file(trace.c_str(), add_key, &rom, &garbage, message, sizeof message)) std::abort();

    const tr_program_t program = tr_discover(rom);
    for (const auto& [name, text] : tr_emit(rom, program, "recompiled_"))
        for (unsigned char c : text)
            if (!(c == '\n' || (c >= 0x20 && c < 0x7F))) std::abort();
    return 0;
}
