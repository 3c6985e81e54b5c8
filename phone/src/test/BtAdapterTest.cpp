/*
 * Runs the phone's Bluetooth adapter against a simulated kit and checks the events it emits, the
 * kit calls it makes and what it keeps in the device database. A test sets up a remote and the
 * outcomes the kit is to give, calls the adapter, then lets runUntil alternate between the kit's
 * queued work and the io_service until a condition holds. The kit's state and call log are shared
 * by all tests, so the fixture resets the kit on both sides of a test, and activation comes before
 * the switch to pumped work.
 */
#include "phone/src/BtAdapter.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "bluesdk-linux/bluesdk_port.h"
#include "bt/BtEvents.h"
#include "phone/src/test/TestPhone.h"
#include "simulator/btkit/BtKitControl.h"

namespace {

using phonetest::kPhone;

// Stores emitted events instead of passing them on, so a test can count them and read their
// parcels.
class RecordingAdapter : public ph::BtAdapter {
public:
    using ph::BtAdapter::BtAdapter;
    // The reference is good for the call alone, so a copy is kept.
    void emit(const util::Event& event) override { events.push_back(event.clone()); }
    std::vector<std::shared_ptr<util::Event>> events;
};

class PhoneBtAdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        btkit::reset();
        // Activation happens while the kit still works by itself; once it is pumped, nothing would
        // move until runUntil is called.
        ASSERT_TRUE(m_adapter.activate(bt::AccessibilityMode::NotAccesible, 0x340408));
        btkit::RemoteDesc remote;
        remote.address = kPhone.toBdAddr();
        remote.paired = true;
        btkit::addDevice(remote);
        // The phone has to be known on both sides: as a paired remote in the kit and as a record
        // in the device database, whose removal the pairing test looks for.
        BtDeviceRecord record{};
        record.bdAddr = kPhone.toBdAddr();
        record.crlType = 1;
        ASSERT_EQ(DDB_AddRecord(&record), BT_STATUS_SUCCESS);
        // From here the kit's work runs only in runUntil, between the test's own steps.
        OS_LockStack();
        btkit::setPumped(true);
        OS_UnlockStack();
    }
    void TearDown() override {
        // Pumping ends first because nothing calls runUntil during deactivation.
        btkit::setPumped(false);
        m_adapter.deactivate();
        btkit::reset();
    }
    // Runs the kit's queued work and the loop's handlers until `pred` holds or nothing is left.
    template <class Pred>
    bool runUntil(Pred pred) {
        // Two rounds in a row without work end the loop, and any work sets the count back. With
        // one kit item queued and no handlers, the rounds give idle 0, 1, 2. A condition that
        // already holds runs nothing.
        for (int idle = 0; !pred() && idle < 2;) {
            // The stack lock covers the pump alone; the loop's handlers run without it.
            OS_LockStack();
            std::size_t ran = btkit::pump();
            OS_UnlockStack();
            // An io_service that ran out of work stays stopped, and poll would return 0 at once
            // without this.
            m_io.restart();
            ran += m_io.poll();
            idle = ran == 0 ? idle + 1 : 0;
        }
        // Asked again because the loop may have ended by idleness; the predicate must bear
        // repeated calls.
        return pred();
    }
    std::size_t linkAttempts() { return btkit::calls("CMGR_CreateDataLink").size(); }

    // Declared before the adapter, which is built on it, and so destroyed after it.
    asio::io_service m_io;
    RecordingAdapter m_adapter{m_io, "/data/"};
};

TEST_F(PhoneBtAdapterTest, OneInstanceOnly) {
    // The inner catch checks the text and throws again, so that the outer macro still sees the
    // exception's type.
    EXPECT_THROW(
        {
            try {
                RecordingAdapter second(m_io, "/data/");
            } catch (const std::logic_error& e) {
                EXPECT_STREQ(e.what(), "BtAdapter is already instantiated");
                throw;
            }
        },
        std::logic_error);
    // The failed construction must not have displaced the first instance.
    EXPECT_EQ(&ph::BtAdapter::get(), &m_adapter);
}

