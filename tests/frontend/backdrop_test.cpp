// Backdrops: placement of the night city and of custom images, the pattern tile, the choice among
// custom files, every kind drawn in a real window, and the built-in artwork's generator.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "frontend_test_util.h"
#include "ui/backdrop.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
#include <stb_image.h>

namespace fs = std::filesystem;

namespace {

void expect_rect(backdrop_rect_t r, backdrop_rect_t want, const char* what) {
    EXPECT_NEAR(r.x, want.x, 0.05f) << what;
    EXPECT_NEAR(r.y, want.y, 0.05f) << what;
    EXPECT_NEAR(r.w, want.w, 0.05f) << what;
    EXPECT_NEAR(r.h, want.h, 0.05f) << what;
}

// The tiles a layout draws, left to right.
std::vector<backdrop_rect_t> tiles_of(backdrop_layout_t layout, float out_w) {
    std::vector<backdrop_rect_t> tiles;
    if (!layout.tiled) return {layout.first};
    for (backdrop_rect_t r = layout.first; r.x < out_w; r.x += r.w) tiles.push_back(r);
    return tiles;
}

// A solid-colour image of w x h pixels encoded as PNG (or JPEG) bytes.
std::vector<uint8_t> solid_image(int w, int h, uint8_t r, uint8_t g, uint8_t b, bool jpeg = false) {
    std::vector<uint8_t> pixels(w * h * 3);
    for (int i = 0; i < w * h; i++) pixels[i * 3] = r, pixels[i * 3 + 1] = g, pixels[i * 3 + 2] = b;
    std::vector<uint8_t> out;
    auto append = [](void* context, void* data, int size) {
        auto* v = static_cast<std::vector<uint8_t>*>(context);
        v->insert(v->end(), (uint8_t*)data, (uint8_t*)data + size);
    };
    if (jpeg) stbi_write_jpg_to_func(append, &out, w, h, 3, pixels.data(), 95);
    else stbi_write_png_to_func(append, &out, w, h, 3, pixels.data(), w * 3);
    return out;
}

void write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write((const char*)bytes.data(), (std::streamsize)bytes.size());
}

std::vector<uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The first bytes of a PNG of w x h pixels: signature and header chunk, nothing after them.
std::vector<uint8_t> png_header(uint32_t w, uint32_t h) {
    std::vector<uint8_t> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (uint32_t v : {w, h})
        for (int shift = 24; shift >= 0; shift -= 8) b.push_back((uint8_t)(v >> shift));
    for (uint8_t v : {8, 6, 0, 0, 0, 0, 0, 0, 0}) b.push_back(v);  // RGBA, 8 bits; then the CRC
    return b;
}

// The first bytes of a baseline JPEG of w x h pixels: start of image and the frame header.
std::vector<uint8_t> jpeg_header(uint16_t w, uint16_t h) {
    return {0xFF, 0xD8, 0xFF, 0xC0, 0, 17, 8, (uint8_t)(h >> 8), (uint8_t)h, (uint8_t)(w >> 8), (uint8_t)w, 3,
            1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0};
}

}  // namespace

// The header check in front of the decoder: the size is read from the first bytes alone, and
// anything above 8192 on a side is refused before a pixel is decoded.
TEST(Backdrop, ImageHeaderCheckReadsTheSizeAndRefusesHugeImages) {
    const std::vector<uint8_t> real = solid_image(20, 10, 1, 2, 3);
    std::vector<uint8_t> truncated = png_header(640, 480);
    truncated.resize(20);
    struct case_t {
        const char* what;
        std::vector<uint8_t> bytes;
        int verdict, w, h;
    } cases[] = {
        {"a whole small PNG", real, image_ok, 20, 10},
        {"too wide", png_header(8193, 100), image_too_large, 8193, 100},
        {"too tall", png_header(100, 8193), image_too_large, 100, 8193},
        {"16000 x 16000, as a 249 KB file can declare", png_header(16000, 16000), image_too_large, 16000, 16000},
        {"8192 on both sides is accepted", png_header(8192, 8192), image_ok, 8192, 8192},
        {"a JPEG too wide", jpeg_header(9000, 10), image_too_large, 9000, 10},
        {"a JPEG of 8192 x 8192", jpeg_header(8192, 8192), image_ok, 8192, 8192},
        {"a truncated header", truncated, image_unknown, 0, 0},
        {"not an image", {'n', 'o', 't', ' ', 'p', 'n', 'g'}, image_unknown, 0, 0},
        {"nothing", {}, image_unknown, 0, 0},
    };
    for (const case_t& c : cases) {
        int w = -1, h = -1;
        EXPECT_EQ(backdrop_check_image(c.bytes.data(), c.bytes.size(), &w, &h), c.verdict) << c.what;
        EXPECT_EQ(w, c.w) << c.what;
        EXPECT_EQ(h, c.h) << c.what;
    }
}

