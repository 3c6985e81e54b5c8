// Every operation marlend relays or dispatches for the head unit, cut at every step at which it
// waits for a peer. A normal run records the steps: the calls marlend makes to the fake services
// (each waits at the fake's gate until the sweep lets it through) and the events the peer sends of
// its own. Then, once per step, way of cutting and way of answering, the run is repeated and cut
// there: the head unit's link drops, or the phone's, or the head unit drops and at once starts the
// next operation. What the step held back (the answer, the event) and the end the peer owes of the
// cut operation come then, or past the bound, or twice, or never (a phone service answers a call
// it never finishes once its link goes). After each: marlend still runs, the side that stayed got
// one answer per request, nothing reached a session that did not ask, and the next operation gives
// what the normal run gave.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "debug/OSW_debugTest.h"
#include "hu/src/test/SweepRig.h"

namespace {

using namespace dropsweep;

// One operation of the head unit (or, for the merge, of the router itself) and how to cut it.
struct Operation {
    const char* name;
    std::function<void(SweepRig&)> setUp;
    std::function<void(SweepRig&)> start;
    std::function<bool(SweepRig&)> done;
    // What the asker got, comparable between runs.
    std::function<std::string(SweepRig&)> outcome;
    // What the asker has heard so far of a running operation (the head unit's serial link only).
    std::function<std::string(SweepRig&)> progress = [](SweepRig&) { return std::string(); };
    // How many answers the asker's operation got toward it (one expected).
    std::function<std::size_t(SweepRig&)> answers;
    // The peer's next event of its own; false when it has none now.
    std::function<bool(SweepRig&)> peerEvent;
    std::function<void(SweepRig&)> dropAsker;  // none for the merge
    std::function<void(SweepRig&)> reconnectAsker;
    std::function<void(SweepRig&)> dropPhone;  // none where the phone has no link of its own
    std::function<void(SweepRig&)> restorePhone;
    // The calls with which marlend ends an operation it cut at the peer.
    std::set<std::string> aborts;
};

// The object by its size and digest: a failed comparison prints no megabytes.
std::string outcomeText(const btkit::HuOutcome& out) {
    if (out.aborted) {
        return "aborted " + std::to_string(out.code);
    }
    return "done " + std::to_string(out.received.size()) + " bytes, digest " +
           std::to_string(std::hash<std::string>()(hutest::text(out.received)));
}

std::vector<Operation> operations() {
    const auto never = [](SweepRig&) { return false; };
    const auto pbapOp = [&](const char* name, uint8_t oper, const char* object) {
        Operation op;
        op.name = name;
        op.setUp = [](SweepRig& r) {
            r.linkPbap();
            r.connectHuPbap();
        };
        op.start = [oper, object](SweepRig&) {
            btkit::clearCalls();
            btkit::HuPbapPull p;
            p.name = object;
            ASSERT_TRUE(btkit::huPbapPull(oper, p));
        };
        op.done = [](SweepRig&) { return !btkit::huPbapBusy(); };
        op.outcome = [](SweepRig&) { return outcomeText(btkit::huPbapOutcome()); };
        op.answers = [](SweepRig&) {
            return btkit::calls("PBAP_ServerAbort").size() + (btkit::huPbapOutcome().aborted ? 0u : 1u);
        };
        op.peerEvent = never;
        op.dropAsker = [](SweepRig& r) {
            btkit::huPbapDisconnect();
            r.drainUntil([] { return !btkit::huPbapConnected(); });
        };
        op.reconnectAsker = [](SweepRig& r) { r.connectHuPbap(); };
        op.dropPhone = [](SweepRig& r) {
            r.gatewayRules(false);
            r.pbapPhone.fake.broadcast(linkDown(bt::BtProfile::PBAP));
            r.linkGone(&r.pbapPhone.fake);
        };
        op.restorePhone = [](SweepRig& r) { r.gatewayRules(true); };
        op.aborts = {"pbapPhone.abortOper"};
        return op;
    };
    const auto mapOp = [&](const char* name, std::function<bool()> start) {
        Operation op;
        op.name = name;
        op.setUp = [](SweepRig& r) {
            r.linkMap();
            r.connectHuMap();
        };
        op.start = [start](SweepRig&) {
            btkit::clearCalls();
            ASSERT_TRUE(start());
        };
        op.done = [](SweepRig&) { return !btkit::huMapBusy(kPhoneInstance); };
        op.outcome = [](SweepRig&) {
            return outcomeText(btkit::huMapOutcome(kPhoneInstance)) + " handle " +
                   btkit::huMapParams(kPhoneInstance).msgHandle;
        };
        op.answers = [](SweepRig&) {
            return btkit::calls("MAP_ServerAbort").size() +
                   (btkit::huMapOutcome(kPhoneInstance).aborted ? 0u : 1u);
        };
        op.peerEvent = never;
        op.dropAsker = [](SweepRig& r) {
            btkit::huMapDisconnect(kPhoneInstance);
            r.drainUntil([] { return !btkit::huMapConnected(kPhoneInstance); });
        };
        op.reconnectAsker = [](SweepRig& r) {
            ASSERT_TRUE(btkit::huMapConnect(kPhoneInstance));
            ASSERT_TRUE(r.drainUntil(
                [] { return btkit::huMapConnected(kPhoneInstance) && !btkit::huMapBusy(kPhoneInstance); }));
        };
        op.dropPhone = [](SweepRig& r) {
            r.gatewayRules(false);
            r.mapPhone.fake.broadcast(linkDown(bt::BtProfile::MAP));
            r.linkGone(&r.mapPhone.fake);
        };
        op.restorePhone = [](SweepRig& r) { r.gatewayRules(true); };
        op.aborts = {"mapPhone.abortOper"};
        return op;
    };
    const auto rdpOp = [&](const char* name, std::function<void(SweepRig&)> start, const char* last) {
        Operation op;
        op.name = name;
        op.setUp = [](SweepRig& r) { r.connectRdp(); };
        op.start = [start](SweepRig& r) {
            r.mark = btkit::sppPeerReceived(rdptest::kService).size();
            start(r);
        };
        op.done = [last](SweepRig& r) { return r.heard().find(last) != std::string::npos; };
        op.outcome = [](SweepRig& r) { return r.heard(); };
        op.progress = [](SweepRig& r) { return r.heard(); };
        op.answers = [last](SweepRig& r) {
            std::size_t n = 0;
            for (std::size_t at = r.heard().find(last); at != std::string::npos;
                 at = r.heard().find(last, at + 1)) {
                ++n;
            }
            return n;
        };
        op.peerEvent = never;
        op.dropAsker = [](SweepRig& r) { r.dropRdp(); };
        op.reconnectAsker = [](SweepRig& r) { r.connectRdp(); };
        op.aborts = {"phone.cancelInquiry"};
        return op;
    };

    std::vector<Operation> ops = {
        pbapOp("PbapPull", PBAPOP_PULL_PHONEBOOK, "telecom/pb.vcf"),
        pbapOp("PbapListing", PBAPOP_PULL_VCARD_LISTING, "telecom/pb"),
        mapOp("MapGetMessage", [] { return btkit::huMapGetMessage(kPhoneInstance, "1001"); }),
        mapOp("MapListing",
              [] {
                  btkit::HuMapListing params;
                  params.folder = "inbox";
                  return btkit::huMapMessagesListing(kPhoneInstance, params);
              }),
        mapOp("MapPush",
              [] {
                  return btkit::huMapPushMessage(kPhoneInstance, "outbox", std::vector<uint8_t>(3000, 'p'));
              }),
    };

    Operation merge;
    merge.name = "CallListMerge";
    merge.setUp = [](SweepRig& r) { r.linkPbap(); };
    merge.start = [](SweepRig& r) {
        r.ready.count = 0;
        ASSERT_TRUE(r.pbap.reloadCalllists());
    };
    merge.done = [](SweepRig& r) { return r.pbap.areCalllistsReady(); };
    merge.outcome = [](SweepRig& r) {
        std::string lists;
        for (auto id : {PbapRouter::ich, PbapRouter::och, PbapRouter::mch}) {
            lists += r.pbap.mergedList(id) + "|";
        }
        return lists;
    };
    merge.answers = [](SweepRig& r) { return static_cast<std::size_t>(r.ready.count); };
    merge.peerEvent = never;
    merge.reconnectAsker = [](SweepRig&) {};
    merge.dropPhone = [](SweepRig& r) {
        r.gatewayRules(false);
        r.pbapPhone.fake.broadcast(linkDown(bt::BtProfile::PBAP));
        r.linkGone(&r.pbapPhone.fake);
    };
    merge.restorePhone = [](SweepRig& r) {
        r.gatewayRules(true);
        r.pbap.disconnectServiceLink();
        ASSERT_TRUE(r.drainUntil([&] { return !r.pbap.isConnected(); }));
        r.linkPbap();
    };
    merge.aborts = {"pbapPhone.abortOper", "pbapNad.abortOper"};
    ops.push_back(merge);

    Operation search = rdpOp(
        "RdpSearch", [](SweepRig& r) { r.say("AT+RINR"); }, "+RINR:");
    search.peerEvent = [](SweepRig& r) { return r.searchEvent(); };
    // The phone side's search drops: it ends with an error.
    search.dropPhone = [](SweepRig& r) {
        r.searching = false;
        r.phone.broadcast(bt::BtInquiryEvent(bt::BtInquiryEvents::Error));
    };
    search.restorePhone = [](SweepRig&) {};
    ops.push_back(search);
    ops.push_back(rdpOp(
        "RdpPairingConfirmation",
        [](SweepRig& r) {
            bt::PairingReqEvent request(bt::PairingReqEvents::SspPairingReq);
            request.getParcels().add<bt::BtAddress>("btaddr") = kOtherPhone;
            request.getParcels().add<std::string>("name");
            request.getParcels().add<unsigned int>("number") = 4711;
            r.phone.broadcast(request);
            ASSERT_TRUE(r.drainUntil([&] { return r.heard().find("+RAUT:") != std::string::npos; }));
            r.say("AT+RAUT=\"" + kOtherPhone.toString() + "\",2,\"004711\"");
        },
        "OK"));
    ops.push_back(rdpOp(
        "RdpDeletion", [](SweepRig& r) { r.say("AT+RDEL=all"); }, "+RDEL:"));
    ops.push_back(rdpOp(
        "RdpDeviceList", [](SweepRig& r) { r.say("AT+RDLR"); }, "OK"));
    ops.push_back(rdpOp(
        "RdpSetting", [](SweepRig& r) { r.say("AT+RSET=1,3,\"" + hutest::kPhone.toString() + "\""); }, "OK"));
    return ops;
}

enum class Cut { askerDrops, phoneDrops, askerComesBackAtOnce };

const char* cutName(Cut cut) {
    return cut == Cut::askerDrops   ? "the asker's link drops"
           : cut == Cut::phoneDrops ? "the phone's link drops"
                                    : "the asker comes back at once with the next operation";
}

class DropSweep : public NamedSweep<Operation> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start(operations()));
        op = named.get();
        ASSERT_NO_FATAL_FAILURE(op->setUp(*rig));
    }

    // Runs the operation's steps from its start until `stopAt` (the step then stays held back:
    // its call at its gate, or its event unsent) or until it is done; the steps passed. What the
    // asker heard before each step is kept in `progress`, or compared with `expected`.
    std::vector<std::string> runSteps(std::optional<std::size_t> stopAt, std::string* heldStep,
                                      std::vector<std::string>* progress = nullptr,
                                      const std::vector<std::string>* expected = nullptr) {
        std::vector<std::string> steps;
        SweepRig& r = *rig;
        for (int round = 0; round < 2000; ++round) {
            r.settle();
            if (progress != nullptr && progress->size() == steps.size()) {
                progress->push_back(op->progress(r));
            }
            if (expected != nullptr && steps.size() < expected->size()) {
                EXPECT_EQ(op->progress(r), (*expected)[steps.size()]) << "before step " << steps.size();
            }
            std::optional<std::pair<std::string, testkit::FakeServiceCore*>> next;
            for (auto& [name, fake] : r.gates) {
                const auto waiting = fake->gated();
                if (waiting.size() > (fake == r.held ? 1u : 0u)) {
                    next = std::make_pair(name, fake);
                    break;
                }
            }
            if (stopAt && steps.size() == *stopAt) {
                if (next) {
                    r.held = next->second;
                    *heldStep = next->first + "." + next->second->gated().front().method;
                    return steps;
                }
                if (!op->done(r)) {
                    *heldStep = "event";
                    return steps;  // the peer's next event is held back
                }
            }
            if (next) {
                steps.push_back(*r.passNext(next->first, next->second));
                continue;
            }
            if (!op->done(r) && op->peerEvent(r)) {
                steps.push_back("event");
                continue;
            }
            if (op->done(r)) {
                return steps;
            }
            std::this_thread::sleep_for(1ms);  // a timer of marlend's may be due
        }
        ADD_FAILURE() << "the operation neither ended nor waited for a peer";
        return steps;
    }
    // The rest of an operation (or of the next one) to its end, the held step let go first; with
    // `rest` false only the held step.
    void finish(bool rest = true) {
        SweepRig& r = *rig;
        if (!heldStep.empty()) {
            letHeldGo();
        }
        if (!rest) {
            r.settle();
            return;
        }
        for (int round = 0; round < 2000; ++round) {
            r.settle();
            if (r.passOne()) {
                continue;
            }
            if (!op->done(r) && op->peerEvent(r)) {
                continue;
            }
            r.settle();
            if (!r.passOne()) {
                return;
            }
        }
    }
    // The held step goes as the run's peer answers: at once, once the bound has passed, twice, or
    // never (a call then stays at its gate until its link goes).
    void letHeldGo() {
        SweepRig& r = *rig;
        heldStep.clear();
        if (r.answer == Answer::late || r.answer == Answer::never) {
            r.passBound();
        }
        if (r.answer == Answer::never) {
            return;
        }
        // An adapter's answer comes once; a phone service's or the search's last word twice.
        testkit::FakeServiceCore* peer = r.held != nullptr ? r.held : &r.phone;
        const bool repeats = (peer != &r.phone && peer != &r.nad) || r.held == nullptr;
        if (r.held != nullptr) {
            r.held->pass();
            r.held = nullptr;
        } else {
            op->peerEvent(r);
        }
        r.settle();
        if (r.answer == Answer::twice && repeats) {
            peer->broadcastAgain();
        }
        r.giveOwedEnds();
    }
    // The operation once more from the start, with nothing cut; its outcome.
    std::string runWhole() {
        op->start(*rig);
        runSteps(std::nullopt, nullptr);
        finish();
        EXPECT_TRUE(op->done(*rig));
        return op->outcome(*rig);
    }

    Operation* op = nullptr;
    std::string heldStep;
};

