// The phonebook router in one process: the stand-in kit with the simulated head unit as PBAP
// client, and the phone's and the modem's phonebook services played by fakes on their sockets.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bt/BtEvents.h"
#include "bt/BtTypes.h"
#include "debug/OSW_debugTest.h"
#include "hu/src/PbapRouter.h"
#include "hu/src/VcardText.h"
#include "hu/src/test/GatewayFakes.h"
#include "hu/src/test/KitLoop.h"
#include "hu/src/test/TestPeers.h"
#include "simulator/btkit/BtKitControl.h"
#include "simulator/btkit/HuClientPeer.h"
#include "testing/LoopThread.h"
#include "testing/TestRoot.h"
#include "util/RequestScope.h"
#include "util/TimeScale.h"
#include "util/event/SystemEvent.h"
#include "util/tarn_time.h"

namespace {

using hutest::kGatewayPhone;
using hutest::text;

using namespace std::chrono_literals;
using util::ConnectionMode;

std::string card(const std::string& fn, const std::string& extra = "") {
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:" + fn + "\r\nN:" + fn + ";;;\r\nTEL:+4930123\r\n" + extra +
           "END:VCARD\r\n";
}

std::string callCard(const std::string& fn, const std::string& kind, const std::string& when) {
    return card(fn, "X-IRMC-CALL-DATETIME;" + kind + ":" + when + "\r\n");
}

// About `size` bytes of distinct cards.
std::string phonebook(std::size_t size) {
    std::string out;
    for (int i = 0; out.size() < size; ++i) {
        out += card("Contact " + std::to_string(i),
                    "NOTE:" + std::string(100, static_cast<char>('a' + i % 26)) + "\r\n");
    }
    return out;
}

struct Listener : PbapRouter::Listener {
    void onPbapProxyConnected(util::Status s, const bt::BtAddress&) override { connected.push_back(s); }
    void onPbapProxyDisconnected(util::Status s, const bt::BtAddress&) override { disconnected.push_back(s); }
    std::vector<util::Status> connected, disconnected;
};

class PbapRouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        btkit::reset();
        btkit::setPumped(true);
    }
    void TearDown() override {
        if (HasFailure()) {
            log.print();
        }
        btkit::huPbapDisconnect();
        spin([] { return !btkit::huPbapConnected(); }, 2s);
        if (router) {
            router->deactivate();
        }
        router.reset();
        btkit::reset();
    }

    template <class Pred>
    bool spin(Pred pred, std::chrono::milliseconds timeout = 20s) {
        return hutest::spinKit(io, pred, timeout);
    }

    // The side's pull of p is held after its first chunk and the head unit leaves: the relay cuts it.
    void cutPullAfterFirstChunk(gwfake::PbapGateway& side, const btkit::HuPbapPull& p,
                                std::chrono::milliseconds abortWithin = 20s);
    // How the head unit's pull at the phone is cut: it leaves in the middle of it (and comes back
    // in a new session), or the phone sends more than the buffer takes (the pull ends there, the
    // session goes on).
    enum class Cut { headUnitLeaves, overrun };
    // The phone's pull of p is cut and the end it owes never comes; the head unit's next pull p
    // waits for it. Once the bound has passed, the phone's link is released to be set up again,
    // answered by the phone's usual rules with `rules` on top.
    void giveUpPhone(const btkit::HuPbapPull& p, const std::function<void()>& rules,
                     Cut cut = Cut::headUnitLeaves);
    static constexpr uint64_t kBound = static_cast<uint64_t>(util::RequestScope::kSettleBound.count());

    // The head unit's transport and the router go, and the listener forgets: a case of a table
    // ends so, the next links afresh.
    void unlink() {
        btkit::huPbapDisconnect();
        ASSERT_TRUE(spin([] { return !btkit::huPbapConnected(); }));
        router->deactivate();
        router.reset();
        listener = Listener();
    }
    void link(ConnectionMode mode) {
        router = std::make_unique<PbapRouter>(io, notifier);
        router->setListener(&listener);
        ASSERT_TRUE(router->activate(ConnectionMode::phoneAndNad));
        ASSERT_EQ(router->createServiceLink(mode, kGatewayPhone), 2u);
        ASSERT_TRUE(spin([&] { return router->areCalllistsReady() && router->isPhonebookReady(); }));
        btkit::huPbapConnect();
        ASSERT_TRUE(spin([] { return btkit::huPbapConnected(); }));
    }
    btkit::HuOutcome run(const std::function<bool()>& start) {
        EXPECT_TRUE(start());
        EXPECT_TRUE(spin([] { return !btkit::huPbapBusy(); }));
        return btkit::huPbapOutcome();
    }
    btkit::HuOutcome pull(uint8_t oper, const std::string& name, uint16_t max = 65535) {
        btkit::HuPbapPull p;
        p.name = name;
        p.maxListCount = max;
        return run([&] { return btkit::huPbapPull(oper, p); });
    }
    btkit::HuOutcome setPath(const std::string& name, uint8_t flags = 2, bool reset = false) {
        return run([&] { return btkit::huPbapSetPhonebook(name, flags, reset); });
    }

    oswtest::LogCapture log;
    util::ScopedTimeScale scale{0.05};
    testkit::LoopThread peers;
    gwfake::PbapGateway phone{peers, PbapServerInterface::phoneServiceSocketPath};
    gwfake::PbapGateway nad{peers, PbapServerInterface::nadServiceSocketPath};
    tarn::armi::IoService io;
    SystemEventNotifier notifier;
    Listener listener;
    std::unique_ptr<PbapRouter> router;
};

// vCard text -------------------------------------------------------------------------------------

TEST(VcardText, CardsNamesDatesAndHandles) {
    const std::string data = "junk" + card("A") + "between" + card("B") + "BEGIN:VCARD\r\nFN:C\r\nEND:VCARD";
    const auto cards = vcard::splitCards(data);
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(data.substr(cards[1].offset, cards[1].length), card("B"));

    struct NameCase {
        std::string card;
        bool listed;
        std::string name;
    };
    const std::vector<NameCase> names = {
        {"BEGIN:VCARD\r\nFN:Jane Roe\r\nEND:VCARD\r\n", true, "Jane Roe"},
        {"BEGIN:VCARD\r\nFN:\r\nN:Doe;John;;;\r\nEND:VCARD\r\n", true, "Doe;John;;;"},
        {"BEGIN:VCARD\r\nFN:\r\nN:\r\nTEL;TYPE=CELL:+49171\r\nEND:VCARD\r\n", true, "+49171"},
        {"BEGIN:VCARD\r\nFN;CHARSET=UTF-8:M\xc3\xbcller\r\nEND:VCARD\r\n", true, "M\xc3\xbcller"},
        {"BEGIN:VCARD\r\nVERSION:3.0\r\nEND:VCARD\r\n", false, ""},
        {"BEGIN:VCARD\r\nFN:" + std::string(200000, 'x'), false, ""},  // no line end: no name
    };
    for (const auto& c : names) {
        std::string name;
        EXPECT_EQ(vcard::listingName(c.card, name), c.listed) << c.card.substr(0, 40);
        if (c.listed) {
            EXPECT_EQ(name, c.name);
        }
    }

    EXPECT_EQ(vcard::callKey("X;TYPE=DIALED:20170215T143000\r\n"), 20170215143000u);
    EXPECT_EQ(vcard::callKey("RECEIVED:20170216T090000 MISSED:20180101T000000"), 20170216090000u);
    EXPECT_EQ(vcard::callKey("DIALED:2017021T143000 MISSED:20180101T000001"), 20180101000001u);
    EXPECT_EQ(vcard::callKey("no date"), 0u);

    const std::vector<std::pair<std::string, uint32_t>> handles = {
        {"telecom/ich/3.vcf", 3}, {"12.vcf", 12}, {"0.vcf", 0},           {"x.vcf", 0},
        {"1.2.vcf", 2},           {"[3.vcf", 0},  {"99999999999.vcf", 0}, {"3xvcf", 0}};
    for (const auto& [name, h] : handles) {
        EXPECT_EQ(vcard::entryHandle(name), h) << name;
    }
}

TEST(VcardText, LongAndUnterminatedCardsNeedNoDeepSearch) {
    const std::string big = "BEGIN:VCARD\r\nFN:" + std::string(3000000, 'y') + "\r\nEND:VCARD\r\n";
    std::string name;
    ASSERT_EQ(vcard::splitCards(big).size(), 1u);
    EXPECT_TRUE(vcard::listingName(big, name));
    EXPECT_EQ(name.size(), 3000000u);
    EXPECT_TRUE(vcard::splitCards("BEGIN:VCARD\r\n" + std::string(3000000, 'z')).empty());
}

