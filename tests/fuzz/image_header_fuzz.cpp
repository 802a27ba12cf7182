// Feeds arbitrary bytes to the custom backdrop's header check. It must never read outside the
// bytes, must give a size within the limit whenever it lets an image through, and must agree with
// the decoder: an image it passes decodes, if at all, to exactly the size it read, so that no file
// gets past it to be decoded larger.
#include <cstdint>
#include <cstdlib>

#include <stb_image.h>

#include "ui/backdrop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int w = -1, h = -1;
    const int verdict = backdrop_check_image(data, size, &w, &h);
    if (verdict == image_unknown) {
        if (w != 0 || h != 0) abort();
    } else if (verdict == image_ok) {
        if (w < 1 || h < 1 || w > backdrop_side_limit || h > backdrop_side_limit) abort();
    } else if (verdict == image_too_large) {
        if (w <= backdrop_side_limit && h <= backdrop_side_limit) abort();
    } else {
        abort();
    }
    // Decoding is bounded by what the header said; only small claims are decoded here, to keep
    // the runs fast.
    if (verdict != image_unknown && (int64_t)w * h <= 1 << 20) {
        int dw, dh, channels;
        if (stbi_uc* pixels = stbi_load_from_memory(data, (int)size, &dw, &dh, &channels, 4)) {
            if (dw != w || dh != h) abort();
            stbi_image_free(pixels);
        }
    }
    return 0;
}
