#include "ui/backdrop.h"

#include <SDL3/SDL.h>

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "frontend/context.h"
#include "runtime/file_io.h"
#include "ui/menu.h"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STBI_MALLOC SDL_malloc
#define STBI_REALLOC SDL_realloc
#define STBI_FREE SDL_free
#include <stb_image.h>

char backdrop_custom_error[160];

namespace {

// Main thread only; made on first use and kept (the custom one until release_custom_backdrop).
SDL_Texture* night_city_texture;
SDL_Texture* pattern_texture;
SDL_Texture* custom_texture;
bool custom_tried;

SDL_FRect to_sdl(backdrop_rect_t r) { return {r.x, r.y, r.w, r.h}; }

struct triangle_t {
    float ax, ay, bx, by, cx, cy;
    uint8_t r, g, b;
};
struct circle_t {
    float x, y, radius;
};

constexpr triangle_t pattern_triangles[4] = {
    {150, 30, 196, 44, 170, 82, 34, 232, 216},
    {160, 44, 210, 30, 196, 92, 240, 32, 200},
    {20, 150, 64, 140, 40, 112, 34, 232, 216},
    {210, 190, 250, 214, 236, 240, 122, 60, 240},
};
constexpr circle_t pattern_circles[4] = {{48, 52, 30}, {176, 132, 20}, {100, 200, 24}, {222, 30, 12}};

struct rgb_t {
    int r, g, b;
};

// Coverage n in 0..1 moves each channel towards the shape's colour, truncated after every mix.
void blend(rgb_t* c, float n, int r, int g, int b) {
    if (n >= 1.0f) {
        *c = {r, g, b};
        return;
    }
    const float keep = 1.0f - n;
    c->r = (int)(c->r * keep + r * n);
    c->g = (int)(c->g * keep + g * n);
    c->b = (int)(c->b * keep + b * n);
}

float clamp01(float v) { return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v; }

float triangle_coverage(const triangle_t& t, float px, float py) {
    const float sigma = (t.bx - t.ax) * (t.cy - t.ay) - (t.by - t.ay) * (t.cx - t.ax) < 0.0f ? -1.0f : 1.0f;
    const float xs[4] = {t.ax, t.bx, t.cx, t.ax}, ys[4] = {t.ay, t.by, t.cy, t.ay};
    float n = 1.0f;
    for (int e = 0; e < 3; e++) {
        const float ex = xs[e + 1] - xs[e], ey = ys[e + 1] - ys[e];
        const float edge = sigma * (ex * (py - ys[e]) - ey * (px - xs[e])) / std::sqrt(ex * ex + ey * ey) + 0.5f;
        n = SDL_min(n, clamp01(edge));
    }
    return n;
}

SDL_Texture* make_pattern_texture(SDL_Renderer* renderer) {
    static uint32_t tile[256 * 256];
    backdrop_pattern_tile(tile);
    SDL_Surface* surface = SDL_CreateSurfaceFrom(256, 256, SDL_PIXELFORMAT_XRGB8888, tile, 1024);
    if (!surface) return nullptr;
    SDL_Texture* texture = SDL_CreateTextureFromSurface(renderer, surface);
    SDL_DestroySurface(surface);
    if (!texture) return nullptr;
    SDL_SetTextureScaleMode(texture, SDL_SCALEMODE_LINEAR);
    SDL_SetTextureColorMod(texture, 150, 150, 150);
    return texture;
}

void draw_shadow_frame(SDL_Renderer* renderer, backdrop_rect_t p) {
    SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_BLEND);
    for (int i = 1; i <= 12; i++) {
        SDL_SetRenderDrawColor(renderer, 0, 0, 0, (Uint8)(110 / i));
        const SDL_FRect r = {p.x - i, p.y - i, p.w + 2.0f * i, p.h + 2.0f * i};
        SDL_RenderRect(renderer, &r);
    }
    SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_NONE);
}

