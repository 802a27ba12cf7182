// The save-state file: its exact layout, what a load restores, every way a file is refused (with
// the machine left exactly as it was) and writes that fail without harming the old file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "load_rom.h"
#include "apu/apu.h"
#include "cart/cart.h"
#include "ppu/ppu.h"
#include "runtime/machine.h"
#include "runtime/runtime.h"
#include "savestate/savestate.h"
#include "test_host.h"
#include "machine_snapshot.h"

namespace {

// File offsets of the sections' contents.
constexpr size_t cpu_at = 16, machine_at = 60, ppu_at = 10364, apu_at = 79320, mmc1_at = 112292, ports_at = 112312,
                 pad_at = 112319, chr_at = 112325;
// A CHR ROM file ends with the two pad bytes. A CHR RAM file adds a 4-byte length and the 8192
// bytes of CHR RAM: 112321 + 4 + 8192 = 120517.
constexpr size_t chr_rom_file_size = 112321, chr_ram_file_size = 120517;
// These are the refusal messages the tests expect. An empty file, a short header, a wrong magic or
// a wrong CRC gives other_rom. A section length or field that doesn't fit gives other_version.
const char* const other_version = "save state was made by a different version of the game";
const char* const other_rom = "save state is for a different game or ROM";

// A tiny game at $C000: sets a palette, starts a pulse tone, turns on NMI and rendering, then
// counts in $00 forever. The NMI handler counts in $01, retunes pulse 2, writes PRG RAM and
// CHR address $0000 (CHR RAM, when there is some) and resets the scroll.
const uint8_t game_code[] = {
    0x78, 0xD8, 0xA2, 0xFF, 0x9A,                                // SEI CLD LDX #$FF TXS
    0xA9, 0x3F, 0x8D, 0x06, 0x20, 0xA9, 0x00, 0x8D, 0x06, 0x20,  // $2006 = $3F00
    0xA2, 0x00, 0x8A, 0x8D, 0x07, 0x20, 0xE8, 0xE0, 0x20, 0xD0, 0xF7,  // palette 0..31
    0xA9, 0x0F, 0x8D, 0x15, 0x40,                                // channels on
    0xA9, 0xBF, 0x8D, 0x00, 0x40,                                // pulse 1 duty, volume
    0xA9, 0x40, 0x8D, 0x02, 0x40, 0xA9, 0x08, 0x8D, 0x03, 0x40,  // pulse 1 period, length
    0xA9, 0x88, 0x8D, 0x00, 0x20,                                // NMI on, sprites at $1000
    0xA9, 0x1E, 0x8D, 0x01, 0x20,                                // rendering on
    0xE6, 0x00, 0x4C, 0x38, 0xC0,                                // loop: INC $00, JMP loop
    // NMI at $C03D
    0xE6, 0x01, 0xA5, 0x01, 0x8D, 0x06, 0x40, 0x8D, 0x00, 0x60,  // INC $01, $4006, $6000
    0xA9, 0x00, 0x8D, 0x06, 0x20, 0x8D, 0x06, 0x20, 0xA5, 0x01, 0x8D, 0x07, 0x20,  // CHR $0000
    0xA9, 0x00, 0x8D, 0x05, 0x20, 0x8D, 0x05, 0x20, 0x40,        // scroll 0, RTI
};

// Each test gets its own folder under /tmp, named by mkdtemp. If mkdtemp fails, path stays empty.
struct temp_folder_t {
    std::string path;
    temp_folder_t() {
        char name[] = "/tmp/gloam_ss_XXXXXX";
        if (mkdtemp(name)) path = name;
    }
    // Owner permissions are restored first because one test takes away write permission on the
    // folder, and remove_all could not delete its entries without it. The error_code overloads
    // keep the destructor from throwing.
    ~temp_folder_t() {
        std::error_code ignored;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(path, ignored);
    }
    std::string operator/(const char* name) const { return path + "/" + name; }
    // The names are sorted so tests can compare the folder's contents against a fixed list.
    std::vector<std::string> names() const {
        std::vector<std::string> list;
        for (const auto& entry : std::filesystem::directory_iterator(path))
            list.push_back(entry.path().filename().string());
        std::sort(list.begin(), list.end());
        return list;
    }
};

// A file that can't be opened reads as an empty vector.
std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Truncating makes a shorter image fully replace a longer file already at the path.
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char*)bytes.data(), (std::streamsize)bytes.size());
}