TEST(Backdrop, NightCityCoversTheWindowWithColumn69InTheMiddleOfTheLeftBar) {
    struct case_t {
        const char* what;
        float out_w, out_h, picture_x;
        backdrop_rect_t want;
    } cases[] = {
        // s = 1920 / 550 * 1.15; lim = 0.5 * 384 - 69 * s = -85.0.
        {"1920x1080, picture at 384", 1920, 1080, 384, {-85.02f, 0, 2208.0f, 1473.3f}},
        // A very wide window: column 69 would need a gap on the left, so the image starts at 0.
        {"3000x600, picture at 1180", 3000, 600, 1180, {0, 0, 3450.0f, 2302.09f}},
        // Picture filling the width: the image moves left by 69 columns.
        {"800x1080, picture at 0", 800, 1080, 0, {-233.51f, 0, 1861.31f, 1242.0f}},
    };
    for (const case_t& c : cases) {
        backdrop_rect_t picture = {c.picture_x, 0, c.out_w - 2 * c.picture_x, c.out_h};
        expect_rect(backdrop_night_city_rect(550, 367, picture, c.out_w, c.out_h), c.want, c.what);
    }
}

TEST(Backdrop, CustomImagesAreTiledOrFilledByFitAndShape) {
    struct case_t {
        const char* what;
        float tw, th;
        int fit;
        float out_w, out_h;
        std::vector<backdrop_rect_t> want;
    } cases[] = {
        {"512x512 auto in 1920x1080: one tile centred",
         512, 512, fit_auto, 1920, 1080,
         {{-660, 0, 1080, 1080}, {420, 0, 1080, 1080}, {1500, 0, 1080, 1080}}},
        {"800x600 fill in 1920x1080", 800, 600, fit_fill, 1920, 1080, {{0, -180, 1920, 1440}}},
        {"800x600 auto in 1024x1024: taller window, filled",
         800, 600, fit_auto, 1024, 1024, {{-170.67f, 0, 1365.33f, 1024}}},
        {"800x600 repeat in 1024x1024: tiled anyway",
         800, 600, fit_repeat, 1024, 1024, {{-170.67f, 0, 1365.33f, 1024}}},
        {"same aspect as the window, auto: filled", 1920, 1080, fit_auto, 960, 540, {{0, 0, 960, 540}}},
        {"unknown fit value fills", 512, 512, 7, 1920, 1080, {{0, -420, 1920, 1920}}},
        // Tiles under a pixel wide would be millions of draws per frame.
        {"a 1 x 100000 image, repeat: filled", 1, 100000, fit_repeat, 1920, 1080,
         {{0, -95999460.0f, 1920, 192000000.0f}}},
    };
    for (const case_t& c : cases) {
        std::vector<backdrop_rect_t> got = tiles_of(backdrop_custom_layout(c.tw, c.th, c.fit, c.out_w, c.out_h), c.out_w);
        ASSERT_EQ(got.size(), c.want.size()) << c.what;
        for (size_t i = 0; i < got.size(); i++) {
            if (c.want[i].h > 1e6f) {  // the huge fill: relative precision only
                EXPECT_NEAR(got[i].w, c.want[i].w, 1) << c.what;
                EXPECT_FALSE(got[i].y > 0) << c.what;
                continue;
            }
            expect_rect(got[i], c.want[i], c.what);
        }
    }
}

