// marlend as a process: command line, exit statuses, activation under fake neighbours,
// orderly stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "proxies/ConfigurationInterface.h"
#include "proxies/DiagnosticInterface.h"
#include "proxies/HuAdapterProxy.h"
#include "proxies/NadAdapterInterface.h"
#include "proxies/PhoneAdapterInterface.h"
#include "proxies/PhoneAudioInterface.h"
#include "proxies/SapServerInterface.h"
#include "proxies/VigiluxInterface.h"
#include "testing/DaemonProcess.h"
#include "testing/FakeService.h"
#include "testing/LoopThread.h"
#include "testing/WaitUntil.h"
#include "util/event/Event.h"
#include "util/event/ParcelCollection.h"

namespace {

using namespace std::chrono_literals;
using tarn::vigilux::VigiluxInterface;

TEST(MarlendProcess, UnknownOptionEndsWithOne) {
    testkit::DaemonProcess marlend;
    ASSERT_TRUE(marlend.start(MARLEND_PATH, {"--debug", "--btdblocation=db/", "--bogus"}));
    EXPECT_EQ(marlend.waitExit(), 1) << marlend.output();
    EXPECT_NE(marlend.output().find("Unknown command line parameter, exiting!"), std::string::npos)
        << marlend.output();
}

TEST(MarlendProcess, NoSupervisorEndsWithThree) {
    testkit::DaemonProcess marlend;
    ASSERT_TRUE(marlend.start(MARLEND_PATH, {"--debug"}));
    EXPECT_EQ(marlend.waitExit(), 3) << marlend.output();
    EXPECT_NE(marlend.output().find("could not connect to vigilux service"), std::string::npos);
}

// The program with a fake supervisor, configuration service and diagnostic service.
class MarlendActivation : public ::testing::Test {
protected:
    void SetUp() override {
        vigilux.on("registerProgram").reply(int32_t(0));
        vigilux.on("notifyProgramAlive").reply(int32_t(0));
        config.on("getPropertyCollection").reply(std::make_pair(false, util::ParcelCollection()));
        config.on("setBoolean").replyDone();
    }
    void replyBluetoothConfig(const util::ParcelCollection& properties) {
        config.on("getCategoryProperties").reply(properties);
    }
    void start(std::vector<std::string> args) {
        args.insert(args.begin(), "--debug");
        ASSERT_TRUE(marlend.start(MARLEND_PATH, args));
        ASSERT_TRUE(vigilux.waitFor("registerProgram", 1, 20s)) << marlend.output();
    }
    void startAndActivate(std::vector<std::string> args = {}) {
        ASSERT_NO_FATAL_FAILURE(start(std::move(args)));
        vigilux.broadcast(VigiluxInterface::AllProgramsRegistered);
    }
    bool hasOutput(const std::string& text) { return marlend.output().find(text) != std::string::npos; }

