// kelvane's remote-SIM client through NadAdapterProxy on the simulated module: the module's SAP
// port is a pseudo-terminal played by the test, the phone side a fake of dovrel's data socket.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "nad/src/test/FakeSapDataServer.h"
#include "nad/src/test/KelvaneFixture.h"
#include "proxies/NadAdapterProxy.h"
#include "simulator/modem/SapPort.h"

namespace {

using namespace std::chrono_literals;
using nadtest::Recorder;
using sap::RsapClientConnStatus;

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) {
        s += static_cast<char>(b);
    }
    return s;
}

// Requests of the module and the phone's answers, one exchange each.
struct Exchange {
    const char* name;
    std::string request;
    std::string response;
};

const std::vector<Exchange>& session() {
    static const std::vector<Exchange> exchanges = {
        {"connect", bytes({0x00, 0x01, 0, 0, 0x00, 0, 0x02, 0, 0x01, 0x2C, 0, 0}),
         bytes({0x01, 0x01, 0, 0, 0x00, 0, 0x01, 0, 0x00, 0, 0, 0})},
        {"atr", bytes({0x07, 0x00, 0, 0}),
         bytes({0x08, 0x02, 0,    0, 0x02, 0,    0x01, 0,    0x00, 0, 0, 0,
                0x06, 0,    0x04, 0, 0x3B, 0x9F, 0x96, 0x80, 0,    0, 0, 0})},
        {"apdu", bytes({0x05, 0x01, 0, 0, 0x04, 0, 0, 0x07, 0xA0, 0xA4, 0, 0, 0x02, 0x3F, 0x00, 0}),
         bytes({0x06, 0x02, 0, 0, 0x02, 0, 0x01, 0, 0x00, 0, 0, 0, 0x05, 0, 0, 0x02, 0x9F, 0x17, 0, 0})},
    };
    return exchanges;
}

class KelvaneRsap : public nadtest::KelvaneModem {
protected:
    void SetUp() override {
        ASSERT_TRUE(sapPort.start());
        // kelvane gets the default SIGPIPE action, as it has when its supervisor starts it.
        auto previous = signal(SIGPIPE, SIG_DFL);
        KelvaneModem::SetUp();
        signal(SIGPIPE, previous);
        if (HasFatalFailure()) {
            return;
        }
        nad.addServiceListener(&events);
        ASSERT_TRUE(nad.open());
        ASSERT_TRUE(testkit::runUntil(
            io, [&] { return ask<bool>([&](auto done) { nad.isReadyForRsap(done); }, 10s); }, 60s))
            << kelvane.output();
    }

    void TearDown() override {
        nad.removeServiceListener(&events);
        KelvaneModem::TearDown();
    }

    util::Status start(bool autoPin = false) {
        return ask<util::Status>([&](auto done) { nad.connectRsapClient(autoPin, done); });
    }
    util::Status stop() {
        return ask<util::Status>([&](auto done) { nad.disconenctRsapClient(done); });
    }
    RsapClientConnStatus state() {
        return ask<RsapClientConnStatus>([&](auto done) { nad.getRsapClientConnectionStatus(done); });
    }

    // (status, reason) of every remote-SIM broadcast, in order.
    std::vector<std::pair<RsapClientConnStatus, sap::RsapClientDisconnectionReason>> sapEvents() const {
        std::vector<std::pair<RsapClientConnStatus, sap::RsapClientDisconnectionReason>> out;
        for (const auto& e : events.events) {
            if (e->getClassId() == 16) {  // sap::RsapClientEvent
                const auto& parcels = static_cast<const sap::RsapClientEvent&>(*e).getParcels();
                out.emplace_back(parcels.get<RsapClientConnStatus>("status"),
                                 parcels.get<sap::RsapClientDisconnectionReason>("discReason"));
            }
        }
        return out;
    }
    bool waitSapEvent(RsapClientConnStatus status, std::chrono::milliseconds patience) {
        return testkit::runUntil(
            io,
            [&] {
                auto all = sapEvents();
                return !all.empty() && all.back().first == status;
            },
            patience);
    }