TEST(Backdrop, PatternTileMatchesIndependentPixelsAndHasNoSeams) {
    std::vector<uint32_t> tile(256 * 256);
    backdrop_pattern_tile(tile.data());
    auto at = [&](int x, int y) { return tile[(y & 255) * 256 + (x & 255)]; };
    struct pixel_t {
        const char* what;
        int x, y;
        uint32_t want;
    } pixels[] = {
        {"dark stripe at the origin", 0, 0, 0xFF14103Eu},
        {"light stripe below it", 0, 20, 0xFF1C1A5Cu},
        {"the zigzag at its peak: column 16 shifts the stripes by 16", 16, 0, 0xFF1C1A5Cu},
        {"centre of circle 1: amber", 48, 52, 0xFFF8B800u},
        {"rim of circle 1: white", 48, 20, 0xFFFFFFFFu},
        {"inside triangle 3", 41, 134, 0xFF22E8D8u},
        {"inside triangle 4", 232, 214, 0xFF7A3CF0u},
        {"triangle 2 painted over triangle 1", 190, 50, 0xFFF020C8u},
    };
    for (const pixel_t& p : pixels) EXPECT_EQ(at(p.x, p.y), p.want) << p.what;

    // Opposite edges continue each other: every pair of neighbours across an edge of the tile
    // (placed next to a copy of itself) is a pair that also occurs inside the tile.
    std::set<std::pair<uint32_t, uint32_t>> inside_h, inside_v;
    for (int y = 0; y < 256; y++)
        for (int x = 0; x < 255; x++) {
            inside_h.insert({at(x, y), at(x + 1, y)});
            inside_v.insert({at(y, x), at(y, x + 1)});
        }
    for (int i = 0; i < 256; i++) {
        EXPECT_TRUE(inside_h.count({at(255, i), at(256, i)})) << "row " << i << " breaks at the right edge";
        EXPECT_TRUE(inside_v.count({at(i, 255), at(i, 256)})) << "column " << i << " breaks at the bottom";
    }
    // The stripes run on diagonally: one step right across the edge is one step down.
    for (int y = 0; y < 256; y++) EXPECT_EQ(at(255, y), at(0, y + 1)) << "row " << y;
}

TEST(Backdrop, TheArtworkGeneratorReproducesTheCommittedImages) {
    if (std::system("python3 -c '' 2>/dev/null") != 0) GTEST_SKIP() << "no python3";
    fs::path out = frontend_temp_path("art");
    fs::create_directories(out);
    std::string command = "python3 '" GLOAM_ASSETS_DIR "/generate_art.py' '" + out.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    for (const char* name : {"night_city.png", "icon.png"}) {
        int w1, h1, n1, w2, h2, n2;
        std::string committed = std::string(GLOAM_ASSETS_DIR) + "/" + name, made = (out / name).string();
        std::vector<uint8_t> png1 = read_file(committed), png2 = read_file(made);
        stbi_uc* a = stbi_load_from_memory(png1.data(), (int)png1.size(), &w1, &h1, &n1, 0);
        stbi_uc* b = stbi_load_from_memory(png2.data(), (int)png2.size(), &w2, &h2, &n2, 0);
        ASSERT_NE(a, nullptr) << committed;
        ASSERT_NE(b, nullptr) << made;
        EXPECT_EQ(w1, w2);
        EXPECT_EQ(h1, h2);
        EXPECT_EQ(n1, n2);
        if (w1 == w2 && h1 == h2 && n1 == n2)
            EXPECT_EQ(memcmp(a, b, (size_t)w1 * h1 * n1), 0) << name << " differs from its generator's output";
        stbi_image_free(a);
        stbi_image_free(b);
    }
    fs::remove_all(out);
}

TEST(Backdrop, TheEmbeddedNightCityIsThe550x367RgbImage) {
    int w, h, n;
    ASSERT_TRUE(stbi_info_from_memory(night_city_png, (int)night_city_png_size, &w, &h, &n));
    EXPECT_EQ(w, 550);
    EXPECT_EQ(h, 367);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(night_city_png[12 + 4 + 8 + 4], 0) << "interlace method";  // IHDR's last byte
    EXPECT_EQ(night_city_png[12 + 4 + 8], 8) << "bit depth";
    EXPECT_EQ(night_city_png[12 + 4 + 9], 2) << "colour type RGB";
}

class BackdropWindow : public frontend_window_test {
  protected:
    fs::path home, folder;
    void SetUp() override {
        home = frontend_temp_path("bezel");
        fs::remove_all(home);
        folder = home / "gloamcrest-recomp" / "gloamcrest";
        fs::create_directories(folder);
        setenv("XDG_DATA_HOME", home.c_str(), 1);
        frontend_forget_data_folder();
    }
    void TearDown() override {
        frontend_window_test::TearDown();
        fs::remove_all(home);
        frontend_forget_data_folder();
    }
    // Draws the current frame with `bezel` and returns the window's pixels (0xRRGGBB).
    std::vector<uint32_t> shot(int bezel, int fit = fit_auto) {
        settings.bezel = bezel;
        settings.bezel_fit = fit;
        EXPECT_TRUE(video_draw());
        SDL_Surface* s = SDL_RenderReadPixels(frontend_context.renderer, nullptr);
        EXPECT_NE(s, nullptr) << SDL_GetError();
        std::vector<uint32_t> out;
        if (!s) return out;
        out.resize((size_t)s->w * s->h);
        for (int y = 0; y < s->h; y++)
            for (int x = 0; x < s->w; x++) {
                uint8_t r, g, b;
                SDL_ReadSurfacePixel(s, x, y, &r, &g, &b, nullptr);
                out[(size_t)y * s->w + x] = (uint32_t)r << 16 | g << 8 | b;
            }
        w = s->w, h = s->h;
        SDL_DestroySurface(s);
        return out;
    }
    int w = 0, h = 0;
};