// Mapper 0 with 16 KiB PRG and 8 KiB CHR ROM, or MMC1 with 32 KiB PRG and CHR RAM. `variant`
// changes one unused PRG byte, and so the CRC.
std::string make_rom(const temp_folder_t& folder, const char* name, bool chr_ram, uint8_t variant = 0) {
    // MMC1 gets two 16 KiB PRG banks; mapper 0 gets one, mirrored so the code still sits at $C000.
    const int prg_banks = chr_ram ? 2 : 1;
    std::vector<uint8_t> image(16 + prg_banks * 16384 + (chr_ram ? 0 : 8192), 0);
    memcpy(image.data(), "NES\x1A", 4);
    image[4] = (uint8_t)prg_banks;
    image[5] = chr_ram ? 0 : 1;
    // 0x10 puts mapper 1 in the high nibble of flags 6. 0x01 keeps mapper 0 and sets the mirroring
    // bit.
    image[6] = chr_ram ? 0x10 : 0x01;
    uint8_t* last = &image[16 + (prg_banks - 1) * 16384];  // at $C000
    memcpy(last, game_code, sizeof game_code);
    // Offset 0x3000 into the last bank is $F000. That lies past the game code and before the
    // vectors, so changing it alters only the CRC.
    last[0x3000] = variant;
    // The little-endian vectors at $FFFA are NMI $C03D, RESET $C000 and IRQ $C000.
    const uint8_t vectors[6] = {0x3D, 0xC0, 0x00, 0xC0, 0x00, 0xC0};
    memcpy(last + 0x3FFA, vectors, 6);
    // The CHR ROM starts after the single PRG bank. The formula i * 7 + i / 16 keeps neighbouring
    // bytes and tiles distinct, so a wrong CHR mapping shows up.
    if (!chr_ram)
        for (int i = 0; i < 8192; i++) image[16 + 16384 + i] = (uint8_t)(i * 7 + i / 16);
    const std::string path = folder / name;
    write_bytes(path, image);
    return path;
}

bool boot(const std::string& rom, std::string* why) { return test_load_rom(rom, why); }

// This is a global because the hook must be a captureless lambda to convert to the plain function
// pointer test_host_hook.
int64_t stop_at_frame;

// For example, at frame 100 with count 3, the hook asks to quit once the counter reaches 103.
// quit_requested is cleared first because the previous run left it set. Without that, run_machine
// would return at once. The hook is removed afterwards so later runs aren't stopped by it.
void run_frames(int64_t count) {
    stop_at_frame = test_host_frames + count;
    test_host_hook = [] {
        if (test_host_frames >= stop_at_frame) cpu_state.quit_requested = 1;
    };
    cpu_state.quit_requested = 0;
    run_machine();
    test_host_hook = nullptr;
}


// The top byte is cast before shifting by 24 so a value of 0x80 or more doesn't shift into the
// sign bit of int.
uint32_t u32_at(const std::vector<uint8_t>& f, size_t at) {
    return f[at] | f[at + 1] << 8 | f[at + 2] << 16 | (uint32_t)f[at + 3] << 24;
}

// This writes the value's bytes in host order. The memcmp checks against the live structs rely on
// the same order.
template <typename T>
void put(std::vector<uint8_t>& f, size_t at, T value) {
    memcpy(&f[at], &value, sizeof value);
}

class SaveState : public ::testing::Test {
  protected:
    temp_folder_t folder;
    // Save and load write their failure text here, and the assertions print it.
    char message[256] = "";

    // Boots the given kind of cartridge and runs it for a while so every unit has state.
    void start(bool chr_ram, int64_t frames = 12) {
        std::string why;
        ASSERT_TRUE(boot(make_rom(folder, chr_ram ? "ram.nes" : "rom.nes", chr_ram), &why)) << why;
        run_frames(frames);
    }
    // This clears any hook a failed assertion left in place, so it can't reach the next test.
    void TearDown() override { test_host_hook = nullptr; }
};

