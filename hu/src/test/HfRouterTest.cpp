// The hands-free router in one process: the stand-in kit with a simulated head unit on channel
// 0, and the phone's and the modem's gateway services played by fakes on their real sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bt/BtEvents.h"
#include "bt/HuDeviceDb.h"
#include "debug/OSW_debugTest.h"
#include "hf/HfGwEvent.h"
#include "hu/src/HfRouter.h"
#include "hu/src/test/KitLoop.h"
#include "hu/src/test/TestPeers.h"
#include "proxies/HfAudioGatewayInterface.h"
#include "simulator/btkit/BtKitControl.h"
#include "simulator/btkit/HfgPeer.h"
#include "testing/FakeService.h"
#include "testing/LoopThread.h"
#include "testing/TestRoot.h"
#include "testing/WaitUntil.h"
#include "util/TimeScale.h"
#include "util/event/SystemEvent.h"

namespace {

using hutest::kGatewayPhone;
using hutest::kHeadUnit;

using namespace std::chrono_literals;
using I = HfAudioGatewayInterface;
using Gateway = testkit::FakeService<I>;
using hf::CmeError;
using hf::HfGwIndicator;
using util::ConnectionMode;
using util::Status;

// Stands for a device other than kGatewayPhone. The router refuses to link it with 1 while the
// phone's link is up, and takes down a link that its gateway reports for it.
const bt::BtAddress kSecondGateway("00:1A:7D:DA:71:14");
// The router takes this address for a pool address: asked to link both sides to it, it links the
// modem alone and leaves the phone's gateway uncalled.
const bt::BtAddress kSimPool("02:5A:C3:12:34:56");

// Builds the result a fake gateway replies with. The head unit hears the error as a number:
// cme(Status::failed, CmeError::invalidIndex), for example, is read as "+CME ERROR: 21" after a
// dial.
I::CmeResult cme(Status status, CmeError error = CmeError::no) {
    return {status, error};
}

// Builds the event with which a gateway service reports a link change by itself, that is without
// the router having called createServiceLink or disconnectServiceLink for it.
bt::ConnectionEvent hfLinkEvent(bt::ConnectionEvents::EventId id, const bt::BtAddress& address) {
    return hutest::profileLinkEvent(id, bt::BtProfile::HF, address);
}

// Keeps one line of text per callback, in the order of arrival, such as "connected success " and
// the address. Tests compare the whole list or its size, so a link result reported twice fails
// them just as a missing one does.
struct Recorder : HfRouter::Listener {
    void onHfgProxyConnected(Status status, const bt::BtAddress& a) override {
        seen.push_back(std::string("connected ") + util::toString(status) + " " + a.toString());
    }
    void onHfgProxyDisconnected(Status status, const bt::BtAddress& a) override {
        seen.push_back(std::string("disconnected ") + util::toString(status) + " " + a.toString());
    }
    std::vector<std::string> seen;
};

// One indicator report of a gateway.
struct Report {
    // Selects the fake that sends the report: ph is the phone's, nad the modem's.
    ProfileRouterBase::ProfileProxyService side;
    HfGwIndicator indicator;
    uint8_t value;
};

// Runs a real HfRouter between two fakes and a simulated head unit. The fakes work on the thread
// of peers, while the router's loop and the kit move only when the test thread calls spin(), so a
// test has to spin before it can see an effect. The usual order is makeRouter(), link(),
// connectHeadUnit(), then say() and heard().
class HfRouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        btkit::reset();
        // Here and in the later cases the kit is switched to pumped mode again after a reset and
        // before the next router is made, since spin() is what runs the kit.
        btkit::setPumped(true);
        for (Gateway* gw : {&phone, &nad}) {
            // Default answers that let a link come up on either side with nothing special to
            // report. A test that needs a link to fail or to hang removes the rule with
            // clearRules() and scripts its own.
            gw->on("createServiceLink").reply(Status::success);
            gw->on("disconnectServiceLink").reply(Status::success);
            gw->on("getGatewayFeatures")
                .reply(I::FeaturesResult{Status::success, {hf::HfGwFeature::threeWay}});
            gw->on("getGatewayIndicators").reply(I::IndicatorsResult{Status::success, {}});
            gw->on("getGatewayHoldFeatures").reply(I::HoldFeaturesResult{Status::success, {}});
            gw->on("enableExtendedErrors").reply(cme(Status::success));
            gw->on("hangUp").reply(cme(Status::success));
        }
    }
    void TearDown() override {
        // The router goes first, while the kit it is registered with and the sockets of the fakes
        // are still there; only then is the kit reset. The same order holds in restart().
        router.reset();
        btkit::reset();
    }

    // The next case of a table: a router of its own on a fresh kit, nothing heard yet.
    void restart() {
        router.reset();
        btkit::reset();
        btkit::setPumped(true);
        // Makes listener.seen.size() count from zero for each case. The calls recorded by the
        // fakes are kept, so a case either clears them with clearCalls() or compares with a count
        // taken beforehand.
        listener.seen.clear();
    }
    void makeRouter(ConnectionMode allowed = ConnectionMode::phoneAndNad, bool handset = false) {
        // The old router must be gone before the new one is constructed: assigning straight from
        // make_unique would build the second while the first still lives, and the constructor
        // throws std::logic_error then, as the activation test shows.
        router.reset();
        router = std::make_unique<HfRouter>(io, notifier, handset);
        router->setListener(&listener);
        // A failed ASSERT leaves only this helper, not the test that called it. Callers therefore
        // wrap the helpers in ASSERT_NO_FATAL_FAILURE, or they would go on with a router that is
        // not active.
        ASSERT_TRUE(router->activate(allowed, true));
    }
    // Runs the kit and the event loop until pred holds.
    template <class Pred>
    bool spin(Pred pred, std::chrono::milliseconds timeout = 10s) {
        // Returns false when the timeout passes first. Tests also use it with a predicate that is
        // never true, which simply lets the kit and the loop run for that long so that something
        // unwanted has time to show.
        return hutest::spinKit(io, pred, timeout);
    }
    void link(ConnectionMode mode, const bt::BtAddress& address = kGatewayPhone) {
        // createServiceLink answers 2 when it has started a link whose result follows later, 0
        // when that link is already there and 1 when it refuses. Starting is not being linked,
        // hence the wait for isConnected().
        ASSERT_EQ(router->createServiceLink(mode, address, false, false), 2u);
        ASSERT_TRUE(spin([&] { return router->isConnected(); }));
    }
    // Each report reaches the router and has been handled before the next one is sent.
    void report(const std::vector<Report>& reports) {
        for (const Report& r : reports) {
            // Two events sent by one fake reach the router in the order they were sent, but events
            // of different fakes have no such order. This is why a report is confirmed before the
            // next one, perhaps from the other side, goes out.
            Gateway& gw = r.side == ProfileRouterBase::ph ? phone : nad;
            hf::HfGwEvent event(hf::HfGwEvents::indValue);
            event.getParcels().add<hf::HfGwIndicatorValue>("indval") =
                hf::HfGwIndicatorValue(r.indicator, r.value);
            gw.broadcast(event);
            // A report that is always forwarded behind it tells when it has been handled.
            sentinel = static_cast<uint8_t>(sentinel ^ 1);
            // With both sides linked the router drops the modem's battery and the phone's signal,
            // so each side needs a mark of its own that gets through. The marks overwrite the
            // phone's battery and the modem's service on the channel: a test that cares about
            // those has to look at the recorded calls. This local hides the fixture's member of
            // the same name, which stays untouched.
            const HfGwIndicator mark =
                r.side == ProfileRouterBase::ph ? HfGwIndicator::battCharg : HfGwIndicator::service;
            hf::HfGwEvent behind(hf::HfGwEvents::indValue);
            behind.getParcels().add<hf::HfGwIndicatorValue>("indval") =
                hf::HfGwIndicatorValue(mark, sentinel);
            gw.broadcast(behind);
            const auto kit =
                static_cast<long long>(mark == HfGwIndicator::battCharg ? HFG_IND_BATTERY : HFG_IND_SERVICE);
            // Looks at the last recorded call alone. Once that is the mark, whatever the report in
            // front of it made the router send has already been recorded before it.
            ASSERT_TRUE(spin([&] {
                const auto calls = btkit::calls("HFG_SetIndicatorValue");
                return !calls.empty() && calls.back().args[0] == kit && calls.back().args[1] == sentinel;
            }));
        }
    }
    void connectHeadUnit(uint32_t features = btkit::kUnitFeatures) {
        btkit::hfgUnitConnect(0, kHeadUnit, features);
        ASSERT_TRUE(spin([] { return btkit::hfgUnitConnected(0); }));
        // With extended errors switched on, a refusal is read as "+CME ERROR: n", and the number
        // tells the tests which reason the router gave. The mark set by this say() stays in front
        // of its OK, so a test that goes on with hfgUnitSend() sets the mark itself.
        say("AT+CMEE=1");
        ASSERT_TRUE(heard({"OK"}));
    }
    void say(const std::string& line) {
        // The position is taken before the line is sent, so no part of the answer can slip in
        // front of it. For several commands in a row only the first goes through say(); the others
        // use hfgUnitSend(), which keeps the mark and lets one heard() check all their answers
        // together.
        mark = btkit::hfgUnitReceived(0).size();
        btkit::hfgUnitSend(0, line);
    }
    std::vector<std::string> since() {
        const auto all = btkit::hfgUnitReceived(0);
        // After a kit reset the unit may have read fewer lines than the old mark says. The
        // std::min then gives an empty result instead of an iterator beyond the end.
        return std::vector<std::string>(all.begin() + static_cast<long>(std::min(mark, all.size())),
                                        all.end());
    }
    // The head unit has read exactly these lines since the last say().
    testing::AssertionResult heard(const std::vector<std::string>& lines) {
        // The result is ignored on purpose: if the lines do not come in time, the comparison below
        // fails and shows what was read instead. With an empty list the condition holds at once,
        // so heard({}) checks that the unit stays silent for the 50 ms that follow.
        spin([&] { return since().size() >= lines.size(); });
        spin([] { return false; }, 50ms);  // nothing further
        if (since() == lines) {
            return testing::AssertionSuccess();
        }
        std::string got;
        for (const auto& l : since()) {
            got += "[" + l + "]";
        }
        return testing::AssertionFailure() << "heard " << got;
    }

    // Members are destroyed in reverse order, so the thread has to be declared before the fakes
    // that work on it, and the loop, the notifier and the listener before the router that was
    // given them.
    testkit::LoopThread peers;
    Gateway phone{peers, I::phoneServiceSocketPath};
    Gateway nad{peers, I::nadServiceSocketPath};
    tarn::armi::IoService io;
    SystemEventNotifier notifier;
    HuDeviceDb db{io, testkit::root() + "/db/"};
    AudioSwitch audioSwitch{io};
    Recorder listener;
    std::unique_ptr<HfRouter> router;
    // How many lines the unit on channel 0 had read when the last command was sent; since()
    // returns what came after them.
    std::size_t mark = 0;
    uint8_t sentinel = 0;  // the last value report() sent behind a report
};

TEST_F(HfRouterTest, DialFromTheHeadUnitReachesThePhoneAndItsAnswerComesBack) {
    // The one-time rule serves the first dial and is then used up, so the same command sent again
    // gets the failure of the next rule.
    phone.on("dialNumber").reply(cme(Status::success)).once();
    phone.on("dialNumber").reply(cme(Status::failed, CmeError::invalidIndex));
    ASSERT_NO_FATAL_FAILURE(makeRouter());
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    ASSERT_NO_FATAL_FAILURE(connectHeadUnit());

    say("ATD0123456789;");
    EXPECT_TRUE(heard({"OK"}));
    ASSERT_EQ(phone.count("dialNumber"), 1u);
    // The gateway gets the bare number, without the ATD in front and the semicolon behind it.
    EXPECT_EQ(phone.calls("dialNumber")[0].arg<std::string>(), "0123456789");

    say("ATD0123456789;");
    EXPECT_TRUE(heard({"+CME ERROR: 21"}));
    // Only the phone is linked, so the modem must not be asked, not even after the phone has
    // refused the dial.
    EXPECT_EQ(nad.count("dialNumber"), 0u);
}

