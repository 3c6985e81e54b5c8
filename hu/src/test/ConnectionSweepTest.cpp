// The connection manager against a phone side, a modem side and profile routers that misbehave at each
// step where it waits for them. A normal run (a phone connected, then disconnected) records the steps:
// the calls the manager makes to the fake services (each waits at its gate until the run lets it on),
// and what the peers then owe it (their link events, the routers' reports). Then, once per step and way
// of cutting, the run is repeated and cut there: the phone's link is lost; the phone reopens
// hands-free; the step's event comes twice; or the step is held back while the phone's link is lost,
// the next attempt (of the same phone or another) starts at once, and the held step comes late, into
// it. After each: the manager still runs, each request of the head unit got one true answer, the next
// attempt connects, and no link is left held.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bt/BtEvents.h"
#include "debug/OSW_debugTest.h"
#include "hu/src/ConnectionManagerVexo55.h"
#include "proxies/NadAdapterInterface.h"
#include "proxies/NadEvents.h"
#include "proxies/PhoneAdapterInterface.h"
#include "proxies/SapServerInterface.h"
#include "testing/FakeService.h"
#include "testing/LoopThread.h"
#include "testing/TestRoot.h"
#include "util/TimeScale.h"
#include "util/tarn_time.h"

// Named: the test program is built in batches, and its other sweeps have a Rig and a Cut too.
namespace connsweep {

using bt::SdpServiceClass;
using util::ConnectionMode;
using Services = std::vector<SdpServiceClass>;
using testkit::FakeCall;
using testkit::FakeReply;

// Borrows its SIM out in the second path: the rules in phoneRules give SAP to this address alone,
// and only when the Rig was made with lendsSim.
const bt::BtAddress kPhone("00:11:22:33:44:55");
// The phone of the lateOther cut's next attempt. It offers hands-free, PBAP and MAP in both paths,
// so there a late SAP or modem step reaches an attempt that has no SIM link of its own.
const bt::BtAddress kOther("00:11:22:33:44:66");
constexpr unsigned long kOk = 0;
constexpr unsigned long kFailed = 1;
// The request is taken and its outcome follows as an owed event or report. With kOk or kFailed
// from a router nothing follows.
constexpr unsigned long kPending = 2;

// Pending means asked for but not yet up. It counts as held wherever the code tests for "not
// down", so a link that was only asked for must be released too.
enum class Link { down, pending, up };
// The values index kProfileNames, Links::profiles and m_routerDevice, so the order must match the
// names below and profileCount must stay last. A profile added here also needs its own case in
// Rig::report, whose default takes it for map.
enum Profile { hf, pbap, map, profileCount };
const char* const kProfileNames[] = {"hf", "pbap", "map"};

// What the peers hold toward one phone.
struct Links {
    // Raised by the first of cmgr, sap or a profile to come up. Lowered by the event releaseAcl
    // owes or by loseLink, not directly by a request of the manager.
    Link acl = Link::down;
    Link cmgr = Link::down;
    Link sap = Link::down;
    // The modem's SIM client. It starts only over a SAP link that is up, but lowering SAP does not
    // lower it: unless the manager also has the modem disconnect it, or the phone's link is lost,
    // heldLinks still shows it after the run.
    Link client = Link::down;
    Link profiles[profileCount] = {Link::down, Link::down, Link::down};
    // Whether something still keeps the phone's link open. Pending links count, so the link is not
    // let go under a profile that is coming up. The client is left out, as it is the modem's and
    // not a link to the phone.
    bool aclHeld() const {
        bool held = cmgr != Link::down || sap != Link::down;
        for (Link p : profiles) {
            held = held || p != Link::down;
        }
        return held;
    }
    // Also serves as the comparison in heldLinks, so each link must appear in it. A plain phone
    // fully connected gives "aclU cmgrU sap- client- hfU pbapU mapU".
    std::string text() const {
        const auto t = [](Link l) { return l == Link::down ? "-" : l == Link::pending ? "p" : "U"; };
        std::string out =
            std::string("acl") + t(acl) + " cmgr" + t(cmgr) + " sap" + t(sap) + " client" + t(client);
        for (int p = 0; p < profileCount; ++p) {
            out += std::string(" ") + kProfileNames[p] + t(profiles[p]);
        }
        return out;
    }
};

// Something a peer owes the manager: the model takes it as done (apply), then the manager hears it (send).
struct Owed {
    // A key as well as a label: dropOwed matches it whole, releaseAcl looks for "phone.acl down",
    // and loseLink drops what ends in " up". A new event that brings a link up must end that way,
    // or it outlives the loss of the link.
    std::string name;
    bt::BtAddress phone;
    bool peer = false;  // said by a peer service (not a router's report): it can come twice or late
    // Kept apart from send so that a repeated event changes the model once though it is heard
    // twice, and a late one is heard without raising a link that has gone meanwhile.
    std::function<void()> apply;
    std::function<void()> send;
};

class Rig;

// Routers that leave the link to the model.
class SweepHf : public HfRouter {
public:
    SweepHf(tarn::armi::IoService& io, SystemEventNotifier& n, Rig& rig)
        : HfRouter(io, n, true), m_rig(rig) {}
    unsigned long createServiceLink(ConnectionMode, const bt::BtAddress& address, bool, bool) override;
    unsigned long disconnectServiceLink() override;

private:
    Rig& m_rig;
};

// P must be the profile that Router serves: it picks the model's link and, in Rig::report, the
// manager's callback that gets the result.
template <class Router, Profile P>
class SweepProfile : public Router {
public:
    SweepProfile(tarn::armi::IoService& io, SystemEventNotifier& n, Rig& rig) : Router(io, n), m_rig(rig) {}
    unsigned long createServiceLink(ConnectionMode, const bt::BtAddress& address) override;
    unsigned long disconnectServiceLink() override;
    void setDefaultSettings() override {}

private:
    Rig& m_rig;
};

// The head unit: its requests and what it hears, checked against the model as it hears it.
class HeadUnit : public ConnectionManagerVexo55::Listener {
public:
    // One attempt or device at a time: connect leads to connecting, a complete success to
    // connected, and ended back to idle. An answer that does not fit the state is recorded as a
    // fault, which is how doubled or stray answers are found.
    enum class State { idle, connecting, connected };
    explicit HeadUnit(Rig& rig) : m_rig(rig) {}
    void connect(const bt::BtAddress& address);
    void disconnect();
    void onDeviceConnecting(const bt::BtAddress& address, bool isNad, bool aclConnected) override;
    void onDeviceConnected(util::Status status, bool complete, const bt::BtAddress& address,
                           const Services& services, RdpParam::ConnType type, uint8_t errCode) override;
    void onDeviceDisconnected(util::Status status, const bt::BtAddress& address, uint8_t errCode) override;
    void onAutoConnectDeactivated() override { fault("auto-connect ended"); }
    // Collected and not asserted on the spot, since it is called from inside the manager's
    // callbacks. The run compares the whole list with an empty one at its end.
    void fault(const std::string& what) { faults.push_back(what + " (" + m_device.toString() + ")"); }

