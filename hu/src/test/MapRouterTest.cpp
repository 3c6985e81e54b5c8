// The message router in one process: the stand-in kit with the simulated head unit as MAP client
// and notification server, and the phone's and the modem's message services played by fakes.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bt/BtEvents.h"
#include "debug/OSW_debugTest.h"
#include "hu/src/MapRouter.h"
#include "hu/src/test/GatewayFakes.h"
#include "hu/src/test/KitLoop.h"
#include "hu/src/test/TestPeers.h"
#include "simulator/btkit/BtKitControl.h"
#include "simulator/btkit/HuClientPeer.h"
#include "testing/LoopThread.h"
#include "util/RequestScope.h"
#include "util/TimeScale.h"
#include "util/event/SystemEvent.h"
#include "util/tarn_time.h"

namespace {

using hutest::kGatewayPhone;
using hutest::text;

using namespace std::chrono_literals;
using util::ConnectionMode;

constexpr uint8_t kNadInstance = 0;  // registered first in phone-and-modem mode
constexpr uint8_t kPhoneInstance = 1;

std::string listing(const std::string& folder, int count) {
    std::string out = "<MAP-msg-listing version=\"1.0\">";
    for (int i = 0; i < count; ++i) {
        out += "<msg handle=\"" + std::to_string(1000 + i) + "\" subject=\"" + folder +
               " &amp; more\" type=\"SMS_GSM\"/>";
    }
    return out + "</MAP-msg-listing>";
}

class MapRouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        btkit::reset();
        btkit::setPumped(true);
    }
    void TearDown() override {
        if (HasFailure()) {
            log.print();
        }
        for (uint8_t i : btkit::huMapInstances()) {
            btkit::huMapDisconnect(i);
        }
        spin([] { return !btkit::huMapConnected(0) && !btkit::huMapConnected(1); }, 2s);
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
    // The head unit's transport and the router go: a case of a table ends so, the next links
    // afresh.
    void unlink() {
        btkit::huMapDisconnect(0);
        ASSERT_TRUE(spin([] { return !btkit::huMapConnected(0); }));
        router->deactivate();
        router.reset();
    }
    void link(ConnectionMode mode) {
        router = std::make_unique<MapRouter>(io, notifier);
        ASSERT_TRUE(router->activate(mode));
        ASSERT_EQ(router->createServiceLink(mode, kGatewayPhone), 2u);
        ASSERT_TRUE(spin([&] { return router->isReady(); }));
        for (uint8_t i : btkit::huMapInstances()) {
            ASSERT_TRUE(btkit::huMapConnect(i));
            ASSERT_TRUE(spin([i] { return btkit::huMapConnected(i) && !btkit::huMapBusy(i); }));
        }
    }
    // How the head unit's listing at the phone is cut: it leaves in the middle of it (and comes
    // back in a new session), or the phone sends more than the buffer takes (the listing ends
    // there, the session goes on); or the phone owes an end already.
    enum class Cut { headUnitLeaves, overrun, owedAlready };
    // The phone's listing is cut and the end it owes never comes; the head unit's next listing
    // waits for it. Once the bound has passed, the phone's link is released to be set up again,
    // answered by the phone's usual rules with `rules` on top.
    void giveUpPhone(const std::function<void()>& rules, Cut cut = Cut::headUnitLeaves);
    // The head unit's listing at the phone cut so; the phone owes its end.
    void cutListing(Cut cut);
    btkit::HuOutcome run(uint8_t instance, const std::function<bool()>& start) {
        EXPECT_TRUE(start());
        EXPECT_TRUE(spin([instance] { return !btkit::huMapBusy(instance); }));
        return btkit::huMapOutcome(instance);
    }

    oswtest::LogCapture log;
    util::ScopedTimeScale scale{0.05};
    testkit::LoopThread peers;
    gwfake::MapGateway phone{peers, MapServerInterface::phoneServiceSocketPath};
    gwfake::MapGateway nad{peers, MapServerInterface::nadServiceSocketPath};
    tarn::armi::IoService io;
    SystemEventNotifier notifier;
    std::unique_ptr<MapRouter> router;
};

TEST_F(MapRouterTest, HeadUnitListsPullsAndPushesInPhoneAndModemMode) {
    phone.setObject("folders", "<folder-listing version=\"1.0\"><folder name=\"inbox\"/></folder-listing>");
    phone.setObject("listing:inbox", listing("phone", 3));
    nad.setObject("listing:inbox", listing("modem", 2));
    std::string big;
    for (int i = 0; big.size() < 700000; ++i) {
        big += "BEGIN:BMSG\r\nVERSION:1.0\r\nBODY:" + std::to_string(i) + std::string(200, 'm') +
               "\r\nEND:BMSG\r\n";
    }
    phone.setObject("message:1001", big);
    phone.stream.setChunk(7000);
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phoneAndNad));
    ASSERT_EQ(btkit::huMapInstances(), (std::vector<uint8_t>{kNadInstance, kPhoneInstance}));

    auto out = run(kPhoneInstance, [] { return btkit::huMapFolderListing(kPhoneInstance, 10, 0); });
    EXPECT_NE(text(out.received).find("inbox"), std::string::npos);

    // A set folder is acknowledged at once and reaches the side before the next operation.
    EXPECT_TRUE(
        run(kPhoneInstance, [] { return btkit::huMapSetFolder(kPhoneInstance, "telecom", 2, true); }).done);
    btkit::HuMapListing params;
    params.folder = "inbox";
    params.originator = std::string(300, 'o');
    params.periodBegin = "20170101T000000";
    out = run(kPhoneInstance, [&] { return btkit::huMapMessagesListing(kPhoneInstance, params); });
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(text(out.received).c_str()));
    EXPECT_EQ(text(out.received), listing("phone", 3));
    ASSERT_EQ(phone.fake.count("setFolder"), 1u);
    const auto asked = phone.fake.calls("getMessagesListing")[0].arg<map::GetMsgListingParams>();
    EXPECT_EQ(map::getText(asked.filterOriginator), std::string(127, 'o'));
    EXPECT_EQ(map::getText(asked.filterBegin), "20170101T000000");

    out = run(kNadInstance, [&] { return btkit::huMapMessagesListing(kNadInstance, params); });
    EXPECT_EQ(text(out.received), listing("modem", 2));

    out = run(kPhoneInstance, [] { return btkit::huMapGetMessage(kPhoneInstance, "1001"); });
    EXPECT_FALSE(out.aborted);
    EXPECT_TRUE(text(out.received) == big);
    // Chunks larger than the room left are staged, not lost.
    phone.stream.setChunk(130000);
    out = run(kPhoneInstance, [] { return btkit::huMapGetMessage(kPhoneInstance, "1001"); });
    EXPECT_FALSE(out.aborted);
    EXPECT_TRUE(text(out.received) == big);

    const std::vector<uint8_t> msg(12000, 'p');
    out = run(kPhoneInstance, [&] { return btkit::huMapPushMessage(kPhoneInstance, "outbox", msg); });
    EXPECT_FALSE(out.aborted) << int(out.code);
    EXPECT_EQ(btkit::huMapParams(kPhoneInstance).msgHandle, "20000100001");
    std::size_t pushed = 0;
    for (const auto& c : phone.fake.calls("pushMessageData")) {
        pushed += std::get<0>(c.arg<MapServerInterface::MessageDataArgs>()).size();
    }
    EXPECT_EQ(pushed, msg.size());
    EXPECT_EQ(std::get<1>(phone.fake.calls("pushMessageData")[0].arg<MapServerInterface::MessageDataArgs>()),
              true);
    EXPECT_EQ(phone.fake.count("pushMessage"), 1u);

    EXPECT_FALSE(
        run(kNadInstance, [] { return btkit::huMapRegisterNotification(kNadInstance, true); }).aborted);
    EXPECT_EQ(nad.fake.calls("registerNotification")[0].arg<bool>(), true);
    EXPECT_FALSE(run(kPhoneInstance, [] { return btkit::huMapUpdateInbox(kPhoneInstance); }).aborted);
    EXPECT_FALSE(run(kPhoneInstance, [] {
                     return btkit::huMapSetMessageStatus(kPhoneInstance, "1001", 0, 1);
                 }).aborted);

    out = run(kPhoneInstance, [] { return btkit::huMapGetMasInstanceInfo(kPhoneInstance, kPhoneInstance); });
    EXPECT_FALSE(out.aborted);
    EXPECT_EQ(btkit::huMapParams(kPhoneInstance).masInstanceInfo, std::string(199, 'i'));
    out = run(kPhoneInstance, [] { return btkit::huMapGetMasInstanceInfo(kPhoneInstance, kNadInstance); });
    EXPECT_TRUE(out.aborted);
    EXPECT_EQ(out.code, MapRouter::kNotFound);
}

