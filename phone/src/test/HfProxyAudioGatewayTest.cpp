// The hands-free gateway served over its Unix socket, driving the stand-in kit's hands-free unit
// toward the simulated phone.
#include "phone/src/HfProxyAudioGateway.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bt/BtEvents.h"
#include "hf/HfGwEvent.h"
#include "phone/src/PhoneAudioService.h"
#include "phone/src/test/HfTestClient.h"
#include "phone/src/test/TestPhone.h"
#include "simulator/btkit/BtKitControl.h"
#include "simulator/btkit/PhoneBridge.h"
#include "simulator/btkit/SimPhone.h"
#include "tarn/armi/AsioLocalSocketAcceptor.h"

namespace {

using tarn::armi::ErrorCode;
using Hfg = HfAudioGatewayInterface;
using hftest::Client;

using phonetest::kPhone;

// Client and gateway share one loop, so nothing passes between them until a test runs m_io through
// one of the waiting helpers. A request goes from the stub over the socket to the gateway, from
// there to the kit and the simulated phone; replies and broadcasts come back as text lines in the
// client's log. The adapter and the acceptors are declared before the gateway because it is built
// on them.
class HfProxyAudioGatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The kit's state is shared by the whole process, so what an earlier test left is cleared
        // before the phone is placed and the adapter is activated.
        btkit::reset();
        btkit::PhoneDesc phone;
        phone.address = kPhone.toBdAddr();
        btkit::setPhone(phone);
        // The adapter starts out not accessible. Tests that link from this side are not hindered
        // by that, and the incoming connection test relies on it for its first, refused attempt.
        ASSERT_TRUE(m_adapter.activate(bt::AccessibilityMode::NotAccesible, 0x340408));
        ASSERT_TRUE(m_gateway.initialize());
        ASSERT_TRUE(m_gateway.start());
        ASSERT_TRUE(m_client.stub.open());
        // One answered call: the service has taken the client, so no broadcast misses it.
        m_client.stub.sendHfIndicators({}, m_client.reply<Hfg::CmeResult>("sync"));
        ASSERT_TRUE(waitLog(1));
        // Without a link the sync call is answered with noConnection; its arrival is what counts,
        // not its text. Clearing it lets the tests count their log entries from 0.
        m_client.log.clear();
    }
    // Taken down in the reverse order of SetUp: the gateway uses the adapter, and both use the
    // kit, so the kit is reset last.
    void TearDown() override {
        m_gateway.stop();
        m_gateway.deinitialize();
        m_adapter.deactivate();
        btkit::reset();
    }
    // Runs the loop until the log holds `count` entries (at most 10 s).
    bool waitLog(std::size_t count) { return hftest::next(m_io, m_client, 0, count).size() >= count; }
    // The log entries after `from`, once `count` of them have come.
    std::vector<std::string> next(std::size_t from, std::size_t count) {
        auto got = hftest::next(m_io, m_client, from, count);
        // A shortfall is recorded with the whole log as its message but does not stop the test, so
        // the comparison in the caller still runs.
        EXPECT_GE(got.size(), count) << join(m_client.log);
        return got;
    }
    static std::string join(const std::vector<std::string>& v) {
        std::string out;
        for (const auto& s : v) {
            out += s + "\n";
        }
        return out;
    }
    // Looks for a reply where broadcasts may stand in the log as well, for example the call setup
    // changes that follow a dial. Tests that check the exact sequence use next instead.
    std::string replyAfter(Client& client, std::size_t from) {
        return hftest::replyAfter(m_io, client, from);
    }
    // The immediate reply says just that the link is pending; it is up once the broadcast arrives.
    // Waiting for both means that a caller may take the log's size afterwards as the start of its
    // own entries.
    void connect() {
        const std::size_t from = m_client.log.size();
        m_client.stub.createServiceLink(kPhone.toString(), m_client.reply<util::Status>("link"));
        EXPECT_EQ(next(from, 2), (std::vector<std::string>{"link pending", "connected profile 2"}));
    }

    asio::io_service m_io;
    ph::BtAdapter m_adapter{m_io, "/data/"};
    tarn::armi::AsioLocalSocketAcceptor m_audioAcceptor{m_io, PhoneAudioInterface::socketPath};
    PhoneAudioService m_audio{m_audioAcceptor, m_io};
    tarn::armi::AsioLocalSocketAcceptor m_acceptor{m_io, Hfg::phoneServiceSocketPath};
    HfProxyAudioGateway m_gateway{m_acceptor, m_adapter};
    Client m_client{m_io};
};

