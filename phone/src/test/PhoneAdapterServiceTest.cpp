// The phone adapter service over its Unix socket, on the stand-in kit with neighbours around.
#include "phone/src/PhoneAdapterService.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bt/BtEvents.h"
#include "phone/src/BtInquiry.h"
#include "proxies/NadTypes.h"
#include "proxies/PhoneAdapterProxy.h"
#include "simulator/btkit/BtKitControl.h"
#include "simulator/btkit/Neighbours.h"
#include "tarn/armi/AsioLocalSocketAcceptor.h"
#include "testing/LoopThread.h"
#include "testing/RunProgram.h"
#include "testing/StepFailure.h"
#include "testing/SyncFailure.h"
#include "util/SysPath.h"

namespace {

using namespace std::chrono_literals;
using tarn::armi::ErrorCode;
using AdapterI = PhoneAdapterInterface;
using bt::SdpServiceClass;
using rdp::DeviceSetting;

const bt::BtAddress kPhoneA("00:11:22:33:44:01");
const bt::BtAddress kPhoneB("00:11:22:33:44:02");
// Is never paired in these tests. Its last byte, 0F, also lets a test write the address in a short
// form.
const bt::BtAddress kStranger("00:11:22:33:44:0F");
// The class of device says phone in its major class (0x0200) and smartphone in its minor class
// (0x0C).
constexpr uint32_t kSmartphone = 0x5A020C;

// Service and proxy run on the one loop m_io, so requests, answers and broadcasts move only while
// ask or runUntil runs it. Tests prepare the simulated kit and the device database, act through
// the proxy or on the service itself, and then compare the answers, the collected events and the
// calls the kit recorded.
class PhoneAdapterServiceTest : public ::testing::Test, public PhoneAdapterProxy::ServiceListener {
protected:
    void SetUp() override {
        btkit::reset();
        // Comes after the reset, which would undo it. With a step of 1 ms a whole search ends well
        // within the 10 s that the tests wait.
        btkit::setInquiryStep(1ms);
        // The database lives here, so the directory has to exist before the activation. If it is
        // there already the call fails, which does no harm.
        mkdir(util::sysPath("/data").c_str(), 0700);
        ASSERT_TRUE(m_service.activate(bt::AccessibilityMode::NotAccesible, 0x340408));
        ASSERT_TRUE(m_service.start());
        ASSERT_TRUE(m_proxy.open());
        m_proxy.addServiceListener(this);
        // One answered call: the service has taken the client, so no broadcast misses it.
        ask<bool>([&](auto done) { m_proxy.isDeviceRadioOn(done); });
    }
    // The service is stopped before it is deactivated, and the kit is reset only once the service
    // no longer works on it.
    void TearDown() override {
        m_service.stop();
        m_service.deactivate();
        btkit::reset();
    }
    // The listener gets only a reference, so a clone is kept for the checks made after the
    // callback has returned.
    void onServiceEvent(const util::Event& event) override { m_events.push_back(event.clone()); }