    State state = State::idle;
    std::vector<std::string> faults;
    std::vector<std::string> heard;
    // Counts complete successes only, so that the run can tell whether its next attempt really
    // connected and did not merely end.
    std::size_t successes = 0;
    // Runs when an attempt or a device ends: the next attempt starts at once.
    std::function<void()> onEnd;

private:
    void ended();
    Rig& m_rig;
    bt::BtAddress m_device;
};

// One step the manager waits for: a call at a gate, or something owed.
struct Step {
    std::string name;
    // Null when the step is the front of m_owed. The step does not carry the event itself, so take
    // or hold must follow next before anything changes that queue.
    testkit::FakeServiceCore* gate = nullptr;
    bool peer = false;  // a call at a gate, or said by a peer service
};

// The two late cuts differ only in the phone of the next attempt. For the same phone the address
// in the late event fits the new attempt, for the other phone it does not.
enum class Cut { none, linkLost, reopen, repeat, lateSame, lateOther };

const char* cutName(Cut cut) {
    switch (cut) {
        case Cut::none:
            return "none";
        case Cut::linkLost:
            return "the phone's link is lost";
        case Cut::reopen:
            return "the phone reopens hands-free";
        case Cut::repeat:
            return "the event comes twice";
        case Cut::lateSame:
            return "the link is lost, the step comes late into the same phone's next attempt";
        case Cut::lateOther:
            return "the link is lost, the step comes late into another phone's attempt";
    }
    return "?";
}

class Rig {
public:
    explicit Rig(bool lendsSim) : m_lendsSim(lendsSim) {
        (void)testkit::prepare("/var/ac/x");
        for (auto* fake :
             std::initializer_list<testkit::FakeServiceCore*>{&phoneAdapter, &sapServer, &nadAdapter}) {
            // The gates close before the agent and the manager exist, so that their first calls
            // already wait and are taken one by one as steps.
            fake->setGated(true);
        }
        phoneRules();
        modemRules();
    }
    ~Rig() {
        // Empty when start gave up before making the manager.
        if (manager) {
            manager->deactivate();
        }
        agent.deactivate();
        for (auto* fake :
             std::initializer_list<testkit::FakeServiceCore*>{&phoneAdapter, &sapServer, &nadAdapter}) {
            // Calls still waiting at a gate are let on, and settle then runs their answers while
            // the members those answers use still exist. What they add to m_owed is not sent any
            // more.
            fake->setGated(false);
        }
        settle();
    }
    bool start() {
        if (!agent.activate(ConnectionMode::phoneAndNad)) {
            return false;
        }
        manager = std::make_unique<ConnectionManagerVexo55>(io, hfRouter, pbapRouter, mapRouter, agent);
        if (!manager->activate(ConnectionMode::phoneAndNad, false)) {
            return false;
        }
        manager->setAutoConnectFileLocation("/var/ac/");
        (void)manager->loadAutoConnectList();
        manager->registerListener(&headUnit);
        // Runs what activation has posted, but passes no gate: calls made on the way here wait as
        // the first steps of the run.
        settle();
        return true;
    }

    // ---- the model of the peers

