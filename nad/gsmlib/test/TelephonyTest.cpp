// Calls, network and packet data of the library against the simulated module.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nad/gsmlib/gsm/gsm_base.h"
#include "nad/gsmlib/gsm/gsm_calls.h"
#include "nad/gsmlib/gsm/gsm_controll.h"
#include "nad/gsmlib/gsm/gsm_network.h"
#include "nad/gsmlib/module/gsm_inet.h"
#include "nad/gsmlib/module/gsm_module.h"
#include "nad/gsmlib/test/ModuleAnswers.h"
#include "simulator/modem/CallModel.h"
#include "simulator/modem/ModemSim.h"
#include "simulator/modem/NetworkModel.h"
#include "simulator/modem/PacketModel.h"
#include "testing/WaitUntil.h"
#include "util/tarn_time.h"

using namespace std::chrono_literals;

namespace {

using testkit::waitUntil;

// Guards g_lists, g_endReasons, g_search and g_ip, which the library's callbacks fill while a test
// body reads them. The atomics are polled without it. Never call into the library while holding
// it: a callback takes it with the library lock already held, so the reverse order could deadlock.
std::mutex g_mutex;
// 0 means that no result has come yet, so a test resets it before dialling again. The results seen
// below are all nonzero: -1 for success, -2, 3, 30 and 100 for the failures.
std::atomic<int> g_dial{0};
void onDial(int error) {
    g_dial = error;
}
// Keeps every reported list in order of arrival, so back() is the newest state of the calls.
std::vector<gsm_calllist_t> g_lists;
void onCallList(void* data) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lists.push_back(*static_cast<gsm_calllist_t*>(data));
}
std::vector<int> g_endReasons;
void onCallEnd(void* data) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_endReasons.push_back(*static_cast<int32_t*>(data));
}
// Starts at -1 because 0 would be a valid count for a search that found nothing.
std::atomic<int> g_searchCount{-1};
gsm_netlist_t g_search;
void onSearch(gsm_netlist_t* list) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_search = *list;
    // Set after the copy, so a test that sees a count of 0 or more finds g_search already filled.
    g_searchCount = list->count;
}
std::atomic<int> g_connect{0};
void onConnect(int error) {
    g_connect = error;
}
// -1 stands for no report yet and stays apart from 1, which the connect test waits for.
std::atomic<int> g_connState{-1};
void onConnState(void* data) {
    g_connState = *static_cast<int32_t*>(data);
}
gsm_ipconfig_t g_ip;
std::atomic<int> g_ipReports{0};
void onIpConfig(void* data) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_ip = *static_cast<gsm_ipconfig_t*>(data);
    g_ipReports++;
}

// Index of the first transcript line equal to cmd at or after from; -1 when missing.
long find(const std::vector<std::string>& t, const std::string& cmd, long from = 0) {
    // from is added to begin() unchecked and so has to lie between 0 and t.size(). Passing an
    // earlier hit as from is how the tests prove the order of two commands.
    auto it = std::find(t.begin() + from, t.end(), cmd);
    return it == t.end() ? -1 : it - t.begin();
}