    // Runs the loop until the answer to the request started by send has come, at most 10 s.
    // Without an answer the expectation fails and a default R is returned. Events that arrive
    // meanwhile are collected in m_events as well.
    template <class R, class Send>
    R ask(Send send) {
        std::optional<R> got;
        send([&](const R& result, const ErrorCode& ec) {
            EXPECT_FALSE(ec) << ec.message();
            got = result;
        });
        EXPECT_TRUE(testkit::runUntil(
            m_io, [&] { return got.has_value(); }, 10s));
        return got.value_or(R{});
    }
    // A phone paired with the unit: in the kit's list and the database.
    void pair(const bt::BtAddress& address, bool connected = false) {
        btkit::RemoteDesc remote;
        remote.address = address.toBdAddr();
        remote.paired = true;
        remote.classOfDevice = kSmartphone;
        remote.state = connected ? BDS_CONNECTED : BDS_DISCONNECTED;
        // Only a connected device has a link handle; it is 0 otherwise, in step with the state
        // above.
        remote.aclHandle = connected ? 0x40 : 0;
        btkit::addDevice(remote);
        BtDeviceRecord record{};
        record.bdAddr = address.toBdAddr();
        // The database must be open for this, so pair can be called only after the activation in
        // SetUp.
        ASSERT_EQ(DDB_AddRecord(&record), BT_STATUS_SUCCESS);
    }
    // Picks the inquiry events out of m_events in order of arrival and writes each as its name,
    // followed by the device name if it carries one, such as "RemoteDevice Alpha". Events of other
    // types are skipped.
    std::vector<std::string> inquiryEvents() {
        std::vector<std::string> out;
        for (const auto& e : m_events) {
            if (const auto* inq = dynamic_cast<const bt::BtInquiryEvent*>(e.get())) {
                std::string line = inq->getEventIdAsStr();
                if (inq->getParcels().contains("btname")) {
                    line += " " + inq->getParcels().get<std::string>("btname");
                }
                out.push_back(line);
            }
        }
        return out;
    }
    // A search may end in any of these four ways, and waiting for each of them lets a wrong end
    // fail on the comparison and not on the timeout. A phone's line begins with "RemoteDevice", so
    // a phone called "Full" would not be taken for the end.
    bool inquiryEnded() {
        for (const auto& line : inquiryEvents()) {
            if (line == "Success" || line == "Full" || line == "Cancelled" || line == "Error") {
                return true;
            }
        }
        return false;
    }
    util::Status setSetting(const bt::BtAddress& a, DeviceSetting s, int v) {
        return ask<util::Status>([&](auto done) { m_proxy.setDeviceSetting(a.toString(), s, v, done); });
    }
    // Gives the value alone and drops the status, so for an unknown setting or device it is
    // whatever value the service sends along with the failure.
    int getSetting(const bt::BtAddress& a, DeviceSetting s) {
        return std::get<2>(ask<AdapterI::SettingResult>(
            [&](auto done) { m_proxy.getDeviceSetting(a.toString(), s, done); }));
    }
    // The address is passed as text, because the null address has a meaning of its own here: it
    // takes the SIM id away from its holder.
    util::Status link(const std::string& address, const std::string& simId) {
        return ask<util::Status>([&](auto done) { m_proxy.setDeviceLinkedSimId(address, simId, done); });
    }
    // Gives the null address when no phone holds the SIM id.
    bt::BtAddress linked(const std::string& simId) {
        return ask<bt::BtAddress>([&](auto done) { m_proxy.findPhoneLinkedWithSimId(simId, done); });
    }