// Every kind in a real window: the picture inside is exactly the game's frame, the space around
// it shows the backdrop (dark everywhere for black bars), and the shadow frame darkens the
// backdrop next to the picture.
TEST_F(BackdropWindow, EveryKindSurroundsAnUnchangedPicture) {
    OPEN_WINDOW_OR_SKIP(800, 480);
    write_file(folder / "bezel.png", solid_image(64, 48, 240, 30, 30));
    std::vector<uint8_t> frame(256 * 240);
    for (int y = 0; y < 240; y++)
        for (int x = 0; x < 256; x++) frame[y * 256 + x] = (uint8_t)((x / 16 + y / 16) % 2 ? 0x2A : 0x16);
    upload_frame(frame.data(), 256, 240);

    struct case_t {
        int bezel;
        const char* what;
    } kinds[] = {{backdrop_night_city, "night city"},
                 {backdrop_pattern, "pattern"},
                 {backdrop_custom_image, "custom image"},
                 {backdrop_black_bars, "black bars"}};
    for (const case_t& k : kinds) {
        std::vector<uint32_t> px = shot(k.bezel);
        ASSERT_EQ(w, 800) << k.what;
        video_rect_t r = video_picture_rect(w, h, false);  // 512 x 480 at x = 144
        ASSERT_EQ((int)r.x, 144);
        int wrong = 0;
        for (int y = 0; y < 240; y++)
            for (int x = 0; x < 256; x++)
                wrong += px[(size_t)(2 * y + 1) * w + 144 + 2 * x + 1] != (video_palette[frame[y * 256 + x]] & 0xFFFFFF);
        EXPECT_EQ(wrong, 0) << k.what << ": picture pixels changed";
        int lit = 0;
        for (int y = 0; y < h; y += 4)
            for (int x = 0; x < 120; x += 4) lit += px[(size_t)y * w + x] != 0 || px[(size_t)y * w + w - 1 - x] != 0;
        if (k.bezel == backdrop_black_bars) {
            EXPECT_EQ(lit, 0) << k.what;
        } else {
            EXPECT_GT(lit, 30 * 120 / 2) << k.what << ": most of the bars show the backdrop";
            // Next to the picture the shadow darkens what is drawn 20 pixels further out.
            const uint32_t near = px[(size_t)200 * w + 143], far = px[(size_t)200 * w + 120];
            if (far) EXPECT_LT((near >> 16) + (near >> 8 & 255) + (near & 255),
                               (far >> 16) + (far >> 8 & 255) + (far & 255)) << k.what;
        }
        if (k.bezel == backdrop_custom_image) {
            EXPECT_EQ(px[(size_t)10 * w + 10], 0xA01414u) << "the image darkened to 170/255";
        }
    }
    present_frame();
}