// The parameter is true for the MMC1 cartridge with CHR RAM and false for mapper 0 with CHR ROM.
class SaveStateKinds : public SaveState, public ::testing::WithParamInterface<bool> {};

TEST_P(SaveStateKinds, FileHasTheExactLayout) {
    const bool chr_ram = GetParam();
    start(chr_ram);
    // Distinct controller and port values make the pad and ports sections recognisable; the strobe
    // in pad_ports is 1.
    pad_bytes[0] = 0x5A;
    pad_bytes[1] = 0xA5;
    pad_ports = {{0x12, 0x34}, 1};
    const std::string path = folder / "state1.sav";
    ASSERT_TRUE(save_state_write(path.c_str(), message, sizeof message)) << message;
    const std::vector<uint8_t> f = read_bytes(path);

    ASSERT_EQ(f.size(), chr_ram ? chr_ram_file_size : chr_rom_file_size);
    EXPECT_EQ(memcmp(f.data(), "NESRTSV1", 8), 0);
    EXPECT_EQ(u32_at(f, 8), cart_state.prg_crc32);
    struct {
        size_t at;
        uint32_t length;
    } lengths[] = {{12, 40}, {56, 10300}, {10360, 68952}, {79316, 32968}, {112288, 16}, {112308, 3}, {112315, 2}};
    for (const auto& l : lengths) EXPECT_EQ(u32_at(f, l.at), l.length) << "length at " << l.at;
    if (chr_ram) {
        EXPECT_EQ(u32_at(f, 112321), 8192u);
    }

    EXPECT_EQ(memcmp(&f[cpu_at], &cpu_state, 40), 0);
    EXPECT_EQ(memcmp(&f[machine_at], cpu_ram, 2048), 0);
    EXPECT_EQ(memcmp(&f[machine_at + 2048], prg_ram, 8192), 0);
    // PRG and CHR windows are stored as offsets into the cartridge data rather than as pointers,
    // so they stay valid across runs.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(u32_at(f, machine_at + 10240 + 4 * i), (uint32_t)(cart_state.prg_windows[i] - cart_state.prg_data));
    EXPECT_EQ((int32_t)u32_at(f, machine_at + 10256), cart_state.prg_bank_lo);
    EXPECT_EQ((int32_t)u32_at(f, machine_at + 10260), cart_state.prg_bank_hi);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(u32_at(f, machine_at + 10264 + 4 * i), (uint32_t)(cart_state.chr_windows[i] - cart_state.chr_data));
    EXPECT_EQ((int32_t)u32_at(f, machine_at + 10296), cart_state.mirroring);
    EXPECT_EQ(memcmp(&f[ppu_at], &ppu_state, 68952), 0);
    EXPECT_EQ(memcmp(&f[apu_at], &apu_state, 32968), 0);
    EXPECT_EQ(memcmp(&f[mmc1_at], &mmc1_state, 16), 0);
    EXPECT_EQ(std::vector<uint8_t>(&f[ports_at], &f[ports_at] + 3), (std::vector<uint8_t>{0x12, 0x34, 0x01}));
    EXPECT_EQ(std::vector<uint8_t>(&f[pad_at], &f[pad_at] + 2), (std::vector<uint8_t>{0x5A, 0xA5}));
    if (chr_ram) {
        EXPECT_EQ(memcmp(&f[chr_at], cart_state.chr_data, 8192), 0);
    }

    // The writer brings both units up to the CPU's cycle first.
    EXPECT_EQ(ppu_state.dot_counter, cpu_state.cycles * 3);
    // The APU's clock trails the CPU cycle count by exactly the cycles reported by
    // ppu_extra_line_cycles().
    EXPECT_EQ(apu_state.time_base, cpu_state.cycles - ppu_extra_line_cycles());
}

