// kelvane as a process on the simulated module (multiplexer on a pty) under a fake supervisor,
// with fake diagnostic and network-configuration peers, for tests with real client stubs.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nad/gsmlib/gsm/gsm_controll.h"
#include "proxies/DiagnosticInterface.h"
#include "proxies/NetConfInterface.h"
#include "proxies/VigiluxInterface.h"
#include "simulator/modem/ModemSim.h"
#include "testing/DaemonProcess.h"
#include "testing/FakeService.h"
#include "testing/LoopThread.h"
#include "testing/TestRoot.h"
#include "testing/WaitUntil.h"
#include "util/SysPath.h"
#include "util/event/Event.h"

namespace nadtest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tarn::vigilux::VigiluxInterface;

// A data folder of kelvane's own below the test's root ("--datapath=" + dataFolder()).
inline std::string dataFolder() {
    std::string data = testkit::root() + "/kelvane" + std::to_string(getpid());
    mkdir(data.c_str(), 0700);
    return data;
}

// Closes the modem library that runs in the test process (a close is taken once it runs) and waits
// for its thread.
inline void closeLibrary() {
    EXPECT_TRUE(testkit::waitUntil([] { return gsm_GetLibState() == 2; }, std::chrono::seconds(20)));
    gsm_Close(1);
    pthread_join(Gsm_thread_handle, nullptr);
}

// Starts the simulated module in the test process with a ready SIM that asks for no PIN, and names
// its line in the library's parameters: the multiplexer's port, or the plain AT port.
inline bool startReadyModem(modemsim::ModemSim& modem, gsm_params_t& params, bool mux = false) {
    {
        std::lock_guard<std::mutex> lock(modem.mutex());
        modem.sim().state = modemsim::SimCard::State::Ready;
        modem.sim().scLock = false;
    }
    if (!modem.start()) {
        return false;
    }
    std::snprintf(mux ? params.muxport : params.if1, sizeof(params.if1), "%s", modem.linkPath().c_str());
    return true;
}

// Events of one client, in arrival order.
template <class Proxy>
class Recorder : public Proxy::ServiceListener {
public:
    void onServiceEvent(const util::Event& event) override { events.push_back(event.clone()); }
    std::vector<std::shared_ptr<util::Event>> events;
};

class KelvaneModem : public ::testing::Test {
protected:
    void SetUp() override {
        vigilux.on("registerProgram").reply(int32_t(0));
        vigilux.on("notifyProgramAlive").reply(int32_t(0));
        netConf.on("setUp").reply(int32_t(0));
        netConf.on("shutDown").replyDone();
        ASSERT_NO_FATAL_FAILURE(startModem());
        ASSERT_NO_FATAL_FAILURE(startKelvane());
    }

    // The simulated module, ready (again).
    void startModem() {
        testkit::prepare("/dev/tarn/modem/sim-detect");
        std::vector<std::string> args = {"--link",       "/dev/ttyACM5",
                                         "--sim",        simMode,
                                         "--control",    "/tmp/modemsim.ctl",
                                         "--sim-detect", "/dev/tarn/modem/sim-detect",
                                         "--trace",      "on"};
        args.insert(args.end(), extraModemArgs.begin(), extraModemArgs.end());
        ASSERT_TRUE(modem.start(MODEMSIM_PATH, args));
        ASSERT_TRUE(modem.waitForOutput("ready")) << modem.output();
    }

    // kelvane (again), registered with the fake supervisor and activated.
    void startKelvane() {
        started = Clock::now();
        size_t alive = vigilux.count("notifyProgramAlive");
        ASSERT_TRUE(kelvane.start(KELVANE_PATH,
                                  {"--debug", "--datapath=" + dataFolder(), "--nadconfig=mux:/dev/ttyACM5"},
                                  {{"TARN_TIME_SCALE", kelvaneTimeScale}}));
        ASSERT_TRUE(vigilux.waitFor("notifyProgramAlive", alive + 1, 20s)) << kelvane.output();
        vigilux.broadcast(VigiluxInterface::AllProgramsRegistered);
        ASSERT_TRUE(kelvane.waitForOutput("modules activated")) << kelvane.output();
    }

    void TearDown() override {
        if (kelvane.running()) {
            EXPECT_EQ(kelvane.stop(SIGTERM), 0) << kelvane.output();
        }
        if (modem.running()) {
            modem.stop(SIGTERM);
        }
    }

    // Registered at home, as kelvane reports it to the diagnostic service.
    bool waitRegistered() {
        return testkit::waitUntil(
            [&] {
                for (const auto& call : diagnostic.calls("updateCellularNetworkStatus")) {
                    auto status = call.arg<util::ParcelCollection>();
                    if (status.contains("serviceStatus") && status.get<uint8_t>("serviceStatus") == 2) {
                        return true;
                    }
                }
                return false;
            },
            60s);
    }

    // Calls a method with a completion of one value and runs the loop until it is answered.
    template <class R, class F>
    R ask(F start, std::chrono::milliseconds patience = 60s) {
        std::optional<R> result;
        start([&result](const R& r, const tarn::armi::ErrorCode& ec) {
            EXPECT_FALSE(ec) << ec.message();
            result = r;
        });
        EXPECT_TRUE(testkit::runUntil(
            io, [&] { return result.has_value(); }, patience))
            << kelvane.output();
        return result.value_or(R{});
    }

    std::string control(const std::string& line) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", util::sysPath("/tmp/modemsim.ctl").c_str());
        std::string answer;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
            std::string text = line + "\n";
            if (write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
                pollfd p{fd, POLLIN, 0};
                char c = 0;
                while (answer.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0 &&
                       read(fd, &c, 1) == 1) {
                    answer += c;
                }
            }
        }
        close(fd);
        return answer.substr(0, answer.find('\n'));
    }

    // The SIM the module starts with: ready, pin, puk or absent.
    std::string simMode = "ready";
    // The module's start-up waits, the pause between commands and the command time-outs run at
    // this scale: a quarter keeps a start under two seconds and a time-out far above the stand-in's
    // answer time.
    std::string kelvaneTimeScale = "0.25";
    std::vector<std::string> extraModemArgs;
    testkit::LoopThread peers;
    testkit::FakeService<VigiluxInterface> vigilux{peers};
    testkit::FakeService<DiagnosticInterface> diagnostic{peers};
    testkit::FakeService<NetConfInterface> netConf{peers};
    testkit::DaemonProcess modem;
    testkit::DaemonProcess kelvane;
    Clock::time_point started;
    tarn::armi::IoService io;
};

}  // namespace nadtest