TEST_P(DropSweep, EveryStepCutEveryWay) {
    SweepRig& r = *rig;
    op->start(r);
    // What the asker hears before each step of the peer.
    std::vector<std::string> progress;
    const std::vector<std::string> steps = runSteps(std::nullopt, nullptr, &progress);
    finish();
    ASSERT_TRUE(op->done(r));
    const std::string normal = op->outcome(r);
    const std::size_t normalAnswers = op->answers(r);
    ASSERT_FALSE(steps.empty());
    std::string list;
    for (const auto& s : steps) {
        list += s + " ";
    }
    std::printf("%s: %zu steps: %s\n", op->name, steps.size(), list.c_str());

    for (std::size_t at = 0; at < steps.size(); ++at) {
        for (Cut cut : {Cut::askerDrops, Cut::phoneDrops, Cut::askerComesBackAtOnce}) {
            for (Answer answer : {Answer::atOnce, Answer::late, Answer::twice, Answer::never}) {
                if ((cut == Cut::phoneDrops && !op->dropPhone) ||
                    (cut == Cut::askerDrops && !op->dropAsker)) {
                    continue;
                }
                // A call of the phone's or the modem's adapter is always answered.
                const bool adapterCall = steps[at].rfind("phone.", 0) == 0 || steps[at].rfind("nad.", 0) == 0;
                // A modem service that never answers while its link stays holds the merge until
                // the merge's own time-out.
                const bool modemCall =
                    steps[at].rfind("pbapNad.", 0) == 0 || steps[at].rfind("mapNad.", 0) == 0;
                if (answer == Answer::never && (adapterCall || (modemCall && cut == Cut::phoneDrops))) {
                    continue;
                }
                SCOPED_TRACE(std::string(op->name) + ": step " + std::to_string(at) + " (" + steps[at] +
                             "), " + cutName(cut) + ", " + answerName(answer));
                log.clear();
                r.answer = answer;
                op->start(r);
                heldStep.clear();
                runSteps(at, &heldStep);
                ASSERT_FALSE(heldStep.empty()) << "the step was not reached again";
                std::map<testkit::FakeServiceCore*, std::size_t> before;
                for (auto& [name, fake] : r.gates) {
                    before[fake] = fake->calls().size();
                }
                switch (cut) {
                    case Cut::askerDrops: {
                        op->dropAsker(r);
                        finish();
                        // The peer is asked nothing more of the cut operation but its end, once.
                        std::map<std::string, int> asked;
                        for (auto& [name, fake] : r.gates) {
                            const auto calls = fake->calls();
                            for (std::size_t n = before[fake]; n < calls.size(); ++n) {
                                ++asked[name + "." + calls[n].method];
                            }
                        }
                        for (const auto& [call, count] : asked) {
                            if (op->aborts.count(call) != 0) {
                                EXPECT_EQ(count, 1) << call;
                            } else {
                                EXPECT_EQ(std::count(steps.begin(), steps.end(), call), 0)
                                    << call << " after the cut";
                            }
                        }
                        op->reconnectAsker(r);
                        break;
                    }
                    case Cut::phoneDrops:
                        op->dropPhone(r);
                        finish();
                        EXPECT_TRUE(op->done(r));
                        EXPECT_EQ(op->answers(r), 1u);
                        op->restorePhone(r);
                        break;
                    case Cut::askerComesBackAtOnce: {
                        if (op->dropAsker) {
                            op->dropAsker(r);
                            op->reconnectAsker(r);
                        }
                        op->start(r);
                        r.settle();
                        // The cut step comes late, before the next operation has any answer of its own:
                        // the asker hears nothing of it, and each of its own steps as in the normal run.
                        finish(false);
                        runSteps(std::nullopt, nullptr, nullptr, &progress);
                        finish();
                        ASSERT_TRUE(op->done(r));
                        EXPECT_EQ(op->outcome(r), normal);
                        EXPECT_EQ(op->answers(r), normalAnswers);
                        break;
                    }
                }
                // What was never answered has been answered once its link went.
                EXPECT_EQ(r.held, nullptr);
                r.linkGone(r.held);
                r.answer = Answer::atOnce;
                r.drain();
                // The next operation works.
                EXPECT_EQ(runWhole(), normal);
                EXPECT_EQ(op->answers(r), normalAnswers);
            }
        }
    }
}

std::vector<std::string> operationNames() {
    std::vector<std::string> names;
    for (const auto& op : operations()) {
        names.push_back(op.name);
    }
    return names;
}

INSTANTIATE_TEST_SUITE_P(Operations, DropSweep, ::testing::ValuesIn(operationNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
