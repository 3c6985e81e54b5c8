// The head unit's connection requests (AT+RCON=), the connecting notifications and the reports of
// connections, failures and disconnections (+RCON, +RAUT).
#include "hu/src/test/RdpPhoneFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace rdptest;
using namespace std::chrono_literals;

std::string simCardRecord() {
    bt::BtAddress sim;
    (void)sim.setFromSimId("000000");
    return rcon(sim, "SIM Card", 4);
}

TEST_F(RdpPhoneTest, ConnectionRequestsRefusedOrAnsweredAtOnce) {
    bt::BtAddress sim;
    ASSERT_TRUE(sim.setFromSimId("123456"));
    struct Case {
        std::string line, answer;
    };
    const std::vector<Case> cases = {
        {"AT+RCON=none", kOk},  // nothing connected
        {"AT+RCON=\"00:00:00:00:00:00\"", rerr(99)},
        {"AT+RAUT=\"00:11:22:33:44:55\",2,\"123456\"", rerr(50)},
        // The own SIM (present): no phone keeps it linked, then it is connected.
        {"AT+RCON=\"" + sim.toString() + "\"", kOk},
    };
    for (const auto& c : cases) {
        say(c.line);
        EXPECT_TRUE(heard(c.answer)) << c.line;
    }
    ASSERT_TRUE(phone.waitFor("setDeviceLinkedSimId", 1));
    EXPECT_EQ((phone.calls("setDeviceLinkedSimId")[0].args<std::string, std::string>()),
              std::make_tuple(std::string("00:00:00:00:00:00"), std::string()));
    EXPECT_TRUE(manager.isAutoConnectActive());
    // Not while a search runs.
    say("AT+RINR");
    ASSERT_TRUE(heard(kOk));
    say("AT+RCON=\"00:11:22:33:44:55\"");
    EXPECT_TRUE(heard(rerr(50)));
}

TEST_F(RdpPhoneTest, ConnectingAPhoneAndAskingAgain) {
    searchWith({paired(kPhoneA, "Phone A")});
    say("AT+RCON=\"00:11:22:33:44:55\"");
    EXPECT_TRUE(heard(kSearching + kOk));
    ASSERT_TRUE(
        spin([&] { return manager.getDeviceConnectionState() == util::ConnectionState::connecting; }));
    EXPECT_TRUE(manager.isAutoConnectActive());
    // The same request again changes nothing.
    const std::size_t settings = phone.count("getDeviceSettings");
    say("AT+RCON=\"00:11:22:33:44:55\"");
    EXPECT_TRUE(heard(kOk));
    EXPECT_EQ(phone.count("getDeviceSettings"), settings);
    // The head unit gives up: the connection is cancelled.
    say("AT+RBRK");
    EXPECT_TRUE(heard(kOk));
}

TEST_F(RdpPhoneTest, ConnectingNotifications) {
    searchWith({paired(kPhoneA, "Phone A")});
    struct Step {
        bt::BtAddress address;
        bool simCard, deviceFound;
        std::string heard;
    };
    const std::vector<Step> steps = {
        {kPhoneA, false, false, kSearching},
        {kPhoneA, false, true, rcon(kPhoneA, "Phone A", 5)},
        {kPhoneA, false, true, ""},  // already sent for this device
        {kPhoneB, false, true, rcon(kPhoneB, "", 5)},
        {kPhoneA, true, false, simCardRecord()},
        {kPhoneA, true, false, ""},  // SIM-only already sent
        {kPhoneA, false, false, kSearching},
    };
    for (const auto& s : steps) {
        EXPECT_TRUE(
            after([&] { listener().onDeviceConnecting(s.address, s.simCard, s.deviceFound); }, s.heard))
            << s.address.toString() << s.simCard << s.deviceFound;
    }
    // A connection result starts the notifications anew.
    EXPECT_TRUE(after(
        [&] {
            listener().onDeviceConnected(util::Status::failed, true, kPhoneA, {}, RdpParam::noHandsFree, 0);
        },
        kRconFailed));
    EXPECT_TRUE(after([&] { listener().onDeviceConnecting(kPhoneA, true, false); }, simCardRecord()));
}

