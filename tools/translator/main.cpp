// gloam-translate: writes the C++ bank functions of an iNES ROM (mappers 0-3) into a folder.
//
//   gloam-translate -o DIR [--prefix NAME] [--part-size N] ROM [TRACE...]
//   gloam-translate -o FILE.cpp ...  everything in one file (for the tests' fixtures)
// A bank function of more than N instructions (default 1000; 0: no limit) is written as several
// parts in files of their own, which a build can compile side by side.
//   gloam-translate --crc ROM        prints the PRG CRC-32
//   gloam-translate --sha256 ROM     prints the PRG SHA-256 (what native code is keyed by)
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cart/cart.h"
#include "runtime/file_io.h"
#include "runtime/hooks.h"
#include "runtime/sha256.h"
#include "runtime/trace_file.h"
#include "translator.h"

namespace {

int usage() {
    fputs("usage: gloam-translate -o DIR [--prefix NAME] [--part-size N] ROM [TRACE...]\n"
          "       gloam-translate --crc ROM\n",
          stderr);
    return 2;
}

bool identifier(const std::string& s) {
    if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
    for (char c : s)
        if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

void add_key(uint32_t key, void* context) { static_cast<tr_rom_t*>(context)->trace_keys.push_back(key); }

}  // namespace

// The core it links runs no machine here, so the picture unit never finishes a frame.
void host_frame() {}

int main(int argc, char** argv) {
    std::string out_dir, prefix = "recompiled_";
    bool crc_only = false, sha_only = false;
    size_t part_size = tr_part_size_default;
    std::vector<const char*> inputs;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "-o" && i + 1 < argc) {
            out_dir = argv[++i];
        } else if (arg == "--prefix" && i + 1 < argc) {
            prefix = argv[++i];
        } else if (arg == "--part-size" && i + 1 < argc) {
            const std::string n = argv[++i];
            if (n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos) {
                fprintf(stderr, "error: --part-size takes a number of instructions\n");
                return 2;
            }
            part_size = std::stoul(n);
        } else if (arg == "--crc") {
            crc_only = true;
        } else if (arg == "--sha256") {
            sha_only = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage();
        } else {
            inputs.push_back(argv[i]);
        }
    }
    if (inputs.empty() || (!crc_only && !sha_only && out_dir.empty())) return usage();
    if (!identifier(prefix)) {
        fprintf(stderr, "error: --prefix must be a C identifier\n");
        return 2;
    }

    char message[256];
    struct stat info;
    if (stat(inputs[0], &info) != 0 || !S_ISREG(info.st_mode)) {
        fprintf(stderr, "error: cannot open %s: %s\n", inputs[0], errno ? strerror(errno) : "not a regular file");
        return 1;
    }
    if (!load_cartridge(inputs[0], message, sizeof message)) {
        fprintf(stderr, "error: %s\n", message);
        return 1;
    }
    if (cart_state.mapper < 0 || cart_state.mapper > 3) {
        fprintf(stderr, "error: %s: mapper %d is not supported (only 0-3)\n", inputs[0], (int)cart_state.mapper);
        return 1;
    }
    if (crc_only) {
        printf("%08X\n", (unsigned)cart_state.prg_crc32);
        return 0;
    }
    if (sha_only) {
        char sha[65];
        sha256_hex(cart_state.prg_data, cart_state.prg_size, sha);
        printf("%s\n", sha);
        return 0;
    }

    tr_rom_t rom;
    rom.prg = cart_state.prg_data;
    rom.prg_size = cart_state.prg_size;
    rom.mapper = cart_state.mapper;
    rom.prg_crc32 = cart_state.prg_crc32;
    rom.is_game = hooks_game_recognised(rom.prg, rom.prg_size, rom.mapper);
    for (size_t i = 1; i < inputs.size(); i++) {
        uint64_t garbage = 0;
        if (!trace_read_file(inputs[i], add_key, &rom, &garbage, message, sizeof message)) {
            fprintf(stderr, "error: %s\n", message);
            return 1;
        }
        if (garbage)
            fprintf(stderr, "warning: %s: %llu garbage lines skipped\n", inputs[i], (unsigned long long)garbage);
    }

    const tr_program_t program = tr_discover(rom);
    const std::map<std::string, std::string> files = tr_emit(rom, program, prefix, part_size);

    std::map<std::string, std::string> outputs;  // path -> text
    if (out_dir.size() > 4 && out_dir.compare(out_dir.size() - 4, 4, ".cpp") == 0) {
        for (const auto& [name, text] : files) outputs[out_dir] += "// ---- " + name + "\n" + text + "\n";
    } else {
        if (mkdir(out_dir.c_str(), 0777) != 0 && errno != EEXIST) {
            fprintf(stderr, "error: cannot create %s: %s\n", out_dir.c_str(), strerror(errno));
            return 1;
        }
        for (const auto& [name, text] : files) outputs[out_dir + "/" + name] = text;
    }
    // Each file is written beside its final name and renamed over it: a reader never sees half a file.
    for (const auto& [path, text] : outputs) {
        const char* why = nullptr;
        if (!file_replace_with(path.c_str(), text.data(), text.size(), &why)) {
            fprintf(stderr, "error: cannot write %s: %s\n", path.c_str(), why);
            return 1;
        }
    }

    size_t instructions = 0, entries = 0, functions = 0;
    for (const auto& [slot, f] : program.functions) {
        instructions += f.code.size();
        entries += f.entries.size();
        functions += !f.code.empty();
    }
    fprintf(stderr,
            "translated PRG %08X (%s): %zu instructions, %zu entry points, %zu bank functions in %zu source files, "
            "%zu trace entries\n",
            (unsigned)rom.prg_crc32, rom.is_game ? "the game, with its markers and cheats" : "no game tables",
            instructions, entries, functions, files.size(), rom.trace_keys.size());
    if (instructions == 0) {
        // Discovery starts from the vectors as the last bank holds them.
        const uint8_t* top = rom.prg + rom.prg_size - 16384;
        auto vector = [&](unsigned at) { return (unsigned)(top[at] | top[at + 1] << 8); };
        fprintf(stderr,
                "warning: no code found from the vectors (NMI $%04X, reset $%04X, IRQ $%04X)%s; the program "
                "will run everything in the interpreter\n",
                vector(0x3FFA), vector(0x3FFC), vector(0x3FFE), rom.trace_keys.empty() ? "" : " or the traces");
    }
    return 0;
}