TEST_F(HfProxyAudioGatewayTest, OneInstanceAndNoVoiceTagMethod) {
    tarn::armi::AsioLocalSocketAcceptor other(m_io, "/tmp/PhoneService_HfOther");
    // The second gateway has an acceptor and a path of its own, so it is the instance, not the
    // socket, that is refused. get() relies on there being one.
    EXPECT_THROW(HfProxyAudioGateway second(other, m_adapter), std::logic_error);
    EXPECT_EQ(&HfProxyAudioGateway::get(), &m_gateway);
    // The local hands-free features leave out remote volume control.
    ASSERT_FALSE(btkit::calls("HF_SetLocalFeatures").empty());
    // Only the volume control bit is masked out and compared, so the other local features may
    // change without touching this test.
    EXPECT_EQ(btkit::calls("HF_SetLocalFeatures")[0].args[0] & HF_FEATURE_VOLUME_CONTROL, 0);

    m_client.stub.getLatVoiceTag(m_client.reply<Hfg::TextResult>("tag"));
    // A method that is not offered still gets an answer, an error in place of a result, so the
    // caller is not left waiting.
    EXPECT_EQ(next(0, 1)[0], "tag error 103");
}

// Every method over the service link: the kit call it makes and the reply the caller gets.
TEST_F(HfProxyAudioGatewayTest, MethodTable) {
    using Send = std::function<void(Client&)>;
    // The rows run in order over one link and build on each other. Answering fails while there is
    // no call; the dial then creates the alerting call that the list shows, the first hangup ends
    // it, and redial starts another that the second hangup ends. Moving a row can change the
    // replies of those after it.
    struct Row {
        const char* kitCall;  // nullptr: answered without a kit command
        Send send;
        std::string reply;
    };
    auto cme = [](Client& c, const char* n) { return c.reply<Hfg::CmeResult>(n); };
    const Row rows[] = {
        {nullptr, [&](Client& c) { c.stub.getGatewayFeatures(c.reply<Hfg::FeaturesResult>("features")); },
         "features success/9"},
        {nullptr, [&](Client& c) { c.stub.getGatewayIndicators(c.reply<Hfg::IndicatorsResult>("ind")); },
         "ind success/7"},
        {nullptr, [&](Client& c) { c.stub.getGatewayHoldFeatures(c.reply<Hfg::HoldFeaturesResult>("hold")); },
         "hold success/7"},
        {nullptr,
         [&](Client& c) { c.stub.getGatewayHfIndicators(c.reply<Hfg::HfIndicatorsResult>("hfind")); },
         "hfind success/2"},
        {nullptr,
         [&](Client& c) {
             c.stub.sendHfIndicators({{1, true}}, cme(c, "send"));
         },
         "send success/unknown"},
        {"HF_HfIndicatorValue",
         [&](Client& c) {
             c.stub.reportHfIndicatorStatus({2, 80}, cme(c, "report"));
         },
         "report success/no"},
        {"HF_EnableExtendedErrors", [&](Client& c) { c.stub.enableExtendedErrors(cme(c, "cmee")); },
         "cmee success/no"},
        // The phone answers ERROR without a code: nothing to answer.
        {"HF_AnswerCall", [&](Client& c) { c.stub.answerCall(cme(c, "answer")); }, "answer failed/unknown"},
        {"HF_DialNumber", [&](Client& c) { c.stub.dialNumber("+4930123", cme(c, "dial")); },
         "dial success/no"},
        {"HF_GenerateDtmf", [&](Client& c) { c.stub.generateDtmf('5', cme(c, "dtmf")); }, "dtmf success/no"},
        {"HF_ListCurrentCalls",
         [&](Client& c) { c.stub.listCurrentCalls(c.reply<Hfg::CallListResult>("clcc")); },
         "clcc success/no/+4930123:alerting"},
        {"HF_CallHold",
         [&](Client& c) { c.stub.performCallHoldAction(0, hf::HoldAction::holdActiveCalls, cme(c, "chld")); },
         "chld success/no"},
        {"HF_Hangup", [&](Client& c) { c.stub.hangUp(cme(c, "hangup")); }, "hangup success/no"},
        {"HF_Redial", [&](Client& c) { c.stub.redial(cme(c, "redial")); }, "redial success/no"},
        {"HF_Hangup", [&](Client& c) { c.stub.hangUp(cme(c, "hangup")); }, "hangup success/no"},
        {"HF_MemoryDial", [&](Client& c) { c.stub.memoryDial("", cme(c, "memory")); },
         "memory failed/unknown"},
        {"HF_EnableCallerIdNotify",
         [&](Client& c) { c.stub.enableCallerIdNotification(true, cme(c, "clip")); }, "clip success/no"},
        {"HF_EnableCallWaitNotify",
         [&](Client& c) { c.stub.enableCallWaitingNotification(true, cme(c, "ccwa")); }, "ccwa success/no"},
        {"HF_QueryNetworkOperF", [&](Client& c) { c.stub.setNetworkOperatorFormat(cme(c, "copsf")); },
         "copsf success/no"},
        {"HF_QueryNetworkOper",
         [&](Client& c) { c.stub.queryNetworkOperator(c.reply<Hfg::TextResult>("cops")); },
         "cops success/no/Tarnet"},
        {"HF_QuerySubscriberNumber",
         [&](Client& c) { c.stub.querySubscriberNumber(c.reply<Hfg::SubscriberResult>("cnum")); },
         "cnum success/no/+491701234567/4/internationalIsdn"},
        {"HF_ReportMicVolume", [&](Client& c) { c.stub.reportMicrophoneGain(9, cme(c, "vgm")); },
         "vgm success/no"},
        {"HF_ReportSpeakerVolume", [&](Client& c) { c.stub.reportSpeakerValue(7, cme(c, "vgs")); },
         "vgs success/no"},
        {"HF_EnableVoiceRecognition", [&](Client& c) { c.stub.enableVoiceRecognition(true, cme(c, "bvra")); },
         "bvra success/no"},
        {"HF_QueryResponseHold",
         [&](Client& c) { c.stub.queryResponseHold(c.reply<Hfg::RespHoldResult>("btrh?")); },
         "btrh? success/no/no"},
        {"HF_ResponseHold",
         [&](Client& c) {
             c.stub.responseHold(hf::RespHoldAction::accept, c.reply<Hfg::RespHoldResult>("btrh"));
         },
         "btrh success/no/accept"},
        {"HF_DisableNREC", [&](Client& c) { c.stub.disableNrec(cme(c, "nrec")); }, "nrec success/no"},
        {"HF_SendAtCommand", [&](Client& c) { c.stub.CSCSTest(c.reply<Hfg::TextResult>("cscs=?")); },
         "cscs=? success/no/+CSCS: (\"UTF-8\",\"GSM\")"},
        {"HF_SendAtCommand", [&](Client& c) { c.stub.CSCSRead(c.reply<Hfg::TextResult>("cscs?")); },
         "cscs? success/no/+CSCS: \"UTF-8\""},
        {"HF_SendAtCommand", [&](Client& c) { c.stub.CSCSSet("AT+CSCS=\"GSM\"", cme(c, "cscs=")); },
         "cscs= success/no"},
        // Anything but a character-set selection is refused without reaching the phone.
        {nullptr, [&](Client& c) { c.stub.CSCSSet("ATD+4930999;", cme(c, "cscs!")); },
         "cscs! failed/unknown"},
        {nullptr, [&](Client& c) { c.stub.CSCSSet("AT+CSCS=\"GSM\";D1;", cme(c, "cscs!")); },
         "cscs! failed/unknown"},
    };
    connect();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reply);
        // Cleared before each row, so the kit calls read below belong to this row alone.
        btkit::clearCalls();
        const std::size_t from = m_client.log.size();
        row.send(m_client);
        // Waiting for the reply first ensures that a kit command the reply depends on has been
        // made before the calls are read.
        EXPECT_EQ(replyAfter(m_client, from), row.reply);
        const auto hfCalls = [] {
            std::vector<std::string> names;
            for (const auto& c : btkit::calls()) {
                // Finding the prefix at position 0 keeps the hands-free functions and leaves out
                // calls to other parts of the kit, such as ME_StopSniff.
                if (c.function.rfind("HF_", 0) == 0) {
                    names.push_back(c.function);
                }
            }
            return names;
        }();
        // The whole list is compared, so a command sent twice or an extra one fails the row. A
        // null name expects an empty list, which shows that a request was answered or refused
        // without the phone.
        EXPECT_EQ(hfCalls, row.kitCall ? std::vector<std::string>{row.kitCall} : std::vector<std::string>{});
    }
    // The texts reached the phone whole.
    const auto received = btkit::phoneReceived();
    // The phone's own record is not emptied by clearCalls, so texts from all rows can be looked up
    // after the loop.
    EXPECT_NE(std::find(received.begin(), received.end(), "ATD+4930123;"), received.end());
    EXPECT_NE(std::find(received.begin(), received.end(), "AT+VTS=5"), received.end());
    // The dial command passed off as a character-set selection must not have got through.
    EXPECT_EQ(std::find(received.begin(), received.end(), "ATD+4930999;"), received.end());
}

