// The head unit's telephone goes: the phone leaves (idle or in a call), or the head unit switches
// between the phone and the modem. Each time the head unit hears of it at once (+RCON) and the
// next telephone dials.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "simulator/unit/HeadUnit.h"
#include "simulator/unit/LineSocket.h"
#include "simulator/unit/Unit.h"
#include "testing/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using unitsim::HeadUnit;
using unitsim::LineSocket;
using unitsim::Unit;

constexpr const char* kGone = "+RCON:\"none\"";
constexpr const char* kLeftNumber = "0307654321";
// What "at once" means for the head unit: the teardown's own waits are 3 s at most.
constexpr auto kTold = 8s;
const std::vector<std::string> kOkAlone{"OK"};

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// A +RCON outcome that reports the device connected: the phone by its address, the modem's own SIM
// by the prefix of the addresses it is given.
bool reports(const std::string& line, const std::string& address) {
    const std::string head = "+RCON:\"" + upper(address.substr(0, 8));
    return upper(line).rfind(head, 0) == 0;
}

// The head unit asks for the device; true once it is reported connected (a phone that left may
// come back on its own first).
bool becomes(HeadUnit& hu, const std::string& address) {
    std::string line = hu.requestDevice(address);
    for (int report = 0; report < 4 && !reports(line, address); ++report) {
        if (line.rfind("+RCON:", 0) != 0) {
            return false;
        }
        line = hu.nextConnectionReport();
    }
    return reports(line, address);
}

// The head unit dials and hangs up; true when the call reached the phone or the modem.
bool dialsThrough(HeadUnit& hu, const std::string& device, const std::string& number) {
    if (hu.at("ATD" + number + ";") != kOkAlone) {
        return false;
    }
    bool reached = false;
    if (device == HeadUnit::kModem) {
        LineSocket network;
        auto listed = [&network, &number] {
            const auto calls = network.request("calls");
            if (calls && calls->find(number) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(100ms);
            return false;
        };
        reached = network.connect(Unit::modemControl()) && testkit::waitUntil(listed, Unit::kPatience);
    } else {
        LineSocket phone;
        const std::string dialled = "ATD" + number + ";";
        if (phone.connect(Unit::phone()) && phone.send("received")) {
            const auto received = phone.readUntil([](const std::string& l) { return l == "ok"; });
            reached = received && std::find(received->begin(), received->end(), dialled) != received->end();
        }
    }
    return reached && hu.at("AT+CHUP") == kOkAlone;
}

// The phone leaves; the milliseconds until the head unit is told, -1 when it is not.
long phoneLeaves(HeadUnit& hu, Unit& unit, LineSocket& phone) {
    const auto dropped = std::chrono::steady_clock::now();
    EXPECT_EQ(phone.request("drop"), std::optional<std::string>("ok"));
    const std::string report = hu.nextConnectionReport();
    const auto told =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - dropped);
    EXPECT_EQ(report, kGone) << unit.output();
    return report == kGone ? told.count() : -1;
}

// The head unit asks for the device while another is its telephone: it hears that one go, then
// the new one; the milliseconds from the request to the first report.
long switchTo(HeadUnit& hu, Unit& unit, const std::string& address) {
    const auto asked = std::chrono::steady_clock::now();
    const std::string first = hu.requestDevice(address);
    const auto told =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    EXPECT_EQ(first, kGone) << unit.output();
    const std::string second = hu.nextConnectionReport();
    EXPECT_TRUE(reports(second, address)) << second << "\n" << unit.output();
    return first == kGone ? told.count() : -1;
}

void record(const char* what, long millis) {
    std::cout << what << ": " << millis << " ms\n";
    ::testing::Test::RecordProperty(what, std::to_string(millis));
}

TEST(UnitPhoneLeaves, DuringAnIdleConnectionAndTheModemTakesOver) {
    Unit unit;
    HeadUnit hu;
    ASSERT_EQ(unitsim::startWithTelephone(unit, hu, HeadUnit::kPhone), "") << unit.output();
    LineSocket phone;
    ASSERT_TRUE(phone.connect(Unit::phone()));
    const long told = phoneLeaves(hu, unit, phone);
    ASSERT_GE(told, 0);
    EXPECT_LT(std::chrono::milliseconds(told), kTold);
    record("phoneDropToRcon", told);
    EXPECT_TRUE(becomes(hu, HeadUnit::kModem)) << unit.output();
    EXPECT_TRUE(dialsThrough(hu, HeadUnit::kModem, kLeftNumber)) << unit.output();
    EXPECT_EQ(unit.stop(), 0) << unit.output();
}

TEST(UnitPhoneLeaves, DuringACallAndTheModemTakesOver) {
    Unit unit;
    HeadUnit hu;
    ASSERT_EQ(unitsim::startWithTelephone(unit, hu, HeadUnit::kPhone), "") << unit.output();
    LineSocket phone;
    ASSERT_TRUE(phone.connect(Unit::phone()));
    ASSERT_EQ(hu.at("ATD0301234567;"), kOkAlone) << unit.output();
    EXPECT_EQ(phone.request("answer"), std::optional<std::string>("ok"));
    ASSERT_TRUE(hu.waitFor("+CIEV: 2,1")) << unit.output();
    const long told = phoneLeaves(hu, unit, phone);
    ASSERT_GE(told, 0);
    EXPECT_LT(std::chrono::milliseconds(told), kTold);
    record("phoneDropInCallToRcon", told);
    EXPECT_TRUE(becomes(hu, HeadUnit::kModem)) << unit.output();
    EXPECT_TRUE(dialsThrough(hu, HeadUnit::kModem, kLeftNumber)) << unit.output();
    EXPECT_EQ(unit.stop(), 0) << unit.output();
}

TEST(UnitPhoneLeaves, TheHeadUnitSwitchesFromThePhoneToTheModem) {
    Unit unit;
    HeadUnit hu;
    ASSERT_EQ(unitsim::startWithTelephone(unit, hu, HeadUnit::kPhone), "") << unit.output();
    const long told = switchTo(hu, unit, HeadUnit::kModem);
    EXPECT_LT(std::chrono::milliseconds(told), kTold);
    record("phoneToModemRcon", told);
    EXPECT_TRUE(dialsThrough(hu, HeadUnit::kModem, kLeftNumber)) << unit.output();
    EXPECT_EQ(unit.stop(), 0) << unit.output();
}

TEST(UnitPhoneLeaves, TheHeadUnitSwitchesFromTheModemToThePhoneAndBack) {
    Unit unit;
    HeadUnit hu;
    ASSERT_EQ(unitsim::startWithTelephone(unit, hu, HeadUnit::kModem), "") << unit.output();
    EXPECT_LT(std::chrono::milliseconds(switchTo(hu, unit, HeadUnit::kPhone)), kTold);
    EXPECT_TRUE(dialsThrough(hu, HeadUnit::kPhone, kLeftNumber)) << unit.output();
    const long told = switchTo(hu, unit, HeadUnit::kModem);
    EXPECT_LT(std::chrono::milliseconds(told), kTold);
    record("phoneToModemAfterModemRcon", told);
    EXPECT_TRUE(dialsThrough(hu, HeadUnit::kModem, kLeftNumber)) << unit.output();
    EXPECT_EQ(unit.stop(), 0) << unit.output();
}

}  // namespace
