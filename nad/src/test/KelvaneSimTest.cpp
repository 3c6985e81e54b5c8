// kelvane's SIM, network and settings methods through NadAdapterProxy on the simulated
// module: PIN entry and the automatic entry of the stored PIN after a SIM change, the
// SIM-detect debounce, the PIN kept out of every log, and the network and settings methods.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "nad/src/test/KelvaneFixture.h"
#include "proxies/NadAdapterProxy.h"

namespace {

using namespace std::chrono_literals;
using nadtest::Recorder;
using ConnectionEvents = nad::ConnectionEvents;

class KelvaneSim : public nadtest::KelvaneModem {
protected:
    template <class T>
    std::vector<T> values(ConnectionEvents::EventId id, const char* key) const {
        std::vector<T> out;
        for (const auto& e : events.events) {
            const auto& c = static_cast<const nad::ConnectionEvent&>(*e);
            if (c.getEventId() == id) {
                out.push_back(c.getParcels().get<T>(key));
            }
        }
        return out;
    }

    size_t count(ConnectionEvents::EventId id) const {
        size_t n = 0;
        for (const auto& e : events.events) {
            n += static_cast<const nad::ConnectionEvent&>(*e).getEventId() == id ? 1 : 0;
        }
        return n;
    }

    std::vector<nad::SimState> simStates() const {
        return values<nad::SimState>(ConnectionEvents::EventIdSimStateChanged, "state");
    }

    bool waitSimState(nad::SimState state, std::chrono::milliseconds patience = 90s) {
        return testkit::runUntil(
            io,
            [&] {
                auto states = simStates();
                return !states.empty() && states.back() == state;
            },
            patience);
    }

    void open() {
        nad.addServiceListener(&events);
        ASSERT_TRUE(nad.open());
    }

    void TearDown() override {
        nad.removeServiceListener(&events);
        KelvaneModem::TearDown();
    }