// Without a service link every command answers at once; the getters answer failed.
TEST_F(HfProxyAudioGatewayTest, WithoutLink) {
    // The five requests go out before the loop runs, and the replies are expected in the order of
    // sending. Even sendHfIndicators, which needs no kit command, asks for a link first.
    m_client.stub.dialNumber("123", m_client.reply<Hfg::CmeResult>("dial"));
    m_client.stub.queryNetworkOperator(m_client.reply<Hfg::TextResult>("cops"));
    m_client.stub.getGatewayFeatures(m_client.reply<Hfg::FeaturesResult>("features"));
    m_client.stub.sendHfIndicators({}, m_client.reply<Hfg::CmeResult>("send"));
    m_client.stub.disconnectServiceLink(m_client.reply<util::Status>("unlink"));
    // The closing slash in the "cops" line is followed by the operator's name, which is empty
    // here.
    EXPECT_EQ(next(0, 5), (std::vector<std::string>{"dial noConnection/unknown", "cops noConnection/unknown/",
                                                    "features failed/0", "send noConnection/unknown",
                                                    "unlink noConnection"}));
    EXPECT_TRUE(btkit::calls("HF_DialNumber").empty());
}

// Commands pending when the phone drops the link are all answered before the disconnection.
TEST_F(HfProxyAudioGatewayTest, LinkLossAnswersPendingCommands) {
    connect();
    for (uint8_t type : {HF_COMMAND_DIAL_NUMBER}) {
        // The scripted reply leaves the dial unanswered, which keeps it pending and holds the two
        // queries in the queue behind it until the link is dropped.
        btkit::scriptPhoneReply(type, btkit::PhoneReply{BT_STATUS_SUCCESS, 0, true});
    }
    const std::size_t from = m_client.log.size();
    m_client.stub.dialNumber("+4930123", m_client.reply<Hfg::CmeResult>("dial"));
    m_client.stub.queryNetworkOperator(m_client.reply<Hfg::TextResult>("cops"));
    m_client.stub.listCurrentCalls(m_client.reply<Hfg::CallListResult>("clcc"));
    // The first is with the phone, the others wait behind it.
    ASSERT_TRUE(waitLog(from));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The link may be dropped only after the dial has reached the phone, or the test would not
    // cover a command in progress. The loop runs in slices of 5 ms for at most 10 s; restart is
    // needed because a loop that ran out of work returns at once from later runs.
    while (btkit::phoneReceived().empty() && std::chrono::steady_clock::now() < deadline) {
        m_io.restart();
        m_io.run_for(std::chrono::milliseconds(5));
    }
    btkit::phoneDropsLink();
    // The command in progress is answered first, then the queued ones in their order, and the
    // disconnection comes last. A client can therefore settle its open requests before it handles
    // the loss.
    EXPECT_EQ(next(from, 4),
              (std::vector<std::string>{"dial noConnection/unknown", "cops noConnection/unknown/",
                                        "clcc noConnection/unknown", "disconnected profile 2"}));
    // After the loss the features list is gone and commands answer at once.
    m_client.stub.getGatewayFeatures(m_client.reply<Hfg::FeaturesResult>("features"));
    // The four entries above take the indexes from to from + 3, so the getter's answer is looked
    // for at from + 4.
    EXPECT_EQ(next(from + 4, 1).back(), "features failed/0");
}

