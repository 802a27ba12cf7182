/*
 * Turns the PPU's 256 x 240 colour indices into 32-bit XRGB pixels through a fixed 64-colour
 * palette and one of several filters, then uploads them into a streaming SDL texture that is
 * rebuilt whenever the output size changes. video_draw places that texture in a picture rectangle
 * over the backdrop and under the menu, and present_frame presents it and records timings in
 * video_presents. Sharp bilinear fills two shared axis tables on each conversion before its pixel
 * loop reads them. Screenshots skip the filters and write the unfiltered frame as a BMP built in
 * memory first.
 */
#include "frontend/video.h"

#include <SDL3/SDL.h>

#include <cstring>

#include <array>
#include <cstdio>

#include "frontend/context.h"
#include "ppu/ppu.h"
#include "runtime/file_io.h"
#include "ui/backdrop.h"
#include "ui/menu.h"
#include "ui/settings.h"

// Pastes the six hex digits into one literal with opaque alpha, so RGB(626262) becomes 0xFF000000u
// | 0x626262u.
#define RGB(v) (0xFF000000u | 0x##v##u)
const uint32_t video_palette[64] = {
    RGB(626262), RGB(001FB2), RGB(2404C8), RGB(5200B2), RGB(730076), RGB(800024), RGB(730B00), RGB(522800),
    RGB(244400), RGB(005700), RGB(005C00), RGB(005324), RGB(003C76), RGB(000000), RGB(000000), RGB(000000),
    RGB(ABABAB), RGB(0D57FF), RGB(4B30FF), RGB(8A13FF), RGB(BC08D6), RGB(D21269), RGB(C72E00), RGB(9D5400),
    RGB(607B00), RGB(209800), RGB(00A300), RGB(009942), RGB(007DB4), RGB(000000), RGB(000000), RGB(000000),
    RGB(FFFFFF), RGB(53AEFF), RGB(9085FF), RGB(D365FF), RGB(FF57FF), RGB(FF5DCF), RGB(FF7757), RGB(FA9E00),
    RGB(BDC700), RGB(7AE700), RGB(43F611), RGB(26EF7E), RGB(2CD5F6), RGB(4E4E4E), RGB(000000), RGB(000000),
    RGB(FFFFFF), RGB(B6E1FF), RGB(CED1FF), RGB(E9C3FF), RGB(FFBCFF), RGB(FFBDF4), RGB(FFC6C3), RGB(FFD59A),
    RGB(E9E681), RGB(CEF481), RGB(B6FB9A), RGB(A9FAC3), RGB(A9F0F4), RGB(B8B8B8), RGB(000000), RGB(000000),
};
#undef RGB