    NadAdapterProxy nad{io, "NadAdapter"};
    Recorder<NadAdapterProxy> events;
};

class KelvaneLockedSim : public KelvaneSim {
protected:
    KelvaneLockedSim() { simMode = "pin"; }
};

// The PIN of the simulated SIM, and how it may appear in a log line.
const char* const kPin = "1234";
const char* const kPinLeaks[] = {"\"1234\"", "=1234", ",1234", ": 1234", ":1234"};

TEST_F(KelvaneLockedSim, PinUnlocksStoredPinIsEnteredAgainAfterSimChangeAndNeverLogged) {
    open();
    ASSERT_TRUE(testkit::runUntil(
        io,
        [&] {
            return ask<nad::SimState>([&](auto done) { nad.getSimState(done); }, 10s) ==
                   nad::SimState::PinRequest;
        },
        90s))
        << kelvane.output();

    EXPECT_TRUE(ask<bool>([&](auto done) { nad.enterSimPin(kPin, done); }));
    ASSERT_TRUE(waitSimState(nad::SimState::PinOk)) << kelvane.output();
    EXPECT_EQ(ask<nad::SimState>([&](auto done) { nad.getSimState(done); }), nad::SimState::PinOk);

    // The SIM leaves and comes back: its slot line is debounced, the PIN is asked again and
    // entered from the store without a PIN-requested broadcast.
    ASSERT_TRUE(kelvane.waitForOutput("sim id detected", 60s)) << kelvane.output();
    events.events.clear();
    ASSERT_EQ(control("sim remove"), "OK");
    ASSERT_TRUE(testkit::runUntil(
        io,
        [&] {
            return !values<nad::SimPresence>(ConnectionEvents::EventIdLocalSimPresenceChanged, "status")
                        .empty();
        },
        30s))
        << kelvane.output();
    EXPECT_EQ(values<nad::SimPresence>(ConnectionEvents::EventIdLocalSimPresenceChanged, "status").back(),
              nad::SimPresence::no);
    EXPECT_EQ(ask<nad::SimPresence>([&](auto done) { nad.getLocalSimPresence(done); }), nad::SimPresence::no);
    ASSERT_TRUE(waitSimState(nad::SimState::SimMissing)) << kelvane.output();

    events.events.clear();
    ASSERT_EQ(control("sim insert"), "OK");
    ASSERT_TRUE(waitSimState(nad::SimState::PinOk)) << kelvane.output();
    for (auto s : simStates()) {
        EXPECT_NE(s, nad::SimState::PinRequest) << "the stored PIN answers the request";
    }
    EXPECT_NE(kelvane.output().find("(sim state notif. locked!)"), std::string::npos);
    EXPECT_EQ(values<nad::SimPresence>(ConnectionEvents::EventIdLocalSimPresenceChanged, "status").back(),
              nad::SimPresence::yes);

    // The PIN appears in no log line: not in the adapter's, the engine's command and answer
    // lines, nor in the emulated port's lines.
    for (const char* leak : kPinLeaks) {
        EXPECT_EQ(kelvane.output().find(leak), std::string::npos) << leak;
    }
    EXPECT_NE(kelvane.output().find("AT+CPIN=\"****\""), std::string::npos);
}

TEST_F(KelvaneSim, NetworkCallAndDeviceSettingsReachTheModule) {
    ASSERT_TRUE(waitRegistered()) << kelvane.output() << modem.output();
    open();
    using M = NadAdapterInterface::NetworkOperatingMode;

    // The first matching mode decides: [UMTS, automatic] gives 3G only.
    EXPECT_EQ(ask<nad::Status>([&](auto done) {
                  nad.setNetworkOperatingModes({M::Umts, M::Automatic}, done);
              }),
              nad::Status::Ok);
    auto modes = ask<std::vector<NadAdapterInterface::NetworkOperatingModeExtended>>(
        [&](auto done) { nad.getNetworkOperatingModes(done); });
    ASSERT_EQ(modes.size(), 4u) << kelvane.output();
    EXPECT_TRUE(modes[1].isCurrentlySelected);
    EXPECT_EQ(modes[1].operatingMode, M::Umts);
    // LTE alone is no supported configuration.
    EXPECT_EQ(ask<nad::Status>([&](auto done) { nad.setNetworkOperatingModes({M::Lte}, done); }),
              nad::Status::NotSupported);

    // An operator id that is not decimal is refused; kelvane runs on.
    EXPECT_EQ(ask<nad::Status>([&](auto done) { nad.setNetworkProvider("26x01", done); }),
              nad::Status::InvalidParameter);

    auto list = ask<std::pair<nad::Status, std::vector<NadAdapterInterface::NetworkProvider>>>(
        [&](auto done) { nad.requestNetworkProviderList(done); }, 180s);
    EXPECT_EQ(list.first, nad::Status::Ok) << kelvane.output();
    EXPECT_FALSE(list.second.empty());

    // Caller id: hiding the number is read back as hidden.
    using C = NadAdapterInterface::CallingLineIdentification;
    EXPECT_EQ(
        ask<nad::Status>([&](auto done) { nad.setCallingLineIdentification(C::NumberSuppressed, done); }),
        nad::Status::Ok);
    auto clir = ask<std::pair<nad::Status, C>>([&](auto done) { nad.getCallingLineIdentification(done); });
    EXPECT_EQ(clir.first, nad::Status::Ok);
    EXPECT_EQ(clir.second, C::NumberSuppressed);
    auto waiting = ask<nad::Status>([&](auto done) { nad.getCallWaitingToneActive(done); });
    EXPECT_TRUE(waiting == nad::Status::Active || waiting == nad::Status::Inactive) << int(waiting);

    // Device settings: defaults on a fresh SIM database, then the stored device answers.
    using S = rdp::DeviceSetting;
    using Setting = std::tuple<std::string, rdp::DeviceSetting, int, util::Status>;
    auto pin = ask<Setting>([&](auto done) { nad.getDeviceSetting("00:11:22:33:44:55", S::storePin, done); });
    EXPECT_EQ(pin, Setting("00:11:22:33:44:55", S::storePin, 1, util::Status::success));
    EXPECT_EQ(ask<util::Status>(
                  [&](auto done) { nad.setDeviceSetting("00:11:22:33:44:55", S::sendVolume, 5, done); }),
              util::Status::success);
    auto other =
        ask<Setting>([&](auto done) { nad.getDeviceSetting("66:77:88:99:AA:BB", S::sendVolume, done); });
    EXPECT_EQ(other, Setting("00:11:22:33:44:55", S::sendVolume, 5, util::Status::success));
    // Outside the block: refused, nothing written.
    EXPECT_EQ(
        ask<util::Status>([&](auto done) { nad.setDeviceSetting("00:11", static_cast<S>(10), 1, done); }),
        util::Status::invalidParam);
    EXPECT_EQ(ask<util::Status>(
                  [&](auto done) { nad.setDeviceSetting(std::string(100, 'a'), S::ringtone, 1, done); }),
              util::Status::invalidParam);
    EXPECT_EQ(std::get<3>(
                  ask<Setting>([&](auto done) { nad.getDeviceSetting("00:11", static_cast<S>(200), done); })),
              util::Status::invalidParam);

    // Contact source through the per-SIM string parameter.
    EXPECT_TRUE(
        ask<bool>([&](auto done) { nad.setBtAddressAsContactSource("00:11:22:33:44:55", true, done); }));
    EXPECT_EQ(ask<std::string>([&](auto done) { nad.getBtAddressOfContactSource(done); }),
              "00:11:22:33:44:55");

    // No room for the SIM's database (its folder is a file for a while): no setting is answered as
    // stored; with room again, asking again stores each.
    auto selected =
        std::find_if(list.second.begin(), list.second.end(), [](const auto& p) { return p.isSelected; });
    ASSERT_NE(selected, list.second.end());
    const std::string provider = selected->id;
    auto settings = [&](bool room) {
        SCOPED_TRACE(room ? "room" : "no room");
        EXPECT_EQ(ask<util::Status>(
                      [&](auto done) { nad.setDeviceSetting("00:11:22:33:44:55", S::sendVolume, 4, done); }),
                  room ? util::Status::success : util::Status::failed);
        EXPECT_EQ(ask<bool>([&](auto done) { nad.linkSimIdWithBtAddress("00:11:22:33:44:55", done); }), room);
        EXPECT_EQ(ask<nad::Status>([&](auto done) { nad.setNetworkProvider(provider, done); }),
                  room ? nad::Status::Ok : nad::Status::NotSupported);
        EXPECT_EQ(
            ask<bool>([&](auto done) { nad.setBtAddressAsContactSource("66:77:88:99:AA:BB", true, done); }),
            room);
        EXPECT_EQ(ask<nad::Status>([&](auto done) { nad.setNetworkRoamingPermission(false, done); }),
                  room ? nad::Status::Ok : nad::Status::NotSupported);
    };
    const std::string data = nadtest::dataFolder() + "/data";
    ASSERT_EQ(rename(data.c_str(), (data + ".away").c_str()), 0);
    std::ofstream(data) << "no folder";
    settings(false);
    ASSERT_EQ(unlink(data.c_str()), 0);
    ASSERT_EQ(rename((data + ".away").c_str(), data.c_str()), 0);
    settings(true);

    // A second re-entry request before the SIM asks again for its PIN is refused with status 2.
    auto first = ask<nad::Status>([&](auto done) { nad.requestReenterSIMPin(done); });
    EXPECT_EQ(first, nad::Status::Ok) << kelvane.output();
    EXPECT_EQ(ask<nad::Status>([&](auto done) { nad.requestReenterSIMPin(done); }), nad::Status::Inactive);
    EXPECT_TRUE(kelvane.running());
}

// A PIN re-entry resets the SIM; the step is reported once, when the reset has run.
TEST_F(KelvaneSim, PinReentryIsReportedOnceWhenTheSimResetHasRun) {
    ASSERT_TRUE(kelvane.waitForOutput("sim id detected", 90s)) << kelvane.output();
    open();
    auto reentries = [&] { return count(ConnectionEvents::EventIdPinReenter); };
    EXPECT_EQ(ask<nad::Status>([&](auto done) { nad.requestReenterSIMPin(done); }), nad::Status::Ok);
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return reentries() > 0; }, 90s))
        << kelvane.output();
    // The reset ends with the SIM switched on again; once the module has answered that, no
    // further report follows.
    std::vector<std::string> groups;
    ASSERT_TRUE(kelvane.waitForMatch("\\(id:([0-9]+)\\)[^\n]*Cmd:\"AT\\+CFUN=1\"", 30s, &groups))
        << kelvane.output();
    ASSERT_TRUE(kelvane.waitForOutput("Cmd complete:[OK](id:" + groups.at(1) + ")", 30s)) << kelvane.output();
    EXPECT_FALSE(testkit::runUntil(
        io, [&] { return reentries() > 1; }, 1s));
    EXPECT_EQ(reentries(), 1u);
}