TEST_P(SaveStateKinds, LoadRestoresEveryByteOfTheSavedMachine) {
    start(GetParam());
    const std::string path = folder / "state1.sav";
    // This first snapshot is replaced below, because the writer itself advances the PPU and APU
    // before writing.
    std::vector<uint8_t> saved = machine_bytes();
    ASSERT_TRUE(save_state_write(path.c_str(), message, sizeof message)) << message;
    // The state of the units at the save, which the writer caught up.
    saved = machine_bytes();

    run_frames(9);  // the program keeps changing RAM, CHR RAM and both units
    // Changing a pad byte after the save checks that the pad section is restored too.
    pad_bytes[1] = 0x77;
    // This makes sure the load has something to undo.
    ASSERT_NE(machine_bytes(), saved);

    ASSERT_TRUE(save_state_read(path.c_str(), message, sizeof message)) << message;
    // Everything as saved, except that the CPU polls at once and keeps running.
    cpu_state_t expected_cpu;
    // The first bytes of machine_bytes() are cpu_state, so the expected CPU fields are patched in
    // place.
    memcpy(&expected_cpu, saved.data(), sizeof expected_cpu);
    expected_cpu.deadline = 0;
    expected_cpu.quit_requested = 0;
    expected_cpu.yield_requested = 0;
    memcpy(saved.data(), &expected_cpu, sizeof expected_cpu);
    EXPECT_EQ(machine_bytes(), saved);

    // And it runs on from there.
    const uint8_t counter = cpu_ram[1];
    run_frames(3);
    EXPECT_EQ((uint8_t)(cpu_ram[1] - counter), 3);
}

// The instantiations are named ChrRom for false and ChrRam for true.
INSTANTIATE_TEST_SUITE_P(Cartridges, SaveStateKinds, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "ChrRam" : "ChrRom");
                         });

TEST_F(SaveState, SectionLengthsFollowTheCartridge) {
    // The same state file read into the other kind of cartridge fails on the CRC already; a
    // cartridge whose CHR is RAM needs the eighth section.
    struct {
        bool chr_ram;
        size_t size;
    } cases[] = {{false, chr_rom_file_size}, {true, chr_ram_file_size}};
    for (const auto& c : cases) {
        // Each pass boots a new cartridge of that kind. The second pass therefore writes the same
        // s.sav path for the other cartridge.
        start(c.chr_ram, 2);
        const std::string path = folder / "s.sav";
        ASSERT_TRUE(save_state_write(path.c_str(), message, sizeof message)) << message;
        EXPECT_EQ(std::filesystem::file_size(path), c.size);
    }
}

TEST_F(SaveState, RefusedFilesLeaveTheMachineUntouched) {
    start(true);
    const std::string good = folder / "good.sav", bad = folder / "bad.sav";
    ASSERT_TRUE(save_state_write(good.c_str(), message, sizeof message)) << message;
    const std::vector<uint8_t> f = read_bytes(good);
    // Running on after the save makes the machine differ from the file, so a partial load would be
    // visible.
    run_frames(3);

    struct {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* expected;
    } cases[] = {
        {"empty file", {}, other_rom},
        {"header cut short", std::vector<uint8_t>(f.begin(), f.begin() + 11), other_rom},
        {"wrong magic", f, other_rom},
        {"wrong CRC", f, other_rom},
        {"CPU section length", f, other_version},
        {"PPU section length", f, other_version},
        {"CHR RAM section length", f, other_version},
        {"section length over the limit", f, other_version},
    };
    // Byte 7 turns the magic "NESRTSV1" into "NESRTSV2".
    cases[2].bytes[7] = '2';
    // Flipping the low bit of the stored CRC makes it disagree with the loaded PRG.
    cases[3].bytes[8] ^= 1;
    // This sets the CPU length to 41 where 40 is expected.
    put<uint32_t>(cases[4].bytes, 12, 41);
    put<uint32_t>(cases[5].bytes, 10360, 68951);
    // This sets the CHR RAM length to half the cartridge's 8192 bytes.
    put<uint32_t>(cases[6].bytes, 112321, 4096);
    // This is the largest 32-bit length; the load must refuse it rather than try to read that
    // much.
    put<uint32_t>(cases[7].bytes, 112321, 0xFFFFFFFFu);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(bad, c.bytes);
        expect_load_refused(bad, c.expected);
    }

    expect_load_refused(folder / "missing.sav", "no save state in this slot");
    // A small message buffer gets a cut message, never more.
    const std::vector<uint8_t> before = machine_bytes();
    // The buffer really has 8 bytes, but the read is told it has 6. "no sa" plus its terminator
    // fills exactly 6, and small[6] keeps its 'x', showing nothing was written past the stated
    // size.
    char small[8];
    memset(small, 'x', sizeof small);
    EXPECT_FALSE(save_state_read((folder / "missing.sav").c_str(), small, 6));
    EXPECT_STREQ(small, "no sa");
    EXPECT_EQ(small[6], 'x');
    EXPECT_TRUE(machine_bytes() == before);
}

