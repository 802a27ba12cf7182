#pragma once
#include <cstdint>

extern int64_t test_host_frames;  // frames the core has shown
extern void (*test_host_hook)();  // called from each frame, when set