TEST_F(MapRouterTest, PushLimitHoldsForEveryBurst) {
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    for (std::size_t packet : {std::size_t(4000), std::size_t(40001)}) {
        SCOPED_TRACE(packet);
        btkit::huMapPacketSize(packet);
        phone.fake.clearCalls();
        auto out =
            run(0, [] { return btkit::huMapPushMessage(0, "outbox", std::vector<uint8_t>(40000, 'a')); });
        EXPECT_FALSE(out.aborted);
        EXPECT_EQ(phone.fake.count("pushMessage"), 1u);
        phone.fake.clearCalls();
        out = run(0, [] { return btkit::huMapPushMessage(0, "outbox", std::vector<uint8_t>(40001, 'a')); });
        EXPECT_TRUE(out.aborted);
        EXPECT_EQ(out.code, MapRouter::kNotAcceptable);
        EXPECT_EQ(phone.fake.count("pushMessage"), 0u);
    }
    // Several packets indicated before the event loop runs still count against the limit.
    btkit::huMapPacketSize(1000);
    phone.fake.clearCalls();
    ASSERT_TRUE(btkit::huMapPushMessage(0, "outbox", std::vector<uint8_t>(45000, 'b')));
    ASSERT_TRUE(spin([] { return !btkit::huMapBusy(0); }));
    EXPECT_TRUE(btkit::huMapOutcome(0).aborted);
    EXPECT_EQ(phone.fake.count("pushMessage"), 0u);
}

bt::ConnectionEvent mapLink(bt::ConnectionEvents::EventId id) {
    return hutest::profileLinkEvent(id, bt::BtProfile::MAP);
}

bt::ConnectionEvent mapLinkDown() {
    return mapLink(bt::ConnectionEvents::Disconnected);
}

// A push whose first step waits for something else (a queued set folder, the phone link made on
// demand) still reaches the side whole, in order, and in one message.
TEST_F(MapRouterTest, APushHeldBackByADeferredStepArrivesWhole) {
    struct Case {
        const char* name;
        std::function<void()> before;
    };
    const std::vector<Case> cases = {
        {"queued set folder",
         [this] { EXPECT_TRUE(run(0, [] { return btkit::huMapSetFolder(0, "telecom", 2, true); }).done); }},
        {"connection by trigger",
         [this] {
             phone.fake.broadcast(mapLinkDown());
             ASSERT_TRUE(spin([&] { return !router->isConnected(); }));
         }},
    };
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    btkit::huMapPacketSize(1000);
    std::vector<uint8_t> msg(12000);
    for (std::size_t i = 0; i < msg.size(); ++i) {
        msg[i] = static_cast<uint8_t>('!' + i % 91);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(c.before());
        phone.fake.clearCalls();
        const auto out = run(0, [&] { return btkit::huMapPushMessage(0, "outbox", msg); });
        EXPECT_FALSE(out.aborted) << int(out.code);
        std::vector<uint8_t> pushed;
        for (const auto& call : phone.fake.calls("pushMessageData")) {
            const auto args = call.arg<MapServerInterface::MessageDataArgs>();
            EXPECT_EQ(std::get<1>(args), pushed.empty());
            pushed.insert(pushed.end(), std::get<0>(args).begin(), std::get<0>(args).end());
        }
        EXPECT_TRUE(pushed == msg) << pushed.size() << " of " << msg.size() << " bytes";
        ASSERT_EQ(phone.fake.count("pushMessage"), 1u);
        EXPECT_EQ(phone.fake.calls("pushMessage")[0].arg<map::PushMsgParams>().messageLen, msg.size());
    }
}

enum class Drop { beforeFirstChunk, duringFirstChunk, afterFirstChunk };

const char* dropName(Drop d) {
    return d == Drop::beforeFirstChunk   ? "before the first chunk"
           : d == Drop::duringFirstChunk ? "during the first chunk"
                                         : "after the first chunk";
}

