// kelvane as a process: command line, exit statuses, its sockets and orderly stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "nad/src/test/KelvaneFixture.h"
#include "proxies/DiagnosticInterface.h"
#include "proxies/PbapServerProxy.h"
#include "proxies/VigiluxInterface.h"
#include "testing/DaemonProcess.h"
#include "testing/FakeService.h"
#include "testing/HeldRegistration.h"
#include "testing/LoopThread.h"
#include "util/event/Event.h"

namespace {

using namespace std::chrono_literals;
using tarn::vigilux::VigiluxInterface;

TEST(KelvaneProcess, UnknownArgumentsEndWithOne) {
    for (const char* argument : {"--nadconfig", "--foo", "nadconfig=/dev/ttyUSB0"}) {
        SCOPED_TRACE(argument);
        testkit::DaemonProcess kelvane;
        ASSERT_TRUE(kelvane.start(KELVANE_PATH, {"--debug", argument}));
        EXPECT_EQ(kelvane.waitExit(), 1) << kelvane.output();
        EXPECT_NE(kelvane.output().find("Unknown command line parameter, exiting!"), std::string::npos)
            << kelvane.output();
    }
}

TEST(KelvaneProcess, NoSupervisorEndsWithTwo) {
    // Debug and data-path arguments never reach the option handler.
    testkit::DaemonProcess kelvane;
    ASSERT_TRUE(kelvane.start(KELVANE_PATH,
                              {"--debug", "--debug=itest", "--datapath=/", "--nadconfig=mux:/dev/null"}));
    EXPECT_EQ(kelvane.waitExit(), 2) << kelvane.output();
    EXPECT_NE(kelvane.output().find("could not connect to vigilux service"), std::string::npos)
        << kelvane.output();
    EXPECT_EQ(kelvane.output().find("main() exit"), std::string::npos) << kelvane.output();
}

// SIGTERM while the supervisor holds its answer to the registration is the normal stop, not a
// supervisor out of reach.
TEST(KelvaneProcess, SigtermDuringTheRegistrationIsTheNormalStop) {
    const auto end = testkit::stopDuringRegistration(
        KELVANE_PATH, {"--debug", "--datapath=" + nadtest::dataFolder(), "--nadconfig=mux:/dev/null"});
    ASSERT_TRUE(end.registered) << end.output;
    EXPECT_EQ(end.status, 0) << end.output;
    EXPECT_EQ(end.output.find("could not connect to vigilux service"), std::string::npos) << end.output;
    EXPECT_NE(end.output.find("stop adapter service"), std::string::npos) << end.output;
}

TEST(KelvaneProcess, RegisteredServesItsSocketsAndEndsWithZeroOnSigterm) {
    testkit::LoopThread peers;
    testkit::FakeService<VigiluxInterface> vigilux{peers};
    vigilux.on("registerProgram").reply(int32_t(0));
    vigilux.on("notifyProgramAlive").reply(int32_t(0));
    testkit::DaemonProcess kelvane;
    ASSERT_TRUE(kelvane.start(
        KELVANE_PATH, {"--debug", "--datapath=" + nadtest::dataFolder(), "--nadconfig=mux:/dev/null"}));
    ASSERT_TRUE(vigilux.waitFor("notifyProgramAlive", 1, 20s)) << kelvane.output();

    // Before activation the phonebook server answers; its phonebook is not ready.
    tarn::armi::IoService io;
    PbapServerProxy pbap(io, "Pbap", PbapServerInterface::nadServiceSocketPath);
    ASSERT_TRUE(pbap.open());
    bool answered = false;
    pbap.isPhonebookReady([&](bool ready, const tarn::armi::ErrorCode& ec) {
        EXPECT_FALSE(ec);
        EXPECT_FALSE(ready);
        answered = true;
    });
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return answered; }, 10s));

    EXPECT_EQ(kelvane.stop(SIGTERM), 0) << kelvane.output();
    EXPECT_NE(kelvane.output().find("signal 15 - exit nad service now"), std::string::npos)
        << kelvane.output();
    EXPECT_NE(kelvane.output().find("stop adapter service"), std::string::npos) << kelvane.output();
    EXPECT_NE(kelvane.output().find("main() exit"), std::string::npos) << kelvane.output();
}

