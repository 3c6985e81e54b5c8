// The RDP dispatcher's simulated head unit with an active connection manager and hands-free
// router, whose gateway services are fakes: a phone or the modem's own SIM can be connected, and
// the modem's SIM events are broadcast by the fake modem adapter.
#pragma once

#include "hu/src/test/RdpDispatcherFixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "debug/OSW_debugTest.h"
#include "hu/src/AudioSwitch.h"
#include "hu/src/test/ConnectionManagerFixture.h"
#include "proxies/HfAudioGatewayInterface.h"
#include "proxies/NadEvents.h"
#include "proxies/SapServerInterface.h"
#include "util/TextConversion.h"

// The tests' hand inside the dispatcher: what other commands (the indicator request, a search,
// a remote setting) or the connection reports would do, and the pending state.
class RdpDispatcherProbe {
public:
    using SysEventId = RdpDispatcherVexo55::SysEventId;
    explicit RdpDispatcherProbe(RdpDispatcherVexo55& dispatcher) : d(dispatcher) {}
    // As AT+RIND? with no device connected.
    void readIndicators() { d.sendIndicators(d.toSimState(d.m_localSimPresence), false); }
    void searchStarted() { d.m_search.begin(); }
    void searchEnded() {
        d.m_search.end();
        d.processSystemEvents(SysEventId::inquiryFinished);
    }
    // As AT+RCON= for a device while another connection runs.
    void connectionRequested(const bt::BtAddress& device) {
        d.m_systemEvents.setHuConnectionRequest(device);
        d.processSystemEvents(SysEventId::huConnectionRequest);
    }
    bool ignoresAutoConnectConnection() const { return d.m_ignoreAutoConnectConnection; }
    void useSap(const bt::BtAddress& device, uint16_t value) {
        d.onSettingUseSap(RdpRemoteSetting(5, value, device));
    }
    const RdpDispatcherVexo55::SystemEvents& pending() const { return d.m_systemEvents; }
    uint8_t pinState() const { return d.m_pinState; }

private:
    RdpDispatcherVexo55& d;
};

namespace rdptest {

inline const bt::BtAddress kPhone("00:11:22:33:44:55");
inline const std::string kSimId = "8949020000123456";

class RdpConnectedTest : public RdpDispatcherTest {
protected:
    using Gateway = testkit::FakeService<HfAudioGatewayInterface>;

    void SetUp() override {
        for (Gateway* gw : {&gwPhone, &gwNad}) {
            gw->on("createServiceLink").reply(util::Status::success);
            gw->on("disconnectServiceLink").reply(util::Status::success);
            gw->on("getGatewayFeatures")
                .reply(HfAudioGatewayInterface::FeaturesResult{util::Status::success, {}});
            gw->on("getGatewayIndicators")
                .reply(HfAudioGatewayInterface::IndicatorsResult{util::Status::success, {}});
            gw->on("getGatewayHoldFeatures")
                .reply(HfAudioGatewayInterface::HoldFeaturesResult{util::Status::success, {}});
            gw->on("enableExtendedErrors")
                .reply(HfAudioGatewayInterface::CmeResult{util::Status::success, hf::CmeError::no});
        }
        phone.on("getDeviceSettings")
            .reply(PhoneAdapterInterface::SettingsResult(kPhone.toString(), bt::BtDeviceSettings(),
                                                         util::Status::success));
        phone.on("connectDevice").reply(PhoneAdapterInterface::BtStatus(0));
        phone.on("disconnectDevice").reply(PhoneAdapterInterface::BtStatus(0));
        phone.on("searchServices")
            .reply(PhoneAdapterInterface::ServicesResult(
                0, {bt::SdpServiceClass::HfAudioGateway, bt::SdpServiceClass::SimAccess}));
        phone.on("getDeviceSetting")
            .reply(DeviceSettingAgent::SettingResult(kPhone.toString(), rdp::DeviceSetting::ringtone, 3,
                                                     util::Status::success));
        phone.on("setDeviceLinkedSimId").reply(util::Status::success);
        phone.on("setDeviceSetting").reply(util::Status::success);
        nad.on("getDeviceSetting")
            .reply(DeviceSettingAgent::SettingResult("", rdp::DeviceSetting::ringtone, 0,
                                                     util::Status::notFound));
        nad.on("linkSimIdWithBtAddress").reply(true);
        nad.on("enterSimPin").reply(true);
        RdpDispatcherTest::SetUp();
        ASSERT_TRUE(hf.activate(util::ConnectionMode::phoneAndNad, true));
        ASSERT_TRUE(agent.activate(util::ConnectionMode::phoneAndNad));
        ASSERT_TRUE(manager.activate(util::ConnectionMode::phoneAndNad, false));
        // Broadcasts reach the dispatcher, the setting agent and the manager.
        ASSERT_TRUE(nad.waitForClients(3));
        ASSERT_TRUE(phone.waitForClients(3));
    }
    void TearDown() override {
        if (HasFailure()) {
            log.print();
        }
        RdpDispatcherTest::TearDown();
        manager.deactivate();
        agent.deactivate();
        hf.deactivate();
    }

