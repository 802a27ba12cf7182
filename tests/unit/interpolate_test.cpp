// Frame interpolation from small hand-made frame records: sprite matching, the halfway background
// scroll, lines with rendering off, left-column clipping, and the refusal before two frames.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "cart/cart.h"
#include "ppu/interpolate.h"
#include "ppu/ppu.h"

namespace {

uint8_t chr[0x2000];

constexpr uint8_t backdrop = 0x0F;
constexpr uint8_t sprite_colour = 0x16;
// Background pixel values repeat 0,1,2,3 across every tile, so a pixel's value is its x mod 4.
constexpr uint8_t background_colours[4] = {backdrop, 0x01, 0x02, 0x03};
constexpr uint8_t solid_tile = 1;     // every pixel value 1
constexpr uint8_t striped_tile = 2;   // the background tile
constexpr uint8_t other_tile = 3;     // solid as well, under another number
constexpr uint8_t mask_all = 0x1E;    // background and sprites, left columns shown

uint8_t background_colour(int nes_x) { return background_colours[nes_x & 3]; }

struct sprite_t {
    uint8_t y, tile, attributes, x;
};

class Interpolate : public testing::Test {
  protected:
    cart_state_t saved_cart;
    std::vector<uint8_t> out = std::vector<uint8_t>(interp_width * interp_height, 0xAB);

    void SetUp() override {
        saved_cart = cart_state;
        std::memset(chr, 0, sizeof chr);
        for (int row = 0; row < 8; row++) {
            chr[solid_tile * 16 + row] = 0xFF;
            chr[other_tile * 16 + row] = 0xFF;
            chr[striped_tile * 16 + row] = 0x55;      // values 0,1,2,3,0,1,2,3
            chr[striped_tile * 16 + 8 + row] = 0x33;
        }
        for (int i = 0; i < 8; i++) cart_state.chr_windows[i] = chr + 0x400 * i;
        cart_state.mirroring = mirror_vertical;
        ppu_reset();
        ppu_state_t& p = ppu_state;
        std::memset(p.nametable_ram, striped_tile, sizeof p.nametable_ram);
        std::memset(p.nametable_ram + 0x3C0, 0, 64);
        std::memset(p.nametable_ram + 0x7C0, 0, 64);
        std::memcpy(p.palette, background_colours, 4);
        p.palette[0x11] = sprite_colour;
        set_frames(100, 100, {}, {});
    }
    void TearDown() override { cart_state = saved_cart; }

    // Previous frame in record 0, current in record 1; every line scrolled to the given positions
    // (0-511) with everything shown.
    static void set_frames(int previous_scroll, int current_scroll, std::vector<sprite_t> previous,
                           std::vector<sprite_t> current) {
        ppu_state_t& p = ppu_state;
        p.records_count = 2;
        p.latest_record = 1;
        ppu_frame_record_t* frames[2] = {&p.frame_records[0], &p.frame_records[1]};
        const int scroll[2] = {previous_scroll, current_scroll};
        const std::vector<sprite_t>* sprites[2] = {&previous, &current};
        for (int f = 0; f < 2; f++) {
            for (int line = 0; line < 240; line++) set_line(&frames[f]->lines[line], scroll[f], mask_all);
            std::memset(frames[f]->oam, 0xF0, 256);  // all hidden
            for (size_t i = 0; i < sprites[f]->size(); i++)
                std::memcpy(&frames[f]->oam[4 * i], &(*sprites[f])[i], 4);
        }
    }
    static void set_line(ppu_line_record_t* r, int scroll, uint8_t mask) {
        r->v = (uint16_t)(((scroll >> 8) & 1) << 10 | ((scroll >> 3) & 0x1F));
        r->fine_x = (uint8_t)(scroll & 7);
        r->ctrl = 0;
        r->mask = mask;
    }
    static ppu_frame_record_t& current() { return ppu_state.frame_records[1]; }