// Registered under a fake supervisor; the activation needs the two peer services.
TEST(KelvaneProcess, MissingPeerEndsActivationThroughTheExceptionHandlerWithZero) {
    testkit::LoopThread peers;
    testkit::FakeService<VigiluxInterface> vigilux{peers};
    vigilux.on("registerProgram").reply(int32_t(0));
    vigilux.on("notifyProgramAlive").reply(int32_t(0));
    testkit::FakeService<DiagnosticInterface> diagnostic{peers};
    testkit::DaemonProcess kelvane;
    ASSERT_TRUE(kelvane.start(
        KELVANE_PATH, {"--debug", "--datapath=" + nadtest::dataFolder(), "--nadconfig=mux:/dev/null"}));
    // Registered: the first alive notice follows the registration reply.
    ASSERT_TRUE(vigilux.waitFor("notifyProgramAlive", 1, 20s)) << kelvane.output();
    vigilux.broadcast(VigiluxInterface::AllProgramsRegistered);
    EXPECT_EQ(kelvane.waitExit(), 0) << kelvane.output();
    EXPECT_EQ(kelvane.output().find("failed to connect to diagnostic service"), std::string::npos)
        << kelvane.output();
    EXPECT_NE(kelvane.output().find("failed to connect to network config service"), std::string::npos)
        << kelvane.output();
    EXPECT_NE(kelvane.output().find("Exception in main(): failed to connect to netcfg service"),
              std::string::npos)
        << kelvane.output();
    EXPECT_NE(kelvane.output().find("main() exit"), std::string::npos) << kelvane.output();
}

// Activated on the simulated module: a lost diagnostic peer costs the reports, not kelvane; it
// goes on and stops in order with 0.
using KelvaneProcessActivated = nadtest::KelvaneModem;

TEST_F(KelvaneProcessActivated, ALostDiagnosticPeerCostsTheReportsNotTheProgram) {
    ASSERT_TRUE(waitRegistered()) << kelvane.output();
    // The phonebook and message servers' slots are in use.
    ASSERT_TRUE(kelvane.waitForOutput("onCalllistReady() : 1", 120s)) << kelvane.output();
    ASSERT_TRUE(kelvane.waitForOutput("onMasReady() : 1", 120s)) << kelvane.output();
    diagnostic.stop();
    ASSERT_EQ(control("sim remove"), "OK");  // reported as the SIM's absence
    ASSERT_TRUE(kelvane.waitForOutput("not reported to the diagnostic service", 60s)) << kelvane.output();
    EXPECT_TRUE(kelvane.running()) << kelvane.output();
    EXPECT_EQ(kelvane.output().find("Exception in main()"), std::string::npos) << kelvane.output();
    EXPECT_EQ(kelvane.stop(SIGTERM), 0) << kelvane.output();
    EXPECT_NE(kelvane.output().find("main() exit"), std::string::npos) << kelvane.output();
}

// Stopped right after the activation, while the library still starts the module (its
// power-on wait alone lasts 5 s): the start-up ends at once, and so does kelvane, with 0.
TEST_F(KelvaneProcessActivated, StopDuringTheModuleStartUpEndsAtOnceWithZero) {
    auto before = nadtest::Clock::now();
    EXPECT_EQ(kelvane.stop(SIGTERM, 8s), 0) << kelvane.output();
    EXPECT_LT(nadtest::Clock::now() - before, 3s) << kelvane.output();
    EXPECT_NE(kelvane.output().find("main() exit"), std::string::npos) << kelvane.output();
}

// Standalone on the simulated module: activation at once without peers, the library on the
// multiplexer, and an orderly stop that closes the library.
TEST(KelvaneProcess, StandaloneActivatesOnTheSimulatedModuleAndStopsWithZero) {
    testkit::DaemonProcess modem;
    ASSERT_TRUE(modem.start(MODEMSIM_PATH,
                            {"--link", "/dev/ttyACM5", "--sim", "ready", "--control", "/tmp/modemsim.ctl"}));
    ASSERT_TRUE(modem.waitForOutput("ready")) << modem.output();
    testkit::DaemonProcess kelvane;
    ASSERT_TRUE(kelvane.start(KELVANE_PATH, {"--debug", "--datapath=" + nadtest::dataFolder(),
                                             "--nadconfig=mux:/dev/ttyACM5,standalone"}));
    ASSERT_TRUE(kelvane.waitForOutput("enter io_service loop")) << kelvane.output();
    EXPECT_NE(kelvane.output().find("modules activated"), std::string::npos) << kelvane.output();
    EXPECT_EQ(kelvane.stop(SIGTERM), 0) << kelvane.output();
    EXPECT_NE(kelvane.output().find("main() exit"), std::string::npos) << kelvane.output();
    EXPECT_EQ(modem.stop(SIGTERM), 0) << modem.output();
}

}  // namespace
