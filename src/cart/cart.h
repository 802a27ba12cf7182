// The cartridge: the loaded iNES image and the mappers that lay out its banks.
#pragma once
#include <cstddef>
#include <cstdint>

struct cart_state_t {
    uint8_t* prg_windows[4];  // 8 KiB CPU windows at $8000, $A000, $C000, $E000, into prg_data
    int32_t prg_bank_lo;      // 16 KiB bank at $8000
    int32_t prg_bank_hi;      // 16 KiB bank at $C000
    uint8_t* chr_windows[8];  // 1 KiB PPU windows at $0000-$1FFF, into chr_data
    int32_t mirroring;        // 0 horizontal, 1 vertical, 2 single lower, 3 single upper
    uint8_t* prg_data;        // owned
    uint64_t prg_size;
    uint8_t* chr_data;        // owned; zero-filled when CHR RAM
    uint64_t chr_size;
    bool chr_is_ram;
    int32_t mapper;
    int32_t region;  // region_ntsc or region_pal (runtime/timing.h)
    int32_t header_mirroring;
    uint32_t prg_crc32;
};
extern cart_state_t cart_state;

enum { mirror_horizontal = 0, mirror_vertical = 1, mirror_single_lower = 2, mirror_single_upper = 3 };

bool load_cartridge(const char* path, char* message, size_t message_size);
uint32_t crc32(const uint8_t* data, size_t length);

// The MMC1's registers. 16 bytes, saved byte for byte in save states whatever the mapper.
struct mmc1_state_t {
    uint8_t shift_value;  // bits collected so far, first write in bit 0
    uint8_t shift_count;  // 0-4
    uint8_t control;      // bits 0-1 mirroring, 2-3 PRG mode, 4 CHR mode
    uint8_t chr_bank0;
    uint8_t chr_bank1;
    uint8_t prg_bank;     // bits 0-3 used
    uint8_t spare[2];     // always 0
    uint64_t last_write_cycle;  // cpu_state.cycles at the last write to $8000-$FFFF
};
static_assert(sizeof(mmc1_state_t) == 16, "mmc1_state is a 16-byte file record");
static_assert(offsetof(mmc1_state_t, control) == 2 && offsetof(mmc1_state_t, prg_bank) == 5 &&
                  offsetof(mmc1_state_t, last_write_cycle) == 8,
              "mmc1_state field offsets");
extern mmc1_state_t mmc1_state;

bool mapper_init(char* message, size_t message_size);
void mapper_write(uint16_t address, uint8_t value);
void mmc1_apply();
void* mapper_state_block(size_t* size);