    // Start answered as pending, kelvane on the data socket, then the module reports the remote SIM.
    void connectRemoteSim() {
        ASSERT_EQ(start(), util::Status::pending);
        ASSERT_TRUE(phone.accept(30s)) << kelvane.output();
        EXPECT_EQ(state(), RsapClientConnStatus::connecting);
        EXPECT_EQ(start(), util::Status::inProgress);
        EXPECT_EQ(control("urc +UUSAPMODE: 1"), "OK");
        EXPECT_EQ(control("urc +UUSAPREMOTE: 1"), "OK");
        ASSERT_TRUE(waitSapEvent(RsapClientConnStatus::connected, 30s)) << kelvane.output();
        EXPECT_EQ(state(), RsapClientConnStatus::connected);
    }

    // Each request of the module reaches the phone unchanged, and each answer the module.
    void relay(const Exchange& exchange) {
        sapPort.send(exchange.request);
        EXPECT_EQ(phone.receive(10s), exchange.request) << exchange.name;
        ASSERT_TRUE(phone.send(exchange.response)) << exchange.name;
        EXPECT_EQ(sapPort.receive(10000), exchange.response) << exchange.name;
    }

    // A whole session: enough APDUs that the stall watch keeps the connection.
    void relaySession() {
        for (const auto& exchange : session()) {
            relay(exchange);
        }
        for (int i = 0; i < 11; ++i) {
            relay(session().back());
        }
    }

    // Stop answered as pending; the module leaves remote-SIM mode and kelvane closes the socket.
    void disconnectRemoteSim() {
        ASSERT_EQ(stop(), util::Status::pending);
        EXPECT_EQ(stop(), util::Status::inProgress);
        EXPECT_EQ(control("urc +UUSAPMODE: 0"), "OK");
        EXPECT_EQ(control("urc +UUSAPREMOTE: 0"), "OK");
        ASSERT_TRUE(waitSapEvent(RsapClientConnStatus::disconnected, 120s)) << kelvane.output();
        EXPECT_EQ(state(), RsapClientConnStatus::disconnected);
        EXPECT_EQ(stop(), util::Status::success);
    }

    modemsim::SapPort sapPort{"/dev/ttyACM0"};
    nadtest::FakeSapDataServer phone;
    NadAdapterProxy nad{io, "NadAdapter"};
    Recorder<NadAdapterProxy> events;
};

TEST_F(KelvaneRsap, RefusedDataSocketFailsTheStartAndStopWhileDisconnectedSucceeds) {
    phone.stop();
    EXPECT_EQ(state(), RsapClientConnStatus::disconnected);
    EXPECT_EQ(stop(), util::Status::success);
    EXPECT_EQ(start(), util::Status::failed);
    EXPECT_EQ(state(), RsapClientConnStatus::disconnected);
    EXPECT_TRUE(sapEvents().empty());
    EXPECT_TRUE(kelvane.running());
}

TEST_F(KelvaneRsap, StartRelayAndStop) {
    ASSERT_TRUE(phone.listening());
    connectRemoteSim();
    EXPECT_EQ(start(), util::Status::success);  // already connected
    relaySession();
    disconnectRemoteSim();
    EXPECT_TRUE(phone.waitClientClosed(30s));
    auto all = sapEvents();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].second, sap::RsapClientDisconnectionReason::unknown);
    EXPECT_EQ(all[1].second, sap::RsapClientDisconnectionReason::unknown);
}

TEST_F(KelvaneRsap, PhoneSocketClosingMidSessionLeavesKelvaneRunningAndAbleToReconnect) {
    ASSERT_TRUE(phone.listening());
    connectRemoteSim();
    relaySession();
    phone.dropClient();
    // The module goes on talking to a phone that is gone.
    sapPort.send(session().back().request);
    EXPECT_EQ(state(), RsapClientConnStatus::connected);
    disconnectRemoteSim();
    ASSERT_TRUE(kelvane.running()) << kelvane.output();
    // A new session opens the socket afresh.
    connectRemoteSim();
    relay(session().front());
    EXPECT_TRUE(kelvane.running());
}

// A restart of the library takes a connected client away: its end is broadcast, as the module's
// own end of it would be.
TEST_F(KelvaneRsap, ARestartOfTheLibraryAnnouncesTheEndOfAConnectedClient) {
    ASSERT_TRUE(phone.listening());
    connectRemoteSim();
    relaySession();
    // The module reports its settings reset: the library restarts at its next check.
    EXPECT_EQ(control("cmee 0"), "OK");
    ASSERT_TRUE(waitSapEvent(RsapClientConnStatus::disconnected, 60s)) << kelvane.output();
    EXPECT_TRUE(phone.waitClientClosed(30s));
    EXPECT_TRUE(kelvane.running()) << kelvane.output();
}

}  // namespace