// The side answers the operation pending and gets only as far as `drop` says (a push: the handle,
// then a continue); its continueOper is held.
void holdSide(gwfake::MapGateway& side, testkit::LoopThread& loop, const char* method, Drop drop) {
    const bool push = std::string(method) == "pushMessage";
    side.fake.clearRules(method);
    side.fake.on(method).answer([&side, &loop, drop, push](const testkit::FakeCall&) {
        asio::post(loop.io(), [&side, drop, push] {
            if (drop == Drop::beforeFirstChunk) {
                return;
            }
            if (push) {
                map::MapEvent handle(map::MapEvents::MessageHandleRx);
                handle.getParcels().add<std::string>("msgHandle") = "20000100001";
                side.fake.broadcast(handle);
            } else {
                map::MapEvent data(map::MapEvents::data);
                data.getParcels().add<std::string>("name") = "other";
                data.getParcels().add<std::vector<uint8_t>>("data") = std::vector<uint8_t>(4000, 'x');
                side.fake.broadcast(data);
            }
            if (drop == Drop::afterFirstChunk) {
                side.fake.broadcast(map::MapEvent(map::MapEvents::continueEv));
            }
        });
        return testkit::FakeReply::value(util::Status::pending);
    });
    side.fake.clearRules("continueOper");
    side.fake.on("continueOper").never();
}

struct MapOperCase {
    const char* method;
    std::function<bool()> start;
};

std::vector<MapOperCase> mapOpers() {
    return {{"getMessage", [] { return btkit::huMapGetMessage(0, "1001"); }},
            {"getMessagesListing",
             [] {
                 btkit::HuMapListing params;
                 params.folder = "inbox";
                 return btkit::huMapMessagesListing(0, params);
             }},
            {"pushMessage",
             [] { return btkit::huMapPushMessage(0, "outbox", std::vector<uint8_t>(3000, 'p')); }}};
}

// The phone's link drops while the head unit's operation runs on it: the operation ends with one
// Service Unavailable, the side's own abort that follows sends nothing more, and the next
// operation (which links the phone again) works.
TEST_F(MapRouterTest, ThePhoneDroppingDuringAnOperationEndsItOnceAndTheNextWorks) {
    phone.setObject("message:1001", std::string(20000, 'm'));
    phone.setObject("listing:inbox", listing("phone", 3));
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    for (const auto& c : mapOpers()) {
        for (Drop drop : {Drop::beforeFirstChunk, Drop::duringFirstChunk, Drop::afterFirstChunk}) {
            SCOPED_TRACE(std::string(c.method) + ", " + dropName(drop));
            holdSide(phone, peers, c.method, drop);
            ASSERT_TRUE(c.start());
            ASSERT_TRUE(spin([&] { return phone.fake.count(c.method) >= 1; }));
            spin([] { return false; }, 20ms);
            btkit::clearCalls();
            phone.fake.broadcast(mapLinkDown());
            ASSERT_TRUE(spin([] { return !btkit::huMapBusy(0); }, 3s));
            const auto out = btkit::huMapOutcome(0);
            EXPECT_TRUE(out.aborted);
            EXPECT_EQ(out.code, MapRouter::kServiceUnavailable);
            phone.abortWith(map::MapResponseCode::notFound);
            spin([] { return false; }, 50ms);
            EXPECT_EQ(btkit::calls("MAP_ServerAbort").size(), 1u);

            phone.fake.release("continueOper", testkit::FakeReply::value(util::Status::success));
            phone.fake.clearCalls();
            phone.restoreRules();
            const auto next = run(0, [&] { return c.start(); });
            EXPECT_FALSE(next.aborted) << int(next.code);
            EXPECT_EQ(phone.fake.count("createServiceLink"), 1u);
            EXPECT_EQ(phone.fake.count(c.method), 1u);
        }
    }
}

// The head unit's transport drops while an operation runs on the phone: the phone's operation is
// aborted, and the next one after the head unit is back runs afresh.
TEST_F(MapRouterTest, TheHeadUnitDroppingMidOperationAbortsThePhonesOperation) {
    phone.setObject("message:1001", std::string(20000, 'm'));
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    holdSide(phone, peers, "getMessage", Drop::afterFirstChunk);
    ASSERT_TRUE(btkit::huMapGetMessage(0, "1001"));
    ASSERT_TRUE(spin([&] { return phone.fake.count("continueOper") == 1; }));
    btkit::huMapDisconnect(0);
    ASSERT_TRUE(spin([&] { return phone.fake.count("abortOper") == 1; }, 1s));
    spin([] { return false; }, 50ms);
    EXPECT_EQ(phone.fake.count("abortOper"), 1u);

    phone.fake.release("continueOper", testkit::FakeReply::value(util::Status::success));
    phone.restoreRules();
    ASSERT_TRUE(btkit::huMapConnect(0));
    ASSERT_TRUE(spin([] { return btkit::huMapConnected(0) && !btkit::huMapBusy(0); }));
    const auto out = run(0, [] { return btkit::huMapGetMessage(0, "1001"); });
    EXPECT_FALSE(out.aborted);
    EXPECT_EQ(text(out.received), std::string(20000, 'm'));
}

