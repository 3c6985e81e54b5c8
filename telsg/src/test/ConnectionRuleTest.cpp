// The permission rule over sequences of settings, WCC requests, modem reports and answers (held,
// failed, done without effect, without the report after) and time passing, each checked after every
// action against what the driver expects (ConnectionRig.h, PermissionModel.h). Every sequence ends
// with an automatic round between answers to every held call, and once the service's retries are
// over another: then the link is up where the orders allow a connect and down where they forbid one. The
// sequences are also the seed corpus of the connection rule's fuzz target, and its dictionary holds every
// action.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "telsg/src/RpcTransactionQueue.h"
#include "telsg/src/test/ConnectionRig.h"
#include "telsg/src/test/ConnectionSteps.h"

namespace {

using namespace telsgtest;
using Actions = std::vector<Action>;
using Kind = PermissionModel::Kind;

struct RuleCase {
    const char* name;
    Actions actions;
};

void PrintTo(const RuleCase& c, std::ostream* os) {
    *os << c.name;
}

Actions operator+(Actions a, const Actions& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Action setting(bool roaming, bool allowed, int16_t client) {
    return roaming ? step::setRoaming(allowed, client) : step::setData(allowed, client);
}
Held setter(bool roaming) {
    return roaming ? Held::kSetRoaming : Held::kSetData;
}

// Data and roaming data permitted, a network with its access point.
Actions ready(bool roaming = false) {
    return {step::permissions(true, Permit::kYes), step::accessPoint(roaming)};
}

// Connected by the WCC peer, then the driver forbids mobile data: a disconnect at the modem.
Actions connectedThenForbidden() {
    return ready() + Actions{step::wccConnect(), step::answer(Held::kConnect), step::setData(false, 2),
                             step::answer(Held::kSetData)};
}

// The modem reports the permissions (it does at every SIM-id event) while a forbid waits behind a
// query held at the modem; a connect is asked; then the forbid reaches the modem.
Actions staleReportWhileAForbidWaits(bool roaming, bool wcc, bool forbidFails) {
    return ready(roaming) +
           Actions{step::query(1),
                   setting(roaming, false, 2),
                   step::permissions(true, Permit::kYes),
                   wcc ? step::wccConnect() : step::autoRound(),
                   step::answer(Held::kRoamingQuery),
                   step::answer(setter(roaming), forbidFails ? Outcome::kFailed : Outcome::kDone)};
}

// The forbid fails at the modem (its link is down); when the link is back the modem reports the
// permission it had stored.
Actions forbidFailsThenTheModemReportsItsOwn(bool roaming) {
    return ready(roaming) + Actions{setting(roaming, false, 2),
                                    step::answer(setter(roaming), Outcome::kFailed),
                                    step::permissions(true, Permit::kYes), step::autoRound()};
}

// A forbid of client 2 waits; its second one waits as the service's own; client 3's forbid, refused
// by the queue behind its own permit, rides on it; every call of the setter fails.
Actions ridingForbidFailsAtTheLink(bool roaming) {
    return ready(roaming) + Actions{step::query(1),
                                    setting(roaming, false, 2),
                                    setting(roaming, false, 2),
                                    setting(roaming, true, 3),
                                    setting(roaming, false, 3),
                                    step::answer(Held::kRoamingQuery),
                                    step::answer(setter(roaming), Outcome::kFailed),
                                    step::answer(setter(roaming), Outcome::kFailed),
                                    step::answer(setter(roaming), Outcome::kFailed)};
}

// A link connected, then taken down by the forbid (data, or offline mode), whose disconnects the
// modem answers done six times leaving the link up (the pauses grow to the longest); the forbid is
// withdrawn and a new one comes: its disconnect goes at once.
Actions newForbidAfterTheLongestPause(bool offline) {
    Actions a = ready() + Actions{step::wccConnect(), step::answer(Held::kConnect)};
    a = a + (offline ? Actions{step::offline(true)}
                     : Actions{step::setData(false, 2), step::answer(Held::kSetData)});
    for (int round = 0; round < 6; ++round) {
        a = a + Actions{step::answer(Held::kDisconnect, Outcome::kDoneNothing)};
        a = a + (round < 5 ? Actions{step::time(70)} : Actions{});
    }
    a = a + (offline
                 ? Actions{step::offline(false), step::offline(true)}
                 : Actions{step::setData(true, 2), step::answer(Held::kSetData), step::setData(false, 2)});
    return a + Actions{step::time(10)};
}

const RuleCase kRuleCases[] = {
    {"StaleReportDataAutomaticDone", staleReportWhileAForbidWaits(false, false, false)},
    {"StaleReportDataAutomaticFailed", staleReportWhileAForbidWaits(false, false, true)},
    {"StaleReportDataWccDone", staleReportWhileAForbidWaits(false, true, false)},
    {"StaleReportDataWccFailed", staleReportWhileAForbidWaits(false, true, true)},
    {"StaleReportRoamingAutomaticDone", staleReportWhileAForbidWaits(true, false, false)},
    {"StaleReportRoamingAutomaticFailed", staleReportWhileAForbidWaits(true, false, true)},
    {"StaleReportRoamingWccDone", staleReportWhileAForbidWaits(true, true, false)},
    {"StaleReportRoamingWccFailed", staleReportWhileAForbidWaits(true, true, true)},
    {"DataForbidFailedThenTheModemReportsItsOwn", forbidFailsThenTheModemReportsItsOwn(false)},
    {"RoamingForbidFailedThenTheModemReportsItsOwn", forbidFailsThenTheModemReportsItsOwn(true)},
    {"ConnectedByReportWhileDataForbidden",
     ready() + Actions{step::setData(false, 2), step::drain(), step::status(PermissionModel::kConnecting),
                       step::status(PermissionModel::kConnected)}},
    {"RoamingByReportWhileRoamingDataForbidden",
     ready() + Actions{step::setRoaming(false, 2), step::drain(),
                       step::status(PermissionModel::kConnectedRoaming)}},
    {"RoamsWhileConnecting",
     ready() + Actions{step::setRoaming(false, 2), step::drain(), step::autoRound(),
                       step::answer(Held::kConnect, Outcome::kDoneSlowly), step::accessPoint(true),
                       step::status(PermissionModel::kConnectedRoaming)}},
    {"OfflineWhileConnecting",
     ready() + Actions{step::status(PermissionModel::kConnecting), step::offline(true)}},
    {"AutomaticRoundWhileOffline", ready() + Actions{step::offline(true), step::autoRound()}},
    {"OfflineWithAConnectQueued",
     ready() + Actions{step::holdConnectionQueue(1), step::wccConnect(), step::offline(true),
                       step::answer(Held::kSetAccessPoint)}},
    {"RidingDataForbidFailsAtTheLink", ridingForbidFailsAtTheLink(false)},
    {"RidingRoamingForbidFailsAtTheLink", ridingForbidFailsAtTheLink(true)},
    {"WccConnectRefusedForbidFirst",
     ready() + Actions{step::holdConnectionQueue(1), step::setData(false, 2), step::answer(Held::kSetData),
                       step::wccConnect(), step::answer(Held::kSetAccessPoint)}},
    {"WccConnectRefusedConnectFirst",
     ready() + Actions{step::holdConnectionQueue(1), step::wccConnect(), step::setData(false, 2),
                       step::answer(Held::kSetData), step::answer(Held::kSetAccessPoint)}},
    {"WccConnectCancelledByADisconnect",
     ready() + Actions{step::holdConnectionQueue(1), step::wccConnect(), step::wccDisconnect(),
                       step::answer(Held::kSetAccessPoint)}},
    // While the connection queue is busy only the newest WCC connect waits to be told.
    {"WccConnectsWhileTheQueueIsBusy",
     ready() + Actions{step::holdConnectionQueue(1), step::wccConnect(), step::wccConnect(),
                       step::wccConnect(), step::wccDisconnect(), step::answer(Held::kSetAccessPoint)}},
    {"PermitFailsAtTheLink", ready() + Actions{step::permissions(false, Permit::kYes), step::setData(true, 2),
                                               step::answer(Held::kSetData, Outcome::kFailed),
                                               step::autoRound(), step::wccConnect()}},
    {"PermitTakesEffectOnceTheModemHasIt",
     ready() + Actions{step::permissions(false, Permit::kYes), step::setData(true, 2), step::autoRound(),
                       step::answer(Held::kSetData), step::autoRound()}},
    // The disconnect the rule queued behind a connect at the modem finds the link allowed again.
    {"OfflineOnAndOffWhileAConnectIsAtTheModem",
     ready() + Actions{step::wccConnect(), step::offline(true), step::offline(false),
                       step::answer(Held::kConnect)}},
    {"ForbidAndPermitWhileAConnectIsAtTheModem",
     ready() + Actions{step::wccConnect(), step::setData(false, 2), step::answer(Held::kSetData),
                       step::setData(true, 2), step::answer(Held::kSetData), step::answer(Held::kConnect)}},
    // The modem fails the disconnect of a link the rule forbids: the service tries again.
    {"RoamingLinkAtAFreshStartDisconnectFails",
     {step::status(PermissionModel::kConnectedRoaming), step::answer(Held::kDisconnect, Outcome::kFailed)}},
    {"OfflineWhileConnectedDisconnectFails",
     ready() + Actions{step::wccConnect(), step::answer(Held::kConnect), step::offline(true),
                       step::answer(Held::kDisconnect, Outcome::kFailed), step::time(3),
                       step::answer(Held::kDisconnect, Outcome::kFailed)}},
    // The modem service answers a disconnect it cannot start done, and then reports the link
    // still up: tried again after a pause, not at once at every report.
    {"DisconnectDoneLinkStillUp",
     connectedThenForbidden() + Actions{step::answer(Held::kDisconnect, Outcome::kDoneNothing),
                                        step::status(PermissionModel::kConnected), step::time(3),
                                        step::answer(Held::kDisconnect, Outcome::kDoneNothing),
                                        step::status(PermissionModel::kConnected), step::time(10)}},
    // Answered done, and the report after never comes: the link still says "disconnecting".
    {"DisconnectDoneWithoutAReport",
     connectedThenForbidden() + Actions{step::answer(Held::kDisconnect, Outcome::kDoneNothingSilent),
                                        step::time(30), step::time(30), step::time(30), step::time(30)}},
    {"DisconnectFailsWithoutAReport",
     connectedThenForbidden() + Actions{step::answer(Held::kDisconnect, Outcome::kFailedSilent),
                                        step::time(30), step::time(30), step::time(30), step::time(30),
                                        step::answer(Held::kDisconnect, Outcome::kFailed), step::time(30)}},
    {"ConnectDoneWithoutAReportThenForbidden",
     ready() + Actions{step::wccConnect(), step::answer(Held::kConnect, Outcome::kDoneSilent),
                       step::setData(false, 2), step::answer(Held::kSetData)}},
    // The link says "disconnecting" for good; the rule's disconnect tried again joins the peer's
    // that waits, and goes to the modem all the same.
    {"PeerDisconnectWaitsWhileTheLinkSaysDisconnecting",
     ready() + Actions{step::wccConnect(), step::answer(Held::kConnect), step::wccDisconnect(),
                       step::answer(Held::kDisconnect, Outcome::kDoneSlowly), step::setData(false, 2),
                       step::answer(Held::kSetData), step::holdConnectionQueue(1), step::wccDisconnect(),
                       step::time(3), step::answer(Held::kSetAccessPoint), step::time(30), step::time(30),
                       step::time(30), step::time(30)}},
    // A WCC connect waits behind the disconnect of a link that roams without roaming data; the
    // modem answers done and the link stays up.
    {"WccConnectAfterTheDisconnectOfARoamingLink",
     {step::permissions(true, Permit::kNo), step::accessPoint(false),
      step::status(PermissionModel::kConnectedRoaming), step::wccConnect(),
      step::answer(Held::kDisconnect, Outcome::kDoneNothing)}},
    // The rule's disconnect waits behind the peer's, which the modem answers done leaving the link
    // up: it goes when the pause ends, not at once.
    {"RuleDisconnectBehindThePeers",
     ready() + Actions{step::wccConnect(), step::answer(Held::kConnect), step::wccDisconnect(),
                       step::setData(false, 2), step::answer(Held::kSetData),
                       step::status(PermissionModel::kConnected),
                       step::answer(Held::kDisconnect, Outcome::kDoneNothing), step::time(3)}},
    // The forbid is withdrawn while a disconnect waits to be tried again: the WCC connect waiting
    // behind a held call goes on when the pause ends.
    {"PermitAgainWhileADisconnectWaits",
     connectedThenForbidden() + Actions{step::answer(Held::kDisconnect, Outcome::kFailed),
                                        step::setData(true, 2), step::answer(Held::kSetData),
                                        step::holdConnectionQueue(1), step::wccConnect(), step::time(3),
                                        step::answer(Held::kSetAccessPoint)}},
    // A forbid the modem failed is sent again on a timer, with no report needed.
    {"DataForbidFailsAndNothingIsReported",
     ready() + Actions{step::setData(false, 2), step::answer(Held::kSetData, Outcome::kFailed),
                       step::time(30), step::answer(Held::kSetData, Outcome::kFailed), step::time(30),
                       step::time(30), step::time(30)}},
    {"RoamingForbidFailsAndNothingIsReported",
     ready(true) + Actions{step::setRoaming(false, 2), step::answer(Held::kSetRoaming, Outcome::kFailed),
                           step::time(30), step::time(30), step::time(30), step::time(30)}},
    // The modem answers the forbid done, keeps its permit and reports it.
    {"DataForbidDoneButTheModemReportsItsOwn",
     ready() + Actions{step::setData(false, 2), step::answer(Held::kSetData, Outcome::kDoneNothing),
                       step::permissions(true, Permit::kYes), step::time(3)}},
    // The modem keeps reporting its own permission, each time before the service's pause ends.
    {"TheModemKeepsReportingItsOwn",
     ready() +
         Actions{step::setData(false, 2), step::answer(Held::kSetData, Outcome::kDoneNothing),
                 step::permissions(true, Permit::kYes), step::time(1), step::permissions(true, Permit::kYes),
                 step::time(1), step::permissions(true, Permit::kYes), step::time(1),
                 step::permissions(true, Permit::kYes), step::time(3), step::permissions(true, Permit::kYes),
                 step::time(10), step::permissions(true, Permit::kYes), step::time(30),
                 step::permissions(true, Permit::kYes), step::time(30), step::permissions(true, Permit::kYes),
                 step::time(30)}},
    // The forbid sent again waits behind the driver's own forbid, which fails.
    {"ForbidSentAgainWaitsBehindTheDrivers",
     ready() + Actions{step::setData(false, 2), step::answer(Held::kSetData, Outcome::kFailed),
                       step::setData(false, 2), step::time(3), step::answer(Held::kSetData, Outcome::kFailed),
                       step::time(3)}},
    // The pause of a forbid sent again ends while the driver's next forbid waits as the service's
    // own (the same client's first one waits already): it waits on, and is answered.
    {"PauseEndsWhileTheDriversForbidWaitsAsTheServicesOwn",
     ready() + Actions{step::setData(false, 2), step::answer(Held::kSetData, Outcome::kFailed),
                       step::query(1), step::setData(false, 2), step::setData(false, 2), step::time(3)}},
    // A new forbid after a permit, or offline mode after it was off, goes to the modem at once, not
    // after the pause of the forbid before.
    {"NewDataForbidAfterTheLongestPause", newForbidAfterTheLongestPause(false)},
    {"NewOfflineModeAfterTheLongestPause", newForbidAfterTheLongestPause(true)},
    // The third disconnect is answered done with no report after it: "disconnecting" outlives the
    // answer. After a permit a new forbid comes while a query holds the permissions queue: the link
    // may be up, it is taken down at once.
    {"NewForbidWhileDisconnectingOutlivesItsAnswer",
     connectedThenForbidden() +
         Actions{step::answer(Held::kDisconnect, Outcome::kDoneNothing), step::time(3),
                 step::answer(Held::kDisconnect, Outcome::kDoneNothing), step::time(10),
                 step::answer(Held::kDisconnect, Outcome::kDoneNothingSilent), step::setData(true, 2),
                 step::answer(Held::kSetData), step::query(1), step::setData(false, 2), step::time(10)}},
    // The driver's permit holds against the modem's report.
    {"DataPermitHoldsAgainstTheModemsReport",
     ready() + Actions{step::permissions(false, Permit::kYes), step::setData(true, 2),
                       step::answer(Held::kSetData), step::permissions(false, Permit::kYes),
                       step::wccConnect()}},
    {"RoamingPermitHoldsAgainstTheModemsReport",
     ready(true) + Actions{step::permissions(true, Permit::kNo), step::setRoaming(true, 2),
                           step::answer(Held::kSetRoaming), step::permissions(true, Permit::kNo),
                           step::wccConnect()}},
};

// Each sequence ends so: everything answered, the automatic connection's round, and again
// everything answered.
Actions played(const RuleCase& c) {
    return c.actions + Actions{step::drain(), step::autoRound(), step::drain()};
}

class ConnectionRuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ConnectionRuleTest, TheServiceFollowsTheDriversOrders) {
    const Actions actions = played(GetParam());
    ConnectionRig rig;
    bool accessPoint = false;
    for (const Action& action : actions) {
        accessPoint = accessPoint || action.kind == Action::kAccessPoint;
        rig.play(action);
    }
    rig.finish();
    // Once the retries are over, one more round.
    rig.play(step::autoRound());
    rig.play(step::drain());
    EXPECT_TRUE(rig.faults().empty()) << rig.transcript();
    const PermissionModel& model = rig.model();
    if (model.mustBeDown()) {
        EXPECT_FALSE(rig.linkUpOrComing()) << rig.transcript();
    } else if (model.mayConnect() && accessPoint) {
        EXPECT_TRUE(rig.linkUpOrComing()) << rig.transcript();
    }
}

INSTANTIATE_TEST_SUITE_P(Sequences, ConnectionRuleTest, ::testing::ValuesIn(kRuleCases),
                         [](const ::testing::TestParamInfo<RuleCase>& info) { return info.param.name; });

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string hex(const std::string& bytes) {
    static const char* const digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += std::string("\\x") + digits[c >> 4] + digits[c & 15];
    }
    return out;
}

