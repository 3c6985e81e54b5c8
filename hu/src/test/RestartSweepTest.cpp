// The give-up itself, cut at every step. The phone's end of a cut operation never comes, the head
// unit waits with its next operation, and once the bound has passed the phone's link is released,
// set up again and what the head unit had set there (its folder, its notification registration)
// restored: each step an exchange with the phone's service, which answers as the phone adapter's
// does (the link calls "pending", then a link event; a registration "pending", then its end). A
// normal run, in which the phone answers each step at once, records the steps: the calls at the
// fakes' gates and the events the phone owes. Then, once per step and way, the run is repeated and
// that step held back: the phone answers past the bound, twice (an event) or never, or the head
// unit leaves, or the phone's link drops, or the router is disconnected. After each: marlend still runs, the
// waiting operation got one answer, the router's listener last heard what the router is, nothing waits past
// the bound (the next operation is served without one), and where the link was kept the phone holds the head
// unit's folder and registration as the head unit set them.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "debug/OSW_debugTest.h"
#include "hu/src/SetPath.h"
#include "hu/src/test/SweepRig.h"
#include "testing/SweepTally.h"

// Named: the test program is built in batches, and its other sweeps have a rig and steps too.
namespace restartsweep {

using namespace dropsweep;

// The phone's profile service as the phone adapter runs it. What it holds is its own: the link,
// the folder the head unit's steps put it in, the registration; and the events it still owes.
struct PhoneModel {
    bool linked = false;
    setpath::Path folder = setpath::root();
    bool registered = false;
    std::deque<std::function<void()>> owed;
};

// What the router's listener heard: "up", "failed" (a link not set up) and "down".
struct Heard : PbapRouter::Listener, MapRouter::Listener {
    void onPbapProxyConnected(util::Status s, const bt::BtAddress&) override { connected(s); }
    void onPbapProxyDisconnected(util::Status, const bt::BtAddress&) override { events.push_back("down"); }
    void onMapProxyConnected(util::Status s, const bt::BtAddress&) override { connected(s); }
    void onMapProxyDisconnected(util::Status, const bt::BtAddress&) override { events.push_back("down"); }
    void connected(util::Status s) { events.push_back(s == util::Status::success ? "up" : "failed"); }
    std::vector<std::string> events;
};

// One router toward the head unit, with its phone-side service.
struct Profile {
    const char* name;
    bt::BtProfile profile;
    std::function<testkit::FakeServiceCore&(SweepRig&)> fake;
    std::function<void(SweepRig&, const bt::ConnectionEvent&)> broadcastLink;
    std::function<void(SweepRig&, PhoneModel&)> serviceRules;
    std::function<void(SweepRig&, Heard&)> listen;
    std::function<unsigned long(SweepRig&)> link;
    std::function<unsigned long(SweepRig&)> unlink;
    std::function<bool(SweepRig&)> connected;
    std::function<bool(SweepRig&)> ready;
    std::function<void()> connectHu;
    std::function<void()> disconnectHu;
    std::function<bool()> huConnected;
    // The head unit's folder (and registration) as it sets them, one request after the other.
    std::vector<std::function<bool()>> huSets;
    std::function<bool()> startOperation;
    std::function<bool()> busy;
    std::function<btkit::HuOutcome()> outcome;
    std::function<std::size_t()> aborts;
    const char* operationCall;  // the phone's call that runs the operation
    // The phone's object of the operation is more than the buffer can stage (or as before).
    std::function<void(SweepRig&, bool)> overrun;
    setpath::Path huPath;
    bool registers = false;
};

template <class Args, class Result, class Flag>
testkit::FakeServiceCore::Answer setPathAt(PhoneModel& model, Result done, Flag backup) {
    return [&model, done, backup](const testkit::FakeCall& call) {
        if (model.linked) {
            setpath::apply(model.folder, call.arg<Args>(), backup);
        }
        return testkit::FakeReply::value(done);
    };
}

// The link calls of the phone's service: "pending", then the link event (a release of no link
// fails at once).
template <class Gateway>
void linkRules(Gateway& gw, PhoneModel& model, bt::BtProfile profile) {
    gw.fake.clearRules("createServiceLink");
    gw.fake.on("createServiceLink").answer([&gw, &model, profile](const testkit::FakeCall&) {
        model.owed.push_back([&gw, &model, profile] {
            model.linked = true;
            model.folder = setpath::root();
            model.registered = false;
            gw.fake.broadcast(linkEvent(bt::ConnectionEvents::Connected, profile));
        });
        return testkit::FakeReply::value(util::Status::pending);
    });
    gw.fake.clearRules("disconnectServiceLink");
    gw.fake.on("disconnectServiceLink").answer([&gw, &model, profile](const testkit::FakeCall&) {
        if (!model.linked) {
            return testkit::FakeReply::value(util::Status::failed);
        }
        model.owed.push_back([&gw, &model, profile] {
            model.linked = false;
            gw.fake.broadcast(linkDown(profile));
        });
        return testkit::FakeReply::value(util::Status::pending);
    });
}

std::vector<Profile> profiles() {
    Profile pbap;
    pbap.name = "Pbap";
    pbap.profile = bt::BtProfile::PBAP;
    pbap.fake = [](SweepRig& r) -> testkit::FakeServiceCore& { return r.pbapPhone.fake; };
    pbap.broadcastLink = [](SweepRig& r, const bt::ConnectionEvent& e) { r.pbapPhone.fake.broadcast(e); };
    pbap.serviceRules = [](SweepRig& r, PhoneModel& model) {
        linkRules(r.pbapPhone, model, bt::BtProfile::PBAP);
        using I = PbapServerInterface;
        r.pbapPhone.fake.clearRules("setPhonebook");
        r.pbapPhone.fake.on("setPhonebook")
            .answer(setPathAt<I::SetPhonebookArgs>(
                model,
                I::SetPhonebookResult{util::Status::success, pbap::EventId::complete,
                                      pbap::OperId::setPhonebook},
                pbap::SetPbFlag::backup));
    };
    pbap.listen = [](SweepRig& r, Heard& heard) { r.pbap.setListener(&heard); };
    pbap.link = [](SweepRig& r) {
        return r.pbap.createServiceLink(ConnectionMode::phone, hutest::kGatewayPhone);
    };
    pbap.unlink = [](SweepRig& r) { return r.pbap.disconnectServiceLink(); };
    pbap.connected = [](SweepRig& r) { return r.pbap.isConnected(); };
    pbap.ready = [](SweepRig& r) { return r.pbap.areCalllistsReady() && r.pbap.isPhonebookReady(); };
    pbap.connectHu = [] { btkit::huPbapConnect(); };
    pbap.disconnectHu = [] { btkit::huPbapDisconnect(); };
    pbap.huConnected = [] { return btkit::huPbapConnected(); };
    pbap.huSets = {[] { return btkit::huPbapSetPhonebook("telecom", 2, true); }};
    pbap.startOperation = [] {
        btkit::HuPbapPull p;
        p.name = "telecom/pb.vcf";
        return btkit::huPbapPull(PBAPOP_PULL_PHONEBOOK, p);
    };
    pbap.busy = [] { return btkit::huPbapBusy(); };
    pbap.outcome = [] { return btkit::huPbapOutcome(); };
    pbap.aborts = [] { return btkit::calls("PBAP_ServerAbort").size(); };
    pbap.operationCall = "pullPhonebook";
    pbap.overrun = [](SweepRig& r, bool on) {
        r.pbapPhone.setObject("telecom/pb.vcf",
                              std::string(on ? 2 * PbapRouter::kBufferSize + 2 : 10000, 'b'));
        r.pbapPhone.stream.setChunk(on ? 2 * PbapRouter::kBufferSize + 1 : 4000);
    };
    pbap.huPath = {"", "telecom"};

    Profile map;
    map.name = "Map";
    map.profile = bt::BtProfile::MAP;
    map.fake = [](SweepRig& r) -> testkit::FakeServiceCore& { return r.mapPhone.fake; };
    map.broadcastLink = [](SweepRig& r, const bt::ConnectionEvent& e) { r.mapPhone.fake.broadcast(e); };
    map.serviceRules = [](SweepRig& r, PhoneModel& model) {
        linkRules(r.mapPhone, model, bt::BtProfile::MAP);
        using I = MapServerInterface;
        r.mapPhone.fake.clearRules("setFolder");
        r.mapPhone.fake.on("setFolder")
            .answer(setPathAt<I::SetFolderArgs>(
                model,
                I::SetFolderResult{util::Status::success, map::EventId::complete, map::OperId::setFolder},
                map::SetFolderFlag::backup));
        r.mapPhone.fake.clearRules("registerNotification");
        r.mapPhone.fake.on("registerNotification").answer([&r, &model](const testkit::FakeCall& call) {
            const bool on = call.arg<bool>();
            model.owed.push_back([&r, &model, on] {
                model.registered = model.linked && on;
                map::MapEvent complete(map::MapEvents::complete);
                complete.getParcels().add<map::OperId>("oper") = map::OperId::setRegistration;
                r.mapPhone.fake.broadcast(complete);
            });
            return testkit::FakeReply::value(util::Status::pending);
        });
    };
    map.listen = [](SweepRig& r, Heard& heard) { r.map.setListener(&heard); };
    map.link = [](SweepRig& r) {
        return r.map.createServiceLink(ConnectionMode::phone, hutest::kGatewayPhone);
    };
    map.unlink = [](SweepRig& r) { return r.map.disconnectServiceLink(); };
    map.connected = [](SweepRig& r) { return r.map.isConnected(); };
    map.ready = [](SweepRig& r) { return r.map.isReady(); };
    map.connectHu = [] { ASSERT_TRUE(btkit::huMapConnect(0)); };
    map.disconnectHu = [] { btkit::huMapDisconnect(0); };
    map.huConnected = [] { return btkit::huMapConnected(0); };
    map.huSets = {[] { return btkit::huMapRegisterNotification(0, true); },
                  [] { return btkit::huMapSetFolder(0, "telecom", 2, true); },
                  [] { return btkit::huMapSetFolder(0, "msg", 2, false); }};
    map.startOperation = [] {
        btkit::HuMapListing params;
        params.folder = "inbox";
        return btkit::huMapMessagesListing(0, params);
    };
    map.busy = [] { return btkit::huMapBusy(0); };
    map.outcome = [] { return btkit::huMapOutcome(0); };
    map.aborts = [] { return btkit::calls("MAP_ServerAbort").size(); };
    map.operationCall = "getMessagesListing";
    map.overrun = [](SweepRig& r, bool on) {
        r.mapPhone.setObject("listing:inbox", std::string(on ? 2 * MapRouter::kBufferSize + 2 : 10000, 'l'));
        r.mapPhone.stream.setChunk(on ? 2 * MapRouter::kBufferSize + 1 : 4000);
    };
    map.huPath = {"", "telecom", "msg"};
    map.registers = true;
    return {pbap, map};
}

// How the held step goes, or what happens while it is held: the sweep runs each act at every step
// it fits, and fails where one runs at none.
enum class Act { late, twice, never, headUnitLeaves, phoneDrops, routerDisconnected, count };

const char* actName(Act act) {
    switch (act) {
        case Act::late:
            return "the phone answers past the bound";
        case Act::twice:
            return "the phone answers twice";
        case Act::never:
            return "the phone never answers";
        case Act::headUnitLeaves:
            return "the head unit leaves";
        case Act::phoneDrops:
            return "the phone's link drops";
        case Act::routerDisconnected:
            return "the router is disconnected";
        case Act::count:
            break;
    }
    return "";
}

std::vector<Act> allActs() {
    std::vector<Act> acts;
    for (int a = 0; a < static_cast<int>(Act::count); ++a) {
        acts.push_back(static_cast<Act>(a));
    }
    return acts;
}

// The calls of a restart (its release, set-up and the registration it restores).
bool ofRestart(const std::string& step) {
    for (const char* call : {".disconnectServiceLink", ".createServiceLink", ".registerNotification"}) {
        const std::string suffix(call);
        if (step.size() > suffix.size() &&
            step.compare(step.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return true;
        }
    }
    return false;
}

class RestartSweep : public NamedSweep<Profile> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start(profiles()));
        p = named.get();
        p->listen(*rig, heard);
    }

    // The next call waiting at a gate (the held one left): its fake and step name.
    std::optional<std::pair<testkit::FakeServiceCore*, std::string>> nextCall() {
        SweepRig& r = *rig;
        for (auto& [name, fake] : r.gates) {
            const auto waiting = fake->gated();
            if (waiting.size() > (fake == r.held ? 1u : 0u)) {
                return std::make_pair(fake, name + "." + waiting[fake == r.held ? 1 : 0].method);
            }
        }
        return std::nullopt;
    }
    // The phone's next owed event, twice when asked.
    bool giveEvent() {
        if (phone.owed.empty()) {
            return false;
        }
        auto event = std::move(phone.owed.front());
        phone.owed.pop_front();
        event();
        if (twice) {
            twice = false;
            p->fake(*rig).broadcastAgain();
        }
        return true;
    }
    // Everything runs (calls go on, owed events come) until pred holds or nothing moves.
    bool flow(const std::function<bool()>& pred) {
        SweepRig& r = *rig;
        for (int round = 0; round < 5000; ++round) {
            r.settle();
            if (pred()) {
                return true;
            }
            if (!r.passOne() && !giveEvent()) {
                return false;  // the time seam's timers are due at once; none runs on the clock
            }
        }
        return pred();
    }
    void flowAll() {
        flow([] { return false; });
    }

    // The phone's link up with the head unit's folder (and registration) in place; then its
    // operation cut while it runs at the phone, whose end never comes, the head unit's next one
    // waiting for it, and the bound passed: the restart's release is at the gate.
    void giveUp() {
        SweepRig& r = *rig;
        r.answer = Answer::atOnce;
        if (r.held != nullptr) {
            r.held->answerGated(0, failureOf(r.held->gated().front().method));
            r.held = nullptr;
        }
        p->disconnectHu();
        flowAll();
        // A link the last case kept serves this one; another is set up afresh.
        const bool kept = p->ready(r) && phone.linked;
        if (!kept && p->connected(r)) {
            p->unlink(r);
            flowAll();
        }
        r.gatewayRules(true);
        p->serviceRules(r, phone);
        if (!kept) {
            ASSERT_FALSE(p->connected(r));
            phone = PhoneModel();
            ASSERT_EQ(p->link(r), 2u);
            ASSERT_TRUE(flow([&] { return p->ready(r); }));
        }
        p->connectHu();
        ASSERT_TRUE(flow([&] { return p->huConnected() && !p->busy(); }));
        for (const auto& set : p->huSets) {
            ASSERT_TRUE(set());
            ASSERT_TRUE(flow([&] { return !p->busy(); }));
        }
        // The phone sends more than the buffer can take: the operation ends toward the head unit,
        // whose session goes on, and the phone is asked to abort it, an end that never comes.
        r.answer = Answer::never;
        const std::size_t aborts = p->fake(r).count("abortOper");
        p->overrun(r, true);
        ASSERT_TRUE(p->startOperation());
        ASSERT_TRUE(flow([&] { return !p->busy() && p->fake(r).count("abortOper") > aborts; }));
        ASSERT_TRUE(p->outcome().aborted);
        flowAll();
        p->overrun(r, false);
        r.answer = Answer::atOnce;
        log.clear();
        ASSERT_TRUE(p->startOperation());
        ASSERT_TRUE(flow([&] { return log.contains("waiting for the end of the cut operation"); }));
        flowAll();
        btkit::clearCalls();
        heard.events.clear();
        r.passBound();
    }
    // The restart's next step (a call at its gate, or an event the phone owes), let go.
    std::optional<std::string> step() {
        rig->settle();
        if (const auto next = nextCall()) {
            if (!ofRestart(next->second)) {
                return std::nullopt;
            }
            rig->passNext(next->second.substr(0, next->second.find('.')), next->first);
            return next->second;
        }
        if (giveEvent()) {
            return std::string("event");
        }
        return std::nullopt;
    }

    Profile* p = nullptr;
    PhoneModel phone;
    Heard heard;
    bool twice = false;
};

