// The phonebook client served over its socket, pulling from the simulated phone's phonebooks.
#include "phone/src/PbapProxyServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bt/BtEvents.h"
#include "hf/pbap/PbapEvent.h"
#include "phone/src/BtAdapter.h"
#include "phone/src/test/TestPhone.h"
#include "proxies/PbapServerProxy.h"
#include "simulator/btkit/BtKitControl.h"
#include "simulator/btkit/SimPbap.h"
#include "simulator/btkit/SimPhone.h"
#include "tarn/armi/AsioLocalSocketAcceptor.h"
#include "testing/LoopThread.h"

namespace {

using namespace std::chrono_literals;
using tarn::armi::ErrorCode;
using PbapI = PbapServerInterface;
using pbap::VcardSelectorBit;

using phonetest::kPhone;

// The search steps on by one byte after each hit, so overlapping matches would count as well. The
// markers counted here cannot overlap themselves, so each hit is one card.
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++n;
    }
    return n;
}

// Server and proxy share m_io, so an answer or event arrives only while ask or seen runs that
// loop. The test is also the proxy's listener: what the server broadcasts is kept in m_log, m_data
// and m_params, and the tests compare these with the calls that the simulated kit recorded.
class PbapProxyServerTest : public ::testing::Test, public PbapServerProxy::ServiceListener {
protected:
    void SetUp() override {
        btkit::reset();
        btkit::PhoneDesc phone;
        phone.address = kPhone.toBdAddr();
        // The phone is set after the reset, which would otherwise clear it, and before the adapter
        // and the server come up on the kit.
        btkit::setPhone(phone);
        ASSERT_TRUE(m_adapter.activate(bt::AccessibilityMode::NotAccesible, 0x340408));
        ASSERT_TRUE(m_server.activate());
        ASSERT_TRUE(m_server.start());
        ASSERT_TRUE(m_proxy.open());
        m_proxy.addServiceListener(this);
    }
    // Goes down in the reverse order of SetUp: the server first, then the adapter it works on, and
    // the kit's state last.
    void TearDown() override {
        m_server.stop();
        m_server.deactivate();
        m_adapter.deactivate();
        btkit::reset();
    }
    // Reduces each event to one word in m_log, so a test can compare order and number with plain
    // strings. Connection events are told apart here, while phonebook events go in under their own
    // name.
    void onServiceEvent(const util::Event& event) override {
        if (const auto* c = dynamic_cast<const bt::ConnectionEvent*>(&event)) {
            m_log.push_back(c->getEventId() == bt::ConnectionEvents::Connected ? "connected"
                                                                               : "disconnected");
        } else if (const auto* p = dynamic_cast<const pbap::PbapEvent*>(&event)) {
            m_log.push_back(p->getEventIdAsStr());
            if (p->getEventId() == pbap::PbapEvents::data) {
                const auto& bytes = p->getParcels().get<std::vector<uint8_t>>("data");
                // Pages are joined without a separator, so a card split between two pages is whole
                // again in m_data. A test that makes a second pull has to clear m_data itself.
                m_data.append(bytes.begin(), bytes.end());
            } else if (p->getEventId() == pbap::PbapEvents::paramsRxFlags) {
                m_params = p->getParcels().get<pbap::ParamsRxFlags>("flags");
            } else if (p->getEventId() == pbap::PbapEvents::continueEv && m_autoContinue) {
                // Asks for the next page as soon as the last one is reported, which lets a pull
                // run to its end without help from the test. The status of this request is
                // ignored; a failure would show as a missing "complete".
                m_proxy.continueOper([](const util::Status&, const ErrorCode&) {});
            }
        }
    }
    // Makes a blocking call out of an asynchronous one: send starts the request with the callback
    // it is given, then the loop runs until that callback has stored a result. After 10 s without
    // an answer the expectation fails and a default R is returned, so the test goes on with its
    // next check.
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
    // Looks through the whole log, so an entry from an earlier operation counts too. Tests
    // therefore clear m_log before they wait for a second "complete" or "aborted".
    bool seen(const std::string& entry) {
        return testkit::runUntil(
            m_io, [&] { return std::find(m_log.begin(), m_log.end(), entry) != m_log.end(); }, 10s);
    }
    // The request is answered with pending at once, and the link itself is reported through
    // events. The asserts here only leave this function, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE. On success the log is left empty.
    void connect() {
        EXPECT_EQ(ask<util::Status>([&](auto done) { m_proxy.createServiceLink(kPhone.toString(), done); }),
                  util::Status::pending);
        ASSERT_TRUE(seen("phonebookReady"));
        // phonebookReady is the last of the three, so having waited for it is enough to compare
        // the full order.
        EXPECT_EQ(m_log, (std::vector<std::string>{"connected", "calllistReady", "phonebookReady"}));
        m_log.clear();
    }
    // Unlike the pulls, a folder change is not answered with pending: its result already holds the
    // final event and the operation, so no wait for an event is needed.
    PbapI::SetPhonebookResult setPhonebook(const std::string& folder, std::vector<pbap::SetPbFlag> flags,
                                           bool reset) {
        return ask<PbapI::SetPhonebookResult>([&](auto done) {
            m_proxy.setPhonebook(PbapI::SetPhonebookArgs{folder, flags, reset}, done);
        });
    }

