// The telephone service's requests against scripted modem, head-unit and diagnostic services on
// their sockets, called by the generated TelSG client over TCP: the status and setting rules,
// duplicate refusals, the modem link dropped mid-request, the provider search and the access point.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "debug/OSW_debugTest.h"
#include "proxies/DiagnosticInterface.h"
#include "proxies/DiagnosticProxy.h"
#include "proxies/HuAdapterInterface.h"
#include "proxies/HuAdapterProxy.h"
#include "proxies/NadAdapterInterface.h"
#include "proxies/NadAdapterProxy.h"
#include "proxies/NadEvents.h"
#include "proxies/WlanConfInterface.h"
#include "proxies/WlanConfProxy.h"
#include "telsg/gen/TelSGServiceClient.h"
#include "telsg/src/TelSGServiceImpl.h"
#include "telsg/src/test/ModemReports.h"
#include "telsg/src/test/TelephoneRig.h"
#include "telsg/test/ServiceHarness.h"
#include "testing/FakeService.h"
#include "testing/TestRoot.h"
#include "util/TimeScale.h"

namespace {

using namespace std::chrono_literals;
namespace tsg = communication::telephoneSG;
namespace conn = communication::connectivity;
using Client = tsg::TelSGServiceClient;
using Nad = NadAdapterInterface;
using Status = nad::Status;
using Events = nad::ConnectionEvents;

// Enums, bools and small integers of an event all pass through int here, so an int8_t handle of 7
// becomes "7" and not the character with that code, and true becomes "1".
std::string num(int value) {
    return std::to_string(value);
}

// A head-unit client keeping the events it receives as texts: the name and the values.
class EventClient : public Client {
public:
    using Client::Client;

    // Setting events share one layout: name, value, process status, process result, client id.
    // "callingLineIdentificationChanged 1 1 255 4" is value 1, status 1, result 255 for client 4.
    // The expected texts in the tests spell this out literally, so a changed order or separator
    // here breaks them.
    void callingLineIdentificationChanged(const tsg::CallingLineIdentificationType::type& v,
                                          const tsg::TelSGProcessStatus::type& s,
                                          const tsg::TelSGProcessResult::type& r, int16_t c) override {
        add("callingLineIdentificationChanged " + num(v) + " " + num(s) + " " + num(r) + " " + num(c));
    }
    void callWaitingChanged(bool v, const tsg::TelSGProcessStatus::type& s,
                            const tsg::TelSGProcessResult::type& r, int16_t c) override {
        add("callWaitingChanged " + num(v) + " " + num(s) + " " + num(r) + " " + num(c));
    }
    void networkOperatingModesChanged(const tsg::NetworkOperatingModeType::type& v,
                                      const tsg::TelSGProcessStatus::type& s,
                                      const tsg::TelSGProcessResult::type& r, int16_t c) override {
        add("networkOperatingModesChanged " + num(v) + " " + num(s) + " " + num(r) + " " + num(c));
    }
    void dataConnectionPermissionChanged(bool v, const tsg::TelSGProcessStatus::type& s,
                                         const tsg::TelSGProcessResult::type& r, int16_t c) override {
        add("dataConnectionPermissionChanged " + num(v) + " " + num(s) + " " + num(r) + " " + num(c));
    }
    void networkRoamingPermissionChanged(const tsg::RoamingPermissionStatus::type& v,
                                         const tsg::TelSGProcessStatus::type& s,
                                         const tsg::TelSGProcessResult::type& r, int16_t c) override {
        add("networkRoamingPermissionChanged " + num(v) + " " + num(s) + " " + num(r) + " " + num(c));
    }
    void roamingDataConnectionPermissionChanged(const tsg::RoamingPermissionStatus::type& v,
                                                const tsg::TelSGProcessStatus::type& s,
                                                const tsg::TelSGProcessResult::type& r, int16_t c) override {
        add("roamingDataConnectionPermissionChanged " + num(v) + " " + num(s) + " " + num(r) + " " + num(c));
    }
    // Each provider contributes its id and a comma, so two providers read "[26201,26202,]" and an
    // empty list "[]". The search handle follows the list and comes before status, result and
    // client id.
    void replyNetworkProviderList(const std::vector<tsg::NetworkProvider>& list, int8_t handle,
                                  const tsg::TelSGProcessStatus::type& s,
                                  const tsg::TelSGProcessResult::type& r, int16_t c) override {
        std::string ids;
        for (const auto& p : list) {
            ids += p.id + ",";
        }
        add("replyNetworkProviderList [" + ids + "] " + num(handle) + " " + num(s) + " " + num(r) + " " +
            num(c));
    }
    // This event carries no client id, so its text ends with the result, as in
    // "callForwardingConfigurationProcessStatusChanged 1 255".
    void callForwardingConfigurationProcessStatusChanged(const tsg::TelSGProcessStatus::type& s,
                                                         const tsg::TelSGProcessResult::type& r) override {
        add("callForwardingConfigurationProcessStatusChanged " + num(s) + " " + num(r));
    }
    void callForwardingConfigurationChanged(const tsg::CallForwardingConfiguration& f, int16_t c) override {
        add("callForwardingConfigurationChanged " + f.forwardingNumber + " " + num(c));
    }
    void writingLogFileStatusChanged(const tsg::TelSGProcessStatus::type& s,
                                     const tsg::TelSGProcessResult::type& r, int16_t c) override {
        add("writingLogFileStatusChanged " + num(s) + " " + num(r) + " " + num(c));
    }
    // The access point name comes right after the event name, so a test can wait for a prefix that
    // ends with the name and leave the flags open. The user id and password are left out of the
    // text.
    void notifyInternetAccessPointChanged(const conn::InternetAccessPoint& iap, bool deleted,
                                          int16_t c) override {
        add("notifyInternetAccessPointChanged " + iap.connectionSettings.accessPointName +
            " deleted=" + num(deleted) + " available=" + num(iap.isAvailable) +
            " configured=" + num(iap.isConfigured) + " auto=" + num(iap.isAutoConfigured) + " " + num(c));
    }
    void replyRemoveInternetAccessPoint(bool ok, int16_t c) override {
        add("replyRemoveInternetAccessPoint " + num(ok) + " " + num(c));
    }
    void networkProviderSelectionModeChanged(const tsg::NetworkProviderSelectionMode::type& m,
                                             int16_t c) override {
        add("networkProviderSelectionModeChanged " + num(m) + " " + num(c));
    }
    void privacyModeChanged(bool enabled, int16_t c) override {
        add("privacyModeChanged " + num(enabled) + " " + num(c));
    }
    void voLTEStatusChanged(bool v, const tsg::TelSGProcessStatus::type& s,
                            const tsg::TelSGProcessResult::type& r, int16_t c) override {
        add("voLTEStatusChanged " + num(v) + " " + num(s) + " " + num(r) + " " + num(c));
    }
    void automaticConnectionEstablishmentEnabledChanged(bool enabled, int16_t c) override {
        add("automaticConnectionEstablishmentEnabledChanged " + num(enabled) + " " + num(c));
    }
    void networkProviderChanged(const std::string& id, const tsg::TelSGProcessStatus::type& s,
                                const tsg::TelSGProcessResult::type& r, int16_t c) override {
        add("networkProviderChanged " + id + " " + num(s) + " " + num(r) + " " + num(c));
    }

    // Waits until count events begin with prefix.
    bool waitFor(const std::string& prefix, size_t count = 1) {
        // The predicate runs under the lock before the first sleep, so events that arrived earlier
        // count and one arriving in between is not missed. The count is a minimum over what was
        // received since the last clear(); after 10 s without it the result is false.
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [&] { return matching(prefix).size() >= count; });
    }
    // The result is a copy made under the lock, in order of arrival, and an empty prefix selects
    // everything. It does not wait, so a caller first needs settle() or an answer that the service
    // sends after the events in question.
    std::vector<std::string> events(const std::string& prefix = "") {
        std::lock_guard<std::mutex> lock(m_mutex);
        return matching(prefix);
    }
    // Only events that have arrived are dropped. One still on its way lands in the emptied list,
    // so the requests of an earlier step should be answered before this is called.
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.clear();
    }

    // createClient builds its client through this factory, which is what makes the
    // static_pointer_cast to EventClient in SetUp valid. With a factory for another type the cast
    // would still compile and give a wrong pointer.
    class Factory : public Client::Factory {
    public:
        std::shared_ptr<quorlane::RpcClient> create(
            const std::shared_ptr<quorlane::RpcServiceBroker>& broker, const std::string& uri,
            const std::shared_ptr<quorlane::locks::ILockable>& lock) const override {
            return std::make_shared<EventClient>(broker, uri, lock);
        }
    };

private:
    // A waiter is woken for every event and checks its own prefix and count again, so no condition
    // per event name is needed.
    void add(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(text);
        m_changed.notify_all();
    }
    // The caller holds m_mutex, as waitFor and events do. The mutex is not recursive, so taking it
    // here as well would deadlock.
    std::vector<std::string> matching(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& e : m_events) {
            // The match is anchored at the start, so "dataConnectionPermissionChanged" does not
            // find "roamingDataConnectionPermissionChanged". It is open at the end: a text ending
            // in client id 1 also matches the same event for client 12. An event shorter than the
            // prefix simply compares unequal.
            if (e.compare(0, prefix.size(), prefix) == 0) {
                out.push_back(e);
            }
        }
        return out;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_events;
};

// The message of the declared exception a call ended with; "ok" without one.
template <class E, class F>
std::string outcome(F call) {
    // Only E is caught. Another exception type passes through, which lets two calls of outcome be
    // nested for two types, and otherwise ends the test as a failure. An exception with an empty
    // message gives "", which stays distinct from "ok".
    try {
        call();
    } catch (const E& e) {
        return e.message;
    }
    return "ok";
}

// The log is captured before the services start and after they end.
struct CapturedLog {
    oswtest::LogCapture log;
};

