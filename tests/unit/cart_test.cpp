// The iNES loader, the PRG checksum and the four mappers, on ROM images built here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cart/cart.h"
#include "runtime/machine.h"

namespace {

struct rom_header {
    uint8_t prg_units = 1, chr_units = 1, flags6 = 0, flags7 = 0, byte8 = 0, byte9 = 0, byte12 = 0, byte15 = 0;
};

// A header followed by a trainer, the PRG and CHR data and any extra bytes. Every PRG byte is
// distinct per 16 KiB bank (bank number in the high bits, offset pattern in the low) so a test can
// tell banks apart by content as well as by pointer.
std::vector<uint8_t> make_image(const rom_header& h, size_t prg_bytes, size_t chr_bytes,
                                size_t extra = 0) {
    std::vector<uint8_t> image = {'N', 'E', 'S', 0x1A, h.prg_units, h.chr_units, h.flags6, h.flags7,
                                  h.byte8, h.byte9, 0, 0, h.byte12, 0, 0, h.byte15};
    if (h.flags6 & 4)
        for (int i = 0; i < 512; i++) image.push_back(0xEE);
    for (size_t i = 0; i < prg_bytes; i++) image.push_back((uint8_t)((i >> 14) * 16 + (i & 15)));
    for (size_t i = 0; i < chr_bytes; i++) image.push_back((uint8_t)(0x80 | (i >> 12)));
    for (size_t i = 0; i < extra; i++) image.push_back(0xA5);
    return image;
}

std::string temp_rom_path() {
    static int counter;
    return testing::TempDir() + "cart_test_" + std::to_string(getpid()) + "_" +
           std::to_string(counter++) + ".nes";
}

// Writes the image to a temporary file and loads it; the file is gone again afterwards.
bool load_image(const std::vector<uint8_t>& image, std::string* message = nullptr,
                std::string* path_out = nullptr) {
    const std::string path = temp_rom_path();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) ADD_FAILURE() << "cannot write " << path;
    if (!image.empty()) std::fwrite(image.data(), 1, image.size(), f);
    std::fclose(f);
    char buffer[256] = "";
    bool ok = load_cartridge(path.c_str(), buffer, sizeof buffer);
    std::remove(path.c_str());
    if (message) *message = buffer;
    if (path_out) *path_out = path;
    return ok;
}

// Loads a cartridge of the given mapper and sizes and lays out its power-on windows.
void load_mapper(int mapper, int prg_banks, int chr_8k_banks, uint8_t flags6 = 0) {
    rom_header h;
    h.prg_units = (uint8_t)prg_banks;
    h.chr_units = (uint8_t)chr_8k_banks;
    h.flags6 = (uint8_t)(flags6 | (mapper & 15) << 4);
    ASSERT_TRUE(load_image(make_image(h, prg_banks * 16384u, chr_8k_banks * 8192u)));
    char message[256] = "";
    ASSERT_TRUE(mapper_init(message, sizeof message)) << message;
}

int prg_window_bank8k(int window) { return (int)((cart_state.prg_windows[window] - cart_state.prg_data) / 8192); }
int chr_window_kib(int window) { return (int)((cart_state.chr_windows[window] - cart_state.chr_data) / 1024); }

// Checks both bank numbers against the windows they describe, and the windows against each other.
void expect_prg_banks(int lo, int hi) {
    EXPECT_EQ(cart_state.prg_bank_lo, lo);
    EXPECT_EQ(cart_state.prg_bank_hi, hi);
    EXPECT_EQ(prg_window_bank8k(0), lo * 2);
    EXPECT_EQ(prg_window_bank8k(1), lo * 2 + 1);
    EXPECT_EQ(prg_window_bank8k(2), hi * 2);
    EXPECT_EQ(prg_window_bank8k(3), hi * 2 + 1);
}

