// Kept apart from the tests: Xlib's headers define macros (Bool, None, Status) that clash with
// other libraries' names.
#include "xtest_keys.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <string>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

// A window can vanish between finding and focusing it; that is an answer, not a reason to exit.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

// Other tests may show windows on the same display at the same time: the window must be the
// process's own (SDL names its process in _NET_WM_PID).
Window find_shown_window(Display* display, pid_t pid) {
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
    if (pid_atom == 0) return 0;
    Window root, parent, *children = nullptr, found = 0;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && !found; i++) {
        Atom type;
        int format;
        unsigned long items, left;
        unsigned char* value = nullptr;
        XWindowAttributes attributes;
        if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                               &items, &left, &value) == Success &&
            value && items == 1 && format == 32 && *(const unsigned long*)value == (unsigned long)pid &&
            XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable)
            found = children[i];
        if (value) XFree(value);
    }
    if (children) XFree(children);
    return found;
}

}  // namespace

namespace {

// One lock file per display: held shared for each key sent, exclusively by a test that keeps a
// key down for a while.
int held_lock = -1;

int open_lock() {
    std::string name = "/tmp/gloam-xtest-keys";
    for (const char* d = std::getenv("DISPLAY"); d && *d; d++) name += (*d >= '0' && *d <= '9') ? *d : '-';
    return open((name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
}

// Focuses the process's window and sends the key events `downs` (true: press, false: release).
bool send_key(pid_t pid, const char* key_name, std::initializer_list<bool> downs, std::string* why) {
    const int lock = held_lock < 0 ? open_lock() : -1;
    if (lock >= 0) flock(lock, LOCK_SH);
    struct unlock_t {
        int fd;
        ~unlock_t() {
            if (fd >= 0) close(fd);
        }
    } unlock{lock};
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        *why = "cannot open the X display";
        return false;
    }
    XSetErrorHandler(ignore_errors);
    int event_base, error_base, major, minor;
    bool pressed = false;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
        *why = "the X server has no XTEST extension";
    } else if (Window window = find_shown_window(display, pid); !window) {
        *why = "the process shows no window";
    } else {
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        KeyCode key = XKeysymToKeycode(display, XStringToKeysym(key_name));
        for (bool down : downs) XTestFakeKeyEvent(display, key, down ? True : False, CurrentTime);
        XSync(display, False);
        pressed = true;
    }
    XCloseDisplay(display);
    return pressed;
}

}  // namespace

bool xtest_press_key(pid_t pid, const char* key_name, std::string* why) {
    return send_key(pid, key_name, {true, false}, why);
}

bool xtest_set_key(pid_t pid, const char* key_name, bool down, std::string* why) {
    return send_key(pid, key_name, {down}, why);
}

void xtest_hold_keyboard(bool hold) {
    if (hold && held_lock < 0) {
        held_lock = open_lock();
        if (held_lock >= 0) flock(held_lock, LOCK_EX);
    } else if (!hold && held_lock >= 0) {
        close(held_lock);
        held_lock = -1;
    }
}
