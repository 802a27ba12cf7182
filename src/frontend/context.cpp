#include "frontend/context.h"

#include <SDL3/SDL.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

frontend_context_t frontend_context;

namespace {

const char* const organisation = "gloamcrest-recomp";
const char* const application = "gloamcrest";

char* data_folder;           // SDL_malloc'd; null until it has been computed
bool data_folder_too_long;   // said once: the folder was refused for its length

// The folder SDL_GetPrefPath would give, without the folders it creates on the way: headless runs
// and runs that only read must leave no trace. On Linux and the BSDs SDL follows the XDG rules
// ($XDG_DATA_HOME, else $HOME/.local/share); elsewhere SDL is asked.
char* compute_data_folder() {
#if defined(SDL_PLATFORM_UNIX) && !defined(SDL_PLATFORM_APPLE) && !defined(SDL_PLATFORM_ANDROID) && \
    !defined(SDL_PLATFORM_EMSCRIPTEN) && !defined(SDL_PLATFORM_HAIKU) && !defined(SDL_PLATFORM_RISCOS)
    const char* base = SDL_getenv("XDG_DATA_HOME");
    const char* append = "/";
    if (!base || !*base) {  // an empty XDG_DATA_HOME counts as unset
        base = SDL_getenv("HOME");
        append = "/.local/share/";
        if (!base || !*base) return nullptr;
    }
    if (base[std::strlen(base) - 1] == '/') append++;
    char* path = nullptr;
    if (SDL_asprintf(&path, "%s%s%s/%s/", base, append, organisation, application) < 0) return nullptr;
    return path;
#else
    return SDL_GetPrefPath(organisation, application);
#endif
}

}  // namespace

const char* frontend_data_folder() {
    if (data_folder) return data_folder;
    char* path = compute_data_folder();
    if (!path) return nullptr;
    const size_t length = std::strlen(path);
    if (length + frontend_name_room > frontend_path_size) {
        if (!data_folder_too_long)
            std::fprintf(stderr, "warning: the data folder's path is too long (%zu bytes), so it is not used: %s\n",
                         length, path);
        data_folder_too_long = true;
        SDL_free(path);
        return nullptr;
    }
    data_folder = path;
    return data_folder;
}

bool frontend_data_path(const char* name, char* out, size_t size) {
    const char* folder = frontend_data_folder();
    if (!folder) return false;
    const int length = std::snprintf(out, size, "%s%s", folder, name);
    if (length >= 0 && (size_t)length < size) return true;
    std::fprintf(stderr, "warning: %s%s: the path is too long\n", folder, name);
    if (size) out[0] = 0;
    return false;
}

bool frontend_make_data_folder() {
    const char* folder = frontend_data_folder();
    if (!folder) {
        errno = ENOENT;
        return false;
    }
    char path[frontend_path_size];
    std::snprintf(path, sizeof path, "%s", folder);  // fits: checked when the folder was taken
    for (char* p = path + 1; *p; p++) {
        if (*p != '/') continue;
        *p = 0;
        if (mkdir(path, 0700) != 0 && errno != EEXIST) return false;
        *p = '/';
    }
    struct stat info;
    if (stat(path, &info) != 0) return false;
    if (!S_ISDIR(info.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

void frontend_forget_data_folder() {
    SDL_free(data_folder);
    data_folder = nullptr;
    data_folder_too_long = false;
}