    // The loop is built first and destroyed last, since the other members refer to it. The
    // acceptor and the diagnostic proxy must likewise outlive the service that was given them.
    tarn::armi::IoService m_io;
    tarn::armi::AsioLocalSocketAcceptor m_acceptor{m_io, AdapterI::socketPath};
    DiagnosticProxy m_diagnostic{m_io, "Diagnostic"};
    PhoneAdapterService m_service{m_acceptor, m_io, "/data/", m_diagnostic};
    PhoneAdapterProxy m_proxy{m_io, "PhoneAdapter"};
    std::vector<std::shared_ptr<util::Event>> m_events;
};

// Both passes want the same major class and differ in the minor one. With filter 0x00020C, a phone
// of class 0x5A0204 has major class 0x0200 as asked but minor class 0x04 and not 0x0C: the first
// pass leaves it out, the second takes it. Class 0x240404 has another major class and fails both.
TEST(BtInquiryFilter, ClassOfDeviceTestsOfBothPasses) {
    struct Case {
        uint32_t filter;
        uint32_t cod;
        bool first;
        bool second;
    };
    const Case cases[] = {
        {0, 0x240404, true, true},         // no filter: every device
        {0x000200, 0x5A020C, true, true},  // phone, any minor class asked
        {0x000200, 0x240404, false, false},
        {0x00020C, 0x5A0204, false, true},  // other non-zero minor class: second pass only
        {0x00020C, 0x5A0200, true, true},   // minor class 0
        {0x00020C, 0x5A020C, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cod);
        EXPECT_EQ(ph::BtInquiry::firstPassAccepts(c.filter, c.cod), c.first);
        EXPECT_EQ(ph::BtInquiry::secondPassAccepts(c.filter, c.cod), c.second);
    }
}

// Four neighbours take four ways through the search: named at once, filtered out by class, named
// at the second attempt, and never named. The events and the list of devices are checked
// separately, because they treat the unnamed one differently.
TEST_F(PhoneAdapterServiceTest, InquiryNamePassesReportEachPhoneOnce) {
    btkit::Neighbour alpha;
    alpha.address = btkit::makeAddress(0, 0x11, 0x22, 0x33, 0x55, 0x01);
    alpha.name = "Alpha";
    btkit::Neighbour headset = alpha;
    headset.address = btkit::makeAddress(0, 0x11, 0x22, 0x33, 0x55, 0x02);
    headset.name = "Headset";
    // Its major class is not that of the filter given to startInquiry, so it appears neither in
    // the events nor in the list.
    headset.classOfDevice = 0x240404;
    btkit::Neighbour gamma = alpha;
    gamma.address = btkit::makeAddress(0, 0x11, 0x22, 0x33, 0x55, 0x03);
    gamma.name = "Gamma";
    gamma.emptyNames = 1;  // named in the second pass
    btkit::Neighbour silent = alpha;
    silent.address = btkit::makeAddress(0, 0x11, 0x22, 0x33, 0x55, 0x04);
    // The failing name request neither ends the search nor gives an event, but the device still
    // counts as in range and is listed with an empty name.
    silent.nameFails = true;
    for (const auto& n : {alpha, headset, gamma, silent}) {
        btkit::addNeighbour(n);
    }
    // An unpaired leftover of an earlier search goes before the new one.
    btkit::RemoteDesc leftover;
    // It is not marked as paired, and that is what lets the start of a search remove it.
    leftover.address = btkit::makeAddress(0, 0x11, 0x22, 0x33, 0x55, 0x0E);
    btkit::addDevice(leftover);

    EXPECT_EQ(ask<AdapterI::BtStatus>([&](auto done) { m_proxy.startInquiry(0x5A020C, done); }),
              BT_STATUS_PENDING);
    ASSERT_TRUE(testkit::runUntil(
        m_io, [&] { return inquiryEnded(); }, 10s));
    // Gamma comes after Alpha because its name is known only in the second pass; the end of the
    // search is reported last.
    EXPECT_EQ(inquiryEvents(),
              (std::vector<std::string>{"RemoteDevice Alpha", "RemoteDevice Gamma", "Success"}));
    // Both lookups must come back empty: the simulated remote devices and the kit's own device
    // list.
    EXPECT_EQ(btkit::findRemote(leftover.address), nullptr);
    EXPECT_EQ(DS_FindDevice(&leftover.address), nullptr);

    auto [status, devices] = ask<AdapterI::DevicesResult>(
        [&](auto done) { m_proxy.getRemoteDevices(bt::RemoteDeviceMask::all, done); });
    EXPECT_EQ(status, BT_STATUS_SUCCESS);
    std::vector<std::string> names;
    for (const auto& d : devices) {
        if (d.inRange) {
            names.push_back(d.name);
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Gamma", ""}));
}

// The search stops by itself at the sixteenth new phone, and its last event tells this end from an
// ordinary "Success".
TEST_F(PhoneAdapterServiceTest, SixteenNewPhonesEndTheSearchFull) {
    for (uint8_t i = 0; i < 16; ++i) {
        btkit::Neighbour n;
        // The last byte runs from 0 to 15, which makes sixteen different devices.
        n.address = btkit::makeAddress(0, 0x11, 0x22, 0x33, 0x66, i);
        n.name = "Phone " + std::to_string(i);
        btkit::addNeighbour(n);
    }
    ask<AdapterI::BtStatus>([&](auto done) { m_proxy.startInquiry(0, done); });
    ASSERT_TRUE(testkit::runUntil(
        m_io, [&] { return inquiryEnded(); }, 10s));
    // Sixteen phones and the closing event.
    EXPECT_EQ(inquiryEvents().size(), 17u);
    EXPECT_EQ(inquiryEvents().back(), "Full");
}

TEST_F(PhoneAdapterServiceTest, SingleNameIsAskedAgainWhileItComesEmpty) {
    struct Case {
        // How many times the phone answers with an empty name before it gives the real one.
        int emptyNames;
        std::size_t requests;
        bool named;
    };
    // With two empty answers the third request brings the name. With ten the service gives up
    // after six requests, the first and five repeats, and reports no name.
    for (const Case c : {Case{2, 3, true}, Case{10, 6, false}}) {
        SCOPED_TRACE(c.emptyNames);
        // Both rounds use the same fixture, so the calls and events of the first must not count in
        // the second.
        btkit::clearCalls();
        m_events.clear();
        btkit::Neighbour n;
        n.address = kPhoneA.toBdAddr();
        n.name = "Slow";
        n.emptyNames = c.emptyNames;
        btkit::addNeighbour(n);
        pair(kPhoneA);
        EXPECT_EQ(m_service.getRemoteName(kPhoneA), BT_STATUS_PENDING);
        // Only one name request can be outstanding, and that holds across devices: the one for
        // phone A blocks phone B.
        EXPECT_EQ(m_service.getRemoteName(kPhoneB), BT_STATUS_IN_USE);
        // This ends as soon as the last expected request is sent, when its answer may still be on
        // the way.
        ASSERT_TRUE(testkit::runUntil(
            m_io, [&] { return btkit::calls("ME_GetRemoteDeviceName").size() >= c.requests; }, 10s));
        // Time for a further request or the name to show.
        testkit::runUntil(
            m_io, [&] { return !inquiryEvents().empty(); }, 300ms);
        // The exact count is taken after the extra wait, so a request too many would show here.
        EXPECT_EQ(btkit::calls("ME_GetRemoteDeviceName").size(), c.requests);
        EXPECT_EQ(inquiryEvents(),
                  c.named ? std::vector<std::string>{"RemoteDeviceName Slow"} : std::vector<std::string>{});
    }
}

// A name request the kit refuses while its HCI starts leaves no request outstanding.
TEST_F(PhoneAdapterServiceTest, NameRequestRefusedDuringHciStartIsNotLeftPending) {
    constexpr BtStatus kHciInitErr = 22;
    btkit::Neighbour n;
    n.address = kPhoneA.toBdAddr();
    n.name = "Alpha";
    btkit::addNeighbour(n);
    pair(kPhoneA);
    // The next name request gets this result from the kit in place of its normal handling; the one
    // after it is handled normally again.
    btkit::queueResults("ME_GetRemoteDeviceName", {kHciInitErr});
    EXPECT_EQ(m_service.getRemoteName(kPhoneA), kHciInitErr);
    // Pending, not BT_STATUS_IN_USE: the refused request no longer occupies the service.
    EXPECT_EQ(m_service.getRemoteName(kPhoneA), BT_STATUS_PENDING);
    ASSERT_TRUE(testkit::runUntil(
        m_io, [&] { return !inquiryEvents().empty(); }, 10s));
    EXPECT_EQ(inquiryEvents(), std::vector<std::string>{"RemoteDeviceName Alpha"});

    // In a search the refused device gets its second chance.
    m_events.clear();
    btkit::Neighbour beta = n;
    beta.address = btkit::makeAddress(0, 0x11, 0x22, 0x33, 0x55, 0x01);
    beta.name = "Beta";
    btkit::addNeighbour(beta);
    // The refusal hits whichever device is asked first. That one is named later than the other, so
    // the order of the two is left open and the events are sorted before the comparison.
    btkit::queueResults("ME_GetRemoteDeviceName", {kHciInitErr});
    ask<AdapterI::BtStatus>([&](auto done) { m_proxy.startInquiry(0, done); });
    ASSERT_TRUE(testkit::runUntil(
        m_io, [&] { return inquiryEnded(); }, 10s));
    auto events = inquiryEvents();
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (std::vector<std::string>{"RemoteDevice Alpha", "RemoteDevice Beta", "Success"}));
}

// What the kit answers or reports for name requests and deletions is handled, not asserted: a
// refused request is free again, a device the kit keeps stays, a name result of another request
// leaves this one outstanding.
TEST_F(PhoneAdapterServiceTest, KitRefusalsAndForeignNameResultsAreHandled) {
    btkit::Neighbour n;
    n.address = kPhoneA.toBdAddr();
    n.name = "Alpha";
    btkit::addNeighbour(n);
    pair(kPhoneA);

    // The same rule for another status: whatever refusal the kit gives is handed to the caller,
    // and the next request is accepted.
    btkit::queueResults("ME_GetRemoteDeviceName", {BT_STATUS_IN_PROGRESS});
    EXPECT_EQ(m_service.getRemoteName(kPhoneA), BT_STATUS_IN_PROGRESS);
    EXPECT_EQ(m_service.getRemoteName(kPhoneA), BT_STATUS_PENDING);
    ASSERT_TRUE(testkit::runUntil(
        m_io, [&] { return !inquiryEvents().empty(); }, 10s));
    EXPECT_EQ(inquiryEvents(), std::vector<std::string>{"RemoteDeviceName Alpha"});

    // A leftover the kit does not delete: the search runs all the same.
    m_events.clear();
    btkit::RemoteDesc leftover;
    leftover.address = btkit::makeAddress(0, 0x11, 0x22, 0x33, 0x55, 0x0E);
    btkit::addDevice(leftover);
    // The start of the search tries to delete the leftover and is refused. It has to answer
    // pending and reach its end in spite of that.
    btkit::queueResults("DS_DeleteDevice", {BT_STATUS_FAILED});
    EXPECT_EQ(ask<AdapterI::BtStatus>([&](auto done) { m_proxy.startInquiry(0, done); }), BT_STATUS_PENDING);
    ASSERT_TRUE(testkit::runUntil(
        m_io, [&] { return inquiryEnded(); }, 10s));

    // The answer to another request is not this one's.
    m_events.clear();
    // The phone's own answer now takes longer than the 300 ms watched below, so an event in that
    // time could only stem from the foreign result.
    btkit::setInquiryStep(std::chrono::milliseconds(1500));  // the name comes late
    EXPECT_EQ(m_service.getRemoteName(kPhoneA), BT_STATUS_PENDING);
    MeNameRequest other{};
    MeNameResult foreign{};
    // The result points to a request that the service never made. That pointer is what tells the
    // two apart, as the event type is the same.
    foreign.request = &other;
    foreign.name = "Other";
    foreign.length = 5;
    BtEvent event{};
    event.eType = BTEVENT_NAME_RESULT;
    event.p.family = &foreign;
    btkit::inject(event);
    testkit::runUntil(
        m_io, [&] { return !inquiryEvents().empty(); }, 300ms);
    EXPECT_TRUE(inquiryEvents().empty());
    // Had the foreign result ended the request, this call would start a new one and answer
    // pending.
    EXPECT_EQ(m_service.getRemoteName(kPhoneA), BT_STATUS_IN_USE);  // still its own request's
    // The service's own answer still arrives after the foreign one and is reported as usual.
    ASSERT_TRUE(testkit::runUntil(
        m_io, [&] { return !inquiryEvents().empty(); }, 10s));
    EXPECT_EQ(inquiryEvents(), std::vector<std::string>{"RemoteDeviceName Alpha"});
}

TEST_F(PhoneAdapterServiceTest, ServiceSearchOfAPhoneWithoutMessages) {
    btkit::Neighbour phone;
    phone.address = kPhoneA.toBdAddr();
    // Offers the hands-free gateway, the phonebook server and SIM access, but no message server.
    phone.services = {0x111F, 0x112F, 0x112D};
    btkit::addNeighbour(phone);
    pair(kPhoneA, true);
    const std::vector<SdpServiceClass> wanted{SdpServiceClass::HfAudioGateway, SdpServiceClass::PbapServer,
                                              SdpServiceClass::MapServer};
    auto search = [&](const bt::BtAddress& a, const std::vector<SdpServiceClass>& s) {
        return ask<AdapterI::ServicesResult>([&](auto done) { m_proxy.searchServices(a, s, done); });
    };
    // A service the phone lacks is left out of the list and is no failure: the status is 0 with
    // two of the three classes found.
    EXPECT_EQ(search(kPhoneA, wanted),
              (AdapterI::ServicesResult{0, {SdpServiceClass::HfAudioGateway, SdpServiceClass::PbapServer}}));
    // One query goes out for each class asked, including the one not found.
    EXPECT_EQ(btkit::calls("SDP_Query").size(), 3u);
    // An empty list of classes and a null address are both turned down with the same status,
    // before the connection matters.
    EXPECT_EQ(search(kPhoneA, {}), (AdapterI::ServicesResult{18, {}}));
    EXPECT_EQ(search(bt::BtAddress::null, wanted), (AdapterI::ServicesResult{18, {}}));
    // Phone B is neither paired nor connected here.
    EXPECT_EQ(search(kPhoneB, wanted), (AdapterI::ServicesResult{BT_STATUS_NO_CONNECTION, {}}));
    // An unknown class first fails at once; later it fails the search after the first answer.
    EXPECT_EQ(search(kPhoneA, {static_cast<SdpServiceClass>(0x1108)}),
              (AdapterI::ServicesResult{BT_STATUS_FAILED, {}}));
    // The gateway was already found when the unknown class came up, yet the answer holds no
    // partial list.
    EXPECT_EQ(search(kPhoneA, {SdpServiceClass::HfAudioGateway, static_cast<SdpServiceClass>(0x1108)}),
              (AdapterI::ServicesResult{BT_STATUS_FAILED, {}}));
    // The failed searches before it leave nothing behind that would block a new one.
    EXPECT_EQ(search(kPhoneA, {SdpServiceClass::SimAccess}),
              (AdapterI::ServicesResult{0, {SdpServiceClass::SimAccess}}));
}

TEST_F(PhoneAdapterServiceTest, SettingsAnswerAsTheRecordsDefineThem) {
    pair(kPhoneA);
    struct Case {
        DeviceSetting setting;
        int value;
        util::Status status;
        int readBack;
    };
    // The rows run in order on one record, and a refused value keeps what was there. Ring tone 8
    // is stored, 11 is refused and 8 is read back; send volume 6 is refused and its default, 3,
    // remains. SAP use takes any non-zero value as on, so 7 is read back as 1.
    const Case cases[] = {
        {DeviceSetting::ringtone, 8, util::Status::success, 8},
        {DeviceSetting::ringtone, 11, util::Status::failed, 8},
        {DeviceSetting::sendVolume, 6, util::Status::failed, 3},
        {DeviceSetting::receiveVolume, 5, util::Status::success, 5},
        {DeviceSetting::storePin, 0, util::Status::success, 0},
        {DeviceSetting::useSap, 7, util::Status::success, 1},
        {DeviceSetting::undefined, 1, util::Status::failed, 0},
        {static_cast<DeviceSetting>(7), 1, util::Status::failed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.setting));
        EXPECT_EQ(setSetting(kPhoneA, c.setting, c.value), c.status);
        EXPECT_EQ(getSetting(kPhoneA, c.setting), c.readBack);
    }
    // A ring tone the settings record cannot hold keeps its default there.
    auto [addr, settings, status] = ask<AdapterI::SettingsResult>(
        [&](auto done) { m_proxy.getDeviceSettings(kPhoneA.toString(), done); });
    EXPECT_EQ(status, util::Status::success);
    // Read alone, the ring tone is 8, as stored above; the settings record gives 1 for the same
    // phone.
    EXPECT_EQ(settings.getRingtone(), 1);
    EXPECT_EQ(settings.getReceiveVolume(), 5);
    EXPECT_TRUE(settings.getUseSap());

    auto [echo, defaults, missing] =
        ask<AdapterI::SettingsResult>([&](auto done) { m_proxy.getDeviceSettings("0:11:22:33:44:f", done); });
    // For a device it does not know, this call returns the address text as it was sent, with
    // default settings. The query for a single setting below returns the address in its full form
    // instead.
    EXPECT_EQ(echo, "0:11:22:33:44:f");
    EXPECT_EQ(missing, util::Status::deviceNotFound);
    EXPECT_EQ(defaults.toString(), bt::BtDeviceSettings().toString());
    auto [normalised, setting, value, notFound] = ask<AdapterI::SettingResult>(
        [&](auto done) { m_proxy.getDeviceSetting("0:11:22:33:44:f", DeviceSetting::sendVolume, done); });
    EXPECT_EQ(normalised, kStranger.toString());
    EXPECT_EQ(value, 3);
    EXPECT_EQ(notFound, util::Status::deviceNotFound);
}

TEST_F(PhoneAdapterServiceTest, AFailedChangeIsNeverAnsweredWithTheFlushSuccess) {
    pair(kPhoneA);
    // An earlier change still waits to be written.
    ASSERT_EQ(m_service.database().setDeviceName(kPhoneA, "Renamed"), BT_STATUS_SUCCESS);
    ASSERT_TRUE(m_service.database().hasUnsavedChanges());
    // Ring tone 0 is refused, but the request still writes out the waiting name change. The
    // success of that write must not replace the refusal in the answer.
    EXPECT_EQ(setSetting(kPhoneA, DeviceSetting::ringtone, 0), util::Status::failed);
    EXPECT_FALSE(m_service.database().hasUnsavedChanges());
    EXPECT_EQ(setSetting(kPhoneA, DeviceSetting::ringtone, 4), util::Status::success);
}

// An unpairing whose write fails is answered as failed: the pairing is still in the file.
TEST_F(PhoneAdapterServiceTest, UnpairingWhoseWriteFailsIsAnsweredFailed) {
    pair(kPhoneA);
    pair(kPhoneB);
    // Both pairings have to be in the file first, otherwise the comparison below would prove
    // nothing.
    ASSERT_EQ(m_service.database().flush(), BT_STATUS_SUCCESS);
    const std::string file = m_service.database().fullPath();
    const std::string before = testkit::readFile(file);
    {
        // Writing this file fails as long as the object lives; the block ends it before the file
        // is read and the next phone is unpaired.
        testkit::StepFailure failing({{"write", file}});
        EXPECT_EQ(ask<BtStatus>([&](auto done) { m_proxy.unpairDevice(kPhoneA, done); }), BT_STATUS_FAILED);
    }
    EXPECT_EQ(testkit::readFile(file), before);
    EXPECT_EQ(ask<BtStatus>([&](auto done) { m_proxy.unpairDevice(kPhoneB, done); }), BT_STATUS_SUCCESS);
    // Phone A had already left the database in memory, so this write carries its removal along
    // with that of phone B.
    EXPECT_EQ(testkit::readFile(file).size(), 6u);
}

// A reset of the phones' settings is answered by its write: settings that did not reach the file
// come back at the next start, and the answer says so.
TEST_F(PhoneAdapterServiceTest, ASettingsResetIsAnsweredByItsWrite) {
    pair(kPhoneA);
    ASSERT_EQ(setSetting(kPhoneA, DeviceSetting::ringtone, 8), util::Status::success);
    ASSERT_EQ(setSetting(kPhoneA, DeviceSetting::receiveVolume, 5), util::Status::success);
    const std::string file = m_service.database().fullPath();
    const std::string chosen = testkit::readFile(file);
    const auto reset = [&] { return ask<bool>([&](auto done) { m_proxy.resetDevicesSettings(done); }); };
    // The new content is written to this file beside the real one and then renamed over it, which
    // is why a failure before the rename leaves the old content whole.
    const std::string temp = file + TARN_FILE_TEMP_MARK;
    // The three points at which the write can fail: writing, syncing the temporary file, renaming.
    // Each entry makes its failure only when called, so that just one is active at a time. The
    // pointer to void holds either type and still destroys it properly.
    const std::function<std::shared_ptr<void>()> failures[] = {
        [&] {
            return std::make_shared<testkit::StepFailure>(testkit::StepFailure::Steps{{"write", file}});
        },
        [&] { return std::make_shared<testkit::SyncFailure>(temp, EIO); },
        [&] {
            return std::make_shared<testkit::StepFailure>(testkit::StepFailure::Steps{{"rename", file}});
        },
    };
    for (const auto& failing : failures) {
        // The index of the entry, taken from its address. This works only because the loop
        // variable is a reference into the array.
        SCOPED_TRACE(&failing - failures);
        {
            // Lives for this block only, so the failure is over before the file is read.
            const auto failure = failing();
            EXPECT_FALSE(reset());
        }
        // After each failure the file still holds ring tone 8 and receive volume 5, byte for byte.
        EXPECT_EQ(testkit::readFile(file), chosen);
    }
    EXPECT_TRUE(reset());
    EXPECT_NE(testkit::readFile(file), chosen);
    // Ring tone 1 and receive volume 3 are the defaults.
    EXPECT_EQ(getSetting(kPhoneA, DeviceSetting::ringtone), 1);
    EXPECT_EQ(getSetting(kPhoneA, DeviceSetting::receiveVolume), 3);

    // A closed database holds none of the file's phones: nothing of the file is reset.
    DDB_Close();
    const std::string stored = testkit::readFile(file);
    // With no phones in memory, a reset that wrote all the same would empty the file, so it has to
    // fail and leave the content alone.
    EXPECT_FALSE(reset());
    EXPECT_EQ(testkit::readFile(file), stored);
}

// A SIM id belongs to at most one phone. The steps build on each other, and after each one the
// holder of "8949001" is looked up again, so a refused step must leave the holder as it was.
TEST_F(PhoneAdapterServiceTest, SimIdLinks) {
    pair(kPhoneA);
    pair(kPhoneB);
    const std::string a = kPhoneA.toString();
    const std::string b = kPhoneB.toString();
    const std::string zero = bt::BtAddress::null.toString();
    struct Step {
        std::string address;
        std::string simId;
        util::Status status;
        std::string owner;  // of "8949001" afterwards
    };
    // The null address takes away rather than links: with a SIM id it frees the phone that holds
    // it and fails if there is none, and with an empty SIM id it clears every paired phone.
    const Step steps[] = {
        {a, "8949001", util::Status::success, a},
        {b, "8949001", util::Status::success, b},  // the SIM id moves
        {kStranger.toString(), "8949001", util::Status::failed, b},
        {zero, "8949999", util::Status::failed, b},  // nobody holds it
        {zero, "8949001", util::Status::success, zero},
        {a, "8949001", util::Status::success, a},
        {zero, "", util::Status::success, zero},  // every paired phone loses its SIM id
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.address + " " + s.simId);
        EXPECT_EQ(link(s.address, s.simId), s.status);
        EXPECT_EQ(linked("8949001").toString(), s.owner);
    }
    auto [addr, settings, status] =
        ask<AdapterI::SettingsResult>([&](auto done) { m_proxy.getDeviceSettings(a, done); });
    // Losing the SIM id also ends the phone's use as a contact source.
    EXPECT_EQ(settings.getSimId(), "");
    EXPECT_FALSE(settings.getUseAsContactSource());