// Runs the library against a simulated module that has call, network and packet models. SetUp only
// prepares the module, the callbacks and the parameters; the library starts in startRegistered(),
// so a test can still add callbacks or change the module's behaviour before that call.
class TelephonyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Shortens the library's own times to a twentieth: the 27 s dial watchdog is due after
        // about 1.35 s, well inside the 10 s waits. The waits and sleeps of the tests themselves
        // are in real time.
        tarn_time_set_scale(0.05);
        // The results are globals that outlive a fixture object, so values from the previous test
        // would otherwise satisfy a wait at once.
        g_lists.clear();
        g_endReasons.clear();
        g_dial = 0;
        g_connect = 0;
        g_connState = -1;
        g_searchCount = -1;
        {
            std::lock_guard<std::mutex> lock(modem.mutex());
            // A ready SIM without a lock lets startRegistered() reach SIM_READY with no PIN being
            // entered.
            modem.sim().state = modemsim::SimCard::State::Ready;
            modem.sim().scLock = false;
        }
        modem.addModel(calls);
        modem.addModel(network);
        modem.addModel(packet);
        // Registered ahead of gsm_Init(), so that no report from the start-up is missed.
        gsm_RegisterCallBack(CB_CALLSTATE, onCallList, 0);
        gsm_RegisterCallBack(CB_CALLEND, onCallEnd, 0);
        gsm_RegisterCallBack(CB_CONNSTATE, onConnState, 0);
        gsm_RegisterCallBack(CB_IPCONFIG, onIpConfig, 0);
        gsm_InetSetApnReader(gsmtest::readTestApn);
        // On failure SetUp ends here; gtest then skips the test body but still runs TearDown.
        ASSERT_TRUE(modem.start());
        std::memset(&params, 0, sizeof(params));
        std::snprintf(params.if1, sizeof(params.if1), "%s", modem.linkPath().c_str());
        params.features = GSM_FEAT_BASE | GSM_FEAT_AUDIO | GSM_FEAT_NET | GSM_FEAT_CALLS | GSM_FEAT_INET;
        params.callsOption = 1;
    }
    void TearDown() override {
        if (gsm_GetLibState() == 2) {
            gsm_Close(1);
        }
        // The library thread has to be gone before the module stops and the APN reader is
        // withdrawn, because until then it may still use both.
        pthread_join(Gsm_thread_handle, nullptr);
        modem.stop();
        gsm_InetSetApnReader(nullptr);
    }
    // Starts the library and waits in three stages: SIM ready, registered with state 1, operator
    // name known. Start-up commands may still be queued when it returns, which is why the
    // connection tests also wait for AT+CGATT=0.
    void startRegistered() {
        ASSERT_EQ(gsm_Init(&params), 0);
        ASSERT_TRUE(waitUntil([] { return gsm_GetPinState() == SIM_READY; }, 20s));
        ASSERT_TRUE(waitUntil([] { return gsm_GetNetStat() == 1; }, 20s));
        ASSERT_TRUE(waitUntil(
            [] {
                char name[40] = "";
                // Both conditions are needed: a successful call with another or an empty name
                // keeps the wait going.
                return gsm_GetOperName(name, sizeof(name)) == 0 && std::string(name) == "Telekom.de";
            },
            20s));
    }
    // Has to stay ahead of the models: members are constructed in order of declaration, and the
    // call and packet models take the modem in their constructors.
    modemsim::ModemSim modem{"/dev/ttyACM0"};
    std::shared_ptr<modemsim::CallModel> calls = std::make_shared<modemsim::CallModel>(modem);
    std::shared_ptr<modemsim::NetworkModel> network = std::make_shared<modemsim::NetworkModel>();
    std::shared_ptr<modemsim::PacketModel> packet = std::make_shared<modemsim::PacketModel>(modem);
    gsm_params_t params{};
};

TEST_F(TelephonyTest, RegistrationOperatorAndSignal) {
    startRegistered();
    char code[8];
    ASSERT_EQ(gsm_GetOperCode(code, sizeof(code)), 0);
    EXPECT_STREQ(code, "26201");
    EXPECT_EQ(gsm_GetNetRAT(), 7);
    int rssi = 0;
    // The call can succeed while the level is still 99, the standard's value for an unknown
    // signal, so that value keeps the wait going.
    ASSERT_TRUE(waitUntil([&] { return gsm_GetRSSI(&rssi) == 0 && rssi != 99; }, 10s));
    // The expected level is the rsrp less the rsrq: -91 - (-10) = -81.
    EXPECT_EQ(rssi, -81);  // rsrp 50 -> -91 dBm, rsrq 20 -> -10 dB
    char imsi[32];
    EXPECT_TRUE(waitUntil([&] { return gsm_GetIMSI(imsi, sizeof(imsi)) == 0 && imsi[0] != '\0'; }, 10s));
    EXPECT_STREQ(imsi, "262011234567890");

    network->setRegistration(5);
    ASSERT_TRUE(waitUntil([] { return gsm_GetNetStat() == 5; }, 20s));
    // State 6 means registered for SMS only in the home network. The extended state passes it on
    // as it is, while the plain state reports it as 1.
    network->setRegistration(6);
    ASSERT_TRUE(waitUntil([] { return gsm_GetExtNetStat() == 6; }, 20s));
    EXPECT_EQ(gsm_GetNetStat(), 1);
}

