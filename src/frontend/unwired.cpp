/*
 * Clears the whole render target to opaque black and ignores every other argument.
 */
#include "frontend/unwired.h"

#include <SDL3/SDL.h>

void host_draw_backdrop(SDL_Renderer* renderer, int, int, float, float, float, float, int, int) {
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
    SDL_RenderClear(renderer);
}