TEST(VcardText, MergeOrderIsNewestFirstModemFirstOnTies) {
    const std::string modem = callCard("M1", "DIALED", "20170215T143000") + callCard("Mu", "X", "none") +
                              callCard("M2", "MISSED", "20170216T090000");
    const std::string phone = callCard("P1", "RECEIVED", "20170216T090000") + callCard("Pu", "X", "none");
    std::string merged;
    uint16_t count = 0;
    vcard::orderByCallDate(modem + phone, merged, count);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(merged, callCard("M2", "MISSED", "20170216T090000") +
                          callCard("P1", "RECEIVED", "20170216T090000") +
                          callCard("M1", "DIALED", "20170215T143000") + callCard("Mu", "X", "none") +
                          callCard("Pu", "X", "none"));
}

TEST(VcardText, ListingIsWellFormedForHostileNames) {
    const std::vector<std::string> hostile = {"Tom & Jerry", "<b>bold</b>", "\"quoted\"", "O'Neil",
                                              "x\"/><card handle=\"99.vcf\" name=\"injected"};
    std::string history;
    for (const auto& n : hostile) {
        history += card(n);
    }
    history += "BEGIN:VCARD\r\nVERSION:3.0\r\nEND:VCARD\r\n" + card("Last");
    std::string listing;
    std::vector<vcard::Span> entries;
    vcard::buildListing(history, listing, entries);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(listing.c_str())) << listing;
    std::vector<std::string> seen;
    for (auto c : doc.child("vCard-listing").children("card")) {
        seen.push_back(c.attribute("name").value());
        EXPECT_EQ(std::string(c.attribute("handle").value()), std::to_string(seen.size()) + ".vcf");
    }
    auto expected = hostile;
    expected.push_back("Last");
    EXPECT_EQ(seen, expected);
    ASSERT_EQ(entries.size(), expected.size());
    EXPECT_EQ(history.substr(entries.back().offset, entries.back().length), card("Last"));
}

// Relay ------------------------------------------------------------------------------------------

// Names from the phone with control characters or broken UTF-8 still give a well-formed listing.
TEST(VcardText, ListingNamesAreWellFormedXmlText) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"A\x01"
         "B\x1f"
         "C",
         "ABC"},
        {"Tab\tKept", "Tab Kept"},           // kept; a parser reads it as a blank
        {"M\xfcller", "M" + fffd + "ller"},  // Latin-1, not UTF-8
        {"Cut\xC3", "Cut" + fffd},           // sequence cut by the end
        {"\xC0\xAF"
         "x",
         fffd + fffd + "x"},  // overlong form
        {"\xED\xA0\x80"
         "s",
         fffd + fffd + fffd + "s"},                            // surrogate
        {"No\xEF\xBF\xBFnchar", "Nonchar"},                    // U+FFFF
        {"Smile \xF0\x9F\x98\x80", "Smile \xF0\x9F\x98\x80"},  // outside the BMP
        {"Stray\x80\xBF", "Stray" + fffd + fffd},
        {"Gr\xC3\xBC\xC3\x9F"
         "e",
         "Gr\xC3\xBC\xC3\x9F"
         "e"},
    };
    for (const auto& [name, shown] : cases) {
        SCOPED_TRACE(name);
        std::string listing;
        std::vector<vcard::Span> entries;
        vcard::buildListing(card(name), listing, entries);
        for (char c : listing) {
            const auto byte = static_cast<unsigned char>(c);
            EXPECT_FALSE(byte < 0x20 && c != '\t') << int(byte);
        }
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_string(listing.c_str())) << listing;
        EXPECT_EQ(std::string(doc.child("vCard-listing").child("card").attribute("name").value()), shown);
    }
}

TEST_F(PbapRouterTest, TwoMegabytePhonebookStreamsWhole) {
    const std::string book = phonebook(2 * 1024 * 1024);
    phone.setObject("telecom/pb.vcf", book);
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phoneAndNad));
    for (std::size_t chunk : {std::size_t(1000), std::size_t(30000), std::size_t(250000)}) {
        SCOPED_TRACE(chunk);
        phone.stream.setChunk(chunk);
        phone.fake.clearCalls();
        btkit::HuPbapPull p;
        p.name = "telecom/pb.vcf";
        ASSERT_TRUE(btkit::huPbapPull(PBAPOP_PULL_PHONEBOOK, p));
        const auto start = std::chrono::steady_clock::now();
        std::size_t continuesWhileStaged = 0;
        bool staged = false;
        ASSERT_TRUE(spin(
            [&] {
                // No continueOper reaches the side while bytes of its last chunk wait.
                if (router->stagedBytes() > 0) {
                    if (!staged) {
                        continuesWhileStaged = phone.fake.count("continueOper");
                        staged = true;
                    }
                    EXPECT_EQ(phone.fake.count("continueOper"), continuesWhileStaged);
                } else {
                    staged = false;
                }
                return !btkit::huPbapBusy();
            },
            120s));  // 2,100 round trips at the smallest chunk: minutes on a loaded machine
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const auto out = btkit::huPbapOutcome();
        EXPECT_FALSE(out.aborted);
        EXPECT_TRUE(text(out.received) == book);
        EXPECT_LE(router->peakStaged(), chunk);
        EXPECT_LE(router->peakBufferUse(), PbapRouter::kBufferSize);
        std::printf(
            "chunk %zu: %.2f MB/s, pull %.3f s, %zu gateway chunks, peak buffer %zu, peak staged %zu\n",
            chunk, book.size() / seconds / 1e6, seconds, phone.fake.count("continueOper") + 1,
            router->peakBufferUse(), router->peakStaged());
    }
    // Every phonebook pull replays the head unit's path to the phone first (root only here).
    const auto steps = phone.fake.calls("setPhonebook");
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(std::get<0>(steps[0].arg<PbapServerInterface::SetPhonebookArgs>()), "");
}

// The proxy holds one continueOper: a continue event of the side while the last one still
// awaits its reply sends none, and the pull goes on once that reply is in.
TEST_F(PbapRouterTest, AContinueWhileTheLastOneAwaitsItsReplySendsNone) {
    const std::string book = phonebook(20000);
    phone.setObject("telecom/pb.vcf", book);
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    phone.fake.clearRules("continueOper");
    phone.fake.on("continueOper").never().once();
    phone.fake.on("continueOper").answer([this](const testkit::FakeCall&) {
        asio::post(phone.loopIo(), [this] { phone.stream.next(); });
        return testkit::FakeReply::value(util::Status::success);
    });
    oswtest::LogCapture log;
    btkit::HuPbapPull p;
    p.name = "telecom/pb.vcf";
    ASSERT_TRUE(btkit::huPbapPull(PBAPOP_PULL_PHONEBOOK, p));
    ASSERT_TRUE(spin([&] { return phone.fake.count("continueOper") == 1; }));
    phone.fake.broadcast(pbap::PbapEvent(pbap::PbapEvents::continueEv));
    ASSERT_TRUE(spin([&] { return log.contains("continueOper in progress, ignore this operation"); }));
    EXPECT_EQ(phone.fake.count("continueOper"), 1u);
    ASSERT_TRUE(phone.fake.release("continueOper", testkit::FakeReply::value(util::Status::success)));
    asio::post(phone.loopIo(), [this] { phone.stream.next(); });
    ASSERT_TRUE(spin([] { return !btkit::huPbapBusy(); }));
    const auto out = btkit::huPbapOutcome();
    EXPECT_FALSE(out.aborted);
    EXPECT_TRUE(text(out.received) == book);
}

TEST_F(PbapRouterTest, PathReplayAndSideChoiceInPhoneAndModemMode) {
    phone.setObject("pb.vcf", card("Phone"));
    nad.setObject("SIM1/telecom/pb.vcf", card("Sim"));
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phoneAndNad));
    EXPECT_TRUE(setPath("", 2, true).done);
    EXPECT_TRUE(setPath("telecom").done);
    EXPECT_TRUE(setPath("ich").done);
    EXPECT_TRUE(setPath("", 1).done);  // backup: telecom
    phone.fake.clearCalls();
    auto out = pull(PBAPOP_PULL_PHONEBOOK, "pb.vcf");
    EXPECT_EQ(text(out.received), card("Phone"));
    const auto steps = phone.fake.calls("setPhonebook");
    ASSERT_EQ(steps.size(), 2u);
    using Args = PbapServerInterface::SetPhonebookArgs;
    EXPECT_EQ(steps[0].arg<Args>(), Args("", {pbap::SetPbFlag::dontCreate}, true));
    EXPECT_EQ(steps[1].arg<Args>(), Args("telecom", {pbap::SetPbFlag::dontCreate}, false));
    EXPECT_EQ(phone.fake.callNames().back(), "pullPhonebook");

    out = pull(PBAPOP_PULL_PHONEBOOK, "SIM1/telecom/pb.vcf");
    EXPECT_EQ(text(out.received), card("Sim"));
    EXPECT_EQ(nad.fake.count("pullPhonebook"), 5u);  // four for the merge
}