TEST_P(RestartSweep, EveryStepOfAGiveUpEveryWay) {
    SweepRig& r = *rig;
    ASSERT_NO_FATAL_FAILURE(giveUp());
    std::vector<std::string> steps;
    while (const auto s = step()) {
        steps.push_back(*s);
    }
    // Answered at once, each step leads to the next session with the head unit's settings.
    ASSERT_TRUE(flow([&] { return !p->busy(); }));
    ASSERT_FALSE(p->outcome().aborted);
    ASSERT_TRUE(heard.events.empty());
    EXPECT_EQ(phone.folder, p->huPath);
    EXPECT_EQ(phone.registered, p->registers);
    ASSERT_GE(steps.size(), 4u);
    std::string list;
    for (const auto& s : steps) {
        list += s + " ";
    }
    std::printf("%s: %zu steps: %s\n", p->name, steps.size(), list.c_str());

    std::size_t cases = 0;
    std::size_t keptCases = 0;
    std::vector<std::string> acts;
    for (Act act : allActs()) {
        acts.push_back(actName(act));
    }
    testkit::SweepTally tally(acts);
    for (std::size_t at = 0; at < steps.size(); ++at) {
        for (Act act : allActs()) {
            if (act == Act::twice && steps[at] != "event") {
                continue;  // a call's answer comes once
            }
            SCOPED_TRACE(std::string(p->name) + ": step " + std::to_string(at) + " (" + steps[at] + "), " +
                         actName(act));
            ASSERT_NO_FATAL_FAILURE(giveUp());
            for (std::size_t i = 0; i < at; ++i) {
                ASSERT_TRUE(step()) << "step " << i << " not reached again";
            }
            r.settle();
            const auto call = nextCall();
            ASSERT_EQ(call.has_value(), steps[at] != "event") << "the step was not reached again";
            if (call) {
                r.held = call->first;
            }
            const auto letGo = [&] {
                if (r.held != nullptr) {
                    r.held->pass();
                    r.held = nullptr;
                } else {
                    giveEvent();
                }
            };
            switch (act) {
                case Act::late:
                    r.passBound();
                    letGo();
                    break;
                case Act::twice:
                    twice = true;
                    letGo();
                    break;
                case Act::never:
                    if (r.held != nullptr) {
                        r.answer = Answer::never;  // answered once its link goes
                    } else {
                        phone.owed.pop_front();
                    }
                    break;
                case Act::headUnitLeaves:
                    p->disconnectHu();
                    letGo();
                    break;
                case Act::phoneDrops:
                    phone.linked = false;
                    p->broadcastLink(r, linkDown(p->profile));
                    letGo();
                    break;
                case Act::routerDisconnected:
                    p->unlink(r);
                    letGo();
                    break;
                case Act::count:
                    break;
            }
            flowAll();
            r.passBound();
            flowAll();
            r.passBound();
            flowAll();
            twice = false;

            // The waiting operation got one answer.
            if (act != Act::headUnitLeaves) {
                EXPECT_FALSE(p->busy());
                EXPECT_EQ(p->aborts(), p->outcome().aborted ? 1u : 0u);
            }
            // The listener last heard what the router is.
            if (!heard.events.empty()) {
                EXPECT_EQ(p->connected(r), heard.events.back() == "up") << heard.events.back();
            }
            const bool kept =
                heard.events.empty() && act != Act::headUnitLeaves && act != Act::routerDisconnected;
            if (kept) {
                EXPECT_TRUE(p->connected(r));
            }
            ++cases;
            keptCases += kept ? 1 : 0;
            tally.reached(actName(act));
            // What was never answered is answered at last.
            if (r.held != nullptr) {
                r.held->answerGated(0, failureOf(r.held->gated().front().method));
                r.held = nullptr;
            }
            r.answer = Answer::atOnce;
            flowAll();
            // Nothing waits for a bound: the next operation is served at once.
            if (!p->huConnected()) {
                p->connectHu();
                ASSERT_TRUE(flow([&] { return p->huConnected() && !p->busy(); }));
            }
            btkit::clearCalls();
            ASSERT_TRUE(p->startOperation());
            EXPECT_TRUE(flow([&] { return !p->busy(); }));
            EXPECT_FALSE(p->outcome().aborted);
            if (kept) {
                EXPECT_TRUE(phone.linked);
                EXPECT_EQ(phone.folder, p->huPath);
                EXPECT_EQ(phone.registered, p->registers);
            } else if (act == Act::headUnitLeaves && phone.linked) {
                EXPECT_EQ(phone.folder, setpath::root());  // the head unit's new session set none
            }
            if (HasFailure()) {
                return;  // the log of this case is printed
            }
        }
    }
    std::printf("%s: %zu cases, the link kept in %zu\n", p->name, cases, keptCases);
    EXPECT_TRUE(tally.complete());
}

INSTANTIATE_TEST_SUITE_P(Routers, RestartSweep, ::testing::Values("Pbap", "Map"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace restartsweep