// Bases are built from left to right and destroyed in reverse, so CapturedLog has to stand before
// TelephoneRig: the capture then exists during the whole life of the rig, including its
// destructor.
class TelephoneRequestsTest : public ::testing::Test,
                              protected CapturedLog,
                              protected telsgtest::TelephoneRig {
protected:
    void SetUp() override {
        ASSERT_TRUE(start());
        uint16_t port = telsg::test::addLoopbackServer(*server.broker, 6);
        client = std::static_pointer_cast<EventClient>(Client::createClient(
            clientBroker.broker, telsg::test::loopbackUri(port, 0), EventClient::Factory()));
        // The connection is up before the client subscribes, and the subscription as client 1 is
        // in place before a test body triggers events it wants to see.
        client->getTransport()->waitForConnection();
        client->subscribe(1);
    }
    // GoogleTest calls TearDown even when SetUp ended with a fatal failure, so the service may not
    // exist yet and stop() is called only when it does.
    void TearDown() override {
        if (service) {
            stop();
        }
    }

    // Every event and answer the service sent before now has been handled by the client.
    void settle() { client->isVoLTE(1); }

    // Fills the parcels of an event and broadcasts it from the fake modem. Returning says nothing
    // about the service having handled it; a caller that depends on that waits for a client event
    // or a log line.
    void nadEvent(Events::EventId id, const std::function<void(util::ParcelCollection&)>& fill) {
        nad::ConnectionEvent ev(id);
        fill(ev.getParcels());
        nad.broadcast(ev);
    }
    // Counts lines, not occurrences: a line that contains the text twice adds one.
    size_t logged(const std::string& text) const {
        auto lines = log.texts();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
    // Returns once the service has taken the new status.
    void connectionStatus(nad::InternetConnectionStatus status) {
        // The service logs the status it takes, and that line is the signal waited for. The same
        // status may have been logged before, so the count is read ahead of the broadcast and has
        // to grow; merely finding the text could be satisfied by an old line.
        std::string taken = "m_internetConnectionStatus: " + num(static_cast<int>(status));
        size_t before = logged(taken);
        nadEvent(Events::EventIdInternetConnectionStatus, [status](util::ParcelCollection& p) {
            p.add<nad::InternetConnectionStatus>("status") = status;
        });
        // A fatal assertion leaves only this helper, not the test that called it. Callers
        // therefore wrap it in ASSERT_NO_FATAL_FAILURE where going on with the old status would
        // make no sense.
        ASSERT_TRUE(telsg::test::eventually([&] { return logged(taken) > before; }));
    }
    // Runs a member of the service on the io thread and returns after it has run. What the member
    // opened may still be waiting in a queue by then.
    void onLoop(void (TelSGServiceImpl::*action)()) {
        ASSERT_TRUE(onIoThread([this, action] {
            ((*service).*action)();
            return true;
        }));
    }
    // The WCC peer's connect.
    void wccConnect() {
        ASSERT_TRUE(onIoThread([this] {
            service->internetGatewayRequestConnect();
            return true;
        }));
    }

    // What the automatic connection needs but a free connection queue: data and roaming data
    // permitted, the coding and the user's setting on, a network with its access point.
    void readyForAutomaticConnection(bool roaming = false) {
        // The settings are changed on the io thread, where the service runs its own handlers, so
        // they cannot change in the middle of one.
        ASSERT_TRUE(onIoThread([this] {
            service->setAutoIapConnectionParams({true, true, true, ""});
            userRequest = false;
            return true;
        }));
        // The modem's report carries client id 0, and the event that follows it shows that the
        // service has taken the permissions. The access point is reported only after that, so the
        // order in which the service learns the two is fixed.
        nadEvent(Events::EventIdDataConnectionPermissionsReady, [](util::ParcelCollection& p) {
            telsgtest::fillPermissions(p, true, nad::RoamingPermissionStatus::PERMITTED);
        });
        ASSERT_TRUE(client->waitFor("dataConnectionPermissionChanged 1 0 0 0"));
        nadEvent(Events::EventIdInternetAccessPointChanged, [roaming](util::ParcelCollection& p) {
            telsgtest::fillAccessPoint(p, "4G", roaming, "internet.example");
        });
        ASSERT_TRUE(client->waitFor("notifyInternetAccessPointChanged internet.example"));
    }

    // The bound counts waiting requests only. With one more running, kBound + 1 requests are
    // accepted and number kBound + 2 is the first to be refused.
    static constexpr std::size_t kBound =
        telsg::RpcTransactionQueue<TelSGServiceImpl::Processor>::kMaxWaiting;

    // One permissions request runs and stays at the modem, kBound wait behind it, one more is
    // refused.
    void fillPermissionsQueue() {
        // The ids run from 1 to kBound + 1 and last is kBound + 2. They have to differ, because a
        // second waiting request of the same kind from one client is refused as a duplicate and
        // the queue would not fill.
        const char* held = "isNetworkRoamingPermitted";
        const int16_t last = static_cast<int16_t>(kBound + 2);
        // The one-time rule takes the first call and holds it; the standing rule answers the
        // waiting requests when their turn comes after the release.
        nad.on(held).once().never();
        nad.on(held).reply(nad::RoamingPermissionStatus::PERMITTED);
        for (int16_t id = 1; id < last; ++id) {
            m_permissionRequests.push_back(client->send_isNetworkRoamingPermitted(id));
        }
        // This call blocks until its answer, and requests on one connection are taken in order, so
        // the refusal also shows that the service has taken the ones sent before it.
        EXPECT_EQ(
            outcome<exceptions::OperationNotSupported>([&] { client->isNetworkRoamingPermitted(last); }),
            "OPERATION PENDING");
        // The held call must have arrived at the fake before drainPermissionsQueue can release it.
        ASSERT_TRUE(nad.waitFor(held, 1));
    }
    // The slow permissions request ends; every waiting one is answered.
    void drainPermissionsQueue() {
        // Releasing the held call lets the queue move on; the requests behind it are answered by
        // the standing rule set in fillPermissionsQueue, so one release is enough for the whole
        // queue.
        ASSERT_TRUE(nad.release("isNetworkRoamingPermitted",
                                testkit::FakeReply::value(nad::RoamingPermissionStatus::PERMITTED)));
        for (const auto& request : m_permissionRequests) {
            EXPECT_EQ(client->recv_isNetworkRoamingPermitted(request),
                      tsg::RoamingPermissionStatus::PERMITTED);
        }
        // The list is emptied so that a later fill does not receive the same answers a second
        // time.
        m_permissionRequests.clear();
    }

    telsg::test::BrokerHolder clientBroker;
    std::shared_ptr<EventClient> client;
    // The type of a pending call is taken from the send method through decltype, which does not
    // evaluate the call. The member must be declared after client, whose type it uses.
    std::vector<decltype(client->send_isNetworkRoamingPermitted(1))> m_permissionRequests;
};

// Maps a modem status to the message of the expected OperationNotSupported. Status 4 raises the
// exception with an empty message, so "" and nullptr mean different things here: nullptr stands
// for no exception, as for statuses 0 to 3.
const char* reasonOf(int status) {
    switch (status) {
        case 4:
            return "";
        case 5:
            return "NO SIM";
        case 6:
            return "NO NETWORK";
        case 7:
            return "SIM PIN REQUIRED";
        default:
            return nullptr;
    }
}

TEST_F(TelephoneRequestsTest, StatusRuleAnswersTheValueOrTheStatusException) {
    using NS = exceptions::OperationNotSupported;
    // Every status from 0 to 7 is sent through four requests that follow the same rule. The
    // replies are set with once(), so each round uses up its own and leaves none for the next
    // status.
    for (int raw = 0; raw <= 7; ++raw) {
        SCOPED_TRACE(raw);
        auto status = static_cast<Status>(raw);
        const char* reason = reasonOf(raw);
        nad.on("getCallingLineIdentification")
            .once()
            .reply(std::make_pair(status, Nad::CallingLineIdentification::NumberSuppressed));
        nad.on("getCallWaitingToneActive").once().reply(status);
        nad.on("requestReenterSIMPin").once().reply(status);
        Nad::CallForwardingConfiguration forwarding;
        forwarding.forwardingType = Nad::CallForwardingType::OnBusy;
        forwarding.isEnabled = true;
        forwarding.forwardingNumber = "+4930123";
        nad.on("getCallForwarding").once().reply(std::make_pair(status, forwarding));

        tsg::CallingLineIdentificationType::type clir{};
        EXPECT_EQ(outcome<NS>([&] { clir = client->getCallingLineIdentification(3); }),
                  reason ? reason : "ok");
        bool waiting = false;
        EXPECT_EQ(outcome<NS>([&] { waiting = client->isCallWaiting(3); }), reason ? reason : "ok");
        EXPECT_EQ(outcome<NS>([&] { client->requestReenterSIMPin(3); }), reason ? reason : "ok");
        tsg::CallForwardingConfiguration read;
        EXPECT_EQ(outcome<NS>([&] { read = client->getCallForwarding(tsg::CallForwardingType::ON_BUSY); }),
                  reason ? reason : "ok");
        // Values are compared only when no exception was raised; otherwise the variables still
        // hold their initial values.
        if (reason == nullptr) {
            EXPECT_EQ(clir, tsg::CallingLineIdentificationType::NUMBER_SUPRESSED);
            EXPECT_EQ(waiting, raw == 1) << "only status 1 means active";
            EXPECT_EQ(read.forwardingType, tsg::CallForwardingType::ON_BUSY);
            // The modem's configuration above leaves toMailbox untouched, yet the answer has to
            // mark the field as set, so a client can read it without checking.
            EXPECT_TRUE(read.isEnabled && read.isset.isEnabled && read.isset.toMailbox);
            EXPECT_EQ(read.forwardingNumber, "+4930123");
        }
    }
    // The forwarding type of the request has to reach the modem in the modem's own enumeration.
    EXPECT_EQ(nad.calls("getCallForwarding").back().arg<Nad::CallForwardingType>(),
              Nad::CallForwardingType::OnBusy);
}

TEST_F(TelephoneRequestsTest, SettingRuleReportsInEventsAndAlwaysAnswers) {
    // Status: the result in the final event (0 SUCCESS, 1 FAILURE_DEVICE, 2 FAILURE_NETWORK, 3 FAILURE).
    const int results[] = {0, 0, 1, 3, 3, 2, 2, 3};
    // The status is the index into results. With status 5 the result is 2, so the call waiting
    // events are "1 1 255 4" and then "1 0 2 4": started without a result, then ended with it.
    for (int raw = 0; raw <= 7; ++raw) {
        SCOPED_TRACE(raw);
        client->clear();
        auto status = static_cast<Status>(raw);
        for (const char* m :
             {"setCallWaitingTone", "setCallingLineIdentification", "setNetworkOperatingModes",
              "setNetworkRoamingPermission", "setNetworkProvider"}) {
            nad.on(m).once().reply(status);
        }
        std::string r = num(results[raw]);
        // Apart from the network modes, the calls stand outside outcome(), so an exception from
        // one of them would end the test. A failed setting is told in the event while the call
        // itself is answered normally.
        client->setCallWaiting(true, 4);
        client->setCallingLineidentification(tsg::CallingLineIdentificationType::NUMBER_DISPLAYED, 4);
        std::string modes = outcome<exceptions::InvalidValueException>(
            [&] { client->setNetworkOperatingModes(tsg::NetworkOperatingModeType::LTE, 4); });
        client->setNetworkRoamingPermission(false, 4);
        client->setNetworkProvider("26201", 4);
        // Five setters have sent events by now; the round trip brings them in before the lists are
        // compared exactly.
        settle();
        EXPECT_EQ(
            client->events("callWaitingChanged"),
            (std::vector<std::string>{"callWaitingChanged 1 1 255 4", "callWaitingChanged 1 0 " + r + " 4"}));
        EXPECT_EQ(client->events("callingLineIdentificationChanged"),
                  (std::vector<std::string>{"callingLineIdentificationChanged 1 1 255 4",
                                            "callingLineIdentificationChanged 1 0 " + r + " 4"}));
        // Status 3 is an invalid mode: the device's failure and InvalidValueException.
        EXPECT_EQ(modes, raw == 3 ? "invalidParameters" : "ok");
        // For status 3 the table says result 3, but a network mode reports 1 instead and raises
        // the exception as well. The other setters keep the table's value for the same status.
        EXPECT_EQ(
            client->events("networkOperatingModesChanged"),
            (std::vector<std::string>{"networkOperatingModesChanged 2 1 255 4",
                                      "networkOperatingModesChanged 2 0 " + (raw == 3 ? "1" : r) + " 4"}));
        EXPECT_EQ(client->events("networkRoamingPermissionChanged"),
                  (std::vector<std::string>{"networkRoamingPermissionChanged 1 1 255 4",
                                            "networkRoamingPermissionChanged 1 0 " + r + " 4"}));
        // The prefix "networkProvider" selects two kinds of event, so their relative order is
        // checked too. The selection mode changes to 1 after the final event for each status,
        // including the failures.
        EXPECT_EQ(client->events("networkProvider"),
                  (std::vector<std::string>{"networkProviderChanged 26201 1 255 4",
                                            "networkProviderChanged 26201 0 " + r + " 4",
                                            "networkProviderSelectionModeChanged 1 4"}));
    }
    // A single mode in the request goes to the modem as a list with one element.
    auto modes = nad.calls("setNetworkOperatingModes").back().arg<std::vector<Nad::NetworkOperatingMode>>();
    EXPECT_EQ(modes, std::vector<Nad::NetworkOperatingMode>{Nad::NetworkOperatingMode::Lte});
    // Once a setting has been made its process status is present in the answer, and it is back to
    // IDLE after the final event. No provider search has run here, so that field stays unset.
    auto status = client->getNetworkOperationProcessStatus(1);
    EXPECT_TRUE(status.isset.callWaiting && status.isset.networkProviderSelection &&
                status.isset.networkOperatingMode);
    EXPECT_FALSE(status.isset.networkProviderList);
    EXPECT_EQ(status.callWaiting, tsg::TelSGProcessStatus::IDLE);
}

TEST_F(TelephoneRequestsTest, CallForwardingAndProviderSelectionModes) {
    // Forwarding has a mapping of its own. Statuses 2 and 3 produce no final event at all, and
    // status 5 ends with result 3 where the other settings report 2. The changed configuration is
    // sent only with status 0.
    const struct {
        int status;
        std::vector<std::string> events;
    } cases[] = {
        {0,
         {"callForwardingConfigurationProcessStatusChanged 1 255",
          "callForwardingConfigurationProcessStatusChanged 0 0",
          "callForwardingConfigurationChanged 0301234 6"}},
        {2, {"callForwardingConfigurationProcessStatusChanged 1 255"}},
        {3, {"callForwardingConfigurationProcessStatusChanged 1 255"}},
        {5,
         {"callForwardingConfigurationProcessStatusChanged 1 255",
          "callForwardingConfigurationProcessStatusChanged 0 3"}},
        {6,
         {"callForwardingConfigurationProcessStatusChanged 1 255",
          "callForwardingConfigurationProcessStatusChanged 0 2"}},
    };
    tsg::CallForwardingConfiguration f;
    f.forwardingType = tsg::CallForwardingType::ON_NO_ANSWER;
    f.isEnabled = true;
    f.forwardingNumber = "0301234";
    f.isset.forwardingType = f.isset.isEnabled = f.isset.toMailbox = f.isset.forwardingNumber = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        client->clear();
        nad.on("setCallForwarding").once().reply(static_cast<Status>(c.status));
        client->setCallForwarding(f, 6);
        settle();
        // The lists are compared as a whole, so for statuses 2 and 3 an additional final event
        // would fail the case. That needs the settle() above, since an event arriving later would
        // go unnoticed.
        EXPECT_EQ(client->events("callForwarding"), c.events);
    }
    auto sent = nad.calls("setCallForwarding").back().arg<Nad::CallForwardingConfiguration>();
    EXPECT_EQ(sent.forwardingType, Nad::CallForwardingType::OnNoAnswer);
    EXPECT_EQ(sent.forwardingNumber, "0301234");

    // Back to automatic whatever the status; the mode is answered whatever the status.
    client->clear();
    // The reply is a failure on purpose: the event with mode 0 for client 2 has to come all the
    // same.
    nad.on("setNetworkProvider").once().reply(Status::NotSupported);
    client->setAutomaticNetworkProviderSelection(2);
    EXPECT_TRUE(client->waitFor("networkProviderSelectionModeChanged 0 2"));
    EXPECT_EQ(nad.calls("setNetworkProvider").back().arg<std::string>(), "");
    nad.on("getNetworkProviderSelectionMode")
        .once()
        .reply(std::make_pair(Status::NoNetwork, Nad::NetworkProviderSelectionMode::Manual));
    EXPECT_EQ(client->getNetworkProviderSelectionMode(2), tsg::NetworkProviderSelectionMode::MANUAL);
}

