// The head-unit adapter's pairing policy over the stack kit stand-in, with scaled time, and
// the wait for a head unit's disconnection.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bt/BtEvents.h"
#include "hu/src/HandsetProxy.h"
#include "hu/src/HuBtAdapter.h"
#include "hu/src/test/TestPeers.h"
#include "proxies/DiagnosticProxy.h"
#include "simulator/btkit/BtKitControl.h"
#include "testing/FakeService.h"
#include "testing/LoopThread.h"
#include "testing/TestRoot.h"
#include "util/TimeScale.h"

namespace {

using hutest::kUnitAddress;

using namespace std::chrono_literals;
using bt::RemoteDeviceType;

// Records what the adapter sends to the cradle.
class RecordingHandset : public HandsetProxy {
public:
    using HandsetProxy::HandsetProxy;
    // Both overrides append to one list, so a test compares content and order together: the
    // address entry must come before the codes, and a repeated or extra send shows up as an extra
    // entry.
    void sendBdAdress(const std::string& address) override { sent.push_back("addr " + address); }
    void sendBtPasscode(uint32_t passcode) override { sent.push_back("code " + std::to_string(passcode)); }
    // Hands out the listener held in the base class, so that a test can make the cradle's request
    // itself.
    Listener* listener() const { return m_listener; }
    std::vector<std::string> sent;
};

// Keeps every event the adapter passes on.
class EventLog : public util::EventEmitter::EventListener {
public:
    // The event comes in by reference, so a clone is kept: the tests look at it long after this
    // callback has returned.
    void onEvent(const util::Event& event) override { events.push_back(event.clone()); }
    std::vector<std::shared_ptr<util::Event>> events;
};

const bt::BtAddress kHandsetAddress("00:11:22:33:44:55");
// A third device. No scenario completes a pairing for it; it stands for a device other than the
// one just paired, both when it is confirmed in a window that is still open and when its pairing
// fails in the handset's window.
const bt::BtAddress kStranger("00:99:88:77:66:55");

// Drives one adapter at a time between the stack kit and a fake diagnostic service. The usual
// order is fresh(), activate(), then injected stack events, with io run until the adapter shows
// the effect. What the adapter sends out is read back from the kit's calls, the diagnostic fake,
// the handset recorder and the event log.
class HuBtAdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Opened once per test: fresh() replaces the adapter but goes on using the same proxy,
        // handset and loop.
        ASSERT_TRUE(diagnosticProxy.open());
        fresh("/var/btdb/");
    }
    // Members are destroyed in reverse order, log before adapterPtr, so the adapter has to be
    // unhooked and destroyed here, while its listener still exists.
    void TearDown() override { drop(); }
    // A new adapter on its own database directory (made, so that its writes are stored), over a
    // fresh kit.
    void fresh(const std::string& dbLocation) {
        // The old adapter must be gone before the next is built, because constructing a second one
        // while the first exists throws std::logic_error. Assigning to adapterPtr alone would not
        // do: make_unique would run before the old one was released.
        drop();
        btkit::reset();
        (void)testkit::prepare(dbLocation + "btdb");
        adapterPtr = std::make_unique<hu::BtAdapter>(dbLocation, handset, diagnosticProxy, io);
        adapter().connect(&log, "test");
    }
    // Does no harm when there is no adapter, as on the first fresh() of a test. The listener is
    // taken off first, then the adapter is deactivated and destroyed, and the records are cleared
    // last, so nothing from the teardown remains in them. The diagnostic fake is not cleared here;
    // tests that call fresh() in a loop clear it themselves.
    void drop() {
        if (adapterPtr) {
            adapterPtr->disconnect(&log);
            adapterPtr->deactivate();
            adapterPtr.reset();
        }
        btkit::reset();
        log.events.clear();
        handset.sent.clear();
    }
    hu::BtAdapter& adapter() { return *adapterPtr; }
    // The assertion ends just this helper when it fails, not the test that called it, so callers
    // wrap the call in ASSERT_NO_FATAL_FAILURE.
    void activate(bool fondTelefonie = true) {
        ASSERT_TRUE(adapter().activateModule(bt::AccessibilityMode::NotAccesible,
                                             hu::BtAdapter::classOfDevice, fondTelefonie, true));
        // The remote devices have their links up (pairing runs over a link).
        uint16_t handle = 0x20;
        for (const auto* address : {&kUnitAddress, &kHandsetAddress, &kStranger}) {
            btkit::RemoteDesc remote;
            remote.address = address->toBdAddr();
            remote.state = BDS_CONNECTED;
            // Gives each device a handle of its own: 0x20 for the head unit, 0x21 for the handset
            // and 0x22 for the stranger.
            remote.aclHandle = handle++;
            btkit::addDevice(remote);
        }
        // Forgets the calls made by the activation, so that confirms() and the SEC_SetPin count
        // hold what the test's own steps caused.
        btkit::clearCalls();
    }
    // Runs the adapter's loop until the condition holds. The 20 s limit turns a condition that
    // never comes true into a failed assertion in the caller instead of a test that hangs.
    template <class Pred>
    bool runUntil(Pred pred) {
        return testkit::runUntil(io, pred, 20s);
    }
    // A pairing request from the stack; returns the event the adapter passed on.
    // A request may come with an error code (the stack's left from the pairing that failed before it).
    std::shared_ptr<util::Event> request(BtEventType type, const bt::BtAddress& address, uint32_t number,
                                         uint8_t errCode = 0) {
        // Zero-initialized, so the fields that a request type does not fill in are zero.
        BtEvent event{};
        event.eType = type;
        event.errCode = errCode;
        // The two request types use different parts of the payload. A numeric comparison carries
        // the number; a PIN request carries a length of 16 and drops the number, which is why a
        // legacy step expects "code 0" at the handset although 4711 is passed in.
        if (type == BTEVENT_CONFIRM_NUMERIC_REQ) {
            event.p.userIoReq.remDev = btkit::findRemote(address.toBdAddr());
            event.p.userIoReq.numeric = number;
        } else {
            event.p.pinReq.remDev = btkit::findRemote(address.toBdAddr());
            event.p.pinReq.pinLen = 16;
        }
        // Counted before the event is injected, so that an event left in the log by an earlier
        // step is not taken for the answer to this request. If nothing new arrives, the caller
        // gets nullptr.
        const std::size_t before = log.events.size();
        btkit::inject(event);
        if (!runUntil([&] { return log.events.size() > before; })) {
            return nullptr;
        }
        return log.events.back();
    }
    // The stack stored a link key and reports the pairing as complete.
    void completePairing(const bt::BtAddress& address) {
        // The record is stored with no type of its own set here. The type that typeOf() finds
        // afterwards is the one the adapter gave the device when it handled the completion.
        BtDeviceRecord record{};
        record.bdAddr = address.toBdAddr();
        ASSERT_EQ(adapter().deviceDb().ddbAddRecord(&record), BT_STATUS_SUCCESS);
        BtEvent event{};
        event.eType = BTEVENT_PAIRING_COMPLETE;
        event.p.remDev = btkit::findRemote(address.toBdAddr());
        btkit::inject(event);
        // The pairing device goes back to undefined, but that alone does not mean that a head-unit
        // window is closed: one scenario still expects the stranger to be confirmed after the head
        // unit's pairing is complete.
        ASSERT_TRUE(runUntil([&] { return adapter().pairingDevice() == RemoteDeviceType::undefined; }));
        // The stored type is waited for separately, so that callers can read it at once without
        // depending on which of the two effects comes first.
        ASSERT_TRUE(runUntil([&] { return typeOf(address) != RemoteDeviceType::undefined; }));
    }
    // The remote side brings its link up or down; returns once the adapter sees it.
    void link(const bt::BtAddress& address, CmgrEvent change, uint8_t errCode = 0) {
        btkit::injectCmgr({address.toBdAddr(), change, BT_STATUS_SUCCESS, errCode});
        // Any change other than the connection indication is taken as the link going down.
        const bool up = change == CMEVENT_DATA_LINK_CON_IND;
        ASSERT_TRUE(runUntil([&] { return adapter().isDeviceConnected(address) == up; }));
    }
    // The lookup's status is ignored. The type starts as undefined, so a lookup that writes
    // nothing reads as "not paired", which is what the tests expect of a device whose pairing
    // failed or was removed.
    RemoteDeviceType typeOf(const bt::BtAddress& address) {
        RemoteDeviceType type = RemoteDeviceType::undefined;
        adapter().deviceDb().getRemoteDeviceType(address.toBdAddr(), type);
        return type;
    }
    // Lists the first argument of each SEC_UserConfirm call in order, 1 for accepted and 0 for
    // refused. Comparing the whole list also checks the number of answers: {1, 1} means two
    // requests, both accepted.
    std::vector<long long> confirms() {
        std::vector<long long> out;
        for (const auto& c : btkit::calls("SEC_UserConfirm"))
            out.push_back(c.args[0]);
        return out;
    }
    // Waits for at least the expected number of statuses but returns all that have arrived, so a
    // surplus one makes the comparison fail. When the wait runs out, the short list does the same.
    // With 0 expected it does not wait for any, so a status that came later would go unseen.
    std::vector<int> bthStatuses(std::size_t expected) {
        // One-way calls leave while the loop runs.
        runUntil([&] { return diagnostic.count("bthPairingStatus") >= expected; });
        std::vector<int> out;
        for (const auto& c : diagnostic.calls("bthPairingStatus"))
            out.push_back(c.arg<uint8_t>());
        return out;
    }

    // The order of these members matters: the fake service needs the peers' thread, and the proxy
    // and the handset need io. Each is built after what it refers to and destroyed before it.
    testkit::LoopThread peers;
    testkit::FakeService<DiagnosticInterface> diagnostic{peers};
    tarn::armi::IoService io;
    DiagnosticProxy diagnosticProxy{io, "Diagnostic"};
    RecordingHandset handset{io, diagnosticProxy};
    std::unique_ptr<hu::BtAdapter> adapterPtr;
    EventLog log;
};