TEST_F(HfRouterTest, CommandsWithoutGatewayAreAnsweredAtOnce) {
    ASSERT_NO_FATAL_FAILURE(makeRouter());
    ASSERT_NO_FATAL_FAILURE(connectHeadUnit());
    // No link is made here, so each answer is the router's own. Commands that need a gateway are
    // refused with an error, mostly 1, while text it does not know gets 4. AT+CMEE and AT+BIND
    // succeed without a gateway. AT+CSCSX gets 4 where AT+CSCS=? gets 3: a known command with a
    // letter too many is not taken for that command.
    const struct {
        const char* line;
        std::vector<std::string> answer;
    } cases[] = {
        {"ATA", {"+BCS: 2", "+CME ERROR: 3"}},  // the accept also asks for the audio link
        {"AT+CHUP", {"+CME ERROR: 1"}},        {"ATD0301234;", {"+CME ERROR: 1"}},
        {"AT+CCWA=1", {"+CME ERROR: 1"}},      {"AT+CMEE=1", {"OK"}},
        {"AT+FOO", {"+CME ERROR: 4"}},         {"AT+BIND=?", {"+BIND: ()", "OK"}},
        {"AT+BIND?", {"+BIND: 1,0", "OK"}},    {"AT+CSCS=?", {"+CME ERROR: 3"}},
        {"AT+CSCSX", {"+CME ERROR: 4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        say(c.line);
        EXPECT_TRUE(heard(c.answer));
    }
}

TEST_F(HfRouterTest, VoiceTagFromThePhoneSideIsRefusedWithoutACall) {
    ASSERT_NO_FATAL_FAILURE(makeRouter());
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    ASSERT_NO_FATAL_FAILURE(connectHeadUnit());
    phone.on("reportSpeakerValue").reply(cme(Status::success));
    say("AT+BINP=1");
    // Sent right behind the refused command to show that the refusal frees the queue: the speaker
    // gain still gets to the phone and is answered with OK after the error.
    btkit::hfgUnitSend(0, "AT+VGS=9");
    EXPECT_TRUE(heard({"+CME ERROR: 4", "OK"}));
    EXPECT_EQ(phone.count("getLatVoiceTag"), 0u);
}

TEST_F(HfRouterTest, TheQueueHoldsNineteenRequests) {
    // The first call stays open, so the command that made it keeps its place at the head of the
    // queue and the others pile up behind it.
    phone.on("reportSpeakerValue").never();
    ASSERT_NO_FATAL_FAILURE(makeRouter());
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    ASSERT_NO_FATAL_FAILURE(connectHeadUnit());
    // The commands below are sent with hfgUnitSend(), which does not move the mark, so it is set
    // by hand once for all twenty.
    mark = btkit::hfgUnitReceived(0).size();
    for (int i = 0; i < 20; ++i) {
        btkit::hfgUnitSend(0, "AT+VGS=7");
    }
    // The running command counts as one of the nineteen: of the twenty sent, one runs, eighteen
    // wait and the last finds the queue full. That one is refused with 100 at once, ahead of the
    // answers to the commands sent before it.
    ASSERT_TRUE(spin([&] { return phone.count("reportSpeakerValue") == 1 && !since().empty(); }));
    EXPECT_EQ(since(), std::vector<std::string>{"+CME ERROR: 100"});
    EXPECT_EQ(router->heldAtRequests(), 19u);
    // Each release ends the running command, and only then is the next one called. The count
    // therefore reads 1, 2 and so on up to 19, and never runs ahead of the releases.
    for (std::size_t i = 1; i <= 19; ++i) {
        ASSERT_TRUE(spin([&] { return phone.count("reportSpeakerValue") == i; })) << i;
        ASSERT_TRUE(phone.release("reportSpeakerValue", testkit::FakeReply::value(cme(Status::success))));
    }
    // The mark has not moved since the twenty commands were sent, so the early refusal is still
    // the first line, followed by one OK for each command that was held.
    std::vector<std::string> expected{"+CME ERROR: 100"};
    expected.insert(expected.end(), 19, "OK");
    EXPECT_TRUE(heard(expected));
    EXPECT_EQ(router->heldAtRequests(), 0u);
}

// The waiting ones reach no gateway and are answered in their turn, after the running one.
TEST_F(HfRouterTest, RequestsStillWaitingWhenTheGatewayGoesAreAnswered) {
    // Keeps the timeouts at their full length, so that the short real waits in this test cannot
    // use one up and only the explicit advance of the clock passes a deadline.
    util::ScopedTimeScale unscaled(1.0);
    phone.on("reportSpeakerValue").never();
    ASSERT_NO_FATAL_FAILURE(makeRouter());
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    ASSERT_NO_FATAL_FAILURE(connectHeadUnit());
    mark = btkit::hfgUnitReceived(0).size();
    for (int i = 0; i < 3; ++i) {
        btkit::hfgUnitSend(0, "AT+VGS=7");
    }
    // Three are held: the one that was passed to the phone and two behind it. Waiting for this
    // state makes sure that the disconnection meets both kinds.
    ASSERT_TRUE(
        spin([&] { return phone.count("reportSpeakerValue") == 1 && router->heldAtRequests() == 3; }));
    EXPECT_EQ(router->disconnectServiceLink(), 2u);
    ASSERT_TRUE(spin([&] { return listener.seen.size() == 2; }));
    // The link is down, yet the running command is still waiting for the phone's reply, and the
    // two behind it may not overtake it. So nothing is answered yet.
    EXPECT_TRUE(heard({}));
    // The function takes milliseconds and gets the bare count of the sum, which is right as long
    // as the timeout is itself kept in milliseconds.
    tarn_time_advance_ms(static_cast<uint64_t>((HfRouter::kOtherTimeout + 1s).count()));
    // The running command ends at its deadline with 100. The other two then come to their turn,
    // find no gateway and get 1, and the count below confirms that the phone was not called for
    // them.
    EXPECT_TRUE(heard({"+CME ERROR: 100", "+CME ERROR: 1", "+CME ERROR: 1"}));
    EXPECT_EQ(router->heldAtRequests(), 0u);
    EXPECT_EQ(phone.count("reportSpeakerValue"), 1u);
}

TEST_F(HfRouterTest, ALateAnswerIsDroppedAndTheNextRequestRuns) {
    phone.on("dialNumber").never();
    phone.on("reportSpeakerValue").reply(cme(Status::success));
    ASSERT_NO_FATAL_FAILURE(makeRouter());
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    ASSERT_NO_FATAL_FAILURE(connectHeadUnit());
    say("ATD0301234;");
    btkit::hfgUnitSend(0, "AT+VGS=5");
    ASSERT_TRUE(spin([&] { return phone.count("dialNumber") == 1; }));
    // The clock is moved past the dial's deadline before the phone's reply is released. Although
    // that reply reports success, the dial is answered with 100, and the OK belongs to the speaker
    // gain behind it.
    tarn_time_advance_ms(29901);
    ASSERT_TRUE(phone.release("dialNumber", testkit::FakeReply::value(cme(Status::success))));
    EXPECT_TRUE(heard({"+CME ERROR: 100", "OK"}));  // the dial's deadline had passed
    EXPECT_EQ(phone.count("reportSpeakerValue"), 1u);
}

// The deadlines end when the seam's clock passes them, not with the time the replies take.
TEST_F(HfRouterTest, TheDeadlineEndsARequestWhoseGatewayNeverAnswers) {
    const auto pastDeadline = static_cast<uint64_t>((HfRouter::kOtherTimeout + 1s).count());
    util::ScopedTimeScale unscaled(1.0);
    // Only the first speaker gain call is left hanging. A later one would be answered at once, so
    // if it does not get through, the reason is the open call and not the script of the fake.
    phone.on("reportSpeakerValue").never().once();
    phone.on("reportSpeakerValue").reply(cme(Status::success));
    phone.on("reportMicrophoneGain").reply(cme(Status::success));
    ASSERT_NO_FATAL_FAILURE(makeRouter());
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    ASSERT_NO_FATAL_FAILURE(connectHeadUnit());
    say("AT+VGS=1");
    btkit::hfgUnitSend(0, "AT+VGM=2");
    // The second command is already queued when the clock moves, so its OK shows that a passed
    // deadline starts the next request and does not end it along with the first.
    ASSERT_TRUE(
        spin([&] { return phone.count("reportSpeakerValue") == 1 && router->heldAtRequests() == 2; }));
    tarn_time_advance_ms(pastDeadline);
    EXPECT_TRUE(heard({"+CME ERROR: 100", "OK"}));  // the speaker gain's deadline, then the microphone gain
    // The first call is still on the wire: the next one waits for its reply, and ends at its own
    // deadline if that comes first.
    oswtest::LogCapture log;
    // A command that waits for an earlier call of the same method has not called the phone yet, so
    // the fake's call count cannot show it. The router's log message is what tells that it has
    // reached this state.
    const auto waits = [&] { return log.contains("reportSpeakerValue still pending - wait"); };
    // Sets the mark for this command and the one with gain 4 below; the last heard() checks the
    // answers to both.
    say("AT+VGS=3");
    ASSERT_TRUE(spin(waits));
    tarn_time_advance_ms(pastDeadline);
    ASSERT_TRUE(spin([&] { return router->heldAtRequests() == 0; }));
    // Without this the message of the previous command would still be in the log, and the next
    // wait would end before the new command had come to wait.
    log.clear();
    btkit::hfgUnitSend(0, "AT+VGS=4");
    ASSERT_TRUE(spin(waits));
    // This is the reply to the very first call, the one for gain 1. It gives no answer to the head
    // unit, but it frees the method so that the waiting gain 4 can be sent.
    ASSERT_TRUE(phone.release("reportSpeakerValue", testkit::FakeReply::value(cme(Status::success))));
    EXPECT_TRUE(heard({"+CME ERROR: 100", "OK"}));  // the deadline of the one that waited, then the last one
    // Gains 1 and 4 reached the phone. Gain 3 ended at its deadline while it was still waiting and
    // was never sent.
    EXPECT_EQ(phone.count("reportSpeakerValue"), 2u);
}

// A head unit that leaves takes its commands along: what it queued never reaches a gateway, and
// the device that holds the channel next hears nothing of them, neither the late answer of the
// one that ran nor its deadline.
TEST_F(HfRouterTest, AHeadUnitThatLeavesTakesItsCommandsAlong) {
    util::ScopedTimeScale unscaled(1.0);
    const auto ok = testkit::FakeReply::value(cme(Status::success));
    phone.on("reportSpeakerValue").never().once();
    phone.on("reportSpeakerValue").reply(cme(Status::success));
    phone.on("dialNumber").reply(cme(Status::success));
    ASSERT_NO_FATAL_FAILURE(makeRouter());
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    ASSERT_NO_FATAL_FAILURE(connectHeadUnit());
    say("AT+VGS=1");
    btkit::hfgUnitSend(0, "ATD0301234;");
    // The router could answer this one without a gateway, but it too has to wait for its turn and
    // so is among the three that the disconnection removes.
    btkit::hfgUnitSend(0, "AT+CMEE=1");
    ASSERT_TRUE(
        spin([&] { return phone.count("reportSpeakerValue") == 1 && router->heldAtRequests() == 3; }));
    btkit::hfgUnitDisconnect(0);
    EXPECT_TRUE(spin([&] { return !btkit::hfgUnitConnected(0) && router->heldAtRequests() == 0; }));

    // connectHeadUnit() checks that exactly one OK is read after its own command, so an answer
    // left over from the earlier connection would already fail here.
    ASSERT_NO_FATAL_FAILURE(connectHeadUnit());  // it comes back at once: only its own OK
    // From here to the last check nothing but the OK for the new gain may be read. In between come
    // the two events that could still produce a stray line: the late reply to the old call and the
    // passing of the old deadline.
    mark = btkit::hfgUnitReceived(0).size();
    ASSERT_TRUE(phone.release("reportSpeakerValue", ok));
    spin([] { return false; }, 50ms);
    tarn_time_advance_ms(static_cast<uint64_t>((HfRouter::kCallControlTimeout + 1s).count()));
    btkit::hfgUnitSend(0, "AT+VGS=2");
    EXPECT_TRUE(heard({"OK"}));
    EXPECT_EQ(phone.count("dialNumber"), 0u);
    // One call came from the unit before it left and one after it returned. The dial queued in
    // between never got to the phone.
    EXPECT_EQ(phone.count("reportSpeakerValue"), 2u);
}

// Every command gets its final result in its turn: text the router does not serve waits for the
// command before it, and a line end in front of a command does not hide the command.
TEST_F(HfRouterTest, UnservedTextIsAnsweredInItsTurn) {
    phone.on("reportSpeakerValue").never();
    phone.on("CSCSTest").reply(I::TextResult{Status::success, CmeError::no, "+CSCS: (\"UTF-8\")"});
    ASSERT_NO_FATAL_FAILURE(makeRouter());
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    ASSERT_NO_FATAL_FAILURE(connectHeadUnit());
    say("AT+VGS=1");
    // Two texts that the router does not serve and one that it does, two of them with a line end
    // in front. They are sent while the first command is still open, so each has to be queued even
    // where its answer is known at once.
    for (const char* line : {"AT+FOO", "\nAT+BAR", "\nAT+CSCS=?"}) {
        btkit::hfgUnitSend(0, line);
    }
    // One running and three waiting: a line end in front of a command adds no request of its own.
    EXPECT_TRUE(spin([&] { return router->heldAtRequests() == 4; }));
    EXPECT_TRUE(heard({}));
    ASSERT_TRUE(phone.release("reportSpeakerValue", testkit::FakeReply::value(cme(Status::success))));
    // The answers follow the order of the commands. The last one is a text result, whose text is
    // passed on as a line of its own before the OK.
    EXPECT_TRUE(heard({"OK", "+CME ERROR: 4", "+CME ERROR: 4", "+CSCS: (\"UTF-8\")", "OK"}));
}

// A gateway service that goes away is that gateway going down: the command that waits for it is
// answered, the link goes down as when the service reports it, and marlend runs on.
TEST_F(HfRouterTest, AGatewayServiceThatGoesAwayIsThatGatewayGoingDown) {
    const struct {
        const char* name;
        ConnectionMode mode;
        std::vector<std::string> pending;  // sent before the phone's service goes: the first runs
        const char* method;                // the phone's method the first one calls
        std::vector<std::string> answers;  // what the head unit then hears
        bool linked;                       // the router stays linked, to the modem
    } cases[] = {
        {"a call to the phone pending, one waiting",
         ConnectionMode::phone,
         {"AT+VGS=1", "AT+VGM=2"},
         "reportSpeakerValue",
         {"+CME ERROR: 1", "+CME ERROR: 1"},
         false},
        {"nothing pending", ConnectionMode::phone, {}, nullptr, {}, false},
        {"both linked: the modem takes the waiting one",
         ConnectionMode::phoneAndNad,
         {"AT+BVRA=1", "AT+VGS=1"},
         "enableVoiceRecognition",
         {"+CIEV: 5,5", "+CME ERROR: 1", "OK"},  // the modem alone: the battery shows full
         true},
    };
    phone.on("reportSpeakerValue").never();
    phone.on("reportMicrophoneGain").never();
    phone.on("enableVoiceRecognition").never();
    nad.on("reportSpeakerValue").reply(cme(Status::success));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        // The fakes live through all the cases, and the wait below compares with an absolute count
        // of 1, so calls left from the case before have to be forgotten.
        phone.clearCalls();
        ASSERT_NO_FATAL_FAILURE(makeRouter());
        ASSERT_NO_FATAL_FAILURE(link(c.mode));
        ASSERT_NO_FATAL_FAILURE(connectHeadUnit());
        mark = btkit::hfgUnitReceived(0).size();
        for (const auto& line : c.pending) {
            btkit::hfgUnitSend(0, line);
        }
        // The case without pending commands has a null method name; the test for null comes first
        // so that it is not looked up.
        ASSERT_TRUE(spin([&] {
            return router->heldAtRequests() == c.pending.size() && (!c.method || phone.count(c.method) == 1);
        }));
        // Drops the connections of the phone's service, while the modem's fake keeps running. The
        // open call will get no reply, so its command must be ended by the loss of the connection.
        phone.disconnectAll();
        EXPECT_TRUE(heard(c.answers));
        // A fresh command shows where the router now sends its requests: to the modem, which
        // answers OK, if that is still linked, and otherwise nowhere, which gives 1.
        say("AT+VGS=5");
        EXPECT_TRUE(heard({c.linked ? "OK" : "+CME ERROR: 1"}));
        if (c.linked) {
            EXPECT_TRUE(router->isConnected());
            // While the modem stays linked the connection as a whole goes on, so the listener has
            // heard of the link coming up and of nothing else.
            EXPECT_EQ(listener.seen.size(), 1u);
        } else {
            EXPECT_TRUE(spin([&] { return listener.seen.size() == 2; }));
            EXPECT_EQ(listener.seen.back(), "disconnected success " + kGatewayPhone.toString());
            EXPECT_FALSE(router->isConnected());
        }
    }
}

// The head unit's and the handset's flags follow the type each connected as, not what the
// database says by the time it leaves.
TEST_F(HfRouterTest, TheConnectedFlagsFollowTheTypeEachDeviceConnectedAs) {
    // The database is opened for this local address before the records are added.
    const BD_ADDR local = btkit::makeAddress(0x00, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F);
    ASSERT_EQ(db.ddbOpen(&local), BT_STATUS_SUCCESS);
    for (const auto& [address, type] : {std::make_pair(kHeadUnit, bt::RemoteDeviceType::headunit),
                                        std::make_pair(hutest::kHandset, bt::RemoteDeviceType::headset)}) {
        BtDeviceRecord record{};
        // The record has to exist before a type can be set for its address, so the device is added
        // first.
        record.bdAddr = address;
        ASSERT_EQ(db.ddbAddRecord(&record), BT_STATUS_SUCCESS);
        ASSERT_EQ(db.setRemoteDeviceType(address, type), BT_STATUS_SUCCESS);
    }
    // The second argument turns the handset on, which this test needs for the device on channel 1.
    ASSERT_NO_FATAL_FAILURE(makeRouter(ConnectionMode::phoneAndNad, true));
    ASSERT_NO_FATAL_FAILURE(connectHeadUnit());
    btkit::hfgUnitConnect(1, hutest::kHandset);
    ASSERT_TRUE(spin([] { return btkit::hfgUnitConnected(1); }));
    EXPECT_TRUE(router->isHuConnected());
    EXPECT_TRUE(router->isBthConnected());

    // With the records gone, a type looked up at the time of leaving would not be found. The flags
    // can then only be cleared correctly from what was noted when the devices connected.
    db.deleteAllDevices();
    btkit::hfgUnitDisconnect(1);
    EXPECT_TRUE(spin([&] { return !btkit::hfgUnitConnected(1) && !router->isBthConnected(); }));
    // Losing the handset must not touch the flag of the head unit, whose record has been deleted
    // as well.
    EXPECT_TRUE(router->isHuConnected());
    btkit::hfgUnitDisconnect(0);
    EXPECT_TRUE(spin([&] { return !btkit::hfgUnitConnected(0) && !router->isHuConnected(); }));
}

TEST_F(HfRouterTest, CallerIdAndCallWaitingNumbersStayPrivate) {
    ASSERT_NO_FATAL_FAILURE(makeRouter());
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    ASSERT_NO_FATAL_FAILURE(connectHeadUnit());
    // Both notifications carry the number and its type; only the call waiting one has a class,
    // which becomes the last field of the +CCWA line.
    auto broadcast = [&](hf::HfGwEvents::EventId id, bool wait) {
        hf::HfGwEvent event(id);
        if (wait) {
            event.getParcels().add<unsigned char>("classmap") = 1;
        }
        event.getParcels().add<unsigned char>("type") = 129;
        event.getParcels().add<std::string>("number") = "0301234";
        phone.broadcast(event);
    };
    mark = btkit::hfgUnitReceived(0).size();
    broadcast(hf::HfGwEvents::callerIdNotify, false);
    broadcast(hf::HfGwEvents::waitNotify, true);
    EXPECT_TRUE(heard({"+CLIP: \"0301234\",129", "+CCWA: \"0301234\",129,1"}));

    // Privacy mode treats the two differently. The caller ID line is left out altogether, while
    // the waiting call is still announced with its type and class but with an empty number.
    util::SystemEvent privacy(util::SystemEvents::privacyMode);
    privacy.getParcels().add<bool>("mode") = true;
    notifier.emitEvent(privacy);
    mark = btkit::hfgUnitReceived(0).size();
    broadcast(hf::HfGwEvents::callerIdNotify, false);
    broadcast(hf::HfGwEvents::waitNotify, true);
    EXPECT_TRUE(heard({"+CCWA: \"\",129,1"}));
}

TEST_F(HfRouterTest, NotificationSettingsAreCachedAndMirroredToThePhone) {
    for (Gateway* gw : {&phone, &nad}) {
        gw->on("enableCallerIdNotification").reply(cme(Status::success));
    }
    // The modem refuses what the phone accepts, so the answer to AT+CCWA=1 shows whose result
    // counts: error 3 is the modem's opNotAllowed.
    nad.on("enableCallWaitingNotification").reply(cme(Status::failed, CmeError::opNotAllowed));
    phone.on("enableCallWaitingNotification").reply(cme(Status::success));
    ASSERT_NO_FATAL_FAILURE(makeRouter());
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phoneAndNad));
    ASSERT_NO_FATAL_FAILURE(connectHeadUnit());

    say("AT+CLIP=1");
    EXPECT_TRUE(heard({"OK"}));
    // The OK need not wait for the phone's copy of the setting, so the phone's call is waited for,
    // while the modem's has been made by the time the OK is read.
    ASSERT_TRUE(spin([&] { return phone.count("enableCallerIdNotification") == 1; }));
    EXPECT_EQ(nad.count("enableCallerIdNotification"), 1u);
    // Confirmed: answered without asking again.
    say("AT+CLIP=1");
    EXPECT_TRUE(heard({"OK"}));
    EXPECT_EQ(nad.count("enableCallerIdNotification"), 1u);
    // The modem answers for both; the phone's success does not count.
    say("AT+CCWA=1");
    EXPECT_TRUE(heard({"+CME ERROR: 3"}));
    ASSERT_TRUE(spin([&] { return phone.count("enableCallWaitingNotification") == 1; }));

    // After the links went down and came back the gateway is asked again.
    EXPECT_EQ(router->disconnectServiceLink(), 2u);
    ASSERT_TRUE(spin([&] { return !router->isConnected() && listener.seen.size() == 2; }));
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phoneAndNad));
    say("AT+CLIP=1");
    EXPECT_TRUE(heard({"OK"}));
    EXPECT_EQ(nad.count("enableCallerIdNotification"), 2u);
}