namespace {

// Three times 256 x 240, so each source row becomes three output rows, one of each brightness
// kind.
constexpr int crt_width = 768;
constexpr int crt_height = 720;

// The palette once per CRT row kind: full, about 90 % and about 43 % brightness.
struct crt_palettes_t {
    uint32_t rows[3][64];
};

crt_palettes_t make_crt_palettes() {
    // Factors are out of 256: 256 keeps a channel as it is, 230 scales 0xFF to 255 * 230 / 256 =
    // 229, and 110 scales it to 109.
    static constexpr uint32_t factors[3] = {256, 230, 110};
    crt_palettes_t p{};
    for (int k = 0; k < 3; k++)
        for (int i = 0; i < 64; i++) {
            uint32_t c = video_palette[i];
            uint32_t r = ((c >> 16) & 0xFF) * factors[k] / 256;
            uint32_t g = ((c >> 8) & 0xFF) * factors[k] / 256;
            uint32_t b = (c & 0xFF) * factors[k] / 256;
            // No factor exceeds 256, so each channel stays at or below 0xFF and the shifted
            // channels never overlap.
            p.rows[k][i] = 0xFF000000u | r << 16 | g << 8 | b;
        }
    return p;
}

// Built once, at static initialisation, from the palette defined above in this file.
const crt_palettes_t crt_palettes = make_crt_palettes();

// Only the low six bits are used, so any byte lands inside the 64 entries.
inline uint32_t colour(uint8_t index) { return video_palette[index & 0x3F]; }

void convert_none(const uint8_t* src, int w, int h, uint32_t* dst, int pitch) {
    for (int y = 0; y < h; y++, src += w, dst += pitch)
        for (int x = 0; x < w; x++) dst[x] = colour(src[x]);
}

// Each source pixel becomes a 2 x 2 block. A corner takes the colour of the two neighbours on its
// side when they agree, but only when top differs from bottom and left from right. Diagonal edges
// are smoothed, while flat areas and straight lines stay as they are. Neighbours past the border
// repeat the border pixel.
void convert_scale2x(const uint8_t* src, int w, int h, uint32_t* dst, int pitch) {
    for (int y = 0; y < h; y++) {
        const uint8_t* up = src + (y > 0 ? y - 1 : 0) * w;
        const uint8_t* mid = src + y * w;
        const uint8_t* down = src + (y < h - 1 ? y + 1 : h - 1) * w;
        uint32_t* o0 = dst + 2 * y * pitch;
        uint32_t* o1 = o0 + pitch;
        for (int x = 0; x < w; x++) {
            int xl = x > 0 ? x - 1 : 0, xr = x < w - 1 ? x + 1 : w - 1;
            uint8_t b = up[x], d = mid[xl], e = mid[x], f = mid[xr], hh = down[x];
            uint8_t e0 = e, e1 = e, e2 = e, e3 = e;
            if (b != hh && d != f) {
                if (d == b) e0 = d;
                if (b == f) e1 = f;
                if (d == hh) e2 = d;
                if (hh == f) e3 = f;
            }
            o0[2 * x] = colour(e0);
            o0[2 * x + 1] = colour(e1);
            o1[2 * x] = colour(e2);
            o1[2 * x + 1] = colour(e3);
        }
    }
}

// Each source pixel becomes a 3 x 3 block with the same edge test as scale2x. Corners copy an
// agreeing neighbour pair. An edge cell also needs the centre to differ from the far corner of the
// other pair, and the centre cell is always the source pixel.
void convert_scale3x(const uint8_t* src, int w, int h, uint32_t* dst, int pitch) {
    for (int y = 0; y < h; y++) {
        const uint8_t* up = src + (y > 0 ? y - 1 : 0) * w;
        const uint8_t* mid = src + y * w;
        const uint8_t* down = src + (y < h - 1 ? y + 1 : h - 1) * w;
        uint32_t* o0 = dst + 3 * y * pitch;
        uint32_t* o1 = o0 + pitch;
        uint32_t* o2 = o1 + pitch;
        for (int x = 0; x < w; x++) {
            int xl = x > 0 ? x - 1 : 0, xr = x < w - 1 ? x + 1 : w - 1;
            uint8_t a = up[xl], b = up[x], c = up[xr];
            uint8_t d = mid[xl], e = mid[x], f = mid[xr];
            uint8_t g = down[xl], hh = down[x], i = down[xr];
            uint8_t e0 = e, e1 = e, e2 = e, e3 = e, e5 = e, e6 = e, e7 = e, e8 = e;
            if (b != hh && d != f) {
                if (d == b) e0 = d;
                if ((d == b && e != c) || (b == f && e != a)) e1 = b;
                if (b == f) e2 = f;
                if ((d == b && e != g) || (d == hh && e != a)) e3 = d;
                if ((b == f && e != i) || (hh == f && e != c)) e5 = f;
                if (d == hh) e6 = d;
                if ((d == hh && e != i) || (hh == f && e != g)) e7 = hh;
                if (hh == f) e8 = f;
            }
            int ox = 3 * x;
            o0[ox] = colour(e0);
            o0[ox + 1] = colour(e1);
            o0[ox + 2] = colour(e2);
            o1[ox] = colour(e3);
            o1[ox + 1] = colour(e);
            o1[ox + 2] = colour(e5);
            o2[ox] = colour(e6);
            o2[ox + 1] = colour(e7);
            o2[ox + 2] = colour(e8);
        }
    }
}

// Nearest sampling of a w x h frame into an ow x oh picture.
void convert_resample(const uint8_t* src, int w, int h, uint32_t* dst, int pitch, int ow, int oh) {
    // Output row y reads source row y * h / oh. With a 480-row source drawn 720 high, rows 0 and 1
    // both read source row 0, and row 2 reads source row 1.
    for (int y = 0; y < oh; y++, dst += pitch) {
        const uint8_t* row = src + (y * h / oh) * w;
        for (int x = 0; x < ow; x++) dst[x] = colour(row[x * w / ow]);
    }
}

// The in-between frame of frame interpolation is already at twice the NES resolution, with
// objects placed on half pixels: the edge filters would read its half-pixel steps as pixel-art
// edges and hatch them, and their output would then be shrunk. It keeps the real frames' size.
bool is_in_between(int filter, int w, int h) {
    // The frame is recognised by its size alone: a 512 x 480 source under scale2x or scale3x.
    // Every other filter treats it as an ordinary frame.
    return (filter == filter_scale2x || filter == filter_scale3x) && w == 512 && h == 480;
}

// Columns are computed once per call. Row y uses brightness kind y % 3, and with a 240-row source
// y * 240 / 720 equals y / 3, so each source row gives one full, one dimmer and one darkest output
// row.
void convert_crt(const uint8_t* src, int w, int h, uint32_t* dst, int pitch) {
    int source_x[crt_width];
    for (int x = 0; x < crt_width; x++) source_x[x] = x * w / crt_width;
    for (int y = 0; y < crt_height; y++, dst += pitch) {
        const uint8_t* row = src + (y * h / crt_height) * w;
        const uint32_t* palette = crt_palettes.rows[y % 3];
        for (int x = 0; x < crt_width; x++) dst[x] = palette[row[source_x[x]] & 0x3F];
    }
}

// The size the texture was created with, which upload_frame compares against to decide whether to
// rebuild it.
SDL_Texture* game_texture;
int game_texture_w, game_texture_h;

// A file-scope buffer keeps the 240 KB off the stack. The screenshot surface wraps it rather than
// owning it.
uint32_t screenshot_pixels[256 * 240];

}  // namespace

