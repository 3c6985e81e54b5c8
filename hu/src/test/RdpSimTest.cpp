// The RDP dispatcher and the modem's own SIM against the fake modem adapter: PIN entry, the SIM
// presence and identity events and the SIM-state and PIN-state indicators they send.
#include "hu/src/test/RdpConnectedFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace rdptest;
using nad::SimPresence;
using nad::SimState;

const std::string kRerr99 = "\r\n+RERR:99\r\n";

using RdpSimTest = RdpConnectedTest;

TEST_F(RdpSimTest, PinEntry) {
    simKnown();
    headUnitReading("\r\n+RIND: 0,4,1,0\r\n" + kOk + riev(1, 1) + riev(2, 4));
    connect(simAddress(), simConnected());
    EXPECT_EQ(manager.getRconConnectionType(), RdpParam::nadOnly);
    mark = btkit::sppPeerReceived(kService).size();
    simState(SimState::PinRequest);
    ASSERT_TRUE(heard(riev(2, 1)));

    struct Case {
        std::string line, answer, pin;  // pin: what reaches the modem, empty for nothing
    };
    const std::vector<Case> cases = {
        {"AT+RPIN=\"7395\"", kOk, "7395"},
        {"AT+RPIN=\"73952468\"", kOk, "73952468"},
        {"AT+RPIN=7395", kOk, "7395"},
        {"AT+RPIN=\"739\"", kRerr99, ""},
        {"AT+RPIN=\"739524681\"", kRerr99, ""},
        {"AT+RPIN=\"\"", kRerr99, ""},
        {"AT+RPIN=\"73a5\"", kRerr99, ""},
        {"AT+RPIN=\" 7395\"", kRerr99, ""},
        {"AT+RPIN=\"7395\\\";+CFUN=0\"", kRerr99, ""},
        // Text after the quoted PIN never reaches the modem.
        {"AT+RPIN=\"7395\";+CFUN=0", kOk, "7395"},
        {"AT+RPIN=\"7395\"\";ATD112;\"", kOk, "7395"},
        {"AT+RPIN=\"7395\x1a\"", kRerr99, ""},
    };
    for (const auto& c : cases) {
        const std::size_t before = nad.count("enterSimPin");
        say(c.line);
        EXPECT_TRUE(heard(c.answer)) << c.line;
        if (c.pin.empty()) {
            EXPECT_EQ(nad.count("enterSimPin"), before) << c.line;
        } else {
            ASSERT_TRUE(nad.waitFor("enterSimPin", before + 1)) << c.line;
            EXPECT_EQ(nad.calls("enterSimPin").back().arg<std::string>(), c.pin) << c.line;
        }
    }
    // A carriage return ends the line: neither half reaches the modem.
    const std::size_t before = nad.count("enterSimPin");
    say("AT+RPIN=\"73\r95\"");
    EXPECT_TRUE(heard(kRerr99 + kError));
    EXPECT_EQ(nad.count("enterSimPin"), before);

    // The PIN accepted: no PIN is taken any more. A PUK never is.
    mark = btkit::sppPeerReceived(kService).size();
    simState(SimState::PinOk);
    ASSERT_TRUE(heard(riev(2, 0)));
    ASSERT_TRUE(nad.waitFor("linkSimIdWithBtAddress", 1));
    EXPECT_EQ(nad.calls("linkSimIdWithBtAddress")[0].arg<std::string>(), simAddress().toString());
    say("AT+RPIN=\"7395\"");
    EXPECT_TRUE(heard(kRerr99));
    say("AT+RPUK=\"12345678\",\"7395\"");
    EXPECT_TRUE(heard(kError));
    EXPECT_EQ(nad.count("enterSimPin"), before);
    EXPECT_FALSE(log.contains("7395"));
    EXPECT_FALSE(log.contains("73952468"));
}

