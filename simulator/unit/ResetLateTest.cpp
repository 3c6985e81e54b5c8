// kill -9 of every other daemon, from the second of the run sequence; and a daemon that dies at
// every start, which ends the run instead.
#include <gtest/gtest.h>
#include <signal.h>

#include "simulator/unit/ResetScenario.h"
#include "simulator/unit/Unit.h"

namespace unitsim {
namespace {

INSTANTIATE_TEST_SUITE_P(EachOtherDaemon, UnitReset, ::testing::ValuesIn(resetVictims(1)),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// A daemon that dies at every start: the vehicle processor resets the unit three times, then the
// run ends with a message and status 4 instead of resetting it for ever.
TEST(UnitResetBound, FourthResetWithinFiveMinutesEndsTheRun) {
    Unit unit;
    ASSERT_TRUE(unit.start()) << unit.output();
    for (int reset = 1; reset <= 3; ++reset) {
        SCOPED_TRACE(reset);
        pid_t pid = unit.daemonPid("lumidor");
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        ASSERT_TRUE(unit.waitForRestart()) << unit.output();
    }
    const std::string out = unit.output();
    EXPECT_NE(out.find("(reset 3 of at most 3 in 5 minutes)"), std::string::npos) << out;
    pid_t pid = unit.daemonPid("lumidor");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_EQ(unit.waitExit(), 4) << unit.output();
    EXPECT_NE(unit.output().find("unit: 4 resets within 5 minutes"), std::string::npos) << unit.output();
}

}  // namespace
}  // namespace unitsim
