// The HuAdapterInterface service over a real client proxy on its Unix socket, with the
// head-unit adapter over the stack kit stand-in and a fake phone adapter of dovrel.
#include "hu/src/HuAdapterServiceVexo55.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bt/BtEvents.h"
#include "hu/src/test/TestPeers.h"
#include "proxies/DiagnosticInterface.h"
#include "proxies/HuAdapterProxy.h"
#include "proxies/PhoneAdapterInterface.h"
#include "simulator/btkit/BtKitControl.h"
#include "simulator/btkit/ControllerControl.h"
#include "tarn/armi/AsioLocalSocketAcceptor.h"
#include "testing/FakeService.h"
#include "testing/LoopThread.h"
#include "util/TimeScale.h"

namespace {

using hutest::CallRouter;
using hutest::kUnitAddress;

using namespace std::chrono_literals;
using util::ConnectionMode;

// The fake phone adapter lists the phones in this order, and the paired-list test expects to find
// them at indices 1 to 3 in the same order.
const bt::BtAddress kPhone1("00:11:22:33:44:01");
const bt::BtAddress kPhone2("00:11:22:33:44:02");
const bt::BtAddress kPhone3("00:11:22:33:44:03");

// Stands in for the handset side. Requests are noted as text in sent and return 0 without reaching
// a device, and a test plays the handset's answer itself through listener(). It also opens up two
// inherited members that tests need to set or read.
class RecordingRhp : public RhpDispatcherVexo55 {
public:
    using RhpDispatcherVexo55::RhpDispatcherVexo55;
    uint8_t keypadTest(KeypadTestAction action) override {
        // The enum is written as its number, so BthKeyTestOn appears as "keypad 1".
        sent.push_back("keypad " + std::to_string(action));
        return 0;
    }
    uint8_t getChargingState() override {
        sent.push_back("charging");
        return 0;
    }
    uint8_t triggerLogFileWrite(const std::string& reason) override {
        sent.push_back("log " + reason);
        return 0;
    }
    // Sets the inherited flag directly, without a real connection. While it is unset, a charging
    // query is answered 0 at once and doesn't wait.
    void setConnected(bool connected) { m_rhpInitialized = connected; }
    Listener* listener() const { return m_listener; }
    std::vector<std::string> sent;
};

// Keeps what the client receives as broadcasts.
class Broadcasts : public HuAdapterProxy::ServiceListener {
public:
    // Stores a clone because the reference belongs to the caller. The clone keeps the event's real
    // type, which the dynamic_casts in the tests depend on.
    void onServiceEvent(const util::Event& event) override { events.push_back(event.clone()); }
    std::vector<std::shared_ptr<util::Event>> events;
};

// Listens on the notifier inside the process, whereas Broadcasts listens at the client. Comparing
// the two shows whether an event was emitted internally, sent to clients, or both.
class BusLog : public util::EventEmitter::EventListener {
public:
    void onEvent(const util::Event& event) override { events.push_back(event.clone()); }
    std::vector<std::shared_ptr<util::Event>> events;
};

// Collects the result of one asynchronous call. The completion captures this, so an Answer must
// stay in place until the call has finished. Tests keep it as a local and wait for it before they
// return.
template <class R>
struct Answer {
    bool done = false;
    R value{};
    // Starts at -1 so that a call that hasn't finished can't be mistaken for one that ended with
    // error 0.
    int error = -1;
    tarn::armi::Completion<R> completion() {
        return [this](const R& v, const tarn::armi::ErrorCode& ec) {
            done = true;
            value = v;
            error = ec.value();
        };
    }
};

class HuAdapterServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        btkit::reset();
        ASSERT_TRUE(diagnosticProxy.open());
        // The leading 0 reports success. A test that needs a failure clears this rule and replies
        // with 1 and an empty list.
        phone.on("getRemoteDevices")
            .reply(PhoneAdapterInterface::DevicesResult(
                0, {bt::RemoteDevice(kPhone1, "one", 0x5a020c), bt::RemoteDevice(kPhone2, "two", 0x5a020c),
                    bt::RemoteDevice(kPhone3, "three", 0x5a020c)}));
    }
    void TearDown() override {
        // start() can stop at a failed assertion before either object exists, so both are checked
        // before use.
        if (client) {
            client->removeServiceListener(&broadcasts);
            client->close();
        }
        if (service) {
            service->deactivate();
        }
        client.reset();
        // The service was built with references to the adapter and the other members, so it is
        // destroyed before the adapter is deactivated.
        service.reset();
        adapter.deactivate();
        btkit::reset();
    }
    // The adapter is activated first, then the service is started and given its mode, and the
    // client connects last, when there is something to connect to. A failed ASSERT returns only
    // from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void start(ConnectionMode mode) {
        ASSERT_TRUE(adapter.activateModule(bt::AccessibilityMode::NotAccesible, hu::BtAdapter::classOfDevice,
                                           true, true));
        service = std::make_unique<HuAdapterServiceVexo55>(acceptor, adapter, manager, rhp, rdp, hf, pbap,
                                                           map, notifier, handset, diagnosticProxy, io);
        ASSERT_TRUE(service->start());
        ASSERT_TRUE(service->activate(mode));
        client = std::make_unique<HuAdapterProxy>(io);
        // Registered before open() so that no broadcast can arrive ahead of the listener.
        client->addServiceListener(&broadcasts);
        ASSERT_TRUE(client->open());
    }
    template <class Pred>
    bool runUntil(Pred pred, std::chrono::milliseconds timeout = 10s) {
        // Service and client share io, and it is run here on the test's own thread. Nothing on
        // either side advances while a test isn't inside this call.
        return testkit::runUntil(io, pred, timeout);
    }
    // For calls expected to succeed. It also asserts error 0, so tests that expect an error wait
    // on done themselves.
    template <class R>
    void wait(Answer<R>& answer) {
        ASSERT_TRUE(runUntil([&] { return answer.done; }));
        ASSERT_EQ(answer.error, 0);
    }
    // Reads one entry of the paired list. With a nonzero expectedError only the error is checked
    // and the returned record means nothing.
    HuAdapterInterface::PairedDeviceInformation info(uint8_t index, int expectedError = 0) {
        Answer<HuAdapterInterface::PairedDeviceInformation> a;
        client->getPairedDeviceInformation(index, a.completion());
        EXPECT_TRUE(runUntil([&] { return a.done; }));
        EXPECT_EQ(a.error, expectedError);
        return a.value;
    }
    // The head unit's link is up and its record says what it is.
    void connectHeadUnit() {
        btkit::RemoteDesc remote;
        remote.address = kUnitAddress.toBdAddr();
        remote.state = BDS_CONNECTED;
        remote.aclHandle = 0x21;
        btkit::addDevice(remote);
        BtDeviceRecord record{};
        record.bdAddr = kUnitAddress.toBdAddr();
        ASSERT_EQ(adapter.deviceDb().ddbAddRecord(&record), BT_STATUS_SUCCESS);
        ASSERT_EQ(
            adapter.deviceDb().setRemoteDeviceType(kUnitAddress.toBdAddr(), bt::RemoteDeviceType::headunit),
            BT_STATUS_SUCCESS);
    }
    // index counts all broadcasts since the start of the test, so successive checks use 0, 1, 2.
    // An event of another type at that position gives false.
    bool privacyBroadcast(std::size_t index, bool mode) {
        if (!runUntil([&] { return broadcasts.events.size() > index; })) {
            return false;
        }
        const auto* event = dynamic_cast<const util::SystemEvent*>(broadcasts.events[index].get());
        return event && event->getParcels().get<bool>("mode") == mode;
    }

    // Declared first so that the scale already applies while the members below are built and still
    // applies while they are destroyed. At 0.01, a scaled limit of 10 s lasts 100 ms.
    util::ScopedTimeScale scale{0.01};
    // Both fake services run on this one thread, apart from the test's thread that runs io. It is
    // declared before them because members are destroyed in reverse order.
    testkit::LoopThread peers;
    testkit::FakeService<DiagnosticInterface> diagnostic{peers};
    testkit::FakeService<PhoneAdapterInterface> phone{peers};
    tarn::armi::IoService io;
    DiagnosticProxy diagnosticProxy{io, "Diagnostic"};
    HandsetProxy handset{io, diagnosticProxy};
    hu::BtAdapter adapter{"/var/btdb/", handset, diagnosticProxy, io};
    SystemEventNotifier notifier;
    CallRouter hf{io, notifier, true};
    PbapRouter pbap{io, notifier};
    MapRouter map{io, notifier};
    DeviceSettingAgent agent{io};
    ConnectionManagerVexo55 manager{io, hf, pbap, map, agent};
    VariantCoding coding;
    RdpDispatcherVexo55 rdp{io, manager, hf, pbap, map, agent, notifier, coding, diagnosticProxy};
    RecordingRhp rhp{io, hf, notifier, manager, agent};
    tarn::armi::AsioLocalSocketAcceptor acceptor{io, HuAdapterInterface::socketPath};
    // Service and client come after everything they refer to. broadcasts is declared later still
    // and so is destroyed before the client, which is why TearDown removes it as a listener first.
    std::unique_ptr<HuAdapterServiceVexo55> service;
    std::unique_ptr<HuAdapterProxy> client;
    Broadcasts broadcasts;
};