TEST_F(TelephonyTest, NetworkSearchListsOperatorsWithTheCurrentOne) {
    startRegistered();
    ASSERT_EQ(gsm_NetworkSearch(onSearch), 0);
    // A second search is refused with 1 while the first is still running.
    EXPECT_EQ(gsm_NetworkSearch(onSearch), 1);
    ASSERT_TRUE(waitUntil([] { return g_searchCount.load() >= 0; }, 20s));
    // Not under g_mutex: the callbacks take it with the library lock held.
    EXPECT_EQ(net_CheckIfNotSearchingOrSelecting(), 0);
    std::lock_guard<std::mutex> lock(g_mutex);
    ASSERT_EQ(g_search.count, 3);
    EXPECT_EQ(g_search.entries[0].code, 26201);
    // Status 2 marks the operator in use, the one the module is registered with.
    EXPECT_EQ(g_search.entries[0].status, 2);
    EXPECT_STREQ(g_search.entries[2].name, "o2 - de");
}

TEST_F(TelephonyTest, SelectionRepeatsAfterError256) {
    startRegistered();
    // The first two selections are answered with error 256 and the third succeeds, which makes
    // three commands in all.
    network->setSelectResult(256, 2);
    std::atomic<int> result{0};
    // The callback is a lambda without captures, so it can reach the local result only through a
    // static pointer. The later tests use the same pattern.
    static std::atomic<int>* s_result = &result;
    ASSERT_EQ(gsm_NetworkSelect(1, 26202, [](int e) { *s_result = e; }), 0);
    EXPECT_TRUE(modem.waitForCommand("AT+COPS=1,2,\"26202\"", 10s, 3));
    ASSERT_TRUE(waitUntil([&] { return result.load() == -1; }, 20s));
    EXPECT_EQ(network->selectCommands(), 3);
}

// The text splits at each p: "0123" goes out as the dial command, then "45" and "6" follow as
// separate tone commands.
TEST_F(TelephonyTest, DialWithPausesSendsTonesOnceTheCallIsActive) {
    startRegistered();
    EXPECT_EQ(gsm_Dial("0123p45p6", onDial), 0);
    // The dial reports success before the other side has answered; the tones wait for the active
    // call.
    ASSERT_TRUE(waitUntil([] { return g_dial.load() == -1; }, 10s));
    ASSERT_TRUE(modem.waitForCommand("ATD0123;", 10s));
    calls->alert(1);
    calls->answer(1);
    // Waiting for the last tone first makes sure that the transcript taken next holds the whole
    // sequence.
    ASSERT_TRUE(modem.waitForCommand("AT+VTS=\"6\",10", 10s));
    auto t = modem.transcript();
    long atd = find(t, "ATD0123;");
    long tone45 = find(t, "AT+VTS=\"45\",10", atd);
    long tone6 = find(t, "AT+VTS=\"6\",10", tone45);
    EXPECT_GT(tone45, atd);
    EXPECT_GT(tone6, tone45);
    // The first group of tones must go out once only.
    EXPECT_EQ(find(t, "AT+VTS=\"45\",10", tone45 + 1), -1);
    EXPECT_EQ(gsm_GetFirstCallState(), CALL_ACTIVE);
    // The number shown for the call stops at the first pause.
    EXPECT_STREQ(gsm_GetFirstCallNumber(), "0123");

    calls->remoteEnd(1, "NO CARRIER");
    ASSERT_TRUE(waitUntil([] { return gsm_GetNumberCalls() == 0; }, 10s));
    EXPECT_TRUE(modem.waitForCommand("AT+CEER", 10s));
    // Locked only now, after the last call into the library.
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_NE(std::find(g_endReasons.begin(), g_endReasons.end(), CALLEND_NO_CARRIER), g_endReasons.end());
}

TEST_F(TelephonyTest, DialRefusedByTheModuleReportsItsError) {
    startRegistered();
    // A numeric error of the module reaches the callback unchanged, here 3, while the general CME
    // error below arrives as 100.
    calls->setDialResult(3);
    ASSERT_EQ(gsm_Dial("0301234567", onDial), 0);
    EXPECT_TRUE(waitUntil([] { return g_dial.load() == 3; }, 10s));
    calls->setDialResult(modemsim::kCmeError);
    g_dial = 0;
    ASSERT_EQ(gsm_Dial("0301234567", onDial), 0);
    EXPECT_TRUE(waitUntil([] { return g_dial.load() == 100; }, 10s));
}

