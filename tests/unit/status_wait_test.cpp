// The shape of a status wait, as the interpreter's shortcut and the translator both read it.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/status_wait.h"

// In "BIT, BVC back", BIT $2002 takes 3 bytes at $C000 and BVC -5 sits at $C003, jumping to $C005
// - 5 = $C000. That gives back $C003, a length of 5, and a cost of 4 + 3 = 7 cycles with the
// branch taken.
TEST(StatusWaitDecode, ReadsTheLoopOrRefusesIt) {
    const struct {
        const char* name;
        uint16_t pc;
        std::vector<uint8_t> code;
        // When available is nonzero, only that many bytes are passed, which can cut the loop
        // short.
        size_t available;  // 0: all of `code`
        // This is how many branches the decoded loop holds; 0 means the decode must fail.
        int branches;      // 0: not a status wait
        uint16_t back;
        uint8_t mask;
        // In "the branch back crosses a page", the branch at $8100 jumps to $80FD on another page.
        // The taken branch costs one cycle more, so the total is 8.
        uint64_t cost;  // cycles of a whole pass
    } cases[] = {
        {"BIT, BVC back", 0xC000, {0x2C, 0x02, 0x20, 0x50, 0xFB}, 0, 1, 0xC003, 0xFF, 7},
        {"LDA, AND #, BEQ back", 0xC000, {0xAD, 0x02, 0x20, 0x29, 0x40, 0xF0, 0xF9}, 0, 1, 0xC005, 0x40, 9},
        {"BIT, BMI out, BVC back", 0xC000, {0x2C, 0x02, 0x20, 0x30, 0x02, 0x50, 0xF9}, 0, 2, 0xC005, 0xFF, 9},
        {"LDX of a mirror, BPL back", 0xC000, {0xAE, 0x0A, 0x3F, 0x10, 0xFB}, 0, 1, 0xC003, 0xFF, 7},
        {"three branches", 0xC000, {0xAC, 0x02, 0x20, 0x30, 0x04, 0x70, 0x02, 0x10, 0xF7}, 0, 3, 0xC007, 0xFF, 11},
        {"the branch back crosses a page", 0x80FD, {0x2C, 0x02, 0x20, 0x10, 0xFB}, 0, 1, 0x8100, 0xFF, 8},
        {"the first branch back closes the loop", 0xC000, {0x2C, 0x02, 0x20, 0x10, 0xFB, 0x30, 0xF9}, 0, 1, 0xC003, 0xFF, 7},
        {"another register", 0xC000, {0x2C, 0x03, 0x20, 0x50, 0xFB}, 0, 0, 0, 0, 0},
        {"RAM", 0xC000, {0x2C, 0x02, 0x00, 0x50, 0xFB}, 0, 0, 0, 0, 0},
        {"BIT of the zero page", 0xC000, {0x24, 0x02, 0x50, 0xFC}, 0, 0, 0, 0, 0},
        {"JMP back", 0xC000, {0x2C, 0x02, 0x20, 0x4C, 0x00, 0xC0}, 0, 0, 0, 0, 0},
        {"four branches", 0xC000, {0x2C, 0x02, 0x20, 0x30, 0x06, 0x70, 0x04, 0x90, 0x02, 0x10, 0xF5}, 0, 0, 0, 0, 0},
        {"the branch back past the bytes given", 0xC000, {0x2C, 0x02, 0x20, 0x30, 0x02, 0x50, 0xF9}, 6, 0, 0, 0, 0},
        {"fewer bytes than a read and a branch", 0xC000, {0x2C, 0x02, 0x20, 0x50}, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        status_wait_shape_t shape{};
        const bool found = status_wait_decode(c.code.data(), c.available ? c.available : c.code.size(), c.pc, &shape);
        ASSERT_EQ(found, c.branches != 0);
        if (!found) continue;
        EXPECT_EQ(shape.read, c.code[0]);
        EXPECT_EQ(shape.branches, c.branches);
        EXPECT_EQ(shape.back, c.back);
        // The loop runs from pc through the two bytes of the branch back.
        EXPECT_EQ(shape.length, c.back + 2 - c.pc);
        // Unmasked cases use 0xFF, so masked must be true only for a mask such as 0x40.
        EXPECT_EQ(shape.masked, c.mask != 0xFF);
        EXPECT_EQ(shape.mask, c.mask);
        EXPECT_EQ(shape.read_at, 4u);
        EXPECT_EQ(shape.end_at[c.branches - 1], c.cost);
        EXPECT_EQ(shape.end_pc[c.branches - 1], c.pc);
        // The branches sit two bytes apart. With three branches and a length of 9 from $C000,
        // end_pc[0] is $C005 and end_pc[1] is $C007.
        for (int b = 0; b + 1 < c.branches; b++) EXPECT_EQ(shape.end_pc[b], c.pc + shape.length - 2 * (c.branches - 1 - b));
    }
}