TEST_F(SaveState, FileCutAnywhereAfterTheHeaderIsRefused) {
    start(true);
    const std::string good = folder / "good.sav", cut = folder / "cut.sav";
    ASSERT_TRUE(save_state_write(good.c_str(), message, sizeof message)) << message;
    const std::vector<uint8_t> f = read_bytes(good);
    run_frames(2);

    // Every length around each section boundary, and a stride through everything in between.
    std::vector<size_t> lengths;
    // These are each length field's offset, each content start, and the end of the file.
    const size_t boundaries[] = {12, 16, 56, 60, 10360, 10364, 79316, 79320, 112288, 112292, 112308, 112312,
                                 112315, 112319, 112321, 112325, f.size()};
    // Each boundary and the three lengths just below it are tried. For example, boundary 16 gives
    // 16, 15, 14 and 13. Lengths under 12 belong to the header test, and the full size is no cut.
    for (size_t b : boundaries)
        for (size_t d = 0; d < 4; d++)
            if (b - d >= 12 && b - d < f.size()) lengths.push_back(b - d);
    // A stride of 1009 from 13 adds about 120 cuts spread across the whole file.
    for (size_t n = 13; n < f.size(); n += 1009) lengths.push_back(n);
    for (size_t n : lengths) {
        SCOPED_TRACE("cut at " + std::to_string(n));
        write_bytes(cut, std::vector<uint8_t>(f.begin(), f.begin() + (long)n));
        // This stops at the first cut that loads, so a single fault is not reported once for every
        // remaining length.
        if (!expect_load_refused(cut, other_version)) break;
    }
}

TEST_F(SaveState, BytesAfterTheLastSectionAreIgnored) {
    start(false);
    const std::string path = folder / "long.sav";
    ASSERT_TRUE(save_state_write(path.c_str(), message, sizeof message)) << message;
    const std::vector<uint8_t> saved = machine_bytes();
    std::vector<uint8_t> f = read_bytes(path);
    // After the 5000 trailing 0xEE bytes, the file must still load as the saved state.
    f.insert(f.end(), 5000, 0xEE);
    write_bytes(path, f);
    run_frames(2);
    ASSERT_TRUE(save_state_read(path.c_str(), message, sizeof message)) << message;
    // The first 40 bytes, cpu_state, are skipped because a load clears its deadline and quit and
    // yield flags.
    EXPECT_EQ(memcmp(machine_bytes().data() + 40, saved.data() + 40, saved.size() - 40), 0);
}

TEST_F(SaveState, StateOfAnotherRomIsRefused) {
    std::string why;
    // Variant 1 differs from rom.nes in one PRG byte, so only the CRC tells the two apart.
    ASSERT_TRUE(boot(make_rom(folder, "other.nes", false, 1), &why)) << why;
    run_frames(4);
    const std::string path = folder / "other.sav";
    ASSERT_TRUE(save_state_write(path.c_str(), message, sizeof message)) << message;

    start(false);
    expect_load_refused(path, other_rom);
}

// A damaged or crafted field that the units use as an index, offset, shift or loop bound.
struct bad_field_t {
    const char* name;
    // The bytes are written from the little-endian int64_t value. For example, -1 with size 4
    // becomes FF FF FF FF.
    size_t at;  // file offset
    int size;   // 1, 2, 4 or 8 bytes, little-endian
    int64_t value;
};

// These are short names for the section content offsets used in the table below.
constexpr size_t P = ppu_at, A = apu_at, M = machine_at, C = cpu_at;