TEST_F(TelephoneRequestsTest, ProviderIdsOfFiveOrSixCharactersStartingWithANumber) {
    nad.on("setNetworkProvider").reply(Status::Ok);
    // The length decides first: 4 and 7 characters are refused. Of those with 5 or 6, "abcde"
    // fails for lack of a number, "26201a" passes because only the start matters, and " 2620"
    // passes with its blank counted as one of the five characters.
    const struct {
        const char* id;
        bool accepted;
    } cases[] = {{"2620", false}, {"2620112", false}, {"abcde", false}, {"", false},
                 {"26201", true}, {"26201a", true},   {" 2620", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        size_t before = nad.count("setNetworkProvider");
        std::string result =
            outcome<exceptions::InvalidValueException>([&] { client->setNetworkProvider(c.id, 1); });
        EXPECT_EQ(result, c.accepted ? "ok" : "invalidParameters");
        // A refused id must not reach the modem, so the number of calls stays the same; an
        // accepted one adds exactly one call.
        EXPECT_EQ(nad.count("setNetworkProvider"), before + (c.accepted ? 1 : 0));
    }
}

TEST_F(TelephoneRequestsTest, DuplicatesOfAWaitingRequestAreRefused) {
    // Calls held by never() keep the queue busy until the test releases them, which makes running,
    // waiting and refused requests distinguishable without any timing.
    nad.on("setCallWaitingTone").never();
    nad.on("getCallWaitingToneActive").reply(Status::Active);
    nad.on("getNetworkOperatingModes").never();
    // The first runs, the second waits behind it, the third is a duplicate of the waiting one.
    auto first = client->send_setCallWaiting(true, 5);
    ASSERT_TRUE(nad.waitFor("setCallWaitingTone", 1));
    // This carries the same request and client id as the one running, yet it is accepted: only a
    // waiting request makes the next one a duplicate. The requests sent after it join the same
    // queue.
    auto second = client->send_setCallWaiting(false, 5);
    auto waitingCheck = client->send_isCallWaiting(5);
    // The same client already has this check waiting, so it is refused. The next line sends the
    // same request as client 6, which is no duplicate and waits as well.
    auto refusedCheck = client->send_isCallWaiting(5);
    auto otherClient = client->send_isCallWaiting(6);
    client->setCallWaiting(true, 5);  // refused: answered at once
    // The refusal shows in the event: status 1, since the first setting is still running, and
    // result 3. The value differs from the waiting setting's false, so the value plays no part in
    // telling duplicates.
    EXPECT_TRUE(client->waitFor("callWaitingChanged 1 1 3 5"));
    EXPECT_EQ(outcome<exceptions::OperationNotSupported>([&] { client->recv_isCallWaiting(refusedCheck); }),
              "OPERATION PENDING");
    // getCallForwarding always runs as client 1: a second one from anyone is refused.
    nad.on("getCallForwarding").reply(std::make_pair(Status::Ok, Nad::CallForwardingConfiguration()));
    // The two requests ask for different forwarding types and the second is refused nevertheless,
    // because the type is not part of the comparison either.
    auto forwarding = client->send_getCallForwarding(tsg::CallForwardingType::ALL_CALLS);
    EXPECT_EQ(outcome<exceptions::OperationNotSupported>(
                  [&] { client->getCallForwarding(tsg::CallForwardingType::ON_BUSY); }),
              "OPERATION PENDING");

    // Each release answers one held call. The second setting goes out only after the first has
    // ended, so the test waits for call number 2 before releasing again; a release with nothing
    // held would fail.
    ASSERT_TRUE(nad.release("setCallWaitingTone", testkit::FakeReply::value(Status::Ok)));
    client->recv_setCallWaiting(first);
    ASSERT_TRUE(nad.waitFor("setCallWaitingTone", 2));
    ASSERT_TRUE(nad.release("setCallWaitingTone", testkit::FakeReply::value(Status::Ok)));
    client->recv_setCallWaiting(second);
    EXPECT_TRUE(client->recv_isCallWaiting(waitingCheck));
    EXPECT_TRUE(client->recv_isCallWaiting(otherClient));
    client->recv_getCallForwarding(forwarding);
    // Two settings and two checks reached the modem. The refused setting and the refused check
    // left no trace there.
    EXPECT_EQ(nad.count("setCallWaitingTone"), 2u);
    EXPECT_EQ(nad.count("getCallWaitingToneActive"), 2u);

    // A getter without declared exception is not answered when refused.
    auto modes = client->send_getNetworkOperatingModes(1);
    ASSERT_TRUE(nad.waitFor("getNetworkOperatingModes", 1));
    // One request is running, this one waits behind it and the next is its duplicate, the same
    // arrangement as above but with a getter that cannot report a refusal.
    auto waitingModes = client->send_getNetworkOperatingModes(1);
    auto refusedModes = client->send_getNetworkOperatingModes(1);
    std::vector<Nad::NetworkOperatingModeExtended> list{{Nad::NetworkOperatingMode::Lte, true}};
    ASSERT_TRUE(nad.release("getNetworkOperatingModes", testkit::FakeReply::value(list)));
    auto got = client->recv_getNetworkOperatingModes(modes);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].operatingMode, tsg::NetworkOperatingModeType::LTE);
    EXPECT_TRUE(got[0].isCurrentlySelected);
    ASSERT_TRUE(nad.waitFor("getNetworkOperatingModes", 2));
    ASSERT_TRUE(nad.release("getNetworkOperatingModes", testkit::FakeReply::value(list)));
    client->recv_getNetworkOperatingModes(waitingModes);
    settle();
    // The round trip just before would have brought in an answer sent earlier, so an open call
    // here means that none was sent. Receiving it would block, so only isCompleted() is asked.
    EXPECT_FALSE(refusedModes->isCompleted());
}

