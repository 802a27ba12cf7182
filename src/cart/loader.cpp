// iNES / NES 2.0 image loader and the PRG checksum that identifies the supported game.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cart/cart.h"
#include "runtime/timing.h"

cart_state_t cart_state;

uint32_t crc32(const uint8_t* data, size_t length) {
    if (length == 0) return 0;
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; i++) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

static void free_buffers() {
    std::free(cart_state.prg_data);
    std::free(cart_state.chr_data);
    cart_state.prg_data = nullptr;
    cart_state.chr_data = nullptr;
    // Sizes follow the buffers so a failed load never leaves a size without its bytes.
    cart_state.prg_size = 0;
    cart_state.chr_size = 0;
}

static bool fail(std::FILE* file, char* message, size_t message_size, const char* format,
                 const char* path) {
    if (file) std::fclose(file);
    if (message && message_size) std::snprintf(message, message_size, format, path);
    return false;
}

// Bytes left from the current position to the end, or -1 when the stream cannot tell.
static long long bytes_left(std::FILE* file) {
    long here = std::ftell(file);
    if (here < 0 || std::fseek(file, 0, SEEK_END) != 0) return -1;
    long end = std::ftell(file);
    if (end < 0 || std::fseek(file, here, SEEK_SET) != 0) return -1;
    return end - here;
}

bool load_cartridge(const char* path, char* message, size_t message_size) {
    free_buffers();

    std::FILE* file = std::fopen(path, "rb");
    if (!file) return fail(nullptr, message, message_size, "cannot open %s", path);

    uint8_t h[16];
    if (std::fread(h, 1, 16, file) != 16 || std::memcmp(h, "NES\x1A", 4) != 0)
        return fail(file, message, message_size, "%s is not an iNES ROM", path);

    int32_t mapper = (h[7] & 0xF0) | (h[6] >> 4);
    uint64_t prg_size = (uint64_t)h[4] * 16384;
    uint64_t chr_rom_size = (uint64_t)h[5] * 8192;
    bool pal = h[9] & 1;
    if ((h[7] & 0x0C) == 0x08) {  // NES 2.0: high nibbles of mapper and sizes, timing in byte 12
        mapper |= (h[8] & 0x0F) << 8;
        prg_size |= (uint64_t)(h[9] & 0x0F) << 22;
        chr_rom_size |= (uint64_t)(h[9] >> 4) << 21;
        pal = (h[12] & 3) == 1;
    }
    cart_state.mapper = mapper;
    cart_state.region = pal ? region_pal : region_ntsc;
    cart_state.header_mirroring = h[6] & 1;
    cart_state.chr_is_ram = chr_rom_size == 0;

    const uint64_t trainer = (h[6] & 0x04) ? 512 : 0;
    // A header can declare tens of MiB: make sure the file holds them before allocating anything.
    long long left = bytes_left(file);
    if (prg_size == 0 || (left >= 0 && (uint64_t)left < trainer + prg_size + chr_rom_size))
        return fail(file, message, message_size, "%s is truncated", path);
    if (trainer && std::fseek(file, (long)trainer, SEEK_CUR) != 0)
        return fail(file, message, message_size, "%s is truncated", path);

    const uint64_t chr_size = cart_state.chr_is_ram ? 8192 : chr_rom_size;
    cart_state.prg_data = (uint8_t*)std::malloc(prg_size);
    cart_state.chr_data = (uint8_t*)std::calloc(chr_size, 1);
    if (!cart_state.prg_data || !cart_state.chr_data) {
        free_buffers();
        return fail(file, message, message_size, "%s is too large to load", path);
    }
    cart_state.prg_size = prg_size;
    cart_state.chr_size = chr_size;

    if (std::fread(cart_state.prg_data, 1, prg_size, file) != prg_size ||
        (chr_rom_size && std::fread(cart_state.chr_data, 1, chr_rom_size, file) != chr_rom_size))
        return fail(file, message, message_size, "%s is truncated", path);

    std::fclose(file);
    cart_state.prg_crc32 = crc32(cart_state.prg_data, prg_size);
    return true;
}