TEST_F(RdpPhoneTest, ConnectionReportsNameTheDevice) {
    // 70 two-byte characters: the name is cut to 64 whole characters.
    std::string longName;
    for (int i = 0; i < 70; ++i) {
        longName += "\xC3\x84";
    }
    searchWith({paired(kPhoneA, longName)});
    struct Case {
        RdpParam::ConnType type;
        std::string heard;
    };
    const std::vector<Case> cases = {
        {RdpParam::phoneOnly, rcon(kPhoneA, longName.substr(0, 128), 2)},
        {RdpParam::nadOnly, rcon(kPhoneA, "SIM Card", 0)},
        {RdpParam::phoneAndNadRemoteSim, rcon(kPhoneA, longName.substr(0, 128), 1)},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(
            after([&] { listener().onDeviceConnected(util::Status::success, false, kPhoneA, {}, c.type, 0); },
                  c.heard))
            << static_cast<int>(c.type);
        // The end of the sequence adds nothing toward the head unit.
        EXPECT_TRUE(after(
            [&] { listener().onDeviceConnected(util::Status::success, true, kPhoneA, {}, c.type, 0); }, ""));
        EXPECT_TRUE(
            after([&] { listener().onDeviceDisconnected(util::Status::success, kPhoneA, 0x16); }, kRconNone));
    }
    // In ASCII the name goes out as it is.
    say("AT+CSCS=\"ASCII\"");
    ASSERT_TRUE(heard(kOk));
    EXPECT_TRUE(after(
        [&] {
            listener().onDeviceConnected(util::Status::success, false, kPhoneA, {}, RdpParam::phoneOnly, 0);
        },
        "\r\n+RCON:\"00:11:22:33:44:55\",\"" + longName.substr(0, 128) + "\",2\r\n"));
}

TEST_F(RdpPhoneTest, FailuresAndDisconnections) {
    const auto connected = [&] {
        return after(
            [&] {
                listener().onDeviceConnected(util::Status::success, false, kPhoneA, {}, RdpParam::phoneOnly,
                                             0);
            },
            rcon(kPhoneA, "", 2));
    };
    const auto failed = [&](uint8_t errCode, const std::string& text) {
        return after(
            [&] {
                listener().onDeviceConnected(util::Status::failed, true, kPhoneA, {}, RdpParam::noHandsFree,
                                             errCode);
            },
            text);
    };
    // Authorization failures, before and after the first report of the connection.
    EXPECT_TRUE(failed(6, kRautFailed + kRconFailed));
    EXPECT_TRUE(failed(5, kRautFailed + kRconFailed));
    EXPECT_TRUE(failed(4, kRconFailed));
    ASSERT_TRUE(connected());
    EXPECT_TRUE(failed(6, kRautFailed + kRconNone));
    // A pending SSP pairing fails once.
    EXPECT_TRUE(
        after([&] { phone.broadcast(pairingRequest(bt::PairingReqEvents::SspPairingReq, kPhoneA, 1)); },
              "\r\n+RAUT:\"00:11:22:33:44:55\",2,\"000001\"\r\n"));
    EXPECT_TRUE(failed(6, kRautFailed + kRconFailed));
    EXPECT_TRUE(
        after([&] { phone.broadcast(pairingRequest(bt::PairingReqEvents::SspPairingReq, kPhoneA, 1)); },
              "\r\n+RAUT:\"00:11:22:33:44:55\",2,\"000001\"\r\n"));
    EXPECT_TRUE(after([&] { listener().onDeviceDisconnected(util::Status::success, kPhoneA, 6); },
                      kRautFailed + kRconFailed));
    // The phone ends the link: it is called back alone.
    ASSERT_TRUE(connected());
    EXPECT_TRUE(after([&] { listener().onDeviceDisconnected(util::Status::success, kPhoneA, 19); },
                      kRconNone + kSearching));
    EXPECT_TRUE(manager.isAutoConnectActive());
}

TEST_F(RdpPhoneTest, LegacyPairingOfAnotherPhoneEndsWithItsConnection) {
    EXPECT_TRUE(
        after([&] { phone.broadcast(pairingRequest(bt::PairingReqEvents::LegacyPairingReq, kPhoneA)); },
              "\r\n+RAUT:\"00:11:22:33:44:55\",1\r\n"));
    // The paired phone's own link events are ignored while the pairing waits.
    EXPECT_TRUE(after([&] { listener().onDeviceDisconnected(util::Status::success, kPhoneA, 0x16); }, ""));
    EXPECT_TRUE(after(
        [&] {
            listener().onDeviceConnected(util::Status::success, false, kPhoneB, {}, RdpParam::phoneOnly, 0);
        },
        kRautFailed + kRconFailed));
}

}  // namespace