// A call placed by the unit and ended by the far end, then one that rings in and is answered.
TEST_F(HfProxyAudioGatewayTest, CallProgressArrivesInOrder) {
    connect();
    std::size_t from = m_client.log.size();
    m_client.stub.dialNumber("+4930123", m_client.reply<Hfg::CmeResult>("dial"));
    // The reply to the dial comes before the indicators: setup 2 while the call is being placed,
    // then 3 once the far end is alerted.
    EXPECT_EQ(next(from, 3),
              (std::vector<std::string>{"dial success/no", "hf 0 callSetup=2", "hf 0 callSetup=3"}));
    from = m_client.log.size();
    btkit::phoneRemoteAnswers();
    // The call is reported active before its setup returns to 0, so a listener does not see a
    // moment without any call. Answering an incoming call below keeps the same order.
    EXPECT_EQ(next(from, 2), (std::vector<std::string>{"hf 0 call=1", "hf 0 callSetup=0"}));
    from = m_client.log.size();
    btkit::phoneRemoteHangsUp();
    // The far end's hangup brings "hf 8", the broadcast for no carrier, after the call indicator.
    // When the unit hangs up, at the end of this test, the reply and the indicator are all that is
    // expected.
    EXPECT_EQ(next(from, 2), (std::vector<std::string>{"hf 0 call=0", "hf 8"}));

    from = m_client.log.size();
    btkit::phoneIncomingCall("+4940555");
    EXPECT_EQ(next(from, 3), (std::vector<std::string>{"hf 0 callSetup=1", "hf 1", "hf 3 145,+4940555"}));
    from = m_client.log.size();
    m_client.stub.answerCall(m_client.reply<Hfg::CmeResult>("answer"));
    EXPECT_EQ(next(from, 3),
              (std::vector<std::string>{"answer success/no", "hf 0 call=1", "hf 0 callSetup=0"}));
    from = m_client.log.size();
    m_client.stub.hangUp(m_client.reply<Hfg::CmeResult>("hangup"));
    EXPECT_EQ(next(from, 2), (std::vector<std::string>{"hangup success/no", "hf 0 call=0"}));
}

