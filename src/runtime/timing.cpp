/*
 * The clock and frame rates follow from timing_is_pal, which tests cart_state.region.
 */
#include "runtime/timing.h"

#include "cart/cart.h"

bool timing_is_pal() { return cart_state.region == region_pal; }
double cpu_clock_hz() { return timing_is_pal() ? 1662607.0 : 1789773.0; }
double frame_rate_hz() { return timing_is_pal() ? 50.007 : 60.0988; }