    EXPECT_EQ(ask<AdapterI::BtStatus>([&](auto done) { m_proxy.unpairDevice(kPhoneA, done); }),
              BT_STATUS_SUCCESS);
    // The first call removed the phone, so the second finds nothing to unpair.
    EXPECT_EQ(ask<AdapterI::BtStatus>([&](auto done) { m_proxy.unpairDevice(kPhoneA, done); }),
              BT_STATUS_FAILED);
    EXPECT_EQ(ask<unsigned short>([&](auto done) { m_proxy.getPairedDevicesQuantity(done); }), 1u);
    EXPECT_EQ(ask<AdapterI::BtStatus>([&](auto done) { m_proxy.removeAllPairedDevices(done); }),
              BT_STATUS_SUCCESS);
    EXPECT_EQ(ask<unsigned short>([&](auto done) { m_proxy.getPairedDevicesQuantity(done); }), 0u);
    // Removing all phones succeeds with none left, unlike unpairing a single phone that is not
    // there.
    EXPECT_EQ(ask<AdapterI::BtStatus>([&](auto done) { m_proxy.removeAllPairedDevices(done); }),
              BT_STATUS_SUCCESS);
    // The same request succeeded as the last step above; with no paired phone to clear, it fails.
    EXPECT_EQ(link(zero, ""), util::Status::failed);
}