void video_output_size(int filter, int w, int h, int* out_w, int* out_h) {
    // The size is fixed by the filter, not by w and h: under scale3x a 512 x 480 frame gives 768 x
    // 720.
    if (is_in_between(filter, w, h)) {
        const int n = filter == filter_scale2x ? 2 : 3;
        *out_w = 256 * n, *out_h = 240 * n;
        return;
    }
    switch (filter) {
    case filter_scale2x: *out_w = 2 * w, *out_h = 2 * h; break;
    case filter_scale3x: *out_w = 3 * w, *out_h = 3 * h; break;
    case filter_crt: *out_w = crt_width, *out_h = crt_height; break;
    default: *out_w = w, *out_h = h; break;
    }
}

void video_convert(const uint8_t* src, int w, int h, int filter, uint32_t* dst, int dst_pitch) {
    // An empty or negative size writes nothing to dst.
    if (w <= 0 || h <= 0) return;
    if (is_in_between(filter, w, h)) {
        int ow, oh;
        video_output_size(filter, w, h, &ow, &oh);
        convert_resample(src, w, h, dst, dst_pitch, ow, oh);
        return;
    }
    switch (filter) {
    case filter_scale2x: convert_scale2x(src, w, h, dst, dst_pitch); break;
    case filter_scale3x: convert_scale3x(src, w, h, dst, dst_pitch); break;
    case filter_crt: convert_crt(src, w, h, dst, dst_pitch); break;
    default: convert_none(src, w, h, dst, dst_pitch); break;
    }
}