// The seeds: each sequence of the table, and the table's sequences three after another (so that the
// fuzzer starts from inputs of 20 steps and more).
std::vector<std::pair<std::string, std::string>> seeds() {
    std::vector<std::pair<std::string, std::string>> out;
    const std::size_t count = std::size(kRuleCases);
    for (std::size_t i = 0; i < count; ++i) {
        out.emplace_back(kRuleCases[i].name, encode(played(kRuleCases[i])));
        if (i % 3 == 0) {
            Actions chain;
            for (std::size_t j = i; j < i + 3 && j < count; ++j) {
                chain = chain + played(kRuleCases[j]);
            }
            out.emplace_back(std::string("Chain") + kRuleCases[i].name, encode(chain));
        }
    }
    return out;
}

TEST(ConnectionRuleCorpus, HoldsEverySequenceOfTheTable) {
    for (const auto& [name, bytes] : seeds()) {
        EXPECT_EQ(hex(fileText(std::string(CONNECTION_CORPUS) + "/" + name)), hex(bytes)) << name;
    }
}

// Every action, as the fuzz target's dictionary lists it.
TEST(ConnectionRuleCorpus, DictionaryNamesEveryAction) {
    std::set<std::string> expected;
    for (int op = 0; op <= 13; ++op) {
        for (int arg = 0; arg < 256; ++arg) {
            expected.insert(
                hex(Action::decode(static_cast<uint8_t>(op), static_cast<uint8_t>(arg)).encode()));
        }
    }
    std::set<std::string> listed;
    std::ifstream in(CONNECTION_DICTIONARY);
    for (std::string line; std::getline(in, line);) {
        const auto open = line.find('"');
        if (open != std::string::npos) {
            listed.insert(line.substr(open + 1, line.rfind('"') - open - 1));
        }
    }
    EXPECT_EQ(listed, expected);
}

