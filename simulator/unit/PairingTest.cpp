// Paired devices survive a restart: the phone paired through the head unit is still in dovrel's
// device database when the unit starts again, and connecting it needs no new pairing.
#include <gtest/gtest.h>

#include <string>

#include "simulator/unit/HeadUnit.h"
#include "simulator/unit/StoreCheck.h"
#include "simulator/unit/Unit.h"

namespace {

using unitsim::HeadUnit;
using unitsim::Unit;

const char* const kOnePairedDevice =
    "dovrel>\t DeviceDatabase::ddbOpen\\(\\) \\[[A-Z_]+\\] addr\\[[^]]*\\], devices\\[1\\]";

TEST(UnitPairing, PhonePairedThroughTheHeadUnitIsStillPairedAfterARestart) {
    {
        Unit unit;
        HeadUnit hu;
        ASSERT_EQ(unitsim::startWithTelephone(unit, hu, HeadUnit::kPhone), "") << unit.output();
        EXPECT_EQ(unit.stop(), 0) << unit.output();
        // A first start without databases is no failure.
        EXPECT_EQ(unit.output().find("ddbOpen() Exception"), std::string::npos) << unit.output();
    }
    EXPECT_FALSE(unitsim::bluetoothStores().empty());

    Unit unit;
    ASSERT_TRUE(unit.start()) << unit.output();
    EXPECT_TRUE(unit.waitForLog(kOnePairedDevice)) << unit.output();
    HeadUnit hu;
    ASSERT_EQ(unitsim::connectTelephone(unit, hu, HeadUnit::kPhone), "") << unit.output();
    EXPECT_TRUE(
        unit.waitForLog(std::string("marlend>\t ConnMngVexo55::[A-Za-z]+\\(\\) auto-connect, device\\[") +
                        HeadUnit::kPhone + "\\] to connect"))
        << unit.output();
    EXPECT_EQ(unit.stop(), 0) << unit.output();
    EXPECT_EQ(unit.output().find("ddbOpen() Exception"), std::string::npos) << unit.output();
}

}  // namespace