// A burst of the same request from many clients while the head-unit service answers slowly: the
// requests wait their turn, one call is on the wire, and another service's request is answered.
TEST_F(TelephoneRequestsTest, BurstOfRequestsWhileAServiceAnswersSlowly) {
    hu.on("enablePrivacyMode").never();
    nad.on("getCallWaitingToneActive").reply(Status::Active);
    // The burst has to fit into one running request plus the queue's bound; a larger one would
    // have requests refused and recv_setPrivacyMode would throw.
    constexpr int kBurst = 12;
    std::vector<decltype(client->send_setPrivacyMode(true, 1))> burst;
    for (int16_t id = 1; id <= kBurst; ++id) {
        burst.push_back(client->send_setPrivacyMode(id % 2 == 0, id));
    }
    ASSERT_TRUE(hu.waitFor("enablePrivacyMode", 1));
    // This request goes to the modem and is answered while the head-unit call is still held, so a
    // slow head-unit service blocks only the requests that need it.
    EXPECT_TRUE(client->isCallWaiting(1));
    settle();
    EXPECT_EQ(hu.count("enablePrivacyMode"), 1u);
    // The answers come in the order of sending. After releasing call i the loop waits until i + 2
    // calls have been made in total, so for i = 0 it waits for the second call; without that the
    // next release could find nothing to answer. After the last one there is nothing left to wait
    // for.
    for (int i = 0; i < kBurst; ++i) {
        ASSERT_TRUE(hu.release("enablePrivacyMode", testkit::FakeReply::value(true))) << i;
        client->recv_setPrivacyMode(burst[static_cast<std::size_t>(i)]);
        if (i + 1 < kBurst) {
            ASSERT_TRUE(hu.waitFor("enablePrivacyMode", static_cast<std::size_t>(i) + 2)) << i;
        }
    }
    EXPECT_EQ(hu.count("enablePrivacyMode"), static_cast<std::size_t>(kBurst));
}

// One connection sends requests under 10,000 client ids while a slow setting runs: the queue
// holds its bound, every request beyond it is refused at once, and the service goes on.
TEST_F(TelephoneRequestsTest, RequestsUnderManyClientIdsAreBoundedWhileOneRuns) {
    // The ids stay below 32768, so the cast to int16_t keeps them distinct and no request is
    // refused as a duplicate rather than for lack of room.
    constexpr int kRequests = 10000;
    constexpr std::size_t kQueued = telsg::RpcTransactionQueue<TelSGServiceImpl::Processor>::kMaxWaiting;
    nad.on("setCallWaitingTone").never();
    nad.on("getCallWaitingToneActive").reply(Status::Active);
    // The setting shares its queue with the checks below. It is running, so it takes none of the
    // kQueued places.
    auto slow = client->send_setCallWaiting(true, 1);
    ASSERT_TRUE(nad.waitFor("setCallWaitingTone", 1));
    std::vector<decltype(client->send_isCallWaiting(1))> flood;
    flood.reserve(kRequests);
    for (int id = 1; id <= kRequests; ++id) {
        flood.push_back(client->send_isCallWaiting(static_cast<int16_t>(id)));
    }
    settle();  // answered after everything sent before it
    std::size_t refused = 0;
    for (const auto& request : flood) {
        // While the setting is held no accepted check can have been answered, so a completed one
        // can only be a refusal. The accepted ones must not be received here: that would block.
        if (request->isCompleted()) {
            ++refused;
            EXPECT_EQ(
                outcome<exceptions::OperationNotSupported>([&] { client->recv_isCallWaiting(request); }),
                "OPERATION PENDING");
        }
    }
    // Of 10000 requests kQueued are waiting and the others have been refused.
    EXPECT_EQ(refused, kRequests - kQueued);

    ASSERT_TRUE(nad.release("setCallWaitingTone", testkit::FakeReply::value(Status::Ok)));
    client->recv_setCallWaiting(slow);
    std::size_t answered = 0;
    // The whole list is received again, including the refused requests. Those have to end in the
    // exception once more and not as "ok", because only "ok" is counted.
    for (const auto& request : flood) {
        answered +=
            outcome<exceptions::OperationNotSupported>([&] { client->recv_isCallWaiting(request); }) == "ok";
    }
    EXPECT_EQ(answered, kQueued);
    EXPECT_EQ(nad.count("getCallWaitingToneActive"), kQueued) << "the queue held no more than its bound";
    // A fresh request after the flood shows that the queue has room again.
    EXPECT_TRUE(client->isCallWaiting(1));
}

TEST_F(TelephoneRequestsTest, ModemLinkDroppedMidRequest) {
    // The first two calls are at the modem at the same time, so they belong to different queues;
    // the setting has to wait behind the first of them.
    nad.on("getCallingLineIdentification").never();
    nad.on("isDataConnectionPermitted").never();
    nad.on("setCallWaitingTone").never();
    auto clir = client->send_getCallingLineIdentification(1);
    auto permitted = client->send_isDataConnectionPermitted(1);
    auto waiting = client->send_setCallWaiting(true, 1);  // waits behind the first
    ASSERT_TRUE(nad.waitFor("getCallingLineIdentification", 1));
    ASSERT_TRUE(nad.waitFor("isDataConnectionPermitted", 1));
    // The fake drops its connections with two calls unanswered and one request not yet sent, so
    // both kinds meet the loss of the link.
    nad.disconnectAll();
    EXPECT_EQ(
        outcome<exceptions::OperationNotSupported>([&] { client->recv_getCallingLineIdentification(clir); }),
        "INTERNAL TELSG ERROR");
    // The waiting setting is answered normally and its failure is in the event: value 1, status 0,
    // result 1, client 1. It was not sent to the modem, which the count of 0 confirms.
    client->recv_setCallWaiting(waiting);
    EXPECT_TRUE(client->waitFor("callWaitingChanged 1 0 1 1"));
    EXPECT_EQ(nad.count("setCallWaitingTone"), 0u);
    // The service goes on: the queues are free, calls that cannot go out fail at once.
    EXPECT_EQ(outcome<exceptions::OperationNotSupported>([&] { client->requestReenterSIMPin(1); }),
              "INTERNAL TELSG ERROR");
    EXPECT_EQ(outcome<exceptions::OperationNotSupported>([&] { client->isCallWaiting(1); }),
              "INTERNAL TELSG ERROR");
    // With the link gone a new setting still follows the rule for settings: a normal answer and a
    // final event with result 1, not an exception.
    client->setCallWaiting(false, 1);
    EXPECT_TRUE(client->waitFor("callWaitingChanged 0 0 1 1"));
    settle();
    // This getter gets no answer when its modem call is lost. The round trip before it gives an
    // answer the time to arrive, so the check does not pass merely for being early.
    EXPECT_FALSE(permitted->isCompleted());
}

TEST_F(TelephoneRequestsTest, ProviderSearchKeepsItsResultForTheSearchWaitingBehind) {
    // A search waits 5 s before it asks the modem; at a scale of 0.01 that is 50 ms.
    util::ScopedTimeScale fast(0.01);
    std::vector<Nad::NetworkProvider> found{{"26201", "T", true, 2, true}, {"26202", "V", true, 0, false}};
    // The delayed reply keeps the first search running long enough for the second to arrive and
    // wait behind it.
    nad.on("requestNetworkProviderList").reply(std::make_pair(Status::Ok, found)).after(300ms);
    auto a = client->send_requestNetworkProviderList(7, 1);
    auto b = client->send_requestNetworkProviderList(8, 2);
    client->recv_requestNetworkProviderList(a);
    client->recv_requestNetworkProviderList(b);
    // Handle and client id of each search come back in its own events, 7 with client 1 and 8 with
    // client 2, although both lists stem from one modem call.
    EXPECT_EQ(
        client->events("replyNetworkProviderList"),
        (std::vector<std::string>{
            "replyNetworkProviderList [] 7 1 255 1", "replyNetworkProviderList [26201,26202,] 7 0 0 1",
            "replyNetworkProviderList [] 8 1 255 2", "replyNetworkProviderList [26201,26202,] 8 0 0 2"}));
    EXPECT_EQ(nad.count("requestNetworkProviderList"), 1u);
    // The kept result served one search: the next one asks the modem again.
    client->clear();
    client->requestNetworkProviderList(9, 1);
    EXPECT_EQ(nad.count("requestNetworkProviderList"), 2u);

    // A failing modem: an empty list, a failure, and still a success answer.
    nad.clearRules("requestNetworkProviderList");
    nad.on("requestNetworkProviderList").reply(std::make_pair(Status::NoSim, found));
    // The failing reply still carries two providers, yet the event must show "[]": the list is not
    // passed on when the status is a failure.
    client->requestNetworkProviderList(10, 1);
    EXPECT_TRUE(client->waitFor("replyNetworkProviderList [] 10 0 3 1"));
    // The flag is read on the io thread because it belongs to the service. If it stayed set after
    // a failure, the service would go on believing that a search is running.
    EXPECT_TRUE(onIoThread([this] { return !service->getRequestNetworkProviderListOperationProgress(); }));
}