TEST_F(PbapRouterTest, MergedHistoriesAreServedWholeAndByEntry) {
    nad.setObject("telecom/ich.vcf", callCard("Modem", "DIALED", "20170215T143000"));
    phone.setObject("telecom/ich.vcf", callCard("Phone", "RECEIVED", "20170216T090000"));
    // A history larger than the buffer (each side's part fits it).
    for (auto* side : {&phone, &nad}) {
        std::string many;
        for (int i = 0; many.size() < 225000; ++i) {
            many += callCard((side == &phone ? "Caller " : "Modem caller ") + std::to_string(i), "MISSED",
                             "2017" + std::to_string(1000 + i % 200) + "T120000");
        }
        side->setObject("telecom/mch.vcf", many);
    }
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phoneAndNad));
    phone.fake.clearCalls();

    auto out = pull(PBAPOP_PULL_PHONEBOOK, "telecom/ich.vcf");
    EXPECT_EQ(text(out.received), callCard("Phone", "RECEIVED", "20170216T090000") +
                                      callCard("Modem", "DIALED", "20170215T143000"));
    out = pull(PBAPOP_PULL_PHONEBOOK, "telecom/ich.vcf", 0);
    EXPECT_EQ(btkit::huPbapParams().phonebookSize, 2);
    EXPECT_TRUE(setPath("telecom").done);
    EXPECT_TRUE(setPath("ich").done);
    out = pull(PBAPOP_PULL_VCARD_LISTING, "ich");
    pugi::xml_document listing;
    ASSERT_TRUE(listing.load_string(text(out.received).c_str()));
    EXPECT_STREQ(listing.child("vCard-listing").last_child().attribute("name").value(), "Modem");
    out = pull(PBAPOP_PULL_VCARD_ENTRY, "2.vcf");
    EXPECT_EQ(text(out.received), callCard("Modem", "DIALED", "20170215T143000"));
    out = pull(PBAPOP_PULL_VCARD_ENTRY, "3.vcf");
    EXPECT_TRUE(out.received.empty());
    EXPECT_EQ(phone.fake.count("setPhonebook"), 0u);

    out = pull(PBAPOP_PULL_PHONEBOOK, "telecom/mch.vcf");
    EXPECT_FALSE(out.aborted);
    EXPECT_GT(router->mergedList(PbapRouter::mch).size(), PbapRouter::kBufferSize);
    EXPECT_TRUE(text(out.received) == router->mergedList(PbapRouter::mch));

    out = pull(PBAPOP_PULL_PHONEBOOK, "telecom/cch.vcf");
    EXPECT_TRUE(out.aborted);
    EXPECT_EQ(out.code, PbapRouter::kServiceUnavailable);
}

TEST_F(PbapRouterTest, PrivacyPullsAreEmptyNeverThePreviousObject) {
    phone.setObject("telecom/pb.vcf", card("Secret"));
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    EXPECT_EQ(text(pull(PBAPOP_PULL_PHONEBOOK, "telecom/pb.vcf").received), card("Secret"));
    util::SystemEvent privacy(util::SystemEvents::privacyMode, nullptr);
    privacy.getParcels().add<bool>("mode") = true;
    notifier.emitEvent(privacy);
    const std::size_t pulls = phone.fake.count("pullPhonebook");
    auto out = pull(PBAPOP_PULL_PHONEBOOK, "telecom/pb.vcf");
    EXPECT_TRUE(out.done);
    EXPECT_FALSE(out.aborted);
    EXPECT_TRUE(out.received.empty());
    out = pull(PBAPOP_PULL_PHONEBOOK, "telecom/pb.vcf", 0);
    EXPECT_EQ(btkit::huPbapParams().phonebookSize, 0);
    EXPECT_EQ(phone.fake.count("pullPhonebook"), pulls);
}

bt::ConnectionEvent pbapLink(bt::ConnectionEvents::EventId id) {
    return hutest::profileLinkEvent(id, bt::BtProfile::PBAP);
}

TEST_F(PbapRouterTest, APullWhileThePhoneIsDownLinksItByTrigger) {
    phone.setObject("telecom/pb.vcf", card("Triggered"));
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    phone.fake.broadcast(pbapLink(bt::ConnectionEvents::Disconnected));
    ASSERT_TRUE(spin([&] { return !router->isConnected(); }));
    const auto out = pull(PBAPOP_PULL_PHONEBOOK, "telecom/pb.vcf");
    EXPECT_FALSE(out.aborted);
    EXPECT_EQ(text(out.received), card("Triggered"));
    EXPECT_EQ(phone.fake.count("createServiceLink"), 2u);
    EXPECT_TRUE(router->isPhonebookReady());

    // Without an address to link there is nothing to wait for.
    phone.fake.broadcast(pbapLink(bt::ConnectionEvents::Disconnected));
    ASSERT_TRUE(spin([&] { return !router->isConnected(); }));
    router->setDefaultSettings();
    const auto refused = pull(PBAPOP_PULL_PHONEBOOK, "telecom/pb.vcf");
    EXPECT_TRUE(refused.aborted);
    EXPECT_EQ(refused.code, PbapRouter::kServiceUnavailable);
}

// The phone's service goes away while the link a pull asked for is still unanswered: the pull ends
// with one Service Unavailable.
TEST_F(PbapRouterTest, APullWhoseLinkTheServiceNeverAnswersEndsOnce) {
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    phone.fake.broadcast(pbapLink(bt::ConnectionEvents::Disconnected));
    ASSERT_TRUE(spin([&] { return !router->isConnected(); }));
    phone.fake.clearRules("createServiceLink");
    phone.fake.on("createServiceLink").never();
    btkit::clearCalls();
    btkit::HuPbapPull p;
    p.name = "telecom/pb.vcf";
    ASSERT_TRUE(btkit::huPbapPull(PBAPOP_PULL_PHONEBOOK, p));
    ASSERT_TRUE(spin([&] { return phone.fake.count("createServiceLink") == 2; }));
    phone.fake.stop();
    ASSERT_TRUE(spin([] { return !btkit::huPbapBusy(); }));
    const auto out = btkit::huPbapOutcome();
    EXPECT_TRUE(out.aborted);
    EXPECT_EQ(out.code, PbapRouter::kServiceUnavailable);
    spin([] { return false; }, 100ms);
    EXPECT_EQ(btkit::calls("PBAP_ServerAbort").size(), 1u);
    EXPECT_FALSE(router->isConnected());
}

// How far the side got with its object when its link drops.
enum class Drop { beforeFirstChunk, duringFirstChunk, afterFirstChunk };

const char* dropName(Drop d) {
    return d == Drop::beforeFirstChunk   ? "before the first chunk"
           : d == Drop::duringFirstChunk ? "during the first chunk"
                                         : "after the first chunk";
}

// The side answers the pull pending and gets only as far as `drop` says; its continueOper is held.
void holdSide(gwfake::PbapGateway& side, const char* method, Drop drop) {
    side.fake.clearRules(method);
    side.fake.on(method).answer([&side, drop](const testkit::FakeCall&) {
        asio::post(side.loopIo(), [&side, drop] {
            if (drop == Drop::beforeFirstChunk) {
                return;
            }
            pbap::PbapEvent data(pbap::PbapEvents::data);
            data.getParcels().add<std::vector<uint8_t>>("data") = std::vector<uint8_t>(4000, 'x');
            side.fake.broadcast(data);
            if (drop == Drop::afterFirstChunk) {
                side.fake.broadcast(pbap::PbapEvent(pbap::PbapEvents::continueEv));
            }
        });
        return testkit::FakeReply::value(util::Status::pending);
    });
    side.fake.clearRules("continueOper");
    side.fake.on("continueOper").never();
}

void PbapRouterTest::cutPullAfterFirstChunk(gwfake::PbapGateway& side, const btkit::HuPbapPull& p,
                                            std::chrono::milliseconds abortWithin) {
    holdSide(side, "pullPhonebook", Drop::afterFirstChunk);
    ASSERT_TRUE(btkit::huPbapPull(PBAPOP_PULL_PHONEBOOK, p));
    ASSERT_TRUE(spin([&] { return side.fake.count("continueOper") == 1; }));
    btkit::huPbapDisconnect();
    ASSERT_TRUE(spin([&] { return side.fake.count("abortOper") == 1; }, abortWithin));
}

