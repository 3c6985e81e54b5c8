// The permission rule over sequences of settings, WCC requests, modem reports and answers (held,
// failed or late), each checked after every action against the model of the driver's orders
// (ConnectionRig.h). Every sequence ends with an automatic round between answers to every held
// call: then the link is up where the model allows a connect and down where it forbids one. The sequences are
// also the seed corpus of the connection rule's fuzz target, and its dictionary holds every action.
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

// The modem reports the permissions (it does at every SIM-id event) while a forbid waits behind a
// query held at the modem; a connect is asked; then the forbid reaches the modem.
Actions staleReportWhileAForbidWaits(bool roaming, bool wcc, bool forbidFails) {
    return ready(roaming) + Actions{step::query(1),
                                    setting(roaming, false, 2),
                                    step::permissions(true, Permit::kYes),
                                    wcc ? step::wccConnect() : step::autoRound(),
                                    step::answer(Held::kRoamingQuery),
                                    step::answer(setter(roaming), forbidFails)};
}

// The forbid fails at the modem (its link is down); when the link is back the modem reports the
// permission it had stored.
Actions forbidFailsThenTheModemReportsItsOwn(bool roaming) {
    return ready(roaming) + Actions{setting(roaming, false, 2), step::answer(setter(roaming), true),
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
                                    step::answer(setter(roaming), true),
                                    step::answer(setter(roaming), true),
                                    step::answer(setter(roaming), true)};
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
                       step::answer(Held::kConnect, false, true), step::accessPoint(true),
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
    {"PermitFailsAtTheLink",
     ready() + Actions{step::permissions(false, Permit::kYes), step::setData(true, 2),
                       step::answer(Held::kSetData, true), step::autoRound(), step::wccConnect()}},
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
     {step::status(PermissionModel::kConnectedRoaming), step::answer(Held::kDisconnect, true)}},
    {"OfflineWhileConnectedDisconnectFails",
     ready() + Actions{step::wccConnect(), step::answer(Held::kConnect), step::offline(true),
                       step::answer(Held::kDisconnect, true), step::answer(Held::kDisconnect, true)}},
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
    EXPECT_TRUE(rig.faults().empty()) << rig.transcript();
    const PermissionModel& model = rig.model();
    if (model.forbidden()) {
        EXPECT_FALSE(rig.linkUpOrComing()) << rig.transcript();
    } else if (model.connectAllowed() && accessPoint) {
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
    for (int op = 0; op <= 12; ++op) {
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