TEST_F(HfRouterTest, ResponseAndHoldReportsTheStateBeforeOk) {
    using R = I::RespHoldResult;
    // The replies are used in the order of the commands below. The first query finds no held
    // state, which gives a bare OK; the second reports accept, which is shown as "+BTRH: 1".
    phone.on("queryResponseHold").reply(R{Status::success, CmeError::no, hf::RespHoldAction::no}).once();
    phone.on("queryResponseHold").reply(R{Status::success, CmeError::no, hf::RespHoldAction::accept});
    phone.on("responseHold").reply(R{Status::success, CmeError::no, hf::RespHoldAction::hold}).once();
    // A failed action gives only the error number, 30 for noNetworkService, and no +BTRH line in
    // front of it.
    phone.on("responseHold").reply(R{Status::failed, CmeError::noNetworkService, hf::RespHoldAction::no});
    ASSERT_NO_FATAL_FAILURE(makeRouter());
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    ASSERT_NO_FATAL_FAILURE(connectHeadUnit());
    const struct {
        const char* line;
        std::vector<std::string> answer;
    } cases[] = {
        {"AT+BTRH?", {"OK"}},
        {"AT+BTRH?", {"+BTRH: 1", "OK"}},
        {"AT+BTRH=0", {"+BTRH: 0", "OK"}},
        {"AT+BTRH=2", {"+CME ERROR: 30"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        say(c.line);
        EXPECT_TRUE(heard(c.answer));
    }
    ASSERT_EQ(phone.count("responseHold"), 2u);
    // The digit of the command selects the action passed on: 0 is hold and 2 is reject.
    EXPECT_EQ(phone.calls("responseHold")[0].arg<hf::RespHoldAction>(), hf::RespHoldAction::hold);
    EXPECT_EQ(phone.calls("responseHold")[1].arg<hf::RespHoldAction>(), hf::RespHoldAction::reject);
}

TEST_F(HfRouterTest, RingAndGatewayResultsReachTheHandsetToo) {
    ASSERT_NO_FATAL_FAILURE(makeRouter(ConnectionMode::phoneAndNad, true));
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    ASSERT_NO_FATAL_FAILURE(connectHeadUnit());
    btkit::hfgUnitConnect(1, btkit::makeAddress(0x00, 0x0B, 0x0C, 0x0D, 0x0E, 0x02));
    ASSERT_TRUE(spin([] { return btkit::hfgUnitConnected(1); }));
    // The fixture's mark and since() watch channel 0 only, so the handset on channel 1 needs a
    // position of its own.
    const std::size_t handsetMark = btkit::hfgUnitReceived(1).size();
    mark = btkit::hfgUnitReceived(0).size();
    phone.broadcast(hf::HfGwEvent(hf::HfGwEvents::ringInd));
    phone.broadcast(hf::HfGwEvent(hf::HfGwEvents::noCarrier));
    EXPECT_TRUE(heard({"RING", "NO CARRIER"}));
    ASSERT_TRUE(spin([&] { return btkit::hfgUnitReceived(1).size() == handsetMark + 2; }));
    const auto handset = btkit::hfgUnitReceived(1);
    EXPECT_EQ(std::vector<std::string>(handset.begin() + static_cast<long>(handsetMark), handset.end()),
              (std::vector<std::string>{"RING", "NO CARRIER"}));
}

// Link state machine ---------------------------------------------------------------------------

TEST_F(HfRouterTest, APhoneLinkIsReportedOnceAndDisconnects) {
    ASSERT_NO_FATAL_FAILURE(makeRouter());
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    EXPECT_EQ(phone.calls("createServiceLink")[0].arg<std::string>(), kGatewayPhone.toString());
    // The three results side by side: asking again for the link that is up gives 0, and another
    // device gives 1 because the phone's side is taken.
    EXPECT_EQ(router->createServiceLink(ConnectionMode::phone, kGatewayPhone, false, false), 0u);
    EXPECT_EQ(router->createServiceLink(ConnectionMode::phone, kSecondGateway, false, false), 1u);
    EXPECT_EQ(router->disconnectServiceLink(), 2u);
    // The release has been started but not finished, so even the address that was linked a moment
    // ago is refused until the listener has heard of the disconnection.
    EXPECT_EQ(router->createServiceLink(ConnectionMode::phone, kGatewayPhone, false, false), 1u);
    ASSERT_TRUE(spin([&] { return listener.seen.size() == 2; }));
    EXPECT_EQ(listener.seen, (std::vector<std::string>{"connected success " + kGatewayPhone.toString(),
                                                       "disconnected success " + kGatewayPhone.toString()}));
    // With nothing linked any more there is nothing to take down, and the request is refused with
    // 1.
    EXPECT_EQ(router->disconnectServiceLink(), 1u);
    EXPECT_EQ(nad.count("createServiceLink"), 0u);
}

TEST_F(HfRouterTest, AFailedModemLinkIsReportedOnce) {
    nad.clearRules("createServiceLink");
    nad.on("createServiceLink").reply(Status::failed);
    ASSERT_NO_FATAL_FAILURE(makeRouter());
    EXPECT_EQ(router->createServiceLink(ConnectionMode::nad, kGatewayPhone, false, false), 2u);
    ASSERT_TRUE(spin([&] { return !listener.seen.empty(); }));
    // The result is already in; this extra time would let a second report of the same failure
    // arrive and spoil the comparison.
    spin([] { return false; }, 100ms);
    EXPECT_EQ(listener.seen, std::vector<std::string>{"connected failed " + kGatewayPhone.toString()});
    EXPECT_FALSE(router->isConnected());
}

TEST_F(HfRouterTest, ADisconnectionAskedForWhileLinkingFollowsTheLink) {
    phone.clearRules("createServiceLink");
    // The set-up call stays open, which holds the router in the state between unlinked and linked
    // for the requests that follow.
    phone.on("createServiceLink").never();
    ASSERT_NO_FATAL_FAILURE(makeRouter());
    EXPECT_EQ(router->createServiceLink(ConnectionMode::phone, kGatewayPhone, false, false), 2u);
    // The same request that gives 0 on a finished link gives 1 while the link is still being made.
    EXPECT_EQ(router->createServiceLink(ConnectionMode::phone, kGatewayPhone, false, false), 1u);
    // The request is accepted and remembered. It can only be carried out when the phone has
    // answered the set-up, so disconnectServiceLink is called after the release below.
    EXPECT_EQ(router->disconnectServiceLink(), 2u);
    ASSERT_TRUE(spin([&] { return phone.count("createServiceLink") == 1; }));
    ASSERT_TRUE(phone.release("createServiceLink", testkit::FakeReply::value(Status::success)));
    ASSERT_TRUE(spin([&] { return !listener.seen.empty(); }));
    // The link that came up for a moment is not announced: the listener gets the disconnection
    // alone.
    EXPECT_EQ(listener.seen, std::vector<std::string>{"disconnected success " + kGatewayPhone.toString()});
    EXPECT_EQ(phone.count("disconnectServiceLink"), 1u);
}

TEST_F(HfRouterTest, APoolAddressLinksTheModemOnly) {
    ASSERT_NO_FATAL_FAILURE(makeRouter());
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phoneAndNad, kSimPool));
    // The modem gets a fixed address and not the one that was asked for.
    EXPECT_EQ(nad.calls("createServiceLink")[0].arg<std::string>(), "00:00:00:00:00:00");
    EXPECT_EQ(phone.count("createServiceLink"), 0u);
    // Asking for the phone with the pool address is answered with 0 as well: what that address
    // stands for, the modem's link, is already up.
    EXPECT_EQ(router->createServiceLink(ConnectionMode::phone, kSimPool, false, false), 0u);
}

