#include "frontend/x11_errors.h"

#include <SDL3/SDL.h>

#include <cstring>

#if __has_include(<X11/Xlib.h>) && __has_include(<dlfcn.h>)
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <dlfcn.h>

namespace {

XErrorHandler previous_handler;

// The clipboard's owner answers a request by writing the data into a property of the requestor's
// window and telling it so; both fail with BadWindow when that window is already gone.
int answer_errors(Display* display, XErrorEvent* error) {
    if (error->error_code == BadWindow &&
        (error->request_code == X_ChangeProperty || error->request_code == X_SendEvent))
        return 0;
    return previous_handler ? previous_handler(display, error) : 0;
}

}  // namespace

void frontend_guard_x11_errors() {
    const char* driver = SDL_GetCurrentVideoDriver();
    if (!driver || std::strcmp(driver, "x11") != 0) return;
    // The library SDL loaded: the handler is one per process, so it serves SDL's connection too.
    void* xlib = dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (!xlib) return;
    auto set_handler = (XErrorHandler(*)(XErrorHandler))dlsym(xlib, "XSetErrorHandler");
    if (set_handler) {
        // SDL puts its own handler back when its video starts again: then this one is set again.
        const XErrorHandler before = set_handler(answer_errors);
        if (before != answer_errors) previous_handler = before;
    }
    dlclose(xlib);
}
#else
void frontend_guard_x11_errors() {}
#endif
