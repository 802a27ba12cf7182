#include "runtime/speed.h"

// A build with GLOAM_APU_REFERENCE steps the sound unit literally from the start.
#ifdef GLOAM_APU_REFERENCE
constexpr bool sound_batches_default = false;
#else
constexpr bool sound_batches_default = true;
#endif

speed_switches_t speed_switches = {true, true, sound_batches_default, true, true, true};
