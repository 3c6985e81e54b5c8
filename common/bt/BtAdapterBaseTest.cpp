/*
 * Runs the Bluetooth adapter against btkit, a simulated stack whose answers each test scripts. A
 * test usually activates the adapter, makes a call or injects a stack event, then polls the
 * io_service on its own thread until the result has arrived. TestAdapter records what the adapter
 * emits, while btkit records the calls the adapter makes to the stack, so both directions can be
 * checked. The btkit state and the time scale live outside the fixture, which is why they are put
 * back around each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bt/BtAdapterBase.h"
#include "bt/BtAddress.h"
#include "bt/BtEvents.h"
#include "bt/HuDeviceDb.h"
#include "debug/OSW_debugTest.h"
#include "simulator/btkit/BtKitControl.h"
#include "simulator/btkit/ControllerControl.h"
#include "util/tarn_time.h"

namespace {

// Stands in for a real adapter by storing emitted events instead of passing them on. The two
// vectors have no lock, so they rely on emit() running on the thread that polls the loop.
class TestAdapter : public bt::BtAdapterBase {
public:
    // The static callback receives only the event, so m_instance is set here to this adapter
    // before a test uses it.
    explicit TestAdapter(asio::io_service& io) : BtAdapterBase(io) { m_instance = this; }
    using BtAdapterBase::staticHciApplicationCallback;
    // Keeps a clone, because the reference need not outlive the call. Both vectors grow together,
    // so threads[i] is the thread that delivered events[i].
    void emit(const util::Event& event) override {
        events.push_back(event.clone());
        threads.push_back(std::this_thread::get_id());
    }
    std::vector<std::shared_ptr<util::Event>> events;
    std::vector<std::thread::id> threads;
};

const bt::BtAddress kPhone("00:11:22:33:44:55");

class BtAdapterBaseTest : public ::testing::Test {
protected:
    void SetUp() override { btkit::reset(); }
    // The time scale goes back first, so that a test that called shortWaits() does not shut down
    // with shortened waits. The adapter is deactivated while the kit still has its state, and only
    // then is the kit reset.
    void TearDown() override {
        tarn_time_set_scale(0);
        m_adapter.deactivate();
        btkit::reset();
    }
    // For waits that are meant to run out: the stack's time-outs a tenth as long.
    static void shortWaits() { tarn_time_set_scale(0.1); }
    // Runs the loop until pred holds or two seconds have passed.
    template <class Pred>
    bool runUntil(Pred pred) {
        // Only a round that ran no handler sleeps, so the limit is really 2000 rounds, about two
        // seconds when the loop is idle.
        for (int i = 0; i < 2000 && !pred(); ++i) {
            // poll() leaves the io_service stopped once it runs out of work, and without restart()
            // the next poll() would return at once without running newly posted handlers.
            m_io.restart();
            if (m_io.poll() == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        // Asks once more, so that a handler run in the very last round still counts.
        return pred();
    }
    // The default handle 0x2A is the one the hand-written completions carry, as the bytes 0x2A,
    // 0x00 with the low byte first.
    void connectPhone(uint16_t handle = 0x2A) {
        btkit::RemoteDesc remote;
        remote.address = kPhone.toBdAddr();
        remote.state = BDS_CONNECTED;
        remote.aclHandle = handle;
        btkit::addDevice(remote);
    }
    // Gives the first argument of each recorded call in call order. A call without arguments
    // yields -1, so the size of the result still equals the number of calls.
    std::vector<long long> argsOf(const std::string& function) {
        std::vector<long long> out;
        for (const auto& c : btkit::calls(function))
            out.push_back(c.args.empty() ? -1 : c.args[0]);
        return out;
    }

    // The order of these members matters: the database and the adapter are built on m_io and must
    // be destroyed before it, and the database must exist before the adapter starts the stack.
    asio::io_service m_io;
    HuDeviceDb m_db{m_io, "/var/btdb/"};  // the stack opens it while it starts
    TestAdapter m_adapter{m_io};
};

TEST_F(BtAdapterBaseTest, ActivateStartsTheStackAndSetsItUp) {
    ASSERT_TRUE(m_adapter.activate(bt::AccessibilityMode::SingleAccessible, 0x200404));
    // One accessibility mode turns into two stack settings, here 3 and 0. Comparing whole vectors
    // also proves that each function was called exactly once.
    EXPECT_EQ(argsOf("ME_SetAccessibleModeNC"), std::vector<long long>{3});
    EXPECT_EQ(argsOf("ME_SetAccessibleModeC"), std::vector<long long>{0});
    EXPECT_EQ(argsOf("ME_SetClassOfDevice"), std::vector<long long>{0x200404});
    EXPECT_EQ(argsOf("ME_SetLocalDeviceName"), std::vector<long long>{6});  // "TelSG" and its terminator
    EXPECT_EQ(m_adapter.getAccessibilityMode(), bt::AccessibilityMode::SingleAccessible);
    bt::BtAddress local;
    ASSERT_TRUE(m_adapter.getLocalBdAddr(local));
    EXPECT_EQ(local.toString(), "0A:1B:2C:3D:4E:5F");
}

// Covers a start-up that reports failure and one that reports nothing. The second can only end by
// running out of time, hence the shortened waits, and deactivate() then returns false as well.
TEST_F(BtAdapterBaseTest, StartUpFailureAndSilenceFail) {
    btkit::setStartup(btkit::Startup::Failed);
    EXPECT_FALSE(m_adapter.activate(bt::AccessibilityMode::GeneralAccessible, 0));
    btkit::reset();
    btkit::setStartup(btkit::Startup::Silent);
    shortWaits();
    EXPECT_FALSE(m_adapter.activate(bt::AccessibilityMode::GeneralAccessible, 0));
    EXPECT_FALSE(m_adapter.deactivate());
}

TEST_F(BtAdapterBaseTest, AccessibilityTableAndInProgressRetry) {
    ASSERT_TRUE(m_adapter.activate(bt::AccessibilityMode::NotAccesible, 0));
    struct Case {
        bt::AccessibilityMode mode;
        long long nc, c;
    };
    const Case cases[] = {{bt::AccessibilityMode::GeneralAccessible, 3, 3},
                          {bt::AccessibilityMode::SingleAccessible, 3, 0},
                          {bt::AccessibilityMode::GeneralConnectable, 2, 2},
                          {bt::AccessibilityMode::SingleConnectable, 2, 0},
                          {bt::AccessibilityMode::NotAccesible, 0, 0}};
    for (const auto& c : cases) {
        // Drops the calls made by activate() or by the previous row, so that each comparison below
        // sees a single value.
        btkit::clearCalls();
        ASSERT_TRUE(m_adapter.setAccessibleMode(c.mode));
        EXPECT_EQ(argsOf("ME_SetAccessibleModeNC"), std::vector<long long>{c.nc});
        EXPECT_EQ(argsOf("ME_SetAccessibleModeC"), std::vector<long long>{c.c});
    }
    // From here on every wait runs out: no completion comes.
    shortWaits();
    // The first attempt is told IN_PROGRESS and the second succeeds, so the request as a whole
    // succeeds. With IN_PROGRESS twice in a row it fails.
    btkit::queueResults("ME_SetAccessibleModeNC", {BT_STATUS_IN_PROGRESS, BT_STATUS_SUCCESS});
    EXPECT_TRUE(m_adapter.setAccessibleMode(bt::AccessibilityMode::GeneralConnectable));
    btkit::queueResults("ME_SetAccessibleModeNC", {BT_STATUS_IN_PROGRESS, BT_STATUS_IN_PROGRESS});
    EXPECT_FALSE(m_adapter.setAccessibleMode(bt::AccessibilityMode::GeneralAccessible));
    // A failed request leaves the reported mode at the last one that was set successfully.
    EXPECT_EQ(m_adapter.getAccessibilityMode(), bt::AccessibilityMode::GeneralConnectable);
    // Here the stack accepts the call but never confirms it, which must also count as failure.
    btkit::setCompletion("ME_SetAccessibleModeNC", false);
    EXPECT_FALSE(m_adapter.setAccessibleMode(bt::AccessibilityMode::GeneralAccessible));
}

// The mode is set on a worker thread (dovrel's accessibility worker) and read on the stack thread and
// the loop meanwhile. A reader sees only modes that were set, in the order they were set: no value
// that was never set, no older mode after a newer one. Whether the reads race is for
// ThreadSanitizer to judge (this test runs in its stage).
TEST_F(BtAdapterBaseTest, AccessibilityModeReadWhileAnotherThreadSetsIt) {
    ASSERT_TRUE(m_adapter.activate(bt::AccessibilityMode::NotAccesible, 0));
    // The first entry is the mode activate() has already set, since the reader may see it before
    // any change. The setting loop therefore starts at index 1.
    const std::vector<bt::AccessibilityMode> set = {
        bt::AccessibilityMode::NotAccesible, bt::AccessibilityMode::GeneralAccessible,
        bt::AccessibilityMode::NotAccesible, bt::AccessibilityMode::GeneralConnectable};
    std::atomic<bool> done{false};
    // Only the reader thread touches this until join(), so it needs no lock.
    std::vector<bt::AccessibilityMode> seen;  // each change the reader saw
    std::thread reader([&] {
        // At least one read, however late the thread runs.
        do {
            const bt::AccessibilityMode mode = m_adapter.getAccessibilityMode();
            if (seen.empty() || seen.back() != mode) {
                seen.push_back(mode);
            }
        } while (!done.load());
    });
    // Each of a request's two steps waits a little for the stack's confirmation: the reader reads
    // all along.
    for (const char* step : {"ME_SetAccessibleModeNC", "ME_SetAccessibleModeC"}) {
        btkit::setCompletion(step, true, std::chrono::milliseconds(5));
    }
    for (std::size_t i = 1; i < set.size(); ++i) {
        // EXPECT rather than ASSERT: an early return would destroy a thread that is still
        // joinable, which ends the whole process.
        EXPECT_TRUE(m_adapter.setAccessibleMode(set[i]));
    }
    done = true;
    reader.join();
    // What was seen is the order of setting with steps left out.
    auto next = set.begin();
    // Each search starts behind the previous match. Seeing NotAccesible then GeneralConnectable
    // matches entries 0 and 3 and passes; GeneralConnectable followed by GeneralAccessible finds
    // nothing after entry 3 and fails.
    for (auto mode : seen) {
        next = std::find(next, set.end(), mode);
        ASSERT_TRUE(next != set.end()) << "mode " << static_cast<int>(mode) << " out of order or never set";
        ++next;
    }
    EXPECT_EQ(m_adapter.getAccessibilityMode(), bt::AccessibilityMode::GeneralConnectable);
}

// Names of 1 to 248 bytes are the accepted range at its tested edges: 0 and 249 are refused and
// leave the default name in place.
TEST_F(BtAdapterBaseTest, LocalNameLengthLimits) {
    std::string name;
    EXPECT_FALSE(m_adapter.setLocalDeviceName(""));
    EXPECT_FALSE(m_adapter.setLocalDeviceName(std::string(249, 'x')));
    m_adapter.getLocalDeviceName(name);
    EXPECT_EQ(name, "TelSG");
    ASSERT_TRUE(m_adapter.activate(bt::AccessibilityMode::NotAccesible, 0));
    EXPECT_TRUE(m_adapter.setLocalDeviceName(std::string(248, 'x')));
    // The stack is given the length with the terminator, 248 + 1. back() is used because
    // activate() has already sent the default name.
    EXPECT_EQ(argsOf("ME_SetLocalDeviceName").back(), 249);
}

TEST_F(BtAdapterBaseTest, RssiAndLinkQualityFromCommandComplete) {
    ASSERT_TRUE(m_adapter.activate(bt::AccessibilityMode::NotAccesible, 0));
    connectPhone();
    // Keeps the kit from answering by itself, so the read stays pending until completeHci()
    // supplies the answer.
    btkit::holdLinkReads(true);
    std::vector<std::pair<unsigned long, int>> rssi;
    auto onRssi = [&](unsigned long s, signed char v) { rssi.emplace_back(s, v); };
    ASSERT_EQ(m_adapter.askForRssi(kPhone, onRssi), BT_STATUS_PENDING);
    // Only one RSSI read may be outstanding, so a second request is refused while the first waits.
    EXPECT_EQ(m_adapter.askForRssi(kPhone, onRssi), BT_STATUS_FAILED);
    // The return parameters are the handle, low byte first, and then the value. 0xC4 is 196, which
    // as a signed byte is 196 - 256 = -60.
    ASSERT_TRUE(btkit::completeHci(0, {0x2A, 0x00, 0xC4}));
    ASSERT_TRUE(runUntil([&] { return rssi.size() == 1; }));
    EXPECT_EQ(rssi[0], (std::pair<unsigned long, int>{0, -60}));

    // A failed command reports the missing value.
    ASSERT_EQ(m_adapter.askForRssi(kPhone, onRssi), BT_STATUS_PENDING);
    // The bytes still hold a plausible value, but the non-zero status must win and the caller gets
    // missingRssi.
    ASSERT_TRUE(btkit::completeHci(0x02, {0x2A, 0x00, 0xC4}));
    ASSERT_TRUE(runUntil([&] { return rssi.size() == 2; }));
    EXPECT_NE(rssi[1].first, 0u);
    EXPECT_EQ(rssi[1].second, bt::BtAdapterBase::missingRssi);

    int quality = -1;
    ASSERT_EQ(m_adapter.askForLinkQuality(kPhone, [&](unsigned long, unsigned char q) { quality = q; }),
              BT_STATUS_PENDING);
    // Link quality is unsigned, so 0xFF has to arrive as 255 and not as -1.
    ASSERT_TRUE(btkit::completeHci(0, {0x2A, 0x00, 0xFF}));
    ASSERT_TRUE(runUntil([&] { return quality == 255; }));
    // An address the stack does not know fails at once, and no callback is awaited.
    EXPECT_EQ(m_adapter.askForRssi(bt::BtAddress("00:00:00:00:00:99"), onRssi), BT_STATUS_FAILED);
}

using Reading = std::pair<unsigned long, int>;

// With the stand-in controller answering, a connected link reads plausible figures.
TEST_F(BtAdapterBaseTest, AConnectedLinkReadsItsFigures) {
    ASSERT_TRUE(m_adapter.activate(bt::AccessibilityMode::NotAccesible, 0));
    connectPhone();
    std::vector<Reading> rssi, quality;
    ASSERT_EQ(m_adapter.askForRssi(kPhone, [&](unsigned long s, signed char v) { rssi.emplace_back(s, v); }),
              BT_STATUS_PENDING);
    ASSERT_EQ(m_adapter.askForLinkQuality(
                  kPhone, [&](unsigned long s, unsigned char v) { quality.emplace_back(s, v); }),
              BT_STATUS_PENDING);
    ASSERT_TRUE(runUntil([&] { return rssi.size() == 1 && quality.size() == 1; }));
    EXPECT_EQ(rssi[0].first, 0u);
    // The bounds are exclusive: RSSI from -99 to -1 and, below, link quality from 129 to 255.
    EXPECT_LT(rssi[0].second, 0);
    EXPECT_GT(rssi[0].second, -100);
    EXPECT_EQ(quality[0].first, 0u);
    EXPECT_GT(quality[0].second, 128);
}

// A read the controller never answers ends with an error at its time limit, and the next read works;
// the late answer of the first does not answer the second.
TEST_F(BtAdapterBaseTest, AnUnansweredReadEndsAtItsTimeLimit) {
    ASSERT_TRUE(m_adapter.activate(bt::AccessibilityMode::NotAccesible, 0));
    connectPhone();
    btkit::holdLinkReads(true);
    shortWaits();
    std::vector<Reading> rssi, quality;
    auto onRssi = [&](unsigned long s, signed char v) { rssi.emplace_back(s, v); };
    auto onQuality = [&](unsigned long s, unsigned char v) { quality.emplace_back(s, v); };
    ASSERT_EQ(m_adapter.askForRssi(kPhone, onRssi), BT_STATUS_PENDING);
    // The limit of one outstanding read applies per kind, so a link quality read may wait beside
    // an RSSI read.
    ASSERT_EQ(m_adapter.askForLinkQuality(kPhone, onQuality), BT_STATUS_PENDING);
    ASSERT_TRUE(runUntil([&] { return rssi.size() == 1 && quality.size() == 1; }));
    EXPECT_EQ(rssi[0], (Reading{BT_STATUS_FAILED, bt::BtAdapterBase::missingRssi}));
    EXPECT_EQ(quality[0], (Reading{BT_STATUS_FAILED, bt::BtAdapterBase::missingLinkQuality}));

    ASSERT_EQ(m_adapter.askForRssi(kPhone, onRssi), BT_STATUS_PENDING);
    // The two reads that timed out are still held by the kit, and the new one makes three.
    // completeHci() answers the oldest first.
    ASSERT_EQ(btkit::pendingHciCommands(), 3u);
    ASSERT_TRUE(btkit::completeHci(0, {0x2A, 0x00, 0xC4}));  // the first read's, late
    ASSERT_TRUE(btkit::completeHci(0, {0x2A, 0x00, 0xC8}));  // the link quality read's, late
    ASSERT_TRUE(btkit::completeHci(0, {0x2A, 0x00, 0xBA}));
    // The stack answers in order: the late answers came through before the third.
    ASSERT_TRUE(runUntil([&] { return rssi.size() == 2; }));
    // The three answers mean -60, -56 and -70 as signed bytes. Getting -70 shows that neither late
    // answer was taken for the second RSSI read, and the unchanged quality count shows that the
    // late link quality was dropped too.
    EXPECT_EQ(rssi[1], (Reading{0, -70}));
    EXPECT_EQ(quality.size(), 1u);
}

// However the completion is broken, the read it belongs to ends with an error and the next one works.
TEST_F(BtAdapterBaseTest, ABrokenCompletionEndsItsRead) {
    ASSERT_TRUE(m_adapter.activate(bt::AccessibilityMode::NotAccesible, 0));
    connectPhone();
    // Each row breaks the completion differently. The lambdas return void because ASSERT_TRUE
    // needs that, and a failure inside one leaves only the lambda, not the test.
    const struct {
        const char* name;
        std::function<void()> complete;
        bool both;  // a completion without a command ends every read
    } cases[] = {
        {"no command",
         [] {
             // The zeroed event names no command, so the adapter cannot tell which read it belongs
             // to. It goes straight to the callback, past the kit, which therefore still holds
             // both commands.
             BtEvent event{};
             event.eType = BTEVENT_COMMAND_COMPLETE;
             TestAdapter::staticHciApplicationCallback(&event);
         },
         true},
        {"no HCI event",
         [] {
             ASSERT_TRUE(btkit::completeHci(0, {0x2A, 0x00, 0xC4}, 0));
         },
         false},
        {"short return parameters", [] { ASSERT_TRUE(btkit::completeHci(0, {0x2A})); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        btkit::holdLinkReads(true);
        std::vector<Reading> rssi, quality;
        auto onRssi = [&](unsigned long s, signed char v) { rssi.emplace_back(s, v); };
        auto onQuality = [&](unsigned long s, unsigned char v) { quality.emplace_back(s, v); };
        ASSERT_EQ(m_adapter.askForRssi(kPhone, onRssi), BT_STATUS_PENDING);
        if (c.both) {
            ASSERT_EQ(m_adapter.askForLinkQuality(kPhone, onQuality), BT_STATUS_PENDING);
        }
        c.complete();
        // The link quality count must be 0 in the rows that never started such a read.
        ASSERT_TRUE(runUntil([&] { return rssi.size() == 1 && quality.size() == (c.both ? 1u : 0u); }));
        EXPECT_EQ(rssi[0], (Reading{BT_STATUS_FAILED, bt::BtAdapterBase::missingRssi}));
        // completeHci() returns false once nothing is held, which ends the loop. Emptying the kit
        // keeps old commands from being mixed up with the reads of the next step.
        while (btkit::completeHci(0x0C, {})) {  // hand back what the kit still holds
        }

        // From here the kit answers by itself again, so success shows that the broken completion
        // left neither kind of read blocked.
        btkit::holdLinkReads(false);
        ASSERT_EQ(m_adapter.askForRssi(kPhone, onRssi), BT_STATUS_PENDING);
        ASSERT_EQ(m_adapter.askForLinkQuality(kPhone, onQuality), BT_STATUS_PENDING);
        ASSERT_TRUE(runUntil([&] { return rssi.size() == 2 && quality.size() == (c.both ? 2u : 1u); }));
        EXPECT_EQ(rssi[1].first, 0u);
        EXPECT_EQ(quality.back().first, 0u);
    }
}

TEST_F(BtAdapterBaseTest, PairingRequestsBecomeEventsOnTheLoopThread) {
    ASSERT_TRUE(m_adapter.activate(bt::AccessibilityMode::NotAccesible, 0));
    connectPhone();
    BtEvent pin{};
    pin.eType = BTEVENT_PIN_REQ;
    // The event points at the kit's own device record, so connectPhone() has to run first.
    pin.p.pinReq.remDev = btkit::findRemote(kPhone.toBdAddr());
    pin.p.pinReq.pinLen = 4;
    btkit::inject(pin);
    BtEvent numeric{};
    numeric.eType = BTEVENT_CONFIRM_NUMERIC_REQ;
    numeric.p.userIoReq.remDev = pin.p.pinReq.remDev;
    numeric.p.userIoReq.numeric = 123456;
    btkit::inject(numeric);
    ASSERT_TRUE(runUntil([&] { return m_adapter.events.size() == 2; }));
    // runUntil() polls on the test thread, so that is the loop thread the events must arrive on.
    for (auto id : m_adapter.threads)
        EXPECT_EQ(id, std::this_thread::get_id());
    // Events are stored through their base class. The cast gives null for a wrong type, and the
    // ASSERT stops the test before the pointer is used.
    auto* legacy = dynamic_cast<bt::PairingReqEvent*>(m_adapter.events[0].get());
    ASSERT_NE(legacy, nullptr);
    EXPECT_EQ(legacy->getEventId(), bt::PairingReqEvents::LegacyPairingReq);
    EXPECT_EQ(legacy->getParcels().get<unsigned char>("pinlen"), 4);
    EXPECT_EQ(legacy->getParcels().get<bt::BtAddress>("btaddr"), kPhone);
    auto* ssp = dynamic_cast<bt::PairingReqEvent*>(m_adapter.events[1].get());
    ASSERT_NE(ssp, nullptr);
    EXPECT_EQ(ssp->getParcels().get<unsigned int>("number"), 123456u);

    // PENDING means the reply was handed to the stack. The last call below uses an unknown address
    // and fails instead.
    EXPECT_EQ(m_adapter.enterPin(kPhone, "1234"), BT_STATUS_PENDING);
    EXPECT_EQ(m_adapter.userConfirm(kPhone, true), BT_STATUS_PENDING);
    EXPECT_TRUE(m_adapter.isDeviceConnected(kPhone));
    EXPECT_EQ(m_adapter.enterPin(bt::BtAddress("00:00:00:00:00:99"), "1234"), BT_STATUS_FAILED);
}

TEST_F(BtAdapterBaseTest, RemoteAndHostFeaturesAreLogged) {
    // Must exist before the events are injected, or their log lines would be missed.
    oswtest::LogCapture log;
    ASSERT_TRUE(m_adapter.activate(bt::AccessibilityMode::NotAccesible, 0));
    connectPhone();
    BtEvent features{};
    features.eType = BTEVENT_REMOTE_FEATURES;
    features.p.remoteFeatures.remDev = btkit::findRemote(kPhone.toBdAddr());
    const uint8_t bytes[8] = {0xbf, 0xfe, 0x0f, 0xfe, 0xdb, 0xff, 0x7b, 0x87};
    std::copy(bytes, bytes + 8, features.p.remoteFeatures.features);
    btkit::inject(features);
    features.eType = BTEVENT_REM_HOST_FEATURES;
    // Changing one byte makes the two log lines differ in their data as well: bffe becomes 0ffe,
    // while the other seven bytes stay.
    features.p.remoteFeatures.features[0] = 0x0f;
    btkit::inject(features);
    const std::string remote =
        "BtAdapterBase::onGlobalEvent() adr[00:11:22:33:44:55]remoteFeatures[bffe 0ffe dbff 7b87]";
    const std::string host =
        "BtAdapterBase::onGlobalEvent() adr[00:11:22:33:44:55]remHostFeatures[0ffe 0ffe dbff 7b87]";
    EXPECT_TRUE(runUntil([&] { return log.contains(remote) && log.contains(host); }))
        << ::testing::PrintToString(log.texts());
}

TEST_F(BtAdapterBaseTest, HciFatalErrorIsRaisedOnTheLoop) {
    ASSERT_TRUE(m_adapter.activate(bt::AccessibilityMode::NotAccesible, 0));
    BtEvent fatal{};
    fatal.eType = BTEVENT_HCI_FATAL_ERROR;
    fatal.p.hciFatalReason = 0x11;
    btkit::inject(fatal);
    bool thrown = false;
    // Repeats the polling of runUntil(), which cannot be used because the exception leaves through
    // poll() and has to be caught in each round.
    for (int i = 0; i < 2000 && !thrown; ++i) {
        try {
            m_io.restart();
            if (m_io.poll() == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        } catch (const std::runtime_error& e) {
            // A runtime_error with any other text leaves thrown false, so the loop goes on and the
            // test fails at the end.
            thrown = std::string(e.what()) == "HCI FATAL ERROR";
        }
    }
    EXPECT_TRUE(thrown);
}

TEST_F(BtAdapterBaseTest, KnownDevicesByMaskAndClass) {
    ASSERT_TRUE(m_adapter.activate(bt::AccessibilityMode::NotAccesible, 0));
    btkit::RemoteDesc paired;
    paired.address = btkit::makeAddress(1, 1, 1, 1, 1, 1);
    paired.paired = true;
    paired.classOfDevice = 0x0100;
    btkit::RemoteDesc phone;
    phone.address = btkit::makeAddress(2, 2, 2, 2, 2, 2);
    phone.classOfDevice = 0x020C;
    btkit::RemoteDesc audio;
    audio.address = btkit::makeAddress(3, 3, 3, 3, 3, 3);
    audio.classOfDevice = 0x0404;
    for (const auto& s : {paired, phone, audio})
        btkit::addDevice(s);

    std::vector<bt::RemoteDevice> out;
    // The one result is the paired device, although its class 0x0100 is not the 0x0200 asked for:
    // a different class does not keep a paired device out.
    EXPECT_EQ(m_adapter.getKnownDevices(bt::RemoteDeviceMask::paired, 0x0200, out), BT_STATUS_SUCCESS);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].paired);
    out.clear();
    m_adapter.getKnownDevices(bt::RemoteDeviceMask::all, 0x0200, out);
    // Two of the three devices are expected. The phone's 0x020C fits the requested class 0x0200
    // and puts it in the list without being paired.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].address.toString(), "02:02:02:02:02:02");
}

}  // namespace