    // Members are built in this order and destroyed in the reverse one. The loop comes first
    // because the others hold a reference to it, and the acceptor comes before the server that
    // uses it.
    tarn::armi::IoService m_io;
    ph::BtAdapter m_adapter{m_io, "/data/"};
    tarn::armi::AsioLocalSocketAcceptor m_acceptor{m_io, PbapI::phoneServiceSocketPath};
    PbapProxyServer m_server{m_acceptor, m_io};
    PbapServerProxy m_proxy{m_io, "PbapServer", PbapI::phoneServiceSocketPath};
    std::vector<std::string> m_log;
    std::string m_data;
    pbap::ParamsRxFlags m_params;
    // Set to false, it leaves a pull standing at its first "continue".
    bool m_autoContinue = true;
};

TEST_F(PbapProxyServerTest, ConnectionDescribesThePhone) {
    // Without a connection the call is still answered, with noConnection, version 0 and empty
    // lists.
    EXPECT_EQ(ask<PbapI::FeaturesResult>([&](auto done) { m_proxy.getProfileFeatures(done); }),
              (PbapI::FeaturesResult{util::Status::noConnection, 0, {}, {}}));
    EXPECT_FALSE(ask<bool>([&](auto done) { m_proxy.isPhonebookReady(done); }));
    ASSERT_NO_FATAL_FAILURE(connect());
    auto [status, version, books, features] =
        ask<PbapI::FeaturesResult>([&](auto done) { m_proxy.getProfileFeatures(done); });
    EXPECT_EQ(status, util::Status::success);
    EXPECT_EQ(version, 0x0102);
    EXPECT_EQ(books, (std::vector<pbap::Phonebook>{pbap::Phonebook::local, pbap::Phonebook::sim}));
    EXPECT_EQ(features.size(), 10u);
    EXPECT_TRUE(ask<bool>([&](auto done) { m_proxy.areCalllistsReady(done); }));

    btkit::pbapPhoneDisconnects();
    ASSERT_TRUE(seen("disconnected"));
    // Readiness belongs to the connection: the same question was answered with true before the
    // phone went.
    EXPECT_FALSE(ask<bool>([&](auto done) { m_proxy.areCalllistsReady(done); }));
}