// The scale s is the largest that fits both axes. In a 1920 x 1080 output with square pixels, s =
// min(7.5, 4.5) = 4.5. Integer scaling floors it to 4, giving 1024 x 960 at (448, 60). Scales
// below 1 are not floored, so a small window still shrinks the picture.
video_rect_t video_picture_rect(int out_w, int out_h, bool integer_scale, int aspect) {
    const float wide = aspect == aspect_tv ? 8.0f / 7.0f : 1.0f;
    float s = SDL_min(out_w / (256 * wide), out_h / 240.0f);
    if (integer_scale && s >= 1) s = SDL_floorf(s);
    const float w = 256 * s * wide;
    return {(out_w - w) * 0.5f, (out_h - 240 * s) * 0.5f, w, 240 * s};
}

namespace {

// For each of n output positions along one axis of a source of m pixels: the source pixel, and
// whether the position blends it with the next one.
struct sharp_axis_t {
    // This fixed capacity is why video_convert_sharp rejects outputs over 4096 and upload_frame
    // clamps to that size.
    int source[4096];
    bool blend[4096];
};

// Every source pixel gets `whole` plain positions, and `extra` blend positions are spread among
// them. For m = 240 and n = 1080, whole = 4 and extra = 120; the step test fires after every odd
// p, giving 4 * 240 + 120 = 1080.
void sharp_axis(int m, int n, sharp_axis_t* axis) {
    const int whole = n / m;
    if (whole == 0) {  // smaller than the source: plain nearest sampling
        for (int i = 0; i < n; i++) axis->source[i] = i * m / n, axis->blend[i] = false;
        return;
    }
    const int extra = n - whole * m;  // positions left over, one between some neighbours
    int at = 0;
    for (int p = 0; p < m && at < n; p++) {
        for (int k = 0; k < whole && at < n; k++, at++) axis->source[at] = p, axis->blend[at] = false;
        // Evenly spread: after pixel p when the count of extras reached so far steps up.
        if ((int64_t)(p + 1) * extra / m > (int64_t)p * extra / m && at < n) {
            axis->source[at] = p;
            // The last source pixel has no right-hand neighbour, so its extra position repeats it
            // instead of blending.
            axis->blend[at] = p + 1 < m;
            at++;
        }
    }
    for (; at < n; at++) axis->source[at] = m - 1, axis->blend[at] = false;
}

inline uint32_t average(uint32_t a, uint32_t b) {
    // Clearing each channel's low bit before halving stops carries crossing into the next channel,
    // and the final term adds back the lost half when both low bits are set. For 0x03 and 0x01
    // this gives 1 + 0 + 1 = 2.
    return 0xFF000000u | (((a & 0xFEFEFEu) >> 1) + ((b & 0xFEFEFEu) >> 1) + (a & b & 0x010101u));
}

// Rebuilt by each video_convert_sharp call before its pixel loop reads them.
sharp_axis_t sharp_columns, sharp_rows;

}  // namespace

void video_convert_sharp(const uint8_t* src, int w, int h, uint32_t* dst, int dst_pitch, int ow, int oh) {
    // Outside these bounds nothing is drawn and dst is left as it was.
    if (w <= 0 || h <= 0 || ow <= 0 || oh <= 0 || ow > 4096 || oh > 4096) return;
    sharp_axis(w, ow, &sharp_columns);
    sharp_axis(h, oh, &sharp_rows);
    for (int y = 0; y < oh; y++, dst += dst_pitch) {
        const uint8_t* row = src + sharp_rows.source[y] * w;
        // A blend is only set where a next source row exists, so row + w stays inside the frame.
        const uint8_t* next = sharp_rows.blend[y] ? row + w : row;
        for (int x = 0; x < ow; x++) {
            const int sx = sharp_columns.source[x];
            uint32_t c = colour(row[sx]);
            // The row pair is averaged first and the column pair after, so a position blended both
            // ways mixes four source pixels.
            if (next != row) c = average(c, colour(next[sx]));
            if (sharp_columns.blend[x]) {
                uint32_t d = colour(row[sx + 1]);
                if (next != row) d = average(d, colour(next[sx + 1]));
                c = average(c, d);
            }
            dst[x] = c;
        }
    }
}