    Links& links(const bt::BtAddress& phone) { return m_links[phone.toString()]; }
    void owe(Owed owed) { m_owed.push_back(std::move(owed)); }
    // The router's link for the phone comes up (or is already up: success at once).
    unsigned long createProfile(Profile p, const bt::BtAddress& phone) {
        // Noted even if the link is already up, because the router's disconnectServiceLink names
        // no phone and releaseProfile must find it here.
        m_routerDevice[p] = phone;
        Link& link = links(phone).profiles[p];
        if (link == Link::up) {
            return kOk;
        }
        link = Link::pending;
        owe({std::string(kProfileNames[p]) + " up", phone, false,
             [this, p, phone] {
                 links(phone).profiles[p] = Link::up;
                 links(phone).acl = Link::up;
                 // Set when the link has really come up, not when it was asked for. It stays set
                 // afterwards, so the reopen cut also applies once hands-free was dropped again.
                 hfWasUp = hfWasUp || p == hf;
             },
             [this, p, phone] { report(p, true, phone); }});
        return kPending;
    }
    unsigned long releaseProfile(Profile p) {
        // Before a first createProfile this is a default address, whose links are all down, so the
        // release is refused with kFailed.
        const bt::BtAddress phone = m_routerDevice[p];
        Link& link = links(phone).profiles[p];
        if (link == Link::down) {
            return kFailed;
        }
        // A link still coming up has its report in the queue. Without this the manager would hear
        // "up" for a link it has just given back. A report held back in m_heldOwed is not reached.
        dropOwed(std::string(kProfileNames[p]) + " up", phone);
        // Down in the model at once, though the report comes later: a second release is then
        // refused and owes no second report, and aclHeld stops counting the link.
        link = Link::down;
        owe({std::string(kProfileNames[p]) + " down", phone, false, [] {},
             [this, p, phone] {
                 report(p, false, phone);
                 // After the report, so the manager hears that the profile ended before it hears
                 // that the link under it did.
                 releaseAcl(phone);
             }});
        return kPending;
    }
    void report(Profile p, bool up, const bt::BtAddress& phone) {
        const auto status = util::Status::success;
        switch (p) {
            case hf:
                up ? manager->onHfgProxyConnected(status, phone)
                   : manager->onHfgProxyDisconnected(status, phone);
                break;
            case pbap:
                up ? manager->onPbapProxyConnected(status, phone)
                   : manager->onPbapProxyDisconnected(status, phone);
                break;
            default:
                up ? manager->onMapProxyConnected(status, phone)
                   : manager->onMapProxyDisconnected(status, phone);
                break;
        }
    }
    // Nothing holds the phone's link any more: the phone side lets it go.
    void releaseAcl(const bt::BtAddress& phone) {
        // Several releases can each find the link free, but it goes down once. Say hands-free and
        // PBAP were both released last: the "hf down" report owes "phone.acl down", and the "pbap
        // down" report, sent before it, finds it already owed.
        const bool owed = std::any_of(m_owed.begin(), m_owed.end(), [&](const Owed& o) {
            return o.name == "phone.acl down" && o.phone == phone;
        });
        // A link that did not come up has no end to tell of: if an attempt is cancelled while cmgr
        // is pending and acl is down, nothing is owed here.
        if (!owed && links(phone).acl == Link::up && !links(phone).aclHeld()) {
            owe({"phone.acl down", phone, true, [this, phone] { links(phone).acl = Link::down; },
                 [this, phone] {
                     phoneAdapter.broadcast(
                         linkEvent(bt::ConnectionEvents::Disconnected, bt::BtProfile::ACL, kOk, 0x13, phone));
                 }});
        }
    }
    // The phone's link is lost: everything on it goes, each side says so.
    void loseLink(const bt::BtAddress& phone) {
        // What was coming up does not; the downs already on their way still come.
        for (auto it = m_owed.begin(); it != m_owed.end();) {
            const bool gone = it->phone == phone &&
                              (it->name.rfind(" up") == it->name.size() - 3 || it->name == "phone.acl down");
            it = gone ? m_owed.erase(it) : it + 1;
        }
        // The reference stays good even if a report below starts an attempt with another phone and
        // so adds an entry: a std::map does not move its elements.
        Links& l = links(phone);
        for (int p = 0; p < profileCount; ++p) {
            // A router reports only for the phone it last served. The link is set down before the
            // report, since the manager may react within that call, and a release it asks for must
            // then find nothing to release.
            if (l.profiles[p] != Link::down && m_routerDevice[p] == phone) {
                l.profiles[p] = Link::down;
                report(static_cast<Profile>(p), false, phone);
            }
        }
        if (l.client != Link::down) {
            l.client = Link::down;
            nadAdapter.broadcast(clientEvent(sap::RsapClientConnStatus::disconnected));
        }
        if (l.sap != Link::down) {
            l.sap = Link::down;
            sapServer.broadcast(
                linkEvent(bt::ConnectionEvents::Disconnected, bt::BtProfile::SAP, kOk, 0x08, phone));
        }
        // The awaited "phone.cmgr up" was dropped above or is held back, so the manager's
        // connectDevice request gets its answer here, as a Connected event with a failed status. A
        // cmgr link that was already up has no event of its own and ends with the ACL.
        if (l.cmgr == Link::pending) {
            phoneAdapter.broadcast(
                linkEvent(bt::ConnectionEvents::Connected, bt::BtProfile::CMGR, kFailed, 0x08, phone));
        }
        l.cmgr = Link::down;
        // Last, after the links that ran over it, and only if it was up: an attempt that got no
        // further than a pending cmgr hears the failure above and no disconnect.
        if (l.acl != Link::down) {
            l.acl = Link::down;
            phoneAdapter.broadcast(
                linkEvent(bt::ConnectionEvents::Disconnected, bt::BtProfile::ACL, kOk, 0x08, phone));
        }
    }
    // The phone opens hands-free of its own (after dropping it, when it was up).
    void reopenHf(const bt::BtAddress& phone) {
        Links& l = links(phone);
        // The phone was faster than the router: the report still owed for the manager's own
        // request would otherwise come as a second "up".
        dropOwed("hf up", phone);
        if (l.profiles[hf] == Link::up) {
            report(hf, false, phone);
        }
        l.profiles[hf] = Link::up;
        l.acl = Link::up;
        // The router did not ask for this link, so the phone has to be noted here for a later
        // releaseProfile to find it.
        m_routerDevice[hf] = phone;
        report(hf, true, phone);
    }
    void dropOwed(const std::string& name, const bt::BtAddress& phone) {
        for (auto it = m_owed.begin(); it != m_owed.end();) {
            it = it->name == name && it->phone == phone ? m_owed.erase(it) : it + 1;
        }
    }
    std::string heldLinks() {
        std::string held;
        for (const auto& [phone, l] : m_links) {
            const Links none;
            // Merely looking a phone up in links() adds an entry with each link down. Comparing
            // with a fresh Links keeps such entries out, so an empty result means that nothing is
            // held.
            if (l.text() != none.text()) {
                held += phone + ": " + l.text() + "; ";
            }
        }
        return held;
    }

