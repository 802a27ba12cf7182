#include "frontend/context.h"

#include <SDL3/SDL.h>

#include <cstdio>

frontend_context_t frontend_context;

namespace {

char data_folder[1024];  // empty until SDL has given the folder

}  // namespace

const char* frontend_data_folder() {
    if (data_folder[0]) return data_folder;
    char* path = SDL_GetPrefPath("gloamcrest-recomp", "gloamcrest");
    if (!path) return nullptr;
    snprintf(data_folder, sizeof data_folder, "%s", path);
    SDL_free(path);
    return data_folder[0] ? data_folder : nullptr;
}

void frontend_forget_data_folder() { data_folder[0] = 0; }