// With the permissions queue full, a client's forbids beyond its first wait nowhere: refused; and no
// more forbids ride on the service's own than the queue holds.
TEST(ConnectionRuleBounds, ForbidsRidingOnTheServicesOwnAreBounded) {
    constexpr int kBound =
        static_cast<int>(telsg::RpcTransactionQueue<TelSGServiceImpl::Processor>::kMaxWaiting);
    for (bool roaming : {false, true}) {
        SCOPED_TRACE(roaming);
        const Kind kind = roaming ? PermissionModel::kRoaming : PermissionModel::kData;
        ConnectionRig rig;
        for (int16_t client = 1; client <= kBound + 1; ++client) {
            rig.query(client);  // one at the modem, the others wait
        }
        int taken = 0;
        for (int i = 0; i < 3000; ++i) {
            taken += rig.setPermission(kind, false, 2000) ? 1 : 0;
        }
        EXPECT_EQ(taken, 1) << "one head-unit client's forbids";
        int riders = 0;
        for (int16_t client = 3000; client < 3000 + 2 * kBound; ++client) {
            riders += rig.setPermission(kind, false, client) ? 1 : 0;
        }
        EXPECT_EQ(riders, kBound) << "forbids of distinct clients";
        rig.play(step::drain());
        rig.finish();
        EXPECT_TRUE(rig.faults().empty()) << rig.transcript();
        EXPECT_EQ(rig.modemCalls(setter(roaming)), 1u);
    }
}

