// Palette, pixel filters, picture placement, texture handling, presentation and screenshots.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "frontend/video.h"
#include "frontend_test_util.h"
#include "ppu/ppu.h"

namespace {

constexpr uint8_t a = 0x01, b = 0x16;  // two colours with distinct palette entries

// Converts through video_convert into a buffer wider than the output, so that row addressing by
// pitch is checked too: every padding pixel must keep its sentinel.
struct converted_t {
    int w, h, pitch;
    std::vector<uint32_t> pixels;
    uint32_t at(int x, int y) const { return pixels[y * pitch + x]; }
};

constexpr uint32_t sentinel = 0x12345678;

converted_t convert(const std::vector<uint8_t>& src, int w, int h, int filter) {
    converted_t out;
    video_output_size(filter, w, h, &out.w, &out.h);
    out.pitch = out.w + 3;
    out.pixels.assign(out.pitch * out.h, sentinel);
    video_convert(src.data(), w, h, filter, out.pixels.data(), out.pitch);
    for (int y = 0; y < out.h; y++)
        for (int x = out.w; x < out.pitch; x++) EXPECT_EQ(out.at(x, y), sentinel) << x << "," << y;
    return out;
}

// Compares an output against rows of letters: 'a' and 'b' stand for the palette colours of a and b.
void expect_picture(const converted_t& out, const std::vector<std::string>& rows) {
    ASSERT_EQ(out.h, (int)rows.size());
    for (int y = 0; y < out.h; y++) {
        ASSERT_EQ(out.w, (int)rows[y].size());
        for (int x = 0; x < out.w; x++) {
            uint32_t want = video_palette[rows[y][x] == 'a' ? a : b];
            EXPECT_EQ(out.at(x, y), want) << "at " << x << "," << y << " in row " << rows[y];
        }
    }
}

// A staircase: the diagonal between a (top left) and b (bottom right).
const std::vector<uint8_t> staircase = {
    a, a, b,
    a, b, b,
    b, b, b,
};

// One pixel of another colour in the middle of a plain field.
const std::vector<uint8_t> lone_pixel = {
    a, a, a,
    a, b, a,
    a, a, a,
};

}  // namespace

TEST(FrontendVideo, PaletteEntriesAndOnlyTheLowSixBitsOfAnIndexCount) {
    struct {
        uint8_t index;
        uint32_t argb;
    } cases[] = {
        {0x00, 0xFF626262}, {0x0D, 0xFF000000}, {0x16, 0xFFC72E00}, {0x2D, 0xFF4E4E4E},
        {0x30, 0xFFFFFFFF}, {0x3D, 0xFFB8B8B8}, {0x3F, 0xFF000000},
        {0x40, 0xFF626262}, {0x56, 0xFFC72E00}, {0xFD, 0xFFB8B8B8},
    };
    for (auto& c : cases) {
        converted_t out = convert({c.index}, 1, 1, filter_none);
        EXPECT_EQ(out.at(0, 0), c.argb) << "index " << int(c.index);
    }
}

TEST(FrontendVideo, OutputSizeFollowsTheFilter) {
    struct {
        int filter, w, h, out_w, out_h;
    } cases[] = {
        {filter_none, 256, 240, 256, 240},    {filter_scale2x, 256, 240, 512, 480},
        {filter_scale3x, 256, 240, 768, 720}, {filter_crt, 256, 240, 768, 720},
        {filter_none, 512, 480, 512, 480},    {filter_scale2x, 512, 480, 512, 480},
        {filter_crt, 512, 480, 768, 720},     {7, 256, 240, 256, 240},
        {filter_scale3x, 512, 480, 768, 720},
        {-1, 512, 480, 512, 480},
    };
    for (auto& c : cases) {
        int w = 0, h = 0;
        video_output_size(c.filter, c.w, c.h, &w, &h);
        EXPECT_EQ(w, c.out_w) << "filter " << c.filter << " " << c.w << "x" << c.h;
        EXPECT_EQ(h, c.out_h) << "filter " << c.filter << " " << c.w << "x" << c.h;
    }
}

TEST(FrontendVideo, UnknownFilterConvertsLikeNone) {
    converted_t out = convert(staircase, 3, 3, 9);
    expect_picture(out, {"aab", "abb", "bbb"});
}

