// Backdrops: what is drawn around the game picture (built-in night city, generated pattern, the
// player's own image, black bars) and the soft shadow frame around the picture.
#pragma once
#include <cstddef>
#include <cstdint>

#include "ui/settings.h"  // backdrop_ kinds and fit_ values

struct SDL_Renderer;
struct SDL_Texture;
struct SDL_Window;

// The built-in artwork, "Gloamcrest Nights" (PNG bytes embedded by the build).
extern const unsigned char night_city_png[];
extern const size_t night_city_png_size;

// The program's icon (PNG bytes embedded by the build).
extern const unsigned char icon_png[];
extern const size_t icon_png_size;

// Gives the window the program's icon; false when it cannot be decoded or set.
bool backdrop_set_window_icon(SDL_Window* window);

struct backdrop_rect_t {
    float x, y, w, h;
};

// Clears the frame and paints the chosen backdrop around `picture`, in an output of out_w x out_h
// pixels. Called first on every presented frame.
void draw_backdrop(SDL_Renderer* renderer, int bezel, int bezel_fit, backdrop_rect_t picture, int out_w,
                   int out_h);

// Decodes PNG or JPEG bytes (recognised by content) into a texture; null when they cannot be.
SDL_Texture* texture_from_image_bytes(SDL_Renderer* renderer, const void* bytes, size_t length);

// A custom image is decoded only when its header gives at most this many pixels on a side (more
// than a screen shows; its pixels then take at most 256 MiB) and its file holds at most
// backdrop_file_limit bytes.
constexpr int backdrop_side_limit = 8192;
constexpr size_t backdrop_file_limit = 32u << 20;
enum { image_ok = 0, image_unknown = 1, image_too_large = 2 };
// Reads the size of PNG or JPEG bytes from their header alone, into *w and *h: image_ok, or
// image_too_large (with the size) when a side is above backdrop_side_limit, or image_unknown when
// the header is not one of an image the decoder reads.
int backdrop_check_image(const void* bytes, size_t length, int* w, int* h);
// Why the custom image last found was refused (too large, not a regular file), a sentence to show
// the player; empty when it loaded, when there is none, or when it simply does not decode.
extern char backdrop_custom_error[160];

// The first of bezel.png, bezel.jpg, bezel.jpeg that is a file in the data folder. The path goes
// to `path` (1200 bytes); false when there is none.
bool custom_backdrop_path(char* path, size_t size);
bool custom_backdrop_exists();
// The custom image as a texture, or null: none, unreadable or undecodable, or refused (a file that
// is not a regular one or larger than backdrop_file_limit, an image larger than
// backdrop_side_limit on a side) with a warning on standard error, a toast and
// backdrop_custom_error set.
SDL_Texture* load_custom_backdrop(SDL_Renderer* renderer);
// Forgets the custom image so the next draw with it reads the file again.
void release_custom_backdrop();
// Destroys every cached texture; needed before the renderer they belong to goes away.
void backdrop_release_textures();

// Placement of the night-city image of tw x th pixels: scaled to cover the window, 15 % larger,
// with column 69 in the middle of the bar left of the picture when the image reaches that far.
backdrop_rect_t backdrop_night_city_rect(float tw, float th, backdrop_rect_t picture, float out_w, float out_h);

// Placement of a custom image: either one rectangle covering the window (`tiled` false), or tiles
// of the window's height starting at `first` and repeating every first.w to the right edge.
struct backdrop_layout_t {
    bool tiled;
    backdrop_rect_t first;
};
backdrop_layout_t backdrop_custom_layout(float tw, float th, int bezel_fit, float out_w, float out_h);

// The 256 x 256 pattern tile, 0xFFRRGGBB per pixel, rows top to bottom.
void backdrop_pattern_tile(uint32_t* pixels);