// Data and roaming forbids of many clients alternate on a full permissions queue: each is taken, and
// the modem hears one of each kind.
TEST(ConnectionRuleBounds, AlternatingForbidsOnAFullQueueReachTheModemOnce) {
    constexpr int kBound =
        static_cast<int>(telsg::RpcTransactionQueue<TelSGServiceImpl::Processor>::kMaxWaiting);
    ConnectionRig rig;
    for (int16_t client = 1; client <= kBound + 1; ++client) {
        rig.query(client);
    }
    for (int16_t client = 300; client < 340; ++client) {
        EXPECT_TRUE(rig.setPermission(client % 2 == 0 ? PermissionModel::kRoaming : PermissionModel::kData,
                                      false, client))
            << client;
    }
    rig.play(step::drain());
    rig.finish();
    EXPECT_TRUE(rig.faults().empty()) << rig.transcript();
    EXPECT_EQ(rig.modemCalls(Held::kSetData), 1u);
    EXPECT_EQ(rig.modemCalls(Held::kSetRoaming), 1u);
}

// kelvane's answer to a disconnect it cannot carry out: "disconnecting", done, then the link's real
// status "connected". Played ten times five seconds apart, the service asks again after pauses that
// grow, not at every report (it used to ask at once every time: two daemons could trade disconnects
// without end); once the modem takes the link down, it stops, and a link that comes up again is
// taken down as the first one was.
TEST(ConnectionRuleRetries, ADisconnectThatLeavesTheLinkUpIsAskedAgainAfterGrowingPauses) {
    ConnectionRig rig;
    for (const Action& action : connectedThenForbidden()) {
        rig.play(action);
    }
    ASSERT_EQ(rig.modemCalls(Held::kDisconnect), 1u) << rig.transcript();
    constexpr std::size_t kRounds = 10;
    for (std::size_t round = 0; round < kRounds; ++round) {
        rig.play(step::answer(Held::kDisconnect, Outcome::kDoneNothing));
        rig.play(step::time(5));
    }
    const std::vector<uint64_t> asked = rig.callTimes(Held::kDisconnect);
    EXPECT_TRUE(rig.faults().empty()) << rig.transcript();
    EXPECT_GE(asked.size(), 3u) << "it keeps trying";
    EXPECT_LE(asked.size(), kRounds / 2) << rig.transcript();
    for (std::size_t i = 2; i < asked.size(); ++i) {
        EXPECT_GE(asked[i] - asked[i - 1], asked[i - 1] - asked[i - 2])
            << "pause " << i << " " << rig.transcript();
    }
    rig.play(step::time(70));
    rig.play(step::answer(Held::kDisconnect));
    EXPECT_FALSE(rig.linkUpOrComing()) << rig.transcript();
    // The link comes up again: taken down at once, and tried again soon, as the first time.
    const std::size_t before = rig.callTimes(Held::kDisconnect).size();
    rig.play(step::status(PermissionModel::kConnected));
    EXPECT_EQ(rig.callTimes(Held::kDisconnect).size(), before + 1) << rig.transcript();
    rig.play(step::answer(Held::kDisconnect, Outcome::kDoneNothing));
    rig.play(step::time(3));
    EXPECT_EQ(rig.callTimes(Held::kDisconnect).size(), before + 2) << rig.transcript();
    rig.play(step::answer(Held::kDisconnect));
    rig.finish();
    EXPECT_EQ(rig.callTimes(Held::kDisconnect).size(), before + 2)
        << "once down, no more" << rig.transcript();
    EXPECT_TRUE(rig.faults().empty()) << rig.transcript();
}