TEST_F(TelephoneRequestsTest, ProviderSearchTakesTheDataConnectionDownFirst) {
    nad.on("disconnectInternet").replyDone();
    nad.on("requestNetworkProviderList")
        .reply(std::make_pair(Status::Ok, std::vector<Nad::NetworkProvider>{}));
    connectionStatus(nad::InternetConnectionStatus::connected);
    settle();
    auto started = std::chrono::steady_clock::now();
    // The search cannot be received yet: it is held until the disconnection is reported, and this
    // test sends that report itself a few lines below.
    auto search = client->send_requestNetworkProviderList(1, 1);
    ASSERT_TRUE(nad.waitFor("disconnectInternet", 1));
    EXPECT_EQ(nad.count("requestNetworkProviderList"), 0u) << "waits for the disconnection";
    // Only the status report lets the search go on. The fake's answer to disconnectInternet has
    // come already and did not start it.
    connectionStatus(nad::InternetConnectionStatus::disconnected);
    client->recv_requestNetworkProviderList(search);
    // The limit of 4 s lies below the 5 s wait, so passing it means that the report ended the wait
    // and not the timer. The time scale is changed only after this measurement.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "not the whole 5 s wait";
    EXPECT_EQ(nad.count("requestNetworkProviderList"), 1u);

    // Without the disconnection the search waits its 5 s (here scaled down), then asks.
    util::ScopedTimeScale fast(0.05);
    client->requestNetworkProviderList(2, 1);
    EXPECT_EQ(nad.count("requestNetworkProviderList"), 2u);
}

TEST_F(TelephoneRequestsTest, SimChangeDuringTheSearchWaitEndsTheSearch) {
    nad.on("requestNetworkProviderList")
        .reply(std::make_pair(Status::Ok, std::vector<Nad::NetworkProvider>{}));
    nad.on("getNetworkProviderSelectionMode")
        .reply(std::make_pair(Status::Ok, Nad::NetworkProviderSelectionMode::Automatic));
    // The time scale is left alone, so the search really waits 5 s here, and finishing both
    // requests within 4 s is possible only if the SIM change cuts the wait short.
    auto started = std::chrono::steady_clock::now();
    auto search = client->send_requestNetworkProviderList(3, 1);
    auto next = client->send_getNetworkProviderSelectionMode(1);
    // The start event shows that the search is in its wait; a SIM report sent before that would
    // not meet a running search.
    ASSERT_TRUE(client->waitFor("replyNetworkProviderList [] 3 1 255 1"));
    nadEvent(Events::EventIdSimIdReady,
             [](util::ParcelCollection& p) { p.add<std::string>("identity") = "8949"; });
    client->recv_requestNetworkProviderList(search);
    // The search ends with an empty list and result 3, its call is answered without an exception,
    // and the modem was not asked for providers at all.
    EXPECT_TRUE(client->waitFor("replyNetworkProviderList [] 3 0 3 1"));
    EXPECT_EQ(client->recv_getNetworkProviderSelectionMode(next),
              tsg::NetworkProviderSelectionMode::AUTOMATIC);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    EXPECT_EQ(nad.count("requestNetworkProviderList"), 0u);
    EXPECT_TRUE(onIoThread([this] { return !service->getRequestNetworkProviderListOperationProgress(); }));
}

// Builds a complete access point with its fields marked as set. pdpType is a plain int so that a
// test can pass a number outside the enumeration, as AccessPointSet does with 9.
conn::InternetAccessPoint accessPoint(bool configured, int pdpType) {
    conn::InternetAccessPoint iap;
    iap.accessPointID = 12;
    iap.connectionSettings.settingsID = 77;
    iap.connectionSettings.accessPointName = "web.example";
    iap.connectionSettings.userID = "user";
    iap.connectionSettings.password = "Secret-Pw-9";
    iap.connectionSettings.pdpType = static_cast<conn::PDPType::type>(pdpType);
    auto& s = iap.connectionSettings.isset;
    s.settingsID = s.accessPointName = s.userID = s.password = s.pdpType = true;
    iap.isAvailable = true;
    iap.isConfigured = configured;
    iap.isAlwaysConnect = true;
    iap.isset.accessPointID = iap.isset.connectionSettings = iap.isset.isAvailable = iap.isset.isConfigured =
        iap.isset.isAlwaysConnect = true;
    return iap;
}

TEST_F(TelephoneRequestsTest, AccessPointSet) {
    nad.on("setInternetAccessPoint").reply(Status::Ok);
    nad.on("disconnectInternet").replyDone();
    // Not configured: a success and nothing else.
    client->setInternetAccessPoint(accessPoint(false, 0), 3);
    EXPECT_EQ(nad.count("setInternetAccessPoint"), 0u);

    // The limited status has to count as a connection: setting an access point in this state takes
    // the connection down first.
    connectionStatus(nad::InternetConnectionStatus::connectedLimitedApn);
    settle();
    client->setInternetAccessPoint(accessPoint(true, 2), 3);
    EXPECT_EQ(nad.count("disconnectInternet"), 1u);
    EXPECT_FALSE(userRequest);
    EXPECT_TRUE(client->waitFor(
        "notifyInternetAccessPointChanged web.example deleted=0 available=1 configured=1 auto=1 3"));
    // This is index 0 because the access point that was not configured did not reach the modem.
    auto sent = nad.calls("setInternetAccessPoint")[0].arg<Nad::ProviderConnectionConfiguration>();
    EXPECT_EQ(sent.settingsID, 77);
    EXPECT_EQ(sent.accessPointName, "web.example");
    EXPECT_EQ(sent.password, "Secret-Pw-9");
    // The type is renumbered for the modem: 2 goes out as 3, and the unknown 9 further down goes
    // out as 1.
    EXPECT_EQ(sent.pdpType, 3);
    EXPECT_TRUE(sent.isAvailable && sent.isConfigured && sent.isAlwaysConnect);
    connectionStatus(nad::InternetConnectionStatus::disconnected);
    client->setInternetAccessPoint(accessPoint(true, 9), 3);
    EXPECT_EQ(nad.calls("setInternetAccessPoint")[1].arg<Nad::ProviderConnectionConfiguration>().pdpType, 1);

    const struct {
        int status;
        const char* invalid;
        const char* notSupported;
    } cases[] = {{3, "invalidParameters", "ok"}, {4, "ok", ""}, {6, "ok", "NO NETWORK"}};
    // The one-time failure comes ahead of the standing Ok from the start of the test, which
    // applies again afterwards.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        nad.on("setInternetAccessPoint").once().reply(static_cast<Status>(c.status));
        std::string notSupported = "ok";
        // Two exception types are told apart by nesting. For status 3 the inner outcome() lets
        // InvalidValueException through before it can assign, so notSupported keeps "ok" and the
        // outer one returns the message. For status 6 the inner one returns "NO NETWORK" and the
        // outer one "ok".
        std::string invalid = outcome<exceptions::InvalidValueException>([&] {
            notSupported = outcome<exceptions::OperationNotSupported>(
                [&] { client->setInternetAccessPoint(accessPoint(true, 0), 3); });
        });
        EXPECT_EQ(invalid, c.invalid);
        EXPECT_EQ(notSupported, c.notSupported);
    }
    settle();
    // Two successful settings gave two events, and the three failures added none.
    EXPECT_EQ(client->events("notifyInternetAccessPointChanged").size(), 2u);
    EXPECT_TRUE(log.contains("setInternetAccessPoint NAD result: 6"));
    // The modem received the password, but the log must not show it, in the failure messages
    // either.
    EXPECT_FALSE(log.contains("Secret-Pw-9"));
}

TEST_F(TelephoneRequestsTest, AccessPointRemove) {
    nad.on("setInternetAccessPoint").once().reply(Status::InvalidParameter);
    EXPECT_EQ(outcome<exceptions::InvalidValueException>(
                  [&] { client->requestRemoveInternetAccessPoint(accessPoint(true, 0), 4); }),
              "invalidParameters");
    // A failed removal is told twice, by the exception and by an event with 0 for client 4.
    EXPECT_TRUE(client->waitFor("replyRemoveInternetAccessPoint 0 4"));

    nad.on("setInternetAccessPoint").once().reply(Status::Ok);
    client->requestRemoveInternetAccessPoint(accessPoint(true, 0), 4);
    EXPECT_TRUE(client->waitFor(
        "notifyInternetAccessPointChanged web.example deleted=1 available=0 configured=0 auto=0 4"));
    // The event is read without waiting, which holds because the service sends it before it
    // answers the request.
    EXPECT_EQ(client->events("replyRemove").back(), "replyRemoveInternetAccessPoint 1 4");
    // Removing means writing an emptied configuration through the same setter: number, texts, type
    // and flags are all reset, whatever access point the client passed.
    auto sent = nad.calls("setInternetAccessPoint")[1].arg<Nad::ProviderConnectionConfiguration>();
    EXPECT_EQ(sent.settingsID, 0);
    EXPECT_EQ(sent.accessPointName, "");
    EXPECT_EQ(sent.password, "");
    EXPECT_EQ(sent.pdpType, 0);
    EXPECT_FALSE(sent.isAvailable || sent.isConfigured || sent.isAlwaysConnect);

    // The modem link gone: a failure event and the internal error.
    nad.on("setInternetAccessPoint").never();
    auto removal = client->send_requestRemoveInternetAccessPoint(accessPoint(true, 0), 4);
    // The removal has to be at the modem when the link drops, so the third call is awaited: the
    // first two were the failure and the success above.
    ASSERT_TRUE(nad.waitFor("setInternetAccessPoint", 3));
    nad.disconnectAll();
    EXPECT_EQ(outcome<exceptions::OperationNotSupported>(
                  [&] { client->recv_requestRemoveInternetAccessPoint(removal); }),
              "INTERNAL TELSG ERROR");
    EXPECT_EQ(client->events("replyRemove").back(), "replyRemoveInternetAccessPoint 0 4");
}

TEST_F(TelephoneRequestsTest, UserDataResetIsAnsweredWithTheDiagnosticLinkGone) {
    client->requestUserDataReset(1);
    ASSERT_TRUE(diagnostic.waitFor("requestUserDataErase", 1));
    EXPECT_EQ(diagnostic.calls("requestUserDataErase")[0].arg<std::string>(), "IF1");
    diagnostic.disconnectAll();
    // The proxy notices the lost link some time after the fake drops it. The probe is repeated on
    // the io thread until the proxy throws, so that the request below surely meets a link known to
    // be gone.
    ASSERT_TRUE(telsg::test::eventually([this] {
        return onIoThread([this] {
            try {
                diagProxy->requestUserDataErase("probe");
                return false;
            } catch (const std::exception&) {
                return true;  // the link is known to be gone
            }
        });
    }));
    // The request stands outside outcome(), so an exception caused by the missing link would fail
    // the test.
    client->requestUserDataReset(1);
}

