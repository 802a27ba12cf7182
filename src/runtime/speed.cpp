/*
 * Defines the six speed switches, all on at start.
 */
#include "runtime/speed.h"

speed_switches_t speed_switches = {true, true, true, true, true, true};