TEST_F(HfRouterTest, ARequiredModemThatFailsTakesThePhoneDown) {
    nad.clearRules("createServiceLink");
    nad.on("createServiceLink").reply(Status::failed);
    ASSERT_NO_FATAL_FAILURE(makeRouter());
    // The last argument makes the modem a requirement. Without it a failed modem leaves the phone
    // linked alone; here the phone, whose own set-up succeeds, is released again and one failure
    // is reported for both.
    EXPECT_EQ(router->createServiceLink(ConnectionMode::phoneAndNad, kGatewayPhone, false, true), 2u);
    ASSERT_TRUE(spin([&] { return !listener.seen.empty(); }));
    EXPECT_EQ(listener.seen, std::vector<std::string>{"connected failed " + kGatewayPhone.toString()});
    EXPECT_EQ(phone.count("disconnectServiceLink"), 1u);
    EXPECT_FALSE(router->isConnected());
}

TEST_F(HfRouterTest, ASideThatIsNotAllowedIsNotLinked) {
    ASSERT_NO_FATAL_FAILURE(makeRouter(ConnectionMode::phone));
    EXPECT_EQ(router->createServiceLink(ConnectionMode::nad, kSimPool, false, false), 1u);
    // A request for both sides is refused as a whole when one is not allowed. It is not cut down
    // to the phone, as the zero count of the phone's calls shows.
    EXPECT_EQ(router->createServiceLink(ConnectionMode::phoneAndNad, kGatewayPhone, false, false), 1u);
    spin([] { return false; }, 100ms);
    EXPECT_EQ(nad.count("createServiceLink"), 0u);
    EXPECT_EQ(phone.count("createServiceLink"), 0u);
}

TEST_F(HfRouterTest, AGatewayLinkOfAnotherDeviceIsTakenDownAgain) {
    ASSERT_NO_FATAL_FAILURE(makeRouter());
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    // The phone's service claims a link to a device the router did not ask for. The router answers
    // with a disconnectServiceLink for it, while its own link and what the listener knows stay as
    // they were.
    phone.broadcast(hfLinkEvent(bt::ConnectionEvents::Connected, kSecondGateway));
    ASSERT_TRUE(spin([&] { return phone.count("disconnectServiceLink") == 1; }));
    EXPECT_TRUE(router->isConnected());
    EXPECT_EQ(listener.seen.size(), 1u);
}

// A side whose link change the gateway does not finish within the bound is given up: the side
// is not linked (or no longer), the listener learns it once, and the late answer changes
// nothing. The router then links again.
TEST_F(HfRouterTest, ALinkChangeWithoutAnAnswerIsGivenUpAtItsBound) {
    util::ScopedTimeScale unscaled(1.0);
    // The bound is converted explicitly, so the count is in milliseconds whatever unit the
    // constant is kept in.
    const auto bound = static_cast<uint64_t>(std::chrono::milliseconds(HfRouter::kLinkChangeBound).count());
    const std::string address = kGatewayPhone.toString();
    const struct {
        const char* name;
        ConnectionMode mode;
        Gateway* side;
        const char* method;         // the call the side leaves unanswered
        testkit::FakeReply answer;  // its late answer, if any
        std::vector<std::string> seen;
        bool linked;  // afterwards, to the other side
    } cases[] = {
        {"modem set-up never answered",
         ConnectionMode::nad,
         &nad,
         "createServiceLink",
         testkit::FakeReply::value(Status::success),
         {"connected failed " + address},
         false},
        {"phone set-up never answered",
         ConnectionMode::phone,
         &phone,
         "createServiceLink",
         testkit::FakeReply::value(Status::success),
         {"connected failed " + address},
         false},
        {"modem set-up never answered, the phone linked",
         ConnectionMode::phoneAndNad,
         &nad,
         "createServiceLink",
         testkit::FakeReply::value(Status::success),
         {"connected success " + address},
         true},
        {"modem release never answered",
         ConnectionMode::nad,
         &nad,
         "disconnectServiceLink",
         testkit::FakeReply::value(Status::success),
         {"connected success " + address, "disconnected success " + address},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        ASSERT_NO_FATAL_FAILURE(makeRouter());
        c.side->clearRules(c.method);
        c.side->on(c.method).never();
        // The fakes keep their calls from case to case, so the new call is recognised by comparing
        // with this earlier count.
        const std::size_t calls = c.side->count(c.method);
        // For the release case this set-up is answered as usual and only the release below hangs;
        // in the other cases it is this very call that gets no reply.
        ASSERT_EQ(router->createServiceLink(c.mode, kGatewayPhone, false, false), 2u);
        if (std::string(c.method) == "disconnectServiceLink") {
            ASSERT_TRUE(spin([&] { return router->isConnected(); }));
            ASSERT_EQ(router->disconnectServiceLink(), 2u);
        }
        ASSERT_TRUE(spin([&] { return c.side->count(c.method) == calls + 1; }));
        // Stops one second short of the bound. The last expected line must still be missing: for
        // the modem's release, one of two lines is there, and for a set-up none. The 2000 ms that
        // follow end one second beyond the bound.
        tarn_time_advance_ms(bound - 1000);
        spin([] { return false; }, 50ms);
        EXPECT_EQ(listener.seen.size(), c.seen.size() - 1);
        tarn_time_advance_ms(2000);
        ASSERT_TRUE(spin([&] { return listener.seen.size() == c.seen.size(); }));
        EXPECT_EQ(listener.seen, c.seen);
        EXPECT_EQ(router->isConnected(), c.linked);

        // Removing the rule does not take back the call that is still open, which is released
        // next. The new rule is there for the linking at the end of the case, which would
        // otherwise hang again.
        c.side->clearRules(c.method);
        c.side->on(c.method).reply(Status::success);
        // The late answer reports success. A router that still listened to it would show a link it
        // has given up, or report a disconnection for the second time.
        ASSERT_TRUE(c.side->release(c.method, c.answer));
        spin([] { return false; }, 50ms);
        EXPECT_EQ(listener.seen, c.seen);
        EXPECT_EQ(router->isConnected(), c.linked);
        if (!c.linked) {
            ASSERT_NO_FATAL_FAILURE(link(c.mode));
        }
    }
}

// The answers a gateway owes a link that has gone reach only that link: neither its release's
// late answer nor its indicators touch the next link, which asks for its own.
TEST_F(HfRouterTest, TheLateAnswersOfALinkThatWentStayWithIt) {
    nad.clearRules("getGatewayIndicators");
    // The first link's query is left open and the second link's is answered at once. The two
    // answers carry opposite values, so the channel shows which of them was used.
    nad.on("getGatewayIndicators").never().once();
    nad.on("getGatewayIndicators")
        .reply(I::IndicatorsResult{Status::success, {{HfGwIndicator::call, 0}, {HfGwIndicator::service, 1}}});
    nad.clearRules("disconnectServiceLink");
    nad.on("disconnectServiceLink").never().once();
    nad.on("disconnectServiceLink").reply(Status::success);
    ASSERT_NO_FATAL_FAILURE(makeRouter());
    ASSERT_NO_FATAL_FAILURE(connectHeadUnit());
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::nad));
    ASSERT_EQ(router->disconnectServiceLink(), 2u);
    ASSERT_TRUE(spin([&] { return nad.count("disconnectServiceLink") == 1; }));
    // The service reports the link as gone while the release call itself has not been answered.
    // That is enough to end the link, so the call's reply is still owed when the next link comes
    // up.
    nad.broadcast(hfLinkEvent(bt::ConnectionEvents::Disconnected, kGatewayPhone));
    ASSERT_TRUE(spin([&] { return listener.seen.size() == 2; }));
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::nad));

    // Both replies belong to the first link. Taken for the second one, the release would bring it
    // down and the indicators would show a call and no service.
    ASSERT_TRUE(nad.release("disconnectServiceLink", testkit::FakeReply::value(Status::success)));
    ASSERT_TRUE(nad.release("getGatewayIndicators",
                            testkit::FakeReply::value(I::IndicatorsResult{
                                Status::success, {{HfGwIndicator::call, 1}, {HfGwIndicator::service, 0}}})));
    EXPECT_TRUE(spin([&] { return nad.count("getGatewayIndicators") == 2; }));
    // Service 1 can only come from the second query. The short run after it gives the first
    // answer, with call 1, the time to do damage before the call indicator is checked.
    EXPECT_TRUE(spin([] { return btkit::hfgIndicators(0)[HFG_IND_SERVICE] == 1; }));
    spin([] { return false; }, 50ms);
    EXPECT_EQ(btkit::hfgIndicators(0)[HFG_IND_CALL], 0);
    EXPECT_TRUE(router->isConnected());
    // Connected, disconnected and connected again: the late release reply has added no further
    // line.
    EXPECT_EQ(listener.seen.size(), 3u);
}

// Nor does such an answer make the next link ask for what it does not take: with the phone and the
// modem linked, the indicators are the modem's.
TEST_F(HfRouterTest, ALateAnswerOfALinkThatWentAsksTheNextOneNothing) {
    phone.clearRules("getGatewayIndicators");
    // The phone's indicators are asked for while it is linked alone, and this query stays open
    // until after the next link is up. The rule behind it would answer a second query, so one that
    // is sent by mistake is counted.
    phone.on("getGatewayIndicators").never().once();
    phone.on("getGatewayIndicators").reply(I::IndicatorsResult{Status::success, {}});
    ASSERT_NO_FATAL_FAILURE(makeRouter());
    ASSERT_NO_FATAL_FAILURE(connectHeadUnit());
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    ASSERT_EQ(router->disconnectServiceLink(), 2u);
    ASSERT_TRUE(spin([&] { return listener.seen.size() == 2; }));
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phoneAndNad));
    // With both sides linked only the modem is asked. Waiting for this makes sure that the new
    // link has passed this step before the old answer arrives.
    ASSERT_TRUE(spin([&] { return nad.count("getGatewayIndicators") == 1; }));
    ASSERT_TRUE(phone.release("getGatewayIndicators", testkit::FakeReply::value(I::IndicatorsResult{
                                                          Status::success, {{HfGwIndicator::call, 1}}})));
    spin([] { return false; }, 100ms);
    // Still the one query of the first link. The call it reports must not be shown either.
    EXPECT_EQ(phone.count("getGatewayIndicators"), 1u);
    EXPECT_EQ(btkit::hfgIndicators(0)[HFG_IND_CALL], 0);
}

