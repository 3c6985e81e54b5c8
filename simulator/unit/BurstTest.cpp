// A burst of head-unit commands at a running unit: what the services behind cannot take is
// refused, the next command is answered and every daemon runs on.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "simulator/unit/HeadUnit.h"
#include "simulator/unit/Unit.h"

namespace {

TEST(UnitBurst, DeviceListRequestsInOneWriteAreAnsweredOrRefusedAndNoDaemonEnds) {
    unitsim::Unit unit;
    ASSERT_TRUE(unit.start()) << unit.output();
    std::map<std::string, pid_t> pids;
    for (const auto& name : unitsim::daemons()) {
        pids[name] = unit.daemonPid(name);
    }
    unitsim::HeadUnit hu;
    ASSERT_TRUE(hu.identify()) << unit.output();

    constexpr int kBurst = 12;
    std::string burst;
    for (int i = 0; i < kBurst; ++i) {
        burst += "AT+RDLR\r";
    }
    const auto answers = hu.rdp(burst, kBurst);
    ASSERT_TRUE(answers) << unit.output();
    int lists = 0;
    int refused = 0;
    for (const auto& line : *answers) {
        lists += line == "OK" ? 1 : 0;
        refused += line == "+RERR:50" ? 1 : 0;
    }
    EXPECT_EQ(lists + refused, kBurst) << unit.output();
    EXPECT_GT(lists, 0);

    EXPECT_EQ(hu.rdp("AT\r", 1), std::optional<std::vector<std::string>>({"OK"})) << unit.output();
    for (const auto& [name, pid] : pids) {
        EXPECT_EQ(unit.daemonPid(name), pid) << name;
    }
    EXPECT_EQ(unit.output().find("Process ended"), std::string::npos) << unit.output();
    EXPECT_EQ(unit.stop(), 0) << unit.output();
}

}  // namespace
