// The library against the simulated module over a pseudo-terminal.
#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nad/gsmlib/gsm/gsm_audio.h"
#include "nad/gsmlib/gsm/gsm_base.h"
#include "nad/gsmlib/gsm/gsm_controll.h"
#include "nad/gsmlib/gsm/gsm_engine.h"
#include "nad/gsmlib/gsm/gsm_ext.h"
#include "nad/gsmlib/module/gsm_module.h"
#include "simulator/modem/ModemSim.h"
#include "testing/WaitUntil.h"
#include "util/tarn_time.h"

using namespace std::chrono_literals;

namespace {

// Runs the library in its own thread against a simulated module and checks what it sends, what it
// reports and how it recovers. The fixture registers the callbacks and starts the simulator,
// startLibrary brings the library up to the preconfigured module, and a test then queues commands
// or changes the module's answers. The callbacks store what they get under g_mutex or in an
// atomic, while the test polls with waitUntil. The tear-down joins the library's thread before it
// stops the simulator.
std::mutex g_mutex;
std::vector<int> g_general;
std::vector<int> g_sim;
// The test's commands and the restarts in the order they happened: 'T' a command that timed
// out, 'A' one that was answered, 'R' a restart (general state 4).
std::string g_trail;

void onGeneral(void* data) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_general.push_back(*static_cast<int32_t*>(data));
    if (g_general.back() == 4) {
        g_trail += 'R';
    }
}
void onEmpty(int, const char* text, int) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_trail += std::strcmp(text, "TIMEOUT!") == 0 ? 'T' : 'A';
}
std::string trail() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_trail;
}
void onSim(void* data) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sim.push_back(*static_cast<int32_t*>(data));
}

using testkit::waitUntil;

// Finds the value anywhere since the list was last cleared, not just at its end, so a short-lived
// state is not missed between two polls. The list is read under g_mutex; a caller that already
// holds it would lock it twice.
bool seen(const std::vector<int>& v, int value) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return std::find(v.begin(), v.end(), value) != v.end();
}

// Atomic because the tests poll it without the lock; whoever sees the new result and then takes
// g_mutex reads the text that belongs to it. A result of -1 is success, while a wrong PIN, for
// example, gives 16.
std::atomic<int> g_atResult{0};
std::string g_atText;
void onAtCmd(int cme, const char* text, int) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_atText = text;
    g_atResult = cme;
}

std::vector<int> g_rates;
void onRate(void* data) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_rates.push_back(*static_cast<int32_t*>(data));
}
std::atomic<int> g_rateResult{0};
void onRateSet(int cme) {
    g_rateResult = cme;
}

std::atomic<int> g_pinResult{0};
void onPin(int cme, int) {
    g_pinResult = cme;
}

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        tarn_time_set_scale(0.05);
        g_general.clear();
        g_sim.clear();
        g_trail.clear();
        gsm_RegisterCallBack(CB_GENERALSTATE, onGeneral, 0);
        gsm_RegisterCallBack(CB_SIMSTATE, onSim, 0);
        ASSERT_TRUE(modem.start());
        std::memset(&params, 0, sizeof(params));
        std::snprintf(params.if1, sizeof(params.if1), "%s", modem.linkPath().c_str());
        params.features = GSM_FEAT_BASE;
        params.logMask = 0;
    }
    void TearDown() override {
        if (gsm_GetLibState() == 2) {
            gsm_Close(1);
        }
        if (!joined) {
            pthread_join(Gsm_thread_handle, nullptr);
        }
        modem.stop();
    }
    bool joined = false;
    // Returns once the module is preconfigured. The second gsm_Init has to answer 1 because the
    // library already runs. An ASSERT that fails in here ends just this helper, not the test.
    void startLibrary() {
        ASSERT_EQ(gsm_Init(&params), 0);
        ASSERT_EQ(gsm_Init(&params), 1);
        ASSERT_TRUE(waitUntil([] { return gsm_IsModemPreconfigured() != 0; }, 10s));
    }
    // Five commands in a row that time out restart the library; four do not. Any answer in
    // between starts the count again, so the start-up runs at the real tick (its commands time
    // out only after a second or more: none is answered late) and the five are queued together
    // once nothing is in flight or queued; then the ticks run fast.
    void timeOutUntilRestart() {
        ASSERT_TRUE(waitUntil(
            [this] {
                // Held from the check through the fifth gsm_SendATCmd, so the library cannot slip
                // a command of its own among the five. Each poll releases it again, which lets the
                // library work on.
                OswLibLock lock;
                if (!quiet()) {
                    return false;
                }
                for (int i = 0; i < 5; ++i) {
                    EXPECT_EQ(gsm_SendATCmd("AT+EMPTY=100", onEmpty), 0);
                }
                return true;
            },
            20s));
        tarn_time_set_scale(0.05);
        ASSERT_TRUE(waitUntil([] { return seen(g_general, 4); }, 10s)) << trail();
        EXPECT_EQ(trail(), "TTTTTR");
    }
    // Nothing in flight or queued on the main interface (under the library lock).
    bool quiet() {
        // A missing engine or interface counts as not quiet, so the caller polls again instead of
        // queueing its commands.
        eng_t* eng = eng_GetEngineInstance();
        io_data_t* io = eng != nullptr ? eng_GetIOInterfaceForDesc(eng, params.if1) : nullptr;
        return io != nullptr && io->CurrentCmd == nullptr && io->q[0].count == 0 && io->q[1].count == 0 &&
               io->inbcnt == 0;
    }
    modemsim::ModemSim modem{"/dev/ttyACM0"};
    gsm_params_t params{};
};