// Each entry is written alone into an otherwise good state from the CHR RAM cartridge. With 32 KiB
// of PRG, 8 KiB windows and 8 KiB of CHR, 32768 - 8192 + 1 leaves 8191 bytes after a PRG window
// and 8192 - 1023 leaves 1023 after a 1 KiB CHR window. Every entry must be refused with
// other_version.
const bad_field_t bad_fields[] = {
    {"CPU carry flag", C + 4, 1, 2},
    {"CPU nmi_pending", C + 32, 1, 7},
    {"CPU cycle count beyond any run", C + 16, 8, 1ll << 60},
    {"PRG window past the end", M + 10240, 4, 32768},
    {"PRG window without a whole window after it", M + 10252, 4, 32768 - 8192 + 1},
    {"PRG window not the bank's half", M + 10240, 4, 8192},
    {"PRG bank negative", M + 10256, 4, -1},
    {"PRG bank past the last", M + 10260, 4, 2},
    {"CHR window past the end", M + 10264, 4, 8192},
    {"CHR window without a whole window after it", M + 10264 + 28, 4, 8192 - 1023},
    {"CHR window huge", M + 10268, 4, 0xFFFFFFFFll},
    {"mirroring code 4", M + 10296, 4, 4},
    {"mirroring code negative", M + 10296, 4, -1},
    {"MMC1 shift count 5", mmc1_at + 1, 1, 5},
    {"MMC1 shift count 200", mmc1_at + 1, 1, 200},
    {"MMC1 control over 5 bits", mmc1_at + 2, 1, 0x20},
    {"MMC1 PRG bank over 5 bits", mmc1_at + 5, 1, 0x80},
    {"controller strobe", ports_at + 2, 1, 2},
    {"PPU fine x", P + 5, 1, 8},
    {"PPU write toggle", P + 7, 1, 2},
    {"PPU palette entry", P + 268 + 3, 1, 0x40},
    {"PPU scanline negative", P + 2348, 4, -1},
    {"PPU scanline past the frame", P + 2348, 4, 262},
    {"PPU scanline huge", P + 2348, 4, 1 << 30},
    {"PPU dot 341", P + 2352, 4, 341},
    {"PPU dot negative", P + 2352, 4, -5},
    {"PPU lines per frame", P + 2356, 4, 100000},
    {"PPU lines per frame of the other region", P + 2356, 4, 312},
    {"PPU sprite-0 dot past the line", P + 2360, 4, 341},
    {"PPU sprite-0 dot negative", P + 2360, 4, -2},
    {"PPU dot counter ahead of the CPU", P + 2368, 8, 1ll << 50},
    {"PPU region flag", P + 2384, 1, 2},
    {"frame buffer colour over 6 bits", P + 2385 + 31000, 1, 0x40},
    {"line record fine x", P + 63826 + 239 * 6 + 2, 1, 8},
    {"frame record fine x", P + 65522 + 1696 + 2, 1, 9},
    {"latest record 2", P + 68916, 4, 2},
    {"latest record negative", P + 68916, 4, -1},
    {"extra lines setting", P + 68928, 4, 5},
    {"extra lines current", P + 68932, 4, 100000},
    {"extra line dots past the dot counter", P + 68944, 8, 1ll << 50},
    {"pulse 1 duty", A + 9, 1, 4},
    {"pulse 1 envelope decay", A + 7, 1, 16},
    {"pulse 1 period over 11 bits", A + 12, 2, 0x800},
    {"pulse 1 sweep shift", A + 20, 1, 8},
    {"pulse 2 sequence step", A + 28 + 10, 1, 8},
    {"pulse 2 negate adjust", A + 28 + 24, 4, 1},
    {"triangle sequence step", A + 62, 1, 32},
    {"triangle timer", A + 66, 2, 0x800},
    {"noise period not in the table", A + 78, 2, 5},
    {"noise timer", A + 80, 2, 5000},
    {"noise shift register bit 15", A + 82, 2, 0x8001},
    {"DMC spare byte over 1", A + 84, 1, 2},
    {"DMC output level", A + 89, 1, 128},
    {"DMC bits remaining", A + 92, 1, 9},
    {"DMC rate zero", A + 94, 2, 0},
    {"DMC timer", A + 96, 2, 428},
    {"DMC bytes remaining", A + 104, 2, 5000},
    {"frame sequencer step negative", A + 112, 4, -1},
    {"frame sequencer step past the sequence", A + 112, 4, 50000},
    {"frame sequencer step past the four-step sequence", A + 112, 4, 29830},
    {"frame sequencer step at the end of the four-step sequence", A + 112, 4, 29829},
    {"frame count beyond the dots run", P + 2376, 8, 1ll << 40},
    {"frame count negative as a signed number", P + 2376, 8, -2},
    {"sound clock ahead of the CPU", A + 120, 8, 1ll << 50},
    {"sound region differs from the picture's", A + 128, 1, 1},
    {"sample step not a number", A + 136, 8, 0x7FF8000000000000ll},
    {"sample step of another output rate", A + 136, 8, std::bit_cast<int64_t>(0.5)},
    {"more cycles accumulated than the phase allows", A + 176, 4, 1000},
    {"accumulator beyond its cycles' mixes", A + 152, 8, std::bit_cast<int64_t>(1e300)},
    {"accumulator negative", A + 152, 8, std::bit_cast<int64_t>(-1.0)},
    {"previous average above the mixer's range", A + 160, 8, std::bit_cast<int64_t>(2.0)},
    {"filter output beyond what the filter reaches", A + 168, 8, std::bit_cast<int64_t>(1e6)},
    {"phase 1", A + 144, 8, 0x3FF0000000000000ll},
    {"filter output infinite", A + 168, 8, 0x7FF0000000000000ll},
    {"ring write index", A + 32952, 8, 16384},
    {"ring read index", A + 32960, 8, 1ll << 40},
};

