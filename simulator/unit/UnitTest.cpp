#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "simulator/unit/Unit.h"

namespace {

// Lines of the unit's output that report an error, or a file the board brings as missing.
std::string errorLines(const std::string& output) {
    std::istringstream in(output);
    std::string line, errors;
    while (std::getline(in, line)) {
        for (const char* complaint : {"ERROR", "WLAN parameters not found"}) {
            if (line.find(complaint) != std::string::npos) {
                errors += line + "\n";
                break;
            }
        }
    }
    return errors;
}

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
    // marlend brought its controller up over the port (reset, speed, patch, reset, speed, address
    // from the board's settings file, PCM) before its kit reset it there.
    const std::string brcmsim = unitsim::Unit::simLog("brcmsim");
    EXPECT_NE(brcmsim.find("brcmsim: commands: 0c03 fc18 fc2e fc4c fc4e 0c03 fc18 fc01 1009 fc1c fc1e 0c03"),
              std::string::npos)
        << brcmsim;
    EXPECT_NE(brcmsim.find("brcmsim: address 00:1a:7d:da:71:0b"), std::string::npos) << brcmsim;
}

TEST(Unit, NormalStartLogsNoError) {
    unitsim::Unit unit;
    ASSERT_TRUE(unit.start()) << unit.output();
    // The last daemon's activation comes after every database and settings file has been read.
    EXPECT_EQ(errorLines(unit.output()), "");
    EXPECT_EQ(unit.stop(), 0) << unit.output();
}

}  // namespace