    uint8_t at(int x, int y) const { return out[y * interp_width + x]; }
    // Top-left output cell of the sprite colour, or (-1, -1).
    std::pair<int, int> sprite_corner() const {
        for (int y = 0; y < interp_height; y++)
            for (int x = 0; x < interp_width; x++)
                if (at(x, y) == sprite_colour) return {x, y};
        return {-1, -1};
    }
};

TEST_F(Interpolate, SpritesAreMatchedAcrossFramesAndDrawnHalfway) {
    struct sprite_case {
        const char* what;
        std::vector<sprite_t> previous, current;
        int x, y;  // expected top-left output cell
    };
    const sprite_case cases[] = {
        {"still", {{50, solid_tile, 0, 104}}, {{50, solid_tile, 0, 104}}, 208, 102},
        {"4 pixels right: 2 NES pixels back", {{50, solid_tile, 0, 100}}, {{50, solid_tile, 0, 104}}, 204, 102},
        {"3 pixels left: a half pixel", {{50, solid_tile, 0, 107}}, {{50, solid_tile, 0, 104}}, 211, 102},
        {"4 pixels down", {{46, solid_tile, 0, 104}}, {{50, solid_tile, 0, 104}}, 208, 98},
        {"12 pixels: still matched", {{50, solid_tile, 0, 92}}, {{50, solid_tile, 0, 104}}, 196, 102},
        {"13 pixels: drawn where it is", {{50, solid_tile, 0, 91}}, {{50, solid_tile, 0, 104}}, 208, 102},
        {"tile changed", {{50, other_tile, 0, 100}}, {{50, solid_tile, 0, 104}}, 208, 102},
        {"attributes changed", {{50, solid_tile, 0x01, 100}}, {{50, solid_tile, 0, 104}}, 208, 102},
        {"previous one hidden", {{239, solid_tile, 0, 100}}, {{50, solid_tile, 0, 104}}, 208, 102},
        {"equal candidates: lower index left", {{50, solid_tile, 0, 100}, {50, solid_tile, 0, 108}},
         {{50, solid_tile, 0, 104}}, 204, 102},
        {"equal candidates: lower index right", {{50, solid_tile, 0, 108}, {50, solid_tile, 0, 100}},
         {{50, solid_tile, 0, 104}}, 212, 102},
        {"nearer candidate wins over lower index", {{50, solid_tile, 0, 98}, {50, solid_tile, 0, 102}},
         {{50, solid_tile, 0, 104}}, 206, 102},
        {"current one hidden", {{50, solid_tile, 0, 104}}, {{239, solid_tile, 0, 104}}, -1, -1},
    };
    for (const sprite_case& c : cases) {
        set_frames(100, 100, c.previous, c.current);
        ASSERT_TRUE(ppu_interpolate_frame(out.data(), 0.5f)) << c.what;
        auto [x, y] = sprite_corner();
        EXPECT_EQ(x, c.x) << c.what;
        EXPECT_EQ(y, c.y) << c.what;
        if (x >= 0) {  // a whole 16 x 16 block
            EXPECT_EQ(at(x + 15, y + 15), sprite_colour) << c.what;
            EXPECT_NE(at(x + 16, y), sprite_colour) << c.what;
            EXPECT_NE(at(x, y + 16), sprite_colour) << c.what;
        }
    }
}

TEST_F(Interpolate, EachLineIsDrawnAtTheHalfwayScroll) {
    struct scroll_case {
        const char* what;
        int previous, current;
        uint8_t first_columns[4];
    };
    const scroll_case cases[] = {
        // Half-pixel 203: the right half of NES pixel 101, then 102 whole.
        {"100 to 103", 100, 103, {background_colour(101), background_colour(102), background_colour(102),
                                  background_colour(103)}},
        {"unchanged", 100, 100, {background_colour(100), background_colour(100), background_colour(101),
                                 background_colour(101)}},
        {"16 pixels: followed", 100, 116, {background_colour(108), background_colour(108),
                                           background_colour(109), background_colour(109)}},
        {"17 pixels: a jump, drawn at the current scroll", 100, 117,
         {background_colour(117), background_colour(117), background_colour(118), background_colour(118)}},
        {"wrap around 512: 510 to 2 moves by 4", 510, 2, {background_colour(0), background_colour(0),
                                                          background_colour(1), background_colour(1)}},
        {"wrap backwards: 2 to 509 moves by -5, half pixel 1023", 2, 509,
         {background_colour(511), background_colour(0), background_colour(0), background_colour(1)}},
    };
    for (const scroll_case& c : cases) {
        set_frames(c.previous, c.current, {}, {});
        ASSERT_TRUE(ppu_interpolate_frame(out.data(), 0.5f)) << c.what;
        for (int line : {0, 239})
            for (int x = 0; x < 4; x++) {
                EXPECT_EQ(at(x, 2 * line), c.first_columns[x]) << c.what << ", column " << x;
                EXPECT_EQ(at(x, 2 * line + 1), c.first_columns[x]) << c.what << ", column " << x;
            }
    }
}

TEST_F(Interpolate, LineWithRenderingOffIsTheStoredBackdropSpritesIncluded) {
    ppu_state.palette[0] = 0x3D;  // greyscale would make this 0x30: it does not apply
    set_frames(100, 100, {{50, solid_tile, 0, 104}}, {{50, solid_tile, 0, 104}});
    set_line(&current().lines[53], 100, 0x01);
    ASSERT_TRUE(ppu_interpolate_frame(out.data(), 0.5f));
    for (int x = 0; x < interp_width; x++) {
        ASSERT_EQ(at(x, 106), 0x3D) << x;
        ASSERT_EQ(at(x, 107), 0x3D) << x;
    }
    EXPECT_EQ(at(208, 104), sprite_colour);  // the lines around it keep the sprite
    EXPECT_EQ(at(208, 108), sprite_colour);
}

TEST_F(Interpolate, GreyscaleAndSpritePriority) {
    // Sprite 0 behind the background, sprite 1 in front, side by side over the striped tiles.
    set_frames(0, 0, {}, {{50, solid_tile, 0x20, 40}, {50, solid_tile, 0, 80}});
    ASSERT_TRUE(ppu_interpolate_frame(out.data(), 0.5f));
    EXPECT_EQ(at(80, 102), sprite_colour);          // pixel 40: value 0, the sprite behind shows
    EXPECT_EQ(at(82, 102), background_colour(41));  // opaque background covers it
    EXPECT_EQ(at(161, 103), sprite_colour);

    for (int line = 0; line < 240; line++) current().lines[line].mask = mask_all | 0x01;
    ASSERT_TRUE(ppu_interpolate_frame(out.data(), 0.5f));
    EXPECT_EQ(at(161, 103), sprite_colour & 0x30);
    EXPECT_EQ(at(300, 0), background_colour(150) & 0x30);
}

TEST_F(Interpolate, LeftColumnsFollowEachLinesMask) {
    // A sprite two pixels from the left edge, moving right by 2: drawn from half-pixel column 2.
    const int scroll = 1;  // NES pixel 1 in column 0: an opaque background pixel
    set_frames(scroll, scroll, {{50, solid_tile, 0, 0}}, {{50, solid_tile, 0, 2}});
    for (int line = 0; line < 240; line++) current().lines[line].mask = 0x18;  // both clipped
    set_line(&current().lines[52], scroll, 0x1E);                               // both shown
    set_line(&current().lines[54], scroll, 0x1A);                               // sprites clipped
    set_line(&current().lines[56], scroll, 0x1C);                               // background clipped
    ASSERT_TRUE(ppu_interpolate_frame(out.data(), 0.5f));
    struct row_case {
        int line;
        bool sprite_left, background_left;
    };
    for (row_case c : {row_case{51, false, false}, {52, true, true}, {54, false, true}, {56, true, false}}) {
        for (int row = 2 * c.line; row < 2 * c.line + 2; row++) {
            // Columns 2 and 15 are under the sprite, column 0 beside it.
            for (int x : {0, 2, 15}) {
                const uint8_t background = c.background_left ? background_colour(scroll + x / 2) : backdrop;
                EXPECT_EQ(at(x, row), x >= 2 && c.sprite_left ? sprite_colour : background)
                    << "line " << c.line << " column " << x;
            }
            EXPECT_EQ(at(16, row), sprite_colour) << "line " << c.line;  // never clipped from 16 on
        }
    }
}

TEST_F(Interpolate, FewerThanTwoFramesRecordedLeavesTheBufferUntouched) {
    for (uint64_t count : {0ull, 1ull}) {
        ppu_state.records_count = count;
        std::vector<uint8_t> before = out;
        EXPECT_FALSE(ppu_interpolate_frame(out.data(), 0.5f)) << count;
        EXPECT_EQ(out, before) << count;
    }
    ppu_reset();
    EXPECT_FALSE(ppu_interpolate_frame(out.data(), 0.5f));
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0xAB));
}