TEST_F(PhoneAdapterServiceTest, RadioPairingAndLinkQualityAnswers) {
    EXPECT_EQ(ask<AdapterI::BtStatus>([&](auto done) { m_proxy.switchDeviceRadio(false, done); }), 23u);
    EXPECT_EQ(ask<AdapterI::BtStatus>([&](auto done) { m_proxy.switchDeviceRadio(true, done); }), 0u);
    // Phone A has no connection yet, so both values are the largest that 16 bits hold and not a
    // reading.
    EXPECT_EQ(ask<AdapterI::RssiResult>([&](auto done) { m_proxy.getRssiAndLinkQuality(kPhoneA, done); }),
              (AdapterI::RssiResult{65535, 65535}));

    pair(kPhoneA, true);
    // Drops earlier calls, so that the PIN calls counted below come from this test's
    // confirmations.
    btkit::clearCalls();
    // Without an authentication type there is nothing to confirm: the call fails, and the PIN is
    // not passed to the kit even though accept is true.
    EXPECT_EQ(ask<AdapterI::BtStatus>([&](auto done) {
                  m_proxy.confirmPairing(kPhoneA, bt::AuthenticationType::NoAuthentication, true, "1234",
                                         done);
              }),
              BT_STATUS_FAILED);
    EXPECT_TRUE(btkit::calls("SEC_SetPin").empty());
    // A passkey longer than the kit's field is cut to it.
    ask<AdapterI::BtStatus>([&](auto done) {
        m_proxy.confirmPairing(kPhoneA, bt::AuthenticationType::PasskeyEntry, false, std::string(40, '7'),
                               done);
    });
    ASSERT_EQ(btkit::calls("SEC_SetPin").size(), 1u);
    // The first argument is the length: of the 40 digits, 16 reach the kit.
    EXPECT_EQ(btkit::calls("SEC_SetPin")[0].args[0], 16);

    EXPECT_EQ(ask<AdapterI::BtStatus>([&](auto done) {
                  m_proxy.setDeviceAccessibility(bt::AccessibilityMode::GeneralAccessible, done);
              }),
              BT_STATUS_SUCCESS);
    // The change was answered, so no work is left open. The test below shows the opposite state,
    // with the answer held back.
    EXPECT_FALSE(m_service.isBusy());
}

}  // namespace