// False when the pattern cannot be made: the frame then stays black, without the shadow frame.
bool draw_pattern(SDL_Renderer* renderer, float out_w, float out_h) {
    if (!pattern_texture) pattern_texture = make_pattern_texture(renderer);
    if (!pattern_texture) return false;
    // Three tiles fill the height whatever the window's size.
    const SDL_FRect whole = {0, 0, out_w, out_h};
    SDL_RenderTextureTiled(renderer, pattern_texture, nullptr, out_h / 768.0f, &whole);
    return true;
}

bool draw_custom(SDL_Renderer* renderer, int bezel_fit, float out_w, float out_h) {
    if (!custom_tried) {
        custom_texture = load_custom_backdrop(renderer);
        custom_tried = true;
    }
    if (!custom_texture) return false;
    float tw, th;
    if (!SDL_GetTextureSize(custom_texture, &tw, &th)) return false;
    const backdrop_layout_t layout = backdrop_custom_layout(tw, th, bezel_fit, out_w, out_h);
    SDL_FRect r = to_sdl(layout.first);
    if (!layout.tiled) {
        SDL_RenderTexture(renderer, custom_texture, nullptr, &r);
        return true;
    }
    for (; r.x < out_w; r.x += r.w) SDL_RenderTexture(renderer, custom_texture, nullptr, &r);
    return true;
}

bool draw_night_city(SDL_Renderer* renderer, backdrop_rect_t picture, float out_w, float out_h) {
    if (!night_city_texture) {
        night_city_texture = texture_from_image_bytes(renderer, night_city_png, night_city_png_size);
        if (!night_city_texture) return false;
        SDL_SetTextureScaleMode(night_city_texture, SDL_SCALEMODE_NEAREST);
        SDL_SetTextureColorMod(night_city_texture, 200, 200, 200);
    }
    float tw, th;
    if (!SDL_GetTextureSize(night_city_texture, &tw, &th)) return false;
    const SDL_FRect r = to_sdl(backdrop_night_city_rect(tw, th, picture, out_w, out_h));
    SDL_RenderTexture(renderer, night_city_texture, nullptr, &r);
    return true;
}

}  // namespace

void backdrop_pattern_tile(uint32_t* pixels) {
    for (int y = 0; y < 256; y++)
        for (int x = 0; x < 256; x++) {
            const int t = x % 32;
            const int z = (x & 16) ? 32 - t : t;
            rgb_t c = (y + z) % 32 < 11 ? rgb_t{20, 16, 62} : rgb_t{28, 26, 92};
            // The shapes are painted with copies shifted by a whole tile, so that one crossing an
            // edge continues on the opposite side.
            for (int dy = -256; dy <= 256; dy += 256)
                for (int dx = -256; dx <= 256; dx += 256) {
                    const float px = x + 0.5f + dx, py = y + 0.5f + dy;
                    for (const triangle_t& t : pattern_triangles) {
                        const float n = triangle_coverage(t, px, py);
                        if (n > 0.0f) blend(&c, n, t.r, t.g, t.b);
                    }
                    for (const circle_t& k : pattern_circles) {
                        const float d = std::sqrt((px - k.x) * (px - k.x) + (py - k.y) * (py - k.y));
                        const float rim = k.radius + 3.0f - d + 0.5f;
                        if (rim > 0.0f) blend(&c, rim, 255, 255, 255);
                        const float disc = k.radius - d + 0.5f;
                        if (disc > 0.0f) blend(&c, disc, 248, 184, 0);
                    }
                }
            pixels[y * 256 + x] = 0xFF000000u | (uint32_t)c.r << 16 | (uint32_t)c.g << 8 | (uint32_t)c.b;
        }
}

backdrop_rect_t backdrop_night_city_rect(float tw, float th, backdrop_rect_t picture, float out_w, float out_h) {
    const float s = SDL_max(out_w / tw, out_h / th) * 1.15f;
    const float sw = tw * s, sh = th * s;
    const float lim = 0.5f * picture.x - 69.0f * s;
    float x = out_w - sw;
    if (!(x > lim)) x = SDL_min(0.0f, lim);
    return {x, 0.0f, sw, sh};
}