    // The modem's event as its adapter service broadcasts it.
    static nad::ConnectionEvent simEvent(nad::ConnectionEvents::EventId id) {
        return nad::ConnectionEvent(id);
    }
    void simState(nad::SimState state) {
        auto ev = simEvent(nad::ConnectionEvents::EventIdSimStateChanged);
        ev.getParcels().add<nad::SimState>("state") = state;
        nad.broadcast(ev);
    }
    void simPresence(nad::SimPresence presence) {
        auto ev = simEvent(nad::ConnectionEvents::EventIdLocalSimPresenceChanged);
        ev.getParcels().add<nad::SimPresence>("status") = presence;
        nad.broadcast(ev);
    }
    void simId(const std::string& identity, bool isRemote = false) {
        auto ev = simEvent(nad::ConnectionEvents::EventIdSimIdReady);
        ev.getParcels().add<std::string>("identity") = identity;
        ev.getParcels().add<bool>("isRemote") = isRemote;
        nad.broadcast(ev);
    }
    // The own SIM known before the head unit comes; remote SIM ready.
    void simKnown() {
        simId(kSimId);
        ASSERT_TRUE(logged("local SIM id[" + kSimId + "]"));
        nad.broadcast(simEvent(nad::ConnectionEvents::EventIdRsapReady));
        ASSERT_TRUE(logged("nad event received id[11]"));
    }
    // The head unit identified and reading indicators.
    void headUnitReading(const std::string& indicators) {
        handshake();
        ASSERT_TRUE(logged("sim refreshed"));
        mark = btkit::sppPeerReceived(kService).size();
        probe.readIndicators();
        ASSERT_TRUE(heard(indicators));
    }
    static std::string riev(int index, int value) {
        return "\r\n+RIEV: " + std::to_string(index) + "," + std::to_string(value) + "\r\n";
    }
    // Waits until the head unit has read the text since the last mark.
    bool hears(const std::string& text) {
        return spin([&] { return since().find(text) != std::string::npos; });
    }
    // Waits until a log line holds the text.
    bool logged(const std::string& text) {
        return spin([&] { return log.contains(text); });
    }

    // Up to its hands-free link (the SIM's phonebook and messages are not played here); with a
    // report, the head unit hears exactly it from the connection.
    void connect(const bt::BtAddress& address, const std::string& report = std::string()) {
        mark = btkit::sppPeerReceived(kService).size();
        ASSERT_EQ(manager.connectDevice(address, 1), util::Status::pending);
        ASSERT_TRUE(spin([&] { return manager.isHandsFreeConnected(); }));
        if (!report.empty()) {
            ASSERT_TRUE(heard(report));
        }
    }
    static std::string rudl(int status) {
        std::string text;
        for (const char* area : {"calllists", "phonebook", "messages"}) {
            text += "\r\n+RUDL:\"" + std::string(area) + "\"," + std::to_string(status) + "\r\n";
        }
        return text;
    }
    static std::string rcon(const bt::BtAddress& address, const std::string& name, int type) {
        return "\r\n+RCON:\"" + address.toString() + "\",\"" + util::toHexString(util::utf8ToUcs2(name)) +
               "\"," + std::to_string(type) + "\r\n";
    }
    // What the head unit hears of a connection of the own SIM or of a hands-free phone: the
    // connecting notifications, the report and the indicators.
    std::string simConnected() const {
        bt::BtAddress anySim;
        (void)anySim.setFromSimId("000000");
        return rcon(anySim, "SIM Card", 4) + rcon(simAddress(), "SIM Card", 0) + rudl(0) + riev(1, 1);
    }
    std::string phoneConnected() const {
        return rcon(bt::BtAddress(), "Searching", 5) + rcon(kPhone, "", 5) + rcon(kPhone, "", 2) + rudl(0) +
               riev(1, 3) + riev(2, 0) + rudl(1);
    }
    // The phone's links go down once the manager has released its profiles.
    void phoneGone() {
        ASSERT_TRUE(logged("wait for ACL disconnection"));
        phone.broadcast(
            *cmtest::linkEvent(bt::ConnectionEvents::Disconnected, bt::BtProfile::ACL, 0, 0, kPhone));
        ASSERT_TRUE(
            spin([&] { return manager.getDeviceConnectionState() == util::ConnectionState::disconnected; }));
    }
    bt::BtAddress simAddress() const {
        bt::BtAddress pool;
        pool.setFromSimId(kSimId);
        return pool;
    }

    oswtest::LogCapture log;
    AudioSwitch audioSwitch{io};
    RdpDispatcherProbe probe{rdp};
    Gateway gwPhone{peers, HfAudioGatewayInterface::phoneServiceSocketPath};
    Gateway gwNad{peers, HfAudioGatewayInterface::nadServiceSocketPath};
    testkit::FakeService<SapServerInterface> sap{peers};
};

}  // namespace rdptest
