// The RDP dispatcher's simulated head unit beside an active connection manager, after the
// handshake: phone-side events come from the fake phone adapter service, connection outcomes
// from the manager or are handed to the dispatcher's listener directly.
#pragma once

#include "hu/src/test/RdpDispatcherFixture.h"

#include <cstdio>
#include <memory>
#include <string>

#include "bt/BtEvents.h"
#include "debug/OSW_debugTest.h"
#include "proxies/NadEvents.h"
#include "proxies/SapServerInterface.h"
#include "util/RequestScope.h"
#include "util/TextConversion.h"
#include "util/tarn_time.h"

namespace rdptest {

inline const bt::BtAddress kPhoneA("00:11:22:33:44:55");
inline const bt::BtAddress kPhoneB("00:11:22:33:44:66");
constexpr unsigned long kStackOk = 0;
constexpr unsigned long kStackFailed = 1;
constexpr unsigned long kStackPending = 2;

// How the head unit reads a name while "UCS2" is selected.
inline std::string ucs2(const std::string& text) {
    return util::toHexString(util::utf8ToUcs2(text));
}

inline std::string rcon(const bt::BtAddress& address, const std::string& name, int type) {
    return "\r\n+RCON:\"" + address.toString() + "\",\"" + ucs2(name) + "\"," + std::to_string(type) + "\r\n";
}

inline const std::string kSearching = "\r\n+RCON:\"00:00:00:00:00:00\",\"" + ucs2("Searching") + "\",5\r\n";
inline const std::string kRconFailed = "\r\n+RCON:\"failed\"\r\n";
inline const std::string kRconNone = "\r\n+RCON:\"none\"\r\n";
inline const std::string kRautFailed = "\r\n+RAUT:\"failed\"\r\n";

inline std::string rerr(int code) {
    return "\r\n+RERR:" + std::to_string(code) + "\r\n";
}

inline bt::RemoteDevice paired(const bt::BtAddress& address, const std::string& name) {
    bt::RemoteDevice device(address, name, 0x5A020C);
    device.paired = true;
    return device;
}

inline bt::BtInquiryEvent found(const bt::BtAddress& address, const std::string& name,
                                bt::BtInquiryEvents::EventId id = bt::BtInquiryEvents::RemoteDeviceName) {
    bt::BtInquiryEvent event(id);
    auto& p = event.getParcels();
    p.add<bt::BtAddress>("btaddr") = address;
    p.add<std::string>("btname") = name;
    p.add<unsigned int>("btcod") = 0x5A020C;
    return event;
}

inline bt::PairingReqEvent pairingRequest(bt::PairingReqEvents::EventId id, const bt::BtAddress& address,
                                          unsigned int number = 0) {
    bt::PairingReqEvent event(id);
    auto& p = event.getParcels();
    p.add<bt::BtAddress>("btaddr") = address;
    p.add<std::string>("name");
    if (id == bt::PairingReqEvents::SspPairingReq) {
        p.add<unsigned int>("number") = number;
    } else {
        p.add<unsigned char>("pinlen") = 0;
    }
    return event;
}

class RdpPhoneTest : public RdpDispatcherTest {
protected:
    void SetUp() override {
        // A connection the manager starts stays "connecting" unless a test answers.
        phone.on("getDeviceSettings").never();
        phone.on("forceDeviceDisconnecton").reply(kStackPending);
        phone.on("disconnectDevice").reply(kStackOk);
        phone.on("startInquiry").reply(kStackPending);
        phone.on("cancelInquiry").reply(kStackPending);
        phone.on("setDeviceAccessibility").reply(kStackOk);
        phone.on("getDeviceAccessibility").reply(bt::AccessibilityMode::GeneralConnectable);
        phone.on("setDeviceLinkedSimId").reply(util::Status::success);
        ASSERT_TRUE(manager.activate(static_cast<util::ConnectionMode>(3), false));
        RdpDispatcherTest::SetUp();
        // The own SIM's identity is known: auto-connect does not wait for it.
        ASSERT_TRUE(nad.waitForClients(2));
        nad::ConnectionEvent simIdReady(nad::ConnectionEvents::EventIdSimIdReady);
        simIdReady.getParcels().add<std::string>("identity") = "8949020000123456";
        simIdReady.getParcels().add<bool>("isRemote") = false;
        nad.broadcast(simIdReady);
        ASSERT_TRUE(spin([&] { return log.contains("local SIM id[8949020000123456]"); }));
        handshake();
    }
    void TearDown() override {
        if (HasFailure()) {
            log.print();
        }
        RdpDispatcherTest::TearDown();
        manager.deactivate();
    }
    // The connection manager's notifications, as the manager hands them to the dispatcher.
    ConnectionManagerVexo55::Listener& listener() {
        // The dispatcher implements the listener privately; the C-style cast reaches that base.
        return *(ConnectionManagerVexo55::Listener*)(&rdp);  // NOLINT
    }
    // The phone side's list as AT+RINR reads it; the search is ended at once.
    void searchWith(std::vector<bt::RemoteDevice> devices) {
        phone.clearRules("getRemoteDevices");
        phone.on("getRemoteDevices")
            .reply(PhoneAdapterInterface::DevicesResult{kStackOk, std::move(devices)});
        say("AT+RINR");
        ASSERT_TRUE(heard(kOk));
        phone.broadcast(bt::BtInquiryEvent(bt::BtInquiryEvents::Success));
        ASSERT_TRUE(heard(kOk + "\r\n+RINR:\"finished\"\r\n"));
    }
    // The head unit asks for phone A, whose link comes up; the connection then waits for the
    // phone's services.
    void connectWithLink() {
        const PhoneAdapterInterface::SettingsResult settings(kPhoneA.toString(), bt::BtDeviceSettings(),
                                                             util::Status::success);
        phone.clearRules("getDeviceSettings");
        phone.on("getDeviceSettings").reply(settings);
        phone.on("connectDevice").reply(kStackOk);
        phone.on("searchServices").never();
        const std::size_t searches = phone.count("searchServices");
        say("AT+RCON=\"00:11:22:33:44:55\"");
        ASSERT_TRUE(spin([&] { return phone.count("searchServices") == searches + 1; }));
        // The link is up: the head unit has heard of the phone.
        ASSERT_TRUE(spin([&] { return since().find("+RCON:\"00:11:22:33:44:55\"") != std::string::npos; }));
        ASSERT_EQ(manager.getDeviceConnectionState(), util::ConnectionState::connecting);
    }
    // A search whose head unit leaves and whose Cancelled does not come within the bound: the
    // search's session ends; the next head unit has passed the handshake.
    void searchGivenUp() {
        const std::size_t started = phone.count("startInquiry");
        const std::size_t cancels = phone.count("cancelInquiry");
        say("AT+RINR");
        ASSERT_TRUE(heard(kOk));
        ASSERT_TRUE(phone.waitFor("startInquiry", started + 1));
        disconnectPeer(kService);
        ASSERT_TRUE(phone.waitFor("cancelInquiry", cancels + 1));
        tarn_time_advance_ms(static_cast<uint64_t>(util::RequestScope::kSettleBound.count()));
        ASSERT_TRUE(spin([&] { return log.contains("[search]: the cut operation's end did not come"); }));
        log.clear();
        ASSERT_NO_FATAL_FAILURE(handshake());
    }
    // What the head unit reads from now on, after `action`.
    testing::AssertionResult after(const std::function<void()>& action, const std::string& text) {
        mark = btkit::sppPeerReceived(kService).size();
        action();
        return heard(text);
    }

    oswtest::LogCapture log;
    testkit::FakeService<SapServerInterface> sap{peers};
};

}  // namespace rdptest