// Two phones around the unit: the hands-free unit talks to the one it linked; the bridge of the
// other refuses its calls until that one links.
TEST_F(HfProxyAudioGatewayTest, SecondPhoneTakesTheLinkItGets) {
    const bt::BtAddress second("00:11:22:33:44:66");
    btkit::PhoneDesc desc;
    desc.address = second.toBdAddr();
    btkit::addPhone(desc);
    const BD_ADDR first = kPhone.toBdAddr();
    // The first phone is the active one before any link exists, which is why the second refuses
    // the ring. The test does not call connect(), so that the second phone gets the first link.
    EXPECT_TRUE(btkit::phoneIsActive(first));
    EXPECT_EQ(btkit::phoneBridgeCommand(desc.address, "ring +4940555"), "error not linked\n");

    std::size_t from = m_client.log.size();
    m_client.stub.createServiceLink(second.toString(), m_client.reply<util::Status>("link"));
    EXPECT_EQ(next(from, 2), (std::vector<std::string>{"link pending", "connected profile 2"}));
    EXPECT_TRUE(btkit::phoneIsActive(desc.address));
    // The roles have changed with the link: now the first phone refuses, even for a command that
    // just lists calls.
    EXPECT_EQ(btkit::phoneBridgeCommand(first, "calls"), "error not linked\n");
    from = m_client.log.size();
    EXPECT_EQ(btkit::phoneBridgeCommand(desc.address, "ring +4940555"), "ok\n");
    EXPECT_EQ(next(from, 3), (std::vector<std::string>{"hf 0 callSetup=1", "hf 1", "hf 3 145,+4940555"}));
    // The list shows the ringing call on a line of its own before the closing "ok".
    EXPECT_EQ(btkit::phoneBridgeCommand(desc.address, "calls"), "1 1 4 +4940555\nok\n");
    // An unknown command to the linked phone gives a plain error, unlike the "error not linked" of
    // a phone that is not active.
    EXPECT_EQ(btkit::phoneBridgeCommand(desc.address, "bogus"), "error\n");
}