// A DLT daemon that takes the log-storage request and never answers.
class SilentDltDaemon {
public:
    SilentDltDaemon() {
        // A trigger file left by an earlier run is removed both here and in the destructor, so
        // neither this test nor a later one starts with an old one.
        std::remove(testkit::prepare("/tmp/logbuffer/logtrigger.info").c_str());
        std::string path = testkit::prepare("/tmp/dlt-ctrl.sock");
        ::unlink(path.c_str());
        // bind() refuses a path that exists, hence the unlink before it. If socket() fails, m_fd
        // is -1, bind() fails too and ok() reports it.
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        // listen() alone is enough: the kernel completes up to a few connections in the backlog
        // without an accept(), so a client can connect and send its request but gets no reply.
        m_ok = ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(m_fd, 4) == 0;
    }
    ~SilentDltDaemon() {
        ::close(m_fd);
        std::remove(testkit::prepare("/tmp/logbuffer/logtrigger.info").c_str());
    }
    bool ok() const { return m_ok; }

private:
    int m_fd = -1;
    bool m_ok = false;
};

TEST_F(TelephoneRequestsTest, LogWriteTriggerNeverHoldsUpTheService) {
    SilentDltDaemon dlt;
    ASSERT_TRUE(dlt.ok());
    // The trigger may wait 2000 ms for the daemon. The event below has to come within 1500 ms, so
    // it cannot be the result of that wait running out.
    OSW_debugSetTriggerTimeoutMs(2000);
    util::ScopedTimeScale fast(0.05);  // the service goes on without the trigger after 250 ms
    auto started = std::chrono::steady_clock::now();
    client->triggerWritingLogFile(9);
    EXPECT_FALSE(client->isVoLTE(1)) << "served while the trigger waits for the daemon";
    // The event reports status 0 and result 0 for client 9: a trigger that is still waiting does
    // not count as a failure towards the client.
    EXPECT_TRUE(client->waitFor("writingLogFileStatusChanged 0 0 9"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    ASSERT_TRUE(hu.waitFor("bthTriggerLogFileWrite", 1));
    EXPECT_EQ(hu.calls("bthTriggerLogFileWrite")[0].arg<std::string>(), "IF1");
    EXPECT_TRUE(log.contains("log write trigger still running", OSW_DEBUG_KIND_ERROR));
    // The timeout is set through a free function and not through an object of this test, so it
    // would otherwise stay at 2000 ms for the tests that follow.
    OSW_debugSetTriggerTimeoutMs(3000);
}

TEST_F(TelephoneRequestsTest, PermissionsPrivacyAndImmediateAnswers) {
    nad.on("setDataConnectionPermission").replyDone();
    nad.on("setRoamingDataConnectionPermission").replyDone();
    nad.on("disconnectInternet").replyDone();
    nad.on("isRoamingDataConnectionPermitted").reply(nad::RoamingPermissionStatus::PERMITTED);
    nad.on("isNetworkRoamingPermitted").reply(nad::RoamingPermissionStatus::NOT_PERMITTED);
    hu.on("isPrivacyModeEnabled").reply(true);
    hu.on("enablePrivacyMode").reply(true);

    nadEvent(Events::EventIdDataConnectionPermissionsReady, [](util::ParcelCollection& p) {
        telsgtest::fillPermissions(p, true, nad::RoamingPermissionStatus::PERMITTED);
    });
    ASSERT_TRUE(client->waitFor("dataConnectionPermissionChanged 1 0 0 0"));
    // In this state no connection is up, so the forbid that follows has nothing to take down and
    // the count stays 0.
    connectionStatus(nad::InternetConnectionStatus::disconnectedDataVolumeExceeded);
    settle();
    client->setDataConnectionPermission(false, 2);
    EXPECT_EQ(nad.count("disconnectInternet"), 0u);
    client->setDataConnectionPermission(true, 2);
    // The link is up but not roaming: forbidding roaming data leaves it alone, while forbidding
    // mobile data afterwards takes it down.
    connectionStatus(nad::InternetConnectionStatus::connected);
    settle();
    client->setRoamingDataConnectionPermission(false, 2);
    EXPECT_EQ(nad.count("disconnectInternet"), 0u) << "not roaming";
    client->setDataConnectionPermission(false, 2);
    EXPECT_TRUE(nad.waitFor("disconnectInternet", 1));
    // Mobile data was forbidden twice by client 2, once without a connection and once with one,
    // and each forbid has to produce its event, hence the count of 2.
    EXPECT_TRUE(client->waitFor("dataConnectionPermissionChanged 0 0 0 2", 2));
    // The modem's reply decides: it says permitted although client 2 has just forbidden roaming
    // data.
    EXPECT_EQ(client->isRoamingDataConnectionPermitted(2), tsg::RoamingPermissionStatus::PERMITTED);
    EXPECT_EQ(client->isNetworkRoamingPermitted(2), tsg::RoamingPermissionStatus::NOT_PERMITTED);
    EXPECT_TRUE(client->isPrivacyMode(2));
    client->setPrivacyMode(true, 2);
    EXPECT_EQ(hu.calls("enablePrivacyMode")[0].arg<bool>(), true);
    EXPECT_TRUE(client->waitFor("privacyModeChanged 1 2"));

    client->setAutomaticConnectionEstablishmentEnabled(true, 2);
    EXPECT_TRUE(client->isAutomaticConnectionEstablishmentEnabled(2));
    client->setAutomaticConnectionEstablishmentEnabled(false, 2);
    EXPECT_FALSE(client->isAutomaticConnectionEstablishmentEnabled(2));
    EXPECT_FALSE(client->isOfflineMode(2));
    EXPECT_FALSE(client->isVoLTEAvailable(2));
    // VoLTE is not available, so the setting starts, ends with result 2 and leaves the value off.
    // The call itself is answered without an exception.
    client->setVoLTE(true, 2);
    EXPECT_FALSE(client->isVoLTE(2));
    EXPECT_EQ(client->events("voLTE"),
              (std::vector<std::string>{"voLTEStatusChanged 1 1 255 2", "voLTEStatusChanged 1 0 2 2"}));
    EXPECT_EQ(client->events("automatic"),
              (std::vector<std::string>{"automaticConnectionEstablishmentEnabledChanged 1 2",
                                        "automaticConnectionEstablishmentEnabledChanged 0 2"}));
}

// The service's own transactions, opened in answer to a setting or an event, pass a queue that
// client requests under distinct ids have filled to its bound behind a slow one: once the queue
// has drained, the modem gets the call. A forbidding setting that a full queue refuses still
// takes the connection down.
class OwnTransactionTest;

// The values are bits: kBothQueues is 1 | 2, and the fixture tests each queue with &.
enum FullQueues { kInternetQueue = 1, kPermissionsQueue = 2, kBothQueues = 3 };

// One row of the table: the queues to fill, the link status to report, what makes the service open
// its transaction, and the modem call that must follow. The trigger is a plain function pointer,
// so its lambda cannot capture and gets the fixture as an argument.
struct OwnTransactionCase {
    const char* name;
    FullQueues full;
    nad::InternetConnectionStatus status;
    void (*trigger)(OwnTransactionTest& test);
    const char* modemCall;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failing case would show as raw bytes.
void PrintTo(const OwnTransactionCase& c, std::ostream* os) {
    *os << c.name;
}

class OwnTransactionTest : public TelephoneRequestsTest,
                           public ::testing::WithParamInterface<OwnTransactionCase> {
protected:
    // In each queue of the case one request runs and stays at the modem, kBound wait, one more
    // is refused.
    void fillQueues() {
        using NS = exceptions::OperationNotSupported;
        // The ids 1 to kBound + 1 are accepted, one running and kBound waiting, and this one is
        // the first to be refused.
        const int16_t last = static_cast<int16_t>(kBound + 2);
        if (GetParam().full & kPermissionsQueue) {
            ASSERT_NO_FATAL_FAILURE(fillPermissionsQueue());
        }
        if (GetParam().full & kInternetQueue) {
            const char* held = "setInternetAccessPoint";
            // As in fillPermissionsQueue, the first call is held and the rest are answered by the
            // standing rule, so a single release empties the queue.
            nad.on(held).once().never();
            nad.on(held).reply(Status::Ok);
            for (int16_t id = 1; id < last; ++id) {
                m_accessPoint.push_back(client->send_setInternetAccessPoint(accessPoint(true, 0), id));
            }
            EXPECT_EQ(outcome<NS>([&] { client->setInternetAccessPoint(accessPoint(true, 0), last); }),
                      "OPERATION PENDING");
            ASSERT_TRUE(nad.waitFor(held, 1));
        }
    }
    // The slow requests end; every waiting one is answered.
    void drainQueues() {
        if (GetParam().full & kPermissionsQueue) {
            ASSERT_NO_FATAL_FAILURE(drainPermissionsQueue());
        }
        if (GetParam().full & kInternetQueue) {
            ASSERT_TRUE(nad.release("setInternetAccessPoint", testkit::FakeReply::value(Status::Ok)));
        }
        // The list is empty when only the permissions queue was filled, and the loop then does
        // nothing.
        for (const auto& request : m_accessPoint) {
            client->recv_setInternetAccessPoint(request);
        }
    }

public:
    using TelephoneRequestsTest::onLoop;
    using TelephoneRequestsTest::readyForAutomaticConnection;
    using TelephoneRequestsTest::wccConnect;
    // The triggers are not members of the fixture and cannot reach its protected helpers, so this
    // and the other public names open just what the table needs.
    void modemReport(Events::EventId id, const std::function<void(util::ParcelCollection&)>& fill) {
        nadEvent(id, fill);
    }
    std::shared_ptr<EventClient> headUnit() { return client; }

private:
    std::vector<decltype(client->send_setInternetAccessPoint(accessPoint(true, 0), 1))> m_accessPoint;
};

using Connection = nad::InternetConnectionStatus;

// Triggers use the send form where the answer can come only after the queues are drained, which
// happens after the trigger returns; the blocking form would wait for ever. With the permissions
// queue free, the blocking form is fine.
const OwnTransactionCase kOwnTransactionCases[] = {
    {"MobileDataForbidden", kInternetQueue, Connection::connected,
     [](OwnTransactionTest& t) { t.headUnit()->setDataConnectionPermission(false, 2); },
     "disconnectInternet"},
    {"RoamingDataForbiddenWhileRoaming", kInternetQueue, Connection::connectedRoaming,
     [](OwnTransactionTest& t) { t.headUnit()->setRoamingDataConnectionPermission(false, 2); },
     "disconnectInternet"},
    // The forbid itself waits behind the full permissions queue; the disconnect does not wait
    // for it.
    {"MobileDataForbiddenBothQueuesFull", kBothQueues, Connection::connected,
     [](OwnTransactionTest& t) { t.headUnit()->send_setDataConnectionPermission(false, 2); },
     "disconnectInternet"},
    {"RoamingDataForbiddenWhileRoamingBothQueuesFull", kBothQueues, Connection::connectedRoaming,
     [](OwnTransactionTest& t) { t.headUnit()->send_setRoamingDataConnectionPermission(false, 2); },
     "disconnectInternet"},
    {"OfflineMode", kInternetQueue, Connection::connected,
     [](OwnTransactionTest& t) { t.headUnit()->setOfflineMode(true, 2); }, "disconnectInternet"},
    {"ProviderSearch", kInternetQueue, Connection::connected,
     [](OwnTransactionTest& t) {
         t.headUnit()->send_requestNetworkProviderList(1, 2);
         EXPECT_TRUE(t.headUnit()->waitFor("replyNetworkProviderList [] 1 1 255 2"));  // it has started
     },
     "disconnectInternet"},
    {"AccessPointChange", kInternetQueue, Connection::connected,
     [](OwnTransactionTest& t) {
         // Its own transaction finds the queue full; the disconnect before it does not.
         EXPECT_EQ(outcome<exceptions::OperationNotSupported>(
                       [&] { t.headUnit()->setInternetAccessPoint(accessPoint(true, 0), 2); }),
                   "OPERATION PENDING");
     },
     "disconnectInternet"},
    {"RoamingAccessPointReport", kInternetQueue, Connection::connected,
     [](OwnTransactionTest& t) {
         t.modemReport(Events::EventIdInternetAccessPointChanged, [](util::ParcelCollection& p) {
             telsgtest::fillAccessPoint(p, "4G", true, "roaming.example");
         });
         EXPECT_TRUE(t.headUnit()->waitFor("notifyInternetAccessPointChanged roaming.example"));
     },
     "disconnectInternet"},
    {"WccDisconnect", kInternetQueue, Connection::connected,
     [](OwnTransactionTest& t) { t.onLoop(&TelSGServiceImpl::internetGatewayRequestDisconnect); },
     "disconnectInternet"},
    {"WccConnect", kInternetQueue, Connection::disconnected,
     [](OwnTransactionTest& t) {
         t.readyForAutomaticConnection();  // the permissions
         t.wccConnect();
     },
     "connectInternet"},
    {"AutomaticConnection", kInternetQueue, Connection::disconnected,
     [](OwnTransactionTest& t) {
         t.readyForAutomaticConnection();
         t.onLoop(&TelSGServiceImpl::autoconnectInternet);
     },
     "connectInternet"},
    {"WccStatusQuery", kPermissionsQueue, Connection::disconnected,
     [](OwnTransactionTest& t) { t.onLoop(&TelSGServiceImpl::internetGatewayGetInternetConnectionStatus); },
     "getInternetConnectionStatus"},
};

TEST_P(OwnTransactionTest, PassesAQueueFullOfClientRequests) {
    const OwnTransactionCase& c = GetParam();
    // Any of these may be called once the queues move, so they all get an answer; an unanswered
    // one would keep its queue busy.
    for (const char* method : {"connectInternet", "disconnectInternet", "getInternetConnectionStatus",
                               "setDataConnectionPermission", "setRoamingDataConnectionPermission"}) {
        nad.on(method).replyDone();
    }
    ASSERT_NO_FATAL_FAILURE(fillQueues());
    // The status is reported after the queues are full, because setting an access point on a
    // connected link opens a disconnect of its own, and the fill would then produce the very call
    // that is checked. The initial state needs no report.
    if (c.status != Connection::disconnected) {
        ASSERT_NO_FATAL_FAILURE(connectionStatus(c.status));
    }
    c.trigger(*this);
    // The round trip lets a trigger that only sent its request take effect before the log and the
    // counts are read.
    settle();
    // Not refused: the automatic connection's next round would hide it from the modem's count.
    for (const char* opener :
         {"autoconnectInternet", "internetGatewayRequestConnect", "internetGatewayRequestDisconnect",
          "internetGatewayGetInternetConnectionStatus"}) {
        EXPECT_EQ(logged(std::string(opener) + " ( OperationNotSupported(OPERATION PENDING) )"), 0u)
            << opener;
    }
    // This has to be checked before the drain. Together with the call arriving afterwards it shows
    // that the transaction waited in the queue and was neither run at once nor dropped.
    EXPECT_EQ(nad.count(c.modemCall), 0u) << "waits behind the client requests";
    ASSERT_NO_FATAL_FAILURE(drainQueues());
    EXPECT_TRUE(nad.waitFor(c.modemCall, 1));
}

// The name of each row becomes the end of its test name, so rows need distinct names made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Callers, OwnTransactionTest, ::testing::ValuesIn(kOwnTransactionCases),
                         [](const ::testing::TestParamInfo<OwnTransactionCase>& info) {
                             return info.param.name;
                         });

// The driver forbids mobile data or roaming data while connects are queued before and after the
// forbid. The modem keeps a link: a connect brings it up, a disconnect takes it down, each
// reported as the modem does. At the end no link is up or being made, no connect reached the
// modem after the forbid, the modem heard the forbid, and a permit refused after it is not kept.
enum class Forbid { kPermissionsQueueFull, kPermissionsQueueFree };
// In kConnecting the connect is at the modem and the modem has reported it; in
// kConnectSentNotReported the service has sent the connect but heard no status yet.
enum class Link { kUp, kDown, kConnecting, kConnectSentNotReported };
// The connect comes either from the service's automatic connection or from the WCC peer.
enum class Connector { kAutomatic, kWcc };
// Whether that connect is queued ahead of the forbid or behind it.
enum class Queued { kBefore, kAfter };
using ForbidCase = std::tuple<Forbid, bool, Link, Connector, Queued>;  // bool: roaming data

// Each enumerator's number is the index into its table, so a new or moved enumerator needs the
// same change here. A full queue, roaming data, kConnecting, kWcc and kAfter give
// "QueueFullRoamingConnectingWccAfter".
std::string forbidCaseText(const ForbidCase& c) {
    static const char* const forbid[] = {"QueueFull", "QueueFree"};
    static const char* const link[] = {"Up", "Down", "Connecting", "ConnectSent"};
    static const char* const connector[] = {"Automatic", "Wcc"};
    static const char* const queued[] = {"Before", "After"};
    return std::string(forbid[static_cast<int>(std::get<0>(c))]) + (std::get<1>(c) ? "Roaming" : "Data") +
           link[static_cast<int>(std::get<2>(c))] + connector[static_cast<int>(std::get<3>(c))] +
           queued[static_cast<int>(std::get<4>(c))];
}

void PrintTo(const ForbidCase& c, std::ostream* os) {
    *os << forbidCaseText(c);
}

std::string forbidCaseName(const ::testing::TestParamInfo<ForbidCase>& info) {
    return forbidCaseText(info.param);
}

class ForbidTest : public TelephoneRequestsTest, public ::testing::WithParamInterface<ForbidCase> {
protected:
    Forbid way() const { return std::get<0>(GetParam()); }
    bool roaming() const { return std::get<1>(GetParam()); }
    Link link() const { return std::get<2>(GetParam()); }
    // A roaming forbid takes down only a roaming connection, so those cases need connectedRoaming
    // for the forbid to matter.
    nad::InternetConnectionStatus linkUp() const {
        return roaming() ? nad::InternetConnectionStatus::connectedRoaming
                         : nad::InternetConnectionStatus::connected;
    }

    // The modem: every connect and disconnect is answered and changes the link.
    void modelModem() {
        // The status is broadcast before the answer is returned, so the service may hear of the
        // changed link while the call is still open.
        nad.on("connectInternet").answer([this](const testkit::FakeCall&) {
            report(true, linkUp());
            return testkit::FakeReply::done();
        });
        nad.on("disconnectInternet").answer([this](const testkit::FakeCall&) {
            report(false, nad::InternetConnectionStatus::disconnected);
            return testkit::FakeReply::done();
        });
    }
    // m_link is the modem's own view of the link, which the final check reads; the service sees
    // only the event.
    void report(bool up, nad::InternetConnectionStatus status) {
        m_link = up;
        nadEvent(Events::EventIdInternetConnectionStatus, [status](util::ParcelCollection& p) {
            p.add<nad::InternetConnectionStatus>("status") = status;
        });
    }
    void queueConnect() {
        if (std::get<3>(GetParam()) == Connector::kAutomatic) {
            onLoop(&TelSGServiceImpl::autoconnectInternet);
        } else {
            wccConnect();
        }
    }
    // The head unit sets the permission of the case; the answer is received later.
    struct PermissionCall {
        std::shared_ptr<Client::setDataConnectionPermission_AsyncResult> data;
        std::shared_ptr<Client::setRoamingDataConnectionPermission_AsyncResult> roaming;
    };
    PermissionCall sendPermission(bool allowed, int16_t clientID) {
        PermissionCall call;
        if (roaming()) {
            call.roaming = client->send_setRoamingDataConnectionPermission(allowed, clientID);
        } else {
            call.data = client->send_setDataConnectionPermission(allowed, clientID);
        }
        return call;
    }
    void receive(const PermissionCall& call) {
        if (call.roaming) {
            client->recv_setRoamingDataConnectionPermission(call.roaming);
        } else {
            client->recv_setDataConnectionPermission(call.data);
        }
    }
    // Roaming data is reported as an enumeration, 2 for permitted and 1 for not, and mobile data
    // as a bool. A finished forbid by client 2 is "roamingDataConnectionPermissionChanged 1 0 0 2"
    // or "dataConnectionPermissionChanged 0 0 0 2".
    std::string permissionEvent(bool allowed, int status, int result, int16_t clientID) const {
        return roaming() ? "roamingDataConnectionPermissionChanged " + num(allowed ? 2 : 1) + " " +
                               num(status) + " " + num(result) + " " + num(clientID)
                         : "dataConnectionPermissionChanged " + num(allowed) + " " + num(status) + " " +
                               num(result) + " " + num(clientID);
    }
    const char* modemSetter() const {
        return roaming() ? "setRoamingDataConnectionPermission" : "setDataConnectionPermission";
    }
    size_t linkCalls() const { return nad.count("connectInternet") + nad.count("disconnectInternet"); }
    // Until a request behind everything on the permissions and connection queues finds that no
    // connect or disconnect came before it.
    void quiesce() {
        // The first request passes the permissions queue, the second the connection queue, so both
        // answers mean that what was queued before them is done. A connect or disconnect during
        // the round may lead to another, so the round is repeated until the count stands still, at
        // most ten times. Both modem calls need a standing reply, or this blocks.
        for (int round = 0; round < 10; ++round) {
            size_t before = linkCalls();
            client->isDataConnectionPermitted(51);
            client->requestRemoveInternetAccessPoint(accessPoint(true, 0), 51);
            if (linkCalls() == before) {
                return;
            }
        }
        FAIL() << "the connection queue does not come to rest";
    }

    util::ScopedTimeScale m_noTimerRounds{1000.0};  // the automatic rounds run only when called
    // Atomic because the fake's answer functions write it outside the test's thread, while the
    // test writes and reads it as well.
    std::atomic<bool> m_link{false};
};

TEST_P(ForbidTest, NoConnectionWhileForbidden) {
    const bool sent = link() == Link::kConnecting || link() == Link::kConnectSentNotReported;
    modelModem();
    nad.on(modemSetter()).replyDone();
    nad.on("isDataConnectionPermitted").reply(true);
    nad.on("setInternetAccessPoint").reply(Status::Ok);
    ASSERT_NO_FATAL_FAILURE(readyForAutomaticConnection(roaming()));

    // The connection queue is busy: with the connect at the modem, or with a slow request.
    decltype(client->send_requestRemoveInternetAccessPoint(accessPoint(true, 0), 50)) slow;
    if (sent) {
        // The held call takes the place of the model's answer, so the link does not come up by
        // itself. The test reports it later, as a modem whose connect succeeds only after the
        // forbid.
        nad.on("connectInternet").once().never();
        wccConnect();
        ASSERT_TRUE(nad.waitFor("connectInternet", 1));
        if (link() == Link::kConnecting) {
            ASSERT_NO_FATAL_FAILURE(connectionStatus(nad::InternetConnectionStatus::connecting));
        }
    } else {
        nad.on("setInternetAccessPoint").once().never();
        slow = client->send_requestRemoveInternetAccessPoint(accessPoint(true, 0), 50);
        ASSERT_TRUE(nad.waitFor("setInternetAccessPoint", 1));
        if (link() == Link::kUp) {
            // The status below goes out through connectionStatus and not report(), so the modem's
            // view has to be set by hand.
            m_link = true;
            ASSERT_NO_FATAL_FAILURE(connectionStatus(linkUp()));
        }
    }
    if (way() == Forbid::kPermissionsQueueFull) {
        ASSERT_NO_FATAL_FAILURE(fillPermissionsQueue());
    }
    if (std::get<4>(GetParam()) == Queued::kBefore) {
        queueConnect();
    }

    // This is 1 when a connect is already at the modem and 0 otherwise. A connect queued before
    // the forbid is still waiting and must not be added to it.
    const size_t connectsBefore = nad.count("connectInternet");
    // Only sent: with a full permissions queue the answer comes after the drain, so it is received
    // near the end.
    PermissionCall forbid = sendPermission(false, 2);
    settle();
    if (way() == Forbid::kPermissionsQueueFree) {
        // Carried out: the connect queued next comes after all of it.
        ASSERT_TRUE(client->waitFor(permissionEvent(false, 0, 0, 2)));
    } else {
        // Refused: nothing of it may stay.
        receive(sendPermission(true, 3));
        EXPECT_TRUE(client->waitFor(permissionEvent(true, 1, 3, 3)));
    }
    if (std::get<4>(GetParam()) == Queued::kAfter) {
        queueConnect();
    }

    // The permissions queue is drained while the connection queue is still held, so the forbid has
    // its turn at the modem before a waiting connect can move.
    if (way() == Forbid::kPermissionsQueueFull) {
        ASSERT_NO_FATAL_FAILURE(drainPermissionsQueue());
    }
    if (sent) {
        // The connect sent before the forbid now succeeds and the link comes up while forbidden.
        // The service has to take it down again by itself.
        report(true, linkUp());
        ASSERT_TRUE(nad.release("connectInternet", testkit::FakeReply::done()));
    } else {
        ASSERT_TRUE(nad.release("setInternetAccessPoint", testkit::FakeReply::value(Status::Ok)));
        client->recv_requestRemoveInternetAccessPoint(slow);
    }
    onLoop(&TelSGServiceImpl::autoconnectInternet);  // the next automatic round
    // The checks below are about calls that must not happen, so they mean something only once both
    // queues have come to rest.
    ASSERT_NO_FATAL_FAILURE(quiesce());

    EXPECT_FALSE(m_link) << "the link is up while forbidden";
    EXPECT_EQ(nad.count("connectInternet"), connectsBefore) << "connects after the forbid";
    // The forbid is answered as done, after the modem has it; the refused permit never reached it.
    bool done = client->waitFor(permissionEvent(false, 0, 0, 2));
    EXPECT_TRUE(done);
    // Receiving an unanswered call would block, so it is done only when the final event has
    // arrived.
    if (done) {
        receive(forbid);
    }
    std::vector<bool> heard;
    for (const auto& call : nad.calls(modemSetter())) {
        heard.push_back(call.arg<bool>());
    }
    // The comparison covers the whole list: the forbid reached the modem exactly once, and the
    // refused permit did not.
    EXPECT_EQ(heard, std::vector<bool>{false});
    // A new subscriber is told the permission the service keeps.
    client->subscribe(99);
    settle();
    auto told = client->events(roaming() ? "roamingDataConnectionPermissionChanged"
                                         : "dataConnectionPermissionChanged");
    EXPECT_NE(std::find(told.begin(), told.end(), permissionEvent(false, 0, 0, 99)), told.end());
}

// All combinations are run: 2 queue states, 2 permissions, 4 link states, 2 connectors and 2
// positions make 64 cases.
INSTANTIATE_TEST_SUITE_P(Sequences, ForbidTest,
                         ::testing::Combine(::testing::Values(Forbid::kPermissionsQueueFull,
                                                              Forbid::kPermissionsQueueFree),
                                            ::testing::Bool(),
                                            ::testing::Values(Link::kUp, Link::kDown, Link::kConnecting,
                                                              Link::kConnectSentNotReported),
                                            ::testing::Values(Connector::kAutomatic, Connector::kWcc),
                                            ::testing::Values(Queued::kBefore, Queued::kAfter)),
                         forbidCaseName);

// The modem reports the permissions (with a SIM identity) while the forbid still waits in the
// full queue: once the forbid has reached the modem it stands again, for the automatic
// connection and for a new subscriber.
class ReportBeforeTheForbidTest : public ForbidTest {};

TEST_P(ReportBeforeTheForbidTest, ForbidStandsOnceTheModemHasIt) {
    modelModem();
    nad.on(modemSetter()).replyDone();
    ASSERT_NO_FATAL_FAILURE(readyForAutomaticConnection(roaming()));
    ASSERT_NO_FATAL_FAILURE(fillPermissionsQueue());
    PermissionCall forbid = sendPermission(false, 2);
    settle();
    // The report says permitted while the forbid is still waiting, so a service that simply took
    // over the report would lose the forbid.
    nadEvent(Events::EventIdDataConnectionPermissionsReady, [](util::ParcelCollection& p) {
        telsgtest::fillPermissions(p, true, nad::RoamingPermissionStatus::PERMITTED);
    });
    // Told the permission the service keeps, not the report.
    ASSERT_TRUE(client->waitFor("networkRoamingPermissionChanged 2 0 0 0", 2));
    ASSERT_NO_FATAL_FAILURE(drainPermissionsQueue());
    ASSERT_TRUE(client->waitFor(permissionEvent(false, 0, 0, 2)));
    receive(forbid);

    // The report left everything else ready for an automatic connection, so only the forbid can
    // keep this round from connecting.
    onLoop(&TelSGServiceImpl::autoconnectInternet);
    client->subscribe(99);
    settle();
    EXPECT_EQ(nad.count("connectInternet"), 0u);
    EXPECT_FALSE(m_link);
    auto told = client->events(roaming() ? "roamingDataConnectionPermissionChanged"
                                         : "dataConnectionPermissionChanged");
    EXPECT_NE(std::find(told.begin(), told.end(), permissionEvent(false, 0, 0, 99)), told.end());
}

// The body depends only on which permission is forbidden, so the other parameters have one value
// each and two cases result.
INSTANTIATE_TEST_SUITE_P(Permissions, ReportBeforeTheForbidTest,
                         ::testing::Combine(::testing::Values(Forbid::kPermissionsQueueFull),
                                            ::testing::Bool(), ::testing::Values(Link::kDown),
                                            ::testing::Values(Connector::kAutomatic),
                                            ::testing::Values(Queued::kAfter)),
                         forbidCaseName);

// The WCC peer asks to disconnect, to connect and to disconnect again while the connection queue
// is busy: the last disconnect is not merged into the first, ahead of the connect.
TEST_F(TelephoneRequestsTest, ADisconnectNeverRunsBeforeAConnectOpenedEarlier) {
    ASSERT_NO_FATAL_FAILURE(readyForAutomaticConnection());
    nad.on("connectInternet").replyDone();
    nad.on("disconnectInternet").replyDone();
    nad.on("setInternetAccessPoint").reply(Status::Ok);
    // The one-time hold keeps the removal below at the modem; later calls get the standing Ok set
    // just before.
    nad.on("setInternetAccessPoint").once().never();
    auto slow = client->send_requestRemoveInternetAccessPoint(accessPoint(true, 0), 50);
    ASSERT_TRUE(nad.waitFor("setInternetAccessPoint", 1));
    // The link is reported up after the removal has been opened, so the three WCC requests find a
    // connection and a busy queue.
    ASSERT_NO_FATAL_FAILURE(connectionStatus(nad::InternetConnectionStatus::connected));
    onLoop(&TelSGServiceImpl::internetGatewayRequestDisconnect);
    wccConnect();
    onLoop(&TelSGServiceImpl::internetGatewayRequestDisconnect);
    ASSERT_TRUE(nad.release("setInternetAccessPoint", testkit::FakeReply::value(Status::Ok)));
    client->recv_requestRemoveInternetAccessPoint(slow);
    // This request joins the same queue behind the three, so its answer means that their calls
    // have been made.
    client->requestRemoveInternetAccessPoint(accessPoint(true, 0), 51);  // after all of them
    std::vector<std::string> link;
    // The names are in the order the modem received the calls. Had the last disconnect been merged
    // into the first, the order would be disconnect, connect, and the last link call would be the
    // connect. Only the last one is checked, so the service may leave out earlier steps.
    for (const auto& name : nad.callNames()) {
        if (name == "connectInternet" || name == "disconnectInternet") {
            link.push_back(name);
        }
    }
    ASSERT_FALSE(link.empty());
    EXPECT_EQ(link.back(), "disconnectInternet");
}

}  // namespace