backdrop_layout_t backdrop_custom_layout(float tw, float th, int bezel_fit, float out_w, float out_h) {
    const float tile_w = out_h / th * tw;
    // Tiles narrower than a pixel (an image thousands of times taller than wide) would mean
    // millions of draws per frame: such an image is filled instead.
    const bool repeat = bezel_fit == fit_repeat || (bezel_fit == fit_auto && out_w / out_h > tw / th);
    if (repeat && tile_w >= 1.0f) {
        float start = std::fmod((out_w - tile_w) * 0.5f, tile_w);
        if (start > 0.0f) start -= tile_w;
        return {true, {start, 0.0f, tile_w, out_h}};
    }
    const float s = SDL_max(out_w / tw, out_h / th);
    return {false, {(out_w - tw * s) * 0.5f, (out_h - th * s) * 0.5f, tw * s, th * s}};
}

SDL_Texture* texture_from_image_bytes(SDL_Renderer* renderer, const void* bytes, size_t length) {
    int w, h, channels;
    if (backdrop_check_image(bytes, length, &w, &h) != image_ok) return nullptr;
    stbi_uc* pixels = stbi_load_from_memory(static_cast<const stbi_uc*>(bytes), (int)length, &w, &h, &channels, 4);
    if (!pixels) return nullptr;
    SDL_Texture* texture = nullptr;
    // ABGR8888 is the byte order red, green, blue, alpha on little-endian machines.
    SDL_Surface* surface = SDL_CreateSurfaceFrom(w, h, SDL_PIXELFORMAT_ABGR8888, pixels, w * 4);
    if (surface) {
        texture = SDL_CreateTextureFromSurface(renderer, surface);
        SDL_DestroySurface(surface);
    }
    stbi_image_free(pixels);
    return texture;
}

bool backdrop_set_window_icon(SDL_Window* window) {
    int w, h, channels;
    stbi_uc* pixels = stbi_load_from_memory(icon_png, (int)icon_png_size, &w, &h, &channels, 4);
    if (!pixels) return false;
    SDL_Surface* surface = SDL_CreateSurfaceFrom(w, h, SDL_PIXELFORMAT_ABGR8888, pixels, w * 4);
    const bool ok = surface && SDL_SetWindowIcon(window, surface);
    if (surface) SDL_DestroySurface(surface);
    stbi_image_free(pixels);
    return ok;
}

bool custom_backdrop_path(char* path, size_t size) {
    for (const char* name : {"bezel.png", "bezel.jpg", "bezel.jpeg"}) {
        // A path that does not fit is refused, never cut.
        if (!frontend_data_path(name, path, size)) return false;
        SDL_PathInfo info;
        if (SDL_GetPathInfo(path, &info) && info.type == SDL_PATHTYPE_FILE) return true;
    }
    return false;
}

bool custom_backdrop_exists() {
    char path[frontend_path_size];
    return custom_backdrop_path(path, sizeof path);
}

namespace {

// The bytes of an image file (SDL_malloc), or null; `why` says so when the file is refused. It is
// opened without blocking, so a FIFO put there since it was found cannot stop the window.
void* read_image_file(const char* path, const char* name, size_t* length, char* why, size_t why_size) {
    FILE* file = file_open_read(path, "rb");
    if (!file) {
        if (errno == EINVAL) std::snprintf(why, why_size, "%.64s is not a regular file; showing the pattern", name);
        return nullptr;
    }
    struct stat info = {};
    void* bytes = nullptr;
    if (fstat(fileno(file), &info) == 0 && (uint64_t)info.st_size > backdrop_file_limit)
        std::snprintf(why, why_size, "%.64s is larger than %zu MiB; showing the pattern", name, backdrop_file_limit >> 20);
    else if (info.st_size > 0 && (bytes = SDL_malloc((size_t)info.st_size)))
        *length = std::fread(bytes, 1, (size_t)info.st_size, file);
    std::fclose(file);
    return bytes;
}

// The image file last found broken (it could not be decoded), so that trying it again (Reload, or
// the game after the welcome screen) does not say so again until it changes.
struct broken_image_t {
    char path[frontend_path_size];
    off_t size;
    struct timespec mtime;
    ino_t inode;
} broken_image;

// True the first time this file, as it is now, is found broken.
bool first_time_broken(const char* path) {
    struct stat info = {};
    stat(path, &info);
    broken_image_t& b = broken_image;
    if (std::strcmp(b.path, path) == 0 && b.size == info.st_size && b.inode == info.st_ino &&
        b.mtime.tv_sec == info.st_mtim.tv_sec && b.mtime.tv_nsec == info.st_mtim.tv_nsec)
        return false;
    std::snprintf(b.path, sizeof b.path, "%s", path);
    b.size = info.st_size, b.mtime = info.st_mtim, b.inode = info.st_ino;
    return true;
}

}  // namespace