// The phone's link goes while a pull waits for its next page: the pull is reported aborted once,
// whether the kit reported it or the link was simply lost, before the disconnection.
TEST_F(PbapProxyServerTest, ALostLinkReportsTheRunningPullAbortedOnce) {
    // With 20 bytes a page, none of the three pulls fits into one page. As m_autoContinue is off,
    // each then stops at "continue" and is still running when the link goes.
    btkit::setPbapPageSize(20);
    m_autoContinue = false;
    struct Case {
        const char* name;
        // Starts the pull and passes on its status alone, so the three requests with their
        // different parameters can share one loop.
        std::function<void(const std::function<void(util::Status)>&)> pull;
    };
    const std::vector<Case> pulls = {
        {"pullPhonebook",
         [&](const std::function<void(util::Status)>& done) {
             pbap::PullPbParams params;
             params.name = "telecom/pb.vcf";
             params.max = 65535;
             m_proxy.pullPhonebook(params, [done](const util::Status& s, const ErrorCode&) { done(s); });
         }},
        {"pullVcardListing",
         [&](const std::function<void(util::Status)>& done) {
             pbap::PullVcardListingParams listing;
             listing.folder = "telecom/pb";
             listing.max = 65535;
             m_proxy.pullVcardListing(listing, [done](const util::Status& s, const ErrorCode&) { done(s); });
         }},
        {"pullVcardEntry", [&](const std::function<void(util::Status)>& done) {
             const PbapI::VcardEntryArgs entry{"1.vcf", {}, pbap::VcardFormat::f30};
             m_proxy.pullVcardEntry(entry, [done](const util::Status& s, const ErrorCode&) { done(s); });
         }}};
    for (const auto& c : pulls) {
        // Three pulls with two kinds of loss make six runs. Each begins with a new connection,
        // because the run before it ended disconnected.
        for (bool kitReports : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (kitReports ? ", reported by the kit" : ", link lost"));
            ASSERT_NO_FATAL_FAILURE(connect());
            // The folder is entered one level at a time. The other two pulls give the path in
            // their parameters and stay at the root.
            for (const char* folder : {"telecom", "pb"}) {
                // An entry is named within the current folder.
                if (std::string(c.name) == "pullVcardEntry") {
                    ASSERT_EQ(std::get<0>(setPhonebook(folder, {}, false)), util::Status::success);
                }
            }
            // The callback of ask takes a status and an error code, that of the case only a
            // status, so the inner lambda adds an empty error code.
            EXPECT_EQ(ask<util::Status>([&](auto done) { c.pull([done](util::Status s) { done(s, {}); }); }),
                      util::Status::pending);
            // Only from here on is the pull known to be waiting for the client; a disconnection
            // before this point would test another state.
            ASSERT_TRUE(seen("continue"));
            btkit::pbapPhoneDisconnects(kitReports);
            ASSERT_TRUE(seen("disconnected"));
            EXPECT_EQ(std::count(m_log.begin(), m_log.end(), "aborted"), 1);
            const auto aborted = std::find(m_log.begin(), m_log.end(), "aborted");
            const auto disconnected = std::find(m_log.begin(), m_log.end(), "disconnected");
            // Both are positions in the same vector, so the smaller one was logged first. A
            // missing "aborted" would give the end position and fail here too.
            EXPECT_LT(aborted, disconnected);
            m_log.clear();
        }
    }
}

// The search value goes to the phone cut to 255 bytes, never inside a character.
TEST_F(PbapProxyServerTest, TheSearchValueIsCutAtACharacter) {
    ASSERT_NO_FATAL_FAILURE(connect());
    // Each row pairs a value with the byte count expected at the kit. 253 letters and a two-byte
    // character make 255 and fit. With 254 letters the sum is 256, and a cut at 255 would split
    // the character, so 254 are sent. The three-byte and four-byte characters likewise go out
    // whole or not at all.
    const std::vector<std::pair<std::string, long long>> cases = {
        {std::string(255, 'a'), 255},
        {std::string(300, 'a'), 255},
        {std::string(253, 'a') + "\xC3\xBC", 255},
        {std::string(254, 'a') + "\xC3\xBC", 254},
        {std::string(253, 'a') + "\xE2\x82\xAC", 253},
        {std::string(252, 'a') + "\xF0\x9F\x98\x80", 252},
    };
    for (const auto& [value, sent] : cases) {
        SCOPED_TRACE(value.size());
        pbap::PullVcardListingParams listing;
        listing.folder = "telecom/pb";
        listing.max = 1;
        listing.search_attr = static_cast<pbap::VcardSearchAttribute>(0);
        listing.search_val = value;
        // Removes the "complete" of the row before, which would end the wait below too early.
        m_log.clear();
        EXPECT_EQ(ask<util::Status>([&](auto done) { m_proxy.pullVcardListing(listing, done); }),
                  util::Status::pending);
        ASSERT_TRUE(seen("complete"));
        EXPECT_EQ(btkit::calls("PBAP_PullVcardListing").back().args[4], sent);
    }
}