// The indicators follow the mode the links make: the side that is linked alone shows its own
// network and battery (the modem alone a full battery), also when the other leaves or never came up.
TEST_F(HfRouterTest, ASideLinkedAloneShowsItsOwnNetworkAndBattery) {
    using P = ProfileRouterBase;
    const auto down = bt::makeConnectionEvent(bt::ConnectionEvents::Disconnected, kGatewayPhone, 0, 0,
                                              bt::BtProfile::HF, bt::RemoteDeviceType::mobile);
    const struct {
        const char* name;
        Gateway* fails;      // the side whose link does not come up
        bool phoneLeaves;    // the phone's link drops after the link
        Report report;       // then reported
        uint8_t kit, shown;  // what the channel then shows at that kit indicator
    } cases[] = {
        {"the phone leaves", nullptr, true, {P::nad, HfGwIndicator::service, 1}, HFG_IND_BATTERY, 5},
        {"the phone never comes up", &phone, false, {P::nad, HfGwIndicator::service, 1}, HFG_IND_BATTERY, 5},
        {"the modem never comes up", &nad, false, {P::ph, HfGwIndicator::signal, 4}, HFG_IND_SIGNAL, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        router.reset();
        btkit::reset();
        btkit::setPumped(true);
        // The failing side is chosen by comparing pointers, so a case whose fails is null has both
        // sides linked. Both fakes report an empty battery, so a full one on the channel cannot
        // have come from a gateway.
        for (Gateway* gw : {&phone, &nad}) {
            gw->clearRules("createServiceLink");
            gw->on("createServiceLink").reply(gw == c.fails ? Status::failed : Status::success);
            gw->clearRules("getGatewayIndicators");
            gw->on("getGatewayIndicators")
                .reply(I::IndicatorsResult{Status::success,
                                           {hf::HfGwIndicatorValue(HfGwIndicator::battCharg, 0)}});
        }
        ASSERT_NO_FATAL_FAILURE(makeRouter());
        ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phoneAndNad));
        // A phone that is linked first puts its own battery on the channel. For the modem left
        // alone the channel must then change to 5, which proves that the old value was replaced
        // and not just left over.
        if (c.fails != &phone) {
            ASSERT_NO_FATAL_FAILURE(report({{P::ph, HfGwIndicator::battCharg, 3}}));
        }
        if (c.phoneLeaves) {
            phone.broadcast(down);
        }
        ASSERT_NO_FATAL_FAILURE(report({c.report}));
        // A signal from the phone is dropped while both sides are linked, so signal 4 in the last
        // case shows that the router really works as for a phone alone.
        EXPECT_EQ(btkit::hfgIndicators(0)[c.kit], c.shown);
        EXPECT_TRUE(btkit::calls("HFG_SetLocalFeatures").size() > 0);
    }
}

// Commands that name no call go to the side that holds the calls: a call still ringing on the
// phone keeps them there when the phone's other call or the modem's call ends.
TEST_F(HfRouterTest, ACallRingingOnThePhoneKeepsTheCallsThere) {
    using P = ProfileRouterBase;
    const struct {
        const char* name;
        std::vector<Report> reports;
    } cases[] = {
        {"the phone's active call ends while another waits",
         {{P::ph, HfGwIndicator::call, 1},
          {P::ph, HfGwIndicator::callSetup, 1},
          {P::ph, HfGwIndicator::call, 0}}},
        {"the modem's call ends while the phone's rings",
         {{P::nad, HfGwIndicator::call, 1},
          {P::ph, HfGwIndicator::callSetup, 1},
          {P::nad, HfGwIndicator::call, 0}}},
    };
    for (Gateway* gw : {&phone, &nad}) {
        gw->on("answerCall").reply(cme(Status::success));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        router.reset();
        btkit::reset();
        btkit::setPumped(true);
        for (Gateway* gw : {&phone, &nad}) {
            gw->clearCalls();
        }
        ASSERT_NO_FATAL_FAILURE(makeRouter());
        ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phoneAndNad));
        // A unit with codec negotiation is first asked for the audio codec after ATA, as the
        // "+BCS: 2" in the table of commands without a gateway shows. Leaving the feature out
        // keeps this test to the answering of the call.
        ASSERT_NO_FATAL_FAILURE(connectHeadUnit(hutest::kNoCodecNegotiation));
        ASSERT_NO_FATAL_FAILURE(report(c.reports));
        say("ATA");
        // Waits for one call to either side, so that a router that picks the modem fails at the
        // next check at once and not after a timeout.
        ASSERT_TRUE(spin([&] { return phone.count("answerCall") + nad.count("answerCall") == 1; }));
        EXPECT_EQ(phone.count("answerCall"), 1u);
    }
}

// Indicators ------------------------------------------------------------------------------------

struct MergeCase {
    const char* name;
    ConnectionMode mode;
    std::vector<Report> reports;
    uint8_t call, setup, held;  // what the channel shows at the end
    // How many calls the router itself ended on the modem's side, which is how it turns away a
    // modem call that it does not show.
    std::size_t nadHangUps;
    // The values in between matter and not just the last one: {1, 0, 1} means the indicator was
    // dropped and raised again, which tells the head unit that the active call has changed.
    std::vector<uint8_t> callSequence;  // every value of the call indicator sent, in order
    // Values that must, or must not, have been sent at some time, even if a later one has replaced
    // them on the channel.
    std::vector<std::pair<uint8_t, uint8_t>> sent, notSent;  // (kit indicator, value)
};