// The phone's link drops while the head unit pulls from it: the pull ends with one Service
// Unavailable, the side's own abort that follows sends nothing more, and the next pull (which
// links the phone again) is served whole.
TEST_F(PbapRouterTest, ThePhoneDroppingDuringAPullEndsItOnceAndTheNextWorks) {
    const std::string book = phonebook(20000);
    phone.setObject("telecom/pb.vcf", book);
    phone.setObject("telecom/pb", book);
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    struct Case {
        uint8_t oper;
        const char* method;
        const char* name;
    };
    const std::vector<Case> opers = {{PBAPOP_PULL_PHONEBOOK, "pullPhonebook", "telecom/pb.vcf"},
                                     {PBAPOP_PULL_VCARD_LISTING, "pullVcardListing", "telecom/pb"}};
    for (const auto& c : opers) {
        for (Drop drop : {Drop::beforeFirstChunk, Drop::duringFirstChunk, Drop::afterFirstChunk}) {
            SCOPED_TRACE(std::string(c.method) + ", " + dropName(drop));
            holdSide(phone, c.method, drop);
            btkit::HuPbapPull p;
            p.name = c.name;
            ASSERT_TRUE(btkit::huPbapPull(c.oper, p));
            ASSERT_TRUE(spin([&] { return phone.fake.count(c.method) >= 1; }));
            if (drop == Drop::afterFirstChunk) {
                ASSERT_TRUE(spin([&] { return phone.fake.count("continueOper") >= 1; }));
            }
            spin([] { return false; }, 20ms);
            btkit::clearCalls();
            phone.fake.broadcast(pbapLink(bt::ConnectionEvents::Disconnected));
            ASSERT_TRUE(spin([] { return !btkit::huPbapBusy(); }, 3s));
            const auto out = btkit::huPbapOutcome();
            EXPECT_TRUE(out.aborted);
            EXPECT_EQ(out.code, PbapRouter::kServiceUnavailable);
            phone.fake.broadcast(pbap::PbapEvent(pbap::PbapEvents::aborted));
            spin([] { return false; }, 50ms);
            EXPECT_EQ(btkit::calls("PBAP_ServerAbort").size(), 1u);

            phone.fake.release("continueOper", testkit::FakeReply::value(util::Status::success));
            phone.fake.clearCalls();
            phone.restoreRules();
            const auto next = pull(c.oper, c.name);
            EXPECT_FALSE(next.aborted) << int(next.code);
            EXPECT_TRUE(text(next.received) == book) << next.received.size();
            EXPECT_EQ(phone.fake.count("createServiceLink"), 1u);
        }
    }
}

void PbapRouterTest::giveUpPhone(const btkit::HuPbapPull& p, const std::function<void()>& rules, Cut cut) {
    phone.fake.clearCalls();
    if (cut == Cut::headUnitLeaves) {
        ASSERT_NO_FATAL_FAILURE(cutPullAfterFirstChunk(phone, p));
        phone.fake.release("continueOper", testkit::FakeReply::value(util::Status::success));
    } else {
        const std::string object = phone.objectFor(p.name);
        phone.setObject(p.name, std::string(2 * PbapRouter::kBufferSize + 2, 'o'));
        phone.stream.setChunk(2 * PbapRouter::kBufferSize + 1);  // more than it can stage
        ASSERT_TRUE(btkit::huPbapPull(PBAPOP_PULL_PHONEBOOK, p));
        ASSERT_TRUE(spin([] { return !btkit::huPbapBusy(); }));
        EXPECT_TRUE(btkit::huPbapOutcome().aborted);
        ASSERT_TRUE(spin([&] { return phone.fake.count("abortOper") == 1; }));
        phone.setObject(p.name, object);
        phone.stream.setChunk(4000);
    }
    phone.restoreRules();
    rules();
    if (!btkit::huPbapConnected()) {
        btkit::huPbapConnect();
    }
    ASSERT_TRUE(spin([] { return btkit::huPbapConnected(); }));
    btkit::clearCalls();
    phone.fake.clearCalls();
    log.clear();
    ASSERT_TRUE(btkit::huPbapPull(PBAPOP_PULL_PHONEBOOK, p));
    ASSERT_TRUE(spin([&] { return log.contains("waiting for the end of the cut operation"); }));
    tarn_time_advance_ms(kBound);
    ASSERT_TRUE(spin([&] { return phone.fake.count("disconnectServiceLink") == 1; }));
}

// The head unit's transport drops in the middle of a pull: the phone's pull is aborted, and the
// next pull after the head unit is back starts afresh.
TEST_F(PbapRouterTest, TheHeadUnitDroppingMidPullAbortsThePhonesPull) {
    const std::string book = phonebook(20000);
    phone.setObject("telecom/pb.vcf", book);
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    btkit::HuPbapPull p;
    p.name = "telecom/pb.vcf";
    ASSERT_NO_FATAL_FAILURE(cutPullAfterFirstChunk(phone, p, 1s));
    // What the side still sends of the cut pull reaches nobody.
    phone.fake.broadcast(pbap::PbapEvent(pbap::PbapEvents::continueEv));
    spin([] { return false; }, 50ms);
    EXPECT_EQ(phone.fake.count("continueOper"), 1u);
    EXPECT_EQ(phone.fake.count("abortOper"), 1u);

    phone.fake.release("continueOper", testkit::FakeReply::value(util::Status::success));
    phone.restoreRules();
    btkit::huPbapConnect();
    ASSERT_TRUE(spin([] { return btkit::huPbapConnected(); }));
    const auto out = pull(PBAPOP_PULL_PHONEBOOK, "telecom/pb.vcf");
    EXPECT_FALSE(out.aborted);
    EXPECT_TRUE(text(out.received) == book) << out.received.size();
}

// The head unit leaves while the phone still answers the path replay of its pull: the late answer
// starts no pull for nobody, and the head unit's next pull is served.
TEST_F(PbapRouterTest, TheHeadUnitLeavingDuringThePathReplayLeavesTheLateAnswerWithoutEffect) {
    const std::string book = phonebook(20000);
    phone.setObject("telecom/pb.vcf", book);
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phoneAndNad));
    phone.fake.clearRules("setPhonebook");
    phone.fake.on("setPhonebook").never();
    phone.fake.clearCalls();
    btkit::HuPbapPull p;
    p.name = "telecom/pb.vcf";
    ASSERT_TRUE(btkit::huPbapPull(PBAPOP_PULL_PHONEBOOK, p));
    ASSERT_TRUE(spin([&] { return phone.fake.count("setPhonebook") == 1; }));
    btkit::huPbapDisconnect();
    ASSERT_TRUE(spin([] { return !btkit::huPbapConnected(); }));
    spin([] { return false; }, 20ms);
    ASSERT_TRUE(phone.fake.release(
        "setPhonebook", testkit::FakeReply::value(PbapServerInterface::SetPhonebookResult{
                            util::Status::success, pbap::EventId::complete, pbap::OperId::setPhonebook})));
    spin([] { return false; }, 50ms);
    EXPECT_EQ(phone.fake.count("pullPhonebook"), 0u);

    phone.restoreRules();
    btkit::huPbapConnect();
    ASSERT_TRUE(spin([] { return btkit::huPbapConnected(); }));
    const auto out = pull(PBAPOP_PULL_PHONEBOOK, "telecom/pb.vcf");
    EXPECT_FALSE(out.aborted) << int(out.code);
    EXPECT_TRUE(text(out.received) == book) << out.received.size();
}

// The head unit leaves in the middle of a pull and is back with the next one before the phone's
// aborted of the cut pull: that aborted ends nothing of the next pull, which waits for it.
TEST_F(PbapRouterTest, ALateAbortedOfACutPullNeverEndsTheNextOne) {
    // The next pull waits for the aborted at most the bound: here it comes well before.
    util::ScopedTimeScale unscaled{1.0};
    const std::string book = phonebook(20000);
    phone.setObject("telecom/pb.vcf", book);
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    btkit::HuPbapPull p;
    p.name = "telecom/pb.vcf";
    ASSERT_NO_FATAL_FAILURE(cutPullAfterFirstChunk(phone, p));

    phone.fake.release("continueOper", testkit::FakeReply::value(util::Status::success));
    phone.restoreRules();
    // The next pull's first continue is held: the pull still runs when the late aborted comes.
    phone.fake.on("continueOper").never().once();
    btkit::huPbapConnect();
    ASSERT_TRUE(spin([] { return btkit::huPbapConnected(); }));
    btkit::clearCalls();
    ASSERT_TRUE(btkit::huPbapPull(PBAPOP_PULL_PHONEBOOK, p));
    spin([&] { return phone.fake.count("continueOper") == 2; }, 200ms);
    phone.fake.broadcast(pbap::PbapEvent(pbap::PbapEvents::aborted));
    ASSERT_TRUE(spin([&] { return phone.fake.count("continueOper") == 2; }));
    ASSERT_TRUE(phone.fake.release("continueOper", testkit::FakeReply::value(util::Status::success)));
    asio::post(phone.loopIo(), [this] { phone.stream.next(); });
    ASSERT_TRUE(spin([] { return !btkit::huPbapBusy(); }));
    const auto out = btkit::huPbapOutcome();
    EXPECT_FALSE(out.aborted) << int(out.code);
    EXPECT_TRUE(text(out.received) == book) << out.received.size();
    EXPECT_TRUE(btkit::calls("PBAP_ServerAbort").empty());
    EXPECT_EQ(phone.fake.count("pullPhonebook"), 2u);
    // The aborted settled the wait: the phone's link was not released for want of it.
    EXPECT_EQ(phone.fake.count("disconnectServiceLink"), 0u);
}