TEST_F(PbapProxyServerTest, FolderChangesAnswerWhenThePhoneHasDone) {
    using R = PbapI::SetPhonebookResult;
    // The event id expected when no operation was run at all.
    const auto no = static_cast<pbap::EventId>(255);
    EXPECT_EQ(setPhonebook("telecom", {}, false),
              (R{util::Status::noConnection, no, pbap::OperId::setPhonebook}));
    ASSERT_NO_FATAL_FAILURE(connect());
    const auto done = R{util::Status::success, pbap::EventId::complete, pbap::OperId::setPhonebook};
    const auto refused = R{util::Status::failed, pbap::EventId::aborted, pbap::OperId::setPhonebook};
    EXPECT_EQ(setPhonebook("telecom", {}, false), done);
    // The name is relative to the current folder, "telecom", and the flag none acts like an empty
    // list of flags.
    EXPECT_EQ(setPhonebook("pb", {pbap::SetPbFlag::none}, false), done);
    EXPECT_EQ(btkit::pbapFolder(), "telecom/pb");
    EXPECT_EQ(setPhonebook("nowhere", {}, false), refused);
    // The refused change before left the folder at telecom/pb. With backup the phone first goes up
    // to telecom and then into ich, so one request reaches the sibling folder.
    EXPECT_EQ(setPhonebook("ich", {pbap::SetPbFlag::backup, pbap::SetPbFlag::dontCreate}, false), done);
    EXPECT_EQ(btkit::pbapFolder(), "telecom/ich");
    EXPECT_EQ(setPhonebook("", {}, true), done);
    EXPECT_EQ(btkit::pbapFolder(), "");
    // At the root there is no parent to go up to, so the phone refuses.
    EXPECT_EQ(setPhonebook("", {pbap::SetPbFlag::backup}, false), refused);
}

TEST_F(PbapProxyServerTest, WholePhonebookComesPageByPage) {
    btkit::setPbapPageSize(4000);
    ASSERT_NO_FATAL_FAILURE(connect());
    pbap::PullPbParams params;
    params.name = "telecom/pb.vcf";
    params.max = 65535;
    params.format = pbap::VcardFormat::f30;
    params.filter = {VcardSelectorBit::ver, VcardSelectorBit::tel, VcardSelectorBit::email,
                     VcardSelectorBit::prop};
    EXPECT_EQ(ask<util::Status>([&](auto done) { m_proxy.pullPhonebook(params, done); }),
              util::Status::pending);
    ASSERT_TRUE(seen("complete"));
    // The parameters come ahead of the first page, so a client knows the size before any card.
    EXPECT_EQ(m_log.front(), "paramsRxFlags");
    EXPECT_GT(count(m_data, "BEGIN:VCARD"), 0u);
    EXPECT_EQ(count(m_data, "BEGIN:VCARD"), 300u);
    EXPECT_EQ(count(m_data, "END:VCARD"), 299u);  // one card is not terminated
    // The name contains a soft line break of the quoted-printable encoding. Finding it unchanged
    // shows that the text is passed on as the phone sent it, neither decoded nor unfolded.
    EXPECT_NE(m_data.find("=C3=96zt=C3=BCrk;J=\r\n=C3=BCrgen"), std::string::npos);
    EXPECT_NE(m_data.find(std::string(700, 'L')), std::string::npos);
    EXPECT_GE(std::count(m_log.begin(), m_log.end(), "continue"), 5);
    EXPECT_EQ(m_params.pbkSize, 300);
    EXPECT_EQ(m_params.flags, (std::vector<pbap::ParamsRxFlag>{pbap::ParamsRxFlag::phonebookSize,
                                                               pbap::ParamsRxFlag::dbIdentifier}));
    EXPECT_EQ(m_params.newMissedCalls, 0);
    const auto call = btkit::calls("PBAP_PullPhonebook").back();
    // The filter is sent as a mask with one bit for each element: 0x1, 0x80 and 0x100 make 0x181,
    // and bit 39 adds 0x8000000000. The mask must be 64 bits wide to keep that last one.
    EXPECT_EQ(call.args[3], 0x0000008000000181LL);  // bits 0, 7, 8 and 39
}

