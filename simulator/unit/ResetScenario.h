// A daemon killed outright, and the unit reset because of it. The scenario runs in two programs,
// each for half of the daemons, so that the halves run side by side.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace unitsim {

class UnitReset : public ::testing::TestWithParam<std::string> {};

// Every other daemon of the run sequence, from the first (half 0) or the second (half 1).
std::vector<std::string> resetVictims(int half);

}  // namespace unitsim
