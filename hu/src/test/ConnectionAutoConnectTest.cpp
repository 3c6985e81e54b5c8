// Auto-connect runs of the connection manager: the top device retried, passes at most once
// a second, the SIM card entry, stopping, and pairings against the run's will.
#include "hu/src/test/ConnectionManagerFixture.h"

namespace {

using namespace cmtest;

// Hides the fixture's constant of the same name: names brought in by the using directive are found
// only after those declared in this namespace. The tests here therefore use this address and not
// the one ending in 66.
const bt::BtAddress kOtherPhone("00:AA:BB:CC:DD:EE");
// Stands for no device, both as the address given to startAutoConnect and as the answer that no
// phone is linked with the SIM.
const bt::BtAddress kZero("00:00:00:00:00:00");

// Connection attempts are answered as pending, so each stays open until the test ends it with
// answerAttempt. That lets a test check the order of attempts one by one and act in the middle of
// one.
class AutoConnectTest : public ConnectionManagerTest {
protected:
    // A phone whose link comes up only when `up` says so; the others time out.
    void scriptPaging() {
        // The answer repeats the address asked for, so it fits whichever device the run is trying.
        phone.on("getDeviceSettings").answer([](const testkit::FakeCall& call) {
            return testkit::FakeReply::value(PhoneAdapterInterface::SettingsResult(
                call.arg<std::string>(), bt::BtDeviceSettings(), util::Status::success));
        });
        phone.on("connectDevice").reply(kPending);
        phone.on("searchServices")
            .reply(PhoneAdapterInterface::ServicesResult(kOk, {SdpServiceClass::HfAudioGateway}));
    }
    // Answers each connection attempt as it comes: page time-out or link up.
    void answerAttempt(const bt::BtAddress& address, bool up) {
        if (up) {
            phone.broadcast(
                *linkEvent(bt::ConnectionEvents::Connected, bt::BtProfile::CMGR, kOk, 0, address));
        } else {
            phone.broadcast(*linkEvent(bt::ConnectionEvents::Connected, bt::BtProfile::CMGR, 16, 4, address));
        }
    }
    // Addresses in the order they were tried, repeats included.
    std::vector<bt::BtAddress> attempts() const {
        std::vector<bt::BtAddress> out;
        for (const auto& c : phone.calls("connectDevice")) {
            out.push_back(c.arg<bt::BtAddress>());
        }
        return out;
    }
    // The first notification that starts with `prefix`, or "".
    std::string seenStarting(const std::string& prefix) const {
        for (const auto& s : notes.seen) {
            // Searching backwards from position 0 can match only at the start, which makes this a
            // starts-with test.
            if (s.rfind(prefix, 0) == 0) {
                return s;
            }
        }
        return "";
    }
    void listed(std::initializer_list<bt::BtAddress> devices) {
        // Each call puts its device above the earlier ones, so the list is walked from the end:
        // for {A, B}, B is moved first and then A, leaving A on top.
        for (auto it = std::rbegin(devices); it != std::rend(devices); ++it) {
            manager->moveDeviceToTop(*it);
        }
    }
};

TEST_F(AutoConnectTest, TopDeviceGetsThreeTriesPerPassAndTheRunEndsWhenItConnects) {
    start(ConnectionMode::phone);
    scriptPaging();
    listed({kPhone, kOtherPhone});
    // One result is enough, because only the fifth attempt gets a link and so reaches the router.
    script.createResults = {kOk};
    ASSERT_EQ(manager->startAutoConnect(ConnectionMode::phone, kZero, false, false, false),
              util::Status::success);
    // A second start is refused while a run is active.
    EXPECT_EQ(manager->startAutoConnect(ConnectionMode::phone, kZero, false, false, false),
              util::Status::failed);
    // Pass one: the top device three times, the other once; pass two starts with the top device.
    const std::vector<bt::BtAddress> expected = {kPhone, kPhone, kPhone, kOtherPhone, kPhone};
    // Each attempt is answered only after it has been seen, and the exact count shows that no
    // other was opened meanwhile. Only the last, at index 4, gets its link up.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_TRUE(runUntil([&] { return phone.count("connectDevice") == i + 1; })) << i;
        EXPECT_EQ(attempts()[i], expected[i]) << i;
        answerAttempt(expected[i], i + 1 == expected.size());
    }
    ASSERT_TRUE(runUntil([&] { return !seenStarting("connected success 1").empty(); }));
    EXPECT_FALSE(manager->isAutoConnectActive());
    // Failures of a run are not reported, and the run ends silently.
    EXPECT_EQ(std::count_if(notes.seen.begin(), notes.seen.end(),
                            [](const std::string& s) { return s.rfind("connected failed", 0) == 0; }),
              0);
    EXPECT_EQ(std::count(notes.seen.begin(), notes.seen.end(), "autoconnect off"), 0);
    // The run has already ended by itself, so there is nothing to stop.
    EXPECT_EQ(manager->stopAutoConnect(), util::Status::failed);
}

