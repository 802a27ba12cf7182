// Another program asking for our clipboard text and closing its window before the answer must not
// end this one: Xlib's default handler exits on the BadWindow error that answer brings.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include "frontend/x11_errors.h"
// Last: Xlib's macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xlib.h>

TEST(X11Errors, AClipboardRequestFromAWindowAlreadyGoneDoesNotEndTheProgram) {
    SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
    if (!SDL_InitSubSystem(SDL_INIT_VIDEO)) GTEST_SKIP() << "no X11 display: " << SDL_GetError();
    SDL_Window* window = SDL_CreateWindow("x11 errors", 64, 64, 0);
    ASSERT_TRUE(window) << SDL_GetError();
    frontend_guard_x11_errors();
    ASSERT_TRUE(SDL_SetClipboardText("owned here")) << SDL_GetError();
    Display* ours = (Display*)SDL_GetPointerProperty(SDL_GetWindowProperties(window),
                                                     SDL_PROP_WINDOW_X11_DISPLAY_POINTER, nullptr);
    ASSERT_TRUE(ours);

    for (int request = 0; request < 3; request++) {
        Display* other = XOpenDisplay(nullptr);
        ASSERT_TRUE(other);
        const Window requestor = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 1, 1, 0, 0, 0);
        XConvertSelection(other, XInternAtom(other, "CLIPBOARD", False), XInternAtom(other, "UTF8_STRING", False),
                          XInternAtom(other, "GLOAM_PASTE", False), requestor, CurrentTime);
        XDestroyWindow(other, requestor);
        XCloseDisplay(other);
        // The answer goes out while events are pumped; its error comes back at the next round trip.
        for (int pass = 0; pass < 20; pass++) {
            SDL_PumpEvents();
            XSync(ours, False);
            SDL_Delay(5);
        }
    }
    // Still here, and the clipboard still ours.
    char* text = SDL_GetClipboardText();
    EXPECT_STREQ(text, "owned here");
    SDL_free(text);
    SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}