// Both filters are symmetric: mirroring the source mirrors the output. Checking the staircase in
// all four orientations reaches every corner rule of each filter.
void expect_staircase_in_all_orientations(int filter, const std::vector<std::string>& rows) {
    for (int flip = 0; flip < 4; flip++) {
        bool mirror_x = flip & 1, mirror_y = flip & 2;
        SCOPED_TRACE(testing::Message() << "mirror x " << mirror_x << ", mirror y " << mirror_y);
        std::vector<uint8_t> src(9);
        for (int y = 0; y < 3; y++)
            for (int x = 0; x < 3; x++)
                src[y * 3 + x] = staircase[(mirror_y ? 2 - y : y) * 3 + (mirror_x ? 2 - x : x)];
        std::vector<std::string> want(rows.size());
        for (size_t y = 0; y < rows.size(); y++) {
            want[y] = rows[mirror_y ? rows.size() - 1 - y : y];
            if (mirror_x) want[y] = std::string(want[y].rbegin(), want[y].rend());
        }
        expect_picture(convert(src, 3, 3, filter), want);
    }
}

// The in-between frame of frame interpolation (512 x 480, objects on half pixels) is not put
// through the edge filters, which would hatch its half-pixel steps: it is shown as it is at the
// size of a filtered real frame.
TEST(FrontendVideo, InBetweenFrameIsNotEdgeFilteredAgain) {
    std::vector<uint8_t> frame(512 * 480);
    for (int y = 0; y < 480; y++)
        for (int x = 0; x < 512; x++) frame[y * 512 + x] = (uint8_t)((x + y) % 3 == 0 ? 0x21 : (x / 3 + y) % 5);
    std::vector<uint32_t> out2(512 * 480), out3(768 * 720);
    video_convert(frame.data(), 512, 480, filter_scale2x, out2.data(), 512);
    video_convert(frame.data(), 512, 480, filter_scale3x, out3.data(), 768);
    for (int y = 0; y < 480; y += 7)
        for (int x = 0; x < 512; x += 5) ASSERT_EQ(out2[y * 512 + x], video_palette[frame[y * 512 + x]]) << x << "," << y;
    for (int y = 0; y < 720; y += 7)
        for (int x = 0; x < 768; x += 5)
            ASSERT_EQ(out3[y * 768 + x], video_palette[frame[(y * 480 / 720) * 512 + x * 512 / 768]]) << x << "," << y;
}

TEST(FrontendVideo, Scale2xSmoothsAStaircaseAndClampsAtTheEdges) {
    expect_staircase_in_all_orientations(filter_scale2x, {
                                                             "aaaabb",
                                                             "aaabbb",
                                                             "aaabbb",
                                                             "abbbbb",
                                                             "bbbbbb",
                                                             "bbbbbb",
                                                         });
}

TEST(FrontendVideo, Scale3xSmoothsAStaircaseAndClampsAtTheEdges) {
    expect_staircase_in_all_orientations(filter_scale3x, {
                                                             "aaaaaabbb",
                                                             "aaaaabbbb",
                                                             "aaaaabbbb",
                                                             "aaaabbbbb",
                                                             "aaabbbbbb",
                                                             "abbbbbbbb",
                                                             "bbbbbbbbb",
                                                             "bbbbbbbbb",
                                                             "bbbbbbbbb",
                                                         });
}

TEST(FrontendVideo, ScaleFiltersKeepALonePixelAsASolidBlock) {
    expect_picture(convert(lone_pixel, 3, 3, filter_scale2x), {
                                                                  "aaaaaa",
                                                                  "aaaaaa",
                                                                  "aabbaa",
                                                                  "aabbaa",
                                                                  "aaaaaa",
                                                                  "aaaaaa",
                                                              });
    expect_picture(convert(lone_pixel, 3, 3, filter_scale3x), {
                                                                  "aaaaaaaaa",
                                                                  "aaaaaaaaa",
                                                                  "aaaaaaaaa",
                                                                  "aaabbbaaa",
                                                                  "aaabbbaaa",
                                                                  "aaabbbaaa",
                                                                  "aaaaaaaaa",
                                                                  "aaaaaaaaa",
                                                                  "aaaaaaaaa",
                                                              });
}

TEST(FrontendVideo, ScaleFiltersOnASinglePixelFrame) {
    expect_picture(convert({b}, 1, 1, filter_scale2x), {"bb", "bb"});
    expect_picture(convert({a}, 1, 1, filter_scale3x), {"aaa", "aaa", "aaa"});
}

TEST(FrontendVideo, ScaleFiltersCompareWholeBytesNotPaletteColours) {
    // 0x41 and 0x01 show the same colour but are different indices, so the staircase's top-left
    // corner does not match its neighbour and stays the centre's colour.
    std::vector<uint8_t> frame = staircase;
    frame[1] = a | 0x40;  // B of the centre pixel
    converted_t out = convert(frame, 3, 3, filter_scale2x);
    EXPECT_EQ(out.at(2, 2), video_palette[b]);
    EXPECT_EQ(out.at(2, 0), video_palette[a]);  // the 0x41 pixel itself shows colour 0x01
}

