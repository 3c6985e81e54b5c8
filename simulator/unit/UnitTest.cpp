#include <gtest/gtest.h>

#include "simulator/unit/Unit.h"

namespace {

TEST(Unit, StartsEveryDaemonAndStopsCleanly) {
    unitsim::Unit unit;
    ASSERT_TRUE(unit.start()) << unit.output();
    for (const auto& name : unitsim::daemons()) {
        EXPECT_GT(unit.daemonPid(name), 0) << name;
    }
    EXPECT_GE(unit.startUpMillis(), 0);
    EXPECT_EQ(unit.stop(), 0) << unit.output();
    EXPECT_NE(unit.output().find("System shutdown - clean up all processes completed"), std::string::npos)
        << unit.output();
}

}  // namespace