void expect_chr_banks(int bank4k_lo, int bank4k_hi) {
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(chr_window_kib(i), bank4k_lo * 4 + i) << "window " << i;
        EXPECT_EQ(chr_window_kib(4 + i), bank4k_hi * 4 + i) << "window " << 4 + i;
    }
}

}  // namespace

// ---------------------------------------------------------------- CRC-32

TEST(CartCrc, KnownValues) {
    struct {
        const char* text;
        uint32_t crc;
    } cases[] = {
        {"", 0},
        {"a", 0xE8B7BE43u},
        {"123456789", 0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(crc32((const uint8_t*)c.text, std::strlen(c.text)), c.crc) << '"' << c.text << '"';
    EXPECT_EQ(crc32(nullptr, 0), 0u);
}

// ---------------------------------------------------------------- loader

TEST(CartLoader, ReadsNromImage) {
    rom_header h;
    h.flags6 = 0x01;  // vertical
    auto image = make_image(h, 16384, 8192);
    ASSERT_TRUE(load_image(image));
    EXPECT_EQ(cart_state.prg_size, 16384u);
    EXPECT_EQ(cart_state.chr_size, 8192u);
    EXPECT_FALSE(cart_state.chr_is_ram);
    EXPECT_EQ(cart_state.mapper, 0);
    EXPECT_EQ(cart_state.region, 0);
    EXPECT_EQ(cart_state.header_mirroring, 1);
    EXPECT_EQ(0, std::memcmp(cart_state.prg_data, image.data() + 16, 16384));
    EXPECT_EQ(0, std::memcmp(cart_state.chr_data, image.data() + 16 + 16384, 8192));
    EXPECT_EQ(cart_state.prg_crc32, crc32(image.data() + 16, 16384));
}

TEST(CartLoader, HeaderFields) {
    struct {
        const char* what;
        rom_header h;
        int mapper, region, mirroring;
    } cases[] = {
        {"mapper low and high nibbles", {1, 1, 0x10, 0x20}, 0x21, 0, 0},
        {"flags 6 bits 1 and 3 ignored", {1, 1, 0x1A}, 1, 0, 0},
        {"iNES byte 8 ignored", {1, 1, 0x10, 0x00, 0x0F}, 1, 0, 0},
        {"NES 2.0 mapper bits 8-11, submapper ignored", {1, 1, 0x10, 0x28, 0xF3}, 0x321, 0, 0},
        {"iNES byte 9 bit 0 is PAL", {1, 1, 0x01, 0x00, 0, 0x01}, 0, 1, 1},
        {"iNES byte 12 ignored", {1, 1, 0, 0x00, 0, 0, 0x01}, 0, 0, 0},
        {"archaic flags 7 (0x0C) is not NES 2.0", {1, 1, 0, 0x0C, 0x0F, 0x01, 0x00}, 0, 1, 0},
        {"NES 2.0 timing 1 is PAL", {1, 1, 0, 0x08, 0, 0, 0x01}, 0, 1, 0},
        {"NES 2.0 timing 2 is NTSC", {1, 1, 0, 0x08, 0, 0, 0x02}, 0, 0, 0},
        {"NES 2.0 timing 3 is NTSC", {1, 1, 0, 0x08, 0, 0, 0x03}, 0, 0, 0},
        {"NES 2.0 timing from low bits only", {1, 1, 0, 0x08, 0, 0, 0xFD}, 0, 1, 0},
        // Old dumps: text in bytes 7-15 of an iNES 1.0 header ("DiskDude!" here, with its 's' in the
        // PAL bit) counts as zero once bytes 12-15 are not all zero.
        {"\"DiskDude!\" in bytes 7-15", {1, 1, 0x11, 'D', 'i', 's', 'u', '!'}, 1, 0, 1},
        {"junk in byte 15 only", {1, 1, 0x10, 0x40, 0, 0x01, 0, 0x01}, 1, 0, 0},
        {"bytes 12-15 zero keep bytes 7-9", {1, 1, 0x10, 0x40, 0, 0x01, 0, 0}, 0x41, 1, 0},
        {"NES 2.0 keeps its bytes with byte 15 set", {1, 1, 0x10, 0x08, 0x02, 0, 0x01, 0x01}, 0x201, 1, 0},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(load_image(make_image(c.h, 16384, 8192))) << c.what;
        EXPECT_EQ(cart_state.mapper, c.mapper) << c.what;
        EXPECT_EQ(cart_state.region, c.region) << c.what;
        EXPECT_EQ(cart_state.header_mirroring, c.mirroring) << c.what;
    }
}

TEST(CartLoader, Nes2SizeHighNibbles) {
    struct {
        uint8_t prg_units, chr_units, byte9;
        uint64_t prg, chr;
    } cases[] = {
        {2, 1, 0x00, 2u * 16384, 8192},
        {0, 0, 0x01, 256u * 16384, 0},
        {1, 0, 0x10, 16384, 256u * 8192},
        {3, 2, 0x11, 259u * 16384, 258u * 8192},
    };
    for (const auto& c : cases) {
        rom_header h;
        h.prg_units = c.prg_units;
        h.chr_units = c.chr_units;
        h.flags7 = 0x08;
        h.byte9 = c.byte9;
        auto image = make_image(h, c.prg, c.chr);
        ASSERT_TRUE(load_image(image)) << std::hex << (int)c.byte9;
        EXPECT_EQ(cart_state.region, 0);  // byte 9 bit 0 is a size bit here, not PAL
        EXPECT_EQ(cart_state.prg_size, c.prg);
        EXPECT_EQ(cart_state.chr_size, c.chr ? c.chr : 8192u);
        EXPECT_EQ(cart_state.chr_is_ram, c.chr == 0);
        EXPECT_EQ(cart_state.prg_data[c.prg - 1], image[16 + c.prg - 1]);
        // Without the NES 2.0 mark the high nibbles mean nothing.
        image[7] = 0x00;
        image[9] = 0x00;
        if (c.prg_units == 0) continue;
        ASSERT_TRUE(load_image(image));
        EXPECT_EQ(cart_state.prg_size, c.prg_units * 16384u);
    }
}

TEST(CartLoader, TrainerIsSkipped) {
    rom_header h;
    h.flags6 = 0x04;
    h.prg_units = 2;
    auto image = make_image(h, 32768, 8192);
    ASSERT_TRUE(load_image(image));
    EXPECT_EQ(cart_state.prg_size, 32768u);
    EXPECT_EQ(0, std::memcmp(cart_state.prg_data, image.data() + 528, 32768));
    EXPECT_EQ(0, std::memcmp(cart_state.chr_data, image.data() + 528 + 32768, 8192));
    EXPECT_EQ(cart_state.prg_crc32, crc32(image.data() + 528, 32768));
}

TEST(CartLoader, ChrRamIsZeroedAndTrailingBytesIgnored) {
    rom_header h;
    h.chr_units = 0;
    // Bytes after the PRG data must not end up in CHR RAM.
    auto image = make_image(h, 16384, 0, 8192);
    // Fill the heap with non-zero garbage first, so zeroed CHR RAM is not luck.
    rom_header full;
    full.chr_units = 1;
    ASSERT_TRUE(load_image(make_image(full, 16384, 8192)));
    ASSERT_TRUE(load_image(image));
    EXPECT_TRUE(cart_state.chr_is_ram);
    ASSERT_EQ(cart_state.chr_size, 8192u);
    for (int i = 0; i < 8192; i++) ASSERT_EQ(cart_state.chr_data[i], 0) << i;

    rom_header with_chr;
    ASSERT_TRUE(load_image(make_image(with_chr, 16384, 8192, 1000)));
    EXPECT_EQ(cart_state.chr_size, 8192u);
}

TEST(CartLoader, Failures) {
    rom_header one;
    rom_header no_prg;
    no_prg.prg_units = 0;
    rom_header trainer;
    trainer.flags6 = 0x04;
    rom_header huge;  // NES 2.0 declaring 4095 PRG units (64 MiB) and 4095 CHR units
    huge.prg_units = 0xFF;
    huge.chr_units = 0xFF;
    huge.flags7 = 0x08;
    huge.byte9 = 0xFF;

    auto whole = make_image(one, 16384, 8192);
    auto bad_magic = whole;
    bad_magic[3] = 0x1B;
    auto lower_magic = whole;
    lower_magic[0] = 'n';
    auto short_prg = make_image(one, 16384, 0);
    short_prg.pop_back();
    rom_header ram;
    ram.chr_units = 0;
    auto short_prg_ram = make_image(ram, 16384, 0);
    short_prg_ram.pop_back();
    auto short_chr = whole;
    short_chr.pop_back();
    auto short_trainer = make_image(trainer, 16384, 8192);
    short_trainer.erase(short_trainer.begin() + 16);  // a byte less of trainer shifts everything

    struct {
        const char* what;
        std::vector<uint8_t> image;
        const char* format;
    } cases[] = {
        {"empty file", {}, "%s is not an iNES ROM"},
        {"15 bytes", std::vector<uint8_t>(whole.begin(), whole.begin() + 15), "%s is not an iNES ROM"},
        {"wrong fourth magic byte", bad_magic, "%s is not an iNES ROM"},
        {"lower-case magic", lower_magic, "%s is not an iNES ROM"},
        {"header only, PRG size 0", make_image(no_prg, 0, 0), "%s is truncated"},
        {"PRG size 0 with data after it", make_image(no_prg, 0, 0, 40000), "%s is truncated"},
        {"header only", std::vector<uint8_t>(whole.begin(), whole.begin() + 16), "%s is truncated"},
        {"PRG one byte short", short_prg, "%s is truncated"},
        {"PRG one byte short, CHR RAM", short_prg_ram, "%s is truncated"},
        {"CHR one byte short", short_chr, "%s is truncated"},
        {"trainer one byte short", short_trainer, "%s is truncated"},
        {"NES 2.0 header declaring 96 MiB", make_image(huge, 16384, 8192), "%s is truncated"},
    };
    for (const auto& c : cases) {
        std::string message, path;
        EXPECT_FALSE(load_image(c.image, &message, &path)) << c.what;
        char expected[1200];
        std::snprintf(expected, sizeof expected, c.format, path.c_str());
        EXPECT_EQ(message, expected) << c.what;
    }
}

TEST(CartLoader, MissingFile) {
    char message[256];
    const std::string path = testing::TempDir() + "no_such_dir_for_cart_test/game.nes";
    EXPECT_FALSE(load_cartridge(path.c_str(), message, sizeof message));
    EXPECT_EQ(std::string(message), "cannot open " + path);
}

TEST(CartLoader, MessageIsCutToTheBuffer) {
    char message[12];
    std::memset(message, 'x', sizeof message);
    const std::string path = testing::TempDir() + "a_rather_long_missing_name.nes";
    EXPECT_FALSE(load_cartridge(path.c_str(), message, 8));
    EXPECT_EQ(std::string(message), "cannot ");
    EXPECT_EQ(message[8], 'x');  // nothing written past the given size
}

TEST(CartLoader, FailedLoadLeavesNoDanglingSizes) {
    load_mapper(0, 2, 1);
    rom_header h;
    auto truncated = make_image(h, 16384, 8191);
    EXPECT_FALSE(load_image(truncated));
    // Whatever a failed load leaves, no size claims more than its buffer holds.
    EXPECT_TRUE(cart_state.prg_data || cart_state.prg_size == 0);
    EXPECT_TRUE(cart_state.chr_data || cart_state.chr_size == 0);
}

// ---------------------------------------------------------------- mapper_init

TEST(CartMapperInit, RefusesUnsupportedMappers) {
    struct {
        uint8_t flags6, flags7, byte8;
        int mapper;
    } cases[] = {{0x40, 0x00, 0, 4}, {0x00, 0x10, 0, 16}, {0x10, 0x08, 0x01, 257}};
    for (const auto& c : cases) {
        rom_header h;
        h.flags6 = c.flags6;
        h.flags7 = c.flags7;
        h.byte8 = c.byte8;
        ASSERT_TRUE(load_image(make_image(h, 16384, 8192)));
        char message[256] = "";
        EXPECT_FALSE(mapper_init(message, sizeof message));
        EXPECT_EQ(std::string(message), "mapper " + std::to_string(c.mapper) + " is not supported");
    }
}

TEST(CartMapperInit, PowerOnWindows) {
    struct {
        int mapper, prg_banks, chr_8k;
        uint8_t flags6;
        int hi_bank, mirroring;
    } cases[] = {
        {0, 1, 1, 0x00, 0, mirror_horizontal},
        {0, 2, 1, 0x01, 1, mirror_vertical},
        {2, 8, 0, 0x01, 7, mirror_vertical},
        {3, 2, 4, 0x00, 1, mirror_horizontal},
        // MMC1 starts in PRG mode 3 with one-screen mirroring, whatever the header says.
        {1, 8, 0, 0x01, 7, mirror_single_lower},
        {1, 3, 2, 0x00, 2, mirror_single_lower},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("mapper " + std::to_string(c.mapper) + ", " + std::to_string(c.prg_banks) + " PRG banks");
        load_mapper(c.mapper, c.prg_banks, c.chr_8k, c.flags6);
        expect_prg_banks(0, c.hi_bank);
        expect_chr_banks(0, 1);
        EXPECT_EQ(cart_state.mirroring, c.mirroring);
        // The reset vector area is where the CPU will look first.
        EXPECT_EQ(bus_read(0xFFFF), cart_state.prg_data[c.hi_bank * 16384 + 0x3FFF]);
    }
}

TEST(CartMapperInit, Mmc1RegistersAfterInit) {
    mmc1_state.prg_bank = 9;
    mmc1_state.shift_count = 3;
    load_mapper(1, 8, 0);
    EXPECT_EQ(mmc1_state.control, 0x0C);
    EXPECT_EQ(mmc1_state.shift_value, 0);
    EXPECT_EQ(mmc1_state.shift_count, 0);
    EXPECT_EQ(mmc1_state.chr_bank0, 0);
    EXPECT_EQ(mmc1_state.chr_bank1, 0);
    EXPECT_EQ(mmc1_state.prg_bank, 0);
    EXPECT_EQ(mmc1_state.last_write_cycle, ~(uint64_t)0);

    size_t size = 0;
    EXPECT_EQ(mapper_state_block(&size), (void*)&mmc1_state);
    EXPECT_EQ(size, 16u);
}

TEST(CartMapperInit, WithoutCartridgeFailsCleanly) {
    rom_header h;
    EXPECT_FALSE(load_image(make_image(h, 0, 0)));
    char message[256] = "";
    EXPECT_FALSE(mapper_init(message, sizeof message));
    EXPECT_NE(message[0], 0);
}

// ---------------------------------------------------------------- mappers 0, 2, 3

TEST(CartMapper0, WritesChangeNothing) {
    load_mapper(0, 2, 1, 0x01);
    const cart_state_t before = cart_state;
    for (uint16_t address : {0x8000, 0xA000, 0xC000, 0xFFFF})
        for (uint8_t value : {0x00, 0x01, 0x80, 0xFF}) {
            cpu_state.cycles += 4;
            mapper_write(address, value);
        }
    for (int i = 0; i < 4; i++) EXPECT_EQ(cart_state.prg_windows[i], before.prg_windows[i]);
    for (int i = 0; i < 8; i++) EXPECT_EQ(cart_state.chr_windows[i], before.chr_windows[i]);
    EXPECT_EQ(cart_state.prg_bank_lo, before.prg_bank_lo);
    EXPECT_EQ(cart_state.prg_bank_hi, before.prg_bank_hi);
    EXPECT_EQ(cart_state.mirroring, before.mirroring);
}

TEST(CartMapper2, BankSelect) {
    struct {
        int prg_banks;
        uint8_t value;
        int lo;
    } cases[] = {
        {8, 0x03, 3}, {8, 0x07, 7}, {8, 0xFF, 7},  // the same bank as $C000
        {8, 0x08, 0}, {8, 0x0B, 3},                 // past the end wraps
        {3, 0x04, 1}, {3, 0xFF, 0},                 // modulo, not a mask: 4 & 3 would be 0
        {1, 0x05, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.prg_banks) + " banks, value " + std::to_string(c.value));
        load_mapper(2, c.prg_banks, 0);
        mapper_write(0x8000 | (c.value * 0x101 & 0x7FFF), c.value);
        expect_prg_banks(c.lo, c.prg_banks - 1);
        EXPECT_EQ(bus_read(0x8000), cart_state.prg_data[c.lo * 16384]);
        EXPECT_EQ(bus_read(0xBFFF), cart_state.prg_data[c.lo * 16384 + 0x3FFF]);
    }
}

TEST(CartMapper2, NoBusConflict) {
    load_mapper(2, 8, 0);
    // $8000 of bank 0 holds 0x00, which would AND any value to 0 on a board with conflicts.
    ASSERT_EQ(bus_read(0x8000), 0x00);
    mapper_write(0x8000, 5);
    EXPECT_EQ(cart_state.prg_bank_lo, 5);
}

TEST(CartMapper3, BankSelectWithBusConflict) {
    struct {
        int chr_8k;
        uint8_t rom_byte, value;
        int bank8k;  // the 8 KiB bank expected; 4 KiB halves are 2b and 2b+1, modulo the count
    } cases[] = {
        {4, 0x01, 0x03, 1},  // the ROM's 0 bits win: 3 & 1
        {4, 0xFF, 0x03, 3},
        {4, 0xFF, 0x02, 2},
        {4, 0x02, 0x01, 0},
        {4, 0xFF, 0x05, 1},  // past the end wraps
        {3, 0xFF, 0x03, 0},  // three banks: 3 mod 3, where a mask would give 3
        {3, 0xFF, 0x04, 1},
        {1, 0xFF, 0xFF, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.chr_8k) + " CHR banks, ROM " + std::to_string(c.rom_byte) +
                     ", value " + std::to_string(c.value));
        load_mapper(3, 2, c.chr_8k);
        const uint16_t address = 0xC123;
        cart_state.prg_windows[2][0x0123] = c.rom_byte;  // the byte the ROM drives at that address
        mapper_write(address, c.value);
        const int m = c.chr_8k * 2;
        expect_chr_banks(2 * c.bank8k % m, (2 * c.bank8k + 1) % m);
        expect_prg_banks(0, 1);
    }
}