// Which custom file is used: PNG data in a .jpg is decoded by content, bezel.png wins over
// bezel.jpg, and a bezel.png that cannot be decoded gives the pattern rather than the .jpg.
TEST_F(BackdropWindow, CustomFileChoiceAndUndecodableFiles) {
    OPEN_WINDOW_OR_SKIP(800, 480);
    std::vector<uint32_t> pattern = shot(backdrop_pattern);
    ASSERT_FALSE(pattern.empty());
    const uint32_t pattern_corner = pattern[(size_t)10 * w + 10];
    auto corner_with = [&](auto&& set_files) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        set_files();
        release_custom_backdrop();
        std::vector<uint32_t> px = shot(backdrop_custom_image);
        return px.empty() ? 0u : px[(size_t)10 * w + 10];
    };
    EXPECT_FALSE(custom_backdrop_exists());
    EXPECT_EQ(corner_with([] {}), pattern_corner) << "no file: the pattern";
    EXPECT_EQ(corner_with([&] { write_file(folder / "bezel.jpg", solid_image(32, 32, 30, 240, 30)); }), 0x14A014u)
        << "PNG data named .jpg";
    EXPECT_TRUE(custom_backdrop_exists());
    EXPECT_EQ(corner_with([&] {
                  write_file(folder / "bezel.jpg", solid_image(32, 32, 30, 240, 30));
                  write_file(folder / "bezel.png", solid_image(32, 32, 30, 30, 240));
              }),
              0x1414A0u)
        << "bezel.png before bezel.jpg";
    EXPECT_EQ(corner_with([&] {
                  write_file(folder / "bezel.png", {'n', 'o', 't', ' ', 'p', 'n', 'g'});
                  write_file(folder / "bezel.jpg", solid_image(32, 32, 30, 240, 30, true));
              }),
              pattern_corner)
        << "an undecodable bezel.png";
    EXPECT_TRUE(custom_backdrop_exists()) << "a file exists even though it cannot be shown";
    // The player is told once for the file: a reload of the same file says nothing more, a changed
    // file that is still broken says it again.
    const char* const broken = "bezel.png couldn't be read as an image; showing the pattern";
    EXPECT_STREQ(backdrop_custom_error, broken);
    EXPECT_STREQ(toast_text, broken) << "an undecodable bezel.png is said in a toast";
    toast_post("");
    release_custom_backdrop();
    shot(backdrop_custom_image);
    EXPECT_STREQ(toast_text, "") << "the same broken file again: no second toast";
    EXPECT_STREQ(backdrop_custom_error, broken) << "the menu still knows why";
    write_file(folder / "bezel.png", {'s', 't', 'i', 'l', 'l', ' ', 'n', 'o', 't'});
    release_custom_backdrop();
    shot(backdrop_custom_image);
    EXPECT_STREQ(toast_text, broken) << "a changed file that is still broken";
    std::vector<uint8_t> cut = solid_image(32, 32, 30, 240, 30);
    cut.resize(cut.size() / 2);
    toast_post("");
    EXPECT_EQ(corner_with([&] { write_file(folder / "bezel.png", cut); }), pattern_corner) << "a PNG cut short";
    EXPECT_STREQ(toast_text, broken) << "a PNG cut short";
    // Refused before decoding, with a reason for the player; the next name is not tried either.
    struct refused_t {
        const char* what;
        std::function<void()> make;
        const char* error;
    } refused[] = {
        {"an image of 16000 x 16000",
         [&] {
             write_file(folder / "bezel.png", png_header(16000, 16000));
             write_file(folder / "bezel.jpg", solid_image(32, 32, 30, 240, 30, true));
         },
         "bezel.png is 16000 x 16000 pixels, more than 8192 on a side; showing the pattern"},
        {"a file above 32 MiB",
         [&] {
             std::vector<uint8_t> big = solid_image(32, 32, 30, 240, 30);
             write_file(folder / "bezel.png", big);
             fs::resize_file(folder / "bezel.png", (32u << 20) + 1);
         },
         "bezel.png is larger than 32 MiB; showing the pattern"},
    };
    for (const refused_t& r : refused) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(corner_with(r.make), pattern_corner) << r.what;
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0) << r.what;
        EXPECT_STREQ(backdrop_custom_error, r.error) << r.what;
        EXPECT_STREQ(toast_text, r.error) << r.what;
    }
    // A FIFO is never taken for the image, nor waited on.
    fs::remove_all(folder);
    fs::create_directories(folder);
    ASSERT_EQ(mkfifo((folder / "bezel.png").c_str(), 0644), 0);
    EXPECT_FALSE(custom_backdrop_exists());
    release_custom_backdrop();
    EXPECT_EQ(load_custom_backdrop(frontend_context.renderer), nullptr);
    EXPECT_EQ(corner_with([&] { write_file(folder / "bezel.jpeg", solid_image(32, 32, 30, 240, 30, true)); }) >> 8 & 255,
              0xA0u) << "a real JPEG";
    // Replacing the file shows the new one only after the cached texture is released.
    write_file(folder / "bezel.jpeg", solid_image(32, 32, 240, 30, 30, true));
    std::vector<uint32_t> px = shot(backdrop_custom_image);
    EXPECT_EQ(px[(size_t)10 * w + 10] >> 8 & 255, 0xA0u) << "still the cached image";
    release_custom_backdrop();
    px = shot(backdrop_custom_image);
    EXPECT_EQ(px[(size_t)10 * w + 10] >> 16 & 255, 0xA0u) << "reloaded after the release";
}