// Two clients dial at once: each number reaches the phone as it was given.
TEST_F(HfProxyAudioGatewayTest, TwoClientsDialTheirOwnNumbers) {
    connect();
    Client second(m_io);
    ASSERT_TRUE(second.stub.open());
    const std::size_t from = m_client.log.size();
    // Both dials are sent before the loop runs again, so the second arrives while the first is
    // still under way. A number kept in one shared place would be overwritten here.
    m_client.stub.dialNumber("+4930111", m_client.reply<Hfg::CmeResult>("dial"));
    second.stub.dialNumber("+4930222", second.reply<Hfg::CmeResult>("dial"));
    EXPECT_EQ(replyAfter(m_client, from), "dial success/no");
    EXPECT_EQ(replyAfter(second, 0), "dial success/no");
    const auto received = btkit::phoneReceived();
    // Comparing the whole record shows that neither number was lost, repeated or mixed, and that
    // they arrived in the order of sending.
    EXPECT_EQ(received, (std::vector<std::string>{"ATD+4930111;", "ATD+4930222;"}));
}

// Two clients list the calls at once: each gets the phone's list once, not the other's entries.
TEST_F(HfProxyAudioGatewayTest, TwoClientsListTheCallsAtOnce) {
    connect();
    Client second(m_io);
    ASSERT_TRUE(second.stub.open());
    std::size_t from = m_client.log.size();
    m_client.stub.dialNumber("+4930123", m_client.reply<Hfg::CmeResult>("dial"));
    EXPECT_EQ(replyAfter(m_client, from), "dial success/no");
    // Repeating the round shows entries left over from an earlier list: they would appear as a
    // second "+4930123:alerting" in a later reply.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        from = m_client.log.size();
        // The second client also receives the broadcasts of the dial, so its start index is taken
        // anew in each round instead of being assumed to be 0.
        const std::size_t secondFrom = second.log.size();
        m_client.stub.listCurrentCalls(m_client.reply<Hfg::CallListResult>("clcc"));
        second.stub.listCurrentCalls(second.reply<Hfg::CallListResult>("clcc"));
        EXPECT_EQ(replyAfter(m_client, from), "clcc success/no/+4930123:alerting");
        EXPECT_EQ(replyAfter(second, secondFrom), "clcc success/no/+4930123:alerting");
    }
}