// The pairing policy at a data-link confirmation, one row per error code and request. The PIN
// request comes while the link is being set up, before its confirmation.
TEST_F(PhoneBtAdapterTest, FailedKeyForgetsThePhone) {
    struct Case {
        uint8_t errCode;
        bool legacyRequested;
        bool forgotten;
        std::size_t attempts;   // data-link requests in all
        uint8_t reportedError;  // error code of the one Connected event
    };
    const Case cases[] = {
        {0, false, false, 1, 0},
        {ph::BtAdapter::kAuthenticateFailure, false, true, 1, ph::BtAdapter::kAuthenticateFailure},
        {ph::BtAdapter::kMissingKey, true, true, 1, ph::BtAdapter::kMissingKey},
        // A missing key without a PIN request: one new attempt, which reports its own outcome.
        {ph::BtAdapter::kMissingKey, false, true, 2, 0},
    };
    for (const Case& c : cases) {
        // The trace number holds the error code in front and the PIN request as its last digit, so
        // code 5 with a request would read 51.
        SCOPED_TRACE(static_cast<int>(c.errCode) * 10 + c.legacyRequested);
        m_adapter.disconnectAclLink();
        // In the first row there may be no link yet, which passes at once; later rows wait until
        // the previous link is down.
        ASSERT_TRUE(runUntil([&] {
            const BtRemoteDevice* remote = btkit::findRemote(kPhone.toBdAddr());
            return remote == nullptr || remote->state == BDS_DISCONNECTED;
        }));
        // Events and calls from the disconnection would otherwise be counted with this row's.
        m_adapter.events.clear();
        btkit::clearCalls();
        BtDeviceRecord record{};
        record.bdAddr = kPhone.toBdAddr();
        record.crlType = 1;
        // A row that forgot the phone took the record away. The result goes unchecked since the
        // record can still be there, as it is in the first row.
        DDB_AddRecord(&record);

        // One outcome per attempt, used in order: the last row fails first and then succeeds, so
        // its single event carries 0.
        std::vector<btkit::Outcome> outcomes{{BT_STATUS_FAILED, c.errCode}};
        if (c.attempts == 2) {
            outcomes.push_back({BT_STATUS_SUCCESS, 0});  // the repeated attempt
        }
        btkit::queueOutcomes("CMGR_CreateDataLink", outcomes);
        ASSERT_EQ(m_adapter.createCmgrLink(kPhone), BT_STATUS_PENDING);
        if (c.legacyRequested) {
            // Nothing is pumped between the request and this call, so the confirmation can't
            // overtake the PIN request.
            m_adapter.legacyPairingRequested();
        }
        ASSERT_TRUE(runUntil([&] { return !m_adapter.events.empty(); }));
        // For the repeated attempt this also shows that the first failure was kept quiet.
        ASSERT_EQ(m_adapter.events.size(), 1u);
        const auto& event = static_cast<const bt::ConnectionEvent&>(*m_adapter.events[0]);
        EXPECT_EQ(event.getEventId(), bt::ConnectionEvents::Connected);
        EXPECT_EQ(event.getParcels().get<uint8_t>("errcode"), c.reportedError);
        EXPECT_EQ(event.getParcels().get<bt::BtProfile>("profile"), bt::BtProfile::CMGR);
        EXPECT_EQ(linkAttempts(), c.attempts);
        // In the last row the record stays gone even though the second attempt succeeds.
        EXPECT_EQ(m_adapter.database().isDevicePaired(kPhone), !c.forgotten);
    }
}

TEST_F(PhoneBtAdapterTest, LinkLossIsReportedAsAcl) {
    ASSERT_EQ(m_adapter.createCmgrLink(kPhone), BT_STATUS_PENDING);
    ASSERT_TRUE(runUntil([&] { return m_adapter.events.size() == 1; }));
    EXPECT_EQ(m_adapter.createCmgrLink(kPhone), BT_STATUS_FAILED);  // already up

    // The loss comes in as a data-link event, yet it must go out under the ACL profile with its
    // error code unchanged.
    btkit::CmgrInjection loss;
    loss.address = kPhone.toBdAddr();
    loss.event = CMEVENT_DATA_LINK_DIS;
    loss.errCode = 0x08;
    btkit::injectCmgr(loss);
    ASSERT_TRUE(runUntil([&] { return m_adapter.events.size() == 2; }));
    const auto& event = static_cast<const bt::ConnectionEvent&>(*m_adapter.events[1]);
    EXPECT_EQ(event.getEventId(), bt::ConnectionEvents::Disconnected);
    EXPECT_EQ(event.getParcels().get<bt::BtProfile>("profile"), bt::BtProfile::ACL);
    EXPECT_EQ(event.getParcels().get<uint8_t>("errcode"), 0x08);
    // Losing the link does not by itself take the phone out of range.
    bool inRange = false;
    m_adapter.database().getInRange(kPhone, inRange);
    EXPECT_TRUE(inRange);
}