namespace {

// An accessibility change whose answer the controller never gives, when the service goes.
TEST(PhoneAdapterServiceEnd, AWaitingAccessibilityChangeIsJoinedAndNoOtherHandlerRuns) {
    // This test works without the fixture because it has to destroy the service itself, while the
    // loop, acceptor and diagnostic proxy live on.
    btkit::reset();
    tarn::armi::IoService io;
    tarn::armi::AsioLocalSocketAcceptor acceptor{io, AdapterI::socketPath};
    DiagnosticProxy diagnostic{io, "Diagnostic"};
    auto service = std::make_unique<PhoneAdapterService>(acceptor, io, "/data/", diagnostic);
    ASSERT_TRUE(service->activate(bt::AccessibilityMode::NotAccesible, 0x340408));
    // Set after the activation, which therefore still gets its answers. From here on the kit
    // accepts the change but never reports its completion.
    btkit::setCompletion("ME_SetAccessibleModeNC", false);
    // Leaves just the change made below to be counted at the end.
    btkit::clearCalls();
    service->setDeviceAccessibility(bt::AccessibilityMode::GeneralAccessible,
                                    [](const AdapterI::BtStatus&, const ErrorCode&) {});
    // Makes sure that the change is really waiting; otherwise the destruction below would have
    // nothing to join.
    ASSERT_TRUE(service->isBusy());
    // A handler of another service that is already gone at this point of the shutdown.
    bool otherRan = false;
    // Waits in the same loop as the service's own work. If the destructor ran the loop to get its
    // answer, this handler would run as well.
    asio::post(io, [&otherRan] { otherRan = true; });
    // Has to return although the completion never comes; a destructor that waited for it without a
    // limit would hang here.
    service.reset();
    EXPECT_FALSE(otherRan);
    // The one call is the change itself: the destruction does not ask the kit a second time.
    EXPECT_EQ(btkit::calls("ME_SetAccessibleModeNC").size(), 1u);
    btkit::reset();
}

}  // namespace