TEST_F(SaveState, DamagedIndexFieldIsRefusedBeforeAnythingChanges) {
    start(true);
    const std::string good = folder / "good.sav", bad = folder / "bad.sav";
    ASSERT_TRUE(save_state_write(good.c_str(), message, sizeof message)) << message;
    const std::vector<uint8_t> f = read_bytes(good);
    // Running on after the save means any field applied before a refusal would change the machine.
    run_frames(3);

    for (const bad_field_t& c : bad_fields) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> damaged = f;
        // Only the low c.size bytes of the value are copied over the field.
        memcpy(&damaged[c.at], &c.value, (size_t)c.size);
        // This fails loudly if an entry equals the saved value, since that case would test
        // nothing.
        ASSERT_NE(damaged, f);
        write_bytes(bad, damaged);
        // This stops at the first damaged file that loads, so one gap doesn't bury the rest in
        // repeats.
        if (!expect_load_refused(bad, other_version)) break;
    }

    // The untouched file still loads.
    EXPECT_TRUE(save_state_read(good.c_str(), message, sizeof message)) << message;
}

TEST_F(SaveState, SpareBytesAreIgnoredAndStayZero) {
    start(true);
    const std::string path = folder / "spare.sav";
    ASSERT_TRUE(save_state_write(path.c_str(), message, sizeof message)) << message;
    std::vector<uint8_t> f = read_bytes(path);
    // These are file offsets of spare bytes in the CPU, PPU, APU and MMC1 sections. Each is set to
    // 0xA5, which the load must accept.
    const size_t spares[] = {C + 12, C + 37, P + 2364, P + 63825, P + 63826 + 5, P + 68914, P + 68940,
                             A + 11, A + 22, A + 63, A + 109, A + 116, A + 130, A + 32948, mmc1_at + 6};
    for (size_t at : spares) f[at] = 0xA5;
    write_bytes(path, f);
    run_frames(1);
    ASSERT_TRUE(save_state_read(path.c_str(), message, sizeof message)) << message;
    const uint8_t* cpu = (const uint8_t*)&cpu_state;
    const uint8_t* ppu = (const uint8_t*)&ppu_state;
    const uint8_t* apu = (const uint8_t*)&apu_state;
    for (size_t at : spares) {
        // The offset is mapped back to its live struct by the highest section start at or below
        // it. This relies on mmc1_at > A > P > C.
        const uint8_t* live = at >= mmc1_at ? (const uint8_t*)&mmc1_state + (at - mmc1_at)
                              : at >= A     ? apu + (at - A)
                              : at >= P     ? ppu + (at - P)
                                            : cpu + (at - C);
        EXPECT_EQ(*live, 0) << "spare byte at file offset " << at;
    }
}