// The head unit leaves while the phone still owes the end of its operation and is back with the
// next one at once: what the phone still sends of the cut one (the answer of a set folder, an
// aborted) ends nothing of the next, which waits for it.
TEST_F(MapRouterTest, TheEndOfACutOperationNeverReachesTheNextOne) {
    util::ScopedTimeScale unscaled{1.0};
    phone.setObject("message:1001", std::string(20000, 'm'));
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    struct Case {
        const char* name;
        const char* held;               // the phone's step the head unit leaves at
        std::function<void()> before;   // what the head unit did before its operation
        std::function<void()> lateEnd;  // the phone's end of the cut operation
    };
    const std::vector<Case> cases = {
        {"aborted of a get message", "continueOper",
         [this] { holdSide(phone, peers, "getMessage", Drop::afterFirstChunk); },
         [this] { phone.abortWith(map::MapResponseCode::notFound); }},
        {"answer of a set folder", "setFolder",
         [this] {
             phone.fake.clearRules("setFolder");
             phone.fake.on("setFolder").never();
             EXPECT_TRUE(run(0, [] { return btkit::huMapSetFolder(0, "telecom", 2, true); }).done);
         },
         [this] {
             phone.fake.release("setFolder",
                                testkit::FakeReply::value(MapServerInterface::SetFolderResult{
                                    util::Status::success, map::EventId::complete, map::OperId::setFolder}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        phone.fake.clearCalls();
        c.before();
        ASSERT_TRUE(btkit::huMapGetMessage(0, "1001"));
        ASSERT_TRUE(spin([&] { return phone.fake.count(c.held) == 1; }));
        btkit::huMapDisconnect(0);
        ASSERT_TRUE(spin([] { return !btkit::huMapConnected(0); }));
        if (phone.fake.count("getMessage") == 1) {
            ASSERT_TRUE(spin([&] { return phone.fake.count("abortOper") == 1; }));
            phone.fake.release("continueOper", testkit::FakeReply::value(util::Status::success));
        }
        phone.restoreRules();
        // The next operation's first continue is held: it still runs when the late end comes.
        phone.fake.on("continueOper").never().once();
        ASSERT_TRUE(btkit::huMapConnect(0));
        ASSERT_TRUE(spin([] { return btkit::huMapConnected(0) && !btkit::huMapBusy(0); }));
        btkit::clearCalls();
        const std::size_t gets = phone.fake.count("getMessage");
        ASSERT_TRUE(btkit::huMapGetMessage(0, "1001"));
        spin([&] { return phone.fake.count("getMessage") > gets; }, 200ms);
        c.lateEnd();
        ASSERT_TRUE(spin([&] { return phone.fake.count("continueOper") >= 1 + (gets > 0 ? 1u : 0u); }));
        spin([] { return false; }, 20ms);
        ASSERT_TRUE(phone.fake.release("continueOper", testkit::FakeReply::value(util::Status::success)));
        asio::post(peers.io(), [this] { phone.stream.next(); });
        ASSERT_TRUE(spin([] { return !btkit::huMapBusy(0); }));
        const auto out = btkit::huMapOutcome(0);
        EXPECT_FALSE(out.aborted) << int(out.code);
        EXPECT_EQ(text(out.received), std::string(20000, 'm'));
        EXPECT_TRUE(btkit::calls("MAP_ServerAbort").empty());
        EXPECT_EQ(phone.fake.count("getMessage"), gets + 1);
        // The end settled the wait: the phone's link was not released for want of it.
        EXPECT_EQ(phone.fake.count("disconnectServiceLink"), 0u);
        phone.restoreRules();
    }
}

// The head unit starts an operation on the modem's instance while the phone's instance still runs
// one: the phone's is cut and ends toward the head unit, once; the modem's is served. One that had
// ended is left alone.
TEST_F(MapRouterTest, AnOperationOnTheOtherInstanceEndsTheCutOneOnce) {
    phone.setObject("message:1001", std::string(20000, 'm'));
    nad.setObject("listing:inbox", listing("modem", 2));
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phoneAndNad));
    EXPECT_FALSE(run(kPhoneInstance, [] { return btkit::huMapGetMessage(kPhoneInstance, "1001"); }).aborted);
    btkit::clearCalls();
    btkit::HuMapListing params;
    params.folder = "inbox";
    EXPECT_EQ(
        text(run(kNadInstance, [&] { return btkit::huMapMessagesListing(kNadInstance, params); }).received),
        listing("modem", 2));
    EXPECT_TRUE(btkit::calls("MAP_ServerAbort").empty());

    phone.fake.clearRules("getMessage");
    phone.fake.on("getMessage").never();
    ASSERT_TRUE(btkit::huMapGetMessage(kPhoneInstance, "1001"));
    ASSERT_TRUE(spin([&] { return phone.fake.count("getMessage") == 1; }));
    btkit::clearCalls();
    const auto out = run(kNadInstance, [&] { return btkit::huMapMessagesListing(kNadInstance, params); });
    EXPECT_EQ(text(out.received), listing("modem", 2));
    EXPECT_TRUE(spin([] { return !btkit::huMapBusy(kPhoneInstance); }, 3s));
    EXPECT_TRUE(btkit::huMapOutcome(kPhoneInstance).aborted);
    phone.fake.release("getMessage", testkit::FakeReply::value(util::Status::pending));
    phone.fake.broadcast(map::MapEvent(map::MapEvents::complete));
    spin([] { return false; }, 50ms);
    EXPECT_EQ(btkit::calls("MAP_ServerAbort").size(), 1u);
    EXPECT_FALSE(btkit::huMapBusy(kNadInstance));
}

// The head unit leaves while the phone holds its get message's answer and is back with the next
// one, which waits for it: the late failed answer ends the cut operation, and nothing of the next.
TEST_F(MapRouterTest, ALateFailedAnswerOfACutOperationEndsNothingOfTheNextOne) {
    util::ScopedTimeScale unscaled{1.0};
    phone.setObject("message:1001", std::string(20000, 'm'));
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    phone.fake.on("getMessage").never().once();
    phone.fake.clearCalls();
    ASSERT_TRUE(btkit::huMapGetMessage(0, "1001"));
    ASSERT_TRUE(spin([&] { return phone.fake.count("getMessage") == 1; }));
    btkit::huMapDisconnect(0);
    ASSERT_TRUE(spin([] { return !btkit::huMapConnected(0); }));
    ASSERT_TRUE(btkit::huMapConnect(0));
    ASSERT_TRUE(spin([] { return btkit::huMapConnected(0) && !btkit::huMapBusy(0); }));
    btkit::clearCalls();
    ASSERT_TRUE(btkit::huMapGetMessage(0, "1001"));
    spin([&] { return phone.fake.count("getMessage") > 1; }, 100ms);
    EXPECT_EQ(phone.fake.count("getMessage"), 1u);
    ASSERT_TRUE(phone.fake.release("getMessage", testkit::FakeReply::value(util::Status::failed)));
    ASSERT_TRUE(spin([] { return !btkit::huMapBusy(0); }));
    const auto out = btkit::huMapOutcome(0);
    EXPECT_FALSE(out.aborted) << int(out.code);
    EXPECT_EQ(text(out.received), std::string(20000, 'm'));
    EXPECT_TRUE(btkit::calls("MAP_ServerAbort").empty());
    EXPECT_EQ(phone.fake.count("getMessage"), 2u);
    EXPECT_EQ(phone.fake.count("disconnectServiceLink"), 0u);
}

// The head unit leaves in the middle of a listing and is back with the next one, but the phone's
// complete of the cut listing does not come within the bound: the phone's link is released and set
// up again, and the complete that comes meanwhile ends nothing. The next listing arrives whole.
TEST_F(MapRouterTest, ACompleteThatComesAfterTheBoundNeverEndsTheNextListing) {
    util::ScopedTimeScale unscaled{1.0};
    const std::string messages = listing("phone", 200);
    phone.setObject("listing:inbox", messages);
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    btkit::HuMapListing params;
    params.folder = "inbox";
    ASSERT_NO_FATAL_FAILURE(cutListing(Cut::headUnitLeaves));
    phone.restoreRules();
    phone.fake.on("createServiceLink").never().once();
    // The next listing's first continue is held: it would still run when the late complete comes.
    phone.fake.on("continueOper").never().once();
    ASSERT_TRUE(btkit::huMapConnect(0));
    ASSERT_TRUE(spin([] { return btkit::huMapConnected(0) && !btkit::huMapBusy(0); }));
    btkit::clearCalls();
    phone.fake.clearCalls();
    ASSERT_TRUE(btkit::huMapMessagesListing(0, params));
    tarn_time_advance_ms(static_cast<uint64_t>(util::RequestScope::kSettleBound.count()));
    ASSERT_TRUE(spin([&] {
        return phone.fake.count("disconnectServiceLink") == 1 || phone.fake.count("continueOper") == 1;
    }));
    phone.fake.broadcast(map::MapEvent(map::MapEvents::complete));
    ASSERT_TRUE(spin([&] { return phone.fake.count("createServiceLink") == 1; }));
    phone.fake.release("createServiceLink", testkit::FakeReply::value(util::Status::success));
    ASSERT_TRUE(spin([&] { return phone.fake.count("continueOper") == 1; }));
    ASSERT_TRUE(phone.fake.release("continueOper", testkit::FakeReply::value(util::Status::success)));
    asio::post(peers.io(), [this] { phone.stream.next(); });
    ASSERT_TRUE(spin([] { return !btkit::huMapBusy(0); }));
    const auto out = btkit::huMapOutcome(0);
    EXPECT_FALSE(out.aborted) << int(out.code);
    EXPECT_EQ(out.received.size(), messages.size());
    EXPECT_TRUE(text(out.received) == messages);
    EXPECT_TRUE(btkit::calls("MAP_ServerAbort").empty());
    EXPECT_EQ(phone.fake.count("createServiceLink"), 1u);
    EXPECT_TRUE(router->isReady());
}

// A message service that goes away while the router waits for its answer is a side that went
// down: marlend runs on, and the head unit's operation ends once. So too when the answer awaited is
// the one of the link the operation asked for, the phone's link being down.
class MapServiceGone : public MapRouterTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MapServiceGone, AServiceGoingAwayWithACallPendingIsThatSideGoingDown) {
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    const bool byTrigger = GetParam();
    if (byTrigger) {
        phone.fake.broadcast(mapLinkDown());
        ASSERT_TRUE(spin([&] { return !router->isConnected(); }));
        phone.fake.clearRules("createServiceLink");
        phone.fake.on("createServiceLink").never();
    } else {
        phone.fake.clearRules("setFolder");
        phone.fake.on("setFolder").never();
        EXPECT_TRUE(run(0, [] { return btkit::huMapSetFolder(0, "telecom", 2, true); }).done);
    }
    btkit::clearCalls();
    ASSERT_TRUE(btkit::huMapGetMessage(0, "1001"));
    const char* const pending = byTrigger ? "createServiceLink" : "setFolder";
    ASSERT_TRUE(spin([&] { return phone.fake.count(pending) == (byTrigger ? 2u : 1u); }));
    phone.fake.stop();
    ASSERT_TRUE(spin([] { return !btkit::huMapBusy(0); }));
    const auto out = btkit::huMapOutcome(0);
    EXPECT_TRUE(out.aborted);
    EXPECT_EQ(out.code, MapRouter::kServiceUnavailable);
    EXPECT_EQ(btkit::calls("MAP_ServerAbort").size(), 1u);
    EXPECT_FALSE(router->isConnected());
    // The next operation finds no service and ends at once.
    const auto next = run(0, [] { return btkit::huMapGetMessage(0, "1001"); });
    EXPECT_TRUE(next.aborted);
}

INSTANTIATE_TEST_SUITE_P(Pending, MapServiceGone, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "TheLinkOfATrigger" : "AFolderStep";
                         });

