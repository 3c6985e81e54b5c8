// marlend as a process: command line, exit statuses, activation under fake neighbours,
// orderly stop.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "bt/BtEvents.h"
#include "proxies/ConfigurationInterface.h"
#include "proxies/DiagnosticInterface.h"
#include "proxies/HfAudioGatewayInterface.h"
#include "proxies/HuAdapterProxy.h"
#include "proxies/MapServerInterface.h"
#include "proxies/NadAdapterInterface.h"
#include "proxies/PbapServerInterface.h"
#include "proxies/PhoneAdapterInterface.h"
#include "proxies/PhoneAudioInterface.h"
#include "proxies/SapServerInterface.h"
#include "proxies/VigiluxInterface.h"
#include "simulator/btkit/HuObexBridge.h"
#include "testing/DaemonProcess.h"
#include "testing/FakeService.h"
#include "testing/HeldRegistration.h"
#include "testing/LogTime.h"
#include "testing/LoopThread.h"
#include "testing/TestRoot.h"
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

// SIGTERM while the supervisor holds its answer to the registration is the normal stop of a
// program not activated, not a supervisor out of reach.
TEST(MarlendProcess, SigtermDuringTheRegistrationIsTheNormalStop) {
    const auto end = testkit::stopDuringRegistration(MARLEND_PATH, {"--debug"});
    ASSERT_TRUE(end.registered) << end.output;
    EXPECT_EQ(end.status, 1) << end.output;
    EXPECT_EQ(end.output.find("could not connect to vigilux service"), std::string::npos) << end.output;
    EXPECT_NE(end.output.find("main() exit"), std::string::npos) << end.output;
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
    void start(std::vector<std::string> args, const testkit::Env& env = {}) {
        args.insert(args.begin(), "--debug");
        ASSERT_TRUE(marlend.start(MARLEND_PATH, args, env));
        ASSERT_TRUE(vigilux.waitFor("registerProgram", 1, 20s)) << marlend.output();
    }
    void startAndActivate(std::vector<std::string> args = {}, const testkit::Env& env = {}) {
        ASSERT_NO_FATAL_FAILURE(start(std::move(args), env));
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
    testkit::FakeService<HfAudioGatewayInterface> phoneHf{peers,
                                                          HfAudioGatewayInterface::phoneServiceSocketPath};
    testkit::FakeService<HfAudioGatewayInterface> nadHf{peers, HfAudioGatewayInterface::nadServiceSocketPath};
    testkit::FakeService<PhoneAudioInterface> phoneAudio{peers};
    testkit::FakeService<PbapServerInterface> phonePbap{peers, PbapServerInterface::phoneServiceSocketPath};
    testkit::FakeService<PbapServerInterface> nadPbap{peers, PbapServerInterface::nadServiceSocketPath};
    testkit::FakeService<MapServerInterface> phoneMap{peers, MapServerInterface::phoneServiceSocketPath};
    testkit::FakeService<MapServerInterface> nadMap{peers, MapServerInterface::nadServiceSocketPath};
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
    // The broadcast and the client call come on different links: either may be served first.
    EXPECT_TRUE(marlend.waitForOutput("modules already activated")) << marlend.output();

    EXPECT_EQ(marlend.stop(SIGTERM), 0) << marlend.output();
    // The log is complete once the program has ended.
    for (const char* text : {"params.m_acLocation[ac/]", "setAccessibleMode[1] mode[GeneralConnectable]",
                             "modules activated", "exit io_service loop, start shutdown"}) {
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

// Starts programs in the test's root while it lives: relative paths (the controller's patch file) are
// below the root then.
class WorkingDirectoryInRoot {
public:
    WorkingDirectoryInRoot() : m_previous(std::filesystem::current_path()) {
        std::filesystem::current_path(testkit::root());
    }
    ~WorkingDirectoryInRoot() { std::filesystem::current_path(m_previous); }

private:
    std::filesystem::path m_previous;
};

// With TARN_SIM_UART the kit speaks H4 to the controller on the port once the controller bring-up has
// run there, with the port, speed, reset line and settings file of "--btconfig=".
TEST_F(MarlendActivation, BringsUpTheBroadcomControllerBeforeTheKitTakesItsPort) {
    WorkingDirectoryInRoot inRoot;
    std::ofstream(testkit::prepare("/etc/bthu.conf")) << "addr=00:1a:7d:da:71:21\n";
    testkit::DaemonProcess brcmsim;
    ASSERT_TRUE(brcmsim.start(BRCMSIM_PATH));
    ASSERT_TRUE(brcmsim.waitForOutput("brcmsim: controller on /dev/tarn/bthu/port")) << brcmsim.output();
    replyBluetoothConfig(util::ParcelCollection());
    ASSERT_NO_FATAL_FAILURE(
        startAndActivate({"--btconfig=/dev/tarn/bthu/port,4000000,hard,/dev/tarn/bthu/reset,/etc/bthu.conf"},
                         {{"TARN_SIM_UART", "1"}}));
    ASSERT_TRUE(marlend.waitForOutput("modules activated")) << marlend.output();
    EXPECT_EQ(marlend.stop(SIGTERM), 0) << marlend.output();
    EXPECT_EQ(brcmsim.stop(SIGTERM), 0) << brcmsim.output();

    // Reset; 48 MHz clock and speed; the patch's two records; reset; clock and speed again; the
    // address written and read back; PCM interface and format. Then the kit's own reset on the
    // reopened port.
    EXPECT_NE(
        brcmsim.output().find("brcmsim: commands: 0c03 fc45 fc18 fc2e fc4c fc4e 0c03 fc45 fc18 fc01 1009 "
                              "fc1c fc1e 0c03"),
        std::string::npos)
        << brcmsim.output() << marlend.output();
    EXPECT_NE(brcmsim.output().find("brcmsim: address 00:1a:7d:da:71:21"), std::string::npos)
        << brcmsim.output();
    EXPECT_TRUE(hasOutput("BT MAC: 21:71:da:7d:1a:00")) << marlend.output();
    for (const char* failure : {"timeout", "uart open error", "Uart closed", "Uart error", "file open error",
                                "Conf. file does not exist", "unsupported baud rate"}) {
        EXPECT_EQ(marlend.standardError().find(failure), std::string::npos) << failure << marlend.output();
    }
}

// The simulated peer's side of a bridge (hands-free or serial port): AT lines out, result lines
// in.
class HeadUnitLine {
public:
    ~HeadUnitLine() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    bool connect(const std::string& systemPath) {
        const std::string path = testkit::root() + systemPath;
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    void send(const std::string& line, const char* end = "\r") {
        const std::string text = line + end;
        // A peer that has already gone must fail the test, not kill it with SIGPIPE.
        ASSERT_EQ(::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    }
    // The next line that is not blank; empty after the time-out.
    std::string next(std::chrono::milliseconds timeout = 20s, const std::string& lineEnd = "\r\n") {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::size_t pos;
            while ((pos = m_pending.find(lineEnd)) != std::string::npos) {
                std::string line = m_pending.substr(0, pos);
                m_pending.erase(0, pos + lineEnd.size());
                if (!line.empty()) {
                    return line;
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd fd{m_fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
                return std::string();
            }
            char buffer[256];
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0) {
                return std::string();
            }
            m_pending.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Reads up to and including the line.
    bool skipTo(const std::string& line) {
        for (std::string l = next(); !l.empty(); l = next()) {
            if (l == line) {
                return true;
            }
        }
        return false;
    }

private:
    int m_fd = -1;
    std::string m_pending;
};

bt::ConnectionEvent hfConnected(const std::string& address) {
    bt::ConnectionEvent event(bt::ConnectionEvents::Connected);
    event.getParcels().add<bt::BtAddress>("btaddr") = bt::BtAddress(address);
    event.getParcels().add<unsigned long>("btstatus") = 0;
    event.getParcels().add<uint8_t>("errcode") = 0;
    event.getParcels().add<bt::BtProfile>("profile") = bt::BtProfile::HF;
    return event;
}

TEST_F(MarlendActivation, TheHeadUnitDialsThroughThePhoneGateway) {
    using I = HfAudioGatewayInterface;
    phoneHf.on("getGatewayFeatures").reply(I::FeaturesResult{util::Status::success, {}});
    phoneHf.on("getGatewayIndicators").reply(I::IndicatorsResult{util::Status::success, {}});
    phoneHf.on("getGatewayHoldFeatures").reply(I::HoldFeaturesResult{util::Status::success, {}});
    phoneHf.on("enableExtendedErrors").reply(I::CmeResult{util::Status::success, hf::CmeError::no});
    phoneHf.on("dialNumber").reply(I::CmeResult{util::Status::success, hf::CmeError::no}).once();
    phoneHf.on("dialNumber").reply(I::CmeResult{util::Status::failed, hf::CmeError::invalidIndex});
    replyBluetoothConfig(util::ParcelCollection());
    ASSERT_NO_FATAL_FAILURE(startAndActivate({"--phoneonly"}, {{"TARN_SIM_HU", "00:0B:0C:0D:0E:01"}}));
    // Waiting for the log line, not probing the socket: a probe would be the unit's first client.
    ASSERT_TRUE(marlend.waitForOutput("simulated hands-free unit")) << marlend.output();
    HeadUnitLine hu;
    ASSERT_TRUE(hu.connect("/tmp/tarn_sim_hu_hfp"));
    // The service level connection runs inside the kit.
    ASSERT_TRUE(hu.skipTo("+CIND: 0,0,0,0,0,0,0")) << marlend.output();
    ASSERT_TRUE(hu.skipTo("+CHLD: (0,1,1x,2,2x,3,4)"));
    ASSERT_EQ(hu.next(), "OK");
    ASSERT_TRUE(marlend.waitForOutput("HfRouter::onServiceConnected() ch[0]")) << marlend.output();

    // The phone's gateway comes up on its own: the router links it, phone only.
    ASSERT_TRUE(phoneHf.waitForClients(1));
    phoneHf.broadcast(hfConnected("00:1A:7D:DA:71:13"));
    ASSERT_TRUE(marlend.waitForOutput("[ph] connected")) << marlend.output();

    hu.send("AT+CMEE=1");
    EXPECT_EQ(hu.next(), "OK");
    hu.send("ATD0123456789;");
    EXPECT_EQ(hu.next(), "OK") << marlend.output();
    ASSERT_EQ(phoneHf.count("dialNumber"), 1u);
    EXPECT_EQ(phoneHf.calls("dialNumber")[0].arg<std::string>(), "0123456789");
    hu.send("ATD0123456789;");
    EXPECT_EQ(hu.next(), "+CME ERROR: 21") << marlend.output();
    EXPECT_EQ(marlend.stop(SIGTERM), 0) << marlend.output();
}

// The exception path of an activated program, with the kit's simulated peers served: the phone
// adapter goes away while the head unit's identification waits for it; the stack stops before the
// modules go, and the status says the activation had completed.
TEST_F(MarlendActivation, AKilledPhoneAdapterEndsMarlend) {
    replyBluetoothConfig(util::ParcelCollection());
    phoneAdapter.on("getRemoteDevices").reply(PhoneAdapterInterface::DevicesResult(0, {}));
    phoneAdapter.on("enablePairingAutoConfirmation").never();
    ASSERT_NO_FATAL_FAILURE(startAndActivate(
        {"--phoneonly"}, {{"TARN_SIM_HU", "00:0A:0B:0C:0D:01"}, {"TARN_SIM_RDP", "00:0A:0B:0C:0D:01"}}));
    ASSERT_TRUE(marlend.waitForOutput("modules activated")) << marlend.output();
    ASSERT_TRUE(diagnostic.waitFor("updateNadStatus", 1, 20s)) << marlend.output();
    HeadUnitLine hu;
    ASSERT_TRUE(hu.connect("/tmp/tarn_sim_hu_rdp"));
    hu.send("AT+I=\"Vexo55 Infotainment Head Unit QX\",\"HU\",\"v2.0\"");
    ASSERT_TRUE(phoneAdapter.waitFor("enablePairingAutoConfirmation", 1, 20s)) << marlend.output();
    phoneAdapter.disconnectAll();
    EXPECT_EQ(marlend.waitExit(), 0) << marlend.output();
    EXPECT_TRUE(hasOutput("exception during init: i/o error: ")) << marlend.output();
    EXPECT_FALSE(hasOutput("terminate called")) << marlend.output();
    // The error comes on standard error, the database's close on standard output: their order is
    // that of their timestamps, which both lines must carry.
    const long failed = testkit::logTimeOf(marlend.output(), "exception during init");
    const long closed = testkit::logTimeOf(marlend.output(), "ddbClose");
    ASSERT_NE(failed, -1) << marlend.output();
    ASSERT_NE(closed, -1) << marlend.output();
    EXPECT_LE(failed, closed) << marlend.output();
}

// A hands-free gateway service that goes away with a call to it pending is that gateway going
// down: marlend runs on, and ends when it is told to.
TEST_F(MarlendActivation, AKilledGatewayIsThatGatewayGoingDown) {
    phoneHf.on("getGatewayFeatures").never();
    replyBluetoothConfig(util::ParcelCollection());
    ASSERT_NO_FATAL_FAILURE(startAndActivate({"--phoneonly"}, {{"TARN_SIM_HU", "00:0A:0B:0C:0D:01"}}));
    ASSERT_TRUE(marlend.waitForOutput("modules activated")) << marlend.output();
    ASSERT_TRUE(phoneHf.waitForClients(1)) << marlend.output();
    phoneHf.broadcast(hfConnected("00:1A:7D:DA:71:13"));
    ASSERT_TRUE(phoneHf.waitFor("getGatewayFeatures", 1, 20s)) << marlend.output();
    phoneHf.disconnectAll();
    ASSERT_TRUE(marlend.waitForOutput("[ph] service gone")) << marlend.output();
    ASSERT_TRUE(marlend.waitForOutput("[ph] disconnected")) << marlend.output();
    EXPECT_EQ(marlend.stop(SIGTERM), 0) << marlend.output();
    EXPECT_FALSE(hasOutput("exception during init")) << marlend.output();
}

// What the head unit's phonebook or message client has waiting on the phone side when marlend
// stops.
struct PendingAtStop {
    const char* name;
    bt::SdpServiceClass service;        // the one profile the phone offers
    const char* ready;                  // logged once the head unit may use it
    std::vector<std::string> commands;  // on the head unit's OBEX bridge, each answered "ok"
    std::string waiting;                // the command whose call the phone side never answers
    bool map;                           // that call goes to the message service
    const char* method;
};

void PrintTo(const PendingAtStop& pending, std::ostream* os) {
    *os << pending.name;
}

class MarlendStop : public MarlendActivation, public ::testing::WithParamInterface<PendingAtStop> {
protected:
    // The head unit has the phone connected and waits on its OBEX bridge for an operation whose
    // call the phone side never answers.
    void headUnitWaits(HeadUnitLine& rdp, HeadUnitLine& obex);
};

void MarlendStop::headUnitWaits(HeadUnitLine& rdp, HeadUnitLine& obex) {
    const PendingAtStop& p = GetParam();
    const std::string phone = "00:1A:7D:DA:71:13";
    phoneAdapter.on("getRemoteDevices").reply(PhoneAdapterInterface::DevicesResult(0, {}));
    phoneAdapter.on("enablePairingAutoConfirmation").reply(PhoneAdapterInterface::BtStatus(0));
    phoneAdapter.on("getDeviceSettings")
        .reply(PhoneAdapterInterface::SettingsResult(phone, bt::BtDeviceSettings(), util::Status::success));
    phoneAdapter.on("connectDevice").reply(PhoneAdapterInterface::BtStatus(0));
    phoneAdapter.on("disconnectDevice").reply(PhoneAdapterInterface::BtStatus(0));
    phoneAdapter.on("searchServices").reply(PhoneAdapterInterface::ServicesResult(0, {p.service}));
    using Pbap = PbapServerInterface;
    phonePbap.on("createServiceLink").reply(util::Status::success);
    phonePbap.on("getProfileFeatures").reply(Pbap::FeaturesResult{util::Status::success, 0x0102, {}, {}});
    phonePbap.on("areCalllistsReady").reply(true);
    phonePbap.on("isPhonebookReady").reply(true);
    phonePbap.on("setPhonebook")
        .reply(Pbap::SetPhonebookResult{util::Status::success, pbap::EventId::complete,
                                        pbap::OperId::setPhonebook});
    phoneMap.on("createServiceLink").reply(util::Status::success);
    phoneMap.on("isReady").reply(true);
    phoneMap.on("registerNotification").reply(util::Status::success);
    phoneMap.on("setFolder")
        .reply(MapServerInterface::SetFolderResult{util::Status::success, map::EventId::complete,
                                                   map::OperId::setFolder});
    auto& side = p.map ? phoneMap.on(p.method) : phonePbap.on(p.method);
    side.never();
    phoneAdapter.on("setLocalDeviceName").never();
    replyBluetoothConfig(util::ParcelCollection());
    ASSERT_NO_FATAL_FAILURE(startAndActivate(
        {"--phoneonly"}, {{"TARN_SIM_HU", "00:0A:0B:0C:0D:01"}, {"TARN_SIM_RDP", "00:0A:0B:0C:0D:01"}}));
    ASSERT_TRUE(marlend.waitForOutput("modules activated")) << marlend.output();

    ASSERT_TRUE(rdp.connect("/tmp/tarn_sim_hu_rdp"));
    rdp.send("AT+I=\"Vexo55 Infotainment Head Unit QX\",\"HU\",\"v2.0\"");
    ASSERT_TRUE(rdp.skipTo("OK")) << marlend.output();
    rdp.send("AT+RCON=\"" + phone + "\"");
    ASSERT_TRUE(marlend.waitForOutput(p.ready)) << marlend.output();

    ASSERT_TRUE(obex.connect(btkit::kHuObexBridgePath));
    for (const auto& command : p.commands) {
        obex.send(command, "\n");
        ASSERT_EQ(obex.next(20s, "\n"), "ok") << command << marlend.output();
    }
    obex.send(p.waiting, "\n");
    ASSERT_TRUE((p.map ? phoneMap.waitFor(p.method, 1, 20s) : phonePbap.waitFor(p.method, 1, 20s)))
        << marlend.output();
}

// A stop while the phone side owes the head unit's operation and a client of the head-unit service
// an answer: the calls end with the links, quietly, and every module is deactivated all the same.
TEST_P(MarlendStop, EveryModuleIsDeactivatedWhileACallOnThePhoneSideWaits) {
    HeadUnitLine rdp, obex;
    ASSERT_NO_FATAL_FAILURE(headUnitWaits(rdp, obex));
    // A client of the head-unit service waits for the phone adapter as well.
    tarn::armi::IoService io;
    HuAdapterProxy hu(io, "HuAdapter");
    ASSERT_TRUE(hu.open());
    hu.setDovrelDeviceName("Car", [](bool, const tarn::armi::ErrorCode&) {});
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return phoneAdapter.count("setLocalDeviceName") == 1; }, 20s))
        << marlend.output();

    EXPECT_EQ(marlend.stop(SIGTERM), 0) << marlend.output();
    for (const char* module :
         {"HuAdapterServiceVexo55", "RdpDispatcherVexo55", "RhpDispatcherVexo55", "ConnectionManagerVexo55",
          "DeviceSettingAgent", "MapRouter", "PbapRouter", "HfRouter", "BtAdapter"}) {
        EXPECT_TRUE(hasOutput(std::string("HuModules::deactivate() ") + module + " deactivated"))
            << module << marlend.output();
        EXPECT_FALSE(hasOutput(std::string("HuModules::deactivate() ") + module + ": "))
            << module << marlend.output();
    }
    // The routers went through their own steps, and the adapter stopped the stack.
    for (const char* text : {"MapRouter::deregisterServer() MAP_DeregisterServer",
                             "PbapRouter::deactivate() PBAP_DeregisterServer", "HFG_DisconnectServiceLink",
                             "DeviceDatabase::ddbClose()"}) {
        EXPECT_TRUE(hasOutput(text)) << text << marlend.output();
    }
    EXPECT_FALSE(hasOutput("exception during init")) << marlend.output();
    // The service's call ended with its link, and only as a plain line.
    EXPECT_TRUE(hasOutput("HuAdapterServiceVexo55::phoneReply() i/o error: ")) << marlend.output();
    EXPECT_FALSE(hasOutput("ERROR: HuAdapterServiceVexo55")) << marlend.output();
}

// The phone's link drops while it owes the head unit's operation: the head unit gets its answer
// (Service Unavailable) at once, and the program stops without waiting for it.
TEST_P(MarlendStop, ThePhonesLinkDroppingAnswersTheHeadUnit) {
    HeadUnitLine rdp, obex;
    ASSERT_NO_FATAL_FAILURE(headUnitWaits(rdp, obex));
    const PendingAtStop& p = GetParam();
    const auto down = bt::makeConnectionEvent(
        bt::ConnectionEvents::Disconnected, bt::BtAddress("00:1A:7D:DA:71:13"), 0, 0,
        p.map ? bt::BtProfile::MAP : bt::BtProfile::PBAP, bt::RemoteDeviceType::mobile);
    if (p.map) {
        phoneMap.broadcast(down);
    } else {
        phonePbap.broadcast(down);
    }
    EXPECT_EQ(obex.next(5s, "\n"), "error aborted 83") << marlend.output();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(marlend.stop(SIGTERM), 0) << marlend.output();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << marlend.output();
}

INSTANTIATE_TEST_SUITE_P(HeadUnitClients, MarlendStop,
                         ::testing::Values(PendingAtStop{"PhonebookPull",
                                                         bt::SdpServiceClass::PbapServer,
                                                         "phonebook ready for HU",
                                                         {"pbap connect"},
                                                         "pbap pull telecom/pb.vcf",
                                                         false,
                                                         "pullPhonebook"},
                                           PendingAtStop{"MessageListing",
                                                         bt::SdpServiceClass::MapServer,
                                                         "map router ready",
                                                         {"map connect 0"},
                                                         "map list 0 inbox",
                                                         true,
                                                         "getMessagesListing"}),
                         [](const ::testing::TestParamInfo<PendingAtStop>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(MarlendActivation, TheHandsetSpeaksRhpOverItsSerialPort) {
    replyBluetoothConfig(util::ParcelCollection());
    ASSERT_NO_FATAL_FAILURE(startAndActivate({"--phoneonly"}, {{"TARN_SIM_RHP", "00:0B:0C:0D:0E:02"}}));
    ASSERT_TRUE(marlend.waitForOutput("simulated serial-port peer")) << marlend.output();
    // The initial privacy mode goes to a handset that is already there; connect after it.
    ASSERT_TRUE(marlend.waitForOutput("modules activated")) << marlend.output();
    {
        // A head unit on the handset's port is dropped.
        HeadUnitLine headUnit;
        ASSERT_TRUE(headUnit.connect("/tmp/tarn_sim_bth_rhp"));
        headUnit.send("AT+I=\"HU\",\"HeadUnit\",\"v2.0\"");
        EXPECT_EQ(headUnit.next(), "") << marlend.output();
    }
    ASSERT_TRUE(marlend.waitForOutput(
        "Identification invalid (supposed HU on BTH instance) - disconnecting SPP link"))
        << marlend.output();

    HeadUnitLine bth;
    ASSERT_TRUE(bth.connect("/tmp/tarn_sim_bth_rhp"));
    bth.send("AT+LIGHT?");  // before the handshake: no answer
    bth.send("AT+I=\"QX-BTH-HANDSET-VEXO55-MK5-A\",\"BTH\",\"0.5\",\"5.5CY17High\"");
    EXPECT_EQ(bth.next(), "+I:\"QX-TELSG-HEADUNIT-TELEPHONY-VEXO55A\",\"TelSG\",\"0.5\",\"5.5CY17High\"")
        << marlend.output();
    EXPECT_EQ(bth.next(), "OK");
    EXPECT_EQ(bth.next(), "+RDIA?");
    bth.send("AT+RDIA=\"HW1\",\"Z1\",\"V1\",\"SN-4711\",\"SW1\",\"Z2\",\"V2\",\"E1\"");
    EXPECT_EQ(bth.next(), "OK");
    const std::vector<std::pair<std::string, std::vector<std::string>>> exchanges = {
        {"AT+LIGHT?", {"+LIGHT:255", "OK"}},
        {"AT+DAYTIME?", {"+DAYTIME:3", "OK"}},
        {"AT+SILENT=\"BTH-MUTE\"", {"OK"}},
        {"AT+SILENT?", {"+SILENT:\"BTH-MUTE\"", "OK"}},
        {"AT+PRIVACY=\"PRIVACY_ON\"", {"OK", "+PRIVACY:\"PRIVACY_ON\""}},
        {"AT+CHARGING?", {"+CHARGING:\"CHARGING_ON\"", "OK"}},
        {"AT+RCON?", {"OK"}},
        {"AT+MUTE?", {"+ERROR"}},
    };
    for (const auto& exchange : exchanges) {
        bth.send(exchange.first);
        for (const auto& line : exchange.second) {
            EXPECT_EQ(bth.next(), line) << exchange.first;
        }
    }

    // The head-unit adapter service reads what the handset reported.
    tarn::armi::IoService io;
    HuAdapterProxy hu(io, "HuAdapter");
    ASSERT_TRUE(hu.open());
    BTHDiagInfo info;
    bool answered = false;
    hu.getBTHIdentificationData([&](const BTHDiagInfo& result, const tarn::armi::ErrorCode&) {
        info = result;
        answered = true;
    });
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return answered; }, 20s));
    EXPECT_EQ(std::string(info.serialnr), "SN-4711");
    EXPECT_EQ(marlend.stop(SIGTERM), 0) << marlend.output();
    // The link still up at the stop is taken down before the port goes.
    EXPECT_FALSE(hasOutput("SPP disconnect failed")) << marlend.output();
    EXPECT_FALSE(hasOutput("not deactivated")) << marlend.output();
    EXPECT_EQ(bth.next(), "");
}

TEST_F(MarlendActivation, TheHeadUnitSpeaksRdpOverItsSerialPort) {
    replyBluetoothConfig(util::ParcelCollection());
    phoneAdapter.on("getRemoteDevices").reply(PhoneAdapterInterface::DevicesResult(0, {}));
    phoneAdapter.on("enablePairingAutoConfirmation").reply(PhoneAdapterInterface::BtStatus(0));
    ASSERT_NO_FATAL_FAILURE(startAndActivate({"--phoneonly"}, {{"TARN_SIM_RDP", "00:0A:0B:0C:0D:01"}}));
    ASSERT_TRUE(marlend.waitForOutput("modules activated")) << marlend.output();
    // Only the phone side: the modem's SIM counts as absent.
    ASSERT_TRUE(diagnostic.waitFor("updateNadStatus", 1, 20s)) << marlend.output();
    {
        HeadUnitLine wrong;
        ASSERT_TRUE(wrong.connect("/tmp/tarn_sim_hu_rdp"));
        wrong.send("AT+I=\"Vexo55 Infotainment Head Unit QX\",\"HU\",\"v1.1\"");
        EXPECT_EQ(wrong.next(), "") << marlend.output();
    }
    ASSERT_TRUE(marlend.waitForOutput("Identification failed - disconnecting SPP link")) << marlend.output();

    HeadUnitLine hu;
    ASSERT_TRUE(hu.connect("/tmp/tarn_sim_hu_rdp"));
    const std::vector<std::pair<std::string, std::vector<std::string>>> exchanges = {
        {"AT+RDEL=reset", {"ERROR"}},
        {"AT+RPIN=\"1234\"", {"ERROR"}},
        {"AT+I=\"Vexo55 Infotainment Head Unit QX\",\"HU\",\"v2.0\"",
         {"+I:\"Vexo55 Accessory Phone Device TelSG Unit QXsys\",\"TSG\",\"v2.0\"", "OK"}},
        {"AT+CSCS?", {"+CSCS: (\"UCS2\")", "OK"}},
        {"AT+CSCS=\"ASCII\"", {"OK"}},
        {"AT", {"OK"}},
    };
    for (const auto& exchange : exchanges) {
        hu.send(exchange.first);
        for (const auto& line : exchange.second) {
            EXPECT_EQ(hu.next(), line) << exchange.first << marlend.output();
        }
    }
    ASSERT_TRUE(phoneAdapter.waitFor("enablePairingAutoConfirmation", 1, 20s)) << marlend.output();
    EXPECT_EQ(marlend.stop(SIGTERM), 0) << marlend.output();
    EXPECT_FALSE(hasOutput("SPP disconnect failed")) << marlend.output();
    EXPECT_EQ(hu.next(), "");
}

}  // namespace