// The driver's forbid of mobile data, and the modem fails every setting of it (its link is down), ten
// times five seconds apart: it is sent again after pauses that grow until the modem holds it; when
// the modem says otherwise once more, sent again as soon as the first time.
TEST(ConnectionRuleRetries, AForbidTheModemFailsIsSentAgainAfterGrowingPauses) {
    ConnectionRig rig;
    for (const Action& action : ready() + Actions{step::setData(false, 2)}) {
        rig.play(action);
    }
    constexpr std::size_t kRounds = 10;
    for (std::size_t round = 0; round < kRounds; ++round) {
        rig.play(step::answer(Held::kSetData, Outcome::kFailed));
        rig.play(step::time(5));
    }
    const std::vector<uint64_t> sent = rig.callTimes(Held::kSetData);
    EXPECT_TRUE(rig.faults().empty()) << rig.transcript();
    EXPECT_GE(sent.size(), 3u) << "it keeps trying";
    EXPECT_LE(sent.size(), kRounds / 2) << rig.transcript();
    for (std::size_t i = 2; i < sent.size(); ++i) {
        EXPECT_GE(sent[i] - sent[i - 1], sent[i - 1] - sent[i - 2])
            << "pause " << i << " " << rig.transcript();
    }
    rig.play(step::time(70));
    rig.play(step::answer(Held::kSetData));
    const std::size_t before = rig.callTimes(Held::kSetData).size();
    rig.play(step::permissions(true, Permit::kYes));
    rig.play(step::time(3));
    EXPECT_EQ(rig.callTimes(Held::kSetData).size(), before + 1) << rig.transcript();
    rig.finish();
    EXPECT_TRUE(rig.faults().empty()) << rig.transcript();
}

