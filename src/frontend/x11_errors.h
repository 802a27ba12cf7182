// X11 protocol errors that must not end the program.
#pragma once

// With SDL's X11 video driver in use: a BadWindow error from answering another program's clipboard
// request (the requestor destroyed its window before the answer came) is ignored instead of ending
// the program, as Xlib's default handler does. Every other error goes to the handler that was there
// before. Harmless to call again, and without X11.
void frontend_guard_x11_errors();