// A text that is no dial string is refused with a result of its own, apart from a service
// code, which the library handles without a call (-1); neither reaches the module.
TEST_F(TelephonyTest, DialRefusesTextsThatAreNoDialStringsApartFromServiceCodes) {
    startRegistered();
    struct Case {
        const char* text;
        int result;
    };
    // The first three texts would smuggle in a second command: a line break ends the dial line,
    // and a semicolon lets further commands follow the number.
    const Case cases[] = {
        {"030\r\nATH", GSM_DIAL_REFUSED},
        {"030;+CFUN=0", GSM_DIAL_REFUSED},
        {"12;AT+CFUN=0", GSM_DIAL_REFUSED},
        {"*#59173*0#", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gsm_Dial(c.text, onDial), c.result) << c.text;
    }
    // Absence can only be shown by letting the full second run out.
    EXPECT_FALSE(modem.waitForCommand("ATD", 1s));
}

TEST_F(TelephonyTest, EmergencyDialSendsTheTableNumberAndShowsTheDialledText) {
    startRegistered();
    ASSERT_EQ(gsm_Dial("999", onDial), 0);
    // The module gets 112, while the call list keeps the 999 that was dialled.
    ASSERT_TRUE(modem.waitForCommand("ATD112;", 10s));
    ASSERT_TRUE(waitUntil([] { return gsm_GetNumberCalls() == 1; }, 10s));
    EXPECT_STREQ(gsm_GetFirstCallNumber(), "999");
}

TEST_F(TelephonyTest, DialStillQueuedAfterTheWatchdogIsCancelled) {
    startRegistered();
    // A long pause ahead of the dial keeps it queued past the 27 s watchdog.
    ASSERT_EQ(gsm_SendATCmd("AT+EMPTY=60000", nullptr), 0);
    g_dial = 0;
    ASSERT_EQ(gsm_Dial("0301234567", onDial), 0);
    // 30 is the result of a dial that the watchdog cancelled while it was still waiting in the
    // queue.
    ASSERT_TRUE(waitUntil([] { return g_dial.load() == 30; }, 10s));
    // Queued behind the pause and the cancelled dial: once it is out, the dial's turn has passed.
    ASSERT_EQ(gsm_SendATCmd("AT+GCAP", nullptr), 0);
    ASSERT_TRUE(modem.waitForCommand("AT+GCAP", 10s));
    auto t = modem.transcript();
    EXPECT_EQ(find(t, "ATD0301234567;"), -1);
}

// The module stops answering under a dial: the watchdog's break gets no answer either, so the
// dial ends in a time-out soon after the watchdog instead of a success, and the interface is
// free for the commands whose time-outs make the library restart.
TEST_F(TelephonyTest, DialToAModuleThatStoppedAnsweringEndsInATimeOutAndARestart) {
    // Static so that the lambda can use it without a capture, and therefore set to 0 by hand on
    // the next line.
    static std::atomic<int> s_errorState{0};
    s_errorState = 0;
    gsm_RegisterCallBack(
        CB_GENERALSTATE,
        [](void* data) {
            if (*static_cast<int32_t*>(data) == 4) {
                ++s_errorState;
            }
        },
        0);
    startRegistered();
    // At first only the dial goes unanswered. The second fault follows once the dial is out, so
    // that the dial is the command left hanging and registration is not disturbed.
    modem.setFault("ATD", modemsim::Fault{modemsim::Fault::Kind::NoAnswer});
    g_dial = 0;
    ASSERT_EQ(gsm_Dial("0301234567", onDial), 0);
    ASSERT_TRUE(modem.waitForCommand("ATD0301234567;", 10s));
    modem.setFault("", modemsim::Fault{modemsim::Fault::Kind::NoAnswer});
    // Any result ends this wait, so a wrong one shows up in the next check with its value instead
    // of as a time-out.
    ASSERT_TRUE(waitUntil([] { return g_dial.load() != 0; }, 20s));
    EXPECT_EQ(g_dial.load(), -2);
    EXPECT_TRUE(waitUntil([] { return s_errorState.load() > 0; }, 20s));
    // The fixture does not register this event itself, so the test's callback would otherwise stay
    // in place for the tests after it.
    gsm_UnregisterCallBack(CB_GENERALSTATE);
    // Lets the module answer again before TearDown closes the library.
    modem.clearFaults();
}