TEST_F(HuBtAdapterTest, ConstructionAndActivation) {
    EXPECT_EQ(&hu::BtAdapter::get(), &adapter());
    EXPECT_THROW(hu::BtAdapter("/var/btdb/", handset, diagnosticProxy, io), std::logic_error);
    // Calls activateModule() directly, because activate() would clear the very calls that are
    // checked below.
    ASSERT_TRUE(adapter().activateModule(bt::AccessibilityMode::NotAccesible, hu::BtAdapter::classOfDevice,
                                         true, true));
    // Returns the first argument of every call to the function, so that comparing with a
    // one-element vector also proves that it was called exactly once.
    auto firstArgs = [](const char* function) {
        std::vector<long long> out;
        for (const auto& c : btkit::calls(function))
            out.push_back(c.args.at(0));
        return out;
    };
    EXPECT_EQ(firstArgs("ME_SetLocalDeviceName"), std::vector<long long>{8});  // "QX APD", 0x07, terminator
    EXPECT_EQ(firstArgs("ME_SetConnectionRole"), std::vector<long long>{0});
    EXPECT_EQ(firstArgs("ME_SetClassOfDevice"), std::vector<long long>{0x500200});
    std::string name;
    adapter().getLocalDeviceName(name);
    EXPECT_EQ(name, std::string("QX APD\x07"));
    // The handset's pairing state: none paired.
    ASSERT_TRUE(runUntil([&] { return diagnostic.count("updateBthfStatus") >= 1; }));
    auto pairing = diagnostic.calls("updateBthfStatus")[0].arg<util::ParcelCollection>();
    EXPECT_FALSE(pairing.get<bool>("paired"));
    // With no handset paired the address key is left out, not sent with an empty value.
    EXPECT_FALSE(pairing.contains("btAddress"));
    // The cradle reaches the adapter through the listener it registered.
    ASSERT_NE(handset.listener(), nullptr);
    EXPECT_TRUE(handset.listener()->onBthPairingRequest());
    // The handset's pairings go by the type headset, here and in the device database.
    EXPECT_EQ(adapter().pairingDevice(), RemoteDeviceType::headset);
}

