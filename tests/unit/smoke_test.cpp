/*
 * Checks that the CPU state struct stays exactly forty bytes.
 */
#include <gtest/gtest.h>

#include "runtime/machine.h"

TEST(Machine, StateIsFortyBytes) { EXPECT_EQ(sizeof(cpu_state_t), 40u); }
