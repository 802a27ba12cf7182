// Key presses that reach a program through the X server, as from a real keyboard.
#pragma once
#include <string>

#include <sys/types.h>

// Gives the keyboard focus to the top-level window of process `pid` on the display named by
// DISPLAY and presses and releases the key named `key_name` (an X keysym name such as "F5")
// there. False, with the reason in *why, when the process shows no window (yet) or the server
// lacks the test extension.
bool xtest_press_key(pid_t pid, const char* key_name, std::string* why);

// The same, but only pressing (down true) or only releasing the key.
bool xtest_set_key(pid_t pid, const char* key_name, bool down, std::string* why);

// While a test holds a key down for a while (hold true, until hold false), other test processes
// on the same display wait to send theirs: each key sent focuses its window, and the focus taken
// lets go of every key held in another.
void xtest_hold_keyboard(bool hold);