TEST_F(AutoConnectTest, RunBringsTheTopDeviceBackAfterALinkLoss) {
    start(ConnectionMode::phone);
    scriptPhone({SdpServiceClass::HfAudioGateway});
    // The first result serves the connection made by hand, the second the one made by the run.
    script.createResults = {kOk, kOk};
    ASSERT_EQ(manager->connectDevice(kPhone, 1), util::Status::pending);
    ASSERT_TRUE(runUntil([&] { return !seenStarting("connected success 1").empty(); }));
    script.disconnectResult = kOk;  // the profiles drop with the link
    phone.broadcast(*linkEvent(bt::ConnectionEvents::Disconnected, bt::BtProfile::ACL, kOk, 0x08));
    ASSERT_TRUE(runUntil([&] { return !seenStarting("disconnected").empty(); }));
    // Without this the wait below would be met at once by the notification of the first
    // connection.
    notes.seen.clear();
    // As the head-unit dispatcher starts it: the persisted list holds the phone on top.
    ASSERT_EQ(manager->startAutoConnect(ConnectionMode::phone, kZero, false, true, false),
              util::Status::success);
    ASSERT_TRUE(runUntil([&] { return !seenStarting("connected success 1").empty(); }));
    EXPECT_EQ(phone.calls("connectDevice").back().arg<bt::BtAddress>(), kPhone);
    EXPECT_EQ(manager->getDeviceConnectionState(), util::ConnectionState::connected);
    EXPECT_FALSE(manager->isAutoConnectActive());
}

// The phone is named in the start call instead of being put on the list beforehand.
TEST_F(AutoConnectTest, TopDeviceFailureIsReportedOncePerRun) {
    start(ConnectionMode::phone);
    scriptPaging();
    ASSERT_EQ(manager->startAutoConnect(ConnectionMode::phone, kPhone, true, true, false),
              util::Status::success);
    // Four attempts fail: the three of the first pass and the first of the second. Reporting each
    // failure would give four notifications where one is expected.
    for (std::size_t i = 1; i <= 4; ++i) {
        ASSERT_TRUE(runUntil([&] { return phone.count("connectDevice") == i; })) << i;
        answerAttempt(kPhone, false);
    }
    // The fifth attempt is left open so that the stop falls inside it.
    ASSERT_TRUE(runUntil([&] { return phone.count("connectDevice") == 5; }));
    EXPECT_EQ(std::count_if(notes.seen.begin(), notes.seen.end(),
                            [](const std::string& s) { return s.rfind("connected failed 1", 0) == 0; }),
              1);
    // Stopped during an attempt: the end of the attempt ends the run.
    EXPECT_EQ(manager->stopAutoConnect(), util::Status::pending);
    answerAttempt(kPhone, false);
    // A stop that had to wait is announced when it completes, unlike a stop between passes.
    ASSERT_TRUE(runUntil([&] { return !notes.seen.empty() && notes.seen.back() == "autoconnect off"; }));
    EXPECT_FALSE(manager->isAutoConnectActive());
}

TEST_F(AutoConnectTest, StopBetweenPassesEndsAtOnceWithoutNotice) {
    start(ConnectionMode::phone);
    scriptPaging();
    listed({kPhone});
    // The run may use the modem only: the phone is skipped, and so is the SIM card the phone-only
    // unit cannot use; the run cycles, waiting between passes.
    ASSERT_EQ(manager->startAutoConnect(ConnectionMode::nad, kZero, false, false, false),
              util::Status::success);
    // The wait is meant to fail: the run has to stay active for the whole 300 ms although it finds
    // nothing to try.
    EXPECT_FALSE(runUntil([&] { return !manager->isAutoConnectActive(); }, 300ms));
    // No attempt is open, so the stop is complete on return and not pending.
    EXPECT_EQ(manager->stopAutoConnect(), util::Status::success);
    EXPECT_FALSE(manager->isAutoConnectActive());
    EXPECT_EQ(phone.count("connectDevice"), 0u);
    EXPECT_TRUE(script.calls.empty());
    EXPECT_EQ(std::count(notes.seen.begin(), notes.seen.end(), "autoconnect off"), 0);
}

