/*
 * Gives the CPU clock and frame rate for the cartridge's region; region 1 selects the PAL figures,
 * and any other value selects NTSC.
 */
#include "runtime/region.h"

#include "cart/cart.h"

// Any region value other than 1, not only 0, falls to the NTSC figures.
double cpu_clock_hz() { return cart_state.region == 1 ? 1662607.0 : 1789773.0; }
double frame_rate_hz() { return cart_state.region == 1 ? 50.007 : 60.0988; }