TEST_F(StartupTest, SyncIdentityTemplatesAndConfigurationThenPinToReady) {
    startLibrary();
    const std::vector<std::string> expected = {"AT",       "ATE0",     "AT+CMEE=1", "AT+CGMM",
                                               "AT+CGMI",  "ATI6",     "AT+CGSN",   "AT+CMEE=1",
                                               "AT+CCID?", "AT+CPIN?", "AT+UPINCNT"};
    ASSERT_TRUE(modem.waitForCommand("AT+UPINCNT", 5s));
    auto transcript = modem.transcript();
    auto it = transcript.begin();
    for (const auto& cmd : expected) {
        // The search goes on behind the previous match: the order is checked, other commands may
        // stand in between, and the second AT+CMEE=1 has to be sent a second time.
        it = std::find(it, transcript.end(), cmd);
        ASSERT_NE(it, transcript.end()) << "missing " << cmd;
        ++it;
    }
    ASSERT_TRUE(waitUntil([] { return seen(g_sim, SIM_PIN_REQ); }, 10s));
    char model[32];
    ASSERT_EQ(gsm_GetModuleModel(model, sizeof(model)), 0);
    EXPECT_STREQ(model, "TOBY-L210");
    EXPECT_STREQ(gsm_AtCmd(24), "AT+UPINCNT\r\n");
    char imei[20];
    // Ten bytes cannot hold the 15 digits and the terminator, so the call returns 1; with 20 bytes
    // it returns 0.
    EXPECT_EQ(gsm_GetModuleIMEI(imei, 10), 1);
    EXPECT_EQ(gsm_GetModuleIMEI(imei, sizeof(imei)), 0);
    EXPECT_STREQ(imei, "356789012345678");

    // A PIN of three digits or with a quote in it is refused by the return value -1. In the
    // callback the same -1 means that the PIN was accepted.
    EXPECT_EQ(gsm_EnterPin("123", onPin), -1);
    EXPECT_EQ(gsm_EnterPin("12\"4", onPin), -1);
    g_pinResult = 0;
    ASSERT_EQ(gsm_EnterPin("1234", onPin), 0);
    ASSERT_TRUE(waitUntil([] { return g_pinResult.load() == -1; }, 10s));
    ASSERT_TRUE(waitUntil([] { return gsm_GetPinState() == SIM_READY; }, 10s));
    EXPECT_EQ(gsm_EnterPin("1234", onPin), -1);
    ASSERT_TRUE(waitUntil([] { return gsm_IsModemFinalconfigured() != 0; }, 10s));
    char number[32];
    EXPECT_TRUE(waitUntil([&] { return gsm_GetOwnNumber(number, sizeof(number)) == 0; }, 10s));
    EXPECT_STREQ(number, "+491701234567");

    // The AT prefix may be in lower case but has to be there, and a line break that would put a
    // second command behind the first is refused.
    ASSERT_EQ(gsm_SendATCmd("at+cgmi", onAtCmd), 0);
    EXPECT_EQ(gsm_SendATCmd("XT+CGMI", onAtCmd), -1);
    EXPECT_EQ(gsm_SendATCmd("AT\r\nAT+CFUN=0", onAtCmd), -1);
    ASSERT_TRUE(waitUntil([] { return g_atResult.load() == -1; }, 10s));
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_EQ(g_atText, "u-blox");
}