    // ---- running

    // Runs both loops until neither has anything left to run.
    void settle() {
        // Work on one loop can post work to the other, so it ends only after a round in which
        // neither ran anything. The bound ends two loops that keep each other busy.
        for (int round = 0; round < 100000; ++round) {
            std::size_t ran = 0;
            for (tarn::armi::IoService* loop : {&io, &peers.io()}) {
                loop->restart();
                ran += loop->poll();
            }
            if (ran == 0) {
                return;
            }
        }
    }
    // Says what the run would do next without doing it. Waiting calls go before owed events, and
    // the phone's gate before those of SAP and the modem. The fixed order lets a step's index mean
    // the same step in each run up to the cut.
    std::optional<Step> next() {
        for (auto [name, fake] : std::initializer_list<std::pair<const char*, testkit::FakeServiceCore*>>{
                 {"phone", &phoneAdapter}, {"sap", &sapServer}, {"nad", &nadAdapter}}) {
            const auto waiting = fake->gated();
            // The held call stays first at its gate and is stepped over, so later calls to the
            // same service still get through. With a held connectDevice and a newer
            // disconnectDevice waiting there, the step is the second, at place 1; with the held
            // call alone, the gate offers nothing.
            const std::size_t place = fake == m_heldGate ? 1 : 0;
            if (waiting.size() > place) {
                return Step{std::string(name) + "." + waiting[place].method, fake, true};
            }
        }
        if (!m_owed.empty()) {
            return Step{m_owed.front().name, nullptr, m_owed.front().peer};
        }
        return std::nullopt;
    }
    void take(const Step& step, bool twice = false) {
        if (step.gate != nullptr) {
            // The same place that next looked at. The rule set in phoneRules or modemRules answers
            // the call once settle runs the loops.
            step.gate->pass(step.gate == m_heldGate ? 1 : 0);
            return;
        }
        // Taken out of the queue before it acts, because apply and send can change the queue: a
        // "down" report may owe the end of the link, and "phone.broken off" runs loseLink, which
        // erases entries.
        Owed owed = std::move(m_owed.front());
        m_owed.pop_front();
        owed.apply();
        owed.send();
        if (twice) {
            // The manager deals fully with the first event before the second comes, so the repeat
            // meets the state that the first one left.
            settle();
            owed.send();
        }
    }
    // Holds the step back: its call stays at its gate, its event unsent.
    void hold(const Step& step) {
        if (step.gate != nullptr) {
            // Only the gate is noted. The call stays waiting there, and next and take step over it
            // until releaseHeld.
            m_heldGate = step.gate;
        } else {
            m_heldOwed = std::move(m_owed.front());
            m_owed.pop_front();
        }
    }
    bool holding() const { return m_heldGate != nullptr || m_heldOwed; }
    // The held step comes late: its call goes on, its event is sent (the link it told of is gone).
    void releaseHeld() {
        if (m_heldGate != nullptr) {
            // Place 0 is still the held call, as the calls behind it were passed from place 1.
            // Clearing m_heldGate afterwards makes next look at place 0 again.
            m_heldGate->pass(0);
            m_heldGate = nullptr;
        } else if (m_heldOwed) {
            m_heldOwed->send();
            m_heldOwed.reset();
        }
    }

    // Takes the next step, if any (at step `cutAt` the cut acts first: true when it took or held the
    // step itself, else the step, if still there, is taken next).
    bool stepOnce() {
        settle();
        // Comes after settle and before next: by now the new attempt has made its first calls, but
        // none of its steps has been taken, so the held step arrives right at its start.
        if (m_releaseHeld) {
            m_releaseHeld = false;
            releaseHeld();
            return true;
        }
        auto step = next();
        if (!step) {
            return false;
        }
        // Steps are counted as they are recorded, so cutAt 3 acts when three have been taken and
        // the fourth is about to be.
        if (cut && steps.size() == cutAt) {
            // Moved out and cleared before it is called: a run is cut once, and the next attempt
            // goes uncut. The explicit null is needed because a moved-from std::function need not
            // be empty.
            auto acting = std::move(cut);
            cut = nullptr;
            // Not recorded yet, since the cut may have removed the step: loseLink erases an owed
            // "hf up". The following call asks next again and takes whatever is there then.
            if (!acting(*step)) {
                return true;
            }
        } else {
            take(*step);
        }
        steps.push_back(step->name);
        return true;
    }
    // Runs the steps (and the seam's clock when none is left) until done; false when the manager
    // waits for good.
    bool runUntil(const std::function<bool()>& done) {
        uint64_t idleMs = 0;
        // Limits the steps as well as the waiting, so a manager that goes on making calls without
        // getting anywhere also fails the run.
        for (int round = 0; round < 5000; ++round) {
            settle();
            if (done()) {
                return true;
            }
            // The clock moves only when no step is left, so a timer of the manager does not
            // overtake an answer that is ready to come.
            if (stepOnce()) {
                idleMs = 0;
                continue;
            }
            // After 60 idle rounds of 1000 ms. idleMs is not reset by the release itself, so if no
            // step follows, the wait still ends at 400000.
            if (holding() && idleMs >= kHeldPatienceMs) {
                releaseHeld();  // the manager needs the held step: it is late, but not into another attempt
                continue;
            }
            if (idleMs >= kIdleLimitMs) {
                return false;
            }
            tarn_time_advance_ms(1000);
            idleMs += 1000;
        }
        return false;
    }
    // What is still owed comes, and the manager's timers run out (a link may be broken off).
    void quiesce() {
        // Needs an unbroken quiet stretch, as each step sets the count back to zero. From 0 to
        // 20000 inclusive that makes 21 advances of 1000 ms, so a timer of exactly 20 s has run
        // out too.
        for (uint64_t quietMs = 0; quietMs <= kQuietMs;) {
            if (stepOnce()) {
                quietMs = 0;
            } else if (holding()) {
                // Nothing else is left to do, so a step still held is let go at once. Otherwise it
                // would reach into the next attempt of the run.
                releaseHeld();
            } else {
                tarn_time_advance_ms(1000);
                quietMs += 1000;
            }
        }
    }

