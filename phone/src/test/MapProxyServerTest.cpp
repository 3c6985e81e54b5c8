// The message client served over its socket, browsing, reading and pushing messages on the
// simulated phone and taking its event reports.
#include "phone/src/MapProxyServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bt/BtEvents.h"
#include "phone/src/BtAdapter.h"
#include "phone/src/test/TestPhone.h"
#include "proxies/MapServerProxy.h"
#include "simulator/btkit/BtKitControl.h"
#include "simulator/btkit/SimMap.h"
#include "simulator/btkit/SimPhone.h"
#include "tarn/armi/AsioLocalSocketAcceptor.h"
#include "testing/LoopThread.h"

namespace {

using namespace std::chrono_literals;
using tarn::armi::ErrorCode;
using MapI = MapServerInterface;

using phonetest::kPhone;

// Runs the whole chain in one process: simulated phone, adapter, server, socket and proxy, with
// this fixture as the proxy's listener. Calls go out through ask(), events come back into m_log,
// and both move as the tests run m_io.
class MapProxyServerTest : public ::testing::Test, public MapServerProxy::ServiceListener {
protected:
    // Builds the chain from the phone upwards: kit, adapter, server, then client. A failed step
    // skips the test body, but TearDown still runs.
    void SetUp() override {
        btkit::reset();
        btkit::PhoneDesc phone;
        phone.address = kPhone.toBdAddr();
        btkit::setPhone(phone);
        ASSERT_TRUE(m_adapter.activate(bt::AccessibilityMode::NotAccesible, 0x340408));
        ASSERT_TRUE(m_server.activate());
        ASSERT_TRUE(m_server.start());
        ASSERT_TRUE(m_proxy.open());
        m_proxy.addServiceListener(this);
    }
    void TearDown() override {
        m_server.stop();
        m_server.deactivate();
        m_adapter.deactivate();
        // The kit's state is global, so it is reset once its users are down and the next test does
        // not inherit it.
        btkit::reset();
    }
    void onServiceEvent(const util::Event& event) override {
        if (const auto* c = dynamic_cast<const bt::ConnectionEvent*>(&event)) {
            m_log.push_back(c->getEventId() == bt::ConnectionEvents::Connected ? "connected"
                                                                               : "disconnected");
            return;
        }
        const auto* m = dynamic_cast<const map::MapEvent*>(&event);
        // ASSERT leaves just this handler, which is enough to keep the null pointer from being
        // used below.
        ASSERT_NE(m, nullptr);
        const auto& p = m->getParcels();
        std::string line = m->getEventIdAsStr();
        switch (m->getEventId()) {
            case map::MapEvents::data: {
                // Reports go to m_report and other data to m_data. assign() replaces the old
                // content, so each string holds the latest chunk and not a running total.
                const auto& bytes = p.get<std::vector<uint8_t>>("data");
                line += " " + p.get<std::string>("name");
                (p.get<std::string>("name") == "event" ? m_report : m_data)
                    .assign(bytes.begin(), bytes.end());
                // The hook runs before the line reaches m_log, while m_report still holds this
                // very report.
                if (p.get<std::string>("name") == "event" && m_reportSeen) {
                    m_reportSeen(m_report);
                }
                break;
            }
            case map::MapEvents::complete:
            case map::MapEvents::aborted:
                // The operation is logged as its number, so the end of a message listing reads
                // "complete 8".
                line += " " + std::to_string(static_cast<int>(p.get<map::OperId>("oper")));
                break;
            case map::MapEvents::ClientParamsRx:
                // The parameters are kept whole for later checks, and the log line is just the
                // event name.
                m_params = p.get<map::ClientParamsRx>("clientParams");
                break;
            case map::MapEvents::MessageHandleRx:
                line += " " + p.get<std::string>("msgHandle");
                break;
            case map::MapEvents::MasInstanceInfoRx:
                line += " " + p.get<std::string>("instInfo");
                break;
            default:
                break;
        }
        m_log.push_back(line);
    }
    // Makes an asynchronous call look synchronous: `send` starts it with a completion, and the
    // loop runs until that fires. On a timeout the test is marked failed and a value-initialised R
    // is returned, so a `false` from a missing reply does not pass unnoticed.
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
    // Matches a whole entry, and returns at once if it is already in the log. Clear m_log before
    // waiting for a text that may have occurred earlier.
    bool seen(const std::string& entry) {
        return testkit::runUntil(
            m_io, [&] { return std::find(m_log.begin(), m_log.end(), entry) != m_log.end(); }, 10s);
    }
    std::string joined() const {
        std::string out;
        for (const auto& l : m_log) {
            out += l + "\n";
        }
        return out;
    }
    // The reply says just "pending"; the link is usable once "ready" arrives. The log is left
    // empty so that tests can compare it exactly. Callers need ASSERT_NO_FATAL_FAILURE, since an
    // ASSERT in here returns from this function alone.
    void connect() {
        EXPECT_EQ(ask<util::Status>([&](auto done) { m_proxy.createServiceLink(kPhone.toString(), done); }),
                  util::Status::pending);
        ASSERT_TRUE(seen("ready")) << joined();
        EXPECT_EQ(m_log, (std::vector<std::string>{"connected", "ready"}));
        m_log.clear();
    }
    // The outcome comes in the reply itself and adds nothing to m_log, unlike listings and
    // messages, which answer "pending" and finish through events.
    MapI::SetFolderResult setFolder(const std::string& folder) {
        return ask<MapI::SetFolderResult>([&](auto done) {
            m_proxy.setFolder(MapI::SetFolderArgs{folder, {map::SetFolderFlag::none}, false}, done);
        });
    }
    // With `first` true the chunk starts a new message; otherwise it is added to what the server
    // already holds.
    util::Status pushData(std::size_t size, bool first) {
        return ask<util::Status>([&](auto done) {
            m_proxy.pushMessageData(MapI::MessageDataArgs{std::vector<uint8_t>(size, 'm'), first}, done);
        });
    }