TEST_F(PhoneBtAdapterTest, InquiryListUpdatesInPlace) {
    auto& list = m_adapter.inquiryDevices();
    list.addDevice(kPhone, 0x5A020C, "old");
    // Entries are found by address, so the second call replaces name and class and the list stays
    // at one.
    list.addDevice(kPhone, 0x5A0204, "new");
    bt::RemoteDevice found;
    ASSERT_TRUE(list.getDevice(kPhone, found));
    EXPECT_EQ(found.name, "new");
    EXPECT_EQ(found.cod, 0x5A0204u);
    EXPECT_EQ(list.all().size(), 1u);
    list.clear();
    EXPECT_FALSE(list.getDevice(kPhone, found));
}

// The link-policy command: sniff is left first only when the policy lacks it.
TEST_F(PhoneBtAdapterTest, LinkPolicyCommand) {
    struct Case {
        uint16_t policy;
        bool connected;
        BtStatus status;
        std::size_t stopSniff;
    };
    // 0x000B is 0x000F without 0x0004, the sniff bit of the HCI link policy, so that row alone
    // expects sniff to be stopped.
    const Case cases[] = {
        {0x000F, false, BT_STATUS_NO_CONNECTION, 0},
        {0x000B, true, BT_STATUS_PENDING, 1},
        {0x000F, true, BT_STATUS_PENDING, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy + (c.connected ? 0x100 : 0));
        btkit::RemoteDesc remote;
        remote.address = kPhone.toBdAddr();
        remote.paired = true;
        remote.state = c.connected ? BDS_CONNECTED : BDS_DISCONNECTED;
        // The completion below returns this handle low byte first, as 0x23, 0x01.
        remote.aclHandle = 0x0123;
        // Sniff mode is set in all rows, which leaves policy and connection as the differences.
        remote.mode = BLM_SNIFF_MODE;
        btkit::addDevice(remote);
        btkit::clearCalls();
        EXPECT_EQ(m_adapter.setActiveLinkPolicy(c.policy, kPhone), c.status);
        EXPECT_EQ(btkit::calls("ME_StopSniff").size(), c.stopSniff);
        const auto sent = btkit::calls("ME_SendHciCommandSync");
        ASSERT_EQ(sent.size(), c.connected ? 1u : 0u);
        if (c.connected) {
            // The log was cleared just before, so the index gives the order: with one stop, the
            // command is call 1, otherwise call 0.
            EXPECT_EQ(btkit::calls()[c.stopSniff].function, "ME_SendHciCommandSync");
            EXPECT_EQ(sent[0].args[0], 0x080D);
            // The completion frees the command (the sanitizer checks).
            ASSERT_TRUE(btkit::completeHci(0, {0x23, 0x01}));
            runUntil([] { return false; });  // the completion runs and frees it
        }
    }
}

// What the adapter keeps of inquired devices when they connect or are named again.
TEST_F(PhoneBtAdapterTest, InquiredDevicesReachTheDatabase) {
    auto& db = m_adapter.database();
    // The database starts with another class than the inquiry list, so the change to 0x5A0204 can
    // come from the list alone.
    ASSERT_EQ(db.setDeviceCOD(kPhone, 0x5A020C), BT_STATUS_SUCCESS);
    m_adapter.inquiryDevices().addDevice(kPhone, 0x5A0204, "Pixel");

    BtRemoteDevice* remDev = btkit::addDevice([] {
        btkit::RemoteDesc d;
        d.address = kPhone.toBdAddr();
        d.paired = true;
        d.state = BDS_CONNECTED;
        return d;
    }());
    ::BtEvent connect{};
    connect.eType = BTEVENT_LINK_CONNECT_IND;
    connect.p.remDev = remDev;
    btkit::inject(connect);
    // Success is not enough to wait for, since the old class can be read from the start.
    uint32_t cod = 0;
    ASSERT_TRUE(
        runUntil([&] { return db.getDeviceCOD(kPhone, cod) == BT_STATUS_SUCCESS && cod == 0x5A0204; }));
    std::string name;
    db.getDeviceName(kPhone, name);
    EXPECT_EQ(name, "Pixel");
    bool inRange = false;
    db.getInRange(kPhone, inRange);
    EXPECT_TRUE(inRange);

    // A name event without a class of device keeps the stored one.
    bt::BtInquiryEvent named(bt::BtInquiryEvents::RemoteDeviceName);
    named.getParcels().add<bt::BtAddress>("btaddr") = kPhone;
    named.getParcels().add<std::string>("btname") = "Pixel 8";
    named.getParcels().add<unsigned int>("btcod") = 0;
    // Called directly and not through the loop, so the results are there without runUntil.
    m_adapter.ph::BtAdapter::onEvent(named);
    db.getDeviceName(kPhone, name);
    db.getDeviceCOD(kPhone, cod);
    EXPECT_EQ(name, "Pixel 8");
    EXPECT_EQ(cod, 0x5A0204u);
}

}  // namespace