    // The head unit connects the phone and, once connected, disconnects it; attempts started at once
    // on the way run to their end too.
    bool connectAndDisconnect(const bt::BtAddress& phone) {
        headUnit.connect(phone);
        // One pass per attempt. When onEnd starts the next one, the state goes from idle to
        // connecting within the same callback, so the waits below do not see idle and the attempt
        // is followed to its end. The bound stops attempts that keep starting each other.
        for (int attempts = 0; attempts < 8 && headUnit.state != HeadUnit::State::idle; ++attempts) {
            if (!runUntil([&] { return headUnit.state != HeadUnit::State::connecting; })) {
                return false;
            }
            if (headUnit.state == HeadUnit::State::connected) {
                headUnit.disconnect();
                if (!runUntil([&] { return headUnit.state != HeadUnit::State::connected; })) {
                    return false;
                }
            }
        }
        quiesce();
        // Looked at after quiesce, because an event or timer that came so late can still have
        // changed the state.
        return headUnit.state == HeadUnit::State::idle;
    }

    static constexpr uint64_t kHeldPatienceMs = 60000;
    // With steps of 1000 ms this is 400 idle rounds. It must stay above the longest time the
    // manager waits before giving up, or a slow but correct end counts as waiting for good.
    static constexpr uint64_t kIdleLimitMs = 400000;  // past every supervision of the manager
    static constexpr uint64_t kQuietMs = 20000;       // past the manager's break-off timers

    util::ScopedTimeScale unscaled{1.0};
    // settle polls this loop and io in turn, so the fakes' answers run there, between the
    // manager's own work and not alongside it.
    testkit::LoopThread peers{testkit::LoopThread::Mode::pumped};
    testkit::FakeService<PhoneAdapterInterface> phoneAdapter{peers};
    testkit::FakeService<NadAdapterInterface> nadAdapter{peers};
    testkit::FakeService<SapServerInterface> sapServer{peers};
    tarn::armi::IoService io;
    SystemEventNotifier notifier;
    SweepHf hfRouter{io, notifier, *this};
    SweepProfile<PbapRouter, pbap> pbapRouter{io, notifier, *this};
    SweepProfile<MapRouter, map> mapRouter{io, notifier, *this};
    DeviceSettingAgent agent{io};
    // Declared after io, the routers and the agent it is made with, so it is destroyed before
    // them.
    std::unique_ptr<ConnectionManagerVexo55> manager;
    HeadUnit headUnit{*this};
    std::vector<std::string> steps;
    // An index into the steps of the uncut run. It has a meaning only while the cut run takes the
    // same steps up to there.
    std::size_t cutAt = 0;
    std::function<bool(const Step&)> cut;
    bool hfWasUp = false;  // so that the phone can reopen it

private:
    // Connected and Disconnected only name the kind of event. The outcome is in the status:
    // Connected with kFailed tells that an attempt to connect failed.
    static bt::ConnectionEvent linkEvent(bt::ConnectionEvents::EventId id, bt::BtProfile profile,
                                         unsigned long status, unsigned char errCode,
                                         const bt::BtAddress& phone) {
        bt::ConnectionEvent event(id);
        auto& p = event.getParcels();
        p.add<bt::BtAddress>("btaddr") = phone;
        p.add<unsigned long>("btstatus") = status;
        p.add<unsigned char>("errcode") = errCode;
        p.add<bt::BtProfile>("profile") = profile;
        p.add<bt::RemoteDeviceType>("devtype") = bt::RemoteDeviceType::mobile;
        return event;
    }
    // Carries no address, unlike the link events. One that comes late into another phone's attempt
    // does not say whose client it was about.
    static sap::RsapClientEvent clientEvent(sap::RsapClientConnStatus status) {
        sap::RsapClientEvent event(sap::RsapClientEvents::connStatus);
        event.getParcels().add<sap::RsapClientConnStatus>("status") = status;
        event.getParcels().add<sap::RsapClientDisconnectionReason>("discReason") =
            sap::RsapClientDisconnectionReason::unknown;
        return event;
    }

