// Bursts of head-unit commands while the service behind them answers slowly: a command that its
// service's call queue (or the setting agent's queue) cannot take is refused with +RERR:50,
// marlend runs on and answers the next command, and the calls it took go out one by one as the
// service answers.
#include "hu/src/test/RdpConnectedFixture.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace rdptest;

const std::string kBusy = "\r\n+RERR:50\r\n";
constexpr int kBurst = 12;
constexpr int kTaken = 8;  // the adapter proxies' call-queue limit
static_assert(DeviceSettingAgent::maxOperations == kTaken, "the setting agent holds as many");

std::string repeated(const std::string& text, int count) {
    std::string all;
    for (int i = 0; i < count; ++i) {
        all += text;
    }
    return all;
}

struct Burst {
    const char* name;
    std::string line;
    const char* method;        // of the phone side, which holds every call
    std::string taken;         // what a command it takes is answered before the service answers
    testkit::FakeReply reply;  // the service's late answer
};

void PrintTo(const Burst& burst, std::ostream* os) {
    *os << burst.line;
}

class RdpBurstTest : public RdpDispatcherTest, public ::testing::WithParamInterface<Burst> {
protected:
    void SetUp() override {
        RdpDispatcherTest::SetUp();
        ASSERT_TRUE(agent.activate(util::ConnectionMode::phoneAndNad));
    }
    void TearDown() override {
        agent.deactivate();
        RdpDispatcherTest::TearDown();
    }
    // The lines in one write, as one packet of the link.
    void sayAll(const std::string& line, int count) {
        mark = btkit::sppPeerReceived(kService).size();
        btkit::sppPeerSend(kService, repeated(line + "\r", count));
    }
};

TEST_P(RdpBurstTest, CommandsBeyondTheCallQueueAreRefusedAndTheNextIsAnswered) {
    const Burst& b = GetParam();
    handshake();
    phone.on(b.method).never();
    const std::size_t before = phone.count(b.method);
    sayAll(b.line, kBurst);
    EXPECT_TRUE(heard(repeated(b.taken, kTaken) + repeated(kBusy, kBurst - kTaken)));
    say("AT");
    EXPECT_TRUE(heard(kOk));
    // One call on the wire; the next goes out once it is answered.
    ASSERT_TRUE(phone.waitFor(b.method, before + 1));
    EXPECT_EQ(phone.count(b.method), before + 1);
    ASSERT_TRUE(spin([&] { return phone.release(b.method, b.reply); }));
    EXPECT_TRUE(spin([&] { return phone.count(b.method) == before + 2; }));
}

const PhoneAdapterInterface::DevicesResult kNoDevices{BT_STATUS_SUCCESS, {}};

INSTANTIATE_TEST_SUITE_P(
    PhoneSide, RdpBurstTest,
    ::testing::Values(
        Burst{"DeviceList", "AT+RDLR", "getRemoteDevices", "", testkit::FakeReply::value(kNoDevices)},
        Burst{"Search", "AT+RINR", "getRemoteDevices", "", testkit::FakeReply::value(kNoDevices)},
        Burst{"ExternalAuthorization", "AT+RAUT=\"external\"", "setDeviceAccessibility", kOk,
              testkit::FakeReply::value(PhoneAdapterInterface::BtStatus(0))},
        Burst{"UseSimAccess", "AT+RSET=5,1,\"00:11:22:33:44:55\"", "setDeviceLinkedSimId", "",
              testkit::FakeReply::value(util::Status::success)},
        Burst{"ContactSource", "AT+RSET=6,0,\"00:11:22:33:44:55\"", "setDeviceLinkedSimId", "",
              testkit::FakeReply::value(util::Status::success)},
        // Through the setting agent, which sends one request at a time.
        Burst{"ChangeSetting", "AT+RSET=3,2,\"00:11:22:33:44:55\"", "setDeviceSetting", "",
              testkit::FakeReply::value(util::Status::success)},
        Burst{"ReportSetting", "AT+RGET=3,\"00:11:22:33:44:55\"", "getDeviceSetting", "",
              testkit::FakeReply::value(DeviceSettingAgent::SettingResult(
                  "00:11:22:33:44:55", rdp::DeviceSetting::sendVolume, 2, util::Status::success))}),
    [](const ::testing::TestParamInfo<Burst>& info) { return std::string(info.param.name); });

// A repeated handshake is answered every time; its requests that the services cannot take
// are left to the earlier ones still waiting.
TEST_F(RdpDispatcherTest, RepeatedHandshakesWhileTheServicesAnswerSlowly) {
    connectHeadUnit();
    phone.on("enablePairingAutoConfirmation").never();
    nad.on("getLocalSimPresence").never();
    say(repeated(kInit12 + "\r", kBurst - 1) + kInit12);
    const std::string identified =
        "\r\n+I:\"Vexo55 Accessory Phone Device TelSG Unit QXsys\",\"TSG\",\"v1.2\"\r\n" + kOk;
    EXPECT_TRUE(heard(repeated(identified, kBurst)));
    say("AT");
    EXPECT_TRUE(heard(kOk));
    EXPECT_TRUE(phone.waitFor("enablePairingAutoConfirmation", 1));
    EXPECT_TRUE(nad.waitFor("getLocalSimPresence", 1));
}

using RdpPinBurstTest = RdpConnectedTest;

TEST_F(RdpPinBurstTest, PinEntriesBeyondTheCallQueueAreRefusedAndTheNextIsAnswered) {
    simKnown();
    headUnitReading("\r\n+RIND: 0,4,1,0\r\n" + kOk + riev(1, 1) + riev(2, 4));
    connect(simAddress(), simConnected());
    mark = btkit::sppPeerReceived(kService).size();
    simState(nad::SimState::PinRequest);
    ASSERT_TRUE(heard(riev(2, 1)));
    nad.on("enterSimPin").never();
    say(repeated("AT+RPIN=\"7395\"\r", kBurst - 1) + "AT+RPIN=\"7395\"");
    EXPECT_TRUE(heard(repeated(kOk, kTaken) + repeated(kBusy, kBurst - kTaken)));
    say("AT");
    EXPECT_TRUE(heard(kOk));
    ASSERT_TRUE(nad.waitFor("enterSimPin", 1));
    EXPECT_EQ(nad.count("enterSimPin"), 1u);
    EXPECT_FALSE(log.contains("7395"));
}

}  // namespace