TEST_F(RdpSimTest, PinEntryBeforeTheHandshakeOrWithoutPinRequest) {
    simKnown();
    connectHeadUnit();
    say("AT+RPIN=\"7395\"");
    EXPECT_TRUE(heard(kError));
    say(kInit12);
    ASSERT_TRUE(hears("\"v1.2\"\r\n" + kOk));
    ASSERT_TRUE(logged("sim refreshed - local SIM id already known"));
    say("AT+RPIN=\"7395\"");  // no SIM connected: no PIN asked for
    EXPECT_TRUE(heard(kRerr99));
    EXPECT_EQ(nad.count("enterSimPin"), 0u);
    EXPECT_FALSE(log.contains("7395"));
}

TEST_F(RdpSimTest, PinStateIndicatorFollowsTheSimState) {
    simKnown();
    headUnitReading("\r\n+RIND: 0,4,1,0\r\n" + kOk + riev(1, 1) + riev(2, 4));
    connect(simAddress(), simConnected());
    struct Case {
        SimState state;
        std::string heard;  // the indicator update, if any
    };
    const std::vector<Case> cases = {
        {SimState::PinRequest, riev(2, 1)}, {SimState::PinRequest, ""},  // the same state once
        {SimState::PinChecking, ""},        {SimState::PinError, riev(2, 2)},
        {SimState::PukRequest, riev(2, 3)}, {SimState::SimBusy, ""},
        {SimState::PukError, riev(2, 2)},   {SimState::SimMissing, ""},
    };
    for (const auto& c : cases) {
        mark = btkit::sppPeerReceived(kService).size();
        simState(c.state);
        EXPECT_TRUE(heard(c.heard)) << nad::toString(c.state);
    }
    EXPECT_EQ(probe.pinState(), 2);
}

TEST_F(RdpSimTest, ThePhonesOwnSimHasNoPinStateButAPinReentryReconnectsIt) {
    simKnown();
    headUnitReading("\r\n+RIND: 0,4,1,0\r\n" + kOk + riev(1, 1) + riev(2, 4));
    connect(kPhone, phoneConnected());
    ASSERT_EQ(manager.getRconConnectionType(), RdpParam::phoneOnly);
    mark = btkit::sppPeerReceived(kService).size();
    simState(SimState::PinRequest);
    ASSERT_TRUE(logged("no connection - PIN state not applicable"));
    EXPECT_TRUE(heard(""));

    // The modem asks for the PIN again: the phone is dropped, and the next SIM state brings it back.
    nad.broadcast(simEvent(nad::ConnectionEvents::EventIdPinReenter));
    ASSERT_TRUE(logged("PIN reentering while dev connecting/connected - disconnect"));
    phoneGone();
    const std::size_t settingsRead = phone.count("getDeviceSettings");
    simState(SimState::PinRequest);
    ASSERT_TRUE(logged("PinReenter timer active - connect to last connected device: 001122334455"));
    EXPECT_TRUE(logged("connection requested by HU - start connection"));
    EXPECT_TRUE(spin([&] { return phone.count("getDeviceSettings") > settingsRead; }));
    EXPECT_EQ(phone.calls("getDeviceSettings").back().arg<std::string>(), kPhone.toString());
    EXPECT_FALSE(probe.pending().isAnySet());
}