TEST(FrontendVideo, CrtScalesEachChannelByTheRowFactor) {
    std::vector<uint8_t> frame(256 * 240, 0x16);  // C7 2E 00
    converted_t out = convert(frame, 256, 240, filter_crt);
    ASSERT_EQ(out.w, 768);
    ASSERT_EQ(out.h, 720);
    const uint32_t rows[3] = {0xFFC72E00, 0xFFB22900, 0xFF551300};
    for (int y : {0, 1, 2, 3, 4, 5, 717, 718, 719})
        for (int x : {0, 1, 2, 383, 767}) EXPECT_EQ(out.at(x, y), rows[y % 3]) << x << "," << y;

    // White shows the truncation of every channel: 255 * 230 / 256 = 229, 255 * 110 / 256 = 109.
    std::fill(frame.begin(), frame.end(), 0x30);
    out = convert(frame, 256, 240, filter_crt);
    EXPECT_EQ(out.at(10, 0), 0xFFFFFFFFu);
    EXPECT_EQ(out.at(10, 1), 0xFFE5E5E5u);
    EXPECT_EQ(out.at(10, 2), 0xFF6D6D6Du);
}

TEST(FrontendVideo, CrtMapsEachSourceSizeByNearestNeighbour) {
    const uint32_t white_rows[3] = {0xFFFFFFFF, 0xFFE5E5E5, 0xFF6D6D6D};

    // 256 x 240: each source pixel becomes a 3 x 3 block.
    std::vector<uint8_t> frame(256 * 240, 0x0F);
    frame[0] = 0x30;            // (0, 0)
    frame[1 * 256 + 2] = 0x30;  // (2, 1)
    converted_t out = convert(frame, 256, 240, filter_crt);
    for (int y = 0; y < 6; y++)
        for (int x = 0; x < 9; x++) {
            bool lit = (x < 3 && y < 3) || (x >= 6 && y >= 3);
            EXPECT_EQ(out.at(x, y), lit ? white_rows[y % 3] : 0xFF000000u) << x << "," << y;
        }

    // 512 x 480 (interpolation on): output x takes source x * 512 / 768, y source y * 480 / 720.
    std::vector<uint8_t> big(512 * 480, 0x0F);
    for (int x = 0; x < 8; x++) big[x] = (uint8_t)(0x30 + x);  // row 0
    big[1 * 512] = 0x21;                                       // row 1: 53 AE FF
    out = convert(big, 512, 480, filter_crt);
    const uint8_t row0[] = {0x30, 0x30, 0x31, 0x32, 0x32, 0x33, 0x34, 0x34};
    for (int x = 0; x < 8; x++) EXPECT_EQ(out.at(x, 0), video_palette[row0[x]]) << x;
    EXPECT_EQ(out.at(0, 1), white_rows[1]);   // still source row 0
    EXPECT_EQ(out.at(0, 2), 0xFF234A6Du);     // source row 1 at 110/256
    EXPECT_EQ(out.at(0, 3), 0xFF000000u);     // source row 2
    EXPECT_EQ(out.at(767, 719), 0xFF000000u);
}

TEST(FrontendVideo, PictureRectangleScalesToFitAndCentres) {
    struct {
        int w, h;
        bool integer;
        float x, y, rw, rh;
    } cases[] = {
        {1280, 720, true, 256, 0, 768, 720},
        {1280, 720, false, 256, 0, 768, 720},
        {700, 500, true, 94, 10, 512, 480},
        {700, 500, false, (700 - 256 * (500 / 240.0f)) * 0.5f, 0, 256 * (500 / 240.0f), 500},
        {200, 150, true, 20, 0, 160, 150},  // below 1 the scale stays fractional
        {256, 240, true, 0, 0, 256, 240},
        {1920, 1080, true, 448, 60, 1024, 960},
        {300, 1000, false, 0, 500 - 240 * (300 / 256.0f) * 0.5f, 300, 240 * (300 / 256.0f)},
    };
    for (auto& c : cases) {
        video_rect_t r = video_picture_rect(c.w, c.h, c.integer);
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << (c.integer ? " integer" : ""));
        EXPECT_NEAR(r.x, c.x, 1e-3);
        EXPECT_NEAR(r.y, c.y, 1e-3);
        EXPECT_NEAR(r.w, c.rw, 1e-3);
        EXPECT_NEAR(r.h, c.rh, 1e-3);
    }
}

