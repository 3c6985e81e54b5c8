// A close of the library while it starts the module on the multiplexer: the start-up ends at
// once, the thread closes what it opened, and a later start works.
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>

#include "nad/gsmlib/gsm/gsm_base.h"
#include "nad/gsmlib/gsm/gsm_controll.h"
#include "simulator/modem/ModemSim.h"
#include "testing/WaitUntil.h"
#include "util/tarn_time.h"

using namespace std::chrono_literals;
using testkit::waitUntil;

namespace {

class StartUpStop : public ::testing::Test {
protected:
    void SetUp() override {
        // The start-up's sleeps last as long as on the unit, unless the test moves the clock on.
        tarn_time_set_scale(1);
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

TEST_F(StartUpStop, FailedStartUpEndsTheThreadAndALaterStartWorks) {
    tarn_time_set_scale(0.02);
    modem.setFault("AT+CMUX", {modemsim::Fault::Kind::Error, 0, -1});
    start();
    ASSERT_TRUE(waitUntil([] { return gsm_GetLibState() == 0; }, 20s));
    EXPECT_EQ(gsm_Close(0), 0);
    expectRestart();
}

}  // namespace