// One pairing scenario: steps and what each one must give.
struct Step {
    // Hu and Bth ask the adapter to open a window, Ssp and Legacy inject a request, Complete and
    // Fail report how a pairing ended, and Expire waits for the window's end. Hu, Bth and Expire
    // do not use the address, so the scenarios give them an empty one.
    enum Kind { Hu, Bth, Ssp, Legacy, Complete, Fail, Expire } kind;
    bt::BtAddress address;
    bool expect = true;  // Hu/Bth: the result; Ssp/Legacy: answered with yes (false: no or none)
    // Whether the event passed on must contain the key "hupairing"; its presence is compared, not
    // its value.
    bool huPairing = false;
    uint8_t errCode = 0;  // Ssp/Legacy: the error code the request comes with
};

struct Scenario {
    const char* name;
    bool fondTelefonie;
    double timeScale;  // small where a window must run out
    std::vector<Step> steps;
    // The answers to Ssp and Legacy steps are checked after the last step, as totals over the
    // whole scenario: numeric comparisons here, PIN entries in pins.
    std::vector<long long> confirms;  // SEC_UserConfirm accept values in order
    std::size_t pins;                 // SEC_SetPin calls
    std::vector<int> bthStatuses;     // DiagnosticProxy::bthPairingStatus values in order
    std::vector<std::string> toHandset;
};