TEST(FrontendVideo, ScreenshotIsTheUnfilteredFrameAsA256x240Bmp) {
    frontend_reset_globals();
    settings.filter = filter_scale3x;  // must not matter
    uint8_t* frame = ppu_frame_buffer();
    for (int i = 0; i < 256 * 240; i++) frame[i] = (uint8_t)(i % 7 + (i / 256) % 3 * 0x10);
    frame[0] = 0x56;  // above $3F: colour 0x16
    std::string path = frontend_temp_path("shot.bmp");
    save_screenshot(path.c_str());

    SDL_Surface* loaded = SDL_LoadBMP(path.c_str());
    ASSERT_NE(loaded, nullptr) << SDL_GetError();
    EXPECT_EQ(loaded->w, 256);
    EXPECT_EQ(loaded->h, 240);
    for (int y : {0, 1, 2, 120, 239})
        for (int x : {0, 1, 5, 200, 255}) {
            uint8_t r, g, bl;
            ASSERT_TRUE(SDL_ReadSurfacePixel(loaded, x, y, &r, &g, &bl, nullptr));
            uint32_t want = video_palette[frame[y * 256 + x] & 0x3F];
            EXPECT_EQ(0xFF000000u | r << 16 | g << 8 | bl, want) << x << "," << y;
        }
    SDL_DestroySurface(loaded);
    std::remove(path.c_str());
}

TEST(FrontendVideo, ScreenshotFailureIsReportedAndTheRunGoesOn) {
    testing::internal::CaptureStderr();
    save_screenshot("/nonexistent-folder/shot.bmp");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("screenshot failed: ", 0), 0u) << err;
    EXPECT_EQ(err.back(), '\n');
}

using FrontendVideoWindow = frontend_window_test;

TEST_F(FrontendVideoWindow, TextureFollowsTheFilterAndSourceSize) {
    OPEN_WINDOW_OR_SKIP(320, 240);
    std::vector<uint8_t> frame(512 * 480, 0x21);
    struct {
        int filter, w, h, tw, th;
    } steps[] = {
        {filter_scale3x, 256, 240, 768, 720}, {filter_none, 256, 240, 256, 240},
        {filter_none, 512, 480, 512, 480},    {filter_crt, 512, 480, 768, 720},
        {filter_crt, 256, 240, 768, 720},     {filter_scale2x, 256, 240, 512, 480},
    };
    for (auto& s : steps) {
        settings.filter = s.filter;
        upload_frame(frame.data(), s.w, s.h);
        SDL_Texture* t = video_game_texture();
        ASSERT_NE(t, nullptr) << SDL_GetError();
        float tw, th;
        ASSERT_TRUE(SDL_GetTextureSize(t, &tw, &th));
        EXPECT_EQ((int)tw, s.tw) << "filter " << s.filter;
        EXPECT_EQ((int)th, s.th) << "filter " << s.filter;
        SDL_ScaleMode mode;
        ASSERT_TRUE(SDL_GetTextureScaleMode(t, &mode));
        EXPECT_EQ(mode, s.filter == filter_crt ? SDL_SCALEMODE_LINEAR : SDL_SCALEMODE_NEAREST);
    }
}

TEST_F(FrontendVideoWindow, PresentedPictureFillsTheScaledRectangleOverABlackBackdrop) {
    OPEN_WINDOW_OR_SKIP(640, 480);
    int w, h;
    ASSERT_TRUE(SDL_GetCurrentRenderOutputSize(frontend_context.renderer, &w, &h));
    settings.integer_scale = true;
    settings.bezel = backdrop_black_bars;
    std::vector<uint8_t> frame(256 * 240);
    for (int y = 0; y < 240; y++)
        for (int x = 0; x < 256; x++) frame[y * 256 + x] = x < 128 ? 0x16 : 0x2A;
    upload_frame(frame.data(), 256, 240);
    ASSERT_TRUE(video_draw());

    SDL_Surface* shot = SDL_RenderReadPixels(frontend_context.renderer, nullptr);
    ASSERT_NE(shot, nullptr) << SDL_GetError();
    video_rect_t r = video_picture_rect(w, h, true);
    auto pixel = [&](float fx, float fy) {
        uint8_t cr, cg, cb;
        EXPECT_TRUE(SDL_ReadSurfacePixel(shot, (int)fx, (int)fy, &cr, &cg, &cb, nullptr));
        return 0xFF000000u | cr << 16 | cg << 8 | cb;
    };
    EXPECT_EQ(pixel(r.x + r.w * 0.25f, r.y + r.h * 0.5f), video_palette[0x16]);
    EXPECT_EQ(pixel(r.x + r.w * 0.75f, r.y + r.h * 0.5f), video_palette[0x2A]);
    ASSERT_GE(r.x, 2);
    EXPECT_EQ(pixel(r.x / 2, r.h / 2), 0xFF000000u);  // backdrop left of the picture
    SDL_DestroySurface(shot);
    present_frame();
}