namespace {

// The picture's place in whole output pixels (sharp bilinear draws it pixel for pixel).
bool sharp_picture(SDL_FRect* rect) {
    // Returns false without a renderer or an output size, and callers then keep their unrounded
    // picture.
    int out_w, out_h;
    if (!frontend_context.renderer || !SDL_GetCurrentRenderOutputSize(frontend_context.renderer, &out_w, &out_h))
        return false;
    const video_rect_t r = video_picture_rect(out_w, out_h, settings.integer_scale, settings.aspect);
    // Sizes are rounded and the centre is floored to whole output pixels, so the texture, made
    // exactly this size, maps one to one onto the screen.
    rect->w = SDL_max(1.0f, SDL_roundf(r.w)), rect->h = SDL_max(1.0f, SDL_roundf(r.h));
    rect->x = SDL_floorf((out_w - rect->w) * 0.5f), rect->y = SDL_floorf((out_h - rect->h) * 0.5f);
    return true;
}

}  // namespace

void upload_frame(const uint8_t* src, int w, int h) {
    int filter = settings.filter;
    int tw, th;
    SDL_FRect sharp;
    // Under sharp bilinear the texture is the on-screen picture's size, capped at the axis tables'
    // limit. Without a picture rectangle it falls back to the source size, unfiltered.
    if (filter == filter_sharp_bilinear && sharp_picture(&sharp))
        tw = SDL_min((int)sharp.w, 4096), th = SDL_min((int)sharp.h, 4096);
    else
        video_output_size(filter == filter_sharp_bilinear ? filter_none : filter, w, h, &tw, &th);
    // A size change, from switching filters or resizing the window, needs a new texture.
    if (game_texture && (game_texture_w != tw || game_texture_h != th)) {
        SDL_DestroyTexture(game_texture);
        game_texture = nullptr;
    }
    if (!game_texture) {
        game_texture = SDL_CreateTexture(frontend_context.renderer, SDL_PIXELFORMAT_XRGB8888,
                                         SDL_TEXTUREACCESS_STREAMING, tw, th);
        game_texture_w = tw, game_texture_h = th;
    }
    // If creation failed, this frame is dropped; game_texture stays null, so the next call tries
    // again.
    if (!game_texture) return;
    // CRT output is stretched to the picture smoothly, while the other filters keep hard pixel
    // edges when scaled.
    SDL_SetTextureScaleMode(game_texture,
                            filter == filter_crt ? SDL_SCALEMODE_LINEAR : SDL_SCALEMODE_NEAREST);
    void* pixels;
    int pitch;
    if (!SDL_LockTexture(game_texture, nullptr, &pixels, &pitch)) return;
    if (filter == filter_sharp_bilinear)
        video_convert_sharp(src, w, h, static_cast<uint32_t*>(pixels), pitch / 4, tw, th);
    else
        video_convert(src, w, h, filter, static_cast<uint32_t*>(pixels), pitch / 4);
    SDL_UnlockTexture(game_texture);
}

SDL_Texture* video_game_texture() { return game_texture; }

void video_release_texture() {
    if (game_texture) SDL_DestroyTexture(game_texture);
    game_texture = nullptr;
}

// A debug figure in the picture's top left corner, in SDL's built-in 8 x 8 font on a dark strip.
static void draw_overlay_text(SDL_Renderer* renderer) {
    if (!video_overlay_text[0]) return;
    // Each character is 8 pixels wide, with a 2-pixel margin on both sides, so "60" needs a
    // 20-pixel strip.
    const float w = 8.0f * (float)strlen(video_overlay_text) + 4.0f;
    const SDL_FRect strip = {0, 0, w, 12};
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
    SDL_RenderFillRect(renderer, &strip);
    SDL_SetRenderDrawColor(renderer, 255, 255, 160, 255);
    SDL_RenderDebugText(renderer, 2, 2, video_overlay_text);
}