TEST_F(StartupTest, AudioSetUpIsAcceptedAndTheSampleRateIsReadBack) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_rates.clear();
    }
    gsm_RegisterCallBack(CB_SAMPLINGRATE, onRate, 0);
    params.features = GSM_FEAT_BASE | GSM_FEAT_AUDIO;
    startLibrary();
    // The set-up configures 16 kHz (code 3, reported as 1).
    ASSERT_TRUE(waitUntil([] { return seen(g_rates, 1); }, 20s));
    // The set-up configures a rate reported as 1, so a 0 in the list comes from reading back the
    // rate set here.
    g_rateResult = 0;
    ASSERT_EQ(gsm_SetSamplingRate(0, onRateSet), 0);
    ASSERT_TRUE(waitUntil([] { return seen(g_rates, 0); }, 20s));
    EXPECT_EQ(g_rateResult.load(), -1);
    for (const char* cmd : {"AT+UAPT=6,1,0,1,7,0", "AT+CLVL=37", "AT+CRSL=3", "AT+UI2S=8,1,0,0,0"}) {
        EXPECT_TRUE(modem.waitForCommand(cmd, 1s)) << cmd;
    }
}

TEST_F(StartupTest, WrongPinReportsWrongPinState) {
    startLibrary();
    ASSERT_TRUE(waitUntil([] { return gsm_GetPinState() == SIM_PIN_REQ; }, 10s));
    g_pinResult = 0;
    ASSERT_EQ(gsm_EnterPin("9999", onPin), 0);
    ASSERT_TRUE(waitUntil([] { return g_pinResult.load() == 16; }, 10s));
    EXPECT_EQ(gsm_GetPinState(), SIM_WRONG_PIN);
}

TEST_F(StartupTest, CmeeAnsweredZeroRestartsTheLibrary) {
    startLibrary();
    modem.setAnswer("AT+CMEE?", {"+CMEE: 0"});
    ASSERT_TRUE(waitUntil([] { return seen(g_general, 4); }, 20s));
    ASSERT_TRUE(waitUntil([] { return seen(g_general, 0); }, 10s));
    {
        // The first start may have left a 2 in the list; without clearing it the wait below could
        // end before the library is back.
        std::lock_guard<std::mutex> lock(g_mutex);
        g_general.clear();
    }
    // With the old answer the restarted library would find its settings reset again and restart
    // once more.
    modem.setAnswer("AT+CMEE?", {"+CMEE: 1"});
    EXPECT_TRUE(waitUntil([] { return seen(g_general, 2); }, 10s));
}

TEST_F(StartupTest, FiveTimeoutsRestartTheLibrary) {
    tarn_time_set_scale(1);
    startLibrary();
    timeOutUntilRestart();
    EXPECT_TRUE(waitUntil([] { return seen(g_general, 0); }, 10s));
    EXPECT_TRUE(waitUntil([] { return gsm_IsModemPreconfigured() != 0; }, 20s));
}

TEST_F(StartupTest, CloseWhileRestartingEndsTheThread) {
    tarn_time_set_scale(1);
    startLibrary();
    timeOutUntilRestart();
    gsm_Close(1);
    timespec end{};
    clock_gettime(CLOCK_REALTIME, &end);
    // pthread_timedjoin_np takes an absolute time on the realtime clock, hence now plus 20
    // seconds. After the join, joined keeps the tear-down from joining the same thread twice.
    end.tv_sec += 20;
    ASSERT_EQ(pthread_timedjoin_np(Gsm_thread_handle, nullptr, &end), 0);
    joined = true;
}

TEST_F(StartupTest, SilentModuleEndsEachCommandByTimeout) {
    // Set before the start, so the first AT meets a silent module. AT+CGSN comes after AT in the
    // start-up's order, so seeing it shows that the start went on.
    modem.setFault("AT", {modemsim::Fault::Kind::NoAnswer, 0, 2});
    startLibrary();
    EXPECT_TRUE(modem.waitForCommand("AT+CGSN", 10s));
}

// A module asked to start on an interface that does not exist does not start, and ends nothing.
TEST(ModuleStart, NoModuleStartsWithoutItsInterface) {
    const struct {
        const char* module;
        std::function<void*()> start;
    } modules[] = {
        {"base", [] { return InitBase("Mux9"); }},
        {"audio", [] { return gsm_InitAudio("Mux9"); }},
        {"network", [] { return InitNetwork("Mux9"); }},
        {"calls", [] { return gsm_InitCalls("Mux9", 0); }},
        {"phonebook", [] { return gsm_InitPhonebook("Mux9"); }},
        {"sms", [] { return gsm_InitSms("Mux9"); }},
        {"remote SIM", [] { return gsm_InitSap("Mux9", "/dev/ttyACM1", "/tmp/PhoneService_SapDataServer"); }},
        {"internet", [] { return gsm_InitInet("Mux9"); }},
    };
    // The engine is set up without opening an interface, so it knows no Mux9. The loop uses
    // EXPECT, so DeinitAtEngine also runs after a failed row.
    InitAtEngine();
    for (const auto& m : modules) {
        EXPECT_EQ(m.start(), nullptr) << m.module;
    }
    DeinitAtEngine();
}

}  // namespace