TEST_F(HuAdapterServiceTest, PairedListInModeThreeStartsWithTheSimCard) {
    ASSERT_NO_FATAL_FAILURE(start(ConnectionMode::phoneAndNad));
    manager.setLocalSimId("8949020000123456");
    Answer<uint8_t> count;
    client->getNumberOfPairedDevices(count.completion());
    wait(count);
    // The SIM card counts as one entry beside the three phones.
    EXPECT_EQ(count.value, 4);

    auto sim = info(0);
    bt::BtAddress simAddress;
    simAddress.setFromSimId("8949020000123456");
    EXPECT_EQ(sim, HuAdapterInterface::PairedDeviceInformation(0, simAddress, "SIM Card", 0x520200, 1, 4));
    const bt::BtAddress phones[] = {kPhone1, kPhone2, kPhone3};
    // Index 0 is the SIM card, so phone i is found at phones[i - 1]: index 1 is kPhone1 and index
    // 3 is kPhone3.
    for (uint8_t i = 1; i <= 3; ++i) {
        auto device = info(i);
        EXPECT_EQ(std::get<0>(device), i);
        EXPECT_EQ(std::get<1>(device), phones[i - 1]);
        EXPECT_EQ(std::get<5>(device), 4);
    }
    info(4, 22);  // an error answer carries no record on the wire

    // dovrel failing to list its phones still answers, and later calls go through.
    phone.clearRules("getRemoteDevices");
    phone.on("getRemoteDevices").reply(PhoneAdapterInterface::DevicesResult(1, {}));
    // Without the phones only the SIM entry at index 0 remains. Index 1, valid a moment ago, is
    // now refused, and the count drops from 4 to 1.
    info(1, 22);
    Answer<uint8_t> again;
    client->getNumberOfPairedDevices(again.completion());
    wait(again);
    EXPECT_EQ(again.value, 1);
}

