// Video output: the NES palette, the pixel filters, the game texture, presentation and screenshots.
#pragma once
#include <cstddef>
#include <cstdint>

struct SDL_Texture;

// 64 colours as 0xFF000000 | RGB, indexed by (colour index & 0x3F).
extern const uint32_t video_palette[64];

enum { filter_none = 0, filter_scale2x = 1, filter_scale3x = 2, filter_crt = 3, filter_sharp_bilinear = 4 };
enum { aspect_square = 0, aspect_tv = 1 };  // pixel shape: square, or 8:7 as a television drew them

// Size of the converted picture for a w x h source under `filter` (unknown filters act as None).
void video_output_size(int filter, int w, int h, int* out_w, int* out_h);

// Converts a w x h frame of colour indices through the palette and the filter into dst, whose rows
// are `dst_pitch` pixels apart and which holds at least the output size.
void video_convert(const uint8_t* src, int w, int h, int filter, uint32_t* dst, int dst_pitch);

// Where the 256 x 240 picture goes in an output of out_w x out_h pixels.
struct video_rect_t {
    float x, y, w, h;
};
// With aspect_tv each NES pixel is 8/7 as wide as it is high.
video_rect_t video_picture_rect(int out_w, int out_h, bool integer_scale, int aspect = aspect_square);

// Sharp bilinear: a w x h frame drawn into an ow x oh picture with every source pixel the same whole
// number of output pixels wide and high (the largest that fits), and the columns and rows left over
// spread evenly between them as blends of the two neighbours, so the picture is sharp and even at
// any size.
void video_convert_sharp(const uint8_t* src, int w, int h, uint32_t* dst, int dst_pitch, int ow, int oh);

// Converts and uploads a frame into the streaming game texture (re-created on size changes).
void upload_frame(const uint8_t* src, int w, int h);
// The game texture (null before the first upload).
SDL_Texture* video_game_texture();
// Destroys the game texture and forgets it; for when its renderer is about to go away.
void video_release_texture();
// Draws backdrop, game texture and menu without presenting; false when there is nothing to draw on.
bool video_draw();
// video_draw, then SDL_RenderPresent.
void present_frame();
// How many pictures were presented, and when the last two presents began (SDL_GetTicksNS).
struct video_presents_t {
    uint64_t count;
    uint64_t last_ns, previous_ns;
    uint64_t done_ns;  // when the last present returned (with VSync, the display's refresh)
};
extern video_presents_t video_presents;
// Drawn over the picture's corner by every present while not empty (a debug figure).
extern char video_overlay_text[64];
// Writes `frame` (256 x 240 colour indices; null: the current frame buffer), unfiltered, as a BMP;
// false (after "screenshot failed: " and the reason on standard error) when it could not.
bool save_screenshot(const char* path, char* why = nullptr, size_t why_size = 0, const uint8_t* frame = nullptr);