// The identity remembered before notifications were on is told once: after a SIM swap only the
// new card's identity is told, however often notifications are switched on again.
TEST_F(KelvaneSim, RememberedSimIdIsToldOnceAndNotAgainAfterASimSwap) {
    ASSERT_TRUE(kelvane.waitForOutput("sim id remembered", 90s)) << kelvane.output();
    open();
    auto identities = [&] { return values<std::string>(ConnectionEvents::EventIdSimIdReady, "identity"); };
    nad.enableNotificationToHuService(true);
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return identities().size() == 1; }, 10s))
        << kelvane.output();
    const std::string first = identities()[0];
    EXPECT_EQ(first, "89490200001234567890");

    // The card is changed once the library has opened its books on the first one.
    ASSERT_TRUE(kelvane.waitForOutput("onCalllistReady() : 1", 120s)) << kelvane.output();
    ASSERT_EQ(control("sim remove"), "OK");
    ASSERT_TRUE(kelvane.waitForOutput("onCalllistReady() : 0", 60s)) << kelvane.output();
    ASSERT_EQ(control("sim insert 89490200009876543210"), "OK");
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return identities().size() == 2; }, 90s))
        << kelvane.output();
    EXPECT_EQ(identities()[1], "89490200009876543210");

    // Switched on again (the head unit came back): the status broadcasts that follow come
    // after anything the switch posts.
    nad.enableNotificationToHuService(true);
    size_t signals = count(ConnectionEvents::EventIdInternetConnectionSignalStrength);
    bool answered = false;
    nad.getInternetConnectionStatus([&](const tarn::armi::ErrorCode& ec) {
        EXPECT_FALSE(ec);
        answered = true;
    });
    ASSERT_TRUE(testkit::runUntil(
        io,
        [&] {
            return answered && count(ConnectionEvents::EventIdInternetConnectionSignalStrength) > signals;
        },
        10s));
    EXPECT_EQ(identities(), (std::vector<std::string>{first, "89490200009876543210"}));
}