TEST_F(HuAdapterServiceTest, ModemOnlyModeAnswersWithoutThePhoneSide) {
    ASSERT_NO_FATAL_FAILURE(start(ConnectionMode::nad));
    Answer<uint8_t> count;
    client->getNumberOfPairedDevices(count.completion());
    wait(count);
    EXPECT_EQ(count.value, 1);
    EXPECT_EQ(std::get<1>(info(0)), bt::BtAddress("00:00:00:00:00:00"));
    info(1, 22);
    Answer<int> deleted;
    client->deletePairingWithMobilePhones(deleted.completion());
    wait(deleted);
    EXPECT_EQ(deleted.value, 0);
    // The fake still has three phones to offer, but nobody ever connected to it. Even the deletion
    // above was answered without the phone side.
    EXPECT_EQ(phone.clientCount(), 0u);
}

TEST_F(HuAdapterServiceTest, PrivacyIsRefusedDuringACallYetBroadcast) {
    ASSERT_NO_FATAL_FAILURE(start(ConnectionMode::phone));
    BusLog bus;
    notifier.connect(&bus, "test");
    hf.call = true;
    Answer<bool> refused;
    client->enablePrivacyMode(true, refused.completion());
    wait(refused);
    EXPECT_FALSE(refused.value);
    // The client asked for true but the broadcast carries false, the state that remains in force.
    // Waiting for it first also gives a wrongly emitted bus event time to show up before the next
    // check.
    EXPECT_TRUE(privacyBroadcast(0, false));
    EXPECT_TRUE(bus.events.empty());

    hf.call = false;
    Answer<bool> changed;
    client->enablePrivacyMode(true, changed.completion());
    wait(changed);
    EXPECT_TRUE(changed.value);
    EXPECT_TRUE(privacyBroadcast(1, true));
    EXPECT_EQ(bus.events.size(), 1u);  // emitted once, not relayed back by the service itself
    Answer<bool> now;
    client->isPrivacyModeEnabled(now.completion());
    wait(now);
    EXPECT_TRUE(now.value);

    // A change from another module is stored and broadcast.
    util::SystemEvent fromRhp(util::SystemEvents::privacyMode, &rhp);
    fromRhp.getParcels().add<bool>("mode") = false;
    notifier.emitEvent(fromRhp);
    EXPECT_TRUE(privacyBroadcast(2, false));
    // bus is a local of this test while the notifier belongs to the fixture and outlives it, so it
    // must be disconnected before it goes out of scope.
    notifier.disconnect(&bus);
}

