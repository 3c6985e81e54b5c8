// A phone paired through the head unit stays paired when the unit starts again: the head unit's
// device list shows it paired, and auto-connect connects it.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "simulator/unit/HeadUnit.h"
#include "simulator/unit/LineSocket.h"
#include "simulator/unit/Unit.h"

namespace {

using unitsim::HeadUnit;
using unitsim::LineSocket;
using unitsim::Unit;

const std::string kPhone = "00:11:22:33:44:55";

// The phone asks to pair and the head unit confirms the number the unit reports (+RAUT); the
// number the phone shows, or what failed.
std::string pairThroughTheHeadUnit(HeadUnit& hu) {
    LineSocket phone;
    if (!phone.connect(Unit::phone()) || !phone.send("pair")) {
        return "no phone";
    }
    const auto shown = phone.readUntil([](const std::string& l) { return l == "ok"; });
    if (!shown || shown->size() != 2) {
        return "the phone did not pair";
    }
    const std::string expected = "+RAUT:\"" + kPhone + "\",2,\"" + shown->front() + "\"";
    const auto request = hu.waitForRdp("+RAUT:");
    if (request != std::optional<std::string>(expected)) {
        return "+RAUT: " + request.value_or("none");
    }
    const auto answer = hu.rdp("AT+RAUT=\"" + kPhone + "\",2,\"" + shown->front() + "\"\r", 1);
    if (!answer || answer->back() != "OK") {
        return "AT+RAUT= not answered with OK";
    }
    return "";
}

// The head unit's device list entry of the phone (+RDLR), empty when it has none.
std::string listedPhone(HeadUnit& hu) {
    const auto lines = hu.rdp("AT+RDLR\r", 1);
    if (!lines) {
        return "";
    }
    const auto entry = std::find_if(lines->begin(), lines->end(), [](const std::string& l) {
        return l.rfind("+RDLR:\"" + kPhone + "\"", 0) == 0;
    });
    return entry == lines->end() ? "" : *entry;
}

bool pairedInTheList(const std::string& entry) {
    const auto comma = entry.rfind(',');
    return comma != std::string::npos && (entry.substr(comma + 1) == "1" || entry.substr(comma + 1) == "2");
}

TEST(UnitPairing, APhonePairedThroughTheHeadUnitIsStillPairedAfterARestart) {
    {
        Unit unit;
        HeadUnit hu;
        ASSERT_TRUE(unit.start()) << unit.output();
        ASSERT_EQ(unitsim::attachHeadUnit(unit, hu), "") << unit.output();
        ASSERT_EQ(pairThroughTheHeadUnit(hu), "") << unit.output();
        // dovrel has written its device database.
        ASSERT_TRUE(unit.waitForLog("dovrel>.*DeviceDatabase::storeToFile\\(\\) \\[Success\\]"))
            << unit.output();
        ASSERT_TRUE(pairedInTheList(listedPhone(hu))) << unit.output();
        // The head unit takes the phone as its telephone: it heads the auto-connect list.
        const std::string connected = hu.requestDevice(kPhone);
        ASSERT_EQ(connected.rfind("+RCON:\"" + kPhone + "\"", 0), 0u) << connected << "\n" << unit.output();
        EXPECT_EQ(unit.stop(), 0) << unit.output();
    }
    Unit unit;
    HeadUnit hu;
    ASSERT_TRUE(unit.start()) << unit.output();
    ASSERT_EQ(unitsim::attachHeadUnit(unit, hu), "") << unit.output();
    const std::string entry = listedPhone(hu);
    EXPECT_TRUE(pairedInTheList(entry)) << entry << "\n" << unit.output();
    // With the indicators enabled, auto-connect takes the top of its list: the phone.
    ASSERT_TRUE(hu.rdp("AT+RIND?\r", 1)) << unit.output();
    const std::string connected = hu.nextConnectionReport();
    EXPECT_EQ(connected.rfind("+RCON:\"" + kPhone + "\"", 0), 0u) << connected << "\n" << unit.output();
    EXPECT_EQ(unit.stop(), 0) << unit.output();
}

}  // namespace