int backdrop_check_image(const void* bytes, size_t length, int* w, int* h) {
    *w = *h = 0;
    if (!bytes || length == 0 || length > (size_t)INT32_MAX) return image_unknown;
    int channels;
    if (!stbi_info_from_memory(static_cast<const stbi_uc*>(bytes), (int)length, w, h, &channels)) {
        *w = *h = 0;
        return image_unknown;
    }
    return *w > backdrop_side_limit || *h > backdrop_side_limit ? image_too_large : image_ok;
}

SDL_Texture* load_custom_backdrop(SDL_Renderer* renderer) {
    backdrop_custom_error[0] = 0;
    char path[frontend_path_size];
    if (!custom_backdrop_path(path, sizeof path)) return nullptr;
    const char* slash = std::strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    // A later name is not tried when the first one found cannot be decoded: the player sees the
    // pattern and knows that file is the one at fault.
    char why[sizeof backdrop_custom_error] = "";
    size_t length = 0;
    void* bytes = read_image_file(path, name, &length, why, sizeof why);
    SDL_Texture* texture = nullptr;
    int w, h;
    // The header first: a small file can declare an image of gigabytes.
    if (bytes && backdrop_check_image(bytes, length, &w, &h) == image_too_large)
        std::snprintf(why, sizeof why, "%.64s is %d x %d pixels, more than %d on a side; showing the pattern", name, w,
                      h, backdrop_side_limit);
    else if (bytes)
        texture = texture_from_image_bytes(renderer, bytes, length);
    SDL_free(bytes);
    // Not an image at all, cut short or damaged: the toast says so once for the file as it is.
    bool say = why[0] != 0;
    if (!texture && !why[0]) {
        std::snprintf(why, sizeof why, "%.64s couldn't be read as an image; showing the pattern", name);
        say = first_time_broken(path);
    }
    if (why[0]) std::snprintf(backdrop_custom_error, sizeof backdrop_custom_error, "%s", why);
    if (say) {
        std::fprintf(stderr, "warning: %s\n", why);
        toast_post(why);
    }
    if (texture) {
        SDL_SetTextureScaleMode(texture, SDL_SCALEMODE_LINEAR);
        SDL_SetTextureColorMod(texture, 170, 170, 170);
    }
    return texture;
}

void release_custom_backdrop() {
    if (custom_texture) SDL_DestroyTexture(custom_texture);
    custom_texture = nullptr;
    custom_tried = false;
}

void backdrop_release_textures() {
    release_custom_backdrop();
    if (night_city_texture) SDL_DestroyTexture(night_city_texture);
    if (pattern_texture) SDL_DestroyTexture(pattern_texture);
    night_city_texture = nullptr;
    pattern_texture = nullptr;
}

void draw_backdrop(SDL_Renderer* renderer, int bezel, int bezel_fit, backdrop_rect_t picture, int out_w,
                   int out_h) {
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
    SDL_RenderClear(renderer);
    if (bezel == backdrop_black_bars) return;
    const float w = (float)out_w, h = (float)out_h;
    bool drawn = false;
    if (bezel == backdrop_night_city) drawn = draw_night_city(renderer, picture, w, h);
    else if (bezel == backdrop_custom_image) drawn = draw_custom(renderer, bezel_fit, w, h);
    if (!drawn && !draw_pattern(renderer, w, h)) return;
    draw_shadow_frame(renderer, picture);
}
