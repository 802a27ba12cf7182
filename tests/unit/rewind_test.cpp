// Rewind history: the difference code, going back exactly on a real game, the memory bound and
// what happens when the history cannot be had.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "apu/apu.h"
#include "load_rom.h"
#include "ppu/ppu.h"
#include "runtime/machine.h"
#include "runtime/runtime.h"
#include "savestate/rewind.h"
#include "savestate/savestate.h"
#include "test_files.h"
#include "test_host.h"

namespace {

using bytes_t = std::vector<uint8_t>;

TEST(RewindCode, UndoesEveryKindOfDifference) {
    std::mt19937 random(7);
    const size_t n = 1000;
    struct case_t {
        const char* name;
        void (*change)(bytes_t&, std::mt19937&);
    };
    const case_t cases[] = {
        {"none", [](bytes_t&, std::mt19937&) {}},
        {"first byte", [](bytes_t& b, std::mt19937&) { b[0] ^= 1; }},
        {"last byte", [](bytes_t& b, std::mt19937&) { b.back() ^= 0x80; }},
        {"every byte", [](bytes_t& b, std::mt19937&) { for (auto& x : b) x = (uint8_t)~x; }},
        {"every other byte", [](bytes_t& b, std::mt19937&) { for (size_t i = 0; i < b.size(); i += 2) b[i]++; }},
        {"gaps of 1 to 6",
         [](bytes_t& b, std::mt19937&) {
             for (size_t i = 0, gap = 1; i < b.size(); i += gap, gap = gap % 6 + 1) b[i] ^= 0x5A;
         }},
        {"one run across a word edge", [](bytes_t& b, std::mt19937&) { for (int i = 5; i < 21; i++) b[i]++; }},
        {"scattered", [](bytes_t& b, std::mt19937& r) { for (int k = 0; k < 40; k++) b[r() % b.size()] = (uint8_t)r(); }},
    };
    for (const case_t& c : cases) {
        bytes_t a(n), b;
        for (auto& x : a) x = (uint8_t)random();
        b = a;
        c.change(b, random);
        bytes_t code(rewind_encode_bound(n));
        const size_t length = rewind_encode(b.data(), a.data(), n, code.data());
        EXPECT_LE(length, rewind_encode_bound(n)) << c.name;
        bytes_t back = b;
        ASSERT_TRUE(rewind_apply(code.data(), length, back.data(), n)) << c.name;
        EXPECT_TRUE(back == a) << c.name << ": b XOR the difference is not a";
        ASSERT_TRUE(rewind_apply(code.data(), length, back.data(), n)) << c.name;
        EXPECT_TRUE(back == b) << c.name << ": the difference does not undo itself";
        if (a == b) {
            EXPECT_EQ(length, 0u);
        }
    }
}

TEST(RewindCode, RefusesCodesThatRunPastTheImage) {
    bytes_t target(16, 0);
    const struct {
        const char* name;
        bytes_t code;
    } cases[] = {
        {"zero run past the end", {17, 0}},
        {"changed run past the end", {10, 7, 1, 2, 3, 4, 5, 6, 7}},
        {"changed bytes missing", {0, 4, 1, 2}},
        {"count cut short", {0x80}},
        {"count without end", bytes_t(12, 0xFF)},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(rewind_apply(c.code.data(), c.code.size(), target.data(), target.size())) << c.name;
    }
}

// A game played by the core with input that depends on the frame number only, a history captured
// at the block boundary after every frame, and a record of every frame's machine image and
// picture.
struct played_frame_t {
    bytes_t image;
    bytes_t picture;
};
std::map<int64_t, played_frame_t> played;
std::map<int64_t, int64_t> rewinds;  // frame -> frames to go back
int64_t last_frame;
std::string rewind_log;

uint8_t buttons_for(int64_t f) {
    // Start now and then to leave title screens, then a wandering mixture of everything else.
    if (f % 200 >= 60 && f % 200 < 64) return pad_start;
    return (uint8_t)((f / 7 * 0x35) & ~pad_start & ~pad_select);
}

void after_frame(uint64_t) {
    const int64_t f = (int64_t)ppu_frame_count();
    auto r = rewinds.find(f);
    if (r != rewinds.end()) {
        const int64_t shown = rewind_restore(f - r->second, f);
        rewind_log += std::to_string(f) + "->" + std::to_string(shown) + " ";
        rewinds.erase(r);
        return;
    }
    rewind_capture(f);
    played_frame_t& p = played[f];
    p.image.resize(save_state_image_size());
    save_state_image_capture(p.image.data());
    p.picture.assign(ppu_frame_buffer(), ppu_frame_buffer() + 256 * 240);
}

void play_frame() {
    const int64_t f = (int64_t)ppu_frame_count();
    pad_state = buttons_for(f);
    int16_t samples[4096];
    while (apu_drain_samples(samples, 4096) != 0) {
    }
    post_deferred_call(after_frame, 0);
    if (f >= last_frame) cpu_state.quit_requested = 1;
}

bool start_game(const std::string& rom, size_t budget, int64_t max_frames) {
    std::string why;
    EXPECT_TRUE(test_load_rom(rom, &why)) << why;
    // As at power-on: a reset leaves cartridge RAM and the controller ports alone.
    memset(prg_ram, 0, sizeof prg_ram);
    memset(pad_bytes, 0, sizeof pad_bytes);
    memset(&pad_ports, 0, sizeof pad_ports);
    char message[200] = "";
    EXPECT_TRUE(rewind_start(budget, max_frames, message, sizeof message)) << message;
    played.clear();
    rewind_log.clear();
    return rewind_on();
}

void play_until(int64_t frame) {
    last_frame = frame;
    test_host_hook = play_frame;
    cpu_state.quit_requested = 0;
    run_machine();
    test_host_hook = nullptr;
}

class RewindGame : public testing::TestWithParam<const char*> {
  protected:
    void TearDown() override { rewind_stop(); }
};

TEST_P(RewindGame, GoingBackAndPlayingOnRepeatsEveryFrameExactly) {
    const std::string rom = rom_path(GetParam());
    SKIP_IF_MISSING(rom);
    const int64_t end = 900;
    ASSERT_TRUE(start_game(rom, 40000000, 36000));
    play_until(end);
    const std::map<int64_t, played_frame_t> first = played;
    ASSERT_EQ(first.size(), (size_t)end);

    // Back by one frame, by a few, by a long way, and twice in one stretch.
    ASSERT_TRUE(start_game(rom, 40000000, 36000));
    rewinds = {{200, 1}, {330, 25}, {700, 450}, {720, 3}};
    play_until(end);
    EXPECT_EQ(rewind_log, "200->199 330->305 700->250 720->717 ");
    EXPECT_EQ(ppu_frame_count(), (uint64_t)end);
    for (const auto& [f, p] : played) {
        const played_frame_t& q = first.at(f);
        ASSERT_TRUE(p.image == q.image) << "machine differs at frame " << f;
        ASSERT_TRUE(p.picture == q.picture) << "picture differs at frame " << f;
    }
}

INSTANTIATE_TEST_SUITE_P(Games, RewindGame,
                         testing::Values("games/nes15/nes15-NTSC.nes", "games/thwaite.nes", "games/pulsar.nes"),
                         [](const auto& info) { return test_name_from_path(info.param); });

TEST(RewindHistory, StaysInItsBudgetDroppingTheOldestFrames) {
    const std::string rom = rom_path("games/thwaite.nes");
    SKIP_IF_MISSING(rom);
    std::string why;
    ASSERT_TRUE(test_load_rom(rom, &why)) << why;
    const size_t image = save_state_image_size();
    // Room for the fixed parts and a few dozen frames of differences.
    const size_t budget = 3 * image + 5 * rewind_encode_bound(image) + 300 * 24 + 60000;
    ASSERT_TRUE(start_game(rom, budget, 300));
    size_t peak = 0;
    int64_t dropped_at = 0;
    for (int64_t f = 50; f <= 1500; f += 50) {
        play_until(f);
        peak = std::max(peak, rewind_memory());
        if (!dropped_at && rewind_oldest_frame() > 2) dropped_at = f;
        EXPECT_LE(rewind_frame_count(), 300);
    }
    EXPECT_LE(peak, budget);
    EXPECT_GT(dropped_at, 0) << "the history never filled";
    EXPECT_EQ(rewind_newest_frame(), 1500);

    // The oldest frame left is still exact: played again, it is the frame played there.
    const int64_t oldest = rewind_oldest_frame();
    ASSERT_GT(oldest, 1000);
    played_frame_t expected = played.at(oldest);
    EXPECT_EQ(rewind_restore(0, 1500), oldest);
    play_until(oldest + 1);
    // The first time through, the run may have stopped there (a quit request is in the image).
    expected.image[offsetof(cpu_state_t, quit_requested)] = 0;
    EXPECT_TRUE(played.at(oldest).image == expected.image);
    EXPECT_TRUE(played.at(oldest).picture == expected.picture);
}

TEST(RewindHistory, CapacityInFramesAndAGapInTheHistory) {
    const std::string rom = rom_path("games/thwaite.nes");
    SKIP_IF_MISSING(rom);
    ASSERT_TRUE(start_game(rom, 8000000, 40));
    play_until(100);
    EXPECT_EQ(rewind_frame_count(), 40);
    EXPECT_EQ(rewind_oldest_frame(), 62);
    // Frames 101-110 run without capture, as in a Quick skip: 111 cannot be rebuilt (110 was
    // never stored), so going back from 113 to 111 lands on 100, the newest frame before the gap
    // whose successor was played.
    test_host_hook = [] {
        if ((int64_t)ppu_frame_count() >= 110) cpu_state.quit_requested = 1;
    };
    cpu_state.quit_requested = 0;
    run_machine();
    play_until(115);
    EXPECT_EQ(rewind_restore(113, 115), 113);
    const played_frame_t expected = played.at(100);
    EXPECT_EQ(rewind_restore(111, 113), 100);
    play_until(100);
    EXPECT_TRUE(played.at(100).image == expected.image);
    EXPECT_TRUE(played.at(100).picture == expected.picture);
    rewind_stop();
}

// Fresh memory costs a page fault on its first write; the history has it mapped in beforehand, so a
// capture that stores a large difference still takes none.
TEST(RewindHistory, CapturesWriteOnlyToMemoryMappedBeforehand) {
    const std::string rom = rom_path("games/thwaite.nes");
    SKIP_IF_MISSING(rom);
    ASSERT_TRUE(start_game(rom, 40000000, 36000));
    const size_t wanted = 4000000;
    for (int i = 0; i < 1000 && rewind_memory_ready() < wanted; i++) usleep(10000);
    ASSERT_GE(rewind_memory_ready(), wanted) << "the history's memory was not mapped in";
    rewind_capture(1);
    long faults = 0;
    // Every byte of work RAM changes every frame: about 2 KB stored a frame, a megabyte in all.
    for (int64_t f = 2; f <= 500; f++) {
        for (size_t k = 0; k < sizeof cpu_ram; k++) cpu_ram[k] = (uint8_t)(k * 7 + f);
        rusage before, after;
        getrusage(RUSAGE_THREAD, &before);
        rewind_capture(f);
        getrusage(RUSAGE_THREAD, &after);
        faults += after.ru_minflt - before.ru_minflt + after.ru_majflt - before.ru_majflt;
    }
    EXPECT_GT(rewind_arena_used(), 900000u);
#if !defined(__SANITIZE_ADDRESS__)
    // (The address sanitizer's shadow of fresh memory is mapped on first use all the same.)
    EXPECT_EQ(faults, 0);
#endif
    rewind_stop();
}

TEST(RewindHistory, WithoutMemoryRewindIsOffWithAMessage) {
    const std::string rom = rom_path("games/thwaite.nes");
    SKIP_IF_MISSING(rom);
    std::string why;
    ASSERT_TRUE(test_load_rom(rom, &why)) << why;
    char message[200] = "";
    EXPECT_FALSE(rewind_start(1000, 100, message, sizeof message));
    EXPECT_STREQ(message, "Rewind is off: 1000 bytes are too few for its history");
    EXPECT_FALSE(rewind_on());
#if !defined(__SANITIZE_ADDRESS__)
    // More than any machine here has: the allocation fails and nothing breaks.
    EXPECT_FALSE(rewind_start((size_t)1 << 52, 36000, message, sizeof message));
    EXPECT_STREQ(message, "Rewind is off: no memory for 4503599627 MB of history");
    EXPECT_FALSE(rewind_on());
#endif
    rewind_capture(5);  // does nothing
    EXPECT_EQ(rewind_restore(1, 5), -1);
}

}  // namespace