    // The phone side as dovrel answers: the phone is in range and pairs, its links come up.
    void phoneRules() {
        phoneAdapter.on("getDeviceSettings").answer([this](const FakeCall& call) {
            const std::string address = call.arg<std::string>();
            bt::BtDeviceSettings settings;
            // Must agree with searchServices below: the setting asks for SAP, and the service list
            // must offer it for the same phone.
            if (m_lendsSim && address == kPhone.toString()) {
                settings.setUseSap(true);
            }
            return FakeReply::value(
                PhoneAdapterInterface::SettingsResult(address, settings, util::Status::success));
        });
        phoneAdapter.on("connectDevice").answer([this](const FakeCall& call) {
            const auto address = call.arg<bt::BtAddress>();
            links(address).cmgr = Link::pending;
            // Only the request's acceptance is returned; the outcome comes as this later event.
            // That gives two separate places to cut, the call at its gate and the event in the
            // queue.
            owe({"phone.cmgr up", address, true,
                 [this, address] {
                     links(address).cmgr = Link::up;
                     links(address).acl = Link::up;
                 },
                 [this, address] {
                     phoneAdapter.broadcast(
                         linkEvent(bt::ConnectionEvents::Connected, bt::BtProfile::CMGR, kOk, 0, address));
                 }});
            return FakeReply::value(kPending);
        });
        phoneAdapter.on("searchServices").answer([this](const FakeCall& call) {
            const auto address = call.arg<bt::BtAddress>();
            Services services{SdpServiceClass::HfAudioGateway, SdpServiceClass::PbapServer};
            // The lending phone offers SIM access in place of MAP, so its path runs through the
            // SAP server and the modem and not through the map router.
            services.push_back(m_lendsSim && address == kPhone ? SdpServiceClass::SimAccess
                                                               : SdpServiceClass::MapServer);
            return FakeReply::value(PhoneAdapterInterface::ServicesResult(kOk, services));
        });
        phoneAdapter.on("disconnectDevice").answer([this](const FakeCall& call) {
            const auto address = call.arg<bt::BtAddress>();
            dropOwed("phone.cmgr up", address);
            links(address).cmgr = Link::down;
            // The request is answered with kOk at once, but the link itself goes only when no
            // profile or SAP link holds it. If hands-free is still up, its own release brings the
            // end of the link later.
            releaseAcl(address);
            return FakeReply::value(kOk);
        });
        phoneAdapter.on("forceDeviceDisconnecton").answer([this](const FakeCall& call) {
            const auto address = call.arg<bt::BtAddress>();
            // Not marked as a peer's event, so it is neither repeated nor held back. The loss
            // happens in send, and the name has no " up", so loseLink does not drop it when the
            // link is lost earlier.
            owe({"phone.broken off", address, false, [] {}, [this, address] { loseLink(address); }});
            return FakeReply::value(kPending);
        });
        phoneAdapter.on("getDeviceSetting").answer([](const FakeCall& call) {
            const auto [address, setting] = call.args<std::string, rdp::DeviceSetting>();
            return FakeReply::value(
                DeviceSettingAgent::SettingResult(address, setting, 2, util::Status::success));
        });
        phoneAdapter.on("setDeviceSetting").reply(util::Status::success);
        phoneAdapter.on("disableSniff").reply(kOk);
        sapServer.on("disableSniffMode").reply(util::Status::success);
        sapServer.on("createServiceLink").answer([this](const FakeCall& call) {
            const auto address = bt::BtAddress::fromString(call.arg<std::string>());
            // The calls that follow, the end of the SAP link and those to the modem, are answered
            // without an address, so the phone is remembered here.
            m_sapDevice = address;
            links(address).sap = Link::pending;
            owe({"sap.link up", address, true,
                 [this, address] {
                     links(address).sap = Link::up;
                     links(address).acl = Link::up;
                 },
                 [this, address] {
                     sapServer.broadcast(
                         linkEvent(bt::ConnectionEvents::Connected, bt::BtProfile::SAP, kOk, 0, address));
                 }});
            return FakeReply::value(util::Status::pending);
        });
        sapServer.on("disconnectServiceLink").answer([this](const FakeCall&) {
            const bt::BtAddress address = m_sapDevice;
            if (links(address).sap == Link::down) {
                return FakeReply::value(util::Status::failed);
            }
            dropOwed("sap.link up", address);
            // As with the profiles, down at once and told later. The refusal above keeps a second
            // request from owing a second event.
            links(address).sap = Link::down;
            owe({"sap.link down", address, true, [] {},
                 [this, address] {
                     sapServer.broadcast(
                         linkEvent(bt::ConnectionEvents::Disconnected, bt::BtProfile::SAP, kOk, 0, address));
                     releaseAcl(address);
                 }});
            return FakeReply::value(util::Status::pending);
        });
    }
    // The modem side as kelvane answers: ready for the remote SIM, its client follows the SAP link.
    void modemRules() {
        nadAdapter.on("isReadyForRsap").reply(true);
        nadAdapter.on("getDeviceSetting").answer([](const FakeCall& call) {
            const auto [address, setting] = call.args<std::string, rdp::DeviceSetting>();
            return FakeReply::value(
                DeviceSettingAgent::SettingResult(address, setting, 0, util::Status::notFound));
        });
        nadAdapter.on("connectRsapClient").answer([this](const FakeCall&) {
            const bt::BtAddress address = m_sapDevice;
            // The modem's client needs the SAP link up and not just pending: a manager that asks
            // before hearing "sap.link up" is refused.
            if (links(address).sap != Link::up) {
                return FakeReply::value(util::Status::failed);
            }
            links(address).client = Link::pending;
            owe({"nad.client up", address, true, [this, address] { links(address).client = Link::up; },
                 [this] { nadAdapter.broadcast(clientEvent(sap::RsapClientConnStatus::connected)); }});
            return FakeReply::value(util::Status::pending);
        });
        nadAdapter.on("disconenctRsapClient").answer([this](const FakeCall&) {
            const bt::BtAddress address = m_sapDevice;
            if (links(address).client == Link::down) {
                // Success with no event to follow, unlike the SAP server's refusal in the same
                // case, so the manager must not wait for a disconnect event here.
                return FakeReply::value(util::Status::success);
            }
            dropOwed("nad.client up", address);
            links(address).client = Link::down;
            owe({"nad.client down", address, true, [] {},
                 [this] { nadAdapter.broadcast(clientEvent(sap::RsapClientConnStatus::disconnected)); }});
            return FakeReply::value(util::Status::pending);
        });
        nadAdapter.on("getRsapClientConnectionStatus").answer([this](const FakeCall&) {
            // The model as it stands now, not the last event sent: while "nad.client down" is
            // still owed, this already says disconnected.
            const Link client = links(m_sapDevice).client;
            return FakeReply::value(client == Link::up        ? sap::RsapClientConnStatus::connected
                                    : client == Link::pending ? sap::RsapClientConnStatus::connecting
                                                              : sap::RsapClientConnStatus::disconnected);
        });
    }