// The head unit leaves while the phone holds its path replay's answer and is back with the next
// pull, which waits for it: the late failed answer ends the cut pull, and nothing of the next one.
TEST_F(PbapRouterTest, ALateFailedAnswerOfACutPullEndsNothingOfTheNextOne) {
    util::ScopedTimeScale unscaled{1.0};
    const std::string book = phonebook(20000);
    phone.setObject("telecom/pb.vcf", book);
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phoneAndNad));
    phone.fake.on("setPhonebook").never().once();
    phone.fake.clearCalls();
    btkit::HuPbapPull p;
    p.name = "telecom/pb.vcf";
    ASSERT_TRUE(btkit::huPbapPull(PBAPOP_PULL_PHONEBOOK, p));
    ASSERT_TRUE(spin([&] { return phone.fake.count("setPhonebook") == 1; }));
    btkit::huPbapDisconnect();
    ASSERT_TRUE(spin([] { return !btkit::huPbapConnected(); }));
    btkit::huPbapConnect();
    ASSERT_TRUE(spin([] { return btkit::huPbapConnected(); }));
    btkit::clearCalls();
    ASSERT_TRUE(btkit::huPbapPull(PBAPOP_PULL_PHONEBOOK, p));
    spin([&] { return phone.fake.count("setPhonebook") > 1; }, 100ms);
    EXPECT_EQ(phone.fake.count("setPhonebook"), 1u);
    ASSERT_TRUE(phone.fake.release(
        "setPhonebook", testkit::FakeReply::value(PbapServerInterface::SetPhonebookResult{
                            util::Status::failed, pbap::EventId::complete, pbap::OperId::setPhonebook})));
    ASSERT_TRUE(spin([] { return !btkit::huPbapBusy(); }));
    const auto out = btkit::huPbapOutcome();
    EXPECT_FALSE(out.aborted) << int(out.code);
    EXPECT_TRUE(text(out.received) == book) << out.received.size();
    EXPECT_TRUE(btkit::calls("PBAP_ServerAbort").empty());
    EXPECT_EQ(phone.fake.count("disconnectServiceLink"), 0u);
}

// The phone's link drops while it answers the path replay: the head unit's pull ends once, the
// replay's late failure adds nothing.
TEST_F(PbapRouterTest, ThePhoneDroppingDuringThePathReplayEndsThePullOnce) {
    phone.setObject("telecom/pb.vcf", card("Phone"));
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phoneAndNad));
    phone.fake.clearRules("setPhonebook");
    phone.fake.on("setPhonebook").never();
    btkit::HuPbapPull p;
    p.name = "telecom/pb.vcf";
    ASSERT_TRUE(btkit::huPbapPull(PBAPOP_PULL_PHONEBOOK, p));
    ASSERT_TRUE(spin([&] { return phone.fake.count("setPhonebook") == 1; }));
    btkit::clearCalls();
    phone.fake.broadcast(pbapLink(bt::ConnectionEvents::Disconnected));
    ASSERT_TRUE(spin([] { return !btkit::huPbapBusy(); }));
    phone.fake.release("setPhonebook",
                       testkit::FakeReply::value(PbapServerInterface::SetPhonebookResult{
                           util::Status::failed, pbap::EventId::none, pbap::OperId::setPhonebook}));
    spin([] { return false; }, 50ms);
    const auto out = btkit::huPbapOutcome();
    EXPECT_TRUE(out.aborted);
    EXPECT_EQ(out.code, PbapRouter::kServiceUnavailable);
    EXPECT_EQ(btkit::calls("PBAP_ServerAbort").size(), 1u);
    EXPECT_EQ(btkit::calls("PBAP_ServerContinue").size(), 1u);
    EXPECT_EQ(phone.fake.count("pullPhonebook"), 4u);  // the merge's only
}

// A gateway service that goes away while the router waits for its answer (path replay, a merge
// pull) is a side that went down: marlend runs on, and the head unit's pull ends once.
TEST_F(PbapRouterTest, AGatewayServiceGoingAwayWithACallPendingIsThatSideGoingDown) {
    struct Case {
        const char* name;
        const char* method;
        bool merge;
    };
    for (const Case& c :
         {Case{"path replay", "setPhonebook", false}, Case{"merge pull", "pullPhonebook", true}}) {
        SCOPED_TRACE(c.name);
        // Services of their own on the sides' sockets: one of them goes away for good.
        testkit::LoopThread loop;
        gwfake::PbapGateway gone{loop, PbapServerInterface::phoneServiceSocketPath};
        gwfake::PbapGateway modem{loop, PbapServerInterface::nadServiceSocketPath};
        router = std::make_unique<PbapRouter>(io, notifier);
        router->setListener(&listener);
        ASSERT_TRUE(router->activate(ConnectionMode::phoneAndNad));
        if (c.merge) {
            gone.fake.clearRules(c.method);
            gone.fake.on(c.method).never();
        }
        ASSERT_EQ(router->createServiceLink(ConnectionMode::phoneAndNad, kGatewayPhone), 2u);
        if (!c.merge) {
            ASSERT_TRUE(spin([&] { return router->areCalllistsReady() && router->isPhonebookReady(); }));
            gone.fake.clearRules(c.method);
            gone.fake.on(c.method).never();
            btkit::huPbapConnect();
            ASSERT_TRUE(spin([] { return btkit::huPbapConnected(); }));
            btkit::HuPbapPull p;
            p.name = "telecom/pb.vcf";
            ASSERT_TRUE(btkit::huPbapPull(PBAPOP_PULL_PHONEBOOK, p));
        }
        ASSERT_TRUE(spin([&] { return gone.fake.count(c.method) >= 1; }));
        btkit::clearCalls();
        gone.fake.stop();
        if (!c.merge) {
            ASSERT_TRUE(spin([] { return !btkit::huPbapBusy(); }));
            EXPECT_TRUE(btkit::huPbapOutcome().aborted);
            EXPECT_EQ(btkit::calls("PBAP_ServerAbort").size(), 1u);
            btkit::huPbapDisconnect();
            ASSERT_TRUE(spin([] { return !btkit::huPbapConnected(); }));
        } else {
            // The modem's histories make the merge alone.
            EXPECT_TRUE(spin([&] { return router->areCalllistsReady(); }));
        }
        router->deactivate();
        router.reset();
        listener = Listener();
    }
}