TEST_F(RdpPhoneTest, ReconnectionsAfterADisconnection) {
    struct Case {
        uint8_t reason;
        bool reconnects;
    };
    // Connection timeout and the phone's own ending call the phone back; other reasons do not.
    const std::vector<Case> cases = {{8, true}, {19, true}, {0x16, false}, {0x22, false}};
    for (const auto& c : cases) {
        const std::size_t attempts = phone.count("getDeviceSettings");
        ASSERT_TRUE(after(
            [&] {
                listener().onDeviceConnected(util::Status::success, false, kPhoneA, {}, RdpParam::phoneOnly,
                                             0);
            },
            rcon(kPhoneA, "", 2)));
        EXPECT_TRUE(after([&] { listener().onDeviceDisconnected(util::Status::success, kPhoneA, c.reason); },
                          c.reconnects ? kRconNone + kSearching : kRconNone))
            << static_cast<int>(c.reason);
        EXPECT_EQ(manager.isAutoConnectActive(), c.reconnects) << static_cast<int>(c.reason);
        if (c.reconnects) {
            ASSERT_TRUE(phone.waitFor("getDeviceSettings", attempts + 1));
            // The attempt is given up; its late answer is ignored.
            EXPECT_EQ(manager.stopAutoConnect(), util::Status::success);
            ASSERT_TRUE(
                phone.release("getDeviceSettings",
                              testkit::FakeReply::value(PhoneAdapterInterface::SettingsResult(
                                  kPhoneA.toString(), bt::BtDeviceSettings(), util::Status::success))));
        }
    }
}

TEST_F(RdpPhoneTest, ANewHeadUnitHearsNothingOfThePreviousPhone) {
    connectWithLink();
    // The head unit goes while the phone is being connected, and comes back at once.
    btkit::sppPeerDisconnect(kService);
    ASSERT_TRUE(spin([&] { return !rdp.isRdpInitialized(); }));
    ASSERT_NE(manager.getDeviceConnectionState(), util::ConnectionState::disconnected);
    handshake();
    EXPECT_TRUE(after(
        [&] {
            listener().onDeviceConnected(util::Status::failed, true, kPhoneA, {}, RdpParam::noHandsFree, 6);
        },
        kRautFailed));
    // The next phone is reported again.
    EXPECT_TRUE(after(
        [&] {
            listener().onDeviceConnected(util::Status::failed, true, kPhoneB, {}, RdpParam::noHandsFree, 0);
        },
        kRconFailed));
}

// A deactivated dispatcher leaves the connection manager's listeners: the manager's next
// notification reaches nobody in its place, and the dispatcher activated again hears it once.
TEST_F(RdpPhoneTest, ADeactivatedDispatcherLeavesTheConnectionManager) {
    disconnectPeer(kService);
    rdp.deactivate();
    EXPECT_EQ(manager.connectDevice(kPhoneA, 1), util::Status::pending);
    ASSERT_TRUE(spin([&] { return phone.count("getDeviceSettings") == 1; }));
    ASSERT_TRUE(rdp.activate(util::sysPath("/var/ac/"), util::ConnectionMode::phoneAndNad, false, false));
    ASSERT_NO_FATAL_FAILURE(handshake());
    // The phone's settings are not found: the attempt, begun before this head unit, fails, and the
    // dispatcher hears it once (the head unit is told nothing of it).
    log.clear();
    const PhoneAdapterInterface::SettingsResult missing(kPhoneA.toString(), bt::BtDeviceSettings(),
                                                        util::Status::failed);
    ASSERT_TRUE(phone.release("getDeviceSettings", testkit::FakeReply::value(missing)));
    ASSERT_TRUE(spin([&] { return log.contains("sendConnectionFailure()"); }));
    spin([] { return false; }, 20ms);
    const auto lines = log.texts();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find("sendConnectionFailure()") != std::string::npos;
                            }),
              1);
}

TEST_F(RdpPhoneTest, ASearchWaitsForTheConnectionToStop) {
    connectWithLink();
    say("AT+RINR");
    EXPECT_TRUE(heard(kOk));
    EXPECT_EQ(phone.count("startInquiry"), 0u);
    say("AT+RINR");
    EXPECT_TRUE(heard(kOk));
    EXPECT_EQ(phone.count("startInquiry"), 0u);
}