    bool m_lendsSim;
    std::map<std::string, Links> m_links;
    std::deque<Owed> m_owed;
    bt::BtAddress m_routerDevice[profileCount];
    bt::BtAddress m_sapDevice;
    // At most one step is held at a time, either as this gate or as m_heldOwed.
    testkit::FakeServiceCore* m_heldGate = nullptr;
    std::optional<Owed> m_heldOwed;

public:
    // Set by onEnd, which runs inside a callback of the manager. The held step is therefore not
    // released there but by the next stepOnce.
    bool m_releaseHeld = false;
};

// Defined here and not in the class, because Rig must be complete before its methods can be
// called.
unsigned long SweepHf::createServiceLink(ConnectionMode, const bt::BtAddress& address, bool, bool) {
    return m_rig.createProfile(hf, address);
}
unsigned long SweepHf::disconnectServiceLink() {
    return m_rig.releaseProfile(hf);
}
template <class Router, Profile P>
unsigned long SweepProfile<Router, P>::createServiceLink(ConnectionMode, const bt::BtAddress& address) {
    return m_rig.createProfile(P, address);
}
template <class Router, Profile P>
unsigned long SweepProfile<Router, P>::disconnectServiceLink() {
    return m_rig.releaseProfile(P);
}

void HeadUnit::connect(const bt::BtAddress& address) {
    // The request goes on after the fault, so that the run also shows how the manager answers it.
    if (state != State::idle) {
        fault("connect while a device is " +
              std::string(state == State::connecting ? "connecting" : "connected"));
    }
    // The device and state are set before the call, since the manager may report back within it
    // and onDeviceConnecting checks both.
    m_device = address;
    state = State::connecting;  // it hears the attempt start at once
    const util::Status result = m_rig.manager->connectDevice(address, 1);
    if (result != util::Status::pending) {
        state = State::idle;
        fault(std::string("connect refused: ") + util::toString(result));
    }
}

void HeadUnit::disconnect() {
    const util::Status result = m_rig.manager->disconnectDevice(false);
    // The state stays connected until onDeviceDisconnected. Any answer but pending is a fault, as
    // a device that is connected must be able to be disconnected.
    if (result != util::Status::pending) {
        fault(std::string("disconnect refused: ") + util::toString(result));
    }
}

void HeadUnit::onDeviceConnecting(const bt::BtAddress& address, bool, bool aclConnected) {
    heard.push_back("connecting " + address.toString() + (aclConnected ? " link up" : ""));
    if (state != State::connecting || address != m_device) {
        // Only a claim that the link is up is checked. The manager may leave out that it is up,
        // but must not say so while the model has it down.
        fault("connecting of an attempt nobody runs: " + address.toString());
    } else if (aclConnected && m_rig.links(address).acl != Link::up) {
        fault("untrue link up");
    }
}

void HeadUnit::onDeviceConnected(util::Status status, bool complete, const bt::BtAddress& address,
                                 const Services& services, RdpParam::ConnType, uint8_t) {
    heard.push_back(std::string("connected ") + util::toString(status) + (complete ? "" : " (HF)") + " " +
                    address.toString());
    if (state != State::connecting || address != m_device) {
        fault("an answer nobody asked for: " + heard.back());
        return;
    }
    Links& links = m_rig.links(address);
    if (status == util::Status::success) {
        // An incomplete success stands for hands-free alone, so that link must be up in the model
        // already, whatever the service list says.
        if (!complete && links.profiles[hf] != Link::up) {
            fault("untrue HF connected");
        }
        for (auto s : services) {
            // Only hands-free and PBAP are told apart; whatever else is listed is checked against
            // the map link. The SAP link and the client are not looked at here.
            const Profile p = s == SdpServiceClass::HfAudioGateway ? hf
                              : s == SdpServiceClass::PbapServer   ? pbap
                                                                   : map;
            if (links.profiles[p] != Link::up) {
                fault(std::string("untrue connected ") + kProfileNames[p]);
            }
        }
    }
    // The attempt is still running: the state stays connecting, and the complete answer must yet
    // come.
    if (!complete) {
        return;
    }
    if (status == util::Status::success) {
        ++successes;
        state = State::connected;
    } else {
        ended();
    }
}

void HeadUnit::onDeviceDisconnected(util::Status, const bt::BtAddress& address, uint8_t) {
    heard.push_back("disconnected " + address.toString());
    // Covers a disconnect told twice: the first one left the state idle or, through onEnd,
    // connecting.
    if (state != State::connected || address != m_device) {
        fault("disconnected without a device: " + address.toString());
        return;
    }
    ended();
}

void HeadUnit::ended() {
    // Before the callback, because the attempt it starts calls connect, which takes any other
    // state for a fault.
    state = State::idle;
    if (onEnd) {
        // Moved out first, so it runs once even if the attempt it starts ends within the call. The
        // run checks afterwards that onEnd is null, which the explicit assignment guarantees.
        auto next = std::move(onEnd);
        onEnd = nullptr;
        next();
    }
}

struct Path {
    const char* name;
    bool lendsSim;
};

const Path kPaths[] = {{"phone", false}, {"phone lending its SIM", true}};

// GoogleTest finds this by the type's namespace and prints the path's name in its messages in
// place of raw bytes.
void PrintTo(const Path& path, std::ostream* out) {
    *out << path.name;
}

class ConnectionSweep : public ::testing::TestWithParam<Path> {
protected:
    void TearDown() override {
        if (HasFailure()) {
            log.print();
        }
    }

