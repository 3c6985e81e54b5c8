// Calls dialled on the head unit, through the phone and through the modem, and a call that rings.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "simulator/unit/HeadUnit.h"
#include "simulator/unit/LineSocket.h"
#include "simulator/unit/Unit.h"
#include "simulator/unit/UnitFiles.h"
#include "testing/WaitUntil.h"

namespace {

using unitsim::HeadUnit;
using unitsim::LineSocket;
using unitsim::Unit;

constexpr const char* kNumber = "0301234567";
const std::vector<std::string> kOk{"OK"};

// The head unit's indicators in the order of its +CIND: service, call, callsetup, callheld, ...
const char* const kDialling = "+CIEV: 3,2";
const char* const kIncoming = "+CIEV: 3,1";
const char* const kAlerting = "+CIEV: 3,3";
const char* const kCallUp = "+CIEV: 2,1";
const char* const kSetupDone = "+CIEV: 3,0";
const char* const kCallDown = "+CIEV: 2,0";

TEST(UnitCall, HeadUnitDialsThroughThePhone) {
    Unit unit(unitsim::scaledTime());
    HeadUnit hu;
    ASSERT_EQ(unitsim::startWithTelephone(unit, hu, HeadUnit::kPhone), "") << unit.output();
    // Time runs at half speed, the registration limits are the harness's minute in real time (a
    // loaded machine starts the daemons slowly).
    EXPECT_NE(unit.output().find("modules.reg_timeout: 120000"), std::string::npos) << unit.output();
    LineSocket phone;
    ASSERT_TRUE(phone.connect(Unit::phone()));

    ASSERT_EQ(hu.at(std::string("ATD") + kNumber + ";"), kOk) << unit.output();
    EXPECT_TRUE(hu.waitFor(kDialling)) << unit.output();
    EXPECT_TRUE(hu.waitFor(kAlerting)) << unit.output();
    EXPECT_EQ(phone.request("answer"), std::optional<std::string>("ok"));
    EXPECT_TRUE(hu.waitFor(kCallUp)) << unit.output();
    EXPECT_TRUE(hu.waitFor(kSetupDone)) << unit.output();
    auto clcc = hu.at("AT+CLCC");
    ASSERT_TRUE(clcc.has_value()) << unit.output();
    EXPECT_TRUE(std::any_of(clcc->begin(), clcc->end(), [](const std::string& l) {
        return l.rfind("+CLCC: ", 0) == 0 && l.find(kNumber) != std::string::npos;
    })) << unit.output();

    EXPECT_EQ(hu.at("AT+CHUP"), kOk) << unit.output();
    EXPECT_TRUE(hu.waitFor(kCallDown)) << unit.output();
    ASSERT_TRUE(phone.send("received"));
    auto received = phone.readUntil([](const std::string& l) { return l == "ok"; });
    ASSERT_TRUE(received.has_value());
    EXPECT_NE(std::find(received->begin(), received->end(), std::string("ATD") + kNumber + ";"),
              received->end());
    EXPECT_NE(std::find(received->begin(), received->end(), "AT+CHUP"), received->end());
    EXPECT_EQ(unit.stop(), 0) << unit.output();
}

TEST(UnitCall, HeadUnitDialsThroughTheModem) {
    Unit unit(unitsim::scaledTime());
    HeadUnit hu;
    ASSERT_EQ(unitsim::startWithTelephone(unit, hu, HeadUnit::kModem), "") << unit.output();
    LineSocket network;
    ASSERT_TRUE(network.connect(Unit::modemControl()));

    ASSERT_EQ(hu.at(std::string("ATD") + kNumber + ";"), kOk) << unit.output();
    // The module took the dial: its call 1, outgoing, dialling the number.
    auto dialled = [&network] {
        const auto calls = network.request("calls");
        if (calls && calls->find(std::string(" 1,0,2,") + kNumber) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return false;
    };
    EXPECT_TRUE(testkit::waitUntil(dialled, Unit::kPatience))
        << network.request("calls").value_or("no answer");
    EXPECT_TRUE(hu.waitFor(kDialling)) << unit.output();
    EXPECT_EQ(network.request("alert 1"), std::optional<std::string>("OK"));
    EXPECT_TRUE(hu.waitFor(kAlerting)) << unit.output();
    EXPECT_EQ(network.request("answer 1"), std::optional<std::string>("OK"));
    EXPECT_TRUE(hu.waitFor(kCallUp)) << unit.output();
    EXPECT_TRUE(unit.waitForLog("marlend>\t AudioSwitch::[A-Za-z]+\\(\\) switch PCM to NAD"))
        << unit.output();

    EXPECT_EQ(hu.at("AT+CHUP"), kOk) << unit.output();
    EXPECT_TRUE(hu.waitFor(kCallDown)) << unit.output();
    EXPECT_EQ(unit.stop(), 0) << unit.output();
}

// An incoming call through the modem rings on the head unit with the device's ring tone (ring1.wav
// by default): the run's ALSA default device keeps what the player wrote in var/log/ringtone.raw.
TEST(UnitCall, IncomingCallPlaysTheRingtone) {
    Unit unit(unitsim::scaledTime());
    HeadUnit hu;
    ASSERT_EQ(unitsim::startWithTelephone(unit, hu, HeadUnit::kModem), "") << unit.output();
    LineSocket network;
    ASSERT_TRUE(network.connect(Unit::modemControl()));

    const auto ring = network.request(std::string("ring ") + kNumber);
    ASSERT_TRUE(ring && ring->rfind("OK ", 0) == 0) << ring.value_or("no answer");
    EXPECT_TRUE(hu.waitFor(kIncoming)) << unit.output();
    // Two seconds of samples: every pass of the tone has gone out whole at least once.
    const std::string played = Unit::path("/var/log/ringtone.raw");
    constexpr std::size_t kBytes = 64000;
    EXPECT_TRUE(testkit::waitUntil(
        [&] {
            if (unitsim::readFile(played).size() >= kBytes) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return false;
        },
        Unit::kPatience))
        << unit.output();
    const std::string out = unitsim::readFile(played);
    const std::string chosen = unitsim::readFile(Unit::path("/opt/tarn/ringtones/ring1.wav"));
    ASSERT_GT(chosen.size(), 44u + 1024u);
    const std::string samples = chosen.substr(44);
    ASSERT_GE(out.size(), samples.size()) << unit.output();
    EXPECT_EQ(out.substr(0, samples.size()), samples) << "not the samples of ring1.wav";
    // Another ring tone differs from the first bytes played.
    const std::string other = unitsim::readFile(Unit::path("/opt/tarn/ringtones/ring3.wav"));
    ASSERT_GT(other.size(), 44u + 1024u);
    EXPECT_NE(out.substr(0, 1024), other.substr(44, 1024));

    EXPECT_EQ(network.request(std::string("hangup ") + ring->substr(3)), std::optional<std::string>("OK"));
    EXPECT_EQ(unit.stop(), 0) << unit.output();
}

}  // namespace
