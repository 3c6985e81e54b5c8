// The SIM access chain of the connection manager against the fake modem adapter and SAP
// server, with time scaled: readiness, SAP link, remote-SIM client, fall-backs and sniff control.
#include "hu/src/test/ConnectionManagerFixture.h"
#include "proxies/NadEvents.h"

namespace {

using namespace cmtest;

class SimAccessTest : public ConnectionManagerTest {
protected:
    // A phone that offers SIM access and is set to lend its SIM.
    void scriptSapPhone() {
        bt::BtDeviceSettings settings;
        settings.setUseSap(true);
        settings.setStorePin(true);
        phone.on("getDeviceSettings")
            .reply(PhoneAdapterInterface::SettingsResult(kPhone.toString(), settings, util::Status::success));
        phone.on("connectDevice").reply(kOk);
        phone.on("disableSniff").reply(kOk);
        phone.on("searchServices")
            .reply(PhoneAdapterInterface::ServicesResult(
                kOk,
                {SdpServiceClass::HfAudioGateway, SdpServiceClass::PbapServer, SdpServiceClass::SimAccess}));
        sap.on("disableSniffMode").reply(util::Status::success);
        sap.on("disconnectServiceLink").reply(util::Status::pending);
        nad.on("disconenctRsapClient").reply(util::Status::pending);
    }
    static std::shared_ptr<util::Event> clientStatus(sap::RsapClientConnStatus status,
                                                     sap::RsapClientDisconnectionReason reason) {
        auto event = std::make_shared<sap::RsapClientEvent>(sap::RsapClientEvents::connStatus);
        event->getParcels().add<sap::RsapClientConnStatus>("status") = status;
        event->getParcels().add<sap::RsapClientDisconnectionReason>("discReason") = reason;
        return event;
    }
    // Connects the phone through the whole chain, up to the profile services.
    void connectThroughChain() {
        start(ConnectionMode::phoneAndNad);
        scriptSapPhone();
        nad.on("isReadyForRsap").reply(true);
        sap.on("createServiceLink").reply(util::Status::success);
        nad.on("connectRsapClient").reply(util::Status::success);
        script.createResults = {kOk, kOk, kOk};
        ASSERT_EQ(manager->connectDevice(kPhone, 1), util::Status::pending);
        ASSERT_TRUE(runUntil(
            [&] { return manager->getDeviceConnectionState() == util::ConnectionState::connected; }));
    }
};

TEST_F(SimAccessTest, ReadyModemGetsThePhonesSimBeforeTheProfiles) {
    connectThroughChain();
    EXPECT_EQ(sap.calls("createServiceLink")[0].arg<std::string>(), kPhone.toString());
    EXPECT_EQ(nad.calls("connectRsapClient")[0].arg<bool>(), true);  // the phone's storePin
    ASSERT_EQ(phone.count("disableSniff"), 1u);
    EXPECT_EQ((phone.calls("disableSniff")[0].args<bool, bt::BtAddress>()), std::make_tuple(true, kPhone));
    // With the remote SIM in use the hands-free link goes to the modem alone.
    EXPECT_EQ(script.calls.front(), "hf.create 2 00:11:22:33:44:55 01");
    EXPECT_EQ(manager->getRconConnectionType(), RdpParam::phoneAndNadRemoteSim);
    EXPECT_TRUE(manager->isSapInvolved());
}

TEST_F(SimAccessTest, NotReadyWaitsForTheReadyEventOrGivesUpAfterTheTimeout) {
    for (bool eventComes : {true, false}) {
        SCOPED_TRACE(eventComes);
        if (manager) {
            manager->deactivate();
            agent->deactivate();
        }
        sap.clearCalls();
        phone.clearCalls();
        start(ConnectionMode::phoneAndNad);
        scriptSapPhone();
        nad.on("isReadyForRsap").reply(false);
        sap.on("createServiceLink").reply(util::Status::pending);
        ASSERT_EQ(manager->connectDevice(kPhone, 1), util::Status::pending);
        ASSERT_TRUE(runUntil([&] { return nad.count("isReadyForRsap") >= 1; }));
        if (eventComes) {
            nad.broadcast(nad::ConnectionEvent(nad::ConnectionEvents::EventIdRsapReady));
            ASSERT_TRUE(runUntil([&] { return sap.count("createServiceLink") == 1; }));
            EXPECT_EQ(phone.count("disconnectDevice"), 0u);
        } else {
            // 45 s, scaled: the phone's link is released and the attempt fails.
            ASSERT_TRUE(runUntil([&] { return phone.count("disconnectDevice") == 1; }));
            EXPECT_EQ(sap.count("createServiceLink"), 0u);
        }
        (void)manager->disconnectDevice(true);
    }
}

// The head unit ends an attempt while the modem is not yet ready for the phone's SIM, and connects
// the phone again at once, before the ended attempt's timers have run their aborts. None of them is
// the new attempt's: it waits for the modem's own ready event and then links SAP once, its phone
// link kept, and its end is not taken for a disconnection that never ended.
TEST_F(SimAccessTest, AReadinessWaitOfAnEndedAttemptDoesNotReachTheNext) {
    start(ConnectionMode::phoneAndNad);
    scriptSapPhone();
    nad.on("isReadyForRsap").reply(false);
    sap.on("createServiceLink").reply(util::Status::pending);
    const auto endAttempt = [&] {
        (void)manager->disconnectDevice(true);
        sap.broadcast(*linkEvent(bt::ConnectionEvents::Disconnected, bt::BtProfile::SAP, kOk, 0));
        phone.broadcast(*linkEvent(bt::ConnectionEvents::Disconnected, bt::BtProfile::ACL, kOk, 0));
        ASSERT_TRUE(runUntil(
            [&] { return manager->getDeviceConnectionState() == util::ConnectionState::disconnected; }));
    };
    ASSERT_EQ(manager->connectDevice(kPhone, 1), util::Status::pending);
    ASSERT_TRUE(runUntil([&] { return nad.count("isReadyForRsap") == 1; }));
    endAttempt();
    const std::size_t released = phone.count("disconnectDevice");
    ASSERT_EQ(manager->connectDevice(kPhone, 1), util::Status::pending);
    ASSERT_TRUE(runUntil([&] { return nad.count("isReadyForRsap") == 2; }));
    nad.broadcast(nad::ConnectionEvent(nad::ConnectionEvents::EventIdRsapReady));
    ASSERT_TRUE(runUntil([&] { return sap.count("createServiceLink") >= 1; }));
    EXPECT_EQ(manager->getDeviceConnectionState(), util::ConnectionState::connecting);
    EXPECT_EQ(phone.count("disconnectDevice"), released);
    endAttempt();
    EXPECT_EQ(sap.count("createServiceLink"), 1u);
}

TEST_F(SimAccessTest, RefusedSapLinkFallsBackToThePhoneAlone) {
    start(ConnectionMode::phoneAndNad);
    scriptSapPhone();
    nad.on("isReadyForRsap").reply(true);
    sap.on("createServiceLink").reply(util::Status::failed);
    script.createResults = {kOk, kOk};
    ASSERT_EQ(manager->connectDevice(kPhone, 1), util::Status::pending);
    ASSERT_TRUE(
        runUntil([&] { return manager->getDeviceConnectionState() == util::ConnectionState::connected; }));
    EXPECT_NE(std::find(script.calls.begin(), script.calls.end(), "hf.create 1 00:11:22:33:44:55 00"),
              script.calls.end());
    EXPECT_EQ(nad.count("connectRsapClient"), 0u);
    EXPECT_EQ(manager->getRconConnectionType(), RdpParam::phoneOnly);
}

TEST_F(SimAccessTest, SimMissingOnTheRemoteClientReleasesTheChainAndTheDevice) {
    connectThroughChain();
    script.calls.clear();
    nad.broadcast(*clientStatus(sap::RsapClientConnStatus::disconnected,
                                sap::RsapClientDisconnectionReason::simMissing));
    ASSERT_TRUE(runUntil([&] { return sap.count("disconnectServiceLink") == 1; }));
    EXPECT_FALSE(manager->isRSapConnectionBroken());
    EXPECT_TRUE(manager->isRSapClientConnectionProblem());
    // Sniff mode is allowed again on both links.
    ASSERT_TRUE(runUntil([&] { return sap.count("disableSniffMode") == 1; }));
    EXPECT_EQ(sap.calls("disableSniffMode")[0].arg<bool>(), false);
    sap.broadcast(*linkEvent(bt::ConnectionEvents::Disconnected, bt::BtProfile::SAP, kOk, 0));
    ASSERT_TRUE(runUntil([&] { return !script.calls.empty(); }));
    EXPECT_EQ(script.calls.front(), "hf.disconnect");
}

// The modem's remote-SIM client is lost in a module restart while it connects: the modem announces
// nothing. After its bound the manager asks the modem for the client and goes on with what it says;
// a teardown that waits for the client ends the same way, long before the disconnection time-out.
TEST_F(SimAccessTest, AClientTheModemNeverAnnouncesIsAskedForAfterItsBound) {
    struct Case {
        const char* name;
        sap::RsapClientConnStatus status;  // the modem's answer when asked
        bool disconnect;                   // the head unit ends the attempt while the client connects
        std::string hfCreate;
        std::size_t asks;
    };
    const std::string phoneOnly = "hf.create 1 00:11:22:33:44:55 00";
    const Case cases[] = {
        {"lost", sap::RsapClientConnStatus::disconnected, false, phoneOnly, 1},
        {"connected, unannounced", sap::RsapClientConnStatus::connected, false,
         "hf.create 2 00:11:22:33:44:55 01", 1},
        {"connecting for ever", sap::RsapClientConnStatus::connecting, false, phoneOnly, 3},
        {"lost while the attempt ends", sap::RsapClientConnStatus::disconnected, true, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (manager) {
            manager->deactivate();
            agent->deactivate();
        }
        nad.clearCalls();
        sap.clearCalls();
        phone.clearCalls();
        notes.seen.clear();
        script.calls.clear();
        start(ConnectionMode::phoneAndNad);
        scriptSapPhone();
        nad.on("isReadyForRsap").reply(true);
        sap.on("createServiceLink").reply(util::Status::success);
        nad.on("connectRsapClient").reply(util::Status::pending);
        nad.on("getRsapClientConnectionStatus").reply(c.status);
        script.createResults = {kOk, kOk, kOk};
        ASSERT_EQ(manager->connectDevice(kPhone, 1), util::Status::pending);
        ASSERT_TRUE(runUntil([&] { return nad.count("connectRsapClient") == 1; }));
        if (c.disconnect) {
            EXPECT_EQ(manager->disconnectDevice(true), util::Status::pending);
            ASSERT_TRUE(runUntil([&] { return sap.count("disconnectServiceLink") == 1; }));
            sap.broadcast(*linkEvent(bt::ConnectionEvents::Disconnected, bt::BtProfile::SAP, kOk, 0));
            phone.broadcast(*linkEvent(bt::ConnectionEvents::Disconnected, bt::BtProfile::ACL, kOk, 0));
            ASSERT_TRUE(seenCount(3));
            EXPECT_EQ(notes.seen.back(), "connected failed 1 00:11:22:33:44:55 [] type 6 err 0");
        } else {
            if (c.status != sap::RsapClientConnStatus::connected) {
                ASSERT_TRUE(runUntil([&] { return sap.count("disconnectServiceLink") == 1; }));
                sap.broadcast(*linkEvent(bt::ConnectionEvents::Disconnected, bt::BtProfile::SAP, kOk, 0));
            }
            ASSERT_TRUE(runUntil(
                [&] { return manager->getDeviceConnectionState() == util::ConnectionState::connected; }));
            EXPECT_NE(std::find(script.calls.begin(), script.calls.end(), c.hfCreate), script.calls.end());
        }
        EXPECT_EQ(nad.count("getRsapClientConnectionStatus"), c.asks);
    }
}

// The modem takes the client's release but never announces its end: after the bound it is asked, and
// the device ends disconnected long before the disconnection time-out.
TEST_F(SimAccessTest, AReleasedClientWhoseEndIsNeverAnnouncedIsAskedFor) {
    connectThroughChain();
    nad.on("getRsapClientConnectionStatus").reply(sap::RsapClientConnStatus::disconnected);
    script.disconnectResult = kOk;
    notes.seen.clear();
    ASSERT_EQ(manager->disconnectDevice(false), util::Status::pending);
    ASSERT_TRUE(runUntil([&] { return sap.count("disconnectServiceLink") == 1; }));
    EXPECT_EQ(nad.count("disconenctRsapClient"), 1u);
    EXPECT_EQ(nad.count("getRsapClientConnectionStatus"), 1u);
    sap.broadcast(*linkEvent(bt::ConnectionEvents::Disconnected, bt::BtProfile::SAP, kOk, 0));
    phone.broadcast(*linkEvent(bt::ConnectionEvents::Disconnected, bt::BtProfile::ACL, kOk, 0x13));
    ASSERT_TRUE(seenCount(1));
    EXPECT_EQ(notes.seen, std::vector<std::string>{"disconnected success 00:11:22:33:44:55 err 19"});
}

TEST_F(SimAccessTest, SniffControlSkipsLinksThatAreNotOpen) {
    start(ConnectionMode::phone);
    phone.on("disableSniff").reply(kOk);
    EXPECT_NO_THROW(manager->allowForSniffMode());
    ASSERT_TRUE(runUntil([&] { return phone.count("disableSniff") == 1; }));
    EXPECT_EQ(sap.count("disableSniffMode"), 0u);
}

}  // namespace
