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

// Messages that arrive once the unit runs: the module stores a class 2 message on the SIM and
// announces it (+CMTI), and routes the others straight to the unit (+CMT), as AT+CNMI=1,2 asks.
TEST(UnitHeadUnitData, SmsOfEveryRouteReachesTheHeadUnitsMessageListing) {
    Unit unit(unitsim::scaledTime());
    HeadUnit hu;
    ASSERT_EQ(unitsim::startWithTelephone(unit, hu, HeadUnit::kModem), "") << unit.output();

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
    // The store is loaded once it lists the inbox, and kelvane then asks for indications.
    ASSERT_TRUE(pollObex(
        hu, "map list " + nad + " inbox",
        [](const std::string& d) { return d.find("MAP-msg-listing") != std::string::npos; }, listing))
        << listing << unit.output();
    ASSERT_TRUE(testkit::waitUntil(
        [] { return Unit::simLog("modemsim").find("AT+CNMI=1,2") != std::string::npos; }, Unit::kPatience))
        << Unit::simLog("modemsim");

    struct Sms {
        const char* request;
        bool stored;  // on the SIM and announced, or routed to the unit
        const char* text;
    };
    const Sms messages[] = {
        {"sms class=0 +4930111000 Flash at noon", false, "Flash at noon"},
        {"sms class=1 +4930111222 Dinner at eight", false, "Dinner at eight"},
        {"sms class=2 +4930333444 Kept on the card", true, "Kept on the card"},
    };
    LineSocket network;
    ASSERT_TRUE(network.connect(Unit::modemControl()));
    for (const auto& sms : messages) {
        auto answer = network.request(sms.request);
        ASSERT_TRUE(answer.has_value()) << sms.request;
        EXPECT_TRUE(sms.stored ? answer->rfind("OK ", 0) == 0 : *answer == "OK")
            << sms.request << ": " << *answer;
    }

    // Without a parameter mask the listing gives the handles alone.
    const std::regex handlePattern("<msg handle *= *\"([0-9A-Fa-f]+)\"");
    auto handles = [&](const std::string& text) {
        std::vector<std::string> out;
        for (std::sregex_iterator it(text.begin(), text.end(), handlePattern), end; it != end; ++it) {
            out.push_back((*it)[1].str());
        }
        return out;
    };
    EXPECT_TRUE(pollObex(
        hu, "map list " + nad + " inbox",
        [&](const std::string& d) { return handles(d).size() >= std::size(messages); }, listing))
        << listing << unit.output();
    // Each message itself, by the handle the listing gives it.
    std::string pulled;
    for (const auto& handle : handles(listing)) {
        std::string error;
        auto message = hu.obex("map get " + nad + " " + handle, &error);
        ASSERT_TRUE(message.has_value()) << error << unit.output();
        pulled += *message;
    }
    for (const auto& sms : messages) {
        EXPECT_NE(pulled.find(sms.text), std::string::npos) << sms.request << "\n" << pulled;
    }
    EXPECT_NE(pulled.find("+4930333444"), std::string::npos) << pulled;
    EXPECT_EQ(unit.stop(), 0) << unit.output();
}

}  // namespace