TEST_F(TelephonyTest, CallManagementRulesAndIndexRange) {
    startRegistered();
    // Indexes 8 and -1 are out of range and 7 is no valid type. Each is refused directly with -1,
    // which here is the return value and not the success reported to a callback.
    EXPECT_EQ(gsm_CallManage(2, 8, nullptr), -1);
    EXPECT_EQ(gsm_CallManage(2, -1, nullptr), -1);
    EXPECT_EQ(gsm_CallManage(7, 1, nullptr), -1);
    calls->incoming("+4930111");
    ASSERT_TRUE(waitUntil([] { return gsm_GetNumberCalls() == 1; }, 10s));
    EXPECT_EQ(gsm_GetFirstCallState(), CALL_INCOMING);
    std::atomic<int> accepted{0};
    static std::atomic<int>* s_accepted = &accepted;
    ASSERT_EQ(gsm_AcceptCall([](int e, int) { *s_accepted = e; }), 0);
    ASSERT_TRUE(waitUntil([&] { return accepted.load() == -1; }, 10s));
    ASSERT_TRUE(waitUntil([] { return gsm_GetFirstCallState() == CALL_ACTIVE; }, 10s));
    calls->incoming("+4930222");
    ASSERT_TRUE(waitUntil([] { return gsm_GetNumberCalls() == 2; }, 10s));
    std::atomic<int> managed{0};
    static std::atomic<int>* s_managed = &managed;
    ASSERT_EQ(gsm_CallManage(3, 0, [](int e) { *s_managed = e; }), 0);
    ASSERT_TRUE(waitUntil([&] { return managed.load() == -1; }, 10s));
    // The -1 of the previous step has to go, or the next wait would pass before the new command is
    // answered.
    managed = 0;
    ASSERT_EQ(gsm_CallManage(5, 0, [](int e) { *s_managed = e; }), 0);
    ASSERT_TRUE(waitUntil([&] { return managed.load() == -1; }, 10s));
    ASSERT_TRUE(waitUntil(
        [] {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (g_lists.empty()) {
                return false;
            }
            const auto& l = g_lists.back();
            // Entries are addressed by call index, which starts at 1, so two calls sit in entries
            // 1 and 2.
            return l.count == 2 && l.entries[1].multiparty == 1 && l.entries[2].multiparty == 1;
        },
        10s));
    // Type 1 with one call delegates to the reject rules.
    calls->remoteEnd(2, "NO CARRIER");
    ASSERT_TRUE(waitUntil([] { return gsm_GetNumberCalls() == 1; }, 10s));
    // Leaves only the commands of the last step in the transcript for the two searches below.
    modem.clearTranscript();
    managed = 0;
    ASSERT_EQ(gsm_CallManage(1, 1, [](int e) { *s_managed = e; }), 0);
    ASSERT_TRUE(waitUntil([&] { return managed.load() == -1; }, 10s));
    auto t = modem.transcript();
    // With a single call, type 1 on index 1 must hang up with ATH instead of sending AT+CHLD=11.
    EXPECT_NE(find(t, "ATH"), -1);
    EXPECT_EQ(find(t, "AT+CHLD=11"), -1);
}

TEST_F(TelephonyTest, BusyFreezesTheListUntilTheAudioIndicatorDrops) {
    startRegistered();
    ASSERT_EQ(gsm_Dial("0301234567", onDial), 0);
    ASSERT_TRUE(waitUntil([] { return gsm_GetNumberCalls() == 1; }, 10s));
    calls->setCindAudio(1);
    calls->remoteEnd(1, "BUSY");
    // The second query shows that the library keeps asking while the indicator is 1. The call is
    // already over in the module but must still be counted.
    ASSERT_TRUE(modem.waitForCommand("AT+CIND?", 10s, 2));
    EXPECT_EQ(gsm_GetNumberCalls(), 1);
    calls->setCindAudio(0);
    ASSERT_TRUE(waitUntil([] { return gsm_GetNumberCalls() == 0; }, 10s));
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_NE(std::find(g_endReasons.begin(), g_endReasons.end(), CALLEND_BUSY), g_endReasons.end());
}

TEST_F(TelephonyTest, NoAnswerIsRecognised) {
    startRegistered();
    ASSERT_EQ(gsm_Dial("0301234567", onDial), 0);
    ASSERT_TRUE(waitUntil([] { return gsm_GetNumberCalls() == 1; }, 10s));
    calls->remoteEnd(1, "NO ANSWER");
    ASSERT_TRUE(waitUntil(
        [] {
            std::lock_guard<std::mutex> lock(g_mutex);
            return std::find(g_endReasons.begin(), g_endReasons.end(), CALLEND_NO_ANSWER) !=
                   g_endReasons.end();
        },
        10s));
    // The end reason and the emptied list are separate events, so each gets its own wait.
    ASSERT_TRUE(waitUntil([] { return gsm_GetNumberCalls() == 0; }, 20s));
}

