// dovrel as a process: command line, supervisor, activation under fake neighbours, stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "proxies/ConfigurationInterface.h"
#include "proxies/DiagnosticInterface.h"
#include "proxies/HfAudioGatewayProxy.h"
#include "proxies/PhoneAdapterProxy.h"
#include "proxies/VigiluxInterface.h"
#include "testing/DaemonProcess.h"
#include "testing/FakeService.h"

namespace {

using namespace std::chrono_literals;
using tarn::vigilux::VigiluxInterface;

TEST(DovrelProcess, CommandLineExitStatuses) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // Options count only at the start of an argument and with their "="; valid ones reach
    // the supervisor, which is missing here.
    const Case cases[] = {
        {{"--btconfig"}, 1},
        {{"x--btconfig=uart"}, 1},
        {{"--btdblocation=/tmp/", "--verbose"}, 1},
        {{"--btconfig=uart", "--btdblocation=/tmp/"}, 3},
        {{}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
        testkit::DaemonProcess dovrel;
        std::vector<std::string> args{"--debug"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(dovrel.start(DOVREL_PATH, args, {{"TARN_TIME_SCALE", "0.01"}}));
        EXPECT_EQ(dovrel.waitExit(), c.status) << dovrel.output();
        if (c.status == 1) {
            EXPECT_NE(dovrel.output().find("Unknown command line parameter, exiting!"), std::string::npos);
        }
    }
}

class DovrelActivation : public ::testing::Test {
protected:
    void SetUp() override {
        vigilux.on("registerProgram").reply(int32_t(0));
        vigilux.on("notifyProgramAlive").reply(int32_t(0));
    }
    void start() {
        // Real time: the adapter's waits for the kit are not shortened.
        ASSERT_TRUE(dovrel.start(DOVREL_PATH, {"--debug", "--btdblocation=/data/"}));
        ASSERT_TRUE(vigilux.waitFor("registerProgram", 1, 20s)) << dovrel.output();
        // The sockets are probed by connecting, and event 3 is sent, only once the registration
        // is over: the notifier's registration wait gives up after a few handlers of any kind.
        ASSERT_TRUE(dovrel.waitForOutput("enter io_service loop")) << dovrel.output();
        for (const char* path :
             {"/tmp/PhoneService_PhoneAdapter", "/tmp/PhoneService_HfAudioGateway",
              "/tmp/PhoneService_PhoneAudio", "/tmp/PhoneService_PbapServer", "/tmp/PhoneService_MapServer",
              "/tmp/PhoneService_SapServer", "/tmp/PhoneService_SapDataServer"}) {
            ASSERT_TRUE(dovrel.waitForSocket(path)) << path;
        }
    }

    testkit::LoopThread peers;
    testkit::FakeService<VigiluxInterface> vigilux{peers};
    testkit::FakeService<ConfigurationInterface> config{peers};
    testkit::FakeService<DiagnosticInterface> diagnostic{peers};
    tarn::armi::IoService io;
    testkit::DaemonProcess dovrel;
};

TEST_F(DovrelActivation, ActivatesOnceAnswersCallsAndEndsWithZero) {
    config.on("getString").reply(std::make_pair(true, std::string("Car Phone")));
    ASSERT_NO_FATAL_FAILURE(start());
    vigilux.broadcast(VigiluxInterface::AllProgramsRegistered);
    ASSERT_TRUE(dovrel.waitForOutput("modules activated")) << dovrel.output();
    vigilux.broadcast(VigiluxInterface::AllProgramsRegistered);
    ASSERT_TRUE(dovrel.waitForOutput("already activated")) << dovrel.output();
    EXPECT_EQ(config.count("getString"), 1u);
    auto [category, key] = config.calls("getString")[0].args<ConfigurationInterface::Category, std::string>();
    EXPECT_EQ(category, ConfigurationInterface::BluetoothConfig);
    EXPECT_EQ(key, "btph.name");
    EXPECT_NE(dovrel.output().find("btph.name[Car Phone]"), std::string::npos);

    // Interfaces built later answer with an error; the hands-free gateway answers that no phone
    // is linked; the process stays up.
    PhoneAdapterProxy adapter(io, "PhoneAdapter");
    HfAudioGatewayProxy hf(io, "HfAudioGateway", HfAudioGatewayInterface::phoneServiceSocketPath);
    ASSERT_TRUE(adapter.open());
    ASSERT_TRUE(hf.open());
    int answers = 0;
    adapter.getLocalDeviceAddress([&](const bt::BtAddress&, const tarn::armi::ErrorCode& ec) {
        EXPECT_TRUE(ec);
        ++answers;
    });
    hf.dialNumber("+4930123",
                  [&](const HfAudioGatewayInterface::CmeResult& result, const tarn::armi::ErrorCode& ec) {
                      EXPECT_FALSE(ec);
                      EXPECT_EQ(result.first, util::Status::noConnection);
                      ++answers;
                  });
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return answers == 2; }, 10s));

    EXPECT_EQ(dovrel.stop(SIGTERM), 0) << dovrel.output();
    EXPECT_NE(dovrel.output().find("stop adapter service"), std::string::npos);
}

TEST_F(DovrelActivation, ConfigurationErrorLeavesItRunningUnactivated) {
    config.on("getString").replyError(103);
    ASSERT_NO_FATAL_FAILURE(start());
    vigilux.broadcast(VigiluxInterface::AllProgramsRegistered);
    ASSERT_TRUE(dovrel.waitForOutput("armi i/o error")) << dovrel.output();
    EXPECT_EQ(dovrel.stop(SIGTERM), 1) << dovrel.output();
    EXPECT_EQ(dovrel.output().find("modules activated"), std::string::npos);
}

}  // namespace