bool video_draw() {
    SDL_Renderer* renderer = frontend_context.renderer;
    int out_w, out_h;
    if (!renderer || !SDL_GetCurrentRenderOutputSize(renderer, &out_w, &out_h)) return false;
    const settings_t& s = settings;
    video_rect_t r = video_picture_rect(out_w, out_h, s.integer_scale, s.aspect);
    SDL_FRect picture = {r.x, r.y, r.w, r.h};
    // The rectangle is replaced by the rounded one, so the sharp texture is drawn at its own size.
    // If that fails, the unrounded rectangle stays.
    if (s.filter == filter_sharp_bilinear) sharp_picture(&picture);
    draw_backdrop(renderer, s.bezel, s.bezel_fit, {picture.x, picture.y, picture.w, picture.h}, out_w, out_h);
    // Draw order sets stacking: backdrop, then game, then overlay text, with the menu last and on
    // top.
    if (game_texture) SDL_RenderTexture(renderer, game_texture, nullptr, &picture);
    draw_overlay_text(renderer);
    menu_draw();
    return true;
}

video_presents_t video_presents;
char video_overlay_text[64];

void present_frame() {
    // Taken before drawing, so last_ns marks when this present began, including the drawing.
    // done_ns is taken after SDL_RenderPresent returns.
    const uint64_t now = SDL_GetTicksNS();
    // Nothing is counted or timed when there was nothing to draw on.
    if (!video_draw()) return;
    SDL_RenderPresent(frontend_context.renderer);
    video_presents.count++;
    video_presents.previous_ns = video_presents.last_ns;
    video_presents.last_ns = now;
    video_presents.done_ns = SDL_GetTicksNS();
}

bool save_screenshot(const char* path, char* why, size_t why_size, const uint8_t* frame) {
    if (!frame) frame = ppu_frame_buffer();
    for (int i = 0; i < 256 * 240; i++) screenshot_pixels[i] = colour(frame[i]);
    SDL_Surface* surface =
        SDL_CreateSurfaceFrom(256, 240, SDL_PIXELFORMAT_XRGB8888, screenshot_pixels, 256 * 4);
    // The picture is made in memory and replaces the file only once it is all written, so a failed
    // write never cuts an older screenshot of the same name.
    const char* error = nullptr;
    bool ok = false;
    // A memory stream is opened only when the surface exists. Otherwise the else branch is
    // skipped, and error is read from SDL.
    SDL_IOStream* memory = surface ? SDL_IOFromDynamicMem() : nullptr;
    if (!memory || !SDL_SaveBMP_IO(surface, memory, false)) {
        error = SDL_GetError();
    } else {
        const void* bytes = SDL_GetPointerProperty(SDL_GetIOProperties(memory),
                                                   SDL_PROP_IOSTREAM_DYNAMIC_MEMORY_POINTER, nullptr);
        const Sint64 size = SDL_GetIOSize(memory);
        // The file is touched only with a non-empty, complete BMP in hand.
        ok = bytes && size > 0 && file_replace_with(path, bytes, (size_t)size, &error);
        if (!ok && !error) error = SDL_GetError();
    }
    if (!ok) {
        std::fprintf(stderr, "screenshot failed: %s\n", error);
        // The caller gets the reason as text, or an empty string when none is known.
        if (why && why_size) std::snprintf(why, why_size, "%s", error ? error : "");
    }
    // Both objects are released on every path. SDL_SaveBMP_IO was told not to close the stream, so
    // it is closed here.
    if (memory) SDL_CloseIO(memory);
    if (surface) SDL_DestroySurface(surface);
    return ok;
}