// ---------------------------------------------------------------- MMC1

namespace {

// Shifts a 5-bit value into the MMC1 register at `address`, one write per instruction.
void mmc1_load(uint16_t address, uint8_t value) {
    for (int bit = 0; bit < 5; bit++) {
        cpu_state.cycles += 4;
        mapper_write(address, (uint8_t)(value >> bit & 1));
    }
}

}  // namespace

TEST(CartMmc1, PrgModes) {
    struct {
        int prg_banks;
        uint8_t control, prg;
        int lo, hi;
    } cases[] = {
        {8, 0x0C, 9, 1, 7},   // mode 3: bit 3 of the register is a bank bit, 9 mod 8 = 1
        {8, 0x0C, 3, 3, 7},
        {8, 0x08, 3, 0, 3},   // mode 2: first bank fixed
        {8, 0x08, 9, 0, 1},
        {8, 0x00, 9, 0, 1},   // mode 0: the pair (8, 9) wraps to (0, 1)
        {8, 0x04, 5, 4, 5},   // mode 1 is also 32 KiB
        {8, 0x0C, 0x1F, 7, 7},  // bit 4 is ignored
        {3, 0x0C, 4, 1, 2},   // modulo an odd count
        {3, 0x00, 3, 2, 0},   // (2, 3) mod 3
        {16, 0x0C, 15, 15, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("control " + std::to_string(c.control) + ", PRG " + std::to_string(c.prg) + ", " +
                     std::to_string(c.prg_banks) + " banks");
        load_mapper(1, c.prg_banks, 0);
        cpu_state.cycles = 1000;
        mmc1_load(0x8000, c.control);
        mmc1_load(0xE000, c.prg);
        EXPECT_EQ(mmc1_state.control, c.control);
        EXPECT_EQ(mmc1_state.prg_bank, c.prg);
        expect_prg_banks(c.lo, c.hi);
    }
}

TEST(CartMmc1, ChrModesAndMirroring) {
    struct {
        int chr_8k;
        uint8_t control, chr0, chr1;
        int lo, hi, mirroring;
    } cases[] = {
        {0, 0x0C, 0, 0, 0, 1, mirror_single_lower},
        {0, 0x0D, 0, 0, 0, 1, mirror_single_upper},
        {0, 0x0E, 0, 0, 0, 1, mirror_vertical},
        {0, 0x0F, 0, 0, 0, 1, mirror_horizontal},
        {16, 0x1C, 3, 30, 3, 30, mirror_single_lower},  // two 4 KiB banks, all five bits used
        {16, 0x1C, 31, 0, 31, 0, mirror_single_lower},
        {16, 0x0C, 5, 9, 4, 5, mirror_single_lower},    // one 8 KiB bank: bit 0 of CHR 0 ignored
        {16, 0x0C, 0x1F, 0, 30, 31, mirror_single_lower},
        {2, 0x1C, 5, 6, 1, 2, mirror_single_lower},     // modulo the four 4 KiB banks
        {0, 0x1C, 3, 2, 1, 0, mirror_single_lower},     // CHR RAM has two 4 KiB banks
        {3, 0x0C, 6, 0, 0, 1, mirror_single_lower},     // 6 mod 6, 7 mod 6
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("control " + std::to_string(c.control) + ", CHR " + std::to_string(c.chr0) + "/" +
                     std::to_string(c.chr1));
        load_mapper(1, 2, c.chr_8k);
        cpu_state.cycles = 1000;
        mmc1_load(0x9FFF, c.control);
        mmc1_load(0xA000, c.chr0);
        mmc1_load(0xDFFF, c.chr1);
        expect_chr_banks(c.lo, c.hi);
        EXPECT_EQ(cart_state.mirroring, c.mirroring);
    }
}

TEST(CartMmc1, FifthWriteAddressSelectsRegister) {
    struct {
        uint16_t fifth_address;
        uint8_t mmc1_state_t::*reg;
    } cases[] = {
        {0x8000, &mmc1_state_t::control},   {0x9FFF, &mmc1_state_t::control},
        {0xA000, &mmc1_state_t::chr_bank0}, {0xBFFF, &mmc1_state_t::chr_bank0},
        {0xC000, &mmc1_state_t::chr_bank1}, {0xDFFF, &mmc1_state_t::chr_bank1},
        {0xE000, &mmc1_state_t::prg_bank},  {0xFFFF, &mmc1_state_t::prg_bank},
    };
    for (const auto& c : cases) {
        load_mapper(1, 8, 0);
        cpu_state.cycles = 50;
        const uint8_t value = 0x13;
        for (int bit = 0; bit < 4; bit++) {
            cpu_state.cycles += 3;
            mapper_write(0x8000, value >> bit & 1);  // earlier writes' addresses do not matter
        }
        cpu_state.cycles += 3;
        mapper_write(c.fifth_address, value >> 4 & 1);
        EXPECT_EQ(mmc1_state.*c.reg, value) << std::hex << c.fifth_address;
        EXPECT_EQ(mmc1_state.shift_count, 0);
        EXPECT_EQ(mmc1_state.shift_value, 0);
    }
}

TEST(CartMmc1, SameCycleWritesCountOnce) {
    load_mapper(1, 8, 0);
    // The very first write may come at cycle 0: it must not look like a repeat.
    cpu_state.cycles = 0;
    mapper_write(0xE000, 1);
    EXPECT_EQ(mmc1_state.shift_count, 1);

    // A read-modify-write instruction: the unchanged value, then the new one, same cycle count.
    // Only the first reaches the shift register.
    cpu_state.cycles = 10;
    mapper_write(0xE000, 0x00);
    mapper_write(0xE000, 0x01);
    EXPECT_EQ(mmc1_state.shift_count, 2);
    EXPECT_EQ(mmc1_state.shift_value, 0x01);

    // Separate instructions, however close, both count.
    cpu_state.cycles = 11;
    mapper_write(0xE000, 0x01);
    cpu_state.cycles = 12;
    mapper_write(0xE000, 0x00);
    EXPECT_EQ(mmc1_state.shift_count, 4);
    EXPECT_EQ(mmc1_state.shift_value, 0x05);
    EXPECT_EQ(mmc1_state.last_write_cycle, 12u);

    // An INC-style pair on the fifth bit: only the unchanged value (1) lands.
    cpu_state.cycles = 20;
    mapper_write(0xE000, 0x01);
    mapper_write(0xE000, 0x02);
    EXPECT_EQ(mmc1_state.prg_bank, 0x15);
    expect_prg_banks(5, 7);
    EXPECT_EQ(mmc1_state.last_write_cycle, 20u);
}

TEST(CartMmc1, ResetBit) {
    load_mapper(1, 8, 4);
    cpu_state.cycles = 100;
    mmc1_load(0x8000, 0x12);  // 4 KiB CHR, vertical, PRG mode 0
    mmc1_load(0xE000, 0x05);
    expect_prg_banks(4, 5);

    // Two bits collected, then a reset: they are gone, PRG mode 3, the other control bits kept.
    cpu_state.cycles += 5;
    mapper_write(0xA000, 1);
    cpu_state.cycles += 5;
    mapper_write(0xA000, 1);
    cpu_state.cycles += 5;
    mapper_write(0xA000, 0x80);
    EXPECT_EQ(mmc1_state.shift_count, 0);
    EXPECT_EQ(mmc1_state.shift_value, 0);
    EXPECT_EQ(mmc1_state.control, 0x1E);
    EXPECT_EQ(mmc1_state.chr_bank0, 0);
    EXPECT_EQ(cart_state.mirroring, mirror_vertical);
    expect_prg_banks(5, 7);

    // A reset at the same cycle count as the previous write is ignored like any repeat.
    cpu_state.cycles += 5;
    mapper_write(0x8000, 0);  // shift in a 0 ...
    mapper_write(0x8000, 0xFF);  // ... and the second write of the same instruction
    EXPECT_EQ(mmc1_state.shift_count, 1);

    // Values with bit 7 set reset whatever else they hold, and the next sequence starts afresh.
    cpu_state.cycles += 5;
    mapper_write(0x8000, 0xFE);
    EXPECT_EQ(mmc1_state.shift_count, 0);
    mmc1_load(0xC000, 0x07);
    EXPECT_EQ(mmc1_state.chr_bank1, 0x07);
}

TEST(CartMmc1, ApplyRecomputesFromRegisters) {
    load_mapper(1, 8, 16);
    mmc1_state.control = 0x17;  // 4 KiB CHR, PRG mode 1, horizontal
    mmc1_state.chr_bank0 = 7;
    mmc1_state.chr_bank1 = 12;
    mmc1_state.prg_bank = 6;
    mmc1_apply();
    expect_prg_banks(6, 7);
    expect_chr_banks(7, 12);
    EXPECT_EQ(cart_state.mirroring, mirror_horizontal);
}