// An active modem call takes the channel: the phone's set-up and held call are hidden meanwhile,
// and a ringing phone call shows again when the modem's call ends. During a phone call the modem's
// set-up is shown as waiting, unless the phone also holds a call; then the modem's new call is
// hung up. The modem's held state counts only while it has a call. With both linked, the battery
// is the phone's and the signal the modem's.
TEST_F(HfRouterTest, CallCallSetupAndCallHeldAreMerged) {
    using P = ProfileRouterBase;
    // The longest sequence is that of the waiting call on the phone. The phone's call sends 1. The
    // modem's call then replaces it with 0 and 1. The phone's set-up is kept back. When the
    // modem's call ends, the indicator goes to 0 and, because the phone's call is still there, to
    // 1 again, and the set-up 1 appears. Together this is {1, 0, 1, 0, 1} with call 1 and set-up 1
    // at the end.
    const std::vector<MergeCase> cases = {
        {"phone call",
         ConnectionMode::phoneAndNad,
         {{P::ph, HfGwIndicator::call, 1}},
         1,
         0,
         0,
         0,
         {1},
         {},
         {}},
        {"modem call ends without setup while the phone talks: call 0 then 1",
         ConnectionMode::phoneAndNad,
         {{P::ph, HfGwIndicator::call, 1}, {P::nad, HfGwIndicator::call, 0}},
         1,
         0,
         0,
         0,
         {1, 0, 1},
         {},
         {}},
        {"modem call while the phone talks",
         ConnectionMode::phoneAndNad,
         {{P::ph, HfGwIndicator::call, 1}, {P::nad, HfGwIndicator::call, 1}},
         1,
         0,
         0,
         0,
         {1, 0, 1},
         {},
         {}},
        {"modem call coming in while the phone holds a call is rejected",
         ConnectionMode::phoneAndNad,
         {{P::ph, HfGwIndicator::call, 1},
          {P::ph, HfGwIndicator::callHeld, 1},
          {P::nad, HfGwIndicator::callSetup, 1}},
         1,
         0,
         1,
         1,
         {1},
         {},
         {{HFG_IND_CALL_SETUP, 1}}},
        {"phone call set-up during a modem call is dropped",
         ConnectionMode::phoneAndNad,
         {{P::nad, HfGwIndicator::call, 1}, {P::ph, HfGwIndicator::callSetup, 1}},
         1,
         0,
         0,
         0,
         {1},
         {},
         {}},
        {"modem call set-up during a phone call shows as waiting",
         ConnectionMode::phoneAndNad,
         {{P::ph, HfGwIndicator::call, 1}, {P::nad, HfGwIndicator::callSetup, 1}},
         1,
         1,
         0,
         0,
         {1},
         {},
         {}},
        {"phone held call during a modem call is dropped",
         ConnectionMode::phoneAndNad,
         {{P::nad, HfGwIndicator::call, 1},
          {P::ph, HfGwIndicator::call, 1},
          {P::ph, HfGwIndicator::callHeld, 2}},
         1,
         0,
         0,
         0,
         {1},
         {},
         {{HFG_IND_CALL_HELD, 2}}},
        {"the phone's ringing call shows again when the modem's call ends",
         ConnectionMode::phoneAndNad,
         {{P::nad, HfGwIndicator::call, 1},
          {P::ph, HfGwIndicator::callSetup, 1},
          {P::nad, HfGwIndicator::call, 0}},
         0,
         1,
         0,
         0,
         {1, 0},
         {},
         {}},
        {"the phone's waiting call shows again when the modem's call ends",
         ConnectionMode::phoneAndNad,
         {{P::ph, HfGwIndicator::call, 1},
          {P::nad, HfGwIndicator::call, 1},
          {P::ph, HfGwIndicator::callSetup, 1},
          {P::nad, HfGwIndicator::call, 0}},
         1,
         1,
         0,
         0,
         {1, 0, 1, 0, 1},
         {},
         {}},
        {"the modem's held state without a modem call leaves the phone's",
         ConnectionMode::phoneAndNad,
         {{P::ph, HfGwIndicator::call, 1},
          {P::ph, HfGwIndicator::callHeld, 1},
          {P::nad, HfGwIndicator::callHeld, 0}},
         1,
         0,
         1,
         0,
         {1},
         {},
         {{HFG_IND_CALL_HELD, 0}}},
        {"the modem's held state while it only rings leaves the phone's",
         ConnectionMode::phoneAndNad,
         {{P::ph, HfGwIndicator::call, 1},
          {P::ph, HfGwIndicator::callHeld, 2},
          {P::nad, HfGwIndicator::callSetup, 1},
          {P::nad, HfGwIndicator::callHeld, 0}},
         1,
         1,
         2,
         0,
         {1},
         {},
         {{HFG_IND_CALL_HELD, 0}}},
        {"the modem's held state while it only dials leaves the phone's",
         ConnectionMode::phoneAndNad,
         {{P::ph, HfGwIndicator::call, 1},
          {P::ph, HfGwIndicator::callHeld, 1},
          {P::nad, HfGwIndicator::callSetup, 2},
          {P::nad, HfGwIndicator::callHeld, 0}},
         1,
         2,
         1,
         0,
         {1},
         {},
         {{HFG_IND_CALL_HELD, 0}}},
        {"a modem call hides the phone's held call",
         ConnectionMode::phoneAndNad,
         {{P::ph, HfGwIndicator::call, 1},
          {P::ph, HfGwIndicator::callHeld, 2},
          {P::nad, HfGwIndicator::call, 1}},
         1,
         0,
         0,
         0,
         {1, 0, 1},
         {},
         {}},
        {"both sides: modem battery and phone signal are dropped",
         ConnectionMode::phoneAndNad,
         {{P::nad, HfGwIndicator::battCharg, 3}, {P::ph, HfGwIndicator::signal, 4}},
         0,
         0,
         0,
         0,
         {},
         {},
         {{HFG_IND_BATTERY, 3}, {HFG_IND_SIGNAL, 4}}},
        {"modem only: battery shows full",
         ConnectionMode::nad,
         {{P::nad, HfGwIndicator::battCharg, 3}},
         0,
         0,
         0,
         0,
         {},
         {{HFG_IND_BATTERY, 5}},
         {{HFG_IND_BATTERY, 3}}},
        {"phone only: battery as given",
         ConnectionMode::phone,
         {{P::ph, HfGwIndicator::battCharg, 3}},
         0,
         0,
         0,
         0,
         {},
         {{HFG_IND_BATTERY, 3}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        router.reset();
        btkit::reset();
        btkit::setPumped(true);
        for (Gateway* gw : {&phone, &nad}) {
            gw->clearCalls();
        }
        ASSERT_NO_FATAL_FAILURE(makeRouter());
        ASSERT_NO_FATAL_FAILURE(link(c.mode));
        // Forgets the values sent while the link came up, so the recorded calls below are the
        // effect of the reports alone.
        btkit::clearCalls();
        ASSERT_NO_FATAL_FAILURE(report(c.reports));
        const auto shown = btkit::hfgIndicators(0);
        EXPECT_EQ(shown[HFG_IND_CALL], c.call);
        EXPECT_EQ(shown[HFG_IND_CALL_SETUP], c.setup);
        EXPECT_EQ(shown[HFG_IND_CALL_HELD], c.held);
        // The hang-up travels over the modem's socket and may arrive after the indicators have
        // been handled, so it gets a time of its own.
        ASSERT_TRUE(spin([&] { return nad.count("hangUp") == c.nadHangUps; }, 2s));
        std::vector<uint8_t> callSequence;
        std::vector<std::pair<uint8_t, uint8_t>> sent;
        // The marks sent by report() are among these calls as well. They use the battery and the
        // service with 0 or 1, so they appear neither in the call sequence nor among the values
        // that the cases look for.
        for (const auto& call : btkit::calls("HFG_SetIndicatorValue")) {
            sent.emplace_back(call.args[0], call.args[1]);
            if (call.args[0] == HFG_IND_CALL) {
                callSequence.push_back(static_cast<uint8_t>(call.args[1]));
            }
        }
        EXPECT_EQ(callSequence, c.callSequence);
        for (const auto& s : c.sent) {
            // The values are turned into int for the message because a uint8_t would be printed as
            // a character.
            EXPECT_NE(std::find(sent.begin(), sent.end(), s), sent.end())
                << int(s.first) << "=" << int(s.second);
        }
        for (const auto& s : c.notSent) {
            EXPECT_EQ(std::find(sent.begin(), sent.end(), s), sent.end())
                << int(s.first) << "=" << int(s.second);
        }
    }
}

// Only the phone's fake exists, so the modem's socket has nobody behind it. The test does without
// the fixture because that brings up both.
TEST(HfRouterActivation, AMissingModemSocketFailsTheActivation) {
    testkit::LoopThread peers;
    Gateway phone{peers, I::phoneServiceSocketPath};
    tarn::armi::IoService io;
    SystemEventNotifier notifier;
    AudioSwitch audioSwitch{io};
    btkit::reset();
    btkit::setPumped(true);
    {
        // The inner block ends this router before the next one is made, since two cannot exist at
        // the same time.
        HfRouter router(io, notifier, true);
        // A mode that names neither side is refused.
        EXPECT_FALSE(router.activate(static_cast<ConnectionMode>(0), true));
        EXPECT_FALSE(router.activate(ConnectionMode::phoneAndNad, true));
        // The failure is complete: although the phone's service could be reached, no connection to
        // it is left behind.
        EXPECT_FALSE(phone.waitForClients(1, 200ms));
        EXPECT_THROW(HfRouter(io, notifier, false), std::logic_error);
    }
    // Also clears the recorded calls, so the single registration counted below belongs to the
    // second router.
    btkit::reset();
    btkit::setPumped(true);
    HfRouter router(io, notifier, false);
    EXPECT_TRUE(router.activate(ConnectionMode::phone, true));
    EXPECT_TRUE(phone.waitForClients(1, 5s));
    EXPECT_EQ(btkit::calls("HFG_RegisterEx").size(), 1u);
    EXPECT_TRUE(router.deactivate());
    btkit::reset();
}

}  // namespace

// Current call list, call hold and operator -----------------------------------------------------

hf::CallListItem call(unsigned char index, hf::CallStatus state, const std::string& number = "0301234") {
    return hf::CallListItem(index, 1, state, hf::CallMode::voice, 0, number, 129, "", 0, 0);
}

TEST(HfRouterCallManagerTest, MergedCallsKeepTheirHeadUnitIndexes) {
    using S = hf::CallStatus;
    struct Step {
        // What the two gateways list at this step. Both lists are complete ones: a call that was
        // in the step before and is missing now has ended.
        std::vector<hf::CallListItem> nadList, phList;
        // (head-unit index, side tag 0 modem / 1 phone, gateway index, state) in list order
        std::vector<std::tuple<int, int, int, S>> merged;
        // Set when the same number rings on both sides; only the modem's call is then listed.
        bool duplicate;
    };
    // The steps of a case go through one manager, so indexes carry over. Take the gap: calls 1, 2
    // and 3 get those indexes, call 2 ends, and call 3 stays at 3. When the gateway's call 7
    // appears it gets 2, the lowest free index. In the last case call 1 ends and call 4 appears in
    // the same step, so 4 takes over index 1 while the held call keeps 2.
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"phone active, modem incoming: shown waiting, the phone call keeps its index",
         {{{}, {call(1, S::active)}, {{1, 1, 1, S::active}}, false},
          {{call(1, S::incoming, "0409")},
           {call(1, S::active)},
           {{1, 1, 1, S::active}, {2, 0, 1, S::waiting}},
           false}}},
        {"an active modem call hides the phone's calls",
         {{{call(1, S::active)}, {call(1, S::active)}, {{1, 0, 1, S::active}}, false}}},
        {"the phone call is not listed while the modem dials",
         {{{call(1, S::dialing)}, {call(1, S::active)}, {{1, 0, 1, S::dialing}}, false}}},
        {"the same number rings on both sides",
         {{{call(1, S::incoming)}, {call(2, S::incoming)}, {{1, 0, 1, S::incoming}}, true}}},
        {"a new call fills the gap between 1 and 3",
         {{{},
           {call(1, S::active), call(2, S::held), call(3, S::held)},
           {{1, 1, 1, S::active}, {2, 1, 2, S::held}, {3, 1, 3, S::held}},
           false},
          {{}, {call(1, S::active), call(3, S::held)}, {{1, 1, 1, S::active}, {3, 1, 3, S::held}}, false},
          {{},
           {call(1, S::active), call(3, S::held), call(7, S::held)},
           {{1, 1, 1, S::active}, {2, 1, 7, S::held}, {3, 1, 3, S::held}},
           false}}},
        {"an ended call's index goes to the new call of the same collection",
         {{{}, {call(1, S::active), call(2, S::held)}, {{1, 1, 1, S::active}, {2, 1, 2, S::held}}, false},
          {{}, {call(2, S::held), call(4, S::active)}, {{1, 1, 4, S::active}, {2, 1, 2, S::held}}, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Merging the lists needs no router, so the manager is tested by itself with a null one.
        HfRouter::CallManager manager(nullptr);
        for (const auto& step : c.steps) {
            const auto& merged = manager.handleCallList(step.nadList, step.phList);
            std::vector<std::tuple<int, int, int, S>> got;
            for (const auto& item : merged) {
                got.emplace_back(item.huIndex, item.service, item.index, item.state);
            }
            EXPECT_EQ(got, step.merged);
            EXPECT_EQ(manager.m_duplicateIncoming, step.duplicate);
        }
    }
}

// Adds the call lists and hold actions to the fixture. The lists given by the fakes are fixed by
// their rules and do not follow the indicators, so a test has to change both to make a call begin
// or end.
class HfRouterCallsTest : public HfRouterTest {
protected:
    // Takes the bit 0x80 out of the simulated unit's features. Otherwise a codec line such as
    // "+BCS: 2" could come between the answers, and heard() compares the lines exactly.
    static constexpr uint32_t kNoCodecNegotiation = btkit::kUnitFeatures & ~0x80u;
    // Index and action of the gateway's n-th hold action.
    static std::tuple<int, hf::HoldAction> hold(Gateway& gw, std::size_t n) {
        const auto a = gw.calls("performCallHoldAction").at(n).args<unsigned char, hf::HoldAction>();
        return {std::get<0>(a), std::get<1>(a)};
    }
    // Sends one report and returns without waiting, unlike report(). The caller has to spin for an
    // effect before it relies on the router having seen it.
    void indicate(Gateway& gw, HfGwIndicator indicator, uint8_t value) {
        hf::HfGwEvent event(hf::HfGwEvents::indValue);
        event.getParcels().add<hf::HfGwIndicatorValue>("indval") = hf::HfGwIndicatorValue(indicator, value);
        gw.broadcast(event);
    }
    // Both links up and the head unit connected.
    void linkBoth() {
        ASSERT_NO_FATAL_FAILURE(makeRouter());
        ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phoneAndNad));
        ASSERT_NO_FATAL_FAILURE(connectHeadUnit(kNoCodecNegotiation));
    }
    // The phone's link drops: the modem is left alone.
    void phoneLeaves() {
        // The modem stays linked, so neither the listener nor isConnected() shows the phone
        // leaving; the log does. The capture is set up before the event is sent so that the
        // message cannot be missed.
        oswtest::LogCapture log;
        phone.broadcast(hfLinkEvent(bt::ConnectionEvents::Disconnected, kGatewayPhone));
        ASSERT_TRUE(spin([&] { return log.contains("switch to nad-only mode"); }));
    }
    // Phone call active and a modem call coming in, both links up.
    void phoneActiveModemIncoming() {
        phone.on("listCurrentCalls")
            .reply(I::CallListResult{Status::success, CmeError::no, {call(1, hf::CallStatus::active)}});
        // The modem starts with an empty list, so the phone's call is the first to be listed and
        // gets head-unit index 1. The tests built on this state rely on the modem's call then
        // being number 2.
        nad.on("listCurrentCalls").reply(I::CallListResult{Status::success, CmeError::no, {}});
        ASSERT_NO_FATAL_FAILURE(linkBoth());
        indicate(phone, HfGwIndicator::call, 1);
        ASSERT_TRUE(spin([&] { return nad.count("listCurrentCalls") >= 1; }));
        // Lets the collection started by the phone's call finish before the modem's list changes;
        // otherwise it could already pick up the incoming call.
        spin([] { return false; }, 50ms);
        nad.clearRules("listCurrentCalls");
        nad.on("listCurrentCalls")
            .reply(I::CallListResult{
                Status::success, CmeError::no, {call(1, hf::CallStatus::incoming, "0409")}});
        // The count is taken before the report, so only a collection that began after it, and so
        // has the incoming call, ends the wait.
        const std::size_t before = nad.count("listCurrentCalls");
        indicate(nad, HfGwIndicator::callSetup, 1);
        ASSERT_TRUE(spin([&] { return nad.count("listCurrentCalls") > before; }));
    }
};

TEST_F(HfRouterCallsTest, TheMergedListAnswersClccWithHeadUnitIndexes) {
    ASSERT_NO_FATAL_FAILURE(phoneActiveModemIncoming());
    say("AT+CLCC");
    // The modem gives its call as incoming, but beside the phone's active call it is listed as
    // waiting, which is the 5 in the third field.
    EXPECT_TRUE(heard({"+CLCC: 1,1,0,0,0,\"0301234\",129", "+CLCC: 2,1,5,0,0,\"0409\",129", "OK"}));

    util::SystemEvent privacy(util::SystemEvents::privacyMode);
    privacy.getParcels().add<bool>("mode") = true;
    notifier.emitEvent(privacy);
    say("AT+CLCC");
    // Privacy mode cuts off the number together with its type; the calls keep their indexes and
    // states.
    EXPECT_TRUE(heard({"+CLCC: 1,1,0,0,0", "+CLCC: 2,1,5,0,0", "OK"}));
}

// After any change of the indicators the next call list is the one that change describes: a modem
// call that ended is not listed, a live phone call is, also when the change came while a
// collection that began before it still ran, and when the router repaired the indicators.
TEST_F(HfRouterCallsTest, TheCallListAfterAChangeOfTheIndicatorsIsTheOneItDescribes) {
    using L = I::CallListResult;
    const L modemCall{Status::success, CmeError::no, {call(1, hf::CallStatus::active, "0409")}};
    const L none{Status::success, CmeError::no, {}};
    phone.on("listCurrentCalls").reply(L{Status::success, CmeError::no, {call(1, hf::CallStatus::active)}});
    nad.on("listCurrentCalls").reply(modemCall);
    ASSERT_NO_FATAL_FAILURE(makeRouter());
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phoneAndNad));
    ASSERT_NO_FATAL_FAILURE(connectHeadUnit(kNoCodecNegotiation));
    // Reports the indicator, then one that is always forwarded behind it, and waits for that.
    uint8_t sentinel = 0;
    const auto report = [&](Gateway& gw, HfGwIndicator indicator, uint8_t value) {
        indicate(gw, indicator, value);
        // Runs through 1, 2, 3, 4 and back to 1, so the value differs from the last one and from
        // 0. This name and the lambda's hide the fixture's members; this version marks the modem's
        // reports with the signal instead of the service.
        sentinel = static_cast<uint8_t>(sentinel % 4 + 1);
        const bool fromPhone = &gw == &phone;
        indicate(gw, fromPhone ? HfGwIndicator::battCharg : HfGwIndicator::signal, sentinel);
        const uint8_t kit = fromPhone ? HFG_IND_BATTERY : HFG_IND_SIGNAL;
        return spin([&] { return btkit::hfgIndicators(0)[kit] == sentinel; });
    };
    const auto answer = [](const L& list) { return testkit::FakeReply::value(list); };

    ASSERT_TRUE(report(nad, HfGwIndicator::call, 1));
    say("AT+CLCC");
    ASSERT_TRUE(heard({"+CLCC: 1,1,0,0,0,\"0409\",129", "OK"}));

    // The modem's call ends while a collection that began before runs.
    nad.clearRules("listCurrentCalls");
    // Only the next collection is left hanging on the modem's side. It stands for one that began
    // before the change, and the one after it gets the empty list.
    nad.on("listCurrentCalls").never().once();
    nad.on("listCurrentCalls").reply(none);
    const std::size_t lists = nad.count("listCurrentCalls");
    // This report changes nothing for the user but starts a collection, which now hangs. The
    // command below is sent while it runs, and the end of the call is reported in the middle of
    // it.
    ASSERT_TRUE(report(nad, HfGwIndicator::callHeld, 0));
    ASSERT_TRUE(spin([&] { return nad.count("listCurrentCalls") == lists + 1; }));
    say("AT+CLCC");
    ASSERT_TRUE(report(nad, HfGwIndicator::call, 0));
    ASSERT_TRUE(nad.release("listCurrentCalls", answer(modemCall)));
    // The released list still holds the modem's ended call, and the phone's fake would list an
    // active one though the phone has reported no call. Neither may appear, so only an OK is read.
    // The two lines in front are the call going to 0 and the signal mark, which is at its third
    // value here.
    EXPECT_TRUE(heard({"+CIEV: 2,0", "+CIEV: 6,3", "OK"}));

    // A modem call, then the user takes a call on the phone itself, then the modem's call ends:
    // the router repairs the indicators.
    nad.clearRules("listCurrentCalls");
    nad.on("listCurrentCalls").reply(modemCall);
    ASSERT_TRUE(report(nad, HfGwIndicator::call, 1));
    ASSERT_TRUE(report(phone, HfGwIndicator::call, 1));
    nad.clearRules("listCurrentCalls");
    nad.on("listCurrentCalls").reply(none);
    ASSERT_TRUE(report(nad, HfGwIndicator::call, 0));
    // The modem's call has ended, but the phone's is still active, so the indicator has to be 1
    // again before the list is asked for.
    EXPECT_EQ(btkit::hfgIndicators(0)[HFG_IND_CALL], 1);
    say("AT+CLCC");
    EXPECT_TRUE(heard({"+CLCC: 1,1,0,0,0,\"0301234\",129", "OK"}));
}

