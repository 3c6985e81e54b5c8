// The RHP dispatcher with a simulated handset on its serial-port link: the handshake accepted
// and rejected, the answers to the handset's queries and notifications, privacy mode, system
// events and the messages the head-unit adapter service sends.
#include "hu/src/RhpDispatcherVexo55.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "hu/src/HuBtAdapter.h"
#include "hu/src/test/KitLoop.h"
#include "hu/src/test/TestPeers.h"
#include "proxies/DiagnosticInterface.h"
#include "simulator/btkit/BtKitControl.h"
#include "simulator/btkit/SppPeer.h"
#include "testing/FakeService.h"
#include "testing/LoopThread.h"
#include "testing/WaitUntil.h"
#include "util/TimeScale.h"
#include "util/event/SystemEvent.h"

namespace {

using hutest::CallRouter;

using hutest::kHandset;
using hutest::kHandsetService;

using namespace std::chrono_literals;

const std::string kOkReply = "\r\nOK\r\n";
const std::string kInit = "AT+I=\"QX-BTH-HANDSET-VEXO55-MK5-A\",\"BTH\",\"0.5\",\"5.5CY17High\"";

// Collects the dispatcher's listener callbacks and the notifier's events in one list, so a test
// can compare the order across both sources with a single vector.
struct Recorder : RhpDispatcherVexo55::Listener, util::EventEmitter::EventListener {
    void onRhpDisconnected() override { seen.push_back("disconnected"); }
    void onDiagnosticsResult(const RhpDiagServiceResult& result) override {
        seen.push_back("result " + std::to_string(result.getDiagService()) + " " +
                       std::to_string(result.getDiagResult()) + " " +
                       std::to_string(result.getDiagDataValue()));
    }
    void onEvent(const util::Event& event) override {
        // Events of other kinds, and system events other than privacy mode, pass without a record,
        // so they do not disturb the exact comparisons of the list.
        auto* sysEv = dynamic_cast<const util::SystemEvent*>(&event);
        if (sysEv != nullptr && sysEv->getSystemEventId() == util::SystemEvents::privacyMode) {
            seen.push_back(std::string("privacy ") + (sysEv->getParcels().get<bool>("mode") ? "on" : "off"));
        }
    }
    std::vector<std::string> seen;
};

class RhpDispatcherTest : public ::testing::Test {
protected:
    // The recorder is in place as listener and event receiver before the dispatcher is activated,
    // so nothing it reports from then on is missed.
    void SetUp() override {
        btkit::reset();
        btkit::setPumped(true);
        ASSERT_TRUE(diagnosticProxy.open());
        rhp.setListener(&recorder);
        notifier.connect(&recorder, "test");
        ASSERT_TRUE(rhp.activate());
    }
    void TearDown() override {
        notifier.disconnect(&recorder);
        if (btkit::sppPeerConnected(kHandsetService)) {
            btkit::sppPeerDisconnect(kHandsetService);
            spin([] { return !btkit::sppPeerConnected(kHandsetService); });
            // The predicate never holds, so this just runs the loop for 20 ms and lets what
            // follows from the disconnect be handled before the dispatcher is deactivated.
            spin([] { return false; }, 20ms);
        }
        EXPECT_TRUE(rhp.deactivate());
        btkit::reset();
    }
    template <class Pred>
    bool spin(Pred pred, std::chrono::milliseconds timeout = 5s) {
        return hutest::spinKit(io, pred, timeout);
    }
    void connectHandset() {
        // The reports are counted before connecting, because earlier connections in the same test
        // have left theirs; only a new one shows that the dispatcher has noticed this link.
        const std::size_t reports = diagnostic.calls("updateBthfStatus").size();
        ASSERT_TRUE(btkit::sppPeerConnect(kHandsetService, kHandset));
        ASSERT_TRUE(spin([&] { return diagnostic.calls("updateBthfStatus").size() > reports; }));
        mark = btkit::sppPeerReceived(kHandsetService).size();
    }
    // The accepted handshake is one exact text: the head unit's own identification, OK, then the
    // query for the handset's data. Tests that call this start with that query still unanswered.
    void handshake() {
        connectHandset();
        say(kInit);
        ASSERT_TRUE(
            heard("\r\n+I:\"QX-TELSG-HEADUNIT-TELEPHONY-VEXO55A\",\"TelSG\",\"0.5\",\"5.5CY17High\"\r\n" +
                  kOkReply + "\r\n+RDIA?\r\n"));
        ASSERT_TRUE(rhp.isRhpConnected());
    }
    void say(const std::string& line) {
        // The mark is taken before sending, so even an immediate answer lies behind it.
        mark = btkit::sppPeerReceived(kHandsetService).size();
        btkit::sppPeerSend(kHandsetService, line + "\r");
    }
    std::string since() {
        const std::string all = btkit::sppPeerReceived(kHandsetService);
        // What the handset received starts afresh with a new link and can then be shorter than an
        // old mark; substr would throw for a position past the end.
        return all.substr(std::min(mark, all.size()));
    }
    // The handset has read exactly this since the last say().
    testing::AssertionResult heard(const std::string& text) {
        // Waits for the length, not the content, so a wrong text of the same size fails without
        // using up the timeout. For an empty text this holds at once, and the 30 ms below are the
        // whole check for silence.
        spin([&] { return since().size() >= text.size(); });
        spin([] { return false; }, 30ms);  // nothing further
        if (since() == text) {
            return testing::AssertionSuccess();
        }
        return testing::AssertionFailure() << "heard [" << since() << "]";
    }