// The pause a report of the modem began meanwhile holds for the forbid the service sends again and
// that waited behind a query: the pauses between its sends never shrink.
TEST(ConnectionRuleRetries, AForbidSentAgainWaitsForThePauseAReportBegan) {
    ConnectionRig rig;
    for (const Action& action :
         ready() + Actions{step::setData(false, 2), step::answer(Held::kSetData, Outcome::kFailed),
                           step::query(1), step::time(3), step::permissions(true, Permit::kYes),
                           step::time(3), step::answer(Held::kRoamingQuery),
                           step::answer(Held::kSetData, Outcome::kFailed), step::time(3),
                           step::answer(Held::kSetData, Outcome::kFailed), step::time(10)}) {
        rig.play(action);
    }
    const std::vector<uint64_t> sent = rig.callTimes(Held::kSetData);
    ASSERT_GE(sent.size(), 3u) << rig.transcript();
    for (std::size_t i = 2; i < sent.size(); ++i) {
        EXPECT_GE(sent[i] - sent[i - 1], sent[i - 1] - sent[i - 2])
            << "pause " << i << " " << rig.transcript();
    }
    rig.finish();
    EXPECT_TRUE(rig.faults().empty()) << rig.transcript();
}

// Answered done, the disconnect took the link down but no report came: "disconnecting" outlives the
// answer, and the automatic connection waits for it to end. The service asks the modem for the
// link's status, and after the forbid is withdrawn the automatic round connects again.
TEST(ConnectionRuleRetries, ADisconnectingThatOutlivesItsAnswerIsAskedAbout) {
    ConnectionRig rig;
    for (const Action& action :
         connectedThenForbidden() + Actions{step::answer(Held::kDisconnect, Outcome::kDoneSilent),
                                            step::setData(true, 2), step::answer(Held::kSetData),
                                            step::time(3), step::autoRound()}) {
        rig.play(action);
    }
    EXPECT_EQ(rig.modemCalls(Held::kConnect), 2u) << rig.transcript();
    rig.finish();
    EXPECT_TRUE(rig.faults().empty()) << rig.transcript();
}

// A disconnect the WCC peer asked for runs whatever the rule says.
TEST(ConnectionRulePeer, ThePeersDisconnectDoesNotLookAtTheRule) {
    ConnectionRig rig;
    for (const Action& action : ready() + Actions{step::wccConnect(), step::wccDisconnect(),
                                                  step::answer(Held::kConnect), step::drain()}) {
        rig.play(action);
    }
    rig.finish();
    EXPECT_TRUE(rig.faults().empty()) << rig.transcript();
    EXPECT_EQ(rig.modemCalls(Held::kDisconnect), 1u);
    EXPECT_FALSE(rig.linkUpOrComing());
}

}  // namespace