TEST_F(HfRouterCallsTest, AcceptingTheModemCallEndsThePhoneCallFirst) {
    nad.on("performCallHoldAction").reply(cme(Status::failed, CmeError::noNetworkService));
    // The phone would accept a hold action too, so the zero count below shows that the router did
    // not send one and ended the call with hangUp instead.
    phone.on("performCallHoldAction").reply(cme(Status::success));
    ASSERT_NO_FATAL_FAILURE(phoneActiveModemIncoming());
    // Lets the collection of the set-up finish, so that the count taken next can only be exceeded
    // by a collection made after the hold action.
    spin([] { return false; }, 50ms);
    const std::size_t lists = nad.count("listCurrentCalls");
    say("AT+CHLD=1");
    // Two gateways are called for this one command. The phone's successful hang-up gives no line
    // of its own.
    EXPECT_TRUE(heard({"+CME ERROR: 30"}));  // exactly one answer, the modem's
    EXPECT_EQ(phone.count("hangUp"), 1u);
    EXPECT_EQ(phone.count("performCallHoldAction"), 0u);
    ASSERT_EQ(nad.count("performCallHoldAction"), 1u);
    EXPECT_EQ(hold(nad, 0), std::make_tuple(0, hf::HoldAction::releaseAcitveCals));
    // The call lists are collected again after the action.
    EXPECT_TRUE(spin([&] { return nad.count("listCurrentCalls") > lists; }, 1s));
}

// A two-step accept whose hang-up the phone never answers, or answers late, leaves the calls
// with the modem: the next command goes there.
TEST_F(HfRouterCallsTest, AnAcceptWhoseHangUpIsNotAnsweredInTimeLeavesTheCallsWithTheModem) {
    util::ScopedTimeScale unscaled(1.0);
    phone.on("hangUp").never();
    nad.on("performCallHoldAction").reply(cme(Status::success));
    ASSERT_NO_FATAL_FAILURE(phoneActiveModemIncoming());
    // The accept first has to end the phone's call. That hang-up gets no reply, so the modem's
    // part of the command is not sent and the command ends at its deadline.
    say("AT+CHLD=2");
    ASSERT_TRUE(spin([&] { return phone.count("hangUp") == 1; }));
    tarn_time_advance_ms(static_cast<uint64_t>((HfRouter::kCallControlTimeout + 1s).count()));
    EXPECT_TRUE(heard({"+CME ERROR: 100"}));
    say("AT+CHLD=3");
    EXPECT_TRUE(heard({"OK"}));
    // The reply comes when the accept has already been answered. It must neither start the modem's
    // part now nor give the calls back to the phone.
    ASSERT_TRUE(phone.release("hangUp", testkit::FakeReply::value(cme(Status::success))));
    say("AT+CHLD=3");
    EXPECT_TRUE(heard({"OK"}));
    // Both are from the AT+CHLD=3 commands, one before and one after the late reply. The accept
    // itself did not get to the modem.
    EXPECT_EQ(nad.count("performCallHoldAction"), 2u);
    EXPECT_EQ(phone.count("performCallHoldAction"), 0u);
}

TEST_F(HfRouterCallsTest, HoldIndexesAreTranslatedInCombinedMode) {
    nad.on("performCallHoldAction").reply(cme(Status::success));
    ASSERT_NO_FATAL_FAILURE(phoneActiveModemIncoming());
    say("AT+CLCC");
    ASSERT_TRUE(heard({"+CLCC: 1,1,0,0,0,\"0301234\",129", "+CLCC: 2,1,5,0,0,\"0409\",129", "OK"}));
    // Action 1 on call 5. No such call is listed, so the router refuses it with 21 by itself and
    // asks neither gateway.
    say("AT+CHLD=15");
    EXPECT_TRUE(heard({"+CME ERROR: 21"}));
    EXPECT_EQ(nad.count("performCallHoldAction"), 0u);
    EXPECT_EQ(phone.count("performCallHoldAction"), 0u);
    // Names no call and goes to the modem with index 0, where the incoming call is. The phone's
    // call is left alone, unlike with the accepting commands.
    say("AT+CHLD=3");
    EXPECT_TRUE(heard({"OK"}));
    say("AT+CHLD=22");  // head-unit index 2 is the modem's call 1
    EXPECT_TRUE(heard({"OK"}));
    EXPECT_EQ(phone.count("hangUp"), 0u);
    ASSERT_EQ(nad.count("performCallHoldAction"), 2u);
    EXPECT_EQ(hold(nad, 0), std::make_tuple(0, hf::HoldAction::addHeldCall));
    EXPECT_EQ(hold(nad, 1), std::make_tuple(1, hf::HoldAction::holdActiveCalls));
}

// A release or hold that names a call acts on that call alone, on the gateway that owns it, with
// that gateway's own index: the phone's call is not ended on the way.
TEST_F(HfRouterCallsTest, AHoldActionWithAnIndexActsOnlyOnTheCallItNames) {
    using A = hf::HoldAction;
    for (Gateway* gw : {&phone, &nad}) {
        gw->on("performCallHoldAction").reply(cme(Status::success));
    }
    ASSERT_NO_FATAL_FAILURE(phoneActiveModemIncoming());
    say("AT+CLCC");
    ASSERT_TRUE(heard({"+CLCC: 1,1,0,0,0,\"0301234\",129", "+CLCC: 2,1,5,0,0,\"0409\",129", "OK"}));
    const struct {
        const char* line;
        Gateway& owner;
        Gateway& other;
        A action;
    } cases[] = {
        {"AT+CHLD=11", phone, nad, A::releaseAcitveCals},
        {"AT+CHLD=12", nad, phone, A::releaseAcitveCals},
        {"AT+CHLD=21", phone, nad, A::holdActiveCalls},
        {"AT+CHLD=22", nad, phone, A::holdActiveCalls},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The counts grow from case to case. The old count of the owner is also the position of
        // its next action, since positions start at 0.
        const std::size_t owner = c.owner.count("performCallHoldAction");
        const std::size_t other = c.other.count("performCallHoldAction");
        say(c.line);
        EXPECT_TRUE(heard({"OK"}));
        ASSERT_EQ(c.owner.count("performCallHoldAction"), owner + 1);
        EXPECT_EQ(hold(c.owner, owner), std::make_tuple(1, c.action));
        EXPECT_EQ(c.other.count("performCallHoldAction"), other);
        EXPECT_EQ(phone.count("hangUp") + nad.count("hangUp"), 0u);
    }
}

TEST_F(HfRouterCallsTest, APhoneOnlyHoldGoesToThePhoneUnchanged) {
    phone.on("performCallHoldAction").reply(cme(Status::success));
    ASSERT_NO_FATAL_FAILURE(makeRouter());
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::phone));
    ASSERT_NO_FATAL_FAILURE(connectHeadUnit());
    // With the phone alone the indexes are the phone's own and no list is needed: 2 is passed on
    // as it stands, though no call has been listed.
    say("AT+CHLD=12");
    EXPECT_TRUE(heard({"OK"}));
    say("AT+CHLD=4");
    EXPECT_TRUE(heard({"OK"}));
    ASSERT_EQ(phone.count("performCallHoldAction"), 2u);
    EXPECT_EQ(hold(phone, 0), std::make_tuple(2, hf::HoldAction::releaseAcitveCals));
    EXPECT_EQ(hold(phone, 1), std::make_tuple(0, hf::HoldAction::explicitTransfer));
}

TEST_F(HfRouterCallsTest, TheOperatorNameIsMarkedAndCutToWholeCharacters) {
    const std::string ascii30 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";
    const std::string euro = "\xE2\x82\xAC";
    const std::string start = "Telekom \xC3\xB6sterreich ";  // 19 characters
    const std::string utf8 = start + euro + euro + euro + euro + euro + euro;
    // The name is shown behind a mark, "\x11" for the modem and "\x12" for the phone, and cut to
    // 24 characters. From 30 letters 24 remain. In the other long name the 19 characters at the
    // start leave room for five of the six euro signs; they are counted as characters, though they
    // take three bytes each. The mark is a literal of its own because a letter A right behind it
    // would be read as part of the escape.
    const struct {
        ConnectionMode mode;
        std::string name;
        std::string shown;
    } cases[] = {
        {ConnectionMode::nad, ascii30, "\x11" + ascii30.substr(0, 24)},
        {ConnectionMode::phone, "Short", "\x12Short"},
        {ConnectionMode::nad, utf8, "\x11" + start + euro + euro + euro + euro + euro},
    };
    ASSERT_NO_FATAL_FAILURE(makeRouter());
    ASSERT_NO_FATAL_FAILURE(connectHeadUnit());
    std::size_t reports = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides give the same name, so only the mark in the answer tells which of them the
        // router asked.
        for (Gateway* gw : {&phone, &nad}) {
            gw->clearRules("queryNetworkOperator");
            gw->on("queryNetworkOperator").reply(I::TextResult{Status::success, CmeError::no, c.name});
        }
        ASSERT_NO_FATAL_FAILURE(link(c.mode));
        say("AT+COPS?");
        EXPECT_TRUE(heard({"+COPS: 0,0,\"" + c.shown + "\"", "OK"}));
        ASSERT_EQ(router->disconnectServiceLink(), 2u);
        // Each case adds a connection and a disconnection to the listener's list. Waiting for both
        // makes sure that the link is down before the next case makes one.
        reports += 2;
        ASSERT_TRUE(spin([&] { return listener.seen.size() == reports; }));
    }
}

TEST_F(HfRouterCallsTest, DuringACallTheOperatorComesFromTheCache) {
    nad.on("queryNetworkOperator").reply(I::TextResult{Status::success, CmeError::no, "Modem"});
    nad.on("CSCSSet").reply(cme(Status::success));
    ASSERT_NO_FATAL_FAILURE(makeRouter());
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::nad));
    ASSERT_NO_FATAL_FAILURE(connectHeadUnit());
    indicate(nad, HfGwIndicator::call, 1);
    ASSERT_TRUE(spin([&] { return nad.count("queryNetworkOperator") == 1; }));
    // The start of a call makes the router ask for the operator by itself. The count shows only
    // that the query has arrived, so this gives the answer time to be stored.
    spin([] { return false; }, 50ms);
    say("AT+COPS?");
    EXPECT_TRUE(heard({"+COPS: 0,0,\"\x11Modem\"", "OK"}));
    EXPECT_EQ(nad.count("queryNetworkOperator"), 1u);
    say("AT+CSCS=\"UTF-8\"");
    EXPECT_TRUE(heard({"OK"}));
    // The gateway gets the whole line as the head unit sent it, including the AT and the quotes.
    EXPECT_EQ(nad.calls("CSCSSet")[0].arg<std::string>(), "AT+CSCS=\"UTF-8\"");
    say("AT+COPS?");  // the character set changed: asked again
    EXPECT_TRUE(heard({"+COPS: 0,0,\"\x11Modem\"", "OK"}));
    EXPECT_EQ(nad.count("queryNetworkOperator"), 2u);
}

// A failed query answers the waiting AT+COPS? with the gateway's error, and its text is not kept:
// during a call the next AT+COPS? asks the gateway again instead of reading the cache.
TEST_F(HfRouterCallsTest, AFailedOperatorQueryIsAnsweredAsSuchAndNotKept) {
    const I::TextResult failed{Status::failed, CmeError::noNetworkService, "Stale"};
    nad.on("queryNetworkOperator").reply(failed).once();  // AT+COPS? without a call
    nad.on("queryNetworkOperator").reply(failed).once();  // the query the call starts
    nad.on("queryNetworkOperator").reply(I::TextResult{Status::success, CmeError::no, "Modem"});
    ASSERT_NO_FATAL_FAILURE(makeRouter());
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::nad));
    ASSERT_NO_FATAL_FAILURE(connectHeadUnit());
    say("AT+COPS?");
    EXPECT_TRUE(heard({"+CME ERROR: 30"}));
    // The log shows that the failed answer has been handled, which the fake's call count cannot.
    // The capture begins after the first command, so its message cannot come from that query.
    oswtest::LogCapture log;
    indicate(nad, HfGwIndicator::call, 1);
    ASSERT_TRUE(spin([&] { return log.contains("[nad] queryNetworkOperator[failed]"); }));
    EXPECT_EQ(nad.count("queryNetworkOperator"), 2u);
    say("AT+COPS?");
    EXPECT_TRUE(heard({"+COPS: 0,0,\"\x11Modem\"", "OK"}));
    EXPECT_EQ(nad.count("queryNetworkOperator"), 3u);
    say("AT+COPS?");  // now from the cache
    EXPECT_TRUE(heard({"+COPS: 0,0,\"\x11Modem\"", "OK"}));
    EXPECT_EQ(nad.count("queryNetworkOperator"), 3u);
}

