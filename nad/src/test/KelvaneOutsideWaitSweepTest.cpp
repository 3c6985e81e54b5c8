// kelvane's sweep over its calls that can wait on something outside the process
// (testing/OutsideWaits.h): for each, the other end stops taking or giving (a FIFO in a module
// line's place, a modem port that takes and answers nothing), and the loop (this test's thread, with
// the modem adapter service and the modem library in the process) still answers within a second.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "debug/OSW_debugTest.h"
#include "nad/gsmlib/gsm/gsm_base.h"
#include "nad/gsmlib/gsm/gsm_controll.h"
#include "nad/src/NadAdapterService.h"
#include "nad/src/SimCardMonitor.h"
#include "nad/src/test/KelvaneFixture.h"
#include "proxies/NadAdapterProxy.h"
#include "simulator/modem/ModemSim.h"
#include "simulator/modem/NetworkModel.h"
#include "tarn/armi/AsioLocalSocketAcceptor.h"
#include "testing/FifoAt.h"
#include "testing/OutsideWaitSweep.h"
#include "util/tarn_time.h"

namespace kelvanesweep {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The loop answers within it.
constexpr auto kAnswer = 1000ms;

std::chrono::milliseconds since(Clock::time_point begin) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
}

// A FIFO at the system path, nobody at its other end; one that waits in an open of it is let go past
// the bound, so that the test fails instead of hanging.
std::unique_ptr<testkit::FifoAt> stalledFifo(const std::string& systemPath) {
    auto fifo = std::make_unique<testkit::FifoAt>(systemPath);
    EXPECT_TRUE(fifo->ok()) << systemPath;
    fifo->releaseAfter(3000ms);
    return fifo;
}

// Processor time of this process.
std::chrono::milliseconds processorTime() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) { return std::chrono::milliseconds(t.tv_sec * 1000 + t.tv_usec / 1000); };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

class KelvaneOutsideWaitSweep : public ::testing::Test {
protected:
    void SetUp() override {
        // The module's start-up pulses and pauses, and the command time-outs, at a quarter: far above the
        // stand-in's answer time.
        tarn_time_set_scale(0.25);
        ASSERT_EQ(chdir(nadtest::dataFolder().c_str()), 0);
        ASSERT_TRUE(service.initialize(true));
        ASSERT_TRUE(service.start());
        ASSERT_TRUE(client.open());
    }

    void TearDown() override {
        closeLibrary();
        tarn_time_set_scale(0);
    }

    // The modem library on a simulated module of its own, through the multiplexer or on a plain port.
    void startLibrary(bool mux) {
        modem = std::make_unique<modemsim::ModemSim>("/dev/ttyACM0");
        modem->addModel(std::make_shared<modemsim::NetworkModel>());
        params = gsm_params_t{};
        ASSERT_TRUE(nadtest::startReadyModem(*modem, params, mux));
        params.features = GSM_FEAT_BASE | GSM_FEAT_NET;
        ASSERT_EQ(gsm_Init(&params), 0);
        running = true;
    }

    void closeLibrary() {
        if (running) {
            nadtest::closeLibrary();
            running = false;
        }
        if (modem) {
            modem->stop();
            modem.reset();
        }
    }

    // The library has come up: it went past the module's lines and its start-up.
    void expectLibraryUp() {
        EXPECT_TRUE(testkit::runUntil(
            io, [] { return gsm_GetLibState() == 2 && gsm_IsModemPreconfigured() != 0; }, 20s));
    }

    // Two requests of the adapter service, one taking the library lock and one reading the SIM-detect
    // line itself, are answered within the bound; asked again and again for a while.
    void expectLoopAnswers(std::chrono::milliseconds during = 100ms) {
        const auto end = Clock::now() + during;
        do {
            auto answered = std::make_shared<int>(0);
            const auto asked = Clock::now();
            client.isDataConnectionPermitted([answered](bool, const tarn::armi::ErrorCode&) { ++*answered; });
            client.getLocalSimPresence(
                [answered](nad::SimPresence, const tarn::armi::ErrorCode&) { ++*answered; });
            testkit::runUntil(
                io, [&] { return *answered == 2; }, kAnswer);
            EXPECT_LT(since(asked), kAnswer);
            ASSERT_EQ(*answered, 2) << "the loop did not answer";
        } while (Clock::now() < end);
    }

public:
    // The module's port takes none of the library's writes and the module answers nothing.
    void modemPortTakesNothing() {
        ASSERT_NO_FATAL_FAILURE(startLibrary(false));
        expectLibraryUp();
        modem->refuseWrites(true);
        modem->setFault("", {modemsim::Fault::Kind::NoAnswer, 0, -1});
        expectLoopAnswers(1000ms);
        modem->refuseWrites(false);
        modem->clearFaults();
    }