TEST_F(MapRouterTest, AModemAbortEndsTheHeadUnitsOperation) {
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::nad));
    ASSERT_TRUE(btkit::huMapGetMessage(0, "77"));  // the modem answers pending, then nothing
    ASSERT_TRUE(spin([&] { return nad.fake.count("getMessage") == 1; }));
    nad.abortWith(map::MapResponseCode::notFound);
    ASSERT_TRUE(spin([] { return !btkit::huMapBusy(0); }));
    const auto out = btkit::huMapOutcome(0);
    EXPECT_TRUE(out.aborted);
    EXPECT_EQ(out.code, static_cast<uint8_t>(map::MapResponseCode::notFound));
    EXPECT_TRUE(out.received.empty());
}

TEST_F(MapRouterTest, EventReportQueueSizesOrderAndInstances) {
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phoneAndNad));
    // Into an empty queue 2999 bytes fit; 3000 do not. A report larger than a packet goes in parts.
    btkit::huMnsPacketSize(700);
    nad.sendReport(std::string(3000, 'x'));
    nad.sendReport(std::string(2999, 'n'));
    ASSERT_TRUE(spin([] { return btkit::huMnsReports().size() == 1 && !btkit::huMnsBusy(); }));
    EXPECT_EQ(text(btkit::huMnsReports()[0]), std::string(2999, 'n'));
    ASSERT_TRUE(spin([&] { return router->queuedReports() == 0; }));

    // Back to back: the second waits for the first and keeps the instance of its own side.
    const std::string fromModem =
        "<MAP-event-report><event type=\"NewMessage\" handle=\"1\"/></MAP-event-report>";
    const std::string fromPhone =
        "<MAP-event-report><event type=\"NewMessage\" handle=\"2\"/></MAP-event-report>";
    btkit::huMnsPacketSize(10);
    nad.sendReport(fromModem);
    phone.sendReport(fromPhone);
    ASSERT_TRUE(spin([] { return btkit::huMnsReports().size() == 3 && !btkit::huMnsBusy(); }));
    const auto reports = btkit::huMnsReports();
    EXPECT_EQ(text(reports[1]), fromModem);
    EXPECT_EQ(text(reports[2]), fromPhone);
    EXPECT_EQ(btkit::huMnsInstances(), (std::vector<uint8_t>{kNadInstance, kNadInstance, kPhoneInstance}));
    EXPECT_EQ(btkit::calls("MAP_ServerSendEvent").size(), 3u);
}

