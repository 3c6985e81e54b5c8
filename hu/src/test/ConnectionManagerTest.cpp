// The connection manager against fake phone, modem and SIM access services and scripted
// (placeholder) routers: the order of its router calls and listener notifications.
#include "hu/src/test/ConnectionManagerFixture.h"
#include "testing/RunProgram.h"

#include "util/SysPath.h"

namespace {

using namespace cmtest;
using namespace std::chrono_literals;
using bt::SdpServiceClass;
using util::ConnectionMode;
using Services = std::vector<SdpServiceClass>;

// HF is scripted to stay pending, so the test itself moves the sequence on by reporting HF
// connected. PBAP and MAP are asked for only after that report, and both finish at once. The
// teardown then asks HF, PBAP and MAP to disconnect, and the disconnected notice waits for the
// phone's own link as well.
TEST_F(ConnectionManagerTest, PhoneOnlyConnectsHfPbapMapInOrderAndDisconnectsInReverse) {
    start(ConnectionMode::phone);
    scriptPhone({SdpServiceClass::HfAudioGateway, SdpServiceClass::PbapServer, SdpServiceClass::MapServer});
    // One result is used per create call, in order: HF gets pending, PBAP and MAP get ok.
    script.createResults = {kPending, kOk, kOk};
    EXPECT_EQ(manager->connectDevice(kPhone, 1), util::Status::pending);
    EXPECT_EQ(manager->connectDevice(kPhone, 1), util::Status::failed);  // one device at a time
    // The phone's answers have to come in before the first router is called, so the loop must run
    // until hf.create shows up. A report to the HF listener before that would have no request to
    // belong to.
    ASSERT_TRUE(runUntil([&] { return script.calls.size() == 1; }));
    // The type stays at noHandsFree while the HF request is still open.
    EXPECT_EQ(manager->getRconConnectionType(), RdpParam::noHandsFree);
    hf.listener()->onHfgProxyConnected(util::Status::success, kPhone);
    ASSERT_TRUE(seenCount(4));
    EXPECT_EQ(script.calls,
              (std::vector<std::string>{"hf.create 1 00:11:22:33:44:55 00", "pbap.create 1 00:11:22:33:44:55",
                                        "map.create 1 00:11:22:33:44:55"}));
    // Success is announced twice: first with 0 and an empty service list, then with 1 and all
    // three services. Two connecting notices come before them, which makes the four waited for.
    EXPECT_EQ(notes.seen,
              (std::vector<std::string>{
                  connecting(false, false),
                  connecting(false, true),
                  "connected success 0 00:11:22:33:44:55 [] type 2 err 0",
                  "connected success 1 00:11:22:33:44:55 [HfAudioGateway,PbapServer,MapServer,] type 2 "
                  "err 0",
              }));
    // The phone's connection-manager link is released; the profiles stay.
    ASSERT_TRUE(runUntil([&] { return phone.count("disconnectDevice") == 1; }));
    EXPECT_EQ(manager->getConnectedServices().size(), 3u);
    EXPECT_TRUE(manager->autoConnectList().isTopDev(kPhone));
    // Loading the file into a second list shows that the new top device was written to disk and
    // not only kept in the manager's memory.
    AutoConnectList saved;
    ASSERT_TRUE(autoconnect::load(saved, "/var/ac/autoconnect_list.xml"));
    EXPECT_TRUE(saved.isTopDev(kPhone));
    // ring3.wav is not the file the default gives (ring1.wav), so this path shows that a setting
    // was really fetched for the phone. The answer may come after the connected notice, hence the
    // wait.
    ASSERT_TRUE(runUntil(
        [&] { return HfgAudioRouter::ringtonePath4Hu() == util::sysPath("/opt/tarn/ringtones/ring3.wav"); }));

    // Without this the comparison below would also see the three create calls.
    script.calls.clear();
    EXPECT_EQ(manager->disconnectDevice(false), util::Status::pending);
    // A repeated request while the teardown runs gets inProgress and adds no router calls, as the
    // next check shows.
    EXPECT_EQ(manager->disconnectDevice(false), util::Status::inProgress);
    EXPECT_EQ(script.calls, (std::vector<std::string>{"hf.disconnect", "pbap.disconnect", "map.disconnect"}));
    hf.listener()->onHfgProxyDisconnected(util::Status::success, kPhone);
    pbap.listener()->onPbapProxyDisconnected(util::Status::success, kPhone);
    map.listener()->onMapProxyDisconnected(util::Status::success, kPhone);
    EXPECT_EQ(notes.seen.size(), 4u);  // the phone's link is still up
    phone.broadcast(*linkEvent(bt::ConnectionEvents::Disconnected, bt::BtProfile::ACL, kOk, 0x13));
    ASSERT_TRUE(seenCount(5));
    // The error is the reason from the link event, printed in decimal: 0x13 gives 19.
    EXPECT_EQ(notes.seen.back(), "disconnected success 00:11:22:33:44:55 err 19");
    EXPECT_EQ(manager->getDeviceConnectionState(), util::ConnectionState::disconnected);
}

// HF is the first profile in the sequence. When its create call fails at once, PBAP and MAP are
// never asked for, and the phone's link, already up by then, is released before the attempt is
// reported as failed.
TEST_F(ConnectionManagerTest, HfFailureStopsTheSequenceAndReleasesThePhone) {
    start(ConnectionMode::phone);
    scriptPhone({SdpServiceClass::HfAudioGateway, SdpServiceClass::PbapServer, SdpServiceClass::MapServer});
    // A single result is enough because no second create call may follow the failure.
    script.createResults = {kFailed};
    EXPECT_EQ(manager->connectDevice(kPhone, 1), util::Status::pending);
    ASSERT_TRUE(runUntil([&] { return phone.count("disconnectDevice") == 1; }));
    EXPECT_EQ(script.calls, std::vector<std::string>{"hf.create 1 00:11:22:33:44:55 00"});
    phone.broadcast(*linkEvent(bt::ConnectionEvents::Disconnected, bt::BtProfile::ACL, kOk, 0));
    // Two connecting notices and one failure make three. The failure is a connected notice with
    // status failed, not a disconnected one.
    ASSERT_TRUE(seenCount(3));
    EXPECT_EQ(notes.seen.back(), "connected failed 1 00:11:22:33:44:55 [] type 6 err 0");
    EXPECT_EQ(manager->getLastFailedConnectionAddress(), kPhone);
}

// The setting agent full of slow requests: the connected phone gets the default ringtone and the
// connection goes on.
TEST_F(ConnectionManagerTest, AFullSettingAgentGivesTheDefaultRingtone) {
    start(ConnectionMode::phone);
    scriptPhone({SdpServiceClass::HfAudioGateway, SdpServiceClass::PbapServer, SdpServiceClass::MapServer});
    script.createResults = {kPending, kOk, kOk};
    // Requests that are never answered keep their places in the agent, so the loop below uses up
    // all maxOperations of them.
    phone.on("setDeviceSetting").never();
    for (std::size_t i = 0; i < DeviceSettingAgent::maxOperations; ++i) {
        agent->setSetting(kPhone, rdp::DeviceSetting::sendVolume, 2, [](util::Status) {});
    }
    // The path is static and outlives a test, so ring1.wav could be left over from an earlier one.
    // Emptying it makes the check below prove that this connection set the default.
    HfgAudioRouter::setRingtonePath4Hu("");
    EXPECT_EQ(manager->connectDevice(kPhone, 1), util::Status::pending);
    ASSERT_TRUE(runUntil([&] { return script.calls.size() == 1; }));
    hf.listener()->onHfgProxyConnected(util::Status::success, kPhone);
    ASSERT_TRUE(seenCount(4));
    EXPECT_EQ(notes.seen.back(),
              "connected success 1 00:11:22:33:44:55 [HfAudioGateway,PbapServer,MapServer,] type 2 err 0");
    EXPECT_EQ(HfgAudioRouter::ringtonePath4Hu(), util::sysPath("/opt/tarn/ringtones/ring1.wav"));
    // The ringtone request was turned away by the agent itself, so the phone side never saw one.
    EXPECT_EQ(phone.count("getDeviceSetting"), 0u);
}

// With 1 try the first page time-out ends the attempt. With 3 tries the manager pages three times
// and the head unit still gets a single failure, after the last one.
TEST_F(ConnectionManagerTest, PageTimeoutIsRetriedWhileTriesAllow) {
    for (uint8_t tries : {1, 3}) {
        SCOPED_TRACE(static_cast<int>(tries));
        phone.clearCalls();
        notes.seen.clear();
        // The second round uses the same manager, so it also shows that a failed connection leaves
        // it ready for the next.
        if (!manager) {
            start(ConnectionMode::phone);
        }
        scriptPhone({SdpServiceClass::HfAudioGateway});
        // This test needs every link request to stay pending, so earlier rules for connectDevice
        // are dropped before the new one is added.
        phone.clearRules("connectDevice");
        phone.on("connectDevice").reply(kPending);
        EXPECT_EQ(manager->connectDevice(kPhone, tries), util::Status::pending);
        for (std::size_t attempt = 1; attempt <= tries; ++attempt) {
            // Each failure is sent only once its own page request has been made. With 3 tries the
            // counts waited for are 1, 2 and 3.
            ASSERT_TRUE(runUntil([&] { return phone.count("connectDevice") == attempt; }));
            // The link fails with the page time-out.
            phone.broadcast(*linkEvent(bt::ConnectionEvents::Connected, bt::BtProfile::CMGR, 16, 4));
        }
        // rfind with position 0 tests for a prefix. "connecting" does not begin with "connected",
        // so the retries' notices do not end the wait early.
        ASSERT_TRUE(
            runUntil([&] { return !notes.seen.empty() && notes.seen.back().rfind("connected", 0) == 0; }));
        // A retry starts again from the phone's settings and repeats the first connecting notice,
        // so both counts equal the number of tries.
        EXPECT_EQ(phone.count("getDeviceSettings"), tries);
        EXPECT_EQ(std::count(notes.seen.begin(), notes.seen.end(), connecting(false, false)), tries);
        EXPECT_EQ(notes.seen.back(), "connected failed 1 00:11:22:33:44:55 [] type 6 err 4");
    }
}

// An address made from the SIM id 000000 stands for whichever SIM is present. The test tries it
// with no SIM, then tries an address of a different SIM, and last lets it resolve to the local
// SIM's own address.
TEST_F(ConnectionManagerTest, SimCardThroughTheAnySimAddress) {
    start(ConnectionMode::phoneAndNad);
    bt::BtAddress pool;
    ASSERT_TRUE(pool.setFromSimId(kSimId));
    bt::BtAddress any;
    ASSERT_TRUE(any.setFromSimId("000000"));
    bt::BtAddress otherSim;
    ASSERT_TRUE(otherSim.setFromSimId("999999"));

    // No SIM: the failure comes before the connecting notice.
    EXPECT_EQ(manager->connectDevice(any, 1), util::Status::pending);
    // Nothing runs the loop between the call and this check, so both notices were sent from inside
    // connectDevice, although it returned pending.
    EXPECT_EQ(notes.seen,
              (std::vector<std::string>{"connected failed 1 " + any.toString() + " [] type 6 err 0",
                                        connecting(true, false, any)}));
    notes.seen.clear();
    manager->setLocalSimPresence(nad::SimPresence::yes);
    manager->setLocalSimId(kSimId);
    EXPECT_EQ(manager->connectDevice(otherSim, 1), util::Status::pending);
    // A SIM is present now, but its id is not the one in the address, so the attempt fails without
    // a call to any router.
    EXPECT_EQ(notes.seen.front(), "connected failed 1 " + otherSim.toString() + " [] type 6 err 0");
    EXPECT_TRUE(script.calls.empty());

    notes.seen.clear();
    script.createResults = {kPending, kOk, kOk};
    EXPECT_EQ(manager->connectDevice(any, 1), util::Status::pending);
    // No phone has to answer first for the local SIM, so hf.create is made within connectDevice
    // and the report can follow without a wait. It carries the resolved address, not the any-SIM
    // one.
    hf.listener()->onHfgProxyConnected(util::Status::success, pool);
    ASSERT_TRUE(seenCount(3));
    // The routers get the address of the real SIM and the connection number 2, where the phone
    // tests above show 1.
    EXPECT_EQ(script.calls, (std::vector<std::string>{"hf.create 2 " + pool.toString() + " 00",
                                                      "pbap.create 2 " + pool.toString(),
                                                      "map.create 2 " + pool.toString()}));
    EXPECT_EQ(notes.seen.back(), "connected success 1 " + pool.toString() +
                                     " [HfAudioGateway,PbapServer,MapServer,] type 0 err 0");
    // The list holds the any-SIM entry, and the ringtone was asked of the modem side.
    EXPECT_TRUE(manager->autoConnectList().isTopDev(any));
    ASSERT_TRUE(runUntil([&] { return nad.count("getDeviceSetting") == 1; }));
    ASSERT_TRUE(runUntil(
        [&] { return HfgAudioRouter::ringtonePath4Hu() == util::sysPath("/opt/tarn/ringtones/ring1.wav"); }));
}

// Ending an unfinished attempt needs the argument true. The attempt then closes with a failed
// connected notice, so the head unit gets one ending for it and no disconnected notice.
TEST_F(ConnectionManagerTest, DisconnectWhileConnectingEndsAsFailure) {
    start(ConnectionMode::phone);
    scriptPhone({SdpServiceClass::HfAudioGateway, SdpServiceClass::MapServer});
    script.createResults = {kPending};
    EXPECT_EQ(manager->connectDevice(kPhone, 1), util::Status::pending);
    ASSERT_TRUE(runUntil([&] { return script.calls.size() == 2; }));
    // The phone lacks PBAP.
    EXPECT_EQ(script.calls, (std::vector<std::string>{"pbap.defaults", "hf.create 1 00:11:22:33:44:55 00"}));
    // Without the flag a connection still being made is left alone and the call is refused.
    EXPECT_EQ(manager->disconnectDevice(false), util::Status::failed);
    EXPECT_EQ(manager->disconnectDevice(true), util::Status::pending);
    EXPECT_EQ(script.calls.back(), "hf.disconnect");
    hf.listener()->onHfgProxyDisconnected(util::Status::success, kPhone);
    ASSERT_TRUE(runUntil([&] { return phone.count("disconnectDevice") == 1; }));
    phone.broadcast(*linkEvent(bt::ConnectionEvents::Disconnected, bt::BtProfile::ACL, kOk, 0));
    ASSERT_TRUE(seenCount(3));
    EXPECT_EQ(notes.seen.back(), "connected failed 1 00:11:22:33:44:55 [] type 6 err 0");
    // The count covers the whole list, so a disconnected notice sent before the failure would be
    // found too.
    EXPECT_EQ(std::count_if(notes.seen.begin(), notes.seen.end(),
                            [](const std::string& s) { return s.rfind("disconnected", 0) == 0; }),
              0);
}

// A pairing request that comes in while the phone is being connected makes the manager break the
// new link off and connect once more by itself. No second connectDevice call is made here.
TEST_F(ConnectionManagerTest, PairingDuringConnectionReconnectsOnce) {
    start(ConnectionMode::phone);
    scriptPhone({SdpServiceClass::HfAudioGateway});
    // The first HF request waits for the test's report, and the second one, from the repeated
    // attempt, succeeds at once.
    script.createResults = {kPending, kOk};
    // The service search is held so that the pairing request arrives before its answer.
    phone.clearRules("searchServices");
    phone.on("searchServices").never();
    EXPECT_EQ(manager->connectDevice(kPhone, 1), util::Status::pending);
    ASSERT_TRUE(runUntil([&] { return phone.count("searchServices") == 1; }));
    phone.broadcast(bt::PairingReqEvent(bt::PairingReqEvents::SspPairingReq));
    const Services hfOnly{SdpServiceClass::HfAudioGateway};
    // This answers the one search that was held. The rule below serves the search of the second
    // attempt.
    ASSERT_TRUE(phone.release("searchServices",
                              testkit::FakeReply::value(PhoneAdapterInterface::ServicesResult(kOk, hfOnly))));
    phone.on("searchServices").reply(PhoneAdapterInterface::ServicesResult(kOk, hfOnly));
    // The phone lacks PBAP and MAP: their routers take their defaults, then HF is asked for.
    ASSERT_TRUE(runUntil([&] { return script.calls.size() == 3; }));
    hf.listener()->onHfgProxyConnected(util::Status::success, kPhone);
    ASSERT_TRUE(runUntil([&] { return phone.count("forceDeviceDisconnecton") == 1; }));
    hf.listener()->onHfgProxyDisconnected(util::Status::success, kPhone);
    phone.broadcast(*linkEvent(bt::ConnectionEvents::Disconnected, bt::BtProfile::ACL, kOk, 0));
    // The second attempt runs by itself and succeeds.
    ASSERT_TRUE(runUntil([&] { return phone.count("getDeviceSettings") == 2; }));
    // The first attempt makes 3 calls (two defaults and hf.create), the break adds hf.disconnect,
    // and the second attempt makes 3 again: 3 + 1 + 3 = 7.
    ASSERT_TRUE(runUntil([&] { return script.calls.size() == 7; }));
    std::vector<std::string> hfCalls;
    std::copy_if(script.calls.begin(), script.calls.end(), std::back_inserter(hfCalls),
                 [](const std::string& c) { return c.rfind("hf.", 0) == 0; });
    EXPECT_EQ(hfCalls, (std::vector<std::string>{"hf.create 1 00:11:22:33:44:55 00", "hf.disconnect",
                                                 "hf.create 1 00:11:22:33:44:55 00"}));
    ASSERT_TRUE(runUntil([&] { return notes.seen.back().rfind("connected success 1", 0) == 0; }));
    // The second attempt announces itself like a new one, so the first connecting notice appears
    // twice.
    EXPECT_EQ(std::count(notes.seen.begin(), notes.seen.end(), connecting(false, false)), 2);
}

// Phone A's link drops while HF is linked; its attempt fails with the release of its link still
// unanswered, and the next attempt (another phone, or A again) starts while its own link comes up.
// The release's late answer was A's: the next attempt connects, and its own link is released then.
TEST_F(ConnectionManagerTest, ALateReleaseAnswerOfOneAttemptDoesNotReachTheNext) {
    start(ConnectionMode::phone);
    scriptPhone({SdpServiceClass::HfAudioGateway, SdpServiceClass::PbapServer, SdpServiceClass::MapServer});
    // With the same phone again the address cannot tell the two attempts apart, so the late answer
    // has to be tied to its attempt in some other way.
    for (const bt::BtAddress& next : {kOtherPhone, kPhone}) {
        SCOPED_TRACE(next.toString());
        notes.seen.clear();
        phone.clearCalls();
        phone.clearRules("connectDevice");
        phone.on("connectDevice").reply(kOk).once();  // A's link is up at once, the next one pages
        phone.on("connectDevice").reply(kPending);
        // Only the first release is held. The release of the next attempt's link is answered
        // normally.
        phone.on("disconnectDevice").never().once();
        script.createResults = {kPending};
        ASSERT_EQ(manager->connectDevice(kPhone, 1), util::Status::pending);
        ASSERT_TRUE(runUntil([&] { return script.calls.size() == 1; }));
        phone.broadcast(*linkEvent(bt::ConnectionEvents::Disconnected, bt::BtProfile::ACL, kOk, 0x08));
        ASSERT_TRUE(runUntil([&] { return phone.count("disconnectDevice") == 1; }));
        hf.listener()->onHfgProxyDisconnected(util::Status::success, kPhone);
        ASSERT_TRUE(seenCount(3));
        EXPECT_EQ(notes.seen.back(), "connected failed 1 00:11:22:33:44:55 [] type 6 err 0");

        script.calls.clear();
        script.createResults = {kPending, kOk, kOk};
        ASSERT_EQ(manager->connectDevice(next, 1), util::Status::pending);
        ASSERT_TRUE(runUntil([&] { return phone.count("connectDevice") == 2; }));
        // A's answer arrives while the next attempt is still waiting for its own link. Taken for
        // the next attempt's, it would disturb a connection that has not come up yet.
        ASSERT_TRUE(phone.release("disconnectDevice", testkit::FakeReply::value(kOk)));
        phone.broadcast(*linkEvent(bt::ConnectionEvents::Connected, bt::BtProfile::CMGR, kOk, 0, next));
        ASSERT_TRUE(runUntil([&] { return script.calls.size() == 1; }));
        hf.listener()->onHfgProxyConnected(util::Status::success, next);
        // Three notices of the failed attempt and four of the successful one make seven. The
        // comparison below skips the first three.
        ASSERT_TRUE(seenCount(7));
        EXPECT_EQ(std::vector<std::string>(notes.seen.begin() + 3, notes.seen.end()),
                  (std::vector<std::string>{connecting(false, false, next), connecting(false, true, next),
                                            "connected success 0 " + next.toString() + " [] type 2 err 0",
                                            "connected success 1 " + next.toString() +
                                                " [HfAudioGateway,PbapServer,MapServer,] type 2 "
                                                "err 0"}));
        ASSERT_TRUE(runUntil([&] { return phone.count("disconnectDevice") == 2; }));
        // Index 0 is A's release and index 1 is the next attempt's own, which must name the next
        // phone.
        EXPECT_EQ(phone.calls("disconnectDevice")[1].arg<bt::BtAddress>(), next);
        script.calls.clear();
        // A full teardown is needed here because the following round starts with a new connect,
        // and the manager takes one device at a time.
        ASSERT_EQ(manager->disconnectDevice(false), util::Status::pending);
        hf.listener()->onHfgProxyDisconnected(util::Status::success, next);
        pbap.listener()->onPbapProxyDisconnected(util::Status::success, next);
        map.listener()->onMapProxyDisconnected(util::Status::success, next);
        phone.broadcast(*linkEvent(bt::ConnectionEvents::Disconnected, bt::BtProfile::ACL, kOk, 0x13, next));
        ASSERT_TRUE(seenCount(8));
        EXPECT_EQ(notes.seen.back(), "disconnected success " + next.toString() + " err 19");
        script.calls.clear();
    }
}

// A connected phone's link drops; HF reports down, and the phone reopens HF before PBAP and MAP report
// down. The reopened link is released again and the head unit hears nothing of it; while HF stays the
// phone's link is broken off, and the device ends disconnected instead of running into the
// disconnection time-out.
TEST_F(ConnectionManagerTest, HfReopenedDuringTheTeardownIsReleasedAgain) {
    start(ConnectionMode::phone);
    scriptPhone({SdpServiceClass::HfAudioGateway, SdpServiceClass::PbapServer, SdpServiceClass::MapServer});
    // The first three results serve the connection below, the last three the new attempt at the
    // end of the test.
    script.createResults = {kPending, kOk, kOk, kPending, kOk, kOk};
    ASSERT_EQ(manager->connectDevice(kPhone, 1), util::Status::pending);
    ASSERT_TRUE(runUntil([&] { return script.calls.size() == 1; }));
    hf.listener()->onHfgProxyConnected(util::Status::success, kPhone);
    ASSERT_TRUE(seenCount(4));
    notes.seen.clear();
    script.calls.clear();

    phone.broadcast(*linkEvent(bt::ConnectionEvents::Disconnected, bt::BtProfile::ACL, kOk, 0x08));
    ASSERT_TRUE(runUntil([&] { return script.calls.size() == 3; }));
    hf.listener()->onHfgProxyDisconnected(util::Status::success, kPhone);
    hf.listener()->onHfgProxyConnected(util::Status::success, kPhone);
    // The second hf.disconnect is made from inside the listener call, before the loop runs again.
    EXPECT_EQ(script.calls, (std::vector<std::string>{"hf.disconnect", "pbap.disconnect", "map.disconnect",
                                                      "hf.disconnect"}));
    pbap.listener()->onPbapProxyDisconnected(util::Status::success, kPhone);
    map.listener()->onMapProxyDisconnected(util::Status::success, kPhone);
    EXPECT_EQ(notes.seen, std::vector<std::string>{});
    // HF stays up: 10 s (scaled) later the phone's link is broken off, which takes HF down.
    ASSERT_TRUE(runUntil([&] { return phone.count("forceDeviceDisconnecton") == 1; }));
    hf.listener()->onHfgProxyDisconnected(util::Status::success, kPhone);
    phone.broadcast(*linkEvent(bt::ConnectionEvents::Disconnected, bt::BtProfile::ACL, kOk, 0x16));
    ASSERT_TRUE(seenCount(1));
    // The error is that of the first drop, 0x08, and not the 0x16 with which the broken-off link
    // ended.
    EXPECT_EQ(notes.seen, std::vector<std::string>{"disconnected success 00:11:22:33:44:55 err 8"});

    // The next attempt connects.
    script.calls.clear();
    ASSERT_EQ(manager->connectDevice(kPhone, 1), util::Status::pending);
    ASSERT_TRUE(runUntil([&] { return script.calls.size() == 1; }));
    hf.listener()->onHfgProxyConnected(util::Status::success, kPhone);
    // The list was not cleared after the disconnected notice, so its one entry and the four of a
    // successful connection make five.
    ASSERT_TRUE(seenCount(5));
    EXPECT_EQ(notes.seen.back(),
              "connected success 1 00:11:22:33:44:55 [HfAudioGateway,PbapServer,MapServer,] type 2 err 0");
}

// The phone side answers no settings any more while the head unit connects and gives up, again and
// again: once the phone adapter takes no more calls, a connect is refused instead of ending the
// program, and connects again once the phone side answers.
TEST_F(ConnectionManagerTest, AConnectTheSilentPhoneAdapterCannotTakeIsRefused) {
    start(ConnectionMode::phone);
    scriptPhone({SdpServiceClass::HfAudioGateway});
    phone.on("getDeviceSettings").never();
    std::vector<util::Status> results;
    // Each accepted round leaves a settings request behind that nobody answers, and ending the
    // attempt does not take it back. Twelve rounds are enough to fill the adapter.
    for (int i = 0; i < 12; ++i) {
        results.push_back(manager->connectDevice(kPhone, 1));
        (void)manager->disconnectDevice(true);
    }
    EXPECT_EQ(results.front(), util::Status::pending);
    EXPECT_EQ(results.back(), util::Status::failed);
    // The phone side answers again: the late answers belong to attempts that are over.
    ASSERT_TRUE(runUntil([&] { return phone.count("getDeviceSettings") == 1; }));
    phone.clearRules("getDeviceSettings");
    scriptPhone({SdpServiceClass::HfAudioGateway});
    ASSERT_TRUE(phone.release("getDeviceSettings",
                              testkit::FakeReply::value(PhoneAdapterInterface::SettingsResult(
                                  kPhone.toString(), bt::BtDeviceSettings(), util::Status::success))));
    // The adapter can take calls again only after the held answer has been worked off, so the
    // connect is repeated until it is accepted. A refused connect leaves nothing behind that would
    // block the next one.
    ASSERT_TRUE(runUntil([&] { return manager->connectDevice(kPhone, 1) == util::Status::pending; }));
    ASSERT_TRUE(runUntil([&] { return phone.count("connectDevice") == 1; }));
}

TEST_F(ConnectionManagerTest, DisconnectionThatNeverCompletesEndsTheProgram) {
    start(ConnectionMode::nad);
    manager->setLocalSimPresence(nad::SimPresence::yes);
    manager->setLocalSimId(kSimId);
    bt::BtAddress pool;
    ASSERT_TRUE(pool.setFromSimId(kSimId));
    // With all three results ok the device is connected before connectDevice returns, so no loop
    // run is needed ahead of the state check.
    script.createResults = {kOk, kOk, kOk};
    EXPECT_EQ(manager->connectDevice(pool, 1), util::Status::pending);
    EXPECT_EQ(manager->getDeviceConnectionState(), util::ConnectionState::connected);
    EXPECT_EQ(manager->disconnectDevice(false), util::Status::pending);
    // The routers never report: 190 s (scaled) later the manager gives up.
    EXPECT_THROW(testkit::runUntil(
                     io, [] { return false; }, 20s),
                 std::runtime_error);
}

// The auto-connect list's file is not written before it was read (the dispatcher was not
// activated, or the location changed since): a save would replace the user's list with what the
// manager happens to hold. Once read, it is written.
TEST_F(ConnectionManagerTest, AutoConnectFileIsNotWrittenBeforeItWasRead) {
    const std::string file = "/var/ac/autoconnect_list.xml";
    AutoConnectList stored;
    stored.moveToTop(kPhone, "Phone");
    ASSERT_TRUE(autoconnect::save(stored, file));
    // The raw text is kept so that the later check would notice any rewrite of the file.
    const std::string before = testkit::readFile(util::sysPath(file));
    // With false the file is left unread. Both calls below would empty the list, and both are
    // refused.
    start(ConnectionMode::phone, false);
    EXPECT_FALSE(manager->removeAllAutoConnectDevices());
    EXPECT_FALSE(manager->clearAutoConnectList());
    EXPECT_EQ(testkit::readFile(util::sysPath(file)), before);
    EXPECT_TRUE(
        log.contains("ConnMngVexo55::writeAutoConnectFile() /var/ac/autoconnect_list.xml not read yet",
                     OSW_DEBUG_KIND_ERROR));

    ASSERT_TRUE(manager->loadAutoConnectList());
    EXPECT_TRUE(manager->autoConnectList().isTopDev(kPhone));
    manager->setAutoConnectFileLocation("/var/ac/other/");
    // The new location has not been read yet, so the earlier load does not count for it.
    EXPECT_FALSE(manager->saveAutoConnectList());
    manager->setAutoConnectFileLocation("/var/ac/");
    // Going back to the first location does not restore its read state either, so the file must be
    // loaded again before a change is saved.
    ASSERT_TRUE(manager->loadAutoConnectList());
    EXPECT_TRUE(manager->removeAutoConnectDevice(kPhone));
    AutoConnectList saved;
    EXPECT_TRUE(autoconnect::load(saved, file));
    EXPECT_EQ(saved.size(), 0u);
}

}  // namespace