TEST_F(HfRouterCallsTest, SubscriberNumberAndCharacterSetAnswers) {
    using R = I::SubscriberResult;
    // One reply for each of the three AT+CNUM commands, used in order. The number format becomes
    // the type in the answer: 144 for typeInternational and 128 for typeUnknown. A failure gives
    // 10 for simNotInserted.
    nad.on("querySubscriberNumber")
        .reply(R{Status::success, CmeError::no, "+49301234", 4, hf::NumberFormat::typeInternational})
        .once();
    nad.on("querySubscriberNumber")
        .reply(R{Status::success, CmeError::no, "0301234", 4, hf::NumberFormat::typeUnknown})
        .once();
    nad.on("querySubscriberNumber")
        .reply(R{Status::failed, CmeError::simNotInserted, "", 0, hf::NumberFormat::typeUnknown});
    nad.on("CSCSTest").reply(I::TextResult{Status::success, CmeError::no, "+CSCS: (\"UTF-8\",\"UCS2\")"});
    // A failed read of the character set is answered with 1, although the gateway's error is
    // opNotAllowed, which other commands show as 3.
    nad.on("CSCSRead").reply(I::TextResult{Status::failed, CmeError::opNotAllowed, ""});
    ASSERT_NO_FATAL_FAILURE(makeRouter());
    ASSERT_NO_FATAL_FAILURE(link(ConnectionMode::nad));
    ASSERT_NO_FATAL_FAILURE(connectHeadUnit());
    const struct {
        const char* line;
        std::vector<std::string> answer;
    } cases[] = {
        {"AT+CNUM", {"+CNUM: ,\"+49301234\",144,,4", "OK"}},
        {"AT+CNUM", {"+CNUM: ,\"0301234\",128,,4", "OK"}},
        {"AT+CNUM", {"+CME ERROR: 10"}},
        {"AT+CSCS=?", {"+CSCS: (\"UTF-8\",\"UCS2\")", "OK"}},
        {"AT+CSCS?", {"+CME ERROR: 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        say(c.line);
        EXPECT_TRUE(heard(c.answer));
    }
}

// A gateway that answers only after the deadline ended the request: the answer is dropped without
// reading the ended request, whose place in the queue is gone (every eighth one ends a block of
// the queue's memory). The deadlines end only when the seam's clock passes them, so a reply that
// is merely slow (the earlier answer a request waits for, or the side asked first) is never late.
TEST_F(HfRouterCallsTest, AnswersAfterTheDeadlineLeaveTheEndedRequestAlone) {
    util::ScopedTimeScale unscaled(1.0);
    // An active call on the phone and an incoming one on the modem are needed for the AT+CHLD=1
    // case: only then does the command begin with a hang-up on the phone.
    ASSERT_NO_FATAL_FAILURE(phoneActiveModemIncoming());
    const auto pastDeadline = static_cast<uint64_t>((HfRouter::kCallControlTimeout + 1s).count());
    const auto ok = testkit::FakeReply::value(cme(Status::success));
    const auto text =
        testkit::FakeReply::value(I::TextResult{Status::success, CmeError::no, "+CSCS: \"UTF-8\""});
    const auto number = testkit::FakeReply::value(
        I::SubscriberResult{Status::success, CmeError::no, "0301234", 4, hf::NumberFormat::typeUnknown});
    struct Case {
        const char* line;
        const char* method;
        Gateway& late;   // the side whose answer comes after the deadline
        Gateway* first;  // a side that answers in time before it, if any
        testkit::FakeReply reply;
        const char* read;  // what the router logs when it reads the late answer
    };
    // AT+COPS=3,0 goes to both sides, the phone first, so it appears twice: once with the phone
    // late and once with the phone answering in time and the modem late. The other commands wait
    // for one side at the moment the deadline passes.
    const std::vector<Case> cases = {
        {"AT+COPS=3,0", "setNetworkOperatorFormat", phone, nullptr, ok, "PHONE setNetworkOperatorFormat["},
        {"AT+COPS=3,0", "setNetworkOperatorFormat", nad, &phone, ok, "NAD setNetworkOperatorFormat["},
        {"AT+CNUM", "querySubscriberNumber", nad, nullptr, number, "querySubscriberNumber["},
        {"AT+CSCS=\"UTF-8\"", "CSCSSet", nad, nullptr, ok, "CSCS Set["},
        {"AT+CSCS?", "CSCSRead", nad, nullptr, text, "CSCS?["},
        {"AT+CSCS=?", "CSCSTest", nad, nullptr, text, "CSCS=?["},
        {"AT+CHLD=1", "hangUp", phone, nullptr, ok, "hangUp["},
    };
    oswtest::LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.line) + " " + c.method);
        for (Gateway* gw : {&phone, &nad}) {
            gw->clearRules(c.method);
        }
        if (c.first != nullptr) {
            c.first->on(c.method).reply(c.reply);
        }
        c.late.on(c.method).never();
        // Nine commands in a row are enough to cross the end of a block of eight, wherever in the
        // block the earlier commands have left the queue.
        for (int i = 0; i < 9; ++i) {
            SCOPED_TRACE(i);
            const std::size_t calls = c.late.count(c.method);
            say(c.line);
            ASSERT_TRUE(spin([&] { return c.late.count(c.method) > calls; }));
            tarn_time_advance_ms(pastDeadline);
            ASSERT_TRUE(spin([&] { return router->heldAtRequests() == 0; }));  // the deadline ended it
            // Clears the message of the round before, so that the wait below can only be ended by
            // the late answer released now.
            log.clear();
            ASSERT_TRUE(c.late.release(c.method, c.reply));
            // Read before the next line: a side asked second is skipped while its earlier call is
            // still on the wire, and the first side's answer then stands for both.
            ASSERT_TRUE(spin([&] { return log.contains(c.read); }));
        }
    }
    // The router still answers.
    nad.clearRules("querySubscriberNumber");
    // One more command with a prompt reply, which must get its own answer and nothing left over
    // from the ended ones.
    nad.on("querySubscriberNumber").reply(number);
    say("AT+CNUM");
    EXPECT_TRUE(heard({"+CNUM: ,\"0301234\",128,,4", "OK"}));
}

// A phone that goes out of range and comes back linking by itself joins the modem's link: its own
// call is shown and ended on it, and the modem's calls and commands keep reaching the modem.
TEST_F(HfRouterCallsTest, APhoneThatLinksAgainByItselfJoinsTheModem) {
    for (Gateway* gw : {&phone, &nad}) {
        gw->on("listCurrentCalls").reply(I::CallListResult{Status::success, CmeError::no, {}});
    }
    ASSERT_NO_FATAL_FAILURE(linkBoth());
    ASSERT_NO_FATAL_FAILURE(phoneLeaves());
    phone.clearRules("getGatewayIndicators");
    // What the phone reports when it is asked after coming back: a call that began while it was
    // away. No indicator event is sent for it, so the channel can only learn of it from this
    // answer.
    phone.on("getGatewayIndicators").reply(I::IndicatorsResult{Status::success, {{HfGwIndicator::call, 1}}});
    phone.broadcast(hfLinkEvent(bt::ConnectionEvents::Connected, kGatewayPhone));
    // The phone leaving was not reported because the modem stayed linked. The second entry is
    // therefore the phone's new link and not a disconnection.
    ASSERT_TRUE(spin([&] { return listener.seen.size() == 2; }));
    EXPECT_EQ(listener.seen.back(), "connected success " + kGatewayPhone.toString());
    EXPECT_TRUE(spin([] { return btkit::hfgIndicators(0)[HFG_IND_CALL] == 1; }));
    say("AT+CHUP");
    EXPECT_TRUE(heard({"OK"}));
    EXPECT_EQ(phone.count("hangUp"), 1u);

    // Now the phone's call ends and the modem gets one. The same AT+CHUP has to go to the modem
    // this time, and the phone's count has to stay at 1.
    indicate(phone, HfGwIndicator::call, 0);
    EXPECT_TRUE(spin([] { return btkit::hfgIndicators(0)[HFG_IND_CALL] == 0; }));
    indicate(nad, HfGwIndicator::call, 1);
    EXPECT_TRUE(spin([] { return btkit::hfgIndicators(0)[HFG_IND_CALL] == 1; }));
    say("AT+CHUP");
    EXPECT_TRUE(heard({"OK"}));
    EXPECT_EQ(nad.count("hangUp"), 1u);
    EXPECT_EQ(phone.count("hangUp"), 1u);
}

// A phone that joins with an active and a held call while a modem call rings brings only its own
// calls along: the modem's call, shown ringing already, is listed beside them, not turned away.
TEST_F(HfRouterCallsTest, AModemCallRingingWhenThePhoneJoinsKeepsRinging) {
    using L = I::CallListResult;
    phone.on("listCurrentCalls")
        .reply(L{Status::success,
                 CmeError::no,
                 {call(1, hf::CallStatus::active), call(2, hf::CallStatus::held, "0302")}});
    nad.on("listCurrentCalls")
        .reply(L{Status::success, CmeError::no, {call(1, hf::CallStatus::incoming, "0409")}});
    ASSERT_NO_FATAL_FAILURE(linkBoth());
    ASSERT_NO_FATAL_FAILURE(phoneLeaves());
    // Asked again when the phone joins, the modem must still report the ringing call, in agreement
    // with the event sent below.
    nad.clearRules("getGatewayIndicators");
    nad.on("getGatewayIndicators")
        .reply(I::IndicatorsResult{Status::success, {{HfGwIndicator::callSetup, 1}}});
    indicate(nad, HfGwIndicator::callSetup, 1);
    ASSERT_TRUE(spin([] { return btkit::hfgIndicators(0)[HFG_IND_CALL_SETUP] == 1; }));

    phone.clearRules("getGatewayIndicators");
    phone.on("getGatewayIndicators")
        .reply(
            I::IndicatorsResult{Status::success, {{HfGwIndicator::call, 1}, {HfGwIndicator::callHeld, 1}}});
    phone.broadcast(hfLinkEvent(bt::ConnectionEvents::Connected, kGatewayPhone));
    // The phone both answers the query with its calls and reports them as events. Receiving them
    // twice must not make the router treat the ringing modem call as a new one.
    indicate(phone, HfGwIndicator::call, 1);  // and says so at once
    indicate(phone, HfGwIndicator::callHeld, 1);
    ASSERT_TRUE(spin([] { return btkit::hfgIndicators(0)[HFG_IND_CALL_HELD] == 1; }));
    say("AT+CLCC");
    // The modem's call was listed while it was alone and keeps index 1. The phone's calls 1 and 2
    // follow as 2 and 3.
    EXPECT_TRUE(heard({"+CLCC: 1,1,5,0,0,\"0409\",129", "+CLCC: 2,1,0,0,0,\"0301234\",129",
                       "+CLCC: 3,1,1,0,0,\"0302\",129", "OK"}));
    // A modem call that starts ringing while the phone holds a call is hung up. This one rang
    // before the phone joined, so no hang-up may be sent.
    EXPECT_EQ(nad.count("hangUp"), 0u);
    EXPECT_EQ(btkit::hfgIndicators(0)[HFG_IND_CALL_SETUP], 1);
}

// The list follows each change of the mode: the modem left alone lists its calls as it gives
// them, and when the phone joins again, bringing no call of its own, they are numbered afresh.
TEST_F(HfRouterCallsTest, TheCallListTakesTheFormOfEachNewMode) {
    using L = I::CallListResult;
    ASSERT_NO_FATAL_FAILURE(phoneActiveModemIncoming());
    phone.clearRules("listCurrentCalls");
    phone.on("listCurrentCalls").reply(L{Status::success, CmeError::no, {}});
    nad.clearRules("listCurrentCalls");
    nad.on("listCurrentCalls")
        .reply(L{Status::success,
                 CmeError::no,
                 {call(1, hf::CallStatus::active, "0409"), call(2, hf::CallStatus::waiting, "0410")}});
    const std::size_t lists = nad.count("listCurrentCalls");
    indicate(phone, HfGwIndicator::call, 0);
    ASSERT_TRUE(spin([&] { return nad.count("listCurrentCalls") > lists; }));
    say("AT+CLCC");
    // The modem's first call had head-unit index 2 beside the phone's call and keeps it. The
    // phone's call has ended and freed index 1, which goes to the modem's new call, so 0410 is
    // listed in front of 0409.
    ASSERT_TRUE(heard({"+CLCC: 1,1,5,0,0,\"0410\",129", "+CLCC: 2,1,0,0,0,\"0409\",129", "OK"}));

    ASSERT_NO_FATAL_FAILURE(phoneLeaves());
    say("AT+CLCC");
    // Alone, the modem's calls are listed with its own indexes, so the two change places compared
    // with the combined list.
    EXPECT_TRUE(heard({"+CLCC: 1,1,0,0,0,\"0409\",129", "+CLCC: 2,1,5,0,0,\"0410\",129", "OK"}));

    phone.broadcast(hfLinkEvent(bt::ConnectionEvents::Connected, kGatewayPhone));
    ASSERT_TRUE(spin([&] { return listener.seen.size() == 2; }));
    say("AT+CLCC");
    // Numbered from the start, the calls get 1 and 2 in the modem's order. Had the earlier
    // combined numbering come back, 0410 would be first again.
    EXPECT_TRUE(heard({"+CLCC: 1,1,0,0,0,\"0409\",129", "+CLCC: 2,1,5,0,0,\"0410\",129", "OK"}));
}