TEST_F(MapRouterTest, ANotificationDropDiscardsTheCutReportOnly) {
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    btkit::huMnsPacketSize(100);
    // Dropped within the report, or after its last byte but before the send completed.
    for (const std::size_t cut : {std::size_t(1000), std::size_t(300)}) {
        SCOPED_TRACE(cut);
        const std::size_t sent = btkit::huMnsReports().size();
        btkit::huMnsDropAfter(3);
        phone.sendReport(std::string(cut, 'a'));
        phone.sendReport(std::string(500, 'c'));
        ASSERT_TRUE(spin([&] { return !btkit::huMnsBusy() && router->queuedReports() == 1; }));
        spin([] { return false; }, 50ms);
        // The cut report is gone; the one behind it waits whole for the next report.
        EXPECT_EQ(router->queuedReports(), 1u);
        EXPECT_EQ(router->queuedReportBytes(), 500u);
        EXPECT_EQ(btkit::huMnsReports().size(), sent);
        btkit::huMnsConnect();
        phone.sendReport(std::string(300, 'b'));
        ASSERT_TRUE(spin([&] { return btkit::huMnsReports().size() == sent + 2 && !btkit::huMnsBusy(); }));
        EXPECT_EQ(text(btkit::huMnsReports()[sent]), std::string(500, 'c'));
        EXPECT_EQ(text(btkit::huMnsReports()[sent + 1]), std::string(300, 'b'));
        ASSERT_TRUE(spin([&] { return router->queuedReports() == 0; }));
    }
}

// The link drops right after a report completed, before the step that sends the next one: that
// one was never sent, so it is not lost.
TEST_F(MapRouterTest, ADropRightAfterACompletedReportLosesNoReport) {
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    btkit::huMnsPacketSize(100);
    const std::size_t sent = btkit::huMnsReports().size();
    // Two reports wait while the notification server is away; a third sends them.
    btkit::huMnsDisconnect();
    const std::vector<std::string> reports = {std::string(300, 'a'), std::string(500, 'c'),
                                              std::string(200, 'b')};
    phone.sendReport(reports[0]);
    phone.sendReport(reports[1]);
    ASSERT_TRUE(spin([&] { return router->queuedReports() == 2; }));
    btkit::huMnsConnect();
    btkit::huMnsDropOnComplete();
    phone.sendReport(reports[2]);
    ASSERT_TRUE(spin([&] { return router->queuedReports() == 0 && !btkit::huMnsBusy(); }));
    std::vector<std::string> received;
    for (std::size_t i = sent; i < btkit::huMnsReports().size(); ++i) {
        received.push_back(text(btkit::huMnsReports()[i]));
    }
    EXPECT_EQ(received, reports);
}

TEST_F(MapRouterTest, HeadUnitDisconnectTouchesOnlyRegisteredServers) {
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    btkit::clearCalls();
    EXPECT_EQ(router->disconnectHuDevice(), 2u);
    const auto calls = btkit::calls("MAP_ServerTpDisconnect");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[0], 0);
}

TEST_F(MapRouterTest, PrivacyEmptiesListingsRefusesMessagesAndDropsReports) {
    phone.setObject("listing:inbox", listing("phone", 3));
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    util::SystemEvent privacy(util::SystemEvents::privacyMode, nullptr);
    privacy.getParcels().add<bool>("mode") = true;
    notifier.emitEvent(privacy);
    btkit::HuMapListing params;
    params.folder = "inbox";
    auto out = run(0, [&] { return btkit::huMapMessagesListing(0, params); });
    EXPECT_FALSE(out.aborted);
    EXPECT_TRUE(out.received.empty());
    out = run(0, [] { return btkit::huMapGetMessage(0, "1001"); });
    EXPECT_TRUE(out.aborted);
    EXPECT_EQ(out.code, MapRouter::kServiceUnavailable);
    EXPECT_EQ(phone.fake.count("getMessagesListing") + phone.fake.count("getMessage"), 0u);
    phone.sendReport("report");
    ASSERT_TRUE(spin([&] { return phone.fake.count("isReady") >= 1; }));
    EXPECT_EQ(router->queuedReports(), 0u);
    EXPECT_TRUE(btkit::huMnsReports().empty());
}

void MapRouterTest::cutListing(Cut cut) {
    btkit::HuMapListing params;
    params.folder = "inbox";
    if (cut == Cut::headUnitLeaves) {
        holdSide(phone, peers, "getMessagesListing", Drop::afterFirstChunk);
        ASSERT_TRUE(btkit::huMapMessagesListing(0, params));
        ASSERT_TRUE(spin([&] { return phone.fake.count("continueOper") == 1; }));
        btkit::huMapDisconnect(0);
        ASSERT_TRUE(spin([&] { return phone.fake.count("abortOper") == 1; }));
        phone.fake.release("continueOper", testkit::FakeReply::value(util::Status::success));
    } else if (cut == Cut::overrun) {
        const std::string object = phone.objectFor("listing:inbox");
        phone.setObject("listing:inbox", std::string(2 * MapRouter::kBufferSize + 2, 'o'));
        phone.stream.setChunk(2 * MapRouter::kBufferSize + 1);  // more than it can stage
        ASSERT_TRUE(btkit::huMapMessagesListing(0, params));
        ASSERT_TRUE(spin([] { return !btkit::huMapBusy(0); }));
        EXPECT_TRUE(btkit::huMapOutcome(0).aborted);
        ASSERT_TRUE(spin([&] { return phone.fake.count("abortOper") == 1; }));
        phone.setObject("listing:inbox", object);
        phone.stream.setChunk(4000);
    }
}

void MapRouterTest::giveUpPhone(const std::function<void()>& rules, Cut cut) {
    btkit::HuMapListing params;
    params.folder = "inbox";
    phone.fake.clearCalls();
    ASSERT_NO_FATAL_FAILURE(cutListing(cut));
    phone.restoreRules();
    rules();
    if (!btkit::huMapConnected(0)) {
        ASSERT_TRUE(btkit::huMapConnect(0));
    }
    ASSERT_TRUE(spin([] { return btkit::huMapConnected(0) && !btkit::huMapBusy(0); }));
    btkit::clearCalls();
    phone.fake.clearCalls();
    log.clear();
    ASSERT_TRUE(btkit::huMapMessagesListing(0, params));
    ASSERT_TRUE(spin([&] { return log.contains("waiting for the end of the cut operation"); }));
    tarn_time_advance_ms(static_cast<uint64_t>(util::RequestScope::kSettleBound.count()));
    ASSERT_TRUE(spin([&] { return phone.fake.count("disconnectServiceLink") == 1; }));
}