TEST_F(HuBtAdapterTest, PairingPolicy) {
    // The local device's address, which goes to the handset as soon as its window opens and before
    // any code.
    const std::string local = "addr 0A:1B:2C:3D:4E:5F";
    // Example for the statuses, from the scenario where the handset window refuses the head unit:
    // the handset's request gives 0 and sends the address, the head unit's request adds nothing,
    // the comparison sends "code 4711", and the completion gives 1, so {0, 1}. A 2 stands for a
    // refused request, a failed attempt or a window that ran out. A refused handset request still
    // gives its 0 first, hence {0, 2}.
    const std::vector<Scenario> scenarios = {
        {"no window: SSP and legacy refused, also with an error code",
         true,
         1,
         {{Step::Ssp, kUnitAddress, false},
          {Step::Legacy, kUnitAddress, false},
          {Step::Ssp, kUnitAddress, false, false, 5},
          {Step::Legacy, kUnitAddress, false, false, 5}},
         {0, 0, 0, 0},
         0,
         {},
         {}},
        {"head-unit window: SSP confirmed and marked, device typed; still open for another",
         true,
         1,
         {{Step::Hu, {}, true},
          {Step::Ssp, kUnitAddress, true, true},
          {Step::Complete, kUnitAddress},
          {Step::Ssp, kStranger, true, true}},
         {1, 1},
         0,
         {},
         {}},
        {"head-unit window: legacy request gets no answer",
         true,
         1,
         {{Step::Hu, {}, true}, {Step::Legacy, kUnitAddress, false}},
         {},
         0,
         {},
         {}},
        {"head-unit window runs out",
         true,
         0.001,
         {{Step::Hu, {}, true}, {Step::Expire, {}}, {Step::Ssp, kUnitAddress, false}},
         {0},
         0,
         {},
         {}},
        {"handset window refuses the head unit; handset gets address and number",
         true,
         1,
         {{Step::Bth, {}, true},
          {Step::Hu, {}, false},
          {Step::Ssp, kHandsetAddress, true},
          {Step::Complete, kHandsetAddress}},
         {1},
         0,
         {0, 1},
         {local, "code 4711"}},
        {"handset legacy pairing enters the PIN",
         true,
         1,
         {{Step::Bth, {}, true}, {Step::Legacy, kHandsetAddress, true}},
         {},
         1,
         {0},
         {local, "code 0"}},
        {"head-unit window refuses the handset",
         true,
         1,
         {{Step::Hu, {}, true}, {Step::Bth, {}, false}},
         {},
         0,
         {0, 2},
         {}},
        {"a head unit's pairing that fails in the handset's window is not the handset's failure",
         true,
         1,
         {{Step::Hu, {}, true},
          {Step::Ssp, kUnitAddress, true, true},
          {Step::Complete, kUnitAddress},
          {Step::Ssp, kStranger, true, true},
          {Step::Bth, {}, true},
          {Step::Ssp, kHandsetAddress, true},
          {Step::Fail, kStranger},
          {Step::Complete, kHandsetAddress}},
         {1, 1, 1},
         0,
         {0, 1},
         {local, "code 4711"}},
        {"the handset's retries right after its failed pairings get their codes, also when the stack's "
         "request still carries the failure's error code",
         true,
         1,
         {{Step::Bth, {}, true},
          {Step::Ssp, kHandsetAddress, true},
          {Step::Fail, kHandsetAddress},
          {Step::Ssp, kHandsetAddress, true, false, 5},
          {Step::Fail, kHandsetAddress},
          {Step::Ssp, kHandsetAddress, true},
          {Step::Fail, kHandsetAddress},
          {Step::Legacy, kHandsetAddress, true, false, 5},
          {Step::Complete, kHandsetAddress}},
         {1, 1, 1},
         1,
         {0, 2, 2, 2, 1},
         {local, "code 4711", "code 4711", "code 4711", "code 0"}},
        {"variant coding refuses the handset", false, 1, {{Step::Bth, {}, false}}, {}, 0, {0, 2}, {}},
        {"handset window runs out and reports 2",
         true,
         0.001,
         {{Step::Bth, {}, true}, {Step::Expire, {}}, {Step::Ssp, kHandsetAddress, false}},
         {0},
         0,
         {0, 2},
         {local}},
    };
    int index = 0;
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        // Each scenario has a directory of its own, so a device stored by one is not already
        // paired in the next.
        fresh("/var/btdb/" + std::to_string(index++) + "/");
        // The fake service outlives the adapters, so without this the statuses of the scenario
        // before would be counted again.
        diagnostic.clearCalls();
        ASSERT_NO_FATAL_FAILURE(activate(s.fondTelefonie));
        // Set after the activation and undone at the end of each round, so the next scenario is
        // set up at its normal scale. The handset window lasts 2 s at a scale of 0.2, so 10 s in
        // full and about 10 ms at 0.001.
        util::ScopedTimeScale scale(s.timeScale);
        for (const auto& step : s.steps) {
            switch (step.kind) {
                case Step::Hu:
                    EXPECT_EQ(adapter().onHuPairingRequest(), step.expect);
                    break;
                case Step::Bth:
                    EXPECT_EQ(adapter().onBthPairingRequest(), step.expect);
                    break;
                case Step::Ssp:
                case Step::Legacy: {
                    auto event =
                        request(step.kind == Step::Ssp ? BTEVENT_CONFIRM_NUMERIC_REQ : BTEVENT_PIN_REQ,
                                step.address, 4711, step.errCode);
                    // An event is expected even for a request that the adapter refuses; the
                    // refusal shows in the answer to the stack, not in a missing event.
                    ASSERT_NE(event, nullptr);
                    auto* pairing = dynamic_cast<bt::PairingReqEvent*>(event.get());
                    ASSERT_NE(pairing, nullptr);
                    EXPECT_EQ(pairing->getParcels().contains("hupairing"), step.huPairing);
                    break;
                }
                case Step::Complete: {
                    // Read before the completion, because completePairing() returns only after the
                    // adapter has set it back to undefined. The device must be stored with the
                    // type that the window was for.
                    const auto expected = adapter().pairingDevice();
                    ASSERT_NO_FATAL_FAILURE(completePairing(step.address));
                    EXPECT_EQ(typeOf(step.address), expected);
                    break;
                }
                case Step::Fail: {
                    // Handled before what the next step waits for.
                    BtEvent event{};
                    event.eType = BTEVENT_PAIRING_COMPLETE;
                    // The error code is what makes this a failure: completePairing() sends the
                    // same event type with the code left at zero.
                    event.errCode = 5;
                    event.p.remDev = btkit::findRemote(step.address.toBdAddr());
                    btkit::inject(event);
                    break;
                }
                case Step::Expire:
                    // Waits for the state itself and not for a fixed time: the timer has stopped
                    // and no device type is expected any more.
                    ASSERT_TRUE(runUntil([&] {
                        return !adapter().isPairingTimerActive() &&
                               adapter().pairingDevice() == RemoteDeviceType::undefined;
                    }));
                    break;
            }
        }
        EXPECT_EQ(confirms(), s.confirms);
        EXPECT_EQ(btkit::calls("SEC_SetPin").size(), s.pins);
        EXPECT_EQ(bthStatuses(s.bthStatuses.size()), s.bthStatuses);
        EXPECT_EQ(handset.sent, s.toHandset);
    }
}