// Earlier versions kept the DMC bit of the last $4015 write in what is now the DMC's spare byte.
TEST_F(SaveState, DmcSpareOfEarlierVersionsLoadsAsZero) {
    start(true);
    const std::string path = folder / "dmc.sav";
    ASSERT_TRUE(save_state_write(path.c_str(), message, sizeof message)) << message;
    std::vector<uint8_t> f = read_bytes(path);
    // A spare value of 1 still loads and is cleared, whereas 2 is refused in bad_fields.
    f[A + 84] = 1;
    write_bytes(path, f);
    ASSERT_TRUE(save_state_read(path.c_str(), message, sizeof message)) << message;
    EXPECT_EQ(apu_state.dmc.spare, 0);
}

// The writer replaces the old file only with a complete new one.
TEST_F(SaveState, FailedWriteLeavesTheOldFileIntact) {
    start(false);
    const std::string path = folder / "state1.sav";
    ASSERT_TRUE(save_state_write(path.c_str(), message, sizeof message)) << message;
    const std::vector<uint8_t> old_file = read_bytes(path);
    run_frames(2);

    // A good write replaces the file and leaves nothing else behind.
    ASSERT_TRUE(save_state_write(path.c_str(), message, sizeof message)) << message;
    const std::vector<uint8_t> new_file = read_bytes(path);
    EXPECT_NE(new_file, old_file);
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"rom.nes", "state1.sav"}));

    // The file system refuses more than 50000 bytes: the write fails half way.
    {
        struct rlimit saved_limit;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
        // The 50000-byte limit is below either file size, so the write is cut off partway.
        struct rlimit small = saved_limit;
        small.rlim_cur = 50000;
        // SIGXFSZ is ignored so that going over the limit makes the write fail instead of killing
        // the test process.
        void (*saved_handler)(int) = signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        const bool ok = save_state_write(path.c_str(), message, sizeof message);
        // The limit and handler are restored before any expectation, so nothing later runs under
        // them.
        setrlimit(RLIMIT_FSIZE, &saved_limit);
        signal(SIGXFSZ, saved_handler);
        EXPECT_FALSE(ok);
        // "error writing" is the message for a write that fails partway. "can't write" below is
        // for a file that can't be created at all.
        EXPECT_EQ(std::string(message), "error writing " + path);
        EXPECT_EQ(read_bytes(path), new_file);
        EXPECT_EQ(folder.names(), (std::vector<std::string>{"rom.nes", "state1.sav"}));
    }

    // The path is a folder: nothing can replace it.
    const std::string folder_path = folder / "slot";
    std::filesystem::create_directory(folder_path);
    EXPECT_FALSE(save_state_write(folder_path.c_str(), message, sizeof message));
    EXPECT_EQ(std::string(message), "can't write " + folder_path);
    EXPECT_TRUE(std::filesystem::is_directory(folder_path));
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"rom.nes", "slot", "state1.sav"}));

    // A folder that does not exist.
    const std::string nowhere = folder.path + "/none/state1.sav";
    EXPECT_FALSE(save_state_write(nowhere.c_str(), message, sizeof message));
    EXPECT_EQ(std::string(message), "can't write " + nowhere);

    // A folder without write permission (meaningless for a user who may write anywhere).
    std::filesystem::permissions(folder.path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // This is skipped when the process can still write to the folder after its permissions are
    // removed.
    if (access(folder.path.c_str(), W_OK) != 0) {
        EXPECT_FALSE(save_state_write(path.c_str(), message, sizeof message));
        EXPECT_EQ(std::string(message), "can't write " + path);
        EXPECT_EQ(read_bytes(path), new_file);
    }
    // Write permission is restored before listing, so the folder can be read back and later
    // removed.
    std::filesystem::permissions(folder.path, std::filesystem::perms::owner_all);
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"rom.nes", "slot", "state1.sav"}));
}

}  // namespace
