// The core's frame callback for unit tests: counts frames and runs an optional per-test hook.
#include "test_host.h"

int64_t test_host_frames;
void (*test_host_hook)();

void host_frame() {
    test_host_frames++;
    if (test_host_hook) test_host_hook();
}