// Both modes that allow the modem are run through in turn, each with a new manager, a new list
// file and cleared records.
TEST_F(AutoConnectTest, SimCardEntryIsAddedAndConnectedWhenNoPhoneHoldsTheSim) {
    struct Case {
        ConnectionMode allowed;
        bool asksForLinkedPhone;
    } cases[] = {{ConnectionMode::phoneAndNad, true}, {ConnectionMode::nad, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(modeText(c.allowed));
        // From the second round on, the manager of the round before still exists and has to be
        // deactivated before start replaces it and its agent.
        if (manager) {
            manager->deactivate();
            agent->deactivate();
        }
        phone.clearCalls();
        notes.seen.clear();
        // Removes the list saved by the round before, so start reads none. A missing file in the
        // first round does no harm, as the result is ignored.
        std::remove(testkit::prepare("/var/ac/autoconnect_list.xml").c_str());
        start(c.allowed);
        // The zero address says that no phone is linked with this SIM, which leaves the card free
        // for the modem.
        phone.on("findPhoneLinkedWithSimId").reply(kZero);
        manager->setLocalSimPresence(nad::SimPresence::yes);
        manager->setLocalSimId(kSimId);
        // Assigned anew each round, so results left over from one round do not reach the next.
        script.createResults = {kOk, kOk, kOk};
        ASSERT_EQ(manager->startAutoConnect(c.allowed, kZero, false, false, false), util::Status::success);
        bt::BtAddress pool;
        ASSERT_TRUE(pool.setFromSimId(kSimId));
        ASSERT_TRUE(runUntil([&] { return !seenStarting("connected success 1").empty(); }));
        // The prefix and a space make 20 characters, so the address must begin at position 20: the
        // connected device is the one derived from this SIM.
        EXPECT_EQ(seenStarting("connected success 1").find(pool.toString()),
                  std::string("connected success 1 ").size());
        // When only the modem is allowed, the phone service is not asked about the SIM at all.
        EXPECT_EQ(phone.count("findPhoneLinkedWithSimId"), c.asksForLinkedPhone ? 1u : 0u);
        AutoConnectList saved;
        ASSERT_TRUE(autoconnect::load(saved, "/var/ac/autoconnect_list.xml"));
        bt::BtAddress any;
        // The list is saved with the address made from 000000 and not the one of the present SIM,
        // so the entry does not depend on which card is in use.
        any.setFromSimId("000000");
        EXPECT_TRUE(saved.isTopDev(any));
        EXPECT_FALSE(manager->isAutoConnectActive());
        (void)manager->disconnectDevice(true);
        script.calls.clear();
    }
}

TEST_F(AutoConnectTest, SimLinkedWithAPhoneIsSkipped) {
    start(ConnectionMode::phoneAndNad);
    scriptPaging();
    manager->setLocalSimPresence(nad::SimPresence::yes);
    manager->setLocalSimId(kSimId);
    // A phone holding the same SIM is reported, which rules the card out for this run.
    phone.on("findPhoneLinkedWithSimId").reply(kPhone);
    listed({kOtherPhone});
    ASSERT_EQ(manager->startAutoConnect(ConnectionMode::phoneAndNad, kZero, false, false, false),
              util::Status::success);
    // The SIM card was put on top; it is skipped and the phone tried.
    ASSERT_TRUE(runUntil([&] { return phone.count("connectDevice") == 1; }));
    EXPECT_EQ(attempts()[0], kOtherPhone);
    // No router was asked for a link, so the SIM card entry was passed over without an attempt.
    EXPECT_TRUE(script.calls.empty());
    // The attempt on the other phone is still open, hence pending. It is left unanswered, and
    // TearDown deactivates the manager.
    EXPECT_EQ(manager->stopAutoConnect(), util::Status::pending);
}

// The device being tried asks for pairing during its own attempt. It is refused, its attempt is
// dropped and it leaves the list, while the run goes on with the next device.
TEST_F(AutoConnectTest, PairingAgainstTheRunDeniesTheDevice) {
    start(ConnectionMode::phone);
    scriptPaging();
    phone.on("cancelPairing").reply(kOk);
    listed({kPhone, kOtherPhone});
    ASSERT_EQ(manager->startAutoConnect(ConnectionMode::phone, kZero, false, false, false),
              util::Status::success);
    ASSERT_TRUE(runUntil([&] { return phone.count("connectDevice") == 1; }));
    bt::PairingReqEvent pairing(bt::PairingReqEvents::SspPairingReq);
    pairing.getParcels().add<bt::BtAddress>("btaddr") = kPhone;
    phone.broadcast(pairing);
    ASSERT_TRUE(runUntil([&] { return phone.count("cancelPairing") == 1; }));
    EXPECT_EQ(phone.calls("cancelPairing")[0].arg<bt::BtAddress>(), kPhone);
    answerAttempt(kPhone, true);  // the attempt is abandoned once the link is up
    ASSERT_TRUE(runUntil([&] { return phone.count("disconnectDevice") == 1; }));
    // The run moves on once the abandoned link is reported down.
    phone.broadcast(*linkEvent(bt::ConnectionEvents::Disconnected, bt::BtProfile::ACL, kOk, 0));
    ASSERT_TRUE(runUntil([&] { return phone.count("connectDevice") == 2; }));
    // The phone had used one of its three tries; the other two are dropped.
    EXPECT_EQ(attempts()[1], kOtherPhone);
    EXPECT_FALSE(manager->autoConnectList().isTopDev(kPhone));
    AutoConnectList saved;
    ASSERT_TRUE(autoconnect::load(saved, "/var/ac/autoconnect_list.xml"));
    EXPECT_TRUE(saved.isTopDev(kOtherPhone));
    // A size of one shows that the phone was removed from the saved list and not just moved down.
    EXPECT_EQ(saved.size(), 1u);
}

}  // namespace