    // Declared first because the members below are built on it, and so destroyed after them.
    tarn::armi::IoService m_io;
    ph::BtAdapter m_adapter{m_io, "/data/"};
    tarn::armi::AsioLocalSocketAcceptor m_acceptor{m_io, MapI::phoneServiceSocketPath};
    MapProxyServer m_server{m_acceptor, m_io};
    MapServerProxy m_proxy{m_io, "MapServer", MapI::phoneServiceSocketPath};
    std::vector<std::string> m_log;
    std::string m_data;
    std::string m_report;
    map::ClientParamsRx m_params;
    // Optional hook for tests that need each report, as m_report keeps just the last one. Left
    // empty, it is not called.
    std::function<void(const std::string&)> m_reportSeen;
};

TEST_F(MapProxyServerTest, ConnectsToTheFirstInstanceAndBrowses) {
    using R = MapI::SetFolderResult;
    EXPECT_FALSE(ask<bool>([&](auto done) { m_proxy.isReady(done); }));
    // With no link the request is refused in the reply, which carries 255 in its event field and
    // still names the operation.
    EXPECT_EQ(setFolder("telecom"),
              (R{util::Status::noConnection, static_cast<map::EventId>(255), map::OperId::setFolder}));
    ASSERT_NO_FATAL_FAILURE(connect());
    EXPECT_TRUE(ask<bool>([&](auto done) { m_proxy.isReady(done); }));
    ASSERT_EQ(btkit::calls("MAP_MasInstanceSelected").size(), 1u);
    EXPECT_EQ(btkit::calls("MAP_MasInstanceSelected")[0].args[0], 0);

    const R done{util::Status::success, map::EventId::complete, map::OperId::setFolder};
    EXPECT_EQ(setFolder("telecom"), done);
    EXPECT_EQ(setFolder("msg"), done);
    // A refused step must not move the phone: the folder checked next is still "telecom/msg".
    EXPECT_EQ(setFolder("nowhere"), (R{util::Status::failed, map::EventId::aborted, map::OperId::setFolder}));
    EXPECT_EQ(btkit::mapFolder(), "telecom/msg");

    map::GetMsgListingParams params;
    params.folderName = "inbox";
    params.maxListCount = 10;
    params.filterReadStatus = static_cast<map::MapReadStatusFlags>(9);
    EXPECT_EQ(ask<util::Status>([&](auto done) { m_proxy.getMessagesListing(params, done); }),
              util::Status::pending);
    ASSERT_TRUE(seen("complete 8")) << joined();
    // Completion comes last, so once "complete 8" is seen m_params and m_data are already filled.
    EXPECT_EQ(m_log, (std::vector<std::string>{"ClientParamsRx", "data other", "complete 8"}));
    EXPECT_EQ(m_params.messageListingSize, 5);
    EXPECT_TRUE(m_params.newMessage);
    // The phone's longer time text is cut to the field.
    EXPECT_EQ(m_params.mseTimeLen, 21);
    // The 21 characters are 15 of date and time, 5 of zone offset and one of the surplus text. The
    // string is built with an explicit length, so it needs no terminator in the field.
    EXPECT_EQ(std::string(m_params.mseTime.data(), 21), "20261214T221400+0100-");
    // The ampersand in the subject must arrive escaped, as the listing is XML.
    EXPECT_NE(m_data.find("subject=\"Inbox message 0 &amp;"), std::string::npos);
    EXPECT_EQ(btkit::calls("MAP_GetMessagesListing").back().args[4], 255);

    m_log.clear();
    const MapI::GetMessageArgs get{"0000000000000013", false, map::CharsetFlags::utf8,
                                   map::FractionReqFlags::none};
    EXPECT_EQ(ask<util::Status>([&](auto done) { m_proxy.getMessage(get, done); }), util::Status::pending);
    ASSERT_TRUE(seen("complete 6")) << joined();
    EXPECT_NE(m_data.find("BEGIN:MSG\r\nInbox message 3"), std::string::npos);

    m_log.clear();
    EXPECT_EQ(ask<util::Status>([&](auto done) { m_proxy.getMasInstanceInfo(0, done); }),
              util::Status::pending);
    ASSERT_TRUE(seen("complete 16")) << joined();
    EXPECT_EQ(m_log.front(), "MasInstanceInfoRx SMS/MMS");

    btkit::mapPhoneDisconnects();
    ASSERT_TRUE(seen("disconnected"));
    // Asked after "disconnected" has been seen, so this checks that readiness ends with the link.
    EXPECT_FALSE(ask<bool>([&](auto done) { m_proxy.isReady(done); }));
}

// The phone's link goes while an operation waits for its next page: it is reported aborted once,
// whether the kit reported it or the link was simply lost, before the disconnection.
TEST_F(MapProxyServerTest, ALostLinkReportsTheRunningOperationAbortedOnce) {
    // Small pages keep the listing from finishing in one go, so it pauses at "continue" with the
    // operation still open.
    btkit::setMapPageSize(50);
    // Both passes use the same server and proxy, so the second also shows that a new link can be
    // made after a loss.
    for (bool kitReports : {false, true}) {
        SCOPED_TRACE(kitReports ? "reported by the kit" : "link lost");
        ASSERT_NO_FATAL_FAILURE(connect());
        ASSERT_EQ(std::get<0>(setFolder("telecom")), util::Status::success);
        ASSERT_EQ(std::get<0>(setFolder("msg")), util::Status::success);
        map::GetMsgListingParams params;
        params.folderName = "inbox";
        params.maxListCount = 10;
        EXPECT_EQ(ask<util::Status>([&](auto done) { m_proxy.getMessagesListing(params, done); }),
                  util::Status::pending);
        ASSERT_TRUE(seen("continue")) << joined();
        btkit::mapPhoneDisconnects(kitReports);
        ASSERT_TRUE(seen("disconnected")) << joined();
        // Counts by prefix, so an abort reported for a different operation would also break the
        // expected one.
        EXPECT_EQ(std::count_if(m_log.begin(), m_log.end(),
                                [](const std::string& l) { return l.rfind("aborted", 0) == 0; }),
                  1)
            << joined();
        // If "aborted 8" were missing, find() would give end(), which is not before
        // "disconnected", so the check fails then too.
        EXPECT_LT(std::find(m_log.begin(), m_log.end(), "aborted 8"),
                  std::find(m_log.begin(), m_log.end(), "disconnected"))
            << joined();
        // connect() compares the log exactly, so leftovers from this pass would fail the next one.
        m_log.clear();
    }
}

// Two reports back to back, the second whole before the event loop runs: each arrives alone.
TEST_F(MapProxyServerTest, BackToBackReportsAreNotGlued) {
    ASSERT_NO_FATAL_FAILURE(connect());
    EXPECT_EQ(ask<util::Status>([&](auto done) { m_proxy.registerNotification(true, done); }),
              util::Status::pending);
    ASSERT_TRUE(seen("complete 12"));
    m_log.clear();
    std::vector<std::string> reports;
    // Collects each report as it arrives, since the second overwrites m_report.
    m_reportSeen = [&](const std::string& r) { reports.push_back(r); };
    // While pumped, the kit holds its events until pump() is called. Draining it here hands over
    // both reports before m_io gets to run.
    btkit::setPumped(true);
    // In pieces of 300, the first report takes two (300 and 100) and the second exactly one.
    btkit::mapPhoneSendsReport(std::vector<uint8_t>(400, 'a'), 300);
    btkit::mapPhoneSendsReport(std::vector<uint8_t>(300, 'b'), 300);
    while (btkit::pump() > 0) {
    }
    btkit::setPumped(false);
    ASSERT_TRUE(testkit::runUntil(
        m_io, [&] { return reports.size() == 2; }, 10s))
        << joined();
    EXPECT_EQ(reports, (std::vector<std::string>{std::string(400, 'a'), std::string(300, 'b')}));
}

TEST_F(MapProxyServerTest, PushBufferHoldsFortyThousandBytes) {
    // One byte over the limit is refused even as a first chunk.
    EXPECT_EQ(pushData(40001, true), util::Status::noResources);
    EXPECT_EQ(pushData(30000, true), util::Status::success);
    EXPECT_EQ(pushData(30000, false), util::Status::noResources);  // the first chunk is lost too
    // This continues a message yet fits exactly, because the refusal before it emptied the buffer.
    // Had the 30000 bytes stayed, the total would be 70000.
    EXPECT_EQ(pushData(40000, false), util::Status::success);

    // The data was pushed before any link existed and must survive connecting, as pushMessage()
    // sends what is held.
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_EQ(std::get<0>(setFolder("telecom")), util::Status::success);
    ASSERT_EQ(std::get<0>(setFolder("msg")), util::Status::success);
    map::PushMsgParams push;
    push.name = "outbox";
    push.charset = map::CharsetFlags::utf8;
    push.messageLen = 40000;
    EXPECT_EQ(ask<util::Status>([&](auto done) { m_proxy.pushMessage(push, done); }), util::Status::pending);
    ASSERT_TRUE(seen("complete 11")) << joined();
    const auto stored = btkit::mapMessages().back();
    EXPECT_EQ(stored.folder, "outbox");
    EXPECT_EQ(stored.body, std::string(40000, 'm'));
    // The phone's handle for the new message is reported ahead of the completion.
    EXPECT_EQ(m_log.front(), "MessageHandleRx " + stored.handle);
}

TEST_F(MapProxyServerTest, EventReportsArriveWholeAndAbortedOnesLeaveNothing) {
    ASSERT_NO_FATAL_FAILURE(connect());
    EXPECT_EQ(ask<util::Status>([&](auto done) { m_proxy.registerNotification(true, done); }),
              util::Status::pending);
    ASSERT_TRUE(seen("complete 12"));
    m_log.clear();
    btkit::mapPhoneReceives("+4917612345", "Hello car");
    ASSERT_TRUE(seen("data event"));
    EXPECT_NE(m_report.find("type=\"NewMessage\""), std::string::npos);
    // rfind() from position 0 matches at the very start, so stray bytes before the report would
    // show.
    EXPECT_EQ(m_report.rfind("<MAP-event-report", 0), 0u);

    // Too long for the buffer: the report is aborted, and its first part never joins the next.
    m_log.clear();
    // Two pieces of 600 make 1200 bytes. The server gives up on the report and signals it as an
    // abort of operation 13.
    btkit::mapPhoneSendsReport(std::vector<uint8_t>(1200, 'x'), 600);
    ASSERT_TRUE(seen("aborted 13")) << joined();
    EXPECT_EQ(std::count(m_log.begin(), m_log.end(), "data event"), 0);
    m_log.clear();
    // 999 bytes arrive as 500 and 499 and are delivered as one report. Comparing the whole string
    // shows that no 'x' from the aborted one is left in front.
    btkit::mapPhoneSendsReport(std::vector<uint8_t>(999, 'y'), 500);
    ASSERT_TRUE(seen("data event")) << joined();
    EXPECT_EQ(m_report, std::string(999, 'y'));
}

}  // namespace