TEST_F(KelvaneSim, WithDataPermittedConnectInternetSetsUpTheDataInterface) {
    ASSERT_TRUE(waitRegistered()) << kelvane.output() << modem.output();
    open();
    bool permitted = false;
    nad.setDataConnectionPermission(true, [&](const tarn::armi::ErrorCode& ec) {
        EXPECT_FALSE(ec);
        permitted = true;
    });
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return permitted; }, 10s));
    EXPECT_TRUE(ask<bool>([&](auto done) { nad.isDataConnectionPermitted(done); }));
    NadAdapterInterface::ProviderConnectionConfiguration configuration;
    configuration.providerConnectionName = "car";
    configuration.accessPointName = "internet.example";
    configuration.pdpType = 1;
    EXPECT_EQ(ask<nad::Status>([&](auto done) { nad.setInternetAccessPoint(configuration, done); }),
              nad::Status::Ok);
    bool asked = false;
    nad.connectInternet([&](const tarn::armi::ErrorCode& ec) {
        EXPECT_FALSE(ec);
        asked = true;
    });
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return asked; }, 120s))
        << kelvane.output();
    ASSERT_TRUE(testkit::waitUntil([&] { return netConf.count("setUp") > 0; }, 60s)) << kelvane.output();
}

}  // namespace