// With the two frames alike, the in-between frame is the renderer's frame with every pixel doubled:
// flips, 8 x 16 sprites, priorities, palettes and both pattern tables all agree.
TEST_F(Interpolate, TwoEqualFramesGiveTheRenderedFrameDoubled) {
    std::mt19937 random(16);
    for (int i = 0; i < 0x2000; i++) chr[i] = (uint8_t)random();
    for (int i = 0; i < 32; i++) ppu_state.palette[i] = (uint8_t)(random() & 0x3F);
    for (int i = 0; i < 2048; i++) ppu_state.nametable_ram[i] = (uint8_t)random();
    for (int height : {8, 16}) {
        ppu_frame_record_t frame;
        for (int line = 0; line < 240; line++) {
            // Sprites always on: the in-between frame takes a sprite's height, pattern table and
            // visibility from its top line alone.
            static constexpr uint8_t masks[4] = {mask_all, 0x18, 0x19, 0x1F};
            set_line(&frame.lines[line], (line * 7) % 512, masks[line % 4]);
            frame.lines[line].v |= (uint16_t)((line & 7) << 12 | (line >> 3) << 5);
            frame.lines[line].ctrl = (uint8_t)(height == 16 ? 0x20 : 0x08) | (line & 2 ? 0x10 : 0);
        }
        // Sprites spread out so that no line has more than eight.
        for (int i = 0; i < 64; i++) {
            const uint8_t s[4] = {(uint8_t)(i * 29 % 230), (uint8_t)random(), (uint8_t)(random() & 0xE3),
                                  (uint8_t)(random() % 249)};
            std::memcpy(&frame.oam[4 * i], s, 4);
        }
        ppu_state.frame_records[0] = frame;
        ppu_state.frame_records[1] = frame;
        ppu_state.records_count = 5;
        ppu_state.latest_record = 1;
        ASSERT_TRUE(ppu_interpolate_frame(out.data(), 0.5f));

        std::memcpy(ppu_state.oam, frame.oam, 256);
        uint8_t row[256];
        for (int line = 0; line < 240; line++) {
            bool overflow = false;
            ppu_render_line(line, &frame.lines[line], row, &overflow);
            ASSERT_FALSE(overflow) << line;
            for (int x = 0; x < interp_width; x++)
                for (int r = 0; r < 2; r++)
                    ASSERT_EQ(at(x, 2 * line + r), row[x >> 1]) << "height " << height << " line " << line << " x " << x;
        }
    }
}

}  // namespace