    testkit::LoopThread peers;
    testkit::FakeService<VigiluxInterface> vigilux{peers};
    testkit::FakeService<ConfigurationInterface> config{peers};
    testkit::FakeService<DiagnosticInterface> diagnostic{peers};
    testkit::FakeService<PhoneAdapterInterface> phoneAdapter{peers};
    testkit::FakeService<NadAdapterInterface> nadAdapter{peers};
    testkit::FakeService<SapServerInterface> sapServer{peers};
    testkit::FakeService<PhoneAudioInterface> phoneAudio{peers};
    testkit::DaemonProcess marlend;
};

TEST_F(MarlendActivation, ActivatesOnceServesAndEndsWithZeroOnSigterm) {
    util::ParcelCollection bthu;
    bthu.add<bool>("bthu.privacy_mode") = true;
    replyBluetoothConfig(bthu);
    ASSERT_NO_FATAL_FAILURE(startAndActivate({"--aclocation=ac/"}));

    // The configuration is read in order and the initial privacy mode is written back.
    ASSERT_TRUE(config.waitFor("setBoolean", 1, 20s)) << marlend.output();
    auto [category, name] =
        config.calls("getPropertyCollection")[0].args<ConfigurationInterface::Category, std::string>();
    EXPECT_EQ(category, ConfigurationInterface::SystemConfig);
    EXPECT_EQ(name, "VariantCoding");
    auto pattern =
        config.calls("getCategoryProperties")[0].args<ConfigurationInterface::Category, std::string>();
    EXPECT_EQ(pattern, std::make_tuple(ConfigurationInterface::BluetoothConfig, std::string("bthu.*")));
    auto written = config.calls("setBoolean")[0].args<ConfigurationInterface::Category, std::string, bool>();
    EXPECT_EQ(written, std::make_tuple(ConfigurationInterface::BluetoothConfig,
                                       std::string("bthu.privacy_mode"), true));
    // The adapter reported the handset's pairing state (none paired).
    ASSERT_TRUE(diagnostic.waitFor("updateBthfStatus", 1, 20s));

    // A repeated event 3 (sent before the client call below) does not run the activation again.
    vigilux.broadcast(VigiluxInterface::AllProgramsRegistered);

    // The head-unit service answers its clients: no head unit is connected, so pairing starts.
    tarn::armi::IoService io;
    HuAdapterProxy hu(io, "HuAdapter");
    ASSERT_TRUE(hu.open());
    tarn::armi::ErrorCode error;
    bool answered = false;
    bool started = false;
    hu.startHuDevicePairing([&](bool result, const tarn::armi::ErrorCode& ec) {
        error = ec;
        started = result;
        answered = true;
    });
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return answered; }, 20s));
    EXPECT_FALSE(error);
    EXPECT_TRUE(started);

    EXPECT_EQ(marlend.stop(SIGTERM), 0) << marlend.output();
    // The log is complete once the program has ended.
    for (const char* text :
         {"params.m_acLocation[ac/]", "setAccessibleMode[1] mode[GeneralConnectable]", "modules activated",
          "modules already activated", "exit io_service loop, start shutdown"}) {
        EXPECT_TRUE(hasOutput(text)) << text;
    }
    EXPECT_EQ(config.count("getPropertyCollection"), 1u);
}

TEST_F(MarlendActivation, OverrideAndDisabledHandsetShapeTheActivation) {
    util::ParcelCollection bthu;
    bthu.add<bool>("bthu.no_pairing_restriction") = false;
    replyBluetoothConfig(bthu);
    ASSERT_NO_FATAL_FAILURE(startAndActivate({"--nopairingrestrictionX", "--no-bth"}));
    // Privacy mode absent: false is written back.
    ASSERT_TRUE(config.waitFor("setBoolean", 1, 20s)) << marlend.output();
    EXPECT_FALSE((std::get<2>(
        config.calls("setBoolean")[0].args<ConfigurationInterface::Category, std::string, bool>())));
    ASSERT_TRUE(diagnostic.waitFor("updateBthfStatus", 1, 20s));
    EXPECT_EQ(marlend.stop(SIGTERM), 0) << marlend.output();
    EXPECT_TRUE(hasOutput("no_pairing_restriction[1] overriden by program parameter"));
    EXPECT_TRUE(hasOutput("bth disabled - disabled fondTelefonie and automaticPairing"));
    EXPECT_TRUE(hasOutput("params.m_variantCoding.fondTelefonie[1]"));  // logged before the change
    EXPECT_TRUE(hasOutput("No RhpDispatcher - rhp disabled"));
    EXPECT_TRUE(hasOutput("setAccessibleMode[1] mode[GeneralAccessible]")) << marlend.output();
}

TEST_F(MarlendActivation, FailedActivationsEndWithOne) {
    struct Case {
        std::vector<std::string> args;
        bool activate;
        const char* text;
    };
    const std::vector<Case> cases = {
        {{"--nadonly", "--phoneonly"}, true, "only one service parameter: --nadOnly or --phoneOnly possible"},
        {{}, false, "signal 15 - exit hu service now"},
    };
    replyBluetoothConfig(util::ParcelCollection());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        vigilux.clearCalls();
        ASSERT_NO_FATAL_FAILURE(start(c.args));
        if (c.activate) {
            vigilux.broadcast(VigiluxInterface::AllProgramsRegistered);
            EXPECT_EQ(marlend.waitExit(), 1) << marlend.output();
        } else {
            ASSERT_TRUE(vigilux.waitFor("notifyProgramAlive", 1, 20s));
            EXPECT_EQ(marlend.stop(SIGTERM), 1) << marlend.output();
        }
        EXPECT_TRUE(hasOutput(c.text)) << marlend.output();
    }
}

}  // namespace