TEST_F(HuAdapterServiceTest, HeadUnitPairingConfirmationIsBroadcast) {
    ASSERT_NO_FATAL_FAILURE(start(ConnectionMode::phone));
    btkit::RemoteDesc remote;
    remote.address = kUnitAddress.toBdAddr();
    remote.state = BDS_CONNECTED;
    remote.aclHandle = 0x20;
    // The remote has to be added before the event is built, because findRemote looks it up to fill
    // the event's remDev.
    btkit::addDevice(remote);
    Answer<bool> started;
    // Pairing is started first, so the confirmation that follows falls within a pairing begun for
    // the head unit and its broadcast carries "hupairing".
    client->startHuDevicePairing(started.completion());
    wait(started);
    ASSERT_TRUE(started.value);
    BtEvent event{};
    event.eType = BTEVENT_CONFIRM_NUMERIC_REQ;
    event.p.userIoReq.remDev = btkit::findRemote(kUnitAddress.toBdAddr());
    event.p.userIoReq.numeric = 123456;
    btkit::inject(event);
    ASSERT_TRUE(runUntil([&] { return !broadcasts.events.empty(); }));
    const auto* pairing = dynamic_cast<const bt::PairingReqEvent*>(broadcasts.events[0].get());
    ASSERT_NE(pairing, nullptr);
    EXPECT_TRUE(pairing->getParcels().contains("hupairing"));
    EXPECT_EQ(pairing->getParcels().get<bt::BtAddress>("btaddr"), kUnitAddress);
}

TEST_F(HuAdapterServiceTest, RadioFiguresOfTheHeadUnitAndMissingOnes) {
    ASSERT_NO_FATAL_FAILURE(start(ConnectionMode::phone));
    Answer<HuAdapterInterface::RssiAndLinkQuality> none;
    client->getRssiAndLinkQuality(none.completion());
    wait(none);
    // 65535 marks a missing figure. With nothing connected that holds for all six, and the request
    // itself still succeeds.
    for (int32_t v : {none.value.huRssi, none.value.huLinkQuality, none.value.headsetRssi,
                      none.value.headsetLinkQuality, none.value.phoneRssi, none.value.phoneLinkQuality}) {
        EXPECT_EQ(v, 65535);
    }

    ASSERT_NO_FATAL_FAILURE(connectHeadUnit());
    btkit::setLinkFigures(kUnitAddress.toBdAddr(), -60, 201);
    Answer<HuAdapterInterface::RssiAndLinkQuality> figures;
    client->getRssiAndLinkQuality(figures.completion());
    wait(figures);
    EXPECT_EQ(figures.value.huRssi, -60);
    EXPECT_EQ(figures.value.huLinkQuality, 201);
    EXPECT_EQ(figures.value.headsetRssi, 65535);
    EXPECT_EQ(figures.value.phoneRssi, 65535);
}

// A controller that never answers the head unit's radio-figure reads: the request is answered with
// missing figures at the reads' time limit, and the next request is served (not refused with 115).
TEST_F(HuAdapterServiceTest, RadioFiguresThatTheControllerNeverReads) {
    ASSERT_NO_FATAL_FAILURE(start(ConnectionMode::phone));
    ASSERT_NO_FATAL_FAILURE(connectHeadUnit());
    btkit::holdLinkReads(true);
    // The second round shows that the first request was really released after its time limit and
    // doesn't block the next one.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Answer<HuAdapterInterface::RssiAndLinkQuality> figures;
        client->getRssiAndLinkQuality(figures.completion());
        wait(figures);
        EXPECT_EQ(figures.value.huRssi, 65535);
        EXPECT_EQ(figures.value.huLinkQuality, 65535);
    }
    btkit::holdLinkReads(false);
    // Completes the held reads one by one until none is left. These late, empty answers must not
    // be taken for the answer to the request made below.
    while (btkit::completeHci(0x0C, {})) {  // the late answers end nothing
    }
    btkit::setLinkFigures(kUnitAddress.toBdAddr(), -60, 201);
    Answer<HuAdapterInterface::RssiAndLinkQuality> figures;
    client->getRssiAndLinkQuality(figures.completion());
    wait(figures);
    EXPECT_EQ(figures.value.huRssi, -60);
    EXPECT_EQ(figures.value.huLinkQuality, 201);
}