// Events of the phone and what the head-unit side sees of them; each row is followed by a ring
// that marks the end of its broadcasts.
TEST_F(HfProxyAudioGatewayTest, EventTable) {
    struct Row {
        HfEvent event;
        // An empty function stands for an event delivered without parameters; the gateway must
        // then use empty values and not follow a null pointer.
        std::function<void(HfCallbackParms&)> fill;
        std::vector<std::string> broadcasts;
    };
    auto value = [](uint8_t v) { return [v](HfCallbackParms& p) { p.p.value = v; }; };
    // The event's parameters hold a plain pointer to this record. The row's function keeps a
    // shared copy, so the record lives as long as the table, whenever the event is handled.
    auto wait = std::make_shared<HfCallWaitParms>(HfCallWaitParms{"+4955", 1, 129});
    auto hfInds = std::make_shared<HfHfIndicators>();
    // The count claims 40 ids while the loop below fills no more than the array holds. The gateway
    // has to limit its reading by the array's size, not by the count it is told.
    hfInds->count = 40;  // more than the record holds
    for (uint16_t i = 0; i < HF_MAX_HF_INDICATORS; ++i) {
        hfInds->ids[i] = static_cast<uint16_t>(100 + i);
    }
    // State 2 goes out as 1 in the broadcast for id 100, yet the getter after the table does not
    // show that id as on.
    auto hfState = std::make_shared<HfHfIndicatorState>(HfHfIndicatorState{100, 2});
    auto unknownState = std::make_shared<HfHfIndicatorState>(HfHfIndicatorState{7, 1});
    const Row rows[] = {
        {HF_EVENT_SIGNAL_IND, value(4), {"hf 0 signal=4"}},
        {HF_EVENT_SIGNAL_IND, value(9), {"hf 0 signal=0"}},  // out of range
        {HF_EVENT_ROAM_IND, value(1), {"hf 0 roaming=1"}},
        {HF_EVENT_BATTERY_IND, value(3), {"hf 0 battCharg=3"}},
        {HF_EVENT_SERVICE_IND, value(1), {"hf 0 service=1"}},
        {HF_EVENT_CALLHELD_IND, value(1), {"hf 0 callHeld=1"}},
        {HF_EVENT_WAIT_NOTIFY, [wait](HfCallbackParms& p) { p.p.wait = wait.get(); }, {"hf 2 1,129,+4955"}},
        // A phone that leaves out the parameters: empty values, dovrel goes on.
        {HF_EVENT_WAIT_NOTIFY, {}, {"hf 2 0,0,"}},
        {HF_EVENT_CALLER_ID_NOTIFY, {}, {"hf 3 0,"}},
        {HF_EVENT_MIC_VOLUME, value(11), {"hf 4 11"}},
        {HF_EVENT_SPEAKER_VOLUME, value(12), {"hf 5 12"}},
        {HF_EVENT_VOICE_REC_STATE, value(1), {"hf 6 1"}},
        {HF_EVENT_IN_BAND_RING, value(2), {"hf 7 0"}},
        {HF_EVENT_NO_CARRIER, {}, {"hf 8"}},
        {HF_EVENT_BUSY, {}, {"hf 9"}},
        {HF_EVENT_NO_ANSWER, {}, {"hf 10"}},
        {HF_EVENT_DELAYED, {}, {"hf 11"}},
        {HF_EVENT_BLACKLISTED, {}, {"hf 12"}},
        {HF_EVENT_GW_HF_INDICATORS, [hfInds](HfCallbackParms& p) { p.p.hfIndicators = hfInds.get(); }, {}},
        {HF_EVENT_GW_HF_INDICATOR_STATE,
         [hfState](HfCallbackParms& p) { p.p.hfIndicatorState = hfState.get(); },
         {"hf 13 100,1"}},
        {HF_EVENT_GW_HF_INDICATOR_STATE,
         [unknownState](HfCallbackParms& p) { p.p.hfIndicatorState = unknownState.get(); },
         {"hf 13 7,1"}},
        {HF_EVENT_NETWORK_OPERATOR, {}, {}},
        {HF_EVENT_SUBSCRIBER_NUMBER, {}, {}},
        {6, {}, {}},
        {7, {}, {}},
        {10, {}, {}},
        {13, {}, {}},
        {26, {}, {}},
        {39, {}, {}},
        {42, {}, {}},
        {48, {}, {}},
        {200, {}, {}},
    };
    connect();
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.event));
        const std::size_t from = m_client.log.size();
        btkit::injectHf(row.event, row.fill);
        // Some events cause no broadcast, and silence cannot be waited for. The ring always causes
        // one, and since broadcasts keep their order, anything unexpected from the row's event
        // would stand before "hf 1" and fail the comparison.
        btkit::injectHf(HF_EVENT_RING_IND);
        auto expected = row.broadcasts;
        expected.push_back("hf 1");
        EXPECT_EQ(next(from, expected.size()), expected);
    }
    // Twenty ids at most were taken; the state 2 of a known id is stored as off.
    const std::size_t from = m_client.log.size();
    // A callback of its own is used here because the entries' flags matter: an indicator that is
    // on adds " on" to the line.
    m_client.stub.getGatewayHfIndicators([&](const Hfg::HfIndicatorsResult& r, const ErrorCode&) {
        std::string out = "hfind " + std::to_string(r.second.size());
        for (const auto& entry : r.second) {
            out += entry.second ? " on" : "";
        }
        m_client.log.push_back(out);
    });
    // Two indicators known from the link plus the twenty taken from the event make 22. Id 7 was
    // broadcast but not added, or there would be 23, and no " on" follows because none is switched
    // on.
    EXPECT_EQ(next(from, 1).back(), "hfind 22");
}