TEST_F(TelephonyTest, ConnectFlowReportsAddressesAndDns) {
    startRegistered();
    // The start-up detach is queued; AT+CGACT=1 goes out on the same channel only after its answer, which
    // registers the PDN event handler, so no pause is needed before the event.
    ASSERT_TRUE(modem.waitForCommand("AT+CGATT=0", 10s));
    // There is nothing to disconnect yet, so the request is refused at once.
    EXPECT_EQ(gsm_SetInternetConnection(0, onConnect), -1);
    g_connect = 0;
    ASSERT_EQ(gsm_SetInternetConnection(1, onConnect), 0);
    // A second request is refused with -1 while the first is pending; once connected, the same
    // request returns 6.
    EXPECT_EQ(gsm_SetInternetConnection(1, onConnect), -1);
    ASSERT_TRUE(modem.waitForCommand("AT+CGACT=1", 10s));
    // Shows that the answer to AT+CGACT=1 alone does not complete the request: the callback comes
    // only with the PDN event sent below.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(g_connect.load(), 0);
    packet->pdnEvent("ME", true, 1);
    ASSERT_TRUE(waitUntil([] { return g_connect.load() == -1; }, 10s));
    EXPECT_TRUE(waitUntil([] { return g_connState.load() == 1; }, 10s));
    ASSERT_TRUE(modem.waitForCommand("AT+CGCONTRDP", 10s));
    ASSERT_TRUE(waitUntil(
        [] {
            std::lock_guard<std::mutex> lock(g_mutex);
            return g_ip.local[0] != '\0';
        },
        10s));
    {
        // The block releases g_mutex before the next library call.
        std::lock_guard<std::mutex> lock(g_mutex);
        EXPECT_STREQ(g_ip.local, "10.20.30.40");
        EXPECT_STREQ(g_ip.mask, "255.255.255.0");
        EXPECT_STREQ(g_ip.gateway, "10.20.30.1");
        EXPECT_STREQ(g_ip.dns1, "8.8.8.8");
        EXPECT_STREQ(g_ip.dns2, "2001:4860:4860:0000:0000:0000:0000:8844");
        EXPECT_STREQ(g_ip.ptp, "10.20.30.1");
    }
    EXPECT_EQ(gsm_SetInternetConnection(1, onConnect), 6);
    auto t = modem.transcript();
    long act = find(t, "AT+CGACT=1");
    // The address query has to follow the activation, and AT+CGCONTRDP has to follow the address
    // query.
    EXPECT_GT(find(t, "AT+UIPADDR=", act), act);
    EXPECT_GT(find(t, "AT+CGCONTRDP", act), find(t, "AT+UIPADDR=", act));

    g_connect = 0;
    ASSERT_EQ(gsm_SetInternetConnection(0, onConnect), 0);
    // Waits for the second detach, as the first belongs to the start-up.
    ASSERT_TRUE(modem.waitForCommand("AT+CGATT=0", 10s, 2));
    packet->pdnEvent("ME", false, 1);
    ASSERT_TRUE(waitUntil([] { return g_connect.load() == -1; }, 10s));
    EXPECT_EQ(gsm_GetConnectionStatus(), 0);
}

TEST_F(TelephonyTest, DetachRefusedWith148CompletesAsSuccess) {
    startRegistered();
    ASSERT_TRUE(modem.waitForCommand("AT+CGATT=0", 10s));
    ASSERT_EQ(gsm_SetInternetConnection(1, onConnect), 0);
    // No pause before the event: AT+CGACT=1 goes out only once the handler is registered.
    ASSERT_TRUE(modem.waitForCommand("AT+CGACT=1", 10s));
    packet->pdnEvent("ME", true, 1);
    ASSERT_TRUE(waitUntil([] { return g_connect.load() == -1; }, 10s));
    // Set only after the start-up detach and the connect, so that the error hits just the detach
    // under test. No PDN event is sent afterwards: success has to come from the handling of error
    // 148 alone.
    packet->setDetachResult(148);
    g_connect = 0;
    ASSERT_EQ(gsm_SetInternetConnection(0, onConnect), 0);
    EXPECT_TRUE(waitUntil([] { return g_connect.load() == -1; }, 10s));
}

}  // namespace