TEST_F(PbapProxyServerTest, MissedCallsListingAndOneEntry) {
    ASSERT_NO_FATAL_FAILURE(connect());
    pbap::PullPbParams params;
    params.name = "telecom/mch.vcf";
    // With a maximum of 0 the phone reports the size and the new missed calls but sends no cards,
    // hence the empty m_data below.
    params.max = 0;
    EXPECT_EQ(ask<util::Status>([&](auto done) { m_proxy.pullPhonebook(params, done); }),
              util::Status::pending);
    ASSERT_TRUE(seen("complete"));
    EXPECT_EQ(m_params.newMissedCalls, 3);
    EXPECT_EQ(m_params.pbkSize, 20);
    EXPECT_TRUE(m_data.empty());

    m_log.clear();
    ASSERT_EQ(std::get<0>(setPhonebook("telecom", {}, false)), util::Status::success);
    pbap::PullVcardListingParams listing;
    // Relative to the folder "telecom" set just before, whereas other tests give the full path
    // from the root.
    listing.folder = "pb";
    listing.max = 5;
    listing.offset = 20;
    // Attribute 255 and order 7 are sent on purpose: the checks below expect them to reach the kit
    // as 0 and 2 instead of failing the request.
    listing.search_attr = static_cast<pbap::VcardSearchAttribute>(255);
    listing.order = static_cast<pbap::VcardSortOrder>(7);
    EXPECT_EQ(ask<util::Status>([&](auto done) { m_proxy.pullVcardListing(listing, done); }),
              util::Status::pending);
    ASSERT_TRUE(seen("complete"));
    EXPECT_EQ(count(m_data, "<card handle="), 5u);
    EXPECT_NE(m_data.find("handle=\"21.vcf\""), std::string::npos);
    const auto call = btkit::calls("PBAP_PullVcardListing").back();
    EXPECT_EQ(call.args[2], 2);  // phonetical
    EXPECT_EQ(call.args[3], 0);  // name

    m_log.clear();
    // The card is expected at position 0 below, so the listing must be gone first.
    m_data.clear();
    ASSERT_EQ(std::get<0>(setPhonebook("pb", {}, false)), util::Status::success);
    // Elements without a bit of the 64-bit mask are left out of it.
    const PbapI::VcardEntryArgs entry{
        "13.vcf", {VcardSelectorBit::fName, static_cast<VcardSelectorBit>(200)}, pbap::VcardFormat::f21};
    EXPECT_EQ(ask<util::Status>([&](auto done) { m_proxy.pullVcardEntry(entry, done); }),
              util::Status::pending);
    ASSERT_TRUE(seen("complete"));
    EXPECT_EQ(m_data.find("BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Unterminated"), 0u);
    // The name element alone gives 0x2. Element 200 has no place in 64 bits and is dropped without
    // failing the pull.
    EXPECT_EQ(btkit::calls("PBAP_PullVcardEntry").back().args, (std::vector<long long>{0, 0x2}));

    m_log.clear();
    const PbapI::VcardEntryArgs missing{"999.vcf", {}, pbap::VcardFormat::f30};
    // The request itself is accepted; that the entry does not exist is known only from the phone,
    // so it arrives as an event.
    EXPECT_EQ(ask<util::Status>([&](auto done) { m_proxy.pullVcardEntry(missing, done); }),
              util::Status::pending);
    ASSERT_TRUE(seen("aborted"));
}

}  // namespace
