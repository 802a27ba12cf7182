// Feeds arbitrary bytes to the loader as a ROM file, then lays out the mapper's windows and pokes
// every mapper register, checking that every window stays inside its buffer.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cart/cart.h"
#include "runtime/machine.h"

static std::string rom_path() {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/loader_fuzz_" + std::to_string(getpid()) + ".nes";
}

static void check_windows() {
    const cart_state_t& c = cart_state;
    for (int i = 0; i < 4; i++)
        if (c.prg_windows[i] < c.prg_data || c.prg_windows[i] + 8192 > c.prg_data + c.prg_size) std::abort();
    for (int i = 0; i < 8; i++)
        if (c.chr_windows[i] < c.chr_data || c.chr_windows[i] + 1024 > c.chr_data + c.chr_size) std::abort();
    if (c.mirroring < 0 || c.mirroring > 3) std::abort();
    // Touch the first and last byte of each window so ASan sees any stray pointer.
    volatile uint8_t sink = 0;
    for (int i = 0; i < 4; i++) sink = sink + c.prg_windows[i][0] + c.prg_windows[i][8191];
    for (int i = 0; i < 8; i++) sink = sink + c.chr_windows[i][0] + c.chr_windows[i][1023];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = rom_path();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);

    char message[256];
    std::memset(message, 0, sizeof message);
    const bool loaded = load_cartridge(path.c_str(), message, sizeof message);
    if (!loaded) {
        if (!std::memchr(message, 0, sizeof message) || !message[0]) std::abort();
        return 0;
    }
    if (cart_state.prg_size == 0 || cart_state.prg_size % 16384 || cart_state.chr_size < 8192) std::abort();
    if (!mapper_init(message, sizeof message)) return 0;
    check_windows();

    // Drive the mapper with the input's own bytes as register values, at every register address,
    // with repeated and fresh cycle counts.
    for (size_t i = 0; i < size && i < 64; i++) {
        cpu_state.cycles += (i & 3) ? 1 : 0;
        mapper_write((uint16_t)(0x8000 | (i * 0x1234 & 0x7FFF)), data[i]);
        check_windows();
    }
    return 0;
}

// The machine never runs here, so no frame is ever shown.
void host_frame() {}
