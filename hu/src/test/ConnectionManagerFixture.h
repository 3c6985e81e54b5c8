// The connection manager's test fixture: fake phone, modem and SIM access services, scripted
// (placeholder) routers and the manager's notifications as text.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bt/BtEvents.h"
#include "debug/OSW_debugTest.h"
#include "hu/src/ConnectionManagerVexo55.h"
#include "hu/src/HfgAudioRouter.h"
#include "proxies/NadAdapterInterface.h"
#include "proxies/PhoneAdapterInterface.h"
#include "proxies/SapServerInterface.h"
#include "testing/FakeService.h"
#include "testing/LoopThread.h"
#include "testing/TestRoot.h"
#include "util/TimeScale.h"
#include "util/event/Event.h"

namespace cmtest {

using namespace std::chrono_literals;
using bt::SdpServiceClass;
using util::ConnectionMode;
using Services = std::vector<SdpServiceClass>;

inline const bt::BtAddress kPhone("00:11:22:33:44:55");
inline const bt::BtAddress kOtherPhone("00:11:22:33:44:66");
inline const std::string kSimId = "8949020000123456";  // pool address from its last six digits
// The result codes used by the fake services and the scripted routers. Pending means that the
// outcome follows later as an event.
constexpr unsigned long kOk = 0;
constexpr unsigned long kFailed = 1;
constexpr unsigned long kPending = 2;

// Gives the number of the mode, not its name, and so matches the text the routers record.
inline std::string modeText(ConnectionMode mode) {
    return std::to_string(static_cast<int>(mode));
}

// What the routers were asked, in order, with scripted answers (pending unless scripted).
struct RouterScript {
    // All three routers write to this one list, so the order of calls across them can be checked.
    std::vector<std::string> calls;
    std::deque<unsigned long> createResults;
    unsigned long disconnectResult = kPending;
    // Each create call of any router takes the next result from the front. With the queue empty
    // the answer is pending, so a test that scripts nothing has links that stay open.
    unsigned long next() {
        if (createResults.empty()) {
            return kPending;
        }
        const unsigned long r = createResults.front();
        createResults.pop_front();
        return r;
    }
};

// Replaces the hands-free router's link calls with recorded text and scripted answers. The
// listener set by the manager is exposed so that a test can report link events in the router's
// place.
class ScriptedHf : public HfRouter {
public:
    ScriptedHf(tarn::armi::IoService& io, SystemEventNotifier& n, RouterScript& s)
        : HfRouter(io, n, true), m_s(s) {}
    unsigned long createServiceLink(ConnectionMode mode, const bt::BtAddress& address, bool phoneRequired,
                                    bool nadRequired) override {
        // The two flags are written as digits without a space: phone required and modem not gives
        // "10" at the end.
        m_s.calls.push_back("hf.create " + modeText(mode) + " " + address.toString() + " " +
                            std::to_string(phoneRequired) + std::to_string(nadRequired));
        return m_s.next();
    }
    unsigned long disconnectServiceLink() override {
        m_s.calls.push_back("hf.disconnect");
        return m_s.disconnectResult;
    }
    Listener* listener() const { return m_listener; }

private:
    // Only a reference, so the script has to outlive the router; the fixture declares it earlier
    // for that reason.
    RouterScript& m_s;
};

// One template serves the phone book and message routers, whose create call has no required flags.
// The name is a template argument and starts each recorded line.
template <class Router, const char* Name>
class Scripted : public Router {
public:
    Scripted(tarn::armi::IoService& io, SystemEventNotifier& n, RouterScript& s) : Router(io, n), m_s(s) {}
    unsigned long createServiceLink(ConnectionMode mode, const bt::BtAddress& address) override {
        m_s.calls.push_back(std::string(Name) + ".create " + modeText(mode) + " " + address.toString());
        return m_s.next();
    }
    unsigned long disconnectServiceLink() override {
        m_s.calls.push_back(std::string(Name) + ".disconnect");
        return m_s.disconnectResult;
    }
    void setDefaultSettings() override { m_s.calls.push_back(std::string(Name) + ".defaults"); }
    // The base class depends on a template parameter, so its member is found only through this->
    // and its type needs typename.
    typename Router::Listener* listener() const { return this->m_listener; }

private:
    RouterScript& m_s;
};

// Named arrays are needed because a string literal cannot be a template argument.
inline constexpr char kPbap[] = "pbap";
inline constexpr char kMap[] = "map";

// Turns each callback into one line of text in the order of arrival. Tests compare whole lines or
// their beginnings, so changing a format here breaks them.
class Notifications : public ConnectionManagerVexo55::Listener {
public:
    void onDeviceConnecting(const bt::BtAddress& a, bool isNad, bool acl) override {
        seen.push_back("connecting " + a.toString() + " " + std::to_string(isNad) + std::to_string(acl));
    }
    void onDeviceConnected(util::Status status, bool complete, const bt::BtAddress& a,
                           const Services& services, RdpParam::ConnType type, uint8_t errCode) override {
        // Status and completeness come first, so "connected success 1" matches a complete
        // connection whatever its address and services.
        std::string text = std::string("connected ") + util::toString(status) + " " +
                           std::to_string(complete) + " " + a.toString() + " [";
        for (auto s : services) {
            text += std::string(bt::toString(s)) + ",";
        }
        // The error code is promoted to int and appears as a decimal number, so 0x13 reads as 19.
        seen.push_back(text + "] type " + std::to_string(type) + " err " + std::to_string(errCode));
    }
    void onDeviceDisconnected(util::Status status, const bt::BtAddress& a, uint8_t err) override {
        seen.push_back(std::string("disconnected ") + util::toString(status) + " " + a.toString() + " err " +
                       std::to_string(err));
    }
    void onAutoConnectDeactivated() override { seen.push_back("autoconnect off"); }
    std::vector<std::string> seen;
};

// Builds a link event as the phone service would broadcast it. The parcel types are spelled out
// because status and error code are passed as unsigned long and unsigned char.
inline std::shared_ptr<util::Event> linkEvent(bt::ConnectionEvents::EventId id, bt::BtProfile profile,
                                              unsigned long status, unsigned char errCode,
                                              const bt::BtAddress& address = kPhone) {
    auto event = std::make_shared<bt::ConnectionEvent>(id);
    auto& p = event->getParcels();
    p.add<bt::BtAddress>("btaddr") = address;
    p.add<unsigned long>("btstatus") = status;
    p.add<unsigned char>("errcode") = errCode;
    p.add<bt::BtProfile>("profile") = profile;
    p.add<bt::RemoteDeviceType>("devtype") = bt::RemoteDeviceType::mobile;
    return event;
}

// The manager talks to fake services running on the peers thread and to scripted routers, while
// the test thread runs io. A test scripts the answers, calls start and then waits with runUntil
// for calls or notifications.
class ConnectionManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        (void)testkit::prepare("/var/ac/x");
        // Scripted before start, because activating the agent may already ask for settings. The
        // phone has a ringtone setting of 3, and the modem answers that it has none.
        phone.on("getDeviceSetting")
            .reply(DeviceSettingAgent::SettingResult(kPhone.toString(), rdp::DeviceSetting::ringtone, 3,
                                                     util::Status::success));
        nad.on("getDeviceSetting")
            .reply(DeviceSettingAgent::SettingResult("", rdp::DeviceSetting::ringtone, 0,
                                                     util::Status::notFound));
        phone.on("disconnectDevice").reply(kOk);
        phone.on("forceDeviceDisconnecton").reply(kPending);
    }
    // readList: the auto-connect list's file is read, as the dispatcher's activation does.
    void start(ConnectionMode mode, bool readList = true) {
        // The manager keeps using the agent, so the agent is created and activated first. A test
        // that calls start again has to deactivate both beforehand, since these assignments
        // destroy the old objects.
        agent = std::make_unique<DeviceSettingAgent>(io);
        ASSERT_TRUE(agent->activate(mode));
        manager = std::make_unique<ConnectionManagerVexo55>(io, hf, pbap, map, *agent);
        ASSERT_TRUE(manager->activate(mode, false));
        // The location has to be known before the list is loaded.
        manager->setAutoConnectFileLocation("/var/ac/");
        if (readList) {
            (void)manager->loadAutoConnectList();
        }
        ASSERT_TRUE(manager->registerListener(&notes));
        // Registering the same listener twice has to be refused.
        EXPECT_FALSE(manager->registerListener(&notes));
    }
    void TearDown() override {
        // The captured log is printed only for a failed test.
        if (HasFailure()) {
            log.print();
        }
        // A test that never called start has no manager. Otherwise the manager goes first, while
        // its agent is still active.
        if (manager) {
            manager->deactivate();
            agent->deactivate();
        }
    }
    template <class Pred>
    bool runUntil(Pred pred, std::chrono::milliseconds timeout = 10s) {
        return testkit::runUntil(io, pred, timeout);
    }
    bool seenCount(std::size_t n) {
        // Waits for at least n notifications, so more may have arrived by the time it returns.
        return runUntil([&] { return notes.seen.size() >= n; });
    }
    // A phone with default settings whose link comes up at once and that offers services.
    void scriptPhone(const Services& services, util::Status settings = util::Status::success) {
        // The status is captured by value because the answer is given after this function has
        // returned.
        phone.on("getDeviceSettings").answer([settings](const testkit::FakeCall& call) {
            return testkit::FakeReply::value(PhoneAdapterInterface::SettingsResult(
                call.arg<std::string>(), bt::BtDeviceSettings(), settings));
        });
        // An immediate success needs no link event, unlike the pending answer that the
        // auto-connect tests script.
        phone.on("connectDevice").reply(kOk);
        phone.on("searchServices").reply(PhoneAdapterInterface::ServicesResult(kOk, services));
    }
    // Has to produce the same text as onDeviceConnecting in Notifications, as it is compared with
    // it.
    std::string connecting(bool isNad, bool acl, const bt::BtAddress& a = kPhone) {
        return "connecting " + a.toString() + " " + std::to_string(isNad) + std::to_string(acl);
    }

    oswtest::LogCapture log;
    // Stands before the services and the manager, so the time scale is set before they are created
    // and lasts until they are gone.
    util::ScopedTimeScale scale{0.01};
    // The fakes run on this thread, so it is declared before them and destroyed after them.
    testkit::LoopThread peers;
    testkit::FakeService<PhoneAdapterInterface> phone{peers};
    testkit::FakeService<NadAdapterInterface> nad{peers};
    testkit::FakeService<SapServerInterface> sap{peers};
    tarn::armi::IoService io;
    SystemEventNotifier notifier;
    RouterScript script;
    ScriptedHf hf{io, notifier, script};
    Scripted<PbapRouter, kPbap> pbap{io, notifier, script};
    Scripted<MapRouter, kMap> map{io, notifier, script};
    Notifications notes;
    std::unique_ptr<DeviceSettingAgent> agent;
    // Declared last and so destroyed first, before the agent, routers and io that it was built on.
    std::unique_ptr<ConnectionManagerVexo55> manager;
};

}  // namespace cmtest