namespace {

TEST(ConnectionManagerActivation, ModesOpenTheirServiceLinks) {
    struct Case {
        int mode;
        bool result;
        // How many clients each fake service should see, either 0 or 1.
        std::size_t phone, nad, sap;
    };
    // Mode 0 is refused and opens nothing, 1 opens the phone link, 2 the modem link, and 3 both
    // plus the SIM access server, which no other mode uses.
    const std::vector<Case> cases = {
        {0, false, 0, 0, 0}, {1, true, 1, 0, 0}, {2, true, 0, 1, 0}, {3, true, 1, 1, 1}};
    util::ScopedTimeScale scale{0.01};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // Locals are destroyed in reverse order, so the thread that the fake services run on must
        // be declared before them, and the manager after the routers and the agent it refers to.
        testkit::LoopThread peers;
        testkit::FakeService<PhoneAdapterInterface> phone{peers};
        testkit::FakeService<NadAdapterInterface> nad{peers};
        testkit::FakeService<SapServerInterface> sap{peers};
        tarn::armi::IoService io;
        SystemEventNotifier notifier;
        HfRouter hf(io, notifier, true);
        PbapRouter pbap(io, notifier);
        MapRouter map(io, notifier);
        DeviceSettingAgent agent(io);
        ConnectionManagerVexo55 manager(io, hf, pbap, map, agent);
        EXPECT_EQ(manager.activate(static_cast<ConnectionMode>(c.mode), true), c.result);
        // An expected client gets up to 5 s to appear. Where none is expected, 100 ms without one
        // is taken as proof, which keeps the test short.
        EXPECT_EQ(phone.waitForClients(1, c.phone ? 5s : 100ms), c.phone == 1);
        EXPECT_EQ(nad.waitForClients(1, c.nad ? 5s : 100ms), c.nad == 1);
        EXPECT_EQ(sap.waitForClients(1, c.sap ? 5s : 100ms), c.sap == 1);
        manager.deactivate();
    }
}

}  // namespace
