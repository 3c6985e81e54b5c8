// What the head unit downloads: the phone's phonebook and the messages the modem received.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "simulator/btkit/HuObexBridge.h"
#include "simulator/btkit/SimPhonebook.h"
#include "simulator/unit/HeadUnit.h"
#include "simulator/unit/LineSocket.h"
#include "simulator/unit/Unit.h"
#include "testing/WaitUntil.h"

namespace {

using unitsim::HeadUnit;
using unitsim::LineSocket;
using unitsim::Unit;

// Repeats the head unit's request until it answers with data that `fits`, as a head unit retries
// while the gateway still loads; the last data or error in `last`.
template <class Fits>
bool pollObex(HeadUnit& hu, const std::string& command, Fits fits, std::string& last) {
    return testkit::waitUntil(
        [&] {
            std::string error;
            auto data = hu.obex(command, &error);
            last = data.value_or(error);
            if (data && fits(*data)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            return false;
        },
        Unit::kPatience);
}

TEST(UnitHeadUnitData, PhonebookPullReturnsThePhonesCardsByteForByte) {
    Unit unit(unitsim::scaledTime());
    HeadUnit hu;
    ASSERT_EQ(unitsim::startWithTelephone(unit, hu, HeadUnit::kPhone), "") << unit.output();
    std::vector<std::string> cards;
    ASSERT_TRUE(btkit::phonebook::cards("telecom/pb", cards));
    std::string expected;
    for (const auto& card : cards) {
        expected += card;
    }

    ASSERT_TRUE(hu.obexDone("pbap connect")) << unit.output();
    std::string pulled;
    EXPECT_TRUE(pollObex(
        hu, "pbap pull telecom/pb.vcf", [](const std::string& d) { return !d.empty(); }, pulled))
        << pulled << unit.output();
    EXPECT_EQ(pulled.size(), expected.size());
    EXPECT_TRUE(pulled == expected);
    EXPECT_TRUE(hu.obexDone("pbap disconnect"));
    EXPECT_EQ(unit.stop(), 0) << unit.output();
}

TEST(UnitHeadUnitData, SmsOnTheModemReachesTheHeadUnitsMessageListing) {
    Unit unit(unitsim::scaledTime());
    HeadUnit hu;
    ASSERT_EQ(unitsim::startWithTelephone(unit, hu, HeadUnit::kModem), "") << unit.output();
    LineSocket network;
    ASSERT_TRUE(network.connect(Unit::modemControl()));
    auto stored = network.request("sms +4930111222 Dinner at eight");
    ASSERT_TRUE(stored && stored->rfind("OK ", 0) == 0) << stored.value_or("no answer");

    // The modem's message server is the head unit's first MAS instance.
    LineSocket bridge;
    ASSERT_TRUE(bridge.connect(Unit::path(btkit::kHuObexBridgePath)));
    ASSERT_TRUE(bridge.send("map instances"));
    auto instances = bridge.readUntil([](const std::string& l) { return l == "ok"; });
    ASSERT_TRUE(instances && instances->size() >= 2) << unit.output();
    // The bridge serves one client at a time.
    bridge.close();
    const std::string nad = instances->front();
    std::string refused;
    ASSERT_TRUE(hu.obexDone("map connect " + nad, &refused)) << refused << unit.output();
    std::string listing;
    // Without a parameter mask the listing gives the handles alone.
    EXPECT_TRUE(pollObex(
        hu, "map list " + nad + " inbox",
        [](const std::string& d) { return d.find("<msg handle") != std::string::npos; }, listing))
        << listing << unit.output();
    // The message itself, by the handle the listing gives it.
    std::smatch handle;
    ASSERT_TRUE(std::regex_search(listing, handle, std::regex("<msg handle *= *\"([0-9A-Fa-f]+)\"")))
        << listing;
    std::string error;
    auto message = hu.obex("map get " + nad + " " + handle[1].str(), &error);
    ASSERT_TRUE(message.has_value()) << error << unit.output();
    EXPECT_NE(message->find("Dinner at eight"), std::string::npos) << *message;
    EXPECT_NE(message->find("+4930111222"), std::string::npos) << *message;
    EXPECT_EQ(unit.stop(), 0) << unit.output();
}

}  // namespace