TEST_F(HuAdapterServiceTest, OneWayLogTriggerAndWaitingHandsetCallers) {
    ASSERT_NO_FATAL_FAILURE(start(ConnectionMode::phone));
    client->bthTriggerLogFileWrite("SVC");
    // The trigger has no completion to wait for, so its arrival is seen in what the dispatcher
    // recorded.
    ASSERT_TRUE(runUntil([&] { return !rhp.sent.empty(); }));
    EXPECT_EQ(rhp.sent[0], "log SVC");

    // Not connected over RHP: answered 0 at once; value 2 never waits.
    Answer<int> notConnected;
    client->bthGetChargingState(notConnected.completion());
    wait(notConnected);
    EXPECT_EQ(notConnected.value, 0);

    rhp.setConnected(true);
    ASSERT_NE(rhp.listener(), nullptr);
    Answer<int> keypad;
    client->bthKeypadTest(HuAdapterInterface::BthKeyTestOn, keypad.completion());
    Answer<int> charging;
    client->bthGetChargingState(charging.completion());
    // Three entries are the log trigger from above plus both new requests. Keypad and charging
    // wait side by side, and each is ended by its own kind of result.
    ASSERT_TRUE(runUntil([&] { return rhp.sent.size() == 3; }));
    EXPECT_EQ(rhp.sent[1], "keypad 1");
    // The keypad caller receives the last figure, 5, as it is. The charging result below ends in
    // 0, yet its caller receives 1, so that value is translated on the way.
    rhp.listener()->onDiagnosticsResult(RhpDiagServiceResult(8, 12, 5));
    wait(keypad);
    EXPECT_EQ(keypad.value, 5);
    rhp.listener()->onDiagnosticsResult(RhpDiagServiceResult(3, 8, 0));
    wait(charging);
    EXPECT_EQ(charging.value, 1);

    // A handset that never answers: 0 after the time-out (scaled).
    Answer<int> silent;
    client->bthKeypadTest(HuAdapterInterface::BthKeyTestOff, silent.completion());
    wait(silent);
    EXPECT_EQ(silent.value, 0);
    // A second caller while one waits is refused by the framework.
    Answer<int> first;
    Answer<int> second;
    client->bthGetChargingState(first.completion());
    HuAdapterProxy other(io);
    ASSERT_TRUE(other.open());
    other.bthGetChargingState(second.completion());
    // Waits on done directly because this call is meant to end with an error, which wait() would
    // report as a failure.
    ASSERT_TRUE(runUntil([&] { return second.done; }));
    EXPECT_EQ(second.error, 115);
    // Losing the handset ends the wait of the first caller with 0, so it isn't left hanging after
    // the second was refused.
    rhp.listener()->onRhpDisconnected();
    wait(first);
    EXPECT_EQ(first.value, 0);
    other.close();
}

TEST_F(HuAdapterServiceTest, ResetModesAndSecondInstance) {
    ASSERT_NO_FATAL_FAILURE(start(ConnectionMode::phone));
    Answer<bool> unsupported;
    // An unsupported mode is a normal answer of false and not a transport error, which wait()
    // confirms by requiring error 0.
    client->resetUserData(4, unsupported.completion());
    wait(unsupported);
    EXPECT_FALSE(unsupported.value);
    // Only one service may exist at a time. The failed construction must also leave the registered
    // instance alone, so get() is checked against the first one afterwards.
    EXPECT_THROW(HuAdapterServiceVexo55(acceptor, adapter, manager, rhp, rdp, hf, pbap, map, notifier,
                                        handset, diagnosticProxy, io),
                 std::logic_error);
    EXPECT_EQ(&HuAdapterServiceVexo55::get(), service.get());
}

}  // namespace
