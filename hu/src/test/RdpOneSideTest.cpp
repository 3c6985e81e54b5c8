// The RDP dispatcher activated for the phone side only or the modem side only: every command
// that reaches an adapter service in the combined mode is answered without the side that is not
// there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hu/src/test/RdpDispatcherFixture.h"

namespace {

using namespace rdptest;

// The error answer with its line ends, so refusal(10) gives "\r\n+RERR:10\r\n".
std::string refusal(int code) {
    return "\r\n+RERR:" + std::to_string(code) + "\r\n";
}
using util::ConnectionMode;
using util::Status;

// The quotes belong to the constants, because these are spliced into the commands as well as into
// the expected +RGET answer.
const std::string kOneSidePhone = "\"00:11:22:33:44:55\"";
const std::string kOneSideSim = "\"02:5A:C3:12:34:56\"";

// Runs the dispatcher with the one side given by the test parameter. Both fake services get their
// replies all the same, so a command sent to the wrong side shows up as a recorded call.
class RdpOneSideTest : public RdpDispatcherTest, public ::testing::WithParamInterface<ConnectionMode> {
protected:
    // The base SetUp() asks for this when it starts the rig, so the parameter replaces the
    // combined mode there.
    ConnectionMode allowedModes() const override { return GetParam(); }
    // The replies are set before the base SetUp() starts the rig, so that calls made during the
    // start already find them. The agent is activated last, for the same side as the dispatcher.
    void SetUp() override {
        constexpr unsigned long kOneSideStackOk = 0;
        for (const char* method : {"startInquiry", "cancelInquiry", "confirmPairing", "cancelPairing",
                                   "unpairDevice", "setDeviceAccessibility", "removeAllPairedDevices"}) {
            phone.on(method).reply(PhoneAdapterInterface::BtStatus(kOneSideStackOk));
        }
        phone.on("getDeviceAccessibility").reply(bt::AccessibilityMode::GeneralConnectable);
        phone.on("setDeviceLinkedSimId").reply(Status::success);
        // The two fakes have different types; the casts to their common base let one list hold
        // both.
        for (auto* side :
             {static_cast<testkit::FakeServiceCore*>(&phone), static_cast<testkit::FakeServiceCore*>(&nad)}) {
            side->on("setDeviceSetting").reply(Status::success);
            // Echoes the address and setting asked for, with the value 1. That 1 is the second
            // number in the table's "+RGET:2,1," answer.
            side->on("getDeviceSetting").answer([](const testkit::FakeCall& call) {
                const auto [address, setting] = call.args<std::string, rdp::DeviceSetting>();
                return testkit::FakeReply::value(
                    DeviceSettingAgent::SettingResult(address, setting, 1, Status::success));
            });
        }
        nad.on("getSimState").reply(nad::SimState::PinOk);
        nad.on("enterSimPin").reply(true);
        nad.on("deleteCallList").reply(Status::success);
        nad.on("deleteSimData").reply(Status::success);
        nad.on("linkSimIdWithBtAddress").reply(true);
        RdpDispatcherTest::SetUp();
        ASSERT_TRUE(agent.activate(GetParam()));
    }
    // The reverse of SetUp(): the agent goes down while the rig is still running.
    void TearDown() override {
        agent.deactivate();
        RdpDispatcherTest::TearDown();
    }
    // With only two parameters in use, false means modem only. This picks the column of the table
    // and the service that must stay without calls.
    bool phoneOnly() const { return GetParam() == ConnectionMode::phone; }
};

TEST_P(RdpOneSideTest, CommandsNeverReachTheMissingSide) {
    handshake();
    struct Case {
        std::string line, phoneOnlyAnswer, modemOnlyAnswer;
    };
    // In the order in which AT+RIND=? names them: SIM_state 0, PIN_state 4, devlist_functions 1,
    // privacy 0.
    const std::string rindAnswer = "\r\n+RIND: 0,4,1,0\r\n" + kOk;
    // All rows run on one link and build on each other, so their order matters. With the modem
    // side only, the first AT+RBRK is accepted after the AT+RCON rows, and the last one gets 60
    // because nothing is left to cancel. With the phone side only, AT+RINR reports its failure at
    // once, so the last AT+RBRK finds no search either.
    const std::vector<Case> cases = {
        {"AT+RIND?", rindAnswer, rindAnswer},
        {"AT+RDLR", kOk, kOk},
        // The settings of a phone are stored with the phone side.
        {"AT+RSET=2,1," + kOneSidePhone, kOk, refusal(10)},
        {"AT+RGET=2," + kOneSidePhone, "\r\n+RGET:2,1," + kOneSidePhone + "\r\n" + kOk, refusal(10)},
        {"AT+RSET=5,1," + kOneSidePhone, kOk, refusal(10)},
        {"AT+RSET=5,0," + kOneSidePhone, kOk, refusal(10)},
        // A phone as contact source needs both sides.
        {"AT+RSET=6,0," + kOneSidePhone, refusal(10), refusal(10)},
        {"AT+RSET=6,1," + kOneSidePhone, refusal(10), refusal(10)},
        {"AT+RPIN=\"1234\"", refusal(99), refusal(99)},
        {"AT+RDEL=calllists", kOk + "\r\n+RDEL:\"failed\"\r\n", kOk + "\r\n+RDEL:\"failed\"\r\n"},
        {"AT+RDEL=all", kOk + "\r\n+RDEL:\"finished\"\r\n", kOk + "\r\n+RDEL:\"finished\"\r\n"},
        {"AT+RAUT=" + kOneSidePhone + ",1,\"1234\"", refusal(50), refusal(99)},
        {"AT+RAUT=" + kOneSidePhone + ",none", kOk, refusal(99)},
        {"AT+RAUT=external", kOk, kError},
        {"AT+RCON=" + kOneSideSim, refusal(99), kOk},
        {"AT+RCON=none", kOk, kOk},
        {"AT+RBRK", refusal(60), kOk},
        {"AT+RINR", kOk + "\r\n+RINR:\"failed\"\r\n", refusal(99)},
        {"AT+RBRK", refusal(60), refusal(60)},
    };
    for (const auto& c : cases) {
        say(c.line);
        // What follows the answer (connection reports) is not this table's.
        const std::string& answer = phoneOnly() ? c.phoneOnlyAnswer : c.modemOnlyAnswer;
        spin([&] { return since().size() >= answer.size(); });
        // Only the start is compared. If the answer never comes, the wait runs out and the shorter
        // text fails here, with the command in the message.
        EXPECT_EQ(since().substr(0, answer.size()), answer) << c.line;
    }
    // The missing side's service never heard of the unit.
    EXPECT_TRUE((phoneOnly() ? nad.calls() : phone.calls()).empty());
}

INSTANTIATE_TEST_SUITE_P(OneSide, RdpOneSideTest,
                         ::testing::Values(ConnectionMode::phone, ConnectionMode::nad),
                         [](const ::testing::TestParamInfo<ConnectionMode>& info) {
                             // The returned text becomes the end of the test's name and must be
                             // unique and free of blanks and punctuation, as in
                             // OneSide/RdpOneSideTest.CommandsNeverReachTheMissingSide/PhoneOnly.
                             return info.param == ConnectionMode::phone ? std::string("PhoneOnly")
                                                                        : std::string("ModemOnly");
                         });

}  // namespace