// The head unit leaves in the middle of a pull and is back with the next one, but the phone's
// aborted of the cut pull does not come within the bound: the phone's link session ends there, its
// link is released and set up again, and the aborted that comes meanwhile ends nothing. The next
// pull is served whole on the new link, and the router's listener hears of none of it.
TEST_F(PbapRouterTest, AnAbortedThatComesAfterTheBoundNeverEndsTheNextPull) {
    util::ScopedTimeScale unscaled{1.0};
    const std::string book = phonebook(20000);
    phone.setObject("telecom/pb.vcf", book);
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    struct Case {
        const char* name;
        std::function<void()> rules;    // how the phone's service releases and links
        std::function<void()> lateEnd;  // the cut pull's aborted, and the link coming up again
    };
    const std::vector<Case> cases = {
        {"a service that answers at once", [this] { phone.fake.on("createServiceLink").never().once(); },
         [this] {
             phone.fake.broadcast(pbap::PbapEvent(pbap::PbapEvents::aborted));
             ASSERT_TRUE(spin([&] { return phone.fake.count("createServiceLink") == 1; }));
             phone.fake.release("createServiceLink", testkit::FakeReply::value(util::Status::success));
         }},
        {"a service that answers as the phone's does",
         [this] {
             for (const char* method : {"disconnectServiceLink", "createServiceLink"}) {
                 phone.fake.clearRules(method);
                 phone.fake.on(method).reply(util::Status::pending);
             }
         },
         [this] {
             // The link goes: the running pull's aborted, then the link's end; then it comes up.
             phone.fake.broadcast(pbap::PbapEvent(pbap::PbapEvents::aborted));
             phone.fake.broadcast(pbapLink(bt::ConnectionEvents::Disconnected));
             ASSERT_TRUE(spin([&] { return phone.fake.count("createServiceLink") == 1; }));
             phone.fake.broadcast(pbapLink(bt::ConnectionEvents::Connected));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        phone.restoreRules();
        phone.fake.clearCalls();
        btkit::HuPbapPull p;
        p.name = "telecom/pb.vcf";
        ASSERT_NO_FATAL_FAILURE(cutPullAfterFirstChunk(phone, p));
        phone.fake.release("continueOper", testkit::FakeReply::value(util::Status::success));
        phone.restoreRules();
        c.rules();
        // The next pull's first continue is held: it would still run when the late aborted comes.
        phone.fake.on("continueOper").never().once();
        btkit::huPbapConnect();
        ASSERT_TRUE(spin([] { return btkit::huPbapConnected(); }));
        btkit::clearCalls();
        phone.fake.clearCalls();
        ASSERT_TRUE(btkit::huPbapPull(PBAPOP_PULL_PHONEBOOK, p));
        tarn_time_advance_ms(static_cast<uint64_t>(util::RequestScope::kSettleBound.count()));
        ASSERT_TRUE(spin([&] {
            return phone.fake.count("disconnectServiceLink") == 1 || phone.fake.count("pullPhonebook") == 1;
        }));
        ASSERT_NO_FATAL_FAILURE(c.lateEnd());
        ASSERT_TRUE(spin([&] { return phone.fake.count("continueOper") == 1; }));
        ASSERT_TRUE(phone.fake.release("continueOper", testkit::FakeReply::value(util::Status::success)));
        asio::post(phone.loopIo(), [this] { phone.stream.next(); });
        ASSERT_TRUE(spin([] { return !btkit::huPbapBusy(); }));
        const auto out = btkit::huPbapOutcome();
        EXPECT_FALSE(out.aborted) << int(out.code);
        EXPECT_TRUE(text(out.received) == book) << out.received.size();
        EXPECT_TRUE(btkit::calls("PBAP_ServerAbort").empty());
        EXPECT_EQ(phone.fake.count("disconnectServiceLink"), 1u);
        EXPECT_EQ(phone.fake.count("createServiceLink"), 1u);
        EXPECT_EQ(listener.connected.size(), 1u);
        EXPECT_TRUE(listener.disconnected.empty());
        EXPECT_TRUE(router->isPhonebookReady());
    }
}

// The phone's link, released because the end of a cut pull did not come, is not set up again: the
// side's link is lost as if it had dropped, once, and marlend runs on. The head unit's pull that
// waited ends once, or is served whole once the phone is linked again.
TEST_F(PbapRouterTest, APhoneLinkNotSetUpAgainWithinTheBoundIsLost) {
    util::ScopedTimeScale unscaled{1.0};
    const auto bound = static_cast<uint64_t>(util::RequestScope::kSettleBound.count());
    const std::string book = phonebook(20000);
    struct Case {
        const char* name;
        std::function<void(gwfake::PbapGateway&)> rules;  // before the cut
        std::function<void(gwfake::PbapGateway&)> after;  // once the bound has passed
    };
    const std::vector<Case> cases = {
        {"the link does not come up",
         [](gwfake::PbapGateway& gw) { gw.fake.on("createServiceLink").reply(util::Status::failed).once(); },
         [](gwfake::PbapGateway&) {}},
        {"the service does not answer the release",
         [](gwfake::PbapGateway& gw) {
             gw.fake.clearRules("disconnectServiceLink");
             gw.fake.on("disconnectServiceLink").never();
         },
         [&](gwfake::PbapGateway& gw) {
             ASSERT_TRUE(spin([&] { return gw.fake.count("disconnectServiceLink") == 1; }));
             tarn_time_advance_ms(bound);
         }},
        {"the router is disconnected during the release",
         [](gwfake::PbapGateway& gw) {
             gw.fake.clearRules("disconnectServiceLink");
             gw.fake.on("disconnectServiceLink").never();
         },
         [&](gwfake::PbapGateway& gw) {
             ASSERT_TRUE(spin([&] { return gw.fake.count("disconnectServiceLink") == 1; }));
             EXPECT_EQ(router->disconnectServiceLink(), 2u);
             ASSERT_TRUE(
                 gw.fake.release("disconnectServiceLink", testkit::FakeReply::value(util::Status::success)));
         }},
        {"the service goes away during the release",
         [](gwfake::PbapGateway& gw) {
             gw.fake.clearRules("disconnectServiceLink");
             gw.fake.on("disconnectServiceLink").never();
         },
         [&](gwfake::PbapGateway& gw) {
             ASSERT_TRUE(spin([&] { return gw.fake.count("disconnectServiceLink") == 1; }));
             gw.fake.stop();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Services of their own on the sides' sockets: one of them may go away for good.
        testkit::LoopThread loop;
        gwfake::PbapGateway gw{loop, PbapServerInterface::phoneServiceSocketPath};
        gwfake::PbapGateway modem{loop, PbapServerInterface::nadServiceSocketPath};
        gw.setObject("telecom/pb.vcf", book);
        ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
        btkit::HuPbapPull p;
        p.name = "telecom/pb.vcf";
        ASSERT_NO_FATAL_FAILURE(cutPullAfterFirstChunk(gw, p));
        gw.fake.release("continueOper", testkit::FakeReply::value(util::Status::success));
        gw.restoreRules();
        c.rules(gw);
        btkit::huPbapConnect();
        ASSERT_TRUE(spin([] { return btkit::huPbapConnected(); }));
        btkit::clearCalls();
        ASSERT_TRUE(btkit::huPbapPull(PBAPOP_PULL_PHONEBOOK, p));
        tarn_time_advance_ms(bound);
        ASSERT_NO_FATAL_FAILURE(c.after(gw));
        ASSERT_TRUE(spin([&] { return listener.disconnected.size() == 1; }));
        ASSERT_TRUE(spin([] { return !btkit::huPbapBusy(); }));
        const auto out = btkit::huPbapOutcome();
        EXPECT_LE(btkit::calls("PBAP_ServerAbort").size(), 1u);
        EXPECT_TRUE(out.aborted || text(out.received) == book) << out.received.size();
        spin([] { return false; }, 50ms);
        EXPECT_EQ(listener.disconnected.size(), 1u);
        ASSERT_NO_FATAL_FAILURE(unlink());
    }
}

// The phone's aborted while its link is down arms a delayed release of that link; the router links
// the phone again at once: the delayed release leaves the new link alone.
TEST_F(PbapRouterTest, ADelayedReleaseArmedForALinkThatWentLeavesTheNextAlone) {
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    phone.fake.broadcast(pbapLink(bt::ConnectionEvents::Disconnected));
    ASSERT_TRUE(spin([&] { return !router->isConnected(); }));
    phone.fake.clearCalls();
    phone.fake.broadcast(pbap::PbapEvent(pbap::PbapEvents::aborted));
    ASSERT_TRUE(spin([&] { return log.contains("[ph] event[aborted]"); }));
    ASSERT_EQ(router->createServiceLink(ConnectionMode::phone, kGatewayPhone), 2u);
    ASSERT_TRUE(spin([&] { return router->isPhonebookReady(); }));
    // Well past the delay (200 ms, scaled).
    spin([] { return false; }, 100ms);
    EXPECT_EQ(phone.fake.count("disconnectServiceLink"), 0u);
    EXPECT_TRUE(router->isConnected());
    EXPECT_EQ(listener.disconnected.size(), 1u);
}

TEST_F(PbapRouterTest, ARearmedDisconnectTimerDisconnectsOnce) {
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    phone.fake.broadcast(pbapLink(bt::ConnectionEvents::Disconnected));
    ASSERT_TRUE(spin([&] { return !router->isConnected(); }));
    phone.fake.clearCalls();
    // Two aborts of the phone side while its link is down: the first arming is cancelled.
    phone.fake.broadcast(pbap::PbapEvent(pbap::PbapEvents::aborted));
    phone.fake.broadcast(pbap::PbapEvent(pbap::PbapEvents::aborted));
    ASSERT_TRUE(spin([&] { return phone.fake.count("disconnectServiceLink") >= 1; }));
    spin([] { return false; }, 300ms);
    EXPECT_EQ(phone.fake.count("disconnectServiceLink"), 1u);
}

// A side that streams a history without end is cut at the buffer's size and asked to abort; one
// that never ends its pull is left behind after the time-out; the merge finishes with the rest.
TEST_F(PbapRouterTest, AMergeIsBoundedInSizeAndTime) {
    router = std::make_unique<PbapRouter>(io, notifier);
    ASSERT_TRUE(router->activate(ConnectionMode::phoneAndNad));
    std::string endless;
    for (int i = 0; endless.size() < 1000000; ++i) {
        endless += callCard("Caller " + std::to_string(i), "DIALED", "20170215T143000");
    }
    phone.setObject("telecom/ich.vcf", endless);
    phone.setObject("telecom/och.vcf", callCard("Phone", "DIALED", "20170215T143000"));
    phone.fake.clearRules("abortOper");
    phone.fake.on("abortOper").answer([this](const testkit::FakeCall&) {
        asio::post(phone.loopIo(),
                   [this] { phone.fake.broadcast(pbap::PbapEvent(pbap::PbapEvents::aborted)); });
        return testkit::FakeReply::value(util::Status::success);
    });
    nad.fake.clearRules("pullPhonebook");
    nad.fake.on("pullPhonebook").reply(util::Status::pending);  // then nothing: the modem hangs
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(router->createServiceLink(ConnectionMode::phoneAndNad, kGatewayPhone), 2u);
    ASSERT_TRUE(spin([&] { return router->areCalllistsReady(); }, 10s));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, util::scaled(PbapRouter::kMergeTimeout));
    EXPECT_LE(router->mergedList(PbapRouter::ich).size(), PbapRouter::kBufferSize);
    EXPECT_GT(router->mergedList(PbapRouter::ich).size(), PbapRouter::kBufferSize - 1000);
    EXPECT_EQ(router->mergedList(PbapRouter::och), callCard("Phone", "DIALED", "20170215T143000"));
    EXPECT_EQ(phone.fake.count("abortOper"), 1u);
    EXPECT_EQ(phone.fake.count("pullPhonebook"), 4u);
    // The modem is not asked again in this merge.
    EXPECT_EQ(nad.fake.count("pullPhonebook"), 1u);
    EXPECT_EQ(nad.fake.count("abortOper"), 1u);
}

TEST_F(PbapRouterTest, ASideDroppingInTheMiddleOfAMergeLeavesTheRouterRunning) {
    router = std::make_unique<PbapRouter>(io, notifier);
    ASSERT_TRUE(router->activate(ConnectionMode::phoneAndNad));
    nad.fake.clearRules("pullPhonebook");
    nad.fake.on("pullPhonebook").reply(util::Status::pending);  // then nothing: the modem hangs
    phone.setObject("telecom/ich.vcf", callCard("Phone", "DIALED", "20170215T143000"));
    ASSERT_EQ(router->createServiceLink(ConnectionMode::phoneAndNad, kGatewayPhone), 2u);
    ASSERT_TRUE(
        spin([&] { return nad.fake.count("pullPhonebook") == 1 && phone.fake.count("pullPhonebook") == 1; }));
    bt::ConnectionEvent down(bt::ConnectionEvents::Disconnected);
    down.getParcels().add<bt::BtAddress>("btaddr") = bt::BtAddress();
    down.getParcels().add<unsigned long>("btstatus") = 0;
    down.getParcels().add<uint8_t>("errcode") = 0;
    down.getParcels().add<bt::BtProfile>("profile") = bt::BtProfile::PBAP;
    nad.fake.broadcast(down);
    // The phone's pulls finish the merge alone; a later result of the dropped side trips nothing.
    ASSERT_TRUE(spin([&] { return router->areCalllistsReady(); }));
    EXPECT_EQ(phone.fake.count("pullPhonebook"), 4u);
    EXPECT_EQ(nad.fake.count("pullPhonebook"), 1u);
    EXPECT_EQ(router->mergedList(PbapRouter::ich), callCard("Phone", "DIALED", "20170215T143000"));
    nad.fake.broadcast(pbap::PbapEvent(pbap::PbapEvents::complete));
    EXPECT_TRUE(router->reloadCalllists());
    ASSERT_TRUE(spin([&] { return router->areCalllistsReady(); }));
}

// A give-up's relink that the phone answers "pending" and then never reports is not waited for
// beyond the next bound: the phone's link is lost there, once, as if it had dropped, and the head
// unit's pull that waited for it is told (refused, or served once the pull has linked the phone).
TEST_F(PbapRouterTest, ARelinkThatStaysPendingIsLostAtTheNextBound) {
    util::ScopedTimeScale unscaled{1.0};
    const std::string book = phonebook(20000);
    phone.setObject("telecom/pb.vcf", book);
    for (bool trigger : {true, false}) {
        SCOPED_TRACE(trigger ? "the pull links the phone again" : "no link by trigger");
        phone.restoreRules();
        phone.fake.clearCalls();
        ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
        router->allowConnectionByTrigger(trigger);
        btkit::HuPbapPull p;
        p.name = "telecom/pb.vcf";
        ASSERT_NO_FATAL_FAILURE(giveUpPhone(
            p, [this] { phone.fake.on("createServiceLink").reply(util::Status::pending).once(); }));
        ASSERT_TRUE(spin([&] { return phone.fake.count("createServiceLink") == 1; }));
        spin([] { return false; }, 20ms);
        EXPECT_TRUE(router->isConnected());
        EXPECT_TRUE(btkit::huPbapBusy());
        tarn_time_advance_ms(kBound);
        ASSERT_TRUE(spin([&] { return listener.disconnected.size() == 1; }, 3s));
        ASSERT_TRUE(spin([] { return !btkit::huPbapBusy(); }, 3s));
        const auto out = btkit::huPbapOutcome();
        if (trigger) {
            EXPECT_FALSE(out.aborted) << int(out.code);
            EXPECT_TRUE(text(out.received) == book) << out.received.size();
            EXPECT_TRUE(router->isConnected());
        } else {
            EXPECT_TRUE(out.aborted);
            EXPECT_EQ(btkit::calls("PBAP_ServerAbort").size(), 1u);
            EXPECT_FALSE(router->isConnected());
        }
        tarn_time_advance_ms(kBound);
        spin([] { return false; }, 50ms);
        EXPECT_EQ(listener.disconnected.size(), 1u);
        ASSERT_NO_FATAL_FAILURE(unlink());
    }
}

// A give-up's release is answered only after the phone's link was lost at the bound and linked
// again: that answer belongs to a restart that has ended and takes nothing down. Should the phone's
// service go away instead, the release still on the wire is how the router learns it.
TEST_F(PbapRouterTest, ALateAnswerOfAGiveUpsReleaseLeavesTheNextLinkAlone) {
    util::ScopedTimeScale unscaled{1.0};
    const std::string book = phonebook(20000);
    phone.setObject("telecom/pb.vcf", book);
    const auto answered = [this](util::Status status) {
        return [this, status] {
            ASSERT_TRUE(phone.fake.release("disconnectServiceLink", testkit::FakeReply::value(status)));
        };
    };
    struct Case {
        const char* name;
        std::function<void()> late;
        bool linked;  // the link set up since stays
    };
    const std::vector<Case> cases = {
        {"answered done", answered(util::Status::success), true},
        {"answered failed", answered(util::Status::failed), true},
        {"the service goes away instead", [this] { phone.fake.stop(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        phone.restoreRules();
        phone.fake.clearCalls();
        ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
        btkit::HuPbapPull p;
        p.name = "telecom/pb.vcf";
        ASSERT_NO_FATAL_FAILURE(giveUpPhone(p, [this] {
            phone.fake.clearRules("disconnectServiceLink");
            phone.fake.on("disconnectServiceLink").never().once();
            phone.fake.on("disconnectServiceLink").reply(util::Status::success);
        }));
        tarn_time_advance_ms(kBound);
        ASSERT_TRUE(spin([&] { return listener.disconnected.size() == 1; }, 3s));
        // The waiting pull links the phone again and is served.
        ASSERT_TRUE(spin([] { return !btkit::huPbapBusy(); }, 3s));
        EXPECT_TRUE(text(btkit::huPbapOutcome().received) == book);
        ASSERT_TRUE(router->isPhonebookReady());
        ASSERT_NO_FATAL_FAILURE(c.late());
        ASSERT_TRUE(spin([&] { return listener.disconnected.size() == (c.linked ? 1u : 2u); }, 3s));
        spin([] { return false; }, 50ms);
        EXPECT_EQ(router->isConnected(), c.linked);
        EXPECT_EQ(router->isPhonebookReady(), c.linked);
        EXPECT_EQ(listener.disconnected.size(), c.linked ? 1u : 2u);
        if (c.linked) {
            // The router's own release still gets its answer.
            EXPECT_EQ(router->disconnectServiceLink(), 2u);
            ASSERT_TRUE(spin([&] { return listener.disconnected.size() == 2; }, 3s));
            EXPECT_FALSE(router->isConnected());
        }
        ASSERT_NO_FATAL_FAILURE(unlink());
    }
}

// The router is disconnected while a give-up's release waits for the phone's link event: the
// phone ends its link once for each release, and the router's listener hears of it once.
TEST_F(PbapRouterTest, TheLinksEndToldTwiceIsHeardOnce) {
    util::ScopedTimeScale unscaled{1.0};
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    btkit::HuPbapPull p;
    p.name = "telecom/pb.vcf";
    ASSERT_NO_FATAL_FAILURE(giveUpPhone(p, [this] {
        phone.fake.clearRules("disconnectServiceLink");
        phone.fake.on("disconnectServiceLink").reply(util::Status::pending);
    }));
    spin([] { return false; }, 20ms);
    // As the connection manager disconnects: no link by trigger.
    router->allowConnectionByTrigger(false);
    EXPECT_EQ(router->disconnectServiceLink(), 2u);
    spin([] { return false; }, 20ms);
    phone.fake.broadcast(pbapLink(bt::ConnectionEvents::Disconnected));
    phone.fake.broadcast(pbapLink(bt::ConnectionEvents::Disconnected));
    ASSERT_TRUE(spin([&] { return listener.disconnected.size() == 1; }, 3s));
    ASSERT_TRUE(spin([] { return !btkit::huPbapBusy(); }, 3s));
    spin([] { return false; }, 50ms);
    EXPECT_EQ(listener.disconnected.size(), 1u);
    EXPECT_FALSE(router->isConnected());
    EXPECT_EQ(phone.fake.count("createServiceLink"), 0u);
}

// A give-up's set-up is still unanswered when the phone's link is lost at the bound, and the router
// is asked to link the phone again: nothing throws, no second set-up goes out while the first is on
// the wire, and its answer serves the new link, or fails it when it was for another phone or does
// not come within the bound.
TEST_F(PbapRouterTest, ALinkAskedWhileAGiveUpsSetUpIsUnansweredTakesItsAnswer) {
    util::ScopedTimeScale unscaled{1.0};
    const bt::BtAddress otherPhone("00:11:22:33:44:66");
    struct Case {
        const char* name;
        bt::BtAddress address;
        std::optional<util::Status> answer;  // none: never answered
        util::Status result;
        bool dropsMeanwhile = false;  // the phone's link drops before the answer
    };
    const std::vector<Case> cases = {
        {"answered up", kGatewayPhone, util::Status::success, util::Status::success},
        {"answered failed", kGatewayPhone, util::Status::failed, util::Status::failed},
        {"for another phone", otherPhone, util::Status::success, util::Status::failed},
        {"never answered", kGatewayPhone, std::nullopt, util::Status::failed},
        {"the phone's link drops meanwhile", kGatewayPhone, std::nullopt, util::Status::failed, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        phone.restoreRules();
        phone.fake.clearCalls();
        ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
        router->allowConnectionByTrigger(false);
        btkit::HuPbapPull p;
        p.name = "telecom/pb.vcf";
        ASSERT_NO_FATAL_FAILURE(
            giveUpPhone(p, [this] { phone.fake.on("createServiceLink").never().once(); }));
        ASSERT_TRUE(spin([&] { return phone.fake.count("createServiceLink") == 1; }));
        tarn_time_advance_ms(kBound);
        ASSERT_TRUE(spin([&] { return listener.disconnected.size() == 1; }, 3s));
        ASSERT_TRUE(spin([] { return !btkit::huPbapBusy(); }, 3s));
        EXPECT_TRUE(btkit::huPbapOutcome().aborted);

        unsigned long result = 0;
        EXPECT_NO_THROW(result = router->createServiceLink(ConnectionMode::phone, c.address));
        ASSERT_EQ(result, 2u);
        spin([] { return false; }, 20ms);
        EXPECT_EQ(phone.fake.count("createServiceLink"), 1u);
        if (c.dropsMeanwhile) {
            // The attempt ends there: the bound and the answer that come later find nothing.
            phone.fake.broadcast(pbapLink(bt::ConnectionEvents::Disconnected));
            ASSERT_TRUE(spin([&] { return listener.disconnected.size() == 2; }, 3s));
            tarn_time_advance_ms(kBound);
            ASSERT_TRUE(
                phone.fake.release("createServiceLink", testkit::FakeReply::value(util::Status::success)));
            spin([] { return false; }, 50ms);
            EXPECT_EQ(listener.connected.size(), 1u);
            EXPECT_FALSE(router->isConnected());
        } else if (c.answer) {
            ASSERT_TRUE(phone.fake.release("createServiceLink", testkit::FakeReply::value(*c.answer)));
        } else {
            tarn_time_advance_ms(kBound);
        }
        if (c.dropsMeanwhile) {
            ASSERT_NO_FATAL_FAILURE(unlink());
            continue;
        }
        ASSERT_TRUE(spin([&] { return listener.connected.size() == 2; }, 3s));
        EXPECT_EQ(listener.connected.back(), c.result);
        EXPECT_EQ(router->isConnected(), c.result == util::Status::success);
        if (!c.answer) {
            phone.fake.release("createServiceLink", testkit::FakeReply::value(util::Status::success));
        }
        spin([] { return false; }, 50ms);
        EXPECT_EQ(listener.connected.size(), 2u);
        EXPECT_EQ(router->isConnected(), c.result == util::Status::success);
        ASSERT_NO_FATAL_FAILURE(unlink());
    }
}

// In phone mode the phone keeps the head unit's folder, and a give-up's relink takes it back to
// the root there: the path the head unit's session set is set again before its next pull.
TEST_F(PbapRouterTest, ThePathTheHeadUnitSetIsBackAtThePhoneAfterAGiveUp) {
    util::ScopedTimeScale unscaled{1.0};
    const std::string book = phonebook(20000);
    phone.setObject("telecom/pb.vcf", book);
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    EXPECT_TRUE(setPath("telecom").done);
    btkit::HuPbapPull p;
    p.name = "telecom/pb.vcf";
    ASSERT_NO_FATAL_FAILURE(giveUpPhone(
        p, [] {}, Cut::overrun));
    ASSERT_TRUE(spin([] { return !btkit::huPbapBusy(); }, 3s));
    const auto out = btkit::huPbapOutcome();
    EXPECT_FALSE(out.aborted) << int(out.code);
    EXPECT_TRUE(text(out.received) == book) << out.received.size();
    using Args = PbapServerInterface::SetPhonebookArgs;
    const auto steps = phone.fake.calls("setPhonebook");
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].arg<Args>(), Args("", {pbap::SetPbFlag::dontCreate}, true));
    EXPECT_EQ(steps[1].arg<Args>(), Args("telecom", {pbap::SetPbFlag::dontCreate}, false));
    const auto names = phone.fake.callNames();
    EXPECT_LT(std::find(names.begin(), names.end(), "createServiceLink"),
              std::find(names.begin(), names.end(), "setPhonebook"));
    EXPECT_LT(std::find(names.begin(), names.end(), "setPhonebook"),
              std::find(names.begin(), names.end(), "pullPhonebook"));
    // The next pull needs nothing replayed.
    phone.fake.clearCalls();
    EXPECT_TRUE(text(pull(PBAPOP_PULL_PHONEBOOK, "telecom/pb.vcf").received) == book);
    EXPECT_EQ(phone.fake.count("setPhonebook"), 0u);
}

// The folder a restart sets again is the one the head unit's session had set on the link the
// restart released: not one set on a link that went down since, nor one a head unit that left set.
TEST_F(PbapRouterTest, AFolderOfALinkOrSessionThatEndedIsNotSetAgain) {
    util::ScopedTimeScale unscaled{1.0};
    const std::string book = phonebook(20000);
    phone.setObject("telecom/pb.vcf", book);
    btkit::HuPbapPull p;
    p.name = "telecom/pb.vcf";
    struct Case {
        const char* name;
        std::function<void()> before;  // once the phone is in the head unit's folder
        std::function<void()> rules;   // of the restart
        std::function<void()> during;  // once its set-up is on the wire
    };
    const std::vector<Case> cases = {
        {"the link went down and up again",
         [&] {
             phone.fake.broadcast(pbapLink(bt::ConnectionEvents::Disconnected));
             ASSERT_TRUE(spin([&] { return !router->isConnected(); }));
             EXPECT_TRUE(text(pull(PBAPOP_PULL_PHONEBOOK, "telecom/pb.vcf").received) == book);
         },
         [] {}, [] {}},
        {"the head unit left during the restart", [] {},
         [this] { phone.fake.on("createServiceLink").never().once(); },
         [this] {
             btkit::huPbapDisconnect();
             ASSERT_TRUE(spin([] { return !btkit::huPbapConnected(); }));
             ASSERT_TRUE(
                 phone.fake.release("createServiceLink", testkit::FakeReply::value(util::Status::success)));
             btkit::huPbapConnect();
             ASSERT_TRUE(spin([] { return btkit::huPbapConnected(); }));
             btkit::HuPbapPull again;
             again.name = "telecom/pb.vcf";
             ASSERT_TRUE(btkit::huPbapPull(PBAPOP_PULL_PHONEBOOK, again));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        phone.restoreRules();
        phone.fake.clearCalls();
        ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
        EXPECT_TRUE(setPath("telecom").done);
        EXPECT_TRUE(text(pull(PBAPOP_PULL_PHONEBOOK, "telecom/pb.vcf").received) == book);
        ASSERT_EQ(phone.fake.count("setPhonebook"), 1u);
        ASSERT_NO_FATAL_FAILURE(c.before());
        ASSERT_NO_FATAL_FAILURE(giveUpPhone(p, c.rules, Cut::overrun));
        ASSERT_TRUE(spin([&] { return phone.fake.count("createServiceLink") == 1; }));
        ASSERT_NO_FATAL_FAILURE(c.during());
        ASSERT_TRUE(spin([] { return !btkit::huPbapBusy(); }, 3s));
        EXPECT_TRUE(text(btkit::huPbapOutcome().received) == book);
        EXPECT_EQ(phone.fake.count("setPhonebook"), 0u);
        ASSERT_NO_FATAL_FAILURE(unlink());
    }
}

}  // namespace