TEST_F(RdpSimTest, SimPresenceAndIdentityEvents) {
    nad.broadcast(simEvent(nad::ConnectionEvents::EventIdRsapReady));
    nad.on("getLocalSimPresence").reply(SimPresence::no);
    handshake();
    ASSERT_TRUE(logged("sim refreshed - local SIM not inserted"));
    // No own SIM: no phone is linked with one.
    ASSERT_TRUE(phone.waitFor("setDeviceLinkedSimId", 1));
    EXPECT_EQ((phone.calls("setDeviceLinkedSimId")[0].args<std::string, std::string>()),
              std::make_tuple(std::string("00:00:00:00:00:00"), std::string()));
    mark = btkit::sppPeerReceived(kService).size();
    probe.readIndicators();
    ASSERT_TRUE(heard("\r\n+RIND: 0,4,1,0\r\n" + kOk));

    // Inserted: the head unit hears of it once the identity is known.
    simPresence(SimPresence::yes);
    ASSERT_TRUE(logged("local SIM inserted - wait for SIM id"));
    EXPECT_TRUE(probe.pending().isSet(RdpDispatcherProbe::SysEventId::simPresence));
    EXPECT_EQ(since().find("+RIEV"), std::string::npos) << since();
    simId(kSimId);
    ASSERT_TRUE(hears(riev(1, 1)));
    EXPECT_TRUE(logged("local SIM inserted - start auto-connect"));
    EXPECT_FALSE(probe.pending().isAnySet());

    // An identity of a phone's SIM used through SIM access is not the own one.
    mark = btkit::sppPeerReceived(kService).size();
    simId("8949999999999999", true);
    ASSERT_TRUE(logged("not for local SIM id[" + kSimId + "] - ignored"));
    EXPECT_EQ(since().find("+RIEV"), std::string::npos) << since();

    // A new SIM in place of the old one: removed (identity and linkage gone), then inserted.
    log.clear();
    nad.broadcast(simEvent(nad::ConnectionEvents::EventIdNewLocalSim));
    ASSERT_TRUE(logged("local SIM inserted - wait for SIM id"));
    ASSERT_TRUE(hears(riev(1, 0)));
    EXPECT_TRUE(phone.waitFor("setDeviceLinkedSimId", 2));
    const auto texts = log.texts();
    const auto at = [&](const std::string& part) {
        return std::find_if(texts.begin(), texts.end(),
                            [&](const std::string& t) { return t.find(part) != std::string::npos; }) -
               texts.begin();
    };
    EXPECT_LT(at("local SIM id cleared"), at("SIM inserted[nad::SimPresence::no]"));
    EXPECT_LT(at("SIM inserted[nad::SimPresence::no]"), at("SIM inserted[nad::SimPresence::yes]"));
    // No identity comes: the wait ends and the insertion is dropped.
    ASSERT_TRUE(logged("local SIM inserted - SIM id failed"));
    EXPECT_FALSE(probe.pending().isAnySet());
}

TEST_F(RdpSimTest, SimAccessSetting) {
    simKnown();
    handshake();
    struct Case {
        uint16_t value;
        util::Status stored;
        std::string answer;
        std::size_t linkageRemoved;
    };
    const std::vector<Case> cases = {
        {0, util::Status::success, kOk, 0},
        {1, util::Status::success, kOk, 1},
        {2, util::Status::success, "\r\n+RERR:11\r\n", 0},
        {1, util::Status::deviceNotFound, "\r\n+RERR:1\r\n", 1},  // linkage removed all the same
        {0, util::Status::failed, "\r\n+RERR:10\r\n", 0},
    };
    for (const auto& c : cases) {
        phone.on("setDeviceSetting").reply(c.stored);
        const std::size_t linkage = phone.count("setDeviceLinkedSimId");
        const std::size_t stored = phone.count("setDeviceSetting");
        mark = btkit::sppPeerReceived(kService).size();
        probe.useSap(kPhone, c.value);
        EXPECT_TRUE(heard(c.answer)) << c.value;
        EXPECT_EQ(phone.count("setDeviceLinkedSimId"), linkage + c.linkageRemoved) << c.value;
        if (c.value < 2) {
            ASSERT_EQ(phone.count("setDeviceSetting"), stored + 1) << c.value;
            const auto [address, setting, value] =
                phone.calls("setDeviceSetting").back().args<std::string, rdp::DeviceSetting, int>();
            EXPECT_EQ(address, kPhone.toString());
            EXPECT_EQ(setting, rdp::DeviceSetting::useSap);
            EXPECT_EQ(value, c.value);
        }
        if (c.linkageRemoved > 0) {
            EXPECT_EQ((phone.calls("setDeviceLinkedSimId").back().args<std::string, std::string>()),
                      std::make_tuple(kPhone.toString(), std::string()));
        }
    }
    // No phone connected: nothing waits to be applied.
    EXPECT_FALSE(probe.pending().isAnySet());
}

}  // namespace