// The phone keeps the head unit's notification registration and folder, and a give-up's relink
// drops both there: the registration is set again before the next session begins, the folder the
// head unit's session set before its next operation, and the phone's reports reach the head unit
// again.
TEST_F(MapRouterTest, TheRegistrationAndFolderTheHeadUnitSetAreBackAtThePhoneAfterAGiveUp) {
    util::ScopedTimeScale unscaled{1.0};
    const std::string messages = listing("phone", 200);
    phone.setObject("listing:inbox", messages);
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    EXPECT_FALSE(run(0, [] { return btkit::huMapRegisterNotification(0, true); }).aborted);
    EXPECT_TRUE(run(0, [] { return btkit::huMapSetFolder(0, "telecom", 2, true); }).done);
    EXPECT_TRUE(run(0, [] { return btkit::huMapSetFolder(0, "msg", 2, false); }).done);
    // A folder the phone refuses is not its folder.
    EXPECT_TRUE(run(0, [] { return btkit::huMapSetFolder(0, "none", 2, false); }).done);
    phone.fake.on("setFolder").answer([](const testkit::FakeCall& call) {
        const bool known = std::get<0>(call.arg<MapServerInterface::SetFolderArgs>()) != "none";
        return testkit::FakeReply::value(MapServerInterface::SetFolderResult{
            known ? util::Status::success : util::Status::failed,
            known ? map::EventId::complete : map::EventId::aborted, map::OperId::setFolder});
    });
    ASSERT_NO_FATAL_FAILURE(giveUpPhone([] {}, Cut::overrun));
    ASSERT_TRUE(spin([] { return !btkit::huMapBusy(0); }, 3s));
    const auto out = btkit::huMapOutcome(0);
    EXPECT_FALSE(out.aborted) << int(out.code);
    EXPECT_TRUE(text(out.received) == messages) << out.received.size();
    ASSERT_EQ(phone.fake.count("registerNotification"), 1u);
    EXPECT_TRUE(phone.fake.calls("registerNotification")[0].arg<bool>());
    using Args = MapServerInterface::SetFolderArgs;
    const auto steps = phone.fake.calls("setFolder");
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].arg<Args>(), Args("", {map::SetFolderFlag::dontCreate}, true));
    EXPECT_EQ(steps[1].arg<Args>(), Args("telecom", {map::SetFolderFlag::dontCreate}, false));
    EXPECT_EQ(steps[2].arg<Args>(), Args("msg", {map::SetFolderFlag::dontCreate}, false));
    const auto names = phone.fake.callNames();
    const auto at = [&](const char* method) { return std::find(names.begin(), names.end(), method); };
    EXPECT_LT(at("createServiceLink"), at("registerNotification"));
    EXPECT_LT(at("registerNotification"), at("setFolder"));
    EXPECT_LT(at("setFolder"), at("getMessagesListing"));
    const std::size_t reports = btkit::huMnsReports().size();
    phone.sendReport("<MAP-event-report/>");
    ASSERT_TRUE(spin([&] { return btkit::huMnsReports().size() == reports + 1 && !btkit::huMnsBusy(); }));
    EXPECT_TRUE(router->isReady());
}

// The phone's service answers a give-up's release and set-up "pending" and reports each by its
// link event, as the phone adapter does: the Connected event ends the relink, and the listing
// that waited is served without another bound.
TEST_F(MapRouterTest, AGiveUpsRelinkEndsWithThePhonesConnectedEvent) {
    util::ScopedTimeScale unscaled{1.0};
    const std::string messages = listing("phone", 200);
    phone.setObject("listing:inbox", messages);
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    ASSERT_NO_FATAL_FAILURE(giveUpPhone([this] {
        for (const char* method : {"disconnectServiceLink", "createServiceLink"}) {
            phone.fake.clearRules(method);
            phone.fake.on(method).reply(util::Status::pending);
        }
    }));
    phone.fake.broadcast(mapLinkDown());
    ASSERT_TRUE(spin([&] { return phone.fake.count("createServiceLink") == 1; }));
    phone.fake.broadcast(mapLink(bt::ConnectionEvents::Connected));
    ASSERT_TRUE(spin([] { return !btkit::huMapBusy(0); }, 3s));
    const auto out = btkit::huMapOutcome(0);
    EXPECT_FALSE(out.aborted) << int(out.code);
    EXPECT_TRUE(text(out.received) == messages) << out.received.size();
    EXPECT_TRUE(router->isReady());
}

