// Region timing: both read cart_state.region at the moment of the call.
#pragma once

double cpu_clock_hz();   // 1789773 NTSC, 1662607 PAL
double frame_rate_hz();  // 60.0988 NTSC, 50.007 PAL