namespace {

using namespace cmtest;

// A listener that starts a run for the head unit when a device is reported disconnected.
class RestartOnDisconnection : public Notifications {
public:
    // The run is started inside the callback, while the manager is still reporting the
    // disconnection. The notification is recorded first, so it precedes those of the new run.
    void onDeviceDisconnected(util::Status status, const bt::BtAddress& a, uint8_t err) override {
        Notifications::onDeviceDisconnected(status, a, err);
        result = manager->startAutoConnect(ConnectionMode::phone, a, false, true, false);
    }
    // Used without a check, so it has to be set before a disconnection can be reported.
    ConnectionManagerVexo55* manager = nullptr;
    // The starting value marks that the callback has not run yet; the test waits for it to change.
    util::Status result = util::Status::noSupported;
};

// TearDown deactivates the manager before members are destroyed. The manager object belongs to the
// base class and is destroyed after the listener.
class RestartTest : public ConnectionManagerTest {
protected:
    // Outlives the manager's deactivation.
    RestartOnDisconnection restarter;
};

TEST_F(RestartTest, ARunStartedOnTheDisconnectionIsNotFailedByIt) {
    start(ConnectionMode::phone);
    restarter.manager = manager.get();
    ASSERT_TRUE(manager->registerListener(&restarter));
    scriptPhone({SdpServiceClass::HfAudioGateway});
    // One result for the first connection and one for the reconnection by the run.
    script.createResults = {kOk, kOk};
    ASSERT_EQ(manager->connectDevice(kPhone, 1), util::Status::pending);
    ASSERT_TRUE(runUntil([&] { return manager->isHandsFreeConnected(); }));
    script.disconnectResult = kOk;
    phone.broadcast(*linkEvent(bt::ConnectionEvents::Disconnected, bt::BtProfile::ACL, kOk, 0x13));
    ASSERT_TRUE(runUntil([&] { return restarter.result != util::Status::noSupported; }));
    EXPECT_EQ(restarter.result, util::Status::success);
    // The new run connects the phone again; nothing of it was reported failed.
    ASSERT_TRUE(runUntil([&] { return restarter.seen.size() >= 2 && !manager->isAutoConnectActive(); }));
    // A failure reported here would mean that the old disconnection was taken for the end of the
    // new run's attempt.
    for (const auto& s : restarter.seen) {
        EXPECT_NE(s.rfind("connected failed", 0), 0u) << s;
    }
    EXPECT_EQ(manager->getDeviceConnectionState(), util::ConnectionState::connected);
}

}  // namespace