    // A FIFO in a module line's place while the library starts (on the multiplexer, whose start
    // pulses the reset line): the line fails at once, logged, and the library comes up.
    void lineFifo(const std::string& line, const std::string& failure, bool mux = false) {
        oswtest::LogCapture log;
        const auto fifo = stalledFifo(line);
        ASSERT_NO_FATAL_FAILURE(startLibrary(mux));
        expectLoopAnswers(500ms);
        EXPECT_TRUE(log.waitFor(line + ": " + failure + " failed")) << line;
        expectLibraryUp();
        closeLibrary();
    }
    void simDetectFifo() { lineFifo("/dev/tarn/modem/sim-detect", "read"); }
    void simPresentFifo() { lineFifo("/dev/tarn/modem/sim-present", "open"); }
    void productIdFifo() { lineFifo("/sys/bus/usb/devices/1-1/idProduct", "read"); }
    void powerLineFifo() { lineFifo("/dev/tarn/modem/pwron", "open"); }
    void resetLineFifo() { lineFifo("/dev/tarn/modem/reset", "open", true); }

    // A FIFO in the SIM-detect line's place, which writers open and close, while the SIM-presence
    // monitor watches it: the loop's one-shot read answers "unknown", and the monitor does not spin.
    void simMonitorFifo() {
        const auto fifo = stalledFifo("/dev/tarn/modem/sim-detect");
        SimCardMonitor monitor(io);
        monitor.start();
        // Once the monitor had its chance to open the line, a writer comes and goes.
        testkit::runUntil(
            io, [] { return false; }, 200ms);
        const int writer = ::open(fifo->path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) {
            ::close(writer);
        }
        std::optional<nad::SimPresence> presence;
        client.getLocalSimPresence([&](nad::SimPresence p, const tarn::armi::ErrorCode&) { presence = p; });
        const auto asked = Clock::now();
        testkit::runUntil(
            io, [&] { return presence.has_value(); }, kAnswer);
        EXPECT_LT(since(asked), kAnswer);
        EXPECT_EQ(presence, nad::SimPresence::unknown);
        const auto before = processorTime();
        testkit::runUntil(
            io, [] { return false; }, 1000ms);
        EXPECT_LT((processorTime() - before).count(), 100) << "ms of processor time: the monitor spins";
        monitor.stop();
    }

protected:
    tarn::armi::IoService io;
    std::unique_ptr<modemsim::ModemSim> modem;
    gsm_params_t params{};
    bool running = false;
    tarn::armi::AsioLocalSocketAcceptor acceptor{io, NadAdapterInterface::socketPath};
    DiagnosticProxy diagnostic{io, "Diagnostic"};
    NetConfProxy netConf{io, "NetConf"};
    NadAdapterService service{acceptor, diagnostic, netConf, io};
    NadAdapterProxy client{io, "NadAdapter"};
};

TEST_F(KelvaneOutsideWaitSweep, EveryWaitOfKelvaneLeavesTheLoopAnswering) {
    auto run = [this](void (KelvaneOutsideWaitSweep::*stall)()) {
        return [this, stall] {
            (this->*stall)();
            closeLibrary();
        };
    };
    testkit::sweepOutsideWaits(
        "kelvane", {
                       {"modem port takes nothing", run(&KelvaneOutsideWaitSweep::modemPortTakesNothing)},
                       {"SIM-detect line FIFO", run(&KelvaneOutsideWaitSweep::simDetectFifo)},
                       {"SIM-present line FIFO", run(&KelvaneOutsideWaitSweep::simPresentFifo)},
                       {"product id FIFO", run(&KelvaneOutsideWaitSweep::productIdFifo)},
                       {"power line FIFO", run(&KelvaneOutsideWaitSweep::powerLineFifo)},
                       {"reset line FIFO", run(&KelvaneOutsideWaitSweep::resetLineFifo)},
                       {"SIM monitor line FIFO", run(&KelvaneOutsideWaitSweep::simMonitorFifo)},
                   });
}

}  // namespace
}  // namespace kelvanesweep
