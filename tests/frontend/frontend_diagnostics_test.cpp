// Script playback, the RAM log and the frame limit, through the frame host in headless mode.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "frontend/diagnostics.h"
#include "frontend_test_util.h"

namespace {

// A script held in vectors; host_config.scripted_input points into them until the script goes
// out of scope.
struct script_t {
    // Parallel arrays: buttons[i] is the controller byte that applies from frames[i] on.
    std::vector<int64_t> frames;
    std::vector<uint8_t> buttons;
    // Clears the host's pointers so that it never reads the vectors after they are freed.
    ~script_t() { host_config.scripted_input = {}; }
    void install() {
        // Resets every field, including the cursor, before pointing at this script.
        host_config.scripted_input = {};
        host_config.scripted_input.frames = frames.data();
        host_config.scripted_input.buttons = buttons.data();
        // Count and capacity are both the number of entries.
        host_config.scripted_input.count = host_config.scripted_input.capacity = (int64_t)frames.size();
    }
};

// pad_state after each of the frames 1..n, run through the headless frame host.
std::vector<uint8_t> run_headless(int64_t n) {
    std::vector<uint8_t> seen;
    for (int64_t f = 1; f <= n; f++) {
        // Frames are counted from 1, and pad_state is sampled after each frame has run.
        host_run_frame(f);
        seen.push_back(pad_state);
    }
    return seen;
}

}  // namespace

// Before frame 60 no entry applies, so the byte is 0; frames 60 to 69 give 0x08, frames 70 to 199
// give 0, and frame 200 on gives 0x81.
TEST(FrontendDiagnostics, ExampleScriptGivesTheDocumentedBytesPerFrame) {
    frontend_reset_globals();
    host_config.headless = true;
    // "# title screen", "60 S", "70", "200 RA"
    script_t script{{60, 70, 200}, {0x08, 0x00, 0x81}};
    script.install();
    std::vector<uint8_t> seen = run_headless(400);
    for (int64_t f = 1; f <= 400; f++) {
        uint8_t want = f < 60 ? 0x00 : f < 70 ? 0x08 : f < 200 ? 0x00 : 0x81;
        ASSERT_EQ(seen[f - 1], want) << "frame " << f;
    }
    // The cursor ends past all 3 entries.
    EXPECT_EQ(host_config.scripted_input.cursor, 3);
}

// The case {4, 2, 6}: no entry applies until frame 4, where 0x01 applies and the following entry
// for frame 2 applies at once too, so frame 4 shows 0x40 and frame 6 shows 0x80.
TEST(FrontendDiagnostics, ScriptEntriesApplyInFileOrderWithoutGoingBack) {
    struct {
        const char* name;
        std::vector<int64_t> frames;
        std::vector<uint8_t> buttons;
        std::vector<uint8_t> want;  // frames 1..want.size()
    } cases[] = {
        {"two entries for one frame: the second wins", {3, 3}, {0x01, 0x02}, {0, 0, 0x02, 0x02}},
        {"frame 0 and negative frames apply at frame 1", {-5, 0}, {0x10, 0x20}, {0x20, 0x20}},
        {"a smaller frame after a larger one follows it at once", {4, 2, 6}, {0x01, 0x40, 0x80},
         {0, 0, 0, 0x40, 0x40, 0x80}},
        {"the last byte is held to the end", {1}, {0x08}, {0x08, 0x08, 0x08}},
        {"a number alone releases everything", {1, 2}, {0xFF, 0x00}, {0xFF, 0x00, 0x00}},
    };
    for (auto& c : cases) {
        // Resets each case so that no pad_state or cursor carries over from the one before.
        frontend_reset_globals();
        host_config.headless = true;
        // The script copies the case's vectors, and its destructor clears the host's pointers at
        // the end of each pass.
        script_t script{c.frames, c.buttons};
        script.install();
        EXPECT_EQ(run_headless((int64_t)c.want.size()), c.want) << c.name;
    }
}

TEST(FrontendDiagnostics, WithoutAScriptTheHeadlessControllerStaysZero) {
    frontend_reset_globals();
    host_config.headless = true;
    // pad_state starts at 0x55, so an all-zero result shows that the host overwrote it on the
    // first frame.
    pad_state = 0x55;
    held_buttons = 0;
    EXPECT_EQ(run_headless(3), (std::vector<uint8_t>{0, 0, 0}));
}

// 300 frames of 2048 bytes each make 614400 bytes; the first and last bytes of RAM carry the
// frame's low and high bytes, so that frame 300 leaves 0x2C and 0x01 in its record.
TEST(FrontendDiagnostics, RamLogAppendsOneRecordOfWorkRamPerFrame) {
    frontend_reset_globals();
    host_config.headless = true;
    // The limit asks for a quit at frame 300, which ends the loop after that frame's record has
    // been written.
    host_config.frame_limit = 300;
    std::string path = frontend_temp_path("ram.bin");
    host_config.ram_log = std::fopen(path.c_str(), "wb");
    ASSERT_NE(host_config.ram_log, nullptr);
    for (int64_t f = 1; f <= 300 && !cpu_state.quit_requested; f++) {
        cpu_ram[0] = (uint8_t)f;
        cpu_ram[0x7FF] = (uint8_t)(f >> 8);
        host_run_frame(f);
    }
    std::fclose(host_config.ram_log);
    host_config.ram_log = nullptr;

    FILE* in = std::fopen(path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    // The buffer is larger than 614400 bytes, so any extra records would show as a bigger size.
    std::vector<uint8_t> log(700000);
    size_t size = std::fread(log.data(), 1, log.size(), in);
    std::fclose(in);
    std::remove(path.c_str());
    ASSERT_EQ(size, 614400u);
    for (int k = 0; k < 300; k++) {
        EXPECT_EQ(log[k * 2048], (uint8_t)(k + 1)) << "record " << k;
        EXPECT_EQ(log[k * 2048 + 0x7FF], (uint8_t)((k + 1) >> 8)) << "record " << k;
    }
}

// A limit of 0 never quits; otherwise the quit is requested on the limit frame and on every later
// one, including frame 1 for a limit of 1.
TEST(FrontendDiagnostics, FrameLimitRequestsQuitFromTheLimitFrameOn) {
    struct {
        int64_t limit, frame;
        bool quits;
    } cases[] = {
        {0, 1, false}, {0, 1000000, false}, {100, 99, false}, {100, 100, true}, {100, 101, true},
        {1, 1, true},
    };
    for (bool headless : {true, false}) {
        for (auto& c : cases) {
            frontend_reset_globals();
            host_config.headless = headless;
            host_config.frame_limit = c.limit;
            frontend_context.next_frame_deadline_ns = 0;  // windowed: late, so no waiting
            host_run_frame(c.frame);
            EXPECT_EQ(cpu_state.quit_requested != 0, c.quits)
                << (headless ? "headless" : "windowed") << ", limit " << c.limit << ", frame " << c.frame;
        }
    }
}

TEST(FrontendDiagnostics, HeadlessRunOf100FramesQuitsExactlyAtTheLast) {
    frontend_reset_globals();
    host_config.headless = true;
    host_config.frame_limit = 100;
    int64_t calls = 0;
    // The quit requested on frame 100 ends the loop, so calls counts exactly the frames that were
    // run.
    for (int64_t f = 1; f <= 1000 && !cpu_state.quit_requested; f++, calls++) host_run_frame(f);
    EXPECT_EQ(calls, 100);
}