// What a restart sets again is what the phone held on the link it released: not a registration or
// folder of a link that went down since; nor a folder the head unit that left had set (the phone's
// registration, its own, comes back all the same).
TEST_F(MapRouterTest, WhatALinkOrSessionThatEndedHadSetIsNotSetAgain) {
    util::ScopedTimeScale unscaled{1.0};
    const std::string messages = listing("phone", 200);
    phone.setObject("listing:inbox", messages);
    btkit::HuMapListing params;
    params.folder = "inbox";
    struct Case {
        const char* name;
        std::function<void()> before;  // once the phone holds the head unit's settings
        std::function<void()> rules;   // of the restart
        std::function<void()> during;  // once its set-up is on the wire
        std::size_t registrations;     // set again
    };
    const std::vector<Case> cases = {
        {"the link went down and up again",
         [&] {
             phone.fake.broadcast(mapLinkDown());
             ASSERT_TRUE(spin([&] { return !router->isConnected(); }));
             EXPECT_TRUE(text(run(0, [&] { return btkit::huMapMessagesListing(0, params); }).received) ==
                         messages);
         },
         [] {}, [] {}, 0},
        {"the head unit left during the restart", [] {},
         [this] { phone.fake.on("createServiceLink").never().once(); },
         [&] {
             btkit::huMapDisconnect(0);
             ASSERT_TRUE(spin([] { return !btkit::huMapConnected(0); }));
             ASSERT_TRUE(
                 phone.fake.release("createServiceLink", testkit::FakeReply::value(util::Status::success)));
             ASSERT_TRUE(btkit::huMapConnect(0));
             ASSERT_TRUE(spin([] { return btkit::huMapConnected(0) && !btkit::huMapBusy(0); }));
             ASSERT_TRUE(btkit::huMapMessagesListing(0, params));
         },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        phone.restoreRules();
        phone.fake.clearCalls();
        ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
        EXPECT_FALSE(run(0, [] { return btkit::huMapRegisterNotification(0, true); }).aborted);
        EXPECT_TRUE(run(0, [] { return btkit::huMapSetFolder(0, "telecom", 2, true); }).done);
        EXPECT_TRUE(text(run(0, [&] { return btkit::huMapMessagesListing(0, params); }).received) ==
                    messages);
        ASSERT_EQ(phone.fake.count("setFolder"), 1u);
        ASSERT_NO_FATAL_FAILURE(c.before());
        ASSERT_NO_FATAL_FAILURE(giveUpPhone(c.rules, Cut::overrun));
        ASSERT_TRUE(spin([&] { return phone.fake.count("createServiceLink") == 1; }));
        ASSERT_NO_FATAL_FAILURE(c.during());
        ASSERT_TRUE(spin([] { return !btkit::huMapBusy(0); }, 3s));
        EXPECT_TRUE(text(btkit::huMapOutcome(0).received) == messages);
        EXPECT_EQ(phone.fake.count("setFolder"), 0u);
        EXPECT_EQ(phone.fake.count("registerNotification"), c.registrations);
        EXPECT_TRUE(router->isReady());
        ASSERT_NO_FATAL_FAILURE(unlink());
    }
}

// The registration a restart sets again ends with its own end: an end of an earlier operation
// that comes before its answer, or one that names another operation, ends nothing of it. A
// registration still on the wire cannot be set again: the phone's link is lost, and marlend runs on.
TEST_F(MapRouterTest, TheRegistrationSetAgainEndsOnlyWithItsOwnEnd) {
    util::ScopedTimeScale unscaled{1.0};
    const std::string messages = listing("phone", 200);
    phone.setObject("listing:inbox", messages);
    const auto ends = [](map::MapEvents::EventId id, std::optional<map::OperId> oper) {
        map::MapEvent end(id);
        if (oper) {
            end.getParcels().add<map::OperId>("oper") = *oper;
            end.getParcels().add<map::MapResponseCode>("reason") = map::MapResponseCode::serviceUnavailable;
        }
        return end;
    };
    struct Case {
        const char* name;
        std::function<void()> before;  // once the head unit registered
        std::function<void()> rules;   // of the restart
        std::function<void()> during;  // once the registration is asked again
        bool kept;
        Cut cut = Cut::headUnitLeaves;
    };
    const std::vector<Case> cases = {
        {"an end before its answer", [] {},
         [this] {
             phone.fake.on("registerNotification").never().once();
             // The listing would still run when the registration's own end comes.
             phone.fake.on("continueOper").never().once();
         },
         [&] {
             phone.fake.broadcast(ends(map::MapEvents::complete, std::nullopt));
             spin([] { return false; }, 20ms);
             ASSERT_TRUE(phone.fake.release("registerNotification",
                                            testkit::FakeReply::value(util::Status::pending)));
             phone.fake.broadcast(ends(map::MapEvents::complete, map::OperId::setRegistration));
             ASSERT_TRUE(spin([&] { return phone.fake.count("continueOper") == 1; }));
             spin([] { return false; }, 20ms);
             ASSERT_TRUE(
                 phone.fake.release("continueOper", testkit::FakeReply::value(util::Status::success)));
             asio::post(peers.io(), [this] { phone.stream.next(); });
         },
         true},
        {"an end of another operation after its answer", [] {},
         [this] { phone.fake.on("registerNotification").reply(util::Status::pending).once(); },
         [&] {
             phone.fake.broadcast(ends(map::MapEvents::aborted, map::OperId::pullMessageListing));
             spin([] { return false; }, 20ms);
             phone.fake.broadcast(ends(map::MapEvents::complete, map::OperId::setRegistration));
         },
         true},
        {"a registration still on the wire",
         [this] {
             // The head unit registers again, the phone never answers, and the head unit leaves.
             phone.fake.on("registerNotification").never().once();
             ASSERT_TRUE(btkit::huMapRegisterNotification(0, true));
             ASSERT_TRUE(spin([&] { return phone.fake.count("registerNotification") == 2; }));
             btkit::huMapDisconnect(0);
             ASSERT_TRUE(spin([&] { return phone.fake.count("abortOper") == 1; }));
         },
         [] {}, [] {}, false, Cut::owedAlready},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        phone.restoreRules();
        phone.fake.clearCalls();
        ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
        EXPECT_FALSE(run(0, [] { return btkit::huMapRegisterNotification(0, true); }).aborted);
        ASSERT_NO_FATAL_FAILURE(c.before());
        ASSERT_NO_FATAL_FAILURE(giveUpPhone(c.rules, c.cut));
        ASSERT_TRUE(spin([&] { return phone.fake.count("createServiceLink") >= 1; }));
        if (c.kept) {
            ASSERT_TRUE(spin([&] { return phone.fake.count("registerNotification") == 1; }));
            ASSERT_NO_FATAL_FAILURE(c.during());
        }
        // Served at once on the link kept, or on the one the listing sets up again.
        ASSERT_TRUE(spin([] { return !btkit::huMapBusy(0); }, 3s));
        const auto out = btkit::huMapOutcome(0);
        EXPECT_FALSE(out.aborted) << int(out.code);
        EXPECT_TRUE(text(out.received) == messages) << out.received.size();
        EXPECT_EQ(phone.fake.count("createServiceLink"), c.kept ? 1u : 2u);
        EXPECT_EQ(log.contains("link not restored - lost"), !c.kept);
        phone.fake.release("registerNotification", testkit::FakeReply::value(util::Status::failed));
        ASSERT_NO_FATAL_FAILURE(unlink());
    }
}

// The router is disconnected while a give-up's release waits for the phone's link event: the
// phone ends its link once for each release, and the router's listener hears of it once.
TEST_F(MapRouterTest, TheLinksEndToldTwiceIsHeardOnce) {
    util::ScopedTimeScale unscaled{1.0};
    struct Heard : MapRouter::Listener {
        void onMapProxyConnected(util::Status, const bt::BtAddress&) override {}
        void onMapProxyDisconnected(util::Status, const bt::BtAddress&) override { ++downs; }
        int downs = 0;
    } heard;
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    router->setListener(&heard);
    ASSERT_NO_FATAL_FAILURE(giveUpPhone([this] {
        phone.fake.clearRules("disconnectServiceLink");
        phone.fake.on("disconnectServiceLink").reply(util::Status::pending);
    }));
    spin([] { return false; }, 20ms);
    // As the connection manager disconnects: no link by trigger.
    router->allowConnectionByTrigger(false);
    EXPECT_EQ(router->disconnectServiceLink(), 2u);
    spin([] { return false; }, 20ms);
    phone.fake.broadcast(mapLinkDown());
    phone.fake.broadcast(mapLinkDown());
    ASSERT_TRUE(spin([&] { return heard.downs == 1; }, 3s));
    ASSERT_TRUE(spin([] { return !btkit::huMapBusy(0); }, 3s));
    spin([] { return false; }, 50ms);
    EXPECT_EQ(heard.downs, 1);
    EXPECT_FALSE(router->isConnected());
    router->setListener(nullptr);
}

}  // namespace