TEST_F(HuBtAdapterTest, HandsetPairingAfterItsDisconnection) {
    ASSERT_NO_FATAL_FAILURE(activate());
    // A paired, connected handset.
    BtDeviceRecord record{};
    record.bdAddr = kHandsetAddress.toBdAddr();
    ASSERT_EQ(adapter().deviceDb().ddbAddRecord(&record), BT_STATUS_SUCCESS);
    // No pairing ran in this test, so the type that the adapter would have stored is written by
    // hand.
    ASSERT_EQ(adapter().deviceDb().setRemoteDeviceType(kHandsetAddress.toBdAddr(), RemoteDeviceType::headset),
              BT_STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(link(kHandsetAddress, CMEVENT_DATA_LINK_CON_IND));
    int drops = 0;
    // The handler reports the disconnection as pending and leaves the link alone; the test brings
    // the link down itself further on.
    adapter().setBthDisconnectHandler([&] {
        ++drops;
        return static_cast<unsigned long>(BT_STATUS_PENDING);
    });
    // The request is refused while the handset is still connected, but it starts the disconnection
    // and is remembered: the window opens later without a second request.
    EXPECT_FALSE(adapter().onBthPairingRequest());
    EXPECT_EQ(drops, 1);
    EXPECT_EQ(adapter().pairingDevice(), RemoteDeviceType::undefined);

    // Its link goes: the old pairing is removed and the handset window opens.
    ASSERT_NO_FATAL_FAILURE(link(kHandsetAddress, CMEVENT_DATA_LINK_DIS, 0x13));
    ASSERT_TRUE(runUntil([&] { return adapter().pairingDevice() == RemoteDeviceType::headset; }));
    EXPECT_EQ(typeOf(kHandsetAddress), RemoteDeviceType::undefined);
    // One entry in all: the refused request sent no address, the opening of the window did.
    EXPECT_EQ(handset.sent, std::vector<std::string>{"addr 0A:1B:2C:3D:4E:5F"});
    auto* disconnected = dynamic_cast<bt::ConnectionEvent*>(log.events.back().get());
    ASSERT_NE(disconnected, nullptr);
    // The reason given when the link was dropped must come through unchanged in the event.
    EXPECT_EQ(disconnected->getParcels().get<unsigned char>("errcode"), 0x13);
    // Refused, then the link state "connected" = false.
    ASSERT_TRUE(runUntil([&] { return diagnostic.count("updateBthfStatus") >= 2; }));
    auto status = diagnostic.calls("updateBthfStatus").back().arg<util::ParcelCollection>();
    EXPECT_FALSE(status.get<bool>("connected"));
    // Both statuses belong to the refused request; no second 0 is expected for the window that
    // opened after the link had gone.
    EXPECT_EQ(bthStatuses(2), (std::vector<int>{0, 2}));
}

// The handset refuses the comparison (or goes away): the stack ends the pairing with error 5. That
// is reported as failed and nothing is stored; the window stays the handset's, so its retry is
// confirmed as a handset pairing with the number sent to the handset, and then pairs. The handset
// may ask again at once, once it has shown the number, or after the failure was reported.
TEST_F(HuBtAdapterTest, FailedHandsetPairingKeepsTheWindowForARetry) {
    // AtOnce has no wait of its own: the retry is asked of the kit before the loop has been run
    // for the first attempt, so both attempts are handled in one go.
    enum Retry { AtOnce, AfterItsCode, AfterTheFailure };
    const std::vector<std::pair<const char*, Retry>> cases = {
        {"retry asked at once", AtOnce},
        {"retry after the first code", AfterItsCode},
        {"retry after the failure", AfterTheFailure},
    };
    int index = 0;
    for (const auto& [name, retry] : cases) {
        SCOPED_TRACE(name);
        fresh("/var/btdb/retry" + std::to_string(index++) + "/");
        diagnostic.clearCalls();
        ASSERT_NO_FATAL_FAILURE(activate());
        // The activation's report: none paired.
        ASSERT_TRUE(runUntil([&] { return diagnostic.count("updateBthfStatus") == 1; }));
        ASSERT_TRUE(adapter().onBthPairingRequest());
        btkit::requestPairingRefusedByDevice(kHandsetAddress.toBdAddr(), 4711);
        if (retry == AfterItsCode) {
            ASSERT_TRUE(
                runUntil([&] { return !handset.sent.empty() && handset.sent.back() == "code 4711"; }));
        } else if (retry == AfterTheFailure) {
            EXPECT_EQ(bthStatuses(2), (std::vector<int>{0, 2}));
            EXPECT_EQ(adapter().pairingDevice(), RemoteDeviceType::headset);
            // The failure must leave the window as it was, with its timer running and its device
            // type still the handset's.
            EXPECT_TRUE(adapter().isPairingTimerActive());
            EXPECT_EQ(typeOf(kHandsetAddress), RemoteDeviceType::undefined);
        }

        // A number other than the first one, so that the list of codes shows which attempt each
        // belongs to.
        btkit::requestPairing(kHandsetAddress.toBdAddr(), 4712);
        ASSERT_TRUE(runUntil([&] { return typeOf(kHandsetAddress) == RemoteDeviceType::headset; }));
        EXPECT_EQ(adapter().pairingDevice(), RemoteDeviceType::undefined);
        // Both answers are yes: the first pairing failed because the handset refused it, not the
        // adapter.
        EXPECT_EQ(confirms(), (std::vector<long long>{1, 1}));
        EXPECT_EQ(handset.sent,
                  (std::vector<std::string>{"addr 0A:1B:2C:3D:4E:5F", "code 4711", "code 4712"}));
        // No request in the whole run may be marked as a head unit's, the retry after the failure
        // included.
        for (const auto& event : log.events) {
            if (const auto* pairing = dynamic_cast<const bt::PairingReqEvent*>(event.get())) {
                EXPECT_FALSE(pairing->getParcels().contains("hupairing"));
            }
        }
        EXPECT_EQ(bthStatuses(3), (std::vector<int>{0, 2, 1}));
        // Reported paired once, after the retry (the link state goes beside it).
        auto pairedReports = [&] {
            std::vector<bool> out;
            for (const auto& c : diagnostic.calls("updateBthfStatus")) {
                auto status = c.arg<util::ParcelCollection>();
                // The link state is reported through the same call without this key, so such
                // reports are left out of the count.
                if (status.contains("paired")) {
                    out.push_back(status.get<bool>("paired"));
                }
            }
            return out;
        };
        ASSERT_TRUE(runUntil([&] { return pairedReports().size() >= 2; }));
        EXPECT_EQ(pairedReports(), (std::vector<bool>{false, true}));
    }
}

// One failure status per handset attempt: the window's end reports 2 only when the attempt under
// way when it ends was not reported failed already. A retry in the window is a new attempt. Each
// case ends with a new pairing request, whose 0 shows that nothing more was sent before it.
TEST_F(HuBtAdapterTest, HandsetWindowEndReportsEachAttemptOnce) {
    enum Action { Refused, RetryUnderWay };
    struct Case {
        const char* name;
        // Traced for {Refused, RetryUnderWay}: the request gives 0 and the refusal 2, the retry is
        // still open when the window ends and gives another 2, and the closing request gives 0.
        // For {Refused, Refused} both 2s come from the refusals and the window's end adds none.
        std::vector<Action> attempts;
        std::vector<int> statuses;
    };
    const std::vector<Case> cases = {
        {"failed attempt, then the window ends", {Refused}, {0, 2, 0}},
        {"failed retry, then the window ends", {Refused, Refused}, {0, 2, 2, 0}},
        {"retry under way when the window ends", {Refused, RetryUnderWay}, {0, 2, 2, 0}},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh("/var/btdb/window" + std::to_string(index++) + "/");
        diagnostic.clearCalls();
        ASSERT_NO_FATAL_FAILURE(activate());
        util::ScopedTimeScale scale(0.2);  // a 2 s window: room for the attempts, short to wait for
        ASSERT_TRUE(adapter().onBthPairingRequest());
        std::size_t sent = 1;  // the request's 0
        uint32_t number = 4711;
        for (Action action : c.attempts) {
            if (action == Refused) {
                // The status of the step before must have arrived first, so that the wait after
                // the refusal can only be met by the refusal's own 2.
                ASSERT_TRUE(runUntil([&] { return diagnostic.count("bthPairingStatus") == sent; }));
                btkit::requestPairingRefusedByDevice(kHandsetAddress.toBdAddr(), number++);
                ++sent;  // its 2
                ASSERT_TRUE(runUntil([&] { return diagnostic.count("bthPairingStatus") == sent; }));
            } else {
                // The stack takes no answer: the pairing stays under way.
                btkit::setResult("SEC_UserConfirm", BT_STATUS_FAILED);
                // Built before the number is raised: after one refusal with 4711 this attempt uses
                // 4712. Seeing its code at the handset proves that the retry has started.
                const std::string code = "code " + std::to_string(number);
                btkit::requestPairing(kHandsetAddress.toBdAddr(), number++);
                ASSERT_TRUE(runUntil([&] { return !handset.sent.empty() && handset.sent.back() == code; }));
            }
            // If the window had ended early, its status could not be told from those of the
            // attempts.
            ASSERT_TRUE(adapter().isPairingTimerActive()) << "the window ended before the attempts";
        }
        ASSERT_TRUE(runUntil([&] { return adapter().pairingDevice() == RemoteDeviceType::undefined; }));
        EXPECT_TRUE(adapter().onBthPairingRequest());
        EXPECT_EQ(bthStatuses(c.statuses.size()), c.statuses);
    }
}

TEST_F(HuBtAdapterTest, HeadUnitDisconnectionWait) {
    ASSERT_NO_FATAL_FAILURE(activate());
    // Held by pointer so that it can be ended halfway through the test, before the last wait.
    auto scale = std::make_unique<util::ScopedTimeScale>(0.01);
    std::vector<bool> results;
    auto done = [&](bool ok) { results.push_back(ok); };
    // With no head unit connected there is nothing to wait for. The status says so and the
    // callback is not called; the result counts below rely on that.
    EXPECT_EQ(adapter().waitForHuDisconnection(done), BT_STATUS_NO_CONNECTION);

    BtDeviceRecord record{};
    record.bdAddr = kUnitAddress.toBdAddr();
    ASSERT_EQ(adapter().deviceDb().ddbAddRecord(&record), BT_STATUS_SUCCESS);
    ASSERT_EQ(adapter().deviceDb().setRemoteDeviceType(kUnitAddress.toBdAddr(), RemoteDeviceType::headunit),
              BT_STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(link(kUnitAddress, CMEVENT_DATA_LINK_CON_IND));
    EXPECT_TRUE(adapter().isHuConnected());

    // The forced disconnection goes out but the link stays: false after the grace periods.
    btkit::setResult("ME_ForceDisconnectLinkWithReason", BT_STATUS_SUCCESS);
    ASSERT_EQ(adapter().waitForHuDisconnection(done), BT_STATUS_PENDING);
    // Only one waiter is taken at a time. The second is turned down by the status alone, so a
    // single result arrives afterwards.
    EXPECT_EQ(adapter().waitForHuDisconnection(done), BT_STATUS_FAILED);
    // The head unit cannot open a pairing window while its disconnection is being waited for.
    EXPECT_FALSE(adapter().onHuPairingRequest());
    ASSERT_TRUE(runUntil([&] { return results.size() == 1; }));
    EXPECT_EQ(results, std::vector<bool>{false});
    ASSERT_EQ(btkit::calls("ME_ForceDisconnectLinkWithReason").size(), 1u);
    EXPECT_EQ(btkit::calls("ME_ForceDisconnectLinkWithReason")[0].args[0], 0x13);

    // A forced disconnection that cannot start answers the waiter with false at once.
    btkit::setResult("ME_ForceDisconnectLinkWithReason", BT_STATUS_FAILED);
    // The call still returns pending; that the disconnection could not start is told through the
    // callback.
    ASSERT_EQ(adapter().waitForHuDisconnection(done), BT_STATUS_PENDING);
    ASSERT_TRUE(runUntil([&] { return results.size() == 2; }));
    EXPECT_EQ(results.back(), false);
    // The early answer must also stop the timer, or it would go on running for a waiter that has
    // already been answered.
    EXPECT_FALSE(adapter().isHuDiscTimerActive());

    // The link goes within the (full-length) wait: true.
    scale.reset();
    ASSERT_EQ(adapter().waitForHuDisconnection(done), BT_STATUS_PENDING);
    // The reason differs from the 0x13 of the forced disconnection. It is the loss of the link
    // that ends the wait with true.
    btkit::injectCmgr({kUnitAddress.toBdAddr(), CMEVENT_DATA_LINK_DIS, BT_STATUS_SUCCESS, 0x16});
    ASSERT_TRUE(runUntil([&] { return results.size() == 3; }));
    EXPECT_EQ(results.back(), true);
}

}  // namespace