    // One run on fresh peers: connected and disconnected, cut at step `at`; then the next attempt.
    // The steps of the run.
    std::vector<std::string> run(std::size_t at, Cut cut) {
        // A new rig each time, so that neither a link, an owed event nor the manager's state is
        // carried from one cut to the next.
        auto rig = std::make_unique<Rig>(GetParam().lendsSim);
        Rig& r = *rig;
        EXPECT_TRUE(r.start());
        // Whether the cut found something to act on. If not, the run passes as a normal one, and
        // the checks for the next attempt are left out.
        bool applied = cut == Cut::none;
        r.cutAt = at;
        if (!applied) {
            r.cut = [&r, &applied, cut](const Step& step) {
                switch (cut) {
                    case Cut::linkLost:
                        // Returns false although it acted: the step was not taken, and stepOnce
                        // looks at what the loss has left of it.
                        applied = true;
                        r.loseLink(kPhone);
                        return false;
                    case Cut::reopen:
                        // Before hands-free first came up there is nothing to reopen, so at those
                        // steps the run stays uncut.
                        applied = r.hfWasUp;
                        if (applied) {
                            r.reopenHf(kPhone);
                        }
                        return false;
                    case Cut::repeat:
                        // Only a peer's event can come twice. A call at a gate is the manager's
                        // own, and a router's report is not a peer's word.
                        applied = step.peer && step.gate == nullptr;
                        if (applied) {
                            r.take(step, true);
                        }
                        return applied;
                    default: {
                        applied = step.peer;
                        if (!applied) {
                            return false;
                        }
                        // The order matters. Held first, the event is out of the queue before
                        // loseLink would erase it; and onEnd is set before the loss, because the
                        // loss can end the attempt within that very call.
                        r.hold(step);
                        const bt::BtAddress next = cut == Cut::lateSame ? kPhone : kOther;
                        r.headUnit.onEnd = [&r, next] {
                            r.headUnit.connect(next);
                            r.m_releaseHeld = true;
                        };
                        r.loseLink(kPhone);
                        return true;
                    }
                }
            };
        }
        try {
            EXPECT_TRUE(r.connectAndDisconnect(kPhone))
                << "waits for ever; heard " << testing::PrintToString(r.headUnit.heard) << "; steps "
                << testing::PrintToString(r.steps);
            // A cut that did not apply repeats the uncut run, which the test has already checked.
            if (applied && cut != Cut::none) {
                EXPECT_EQ(r.heldLinks(), "") << "after the cut run";
                // The next attempt connects.
                const std::size_t before = r.headUnit.successes;
                // On the same rig, so whatever the cut left behind in the manager, such as a stuck
                // state or a timer, meets this attempt.
                EXPECT_TRUE(r.connectAndDisconnect(kPhone)) << "the next attempt waits for ever";
                EXPECT_EQ(r.headUnit.successes, before + 1) << "the next attempt did not connect";
                EXPECT_EQ(r.heldLinks(), "") << "after the next attempt";
            }
        } catch (const std::exception& e) {
            // An exception from the manager becomes a failure with the trace of its cut, and the
            // checks below still show what the head unit had heard.
            ADD_FAILURE() << "the manager ended: " << e.what();
        }
        EXPECT_EQ(r.headUnit.faults, std::vector<std::string>{}) << testing::PrintToString(r.headUnit.heard);
        // For the late cuts: if the loss ended neither an attempt nor a device, the next attempt
        // did not start and the cut tested nothing.
        EXPECT_TRUE(r.headUnit.onEnd == nullptr);
        return r.steps;
    }

    oswtest::LogCapture log;
};

TEST_P(ConnectionSweep, EveryStepCutEveryWay) {
    // The uncut run gives the list of places to cut, so a step added to the manager is swept
    // without any change here. Its index is below set against the same path's cut runs.
    const std::vector<std::string> steps = run(0, Cut::none);
    ASSERT_FALSE(HasFailure());
    std::string list;
    for (const auto& s : steps) {
        list += s + ", ";
    }
    std::printf("%s: %zu steps: %s\n", GetParam().name, steps.size(), list.c_str());
    for (std::size_t at = 0; at < steps.size(); ++at) {
        for (Cut cut : {Cut::linkLost, Cut::reopen, Cut::repeat, Cut::lateSame, Cut::lateOther}) {
            SCOPED_TRACE(std::string(GetParam().name) + ": step " + std::to_string(at) + " (" + steps[at] +
                         "), " + cutName(cut));
            // The log then holds one run only, and TearDown prints that of the cut that failed.
            log.clear();
            run(at, cut);
            if (HasFailure()) {
                // HasFailure stays true once set, so going on could not tell the later cuts apart,
                // and the next clear would wipe the log of the failed one.
                return;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, ConnectionSweep, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<Path>& info) {
                             // GoogleTest allows only letters, digits and underscores here, so the
                             // path's own name, which has spaces, cannot be used.
                             return std::string(info.param.lendsSim ? "LendingItsSim" : "Phone");
                         });

}  // namespace connsweep