// Sharp bilinear measured on what the window shows at 1280 x 800 (a scale of 3.33): every NES
// pixel's core is 3 screen pixels wide and high, with at most one blended column or row between two
// pixels; with the 8:7 shape each NES pixel is 8/7 as wide as it is high.
TEST_F(FrontendVideoWindow, SharpBilinearGivesEveryPixelTheSameCoreAndTvShapeIsEightSevenths) {
    OPEN_WINDOW_OR_SKIP(1280, 800);
    int w, h;
    ASSERT_TRUE(SDL_GetCurrentRenderOutputSize(frontend_context.renderer, &w, &h));
    if (w != 1280 || h != 800) GTEST_SKIP() << "the display gave a " << w << "x" << h << " window";
    settings.bezel = backdrop_black_bars;
    settings.filter = filter_sharp_bilinear;
    // Three colours in turn along both axes, so that every boundary is between two different ones.
    static const uint8_t cycle[3] = {0x16, 0x2A, 0x12};
    std::vector<uint8_t> frame(256 * 240);
    for (int y = 0; y < 240; y++)
        for (int x = 0; x < 256; x++) frame[y * 256 + x] = cycle[(x + y) % 3];
    auto is_pure = [](uint32_t c) {
        for (uint8_t i : cycle)
            if ((video_palette[i] & 0xFFFFFF) == c) return true;
        return false;
    };
    // Runs of pure pixels along a line through the picture, and the longest blended gap.
    struct runs_t {
        std::vector<int> cores;
        int widest_gap = 0;
    };
    auto measure = [&](SDL_Surface* shot, bool across, int from, int to, int at) {
        runs_t r;
        int run = 0, gap = 0;
        uint32_t last = 0xFFFFFFFF;
        for (int i = from; i < to; i++) {
            uint8_t cr, cg, cb;
            SDL_ReadSurfacePixel(shot, across ? i : at, across ? at : i, &cr, &cg, &cb, nullptr);
            const uint32_t c = (uint32_t)cr << 16 | cg << 8 | cb;
            if (is_pure(c) && c == last) {
                run++;
            } else if (is_pure(c)) {
                if (run) r.cores.push_back(run);
                r.widest_gap = SDL_max(r.widest_gap, gap);
                run = 1, gap = 0;
            } else {
                if (run) r.cores.push_back(run);
                run = 0, gap++;
            }
            last = is_pure(c) ? c : 0xFFFFFFFF;
        }
        // The first and last runs may be cut by the picture's edge.
        if (r.cores.size() > 2) r.cores.erase(r.cores.begin());
        return r;
    };
    for (int aspect : {aspect_square, aspect_tv}) {
        SCOPED_TRACE(aspect == aspect_tv ? "8:7" : "square");
        settings.aspect = aspect;
        upload_frame(frame.data(), 256, 240);
        ASSERT_TRUE(video_draw());
        SDL_Surface* shot = SDL_RenderReadPixels(frontend_context.renderer, nullptr);
        ASSERT_NE(shot, nullptr) << SDL_GetError();
        const video_rect_t pic = video_picture_rect(w, h, false, aspect);
        const int x0 = (int)SDL_ceilf(pic.x) + 1, x1 = (int)(pic.x + pic.w) - 1;
        const int y0 = (int)SDL_ceilf(pic.y) + 1, y1 = (int)(pic.y + pic.h) - 1;
        for (bool across : {true, false}) {
            SCOPED_TRACE(across ? "columns" : "rows");
            // A line through the cores of its NES pixels (one of four neighbours is).
            runs_t r;
            for (int d = 0; d < 4; d++) {
                runs_t t = measure(shot, across, across ? x0 : y0, across ? x1 : y1, (across ? h / 2 : w / 2) + d);
                if (t.cores.size() > r.cores.size()) r = t;
            }
            ASSERT_GT(r.cores.size(), 200u);
            for (size_t i = 0; i + 1 < r.cores.size(); i++) ASSERT_EQ(r.cores[i], 3) << "run " << i;
            EXPECT_LE(r.widest_gap, 1);
        }
        // The shape: 256 NES pixels across against 240 down.
        EXPECT_NEAR((pic.w / 256) / (pic.h / 240), aspect == aspect_tv ? 8.0 / 7.0 : 1.0, 0.001);
        SDL_DestroySurface(shot);
    }
}
