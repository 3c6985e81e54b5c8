// dovrel as a process: command line, supervisor, activation under fake neighbours, stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bt/BtEvents.h"
#include "phone/src/test/HfTestClient.h"
#include "proxies/ConfigurationInterface.h"
#include "proxies/DiagnosticInterface.h"
#include "proxies/HfAudioGatewayProxy.h"
#include "proxies/PhoneAdapterProxy.h"
#include "proxies/SapServerProxy.h"
#include "proxies/VigiluxInterface.h"
#include "simulator/btkit/PhoneBridge.h"
#include "testing/DaemonProcess.h"
#include "testing/FakeService.h"
#include "testing/HeldRegistration.h"
#include "util/SysPath.h"

namespace {

using namespace std::chrono_literals;
using tarn::vigilux::VigiluxInterface;

TEST(DovrelProcess, CommandLineExitStatuses) {
    // Status 1 means that the arguments were refused; status 3 means that they passed and the run
    // got as far as the missing supervisor.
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
        // "--debug" goes ahead of the row's own arguments, so the row without arguments still
        // starts the process with one valid option.
        std::vector<std::string> args{"--debug"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The scale of 0.01 shortens the process's waits, so the rows that get as far as looking
        // for the supervisor end quickly.
        ASSERT_TRUE(dovrel.start(DOVREL_PATH, args, {{"TARN_TIME_SCALE", "0.01"}}));
        EXPECT_EQ(dovrel.waitExit(), c.status) << dovrel.output();
        if (c.status == 1) {
            EXPECT_NE(dovrel.output().find("Unknown command line parameter, exiting!"), std::string::npos);
        }
    }
}

// SIGTERM while the supervisor holds its answer to the registration is the normal stop of a
// program not activated, not a supervisor out of reach.
TEST(DovrelProcess, SigtermDuringTheRegistrationIsTheNormalStop) {
    const auto end = testkit::stopDuringRegistration(DOVREL_PATH, {"--debug", "--btdblocation=/data/"});
    ASSERT_TRUE(end.registered) << end.output;
    EXPECT_EQ(end.status, 1) << end.output;
    // Refused arguments also end with status 1, so the status alone proves little. The output has
    // to show that no connection failure was reported and that main() ran to its end.
    EXPECT_EQ(end.output.find("could not connect to vigilux service"), std::string::npos) << end.output;
    EXPECT_NE(end.output.find("main() exit"), std::string::npos) << end.output;
}

// The fake neighbours answer on the loop thread of peers, so they keep serving while the test
// thread blocks in waitForOutput or stop. The proxies a test opens use io instead, which moves
// only while the test runs it. Members are destroyed in reverse order, so the process object goes
// before the fakes, and the fakes go before their loop thread.
class DovrelActivation : public ::testing::Test {
protected:
    // Both answers are in place before start() launches the process, so its registration cannot
    // reach a fake that has no reply ready.
    void SetUp() override {
        vigilux.on("registerProgram").reply(int32_t(0));
        vigilux.on("notifyProgramAlive").reply(int32_t(0));
    }
    // The ASSERT macros return from this helper only, not from the test that called it. Callers
    // therefore wrap it in ASSERT_NO_FATAL_FAILURE, or they would go on with a process that is not
    // ready.
    void start(const testkit::Env& env = {}) {
        // Real time: the adapter's waits for the kit are not shortened.
        ASSERT_TRUE(dovrel.start(DOVREL_PATH, {"--debug", "--btdblocation=/data/"}, env));
        ASSERT_TRUE(vigilux.waitFor("registerProgram", 1, 20s)) << dovrel.output();
        // The sockets are probed by connecting, and event 3 is sent, only once the registration
        // is over: the notifier's registration wait gives up after a few handlers of any kind.
        ASSERT_TRUE(dovrel.waitForOutput("enter io_service loop")) << dovrel.output();
        // The sockets are awaited one after the other, so when start() returns without a failure
        // each of the seven has been seen and a test can open its proxies at once.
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
    // The second broadcast must be seen as handled before the configuration calls are counted.
    // Otherwise a count of 1 could just mean that the repeat had not arrived yet.
    ASSERT_TRUE(dovrel.waitForOutput("already activated")) << dovrel.output();
    EXPECT_EQ(config.count("getString"), 1u);
    auto [category, key] = config.calls("getString")[0].args<ConfigurationInterface::Category, std::string>();
    EXPECT_EQ(category, ConfigurationInterface::BluetoothConfig);
    EXPECT_EQ(key, "btph.name");
    EXPECT_NE(dovrel.output().find("btph.name[Car Phone]"), std::string::npos);

    // The adapter answers with the controller's address; the hands-free gateway answers that no
    // phone is linked; the process stays up.
    PhoneAdapterProxy adapter(io, "PhoneAdapter");
    HfAudioGatewayProxy hf(io, "HfAudioGateway", HfAudioGatewayInterface::phoneServiceSocketPath);
    ASSERT_TRUE(adapter.open());
    ASSERT_TRUE(hf.open());
    // The two proxies have separate connections, so their answers may come in either order; the
    // counter lets the wait end when both are in. The callbacks run inside runUntil, while the
    // locals they refer to are still alive.
    int answers = 0;
    adapter.getLocalDeviceAddress([&](const bt::BtAddress& address, const tarn::armi::ErrorCode& ec) {
        EXPECT_FALSE(ec);
        EXPECT_EQ(address.toString(), "0A:1B:2C:3D:4E:5F");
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

    // Status 0 is the stop of an activated program. The same signal before activation gives 1, as
    // the registration and configuration error tests show.
    EXPECT_EQ(dovrel.stop(SIGTERM), 0) << dovrel.output();
    EXPECT_NE(dovrel.output().find("stop adapter service"), std::string::npos);
}

TEST_F(DovrelActivation, ConfigurationErrorLeavesItRunningUnactivated) {
    config.on("getString").replyError(103);
    ASSERT_NO_FATAL_FAILURE(start());
    vigilux.broadcast(VigiluxInterface::AllProgramsRegistered);
    // The error reply is waited for in the output, so the signal below reaches a process that has
    // already failed to read its name, not one that is still asking for it.
    ASSERT_TRUE(dovrel.waitForOutput("armi i/o error")) << dovrel.output();
    EXPECT_EQ(dovrel.stop(SIGTERM), 1) << dovrel.output();
    // The output is searched after the process has ended, so a late activation message would be
    // found too.
    EXPECT_EQ(dovrel.output().find("modules activated"), std::string::npos);
}

// One command to the simulated phone's socket; its whole answer.
std::string phoneCommand(const std::string& line) {
    const std::string path = util::sysPath(btkit::kPhoneBridgePath);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The structure was zeroed and one byte is left over, so the path stays terminated even when
    // it is cut. A cut path would make the connect fail, and the caller would see an empty answer.
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    timeval timeout{10, 0};
    // Without this limit a phone that does not finish its answer would block the test for good.
    // After 10 s read fails, and what has come so far is returned.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string answer;
    // The newline ends the command, so the write must cover one byte more than the line. A short
    // write counts as a failure and leaves the answer empty.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::write(fd, (line + "\n").data(), line.size() + 1) == static_cast<ssize_t>(line.size() + 1)) {
        char buffer[256];
        // The search covers the whole collected text, not just the last piece, because a stream
        // may split the closing word: "o" in one read and "k\n" in the next still end the loop.
        while (answer.find("ok\n") == std::string::npos && answer.find("error\n") == std::string::npos) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            answer.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

// A call placed through dovrel and ended on the phone, then one the phone rings with and dovrel
// answers; the phone is driven through its socket as a person would.
TEST_F(DovrelActivation, CallsWithTheSimulatedPhone) {
    // An answer of false with no text still leads to activation, unlike the error reply in the
    // test above.
    config.on("getString").reply(std::make_pair(false, std::string()));
    ASSERT_NO_FATAL_FAILURE(start({{"TARN_SIM_PHONE", "00:11:22:33:44:55"}}));
    vigilux.broadcast(VigiluxInterface::AllProgramsRegistered);
    ASSERT_TRUE(dovrel.waitForOutput("modules activated")) << dovrel.output();

    hftest::Client client(io);
    ASSERT_TRUE(client.stub.open());
    using hftest::I;
    // The start index counts from the beginning of the client's log, and a step begins where the
    // one before it ended: 0 plus five lines gives 5, plus three gives 8, plus two gives 10.
    // Adding or removing an expected line shifts all later indexes.
    auto expect = [&](std::size_t from, std::vector<std::string> lines) {
        EXPECT_EQ(hftest::next(io, client, from, lines.size()), lines) << dovrel.output();
    };
    client.stub.createServiceLink("00:11:22:33:44:55", client.reply<util::Status>("link"));
    // The phone reports its indicators once its service link is up.
    expect(0, {"link pending", "connected profile 2", "hf 0 service=1", "hf 0 signal=4", "hf 0 battCharg=5"});
    client.stub.dialNumber("+4930123", client.reply<I::CmeResult>("dial"));
    expect(5, {"dial success/no", "hf 0 callSetup=2", "hf 0 callSetup=3"});
    // This call blocks the test thread while io stands still. The broadcasts it causes wait in the
    // client's socket until expect runs the loop.
    EXPECT_EQ(phoneCommand("answer"), "ok\n");
    expect(8, {"hf 0 call=1", "hf 0 callSetup=0"});
    client.stub.generateDtmf('5', client.reply<I::CmeResult>("dtmf"));
    expect(10, {"dtmf success/no"});
    EXPECT_EQ(phoneCommand("hangup"), "ok\n");
    expect(11, {"hf 0 call=0", "hf 8"});

    EXPECT_EQ(phoneCommand("ring +4940555"), "ok\n");
    expect(13, {"hf 0 callSetup=1", "hf 1", "hf 3 145,+4940555"});
    client.stub.answerCall(client.reply<I::CmeResult>("answer"));
    expect(16, {"answer success/no", "hf 0 call=1", "hf 0 callSetup=0"});
    client.stub.hangUp(client.reply<I::CmeResult>("hangup"));
    // A call ended from this side gives no "hf 8", unlike the phone's hangup above. The check at
    // index 21 would find it if one came.
    expect(19, {"hangup success/no", "hf 0 call=0"});
    // The phone lists the four commands the unit sent for its calls, in order of arrival. Answer,
    // hangup and ring were given at the phone itself and do not appear.
    EXPECT_EQ(phoneCommand("received"), "ATD+4930123;\nAT+VTS=5\nATA\nAT+CHUP\nok\n");
    // The number is refused as a whole, not cut at the semicolon. No ring may follow, since the
    // next log entry has to be the disconnection.
    EXPECT_EQ(phoneCommand("ring 123;rm"), "error\n");

    EXPECT_EQ(phoneCommand("drop"), "ok\n");
    expect(21, {"disconnected profile 2"});
    EXPECT_EQ(dovrel.stop(SIGTERM), 0) << dovrel.output();
}

// Broadcasts of one interface, as text.
class EventLog : public PhoneAdapterProxy::ServiceListener, public SapServerProxy::ServiceListener {
public:
    // The event's type is found by casting, and events of other types are dropped. The name is
    // appended just when the parcel holds one, which gives "inquiry RemoteDevice Sim Phone" but
    // plain "inquiry Success".
    void onServiceEvent(const util::Event& event) override {
        if (const auto* inq = dynamic_cast<const bt::BtInquiryEvent*>(&event)) {
            std::string line = std::string("inquiry ") + inq->getEventIdAsStr();
            if (inq->getParcels().contains("btname")) {
                line += " " + inq->getParcels().get<std::string>("btname");
            }
            lines.push_back(line);
        } else if (const auto* c = dynamic_cast<const bt::ConnectionEvent*>(&event)) {
            lines.push_back(std::string("connection ") + c->getEventIdAsStr());
        }
    }
    bool has(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::vector<std::string> lines;
};

// The simulated phone is found, linked and discovered through the adapter, then lends its SIM: an
// APDU written on the data socket reaches it and the answer comes back.
TEST_F(DovrelActivation, FindsDiscoversAndBorrowsTheSimulatedPhone) {
    config.on("getString").reply(std::make_pair(false, std::string()));
    ASSERT_NO_FATAL_FAILURE(start({{"TARN_SIM_PHONE", "00:11:22:33:44:55"}}));
    vigilux.broadcast(VigiluxInterface::AllProgramsRegistered);
    ASSERT_TRUE(dovrel.waitForOutput("modules activated")) << dovrel.output();
    const bt::BtAddress phone("00:11:22:33:44:55");

    PhoneAdapterProxy adapter(io, "PhoneAdapter");
    SapServerProxy sap(io, "SapServer");
    EventLog adapterEvents;
    // The two services have separate logs because both report "connection Connected"; in a shared
    // one the adapter's entry would end the wait for the SIM link too early.
    EventLog sapEvents;
    ASSERT_TRUE(adapter.open());
    ASSERT_TRUE(sap.open());
    adapter.addServiceListener(&adapterEvents);
    sap.addServiceListener(&sapEvents);

    std::optional<unsigned long> started;
    adapter.startInquiry(0x5A020C,
                         [&](const unsigned long& s, const tarn::armi::ErrorCode&) { started = s; });
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return adapterEvents.has("inquiry Success"); }, 30s))
        << dovrel.output();
    // The value is still empty if the reply never came, and an empty optional does not equal 2, so
    // a missing reply fails here as well.
    EXPECT_EQ(started, 2u);
    EXPECT_TRUE(adapterEvents.has("inquiry RemoteDevice Sim Phone"));

    // The reply is ignored on purpose: the link counts as up when the Connected event arrives, and
    // the service search below needs it.
    adapter.connectDevice(phone, [](const unsigned long&, const tarn::armi::ErrorCode&) {});
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return adapterEvents.has("connection Connected"); }, 30s));
    std::optional<PhoneAdapterInterface::ServicesResult> services;
    adapter.searchServices(
        phone, {bt::SdpServiceClass::HfAudioGateway, bt::SdpServiceClass::MapServer},
        [&](const PhoneAdapterInterface::ServicesResult& r, const tarn::armi::ErrorCode&) { services = r; });
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return services.has_value(); }, 30s));
    // The assertion above guarantees a value, so the access is valid. Two service classes were
    // asked for and two entries must come back.
    EXPECT_EQ(services->first, 0u);
    EXPECT_EQ(services->second.size(), 2u);

    sap.createServiceLink(phone.toString(), [](const util::Status&, const tarn::armi::ErrorCode&) {});
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return sapEvents.has("connection Connected"); }, 30s));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, util::sysPath("/tmp/PhoneService_SapDataServer").c_str(),
                 sizeof sa.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // TRANSFER_APDU_REQ with STATUS; the SIM answers 90 00.
    const uint8_t request[] = {0x05, 0x01, 0, 0, 0x04, 0, 0, 0x05, 0x00, 0xF2, 0x00, 0x00, 0x00, 0, 0, 0};
    ASSERT_EQ(::write(fd, request, sizeof request), static_cast<ssize_t>(sizeof request));
    const std::vector<uint8_t> expected{0x06, 0x02, 0,    0, 0x02, 0,    0,    0x01, 0x00, 0,
                                        0,    0,    0x05, 0, 0,    0x02, 0x90, 0x00, 0,    0};
    // The buffer is larger than the 20 bytes expected, so surplus bytes that arrive with the
    // answer are kept and make the comparison fail.
    std::vector<uint8_t> answer(64);
    std::size_t got = 0;
    // A stream may deliver the answer in pieces, so reads are appended until enough has come. A
    // timeout or a closed socket ends the loop early.
    while (got < expected.size()) {
        ssize_t n = ::read(fd, answer.data() + got, answer.size() - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Cutting the buffer to what was received makes a short answer differ in length, not just in
    // padding.
    answer.resize(got);
    EXPECT_EQ(answer, expected);
    EXPECT_EQ(dovrel.stop(SIGTERM), 0) << dovrel.output();
}

}  // namespace