// A call indicator while the link sniffs first wakes the link.
TEST_F(HfProxyAudioGatewayTest, CallIndicatorLeavesSniff) {
    connect();
    btkit::phoneSniff(true);
    // Cleared after the link has gone into sniff and before the indicator is injected, so a
    // wake-up counted below can only come from the indicator.
    btkit::clearCalls();
    const std::size_t from = m_client.log.size();
    btkit::injectHf(HF_EVENT_CALL_IND, [](HfCallbackParms& p) { p.p.value = 1; });
    EXPECT_EQ(next(from, 1).back(), "hf 0 call=1");
    // The broadcast has been awaited first, so the count is final for this event: one wake-up, not
    // one per layer that handles it.
    EXPECT_EQ(btkit::calls("ME_StopSniff").size(), 1u);
}

// An incoming service connection is taken only while the adapter is connectable.
TEST_F(HfProxyAudioGatewayTest, IncomingConnectionFollowsAccessibility) {
    btkit::phoneConnects();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A refused connection leaves nothing in the client's log to wait for, so the loop runs until
    // the kit has recorded the response or 10 s have passed.
    while (btkit::calls("HF_ConnectionRsp").empty() && std::chrono::steady_clock::now() < deadline) {
        m_io.restart();
        m_io.run_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(btkit::calls("HF_ConnectionRsp").size(), 1u);
    // The argument 0 is the refusal, given because SetUp activated the adapter as not accessible.
    EXPECT_EQ(btkit::calls("HF_ConnectionRsp")[0].args[0], 0);

    ASSERT_TRUE(m_adapter.setAccessibleMode(bt::AccessibilityMode::GeneralConnectable));
    btkit::phoneConnects();
    // The connection stands at index 0 of the log, which also shows that the refused attempt was
    // not reported to clients.
    EXPECT_EQ(next(0, 1)[0], "connected profile 2");
    // Indicators the phone announced, each at 0 until it reports.
    m_client.stub.getGatewayIndicators([&](const Hfg::IndicatorsResult& r, const ErrorCode&) {
        std::string out = util::toString(r.first);
        for (const auto& v : r.second) {
            out += std::string(" ") + hf::toString(v.getIndicator()) + "=" + std::to_string(v.getValue());
        }
        m_client.log.push_back(out);
    });
    EXPECT_EQ(next(1, 1).back(),
              "success call=0 callSetup=0 callHeld=0 service=0 signal=0 roaming=0 battCharg=0");
}

// Shutdown waits for the link to go down before the profile is deregistered.
TEST_F(HfProxyAudioGatewayTest, DeinitializeClosesTheLink) {
    connect();
    // Called with the link still up, so the gateway has to close it by itself; the profile must
    // then be deregistered exactly once.
    EXPECT_TRUE(m_gateway.deinitialize());
    EXPECT_EQ(btkit::calls("HF_Deregister").size(), 1u);
    // Without a link there is nothing to wait for.
    EXPECT_TRUE(m_gateway.initialize());
}

}  // namespace
