// kill -9 of every other daemon, from the first of the run sequence.
#include "simulator/unit/ResetScenario.h"

namespace unitsim {
namespace {

INSTANTIATE_TEST_SUITE_P(EachOtherDaemon, UnitReset, ::testing::ValuesIn(resetVictims(0)),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace unitsim