    // Shrinks scaled times to a hundredth: a block of 15 s lasts 150 ms. It is the first member,
    // so it is in force before the others are built and until they are gone.
    util::ScopedTimeScale scale{0.01};
    testkit::LoopThread peers;
    testkit::FakeService<DiagnosticInterface> diagnostic{peers};
    tarn::armi::IoService io;
    DiagnosticProxy diagnosticProxy{io, "Diagnostic"};
    HandsetProxy handset{io, diagnosticProxy};
    hu::BtAdapter adapter{"/var/btdb/", handset, diagnosticProxy, io};
    SystemEventNotifier notifier;
    CallRouter hf{io, notifier, true};
    PbapRouter pbap{io, notifier};
    MapRouter map{io, notifier};
    DeviceSettingAgent agent{io};
    ConnectionManagerVexo55 manager{io, hf, pbap, map, agent};
    // Declared after the loop, router, notifier, manager and agent it is given, so it is destroyed
    // before them.
    RhpDispatcherVexo55 rhp{io, hf, notifier, manager, agent};
    Recorder recorder;
    std::size_t mark = 0;
};

TEST_F(RhpDispatcherTest, AcceptedHandsetIsAnsweredAndAskedForItsData) {
    handshake();
    BTHDiagInfo info;
    // The handshake has only asked for the data; until the handset sends them there is nothing to
    // hand out.
    EXPECT_FALSE(rhp.getDiagnosticInformation(info));
    say("AT+RDIA=\"HW1\",\"Z1\",\"V1\",\"SN1\",\"SW1\",\"Z2\",\"V2\",\"E1\"");
    ASSERT_TRUE(heard(kOkReply));
    ASSERT_TRUE(rhp.getDiagnosticInformation(info));
    EXPECT_EQ(std::string(info.serialnr), "SN1");

    // After a reconnection the data count only once sent again.
    btkit::sppPeerDisconnect(kHandsetService);
    ASSERT_TRUE(spin([&] { return !rhp.isRhpConnected(); }));
    EXPECT_EQ(recorder.seen, std::vector<std::string>{"disconnected"});
    handshake();
    EXPECT_FALSE(rhp.getDiagnosticInformation(info));
}

TEST_F(RhpDispatcherTest, WrongIdentificationDropsTheLink) {
    // The first three each change one field of the accepted identification: the version, the end
    // of the device name, or the type.
    const std::string wrong[] = {
        "AT+I=\"QX-BTH-HANDSET-VEXO55-MK5-A\",\"BTH\",\"0.6\",\"5.5CY17High\"",
        "AT+I=\"QX-BTH-HANDSET-VEXO55-MK5-B\",\"BTH\",\"0.5\",\"5.5CY17High\"",
        "AT+I=\"QX-BTH-HANDSET-VEXO55-MK5-A\",\"HU\",\"0.5\",\"5.5CY17High\"",
        "AT+I=\"Head unit\",\"HU\",\"v2.0\"",  // a head unit on the handset's port
    };
    for (const auto& line : wrong) {
        // Each round connects anew, so it also needs the port to listen again after the link
        // dropped in the round before.
        connectHandset();
        say(line);
        ASSERT_TRUE(spin([] { return !btkit::sppPeerConnected(kHandsetService); })) << line;
        EXPECT_EQ(since(), "") << line;
        EXPECT_FALSE(rhp.isRhpConnected());
    }
    // The port listens again.
    handshake();
}

// A time query, which gets a full answer after the handshake, and a mute notification get no reply
// here, not even OK. A bare AT is still answered with OK, and a command that is not accepted with
// an error.
TEST_F(RhpDispatcherTest, CommandsBeforeTheHandshakeAreOnlyLogged) {
    connectHandset();
    say("AT+TIME?");
    EXPECT_TRUE(heard(""));
    say("AT+SILENT=\"BTH-MUTE\"");
    EXPECT_TRUE(heard(""));
    say("AT");
    EXPECT_TRUE(heard(kOkReply));
    say("AT+UPFILESIZE?");
    EXPECT_TRUE(heard("\r\n+ERROR\r\n"));
    // Two commands in one packet are both answered at once.
    mark = btkit::sppPeerReceived(kHandsetService).size();
    btkit::sppPeerSend(kHandsetService, "AT\rAT\r");
    EXPECT_TRUE(heard(kOkReply + kOkReply));
}

TEST_F(RhpDispatcherTest, QueriesAndNotificationsAreAnswered) {
    rhp.setupIlluminationParameters(1, 0, 50, 60);
    handshake();
    struct Exchange {
        const char* line;
        std::string answer;
    };
    // The order matters: the mute state is asked before and after the handset sets it, so the
    // second answer shows that the notification was stored. The illumination answers come from the
    // parameters set above: 50 for LIGHT, 1 for DAYTIME and 60 for LUM.
    const Exchange exchanges[] = {
        {"AT+LIGHT?", "\r\n+LIGHT:50\r\n" + kOkReply},
        {"AT+DAYTIME?", "\r\n+DAYTIME:1\r\n" + kOkReply},
        {"AT+LUM?", "\r\n+LUM:60\r\n" + kOkReply},
        {"AT+SILENT?", "\r\n+SILENT:\"MUTE-OFF\"\r\n" + kOkReply},
        {"AT+SILENT=\"CAR-MUTE\"", kOkReply},
        {"AT+SILENT?", "\r\n+SILENT:\"CAR-MUTE\"\r\n" + kOkReply},
        {"AT+PRIVACY?", "\r\n+PRIVACY:\"PRIVACY_OFF\"\r\n" + kOkReply},
        {"AT+CHARGING?", "\r\n+CHARGING:\"CHARGING_ON\"\r\n" + kOkReply},
        {"AT+MUTE=\"MUTE_ON\"", kOkReply},
        {"AT+UPDATE=\"SUCCESSFUL\"", kOkReply},
        {"AT+RCON?", kOkReply},  // no device connected
        {"AT+RDIAGNOSIS=\"KEY\",\"7\",\"None\"", kOkReply},
        {"AT+MUTE?", "\r\n+ERROR\r\n"},
    };
    for (const auto& e : exchanges) {
        say(e.line);
        EXPECT_TRUE(heard(e.answer)) << e.line;
    }
    // Of all these lines only the key diagnosis reaches the listener; the 7 the handset sent
    // arrives as the data value.
    EXPECT_EQ(recorder.seen, std::vector<std::string>{"result 6 12 7"});

    say("AT+TIME?");
    ASSERT_TRUE(spin([&] { return since().size() >= 30; }));
    // The clock's text differs at each run, so only its form is checked: date, time and a signed
    // zone offset, followed by OK.
    EXPECT_TRUE(std::regex_match(
        since(),
        std::regex(
            "\r\n\\+TIME:\"\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d [+-]\\d\\d:\\d\\d\"\r\n\r\nOK\r\n")))
        << since();

    // Only values that changed are sent; the night/day value is capped at 3.
    mark = btkit::sppPeerReceived(kHandsetService).size();
    // Against the earlier 1, 0, 50, 60, the 9 goes out as 3 and the 70 as it is, while the
    // unchanged 50 sends no LIGHT. No OK follows, as the handset asked nothing.
    rhp.setupIlluminationParameters(9, 0, 50, 70);
    EXPECT_TRUE(heard("\r\n+DAYTIME:3\r\n\r\n+LUM:70\r\n"));
}

TEST_F(RhpDispatcherTest, PrivacyChangesAreBlockedForAWhileAndDuringCalls) {
    handshake();
    say("AT+PRIVACY=\"PRIVACY_ON\"");
    EXPECT_TRUE(heard(kOkReply + "\r\n+PRIVACY:\"PRIVACY_ON\"\r\n"));
    // A refused change is also answered with OK; the handset learns of the refusal from the state
    // that follows, which is still on. No event is emitted for it, as the recorder shows.
    say("AT+PRIVACY=\"PRIVACY_OFF\"");
    EXPECT_TRUE(heard(kOkReply + "\r\n+PRIVACY:\"PRIVACY_ON\"\r\n"));
    EXPECT_EQ(recorder.seen, std::vector<std::string>{"privacy on"});

    spin([] { return false; }, 300ms);  // the 15 s block, scaled
    // The block has run out by now, so the call alone is the reason for this refusal.
    hf.call = true;
    say("AT+PRIVACY=\"PRIVACY_OFF\"");
    EXPECT_TRUE(heard(kOkReply + "\r\n+PRIVACY:\"PRIVACY_ON\"\r\n"));
    hf.call = false;
    // Accepted right after the refusal above: a refused request does not start the block again.
    say("AT+PRIVACY=\"PRIVACY_OFF\"");
    EXPECT_TRUE(heard(kOkReply + "\r\n+PRIVACY:\"PRIVACY_OFF\"\r\n"));
    EXPECT_EQ(recorder.seen, (std::vector<std::string>{"privacy on", "privacy off"}));
}

// The handset is connected but not identified, and the events are passed on all the same.
TEST_F(RhpDispatcherTest, SystemEventsOfOthersReachTheHandset) {
    connectHandset();
    util::SystemEvent privacy(util::SystemEvents::privacyMode, this);
    privacy.getParcels().add<bool>("mode") = true;
    notifier.emitEvent(privacy);
    EXPECT_TRUE(heard("\r\n+PRIVACY:\"PRIVACY_ON\"\r\n"));

    util::SystemEvent time(util::SystemEvents::timeActualized, this);
    notifier.emitEvent(time);
    ASSERT_TRUE(spin([&] { return since().find("+TIME:") != std::string::npos; }));
    // The time is sent unasked here, so it comes without the OK that ends an answer to a query.
    EXPECT_EQ(since().find(kOkReply), std::string::npos);

    mark = btkit::sppPeerReceived(kHandsetService).size();
    // The dispatcher itself is the sender of this event, so it is not sent on to the handset,
    // although the mode differs from the one before.
    util::SystemEvent own(util::SystemEvents::privacyMode, &rhp);
    own.getParcels().add<bool>("mode") = false;
    notifier.emitEvent(own);
    EXPECT_TRUE(heard(""));
}

TEST_F(RhpDispatcherTest, HeadUnitServiceMessagesReachTheHandset) {
    handshake();
    struct Message {
        std::function<void()> send;
        std::string text;
    };
    // The arguments of illuminationTest change places on the line: 1, 2, 3 is sent as 3,1,2. A raw
    // command is framed by line ends like the other messages.
    const Message messages[] = {
        {[&] { rhp.keypadTest(RhpDispatcherVexo55::keypadTestOff); }, "\r\n+RDIAGNOSIS:\"KEY\"\r\n"},
        {[&] { rhp.keypadTest(RhpDispatcherVexo55::keypadTestOn); }, "\r\n+RDIAGNOSIS:\"KEYTEST\"\r\n"},
        {[&] { rhp.keypadTest(RhpDispatcherVexo55::keypadTestDelete); },
         "\r\n+RDIAGNOSIS:\"DEL_KEYTEST\"\r\n"},
        {[&] { rhp.getChargingState(); }, "\r\n+RDIAGNOSIS:\"BATTERYCHARGING\"\r\n"},
        {[&] { rhp.illuminationTest(1, 2, 3); }, "\r\n+RDIAGNOSIS:\"ILLUMINATION\",3,1,2\r\n"},
        {[&] { rhp.startAudioTest(true); }, "\r\n+RDIAGNOSIS:\"AUDIO_TEST_TELSG\"\r\n"},
        {[&] { rhp.startAudioTest(false); }, "\r\n+RDIAGNOSIS:\"AUDIO_TEST\"\r\n"},
        {[&] { rhp.stopAllTests(); }, "\r\n+RESET:\"DEFAULT\"\r\n"},
        {[&] { rhp.sendAtCommand("AT+TEST=1"); }, "\r\nAT+TEST=1\r\n"},
        {[&] { rhp.triggerLogFileWrite("crash"); }, "\r\n+LOG: \"crash\"\r\n"},
    };
    for (const auto& m : messages) {
        mark = btkit::sppPeerReceived(kHandsetService).size();
        m.send();
        EXPECT_TRUE(heard(m.text)) << m.text;
    }
    // The call returns busy rather than a finished result, so the end of the link is awaited while
    // the loop runs.
    EXPECT_EQ(rhp.disconnectBthDevice(), BT_STATUS_BUSY);
    ASSERT_TRUE(spin([&] { return !rhp.isRhpConnected(); }));
}

TEST_F(RhpDispatcherTest, LastWordsOfALeavingHandsetAreHandledBeforeItsDeparture) {
    handshake();
    btkit::sppPeerSend(kHandsetService, "AT+RDIAGNOSIS=\"BATTERYCHARGING\",\"CHARGING\",\"None\"\r");
    btkit::sppPeerDisconnect(kHandsetService);
    // Empties the kit first, so that the last line and the disconnect have both been delivered
    // before spin waits for the dispatcher. The result must then be recorded ahead of the
    // departure.
    while (btkit::pump() > 0) {
    }
    ASSERT_TRUE(spin([&] { return recorder.seen.size() == 2; }));
    EXPECT_EQ(recorder.seen, (std::vector<std::string>{"result 3 8 0", "disconnected"}));
    EXPECT_FALSE(rhp.isRhpConnected());
}

// The fixture's dispatcher is the one get() returns; constructing a second while it lives throws.
TEST_F(RhpDispatcherTest, OnlyOneInstance) {
    EXPECT_EQ(&RhpDispatcherVexo55::get(), &rhp);
    EXPECT_THROW(RhpDispatcherVexo55(io, hf, notifier, manager, agent), std::logic_error);
}

}  // namespace
