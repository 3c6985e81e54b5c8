// The library's start on the multiplexer: a close while it starts the module ends the start-up at
// once and the thread closes what it opened; a start or restart that cannot open every channel is
// tried again; a channel the module closes restarts the library.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "nad/gsmlib/gsm/gsm_base.h"
#include "nad/gsmlib/gsm/gsm_controll.h"
#include "nad/gsmlib/module/gsm_module.h"
#include "simulator/modem/ModemSim.h"
#include "testing/WaitUntil.h"
#include "util/tarn_time.h"

using namespace std::chrono_literals;
using testkit::waitUntil;

namespace {

// The module's answers (a UA within 600 ms scaled) come in time on a loaded machine.
constexpr double kRunScale = 0.25;

std::mutex g_generalMutex;
std::vector<int> g_general;
void onGeneral(void* data) {
    std::lock_guard<std::mutex> lock(g_generalMutex);
    g_general.push_back(*static_cast<int32_t*>(data));
}
// How often the library reported its error state (a restart, or a start tried again).
int errorsReported() {
    std::lock_guard<std::mutex> lock(g_generalMutex);
    return static_cast<int>(std::count(g_general.begin(), g_general.end(), 4));
}

std::mutex g_atMutex;
std::vector<std::string> g_atAnswers;
void onAtCmd(int, const char* text, int) {
    std::lock_guard<std::mutex> lock(g_atMutex);
    g_atAnswers.emplace_back(text);
}
// An AT request through the library on Mux1 is answered with the module's text.
bool answeredOnMux1() {
    {
        std::lock_guard<std::mutex> lock(g_atMutex);
        g_atAnswers.clear();
    }
    if (gsm_SendATCmd("AT+CGMI", onAtCmd) != 0) {
        return false;
    }
    bool answered = waitUntil(
        [] {
            std::lock_guard<std::mutex> lock(g_atMutex);
            return !g_atAnswers.empty();
        },
        20s);
    std::lock_guard<std::mutex> lock(g_atMutex);
    return answered && g_atAnswers.front() == "u-blox";
}

class StartUpStop : public ::testing::Test {
protected:
    void SetUp() override {
        // The start-up's sleeps last as long as on the unit, unless the test moves the clock on.
        tarn_time_set_scale(1);
        {
            std::lock_guard<std::mutex> lock(g_generalMutex);
            g_general.clear();
        }
        gsm_RegisterCallBack(CB_GENERALSTATE, onGeneral, 0);
        ASSERT_TRUE(modem.start());
        std::memset(&params, 0, sizeof(params));
        std::snprintf(params.muxport, sizeof(params.muxport), "%s", modem.linkPath().c_str());
        params.features = GSM_FEAT_BASE;
    }
    void TearDown() override {
        // Without a stop the start-up runs on to the running library.
        tarn_time_set_scale(0.05);
        waitUntil([] { return gsm_GetLibState() != 1; }, 60s);
        if (gsm_GetLibState() == 2) {
            gsm_Close(1);
        }
        if (started) {
            EXPECT_TRUE(waitUntil([] { return gsm_GetLibState() == 0; }, 20s));
            pthread_join(Gsm_thread_handle, nullptr);
        }
        modem.stop();
    }
    void start() {
        ASSERT_EQ(gsm_Init(&params), 0);
        started = true;
    }
    // Moves the seam's clock on while the start-up sleeps, until reached holds.
    static bool driveUntil(const std::function<bool()>& reached) {
        return waitUntil(
            [&] {
                if (reached()) {
                    return true;
                }
                if (tarn_time_waiters() > 0) {
                    tarn_time_advance_ms(100);
                }
                return false;
            },
            30s);
    }
    // The library has ended and starts again up to the configured module.
    void expectRestart() {
        pthread_join(Gsm_thread_handle, nullptr);
        started = false;
        tarn_time_set_scale(0.05);
        modem.clearFaults();
        ASSERT_EQ(gsm_Init(&params), 0);
        started = true;
        EXPECT_TRUE(waitUntil([] { return gsm_IsModemPreconfigured() != 0; }, 20s));
    }
    modemsim::ModemSim modem{"/dev/ttyACM0"};
    gsm_params_t params{};
    bool started = false;
};

TEST_F(StartUpStop, CloseEndsTheStartUpAtOnceInEachStep) {
    const struct {
        const char* step;
        bool probeUnanswered;
        std::function<bool(modemsim::ModemSim&)> reached;
    } cases[] = {
        {"power-on wait", false, [](modemsim::ModemSim&) { return tarn_time_waiters() > 0; }},
        {"AT probe", true, [](modemsim::ModemSim& m) { return m.waitForCommand("AT", 0ms); }},
        {"multiplexer", false, [](modemsim::ModemSim& m) { return m.mux().isOpen(0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        tarn_time_set_scale(1);
        modem.clearTranscript();
        if (c.probeUnanswered) {
            modem.setFault("AT", {modemsim::Fault::Kind::NoAnswer, 0, -1});
        }
        start();
        ASSERT_TRUE(driveUntil([&] { return c.reached(modem); }));
        auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(gsm_Close(0), 0);
        // Well within a second on an idle machine: what the thread opened is closed.
        EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
        ASSERT_EQ(gsm_GetLibState(), 0);
        // The module has left frame mode (the simulator takes the close-down a moment later).
        EXPECT_TRUE(waitUntil([&] { return !modem.mux().active(); }, 2s));
        expectRestart();
        gsm_Close(1);
        ASSERT_TRUE(waitUntil([] { return gsm_GetLibState() == 0; }, 20s));
        pthread_join(Gsm_thread_handle, nullptr);
        started = false;
    }
}

// A start that cannot open every channel fails as a whole and is tried again after the restart's
// pause, until the module takes it; so is a start whose module refuses frame mode for a while. A
// control channel that does not open leaves the module out of frame mode again for the next try.
TEST_F(StartUpStop, AFailedStartIsTriedAgainUntilTheModuleTakesIt) {
    const struct {
        const char* step;
        const char* answer;
        int errors;  // starts that failed as a whole
    } cases[] = {{"SABM 3", "dm", 1}, {"SABM 0", "silent", 0}};
    tarn_time_set_scale(kRunScale);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        {
            std::lock_guard<std::mutex> lock(g_generalMutex);
            g_general.clear();
        }
        // For the first attempt only: the refusal holds until the start gives the module up.
        ASSERT_TRUE(modem.faultStep(c.step, 1, c.answer));
        start();
        ASSERT_TRUE(waitUntil([] { return gsm_IsModemPreconfigured() != 0; }, 30s));
        EXPECT_EQ(errorsReported(), c.errors);
        EXPECT_TRUE(answeredOnMux1());
        gsm_Close(1);
        ASSERT_TRUE(waitUntil([] { return gsm_GetLibState() == 0; }, 20s));
        pthread_join(Gsm_thread_handle, nullptr);
        started = false;
    }

    // Refused until the test sees the library trying again (its failing starts at a twentieth).
    tarn_time_set_scale(0.05);
    int errors = errorsReported();
    modem.setFault("AT+CMUX", {modemsim::Fault::Kind::Error, 0, -1});
    start();
    ASSERT_TRUE(waitUntil([&] { return errorsReported() >= errors + 2; }, 30s));
    EXPECT_EQ(gsm_GetLibState(), 2);
    tarn_time_set_scale(kRunScale);
    modem.clearFaults();
    EXPECT_TRUE(waitUntil([] { return gsm_IsModemPreconfigured() != 0; }, 30s));
}

// The network module runs on Mux3: a restart whose Mux3 the module refuses starts no module without
// its channel; it is tried again and the library comes back.
TEST_F(StartUpStop, ARestartThatCannotOpenEveryChannelIsTriedAgain) {
    tarn_time_set_scale(kRunScale);
    params.features = GSM_FEAT_BASE | GSM_FEAT_NET;
    start();
    ASSERT_TRUE(waitUntil([] { return gsm_IsModemPreconfigured() != 0; }, 30s));
    ASSERT_TRUE(modem.faultStep("SABM 3", 1, "dm"));
    // The module reports its settings reset: the library restarts at its next check.
    modem.setAnswer("AT+CMEE?", {"+CMEE: 0"});
    ASSERT_TRUE(waitUntil([] { return errorsReported() >= 1; }, 30s));
    modem.setAnswer("AT+CMEE?", {"+CMEE: 1"});
    ASSERT_TRUE(waitUntil([] { return errorsReported() >= 2; }, 30s));
    EXPECT_TRUE(waitUntil([] { return gsm_IsModemPreconfigured() != 0; }, 30s));
    EXPECT_EQ(errorsReported(), 2);
    EXPECT_TRUE(answeredOnMux1());
}

// A close while a failed start is tried again ends the thread at once, as it does the first start.
TEST_F(StartUpStop, CloseEndsAStartThatIsTriedAgain) {
    ASSERT_TRUE(modem.faultStep("SABM 3", 1, "dm"));
    start();
    ASSERT_TRUE(driveUntil([] { return errorsReported() == 1; }));
    // The probe of the second start.
    auto probes = [&] {
        auto t = modem.transcript();
        return static_cast<int>(std::count(t.begin(), t.end(), "AT"));
    };
    int before = probes();
    ASSERT_TRUE(driveUntil([&] { return probes() > before; }));
    auto closing = std::chrono::steady_clock::now();
    EXPECT_EQ(gsm_Close(0), 0);
    EXPECT_TRUE(waitUntil([] { return gsm_GetLibState() == 0; }, 3s));
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 5s);
    EXPECT_TRUE(waitUntil([&] { return !modem.mux().active(); }, 2s));
}

// Only the module closing a channel takes it away: the library then restarts and its requests are
// answered again; an unasked UA changes nothing.
TEST_F(StartUpStop, AChannelClosedByTheModuleRestartsTheLibrary) {
    const struct {
        const char* frame;
        bool restarts;
    } cases[] = {{"unasked UA", false}, {"DISC", true}};
    tarn_time_set_scale(kRunScale);
    start();
    ASSERT_TRUE(waitUntil([] { return gsm_IsModemPreconfigured() != 0; }, 30s));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        int errors = errorsReported();
        if (c.restarts) {
            modem.mux().disconnect(1);
            ASSERT_TRUE(waitUntil([&] { return errorsReported() > errors; }, 20s));
            ASSERT_TRUE(waitUntil([] { return gsm_IsModemPreconfigured() != 0; }, 30s));
        } else {
            modem.mux().sendUnaskedUa(1);
        }
        EXPECT_TRUE(answeredOnMux1());
        EXPECT_EQ(errorsReported(), errors + (c.restarts ? 1 : 0));
    }
}

}  // namespace
