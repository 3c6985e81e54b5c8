// The RDP dispatcher's pending system events with a connected phone: one change waits at a time,
// a search holds it back, and a hands-free phone is dropped and reconnected for SIM access. The
// end of the phases after the handshake starts auto-connect, also when the head unit has read the
// indicators before a phase ended.
#include "hu/src/test/RdpConnectedFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "bt/BtEvents.h"
#include "util/TimeScale.h"

namespace {

using namespace rdptest;
using namespace std::chrono_literals;
using nad::SimPresence;
using SysEventId = RdpDispatcherProbe::SysEventId;

class RdpSystemEventsTest : public RdpConnectedTest {
protected:
    // A hands-free phone that offers SIM access, with the head unit reading indicators.
    void handsFreePhone() {
        simKnown();
        headUnitReading("\r\n+RIND: 0,4,1,0\r\n" + kOk + riev(1, 1) + riev(2, 4));
        connect(kPhone, phoneConnected());
        ASSERT_TRUE(
            spin([&] { return manager.getDeviceConnectionState() == util::ConnectionState::connected; }));
        ASSERT_EQ(manager.getRconConnectionType(), RdpParam::phoneOnly);
        mark = btkit::sppPeerReceived(kService).size();
    }
    bool stillConnected() {
        spin([] { return false; }, 100ms);
        return manager.getDeviceConnectionState() == util::ConnectionState::connected;
    }
};

TEST_F(RdpSystemEventsTest, ASecondPendingEventReplacesTheFirst) {
    handsFreePhone();
    probe.searchStarted();
    simPresence(SimPresence::no);
    ASSERT_TRUE(logged("inquiry active - wait"));
    // The head unit hears at once that the phone's SIM access is what is left.
    EXPECT_TRUE(heard(riev(1, 2)));
    EXPECT_TRUE(probe.pending().isSet(SysEventId::simPresence));

    log.clear();
    say("");
    probe.useSap(kPhone, 1);
    EXPECT_TRUE(heard(kOk));
    ASSERT_TRUE(logged("inquiry active - wait"));
    EXPECT_FALSE(probe.pending().isSet(SysEventId::simPresence));
    ASSERT_TRUE(probe.pending().isSet(SysEventId::sapEnabling));
    EXPECT_TRUE(probe.pending().sapEnable());
    EXPECT_EQ(probe.pending().sapDevice(), kPhone);
    EXPECT_TRUE(log.contains("RdpDispatcherVexo55::clear() simPresence"));
    EXPECT_TRUE(stillConnected());

    // Losing the head unit drops what waits.
    btkit::sppPeerDisconnect(kService);
    ASSERT_TRUE(logged("RdpDispatcherVexo55::clear() sapEnabling"));
    EXPECT_FALSE(probe.pending().isAnySet());
    phoneGone();
}

TEST_F(RdpSystemEventsTest, SimAccessForAHandsFreePhoneWaitsForTheSearchThenReconnectsIt) {
    handsFreePhone();
    probe.searchStarted();
    probe.useSap(kPhone, 1);
    EXPECT_TRUE(heard(kOk));
    ASSERT_TRUE(logged("inquiry active - wait"));
    // The phone's SIM linkage went before the setting was stored.
    const auto names = phone.callNames();
    const auto linkage = std::find(names.begin(), names.end(), "setDeviceLinkedSimId");
    ASSERT_NE(linkage, names.end());
    EXPECT_NE(std::find(linkage, names.end(), "setDeviceSetting"), names.end());
    EXPECT_TRUE(stillConnected());

    // The search ends: the phone is dropped (not forced) and the setting stays pending.
    probe.searchEnded();
    ASSERT_TRUE(logged("SAP setting enabled while HFP or Combined connected - disconnect"));
    EXPECT_TRUE(logged("force[0] addr[00:11:22:33:44:55]"));
    EXPECT_TRUE(probe.pending().isSet(SysEventId::sapEnabling));
    EXPECT_FALSE(log.contains("SAP setting enabled - start auto-connect"));

    // The phone's link goes and the manager reports it disconnected: auto-connect starts again
    // with the same phone first.
    const std::size_t settingsRead = phone.count("getDeviceSettings");
    ASSERT_TRUE(logged("wait for ACL disconnection"));
    phone.broadcast(*cmtest::linkEvent(bt::ConnectionEvents::Disconnected, bt::BtProfile::ACL, 0, 0, kPhone));
    ASSERT_TRUE(logged("SAP setting enabled - start auto-connect"));
    EXPECT_FALSE(probe.pending().isAnySet());
    // The cycle may already have reached the phone: its settings are read again.
    ASSERT_TRUE(spin([&] { return phone.count("getDeviceSettings") > settingsRead; }));
    EXPECT_EQ(phone.calls("getDeviceSettings")[settingsRead].arg<std::string>(), kPhone.toString());
}

TEST_F(RdpSystemEventsTest, AConnectionRequestWhileAutoConnectStopsWaitsForItsEnd) {
    simKnown();
    headUnitReading("\r\n+RIND: 0,4,1,0\r\n" + kOk + riev(1, 1) + riev(2, 4));
    // Auto-connect is connecting a phone whose link does not come up.
    phone.on("connectDevice").never();
    ASSERT_EQ(manager.startAutoConnect(util::ConnectionMode::phone, kPhone, true, false, false),
              util::Status::success);
    ASSERT_TRUE(spin([&] { return phone.count("connectDevice") == 1; }));
    ASSERT_EQ(manager.getDeviceConnectionState(), util::ConnectionState::connecting);

    const bt::BtAddress other("00:11:22:33:44:66");
    probe.connectionRequested(other);
    ASSERT_TRUE(log.contains("auto-connect de-activation in progress - wait"));
    EXPECT_TRUE(log.contains("HU connection request - ignore auto-connect connection"));
    EXPECT_TRUE(probe.ignoresAutoConnectConnection());
    EXPECT_TRUE(probe.pending().isSet(SysEventId::huConnectionRequest));

    // The phone's link attempt ends: the cycle is over and the request goes ahead.
    ASSERT_TRUE(
        phone.release("connectDevice", testkit::FakeReply::value(PhoneAdapterInterface::BtStatus(1))));
    ASSERT_TRUE(logged("ignore auto-connect connection set - clear"));
    EXPECT_FALSE(probe.ignoresAutoConnectConnection());
    ASSERT_TRUE(logged("connection requested by HU - start connection"));
    EXPECT_FALSE(probe.pending().isAnySet());
    EXPECT_TRUE(manager.isAutoConnectActive());
    EXPECT_TRUE(
        spin([&] { return phone.calls("getDeviceSettings").back().arg<std::string>() == other.toString(); }));
}

// AT+RIND? starts auto-connect through the dispatcher's own guards: not during a search, and a
// legacy pairing it interrupts ends with failure.
TEST_F(RdpSystemEventsTest, ReadingIndicatorsStartsAutoConnectOnlyPastTheGuards) {
    simKnown();
    handshake();
    ASSERT_TRUE(logged("sim refreshed"));
    probe.searchStarted();
    say("AT+RIND?");
    ASSERT_TRUE(hears(kOk));
    EXPECT_TRUE(logged("inquiry active - auto-connect not allowed"));
    EXPECT_FALSE(log.contains("ConnMngVexo55::startAutoConnect()"));
    EXPECT_FALSE(manager.isAutoConnectActive());

    probe.searchEnded();
    bt::PairingReqEvent legacy(bt::PairingReqEvents::LegacyPairingReq);
    legacy.getParcels().add<bt::BtAddress>("btaddr") = kPhone;
    legacy.getParcels().add<std::string>("name");
    legacy.getParcels().add<unsigned char>("pinlen") = 0;
    mark = btkit::sppPeerReceived(kService).size();
    phone.broadcast(legacy);
    ASSERT_TRUE(hears("\r\n+RAUT:\"" + kPhone.toString() + "\",1\r\n"));
    say("AT+RIND?");
    EXPECT_TRUE(hears("\r\n+RAUT:\"failed\"\r\n"));
    EXPECT_TRUE(logged("auto-connect started while legacy pairing active"));
    EXPECT_TRUE(logged("ConnMngVexo55::startAutoConnect()"));
}

class RdpRsapReadyTest : public RdpConnectedTest {
protected:
    void SetUp() override {
        RdpConnectedTest::SetUp();
        nad.on("getLocalSimPresence").reply(SimPresence::no);
    }
    // The head unit reads indicators while the modem's remote-SIM readiness is awaited.
    void waitingForRsap() {
        handshake();
        ASSERT_TRUE(logged("wait for rSAP ready event"));
        ASSERT_TRUE(logged("sim refreshed - local SIM not inserted"));
        mark = btkit::sppPeerReceived(kService).size();
        probe.readIndicators();
        ASSERT_TRUE(heard("\r\n+RIND: 0,4,1,0\r\n" + kOk));
    }
};

TEST_F(RdpRsapReadyTest, TheReadyEventStopsTheTimerAndStartsAutoConnect) {
    waitingForRsap();
    nad.broadcast(simEvent(nad::ConnectionEvents::EventIdRsapReady));
    ASSERT_TRUE(logged("::stop() timer[rsapReady]"));
    EXPECT_TRUE(logged("startAutoConnect"));
    spin([] { return false; }, 2s);  // well past the timer's 120 s, scaled
    EXPECT_FALSE(log.contains("onRsapReadyTimer() rSAP ready"));
    EXPECT_FALSE(log.contains("auto-connect not allowed"));
}

TEST_F(RdpRsapReadyTest, TheTimersExpiryStartsAutoConnect) {
    waitingForRsap();
    ASSERT_TRUE(logged("RdpDispatcherVexo55::onRsapReadyTimer() rSAP ready"));
    EXPECT_TRUE(logged("startAutoConnect"));
    EXPECT_FALSE(log.contains("auto-connect not allowed"));
}

// The head unit reads the indicators before one of the phases after the handshake has ended:
// the phase's own end (the modem's answer or event) then starts auto-connect, which connects the
// own SIM.
struct LatePhase {
    const char* name;
    bool simIdKnown;  // before the handshake
    bool rsapReady;   // before the handshake
    bool holdPresence;
};

void PrintTo(const LatePhase& late, std::ostream* out) {
    *out << late.name;
}

class RdpLatePhaseTest : public RdpConnectedTest, public testing::WithParamInterface<LatePhase> {
protected:
    void SetUp() override {
        RdpConnectedTest::SetUp();
        phone.on("findPhoneLinkedWithSimId").reply(bt::BtAddress());
    }
};

TEST_P(RdpLatePhaseTest, ThePhasesEndStartsAutoConnect) {
    const LatePhase& late = GetParam();
    util::ScopedTimeScale unscaled(1.0);  // the 120 s waits' expiry must not be what starts it
    if (late.simIdKnown) {
        simId(kSimId);
        ASSERT_TRUE(logged("local SIM id[" + kSimId + "]"));
    }
    if (late.rsapReady) {
        nad.broadcast(simEvent(nad::ConnectionEvents::EventIdRsapReady));
        ASSERT_TRUE(logged("nad event received id[11]"));
    }
    if (late.holdPresence) {
        nad.on("getLocalSimPresence").never();
    }
    handshake();
    ASSERT_TRUE(nad.waitFor("getLocalSimPresence", 1));
    say("AT+RIND?");
    ASSERT_TRUE(hears(kOk));
    ASSERT_TRUE(logged("RdpCmdEventReportIndicators event received"));
    ASSERT_FALSE(manager.isAutoConnectActive());

    mark = btkit::sppPeerReceived(kService).size();
    std::string heardThen = simConnected();
    if (late.holdPresence) {
        ASSERT_TRUE(nad.release("getLocalSimPresence", testkit::FakeReply::value(SimPresence::yes)));
    } else if (!late.rsapReady) {
        nad.broadcast(simEvent(nad::ConnectionEvents::EventIdRsapReady));
    } else {
        simId(kSimId);
        heardThen = riev(1, 1) + heardThen;  // the SIM's state first
    }
    EXPECT_TRUE(heard(heardThen));
    EXPECT_TRUE(spin([&] { return manager.isHandsFreeConnected(); }));
    EXPECT_EQ(manager.getRconConnectionType(), RdpParam::nadOnly);
}

INSTANTIATE_TEST_SUITE_P(Phases, RdpLatePhaseTest,
                         testing::Values(LatePhase{"SimPresenceAnswer", true, true, true},
                                         LatePhase{"RsapReadyEvent", true, false, false},
                                         LatePhase{"SimIdentity", false, true, false}),
                         [](const testing::TestParamInfo<LatePhase>& info) { return info.param.name; });

// The modem reports an empty identity while the phase after the handshake waits for one, after
// the head unit read the indicators: that is no identity, and the wait ends as at its expiry.
TEST_F(RdpConnectedTest, AnEmptySimIdentityEndsTheWaitForItAndStartsAutoConnect) {
    util::ScopedTimeScale unscaled(1.0);  // the 120 s wait's expiry must not be what ends it
    nad.broadcast(simEvent(nad::ConnectionEvents::EventIdRsapReady));
    ASSERT_TRUE(logged("nad event received id[11]"));
    handshake();
    ASSERT_TRUE(logged("local SIM id unknown - wait"));
    say("AT+RIND?");
    ASSERT_TRUE(hears(kOk));
    ASSERT_TRUE(logged("RdpCmdEventReportIndicators event received"));
    ASSERT_FALSE(manager.isAutoConnectActive());

    log.clear();
    simId("");
    EXPECT_TRUE(logged("ConnMngVexo55::startAutoConnect()"));
    EXPECT_FALSE(log.contains("auto-connect not allowed"));
}

}  // namespace
