// Remote-SIM bridge: engine ticks by hand over an in-memory AT port, the SAP port on a
// pseudo-terminal and the phone side as a Unix socket server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "nad/gsmlib/gsm/gsm_rsap.h"
#include "nad/gsmlib/module/gsm_module.h"
#include "nad/gsmlib/platform/gsm_log.h"
#include "nad/gsmlib/test/MemPort.h"
#include "simulator/modem/SapPort.h"
#include "util/SysPath.h"

using gsmtest::MemPort;
using gsmtest::ticks;

namespace {

// The library gets this path as it stands, while listen() turns it into the path on disk with
// util::sysPath().
const char kSocket[] = "/tmp/PhoneService_SapDataServer";

// The callbacks append here in the order they are called, so a test can compare a whole sequence
// across slots 16, 36 and 37.
std::vector<std::pair<int, int>> g_events;  // (slot, value)
void onSap(void* data) {
    auto* ev = static_cast<gsm_sap_event_t*>(data);
    // Packs three fields into one number so that an event compares as a plain pair: kind 2 with
    // value 1 and no error gives 201, and kind 0 with value 1 and error 10 gives 10001. The digits
    // stay separable as long as value is below 100 and kind below 10.
    g_events.emplace_back(16, ev->kind * 100 + ev->value + ev->error * 1000);
}
void onReady36(void* data) {
    g_events.emplace_back(36, *static_cast<int32_t*>(data));
}
void onReady37(void* data) {
    g_events.emplace_back(37, *static_cast<int32_t*>(data));
}
int g_startResult = 0;
void onStart(int cme) {
    g_startResult = cme;
}

// Builds the string byte by byte because the frames contain zeros: made from a plain C string, it
// would end at the first zero.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) {
        s += static_cast<char>(b);
    }
    return s;
}

// Holds the bridge between its two neighbours. The AT side is mem, where a test reads what the
// engine wrote and queues replies; SAP frames go in and out through sapPort on one side and the
// accepted phone socket on the other. The engine moves only when ticks() runs, so each waiting
// helper ticks in its loop, and a reply has no effect until the next tick.
class RsapTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_events.clear();
        InitAtEngine();
        io = gsmtest::attachMemPort(mem);
        ASSERT_NE(io, nullptr);
        ASSERT_TRUE(sapPort.start());
        // Registered before gsm_InitSap() so that the first availability event is recorded too;
        // the first test expects it at the front of g_events.
        gsm_RegisterCallBack(16, onSap, 0);
        gsm_RegisterCallBack(36, onReady36, 0);
        gsm_RegisterCallBack(37, onReady37, 0);
        ASSERT_NE(gsm_InitSap("/dev/ttyMEM", "/dev/ttyACM1", kSocket), nullptr);
        // The start-up command is answered here, so each test begins with it settled and with its
        // text already removed from mem.written.
        ASSERT_TRUE(tickUntilWritten("AT+USAPIND=1\r\n"));
        reply("OK");
        ticks(3);
    }
    void TearDown() override {
        // The client is closed while the engine and its port still exist; the interface goes next
        // and the engine last.
        gsm_CloseSap();
        if (phone >= 0) {
            close(phone);
        }
        if (server >= 0) {
            close(server);
        }
        eng_DestroyIOInterface("/dev/ttyMEM");
        DeinitAtEngine();
        __aphgsm = nullptr;
    }
    bool tickUntilWritten(const std::string& text, int max = 2000) {
        for (int i = 0; i < max; ++i) {
            // Looks before ticking, so text that is already there costs no tick. A match is erased
            // together with everything before it: a later search sees only newer output, and
            // commands have to be awaited in the order they are written.
            if (mem.written.find(text) != std::string::npos) {
                mem.written.erase(0, mem.written.find(text) + text.size());
                return true;
            }
            ticks(1);
        }
        return false;
    }
    void reply(const std::string& line) { mem.toEngine += "\r\n" + line + "\r\n"; }
    void listen() {
        std::string path = util::sysPath(kSocket);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        server = socket(AF_UNIX, SOCK_STREAM, 0);
        // Zeroed first, so the path's unused tail is defined when the whole structure is passed to
        // bind().
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        // A socket file outlives its descriptor, and bind() fails on an existing path. Without
        // this, a second listen() in one run would fail.
        unlink(path.c_str());
        ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        // The qualifier is needed because the fixture's own listen() hides the system call.
        ASSERT_EQ(::listen(server, 1), 0);
    }
    // Started: the phone's socket taken, the module's switch asked for.
    void startBridge() {
        // The server must listen before the client starts, otherwise the start returns -1, as the
        // refused-socket test shows.
        listen();
        ASSERT_EQ(gsm_SapClientStart(onStart), 4);
        // accept() blocks and no tick runs meanwhile, so the connection must already have been
        // made by gsm_SapClientStart().
        phone = accept(server, nullptr, nullptr);
        ASSERT_GE(phone, 0);
        ASSERT_EQ(gsm_GetSapConState(), SAP_CONNECTING);
    }
    void connectBridge() {
        // A failed ASSERT leaves only the function it stands in; this wrapper stops the caller as
        // well.
        ASSERT_NO_FATAL_FAILURE(startBridge());
        ASSERT_TRUE(tickUntilWritten("AT+USAPMODE=1\r\n"));
        reply("OK");
        ticks(3);
        // The start callback gets its result, -1, from the plain OK; the connected state follows
        // only after the two unsolicited lines below.
        EXPECT_EQ(g_startResult, -1);
        reply("+UUSAPMODE: 1");
        reply("+UUSAPREMOTE: 1");
        ticks(3);
        ASSERT_EQ(gsm_GetSapConState(), SAP_CONNECTED);
    }
    // With the default 200 ms this makes 40 rounds of one tick and a poll of up to 5 ms. It
    // returns what a single read delivers, so frames sent back to back could arrive joined. An
    // empty string stands for a timeout, a closed socket or a read error alike.
    std::string phoneReceive(int timeoutMs = 200) {
        pollfd pfd{phone, POLLIN, 0};
        for (int i = 0; i < timeoutMs / 5; ++i) {
            ticks(1);
            if (poll(&pfd, 1, 5) > 0) {
                char buf[1024];
                ssize_t n = read(phone, buf, sizeof(buf));
                return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
            }
        }
        return "";
    }
    std::string modemReceive() {
        for (int i = 0; i < 40; ++i) {
            ticks(1);
            std::string got = sapPort.receive(5);
            if (!got.empty()) {
                return got;
            }
        }
        return "";
    }
    MemPort mem;
    io_data_t* io = nullptr;
    modemsim::SapPort sapPort{"/dev/ttyACM1"};
    int server = -1;
    int phone = -1;
};

TEST_F(RsapTest, AvailabilityThenConnectWithReadinessResetFirst) {
    ASSERT_FALSE(g_events.empty());
    EXPECT_EQ(g_events.front(), std::make_pair(16, 201));  // availability 1
    EXPECT_EQ(gsm_SapClientStop(nullptr), 0);              // already disconnected
    g_events.clear();
    connectBridge();
    // Connecting (3), then 37 and 36 with 0 before the connected state (2) is reported.
    std::vector<std::pair<int, int>> want = {{16, 3}, {37, 0}, {36, 0}, {16, 2}};
    EXPECT_EQ(g_events, want);
    // A start while connected returns 0 and not the 4 that startBridge() gets from a fresh one.
    EXPECT_EQ(gsm_SapClientStart(onStart), 0);
}

TEST_F(RsapTest, ErrorResponseToSetProtocolIsRewrittenAndUnofficialFramesStay) {
    connectBridge();
    std::string setProtocol = bytes({0x13, 0x01, 0, 0, 0x09, 0, 0, 0x01, 0x00, 0, 0, 0});
    sapPort.send(setProtocol);
    EXPECT_EQ(phoneReceive(), setProtocol);
    std::string error = bytes({0x12, 0x00, 0x00, 0x00});
    ASSERT_EQ(write(phone, error.data(), error.size()), static_cast<ssize_t>(error.size()));
    // The phone's four-byte 0x12 message, coming after a 0x13 request, reaches the modem as a
    // twelve-byte 0x14 message; the 0x11 message below passes as it is.
    EXPECT_EQ(modemReceive(),
              bytes({0x14, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00, 0x01, 0x07, 0x00, 0x00, 0x00}));
    // Other messages pass unchanged.
    std::string status = bytes({0x11, 0x01, 0, 0, 0x08, 0, 0, 0x01, 0x01, 0, 0, 0});
    ASSERT_EQ(write(phone, status.data(), status.size()), static_cast<ssize_t>(status.size()));
    EXPECT_EQ(modemReceive(), status);
    sapPort.send("Unofficial SW 1.0");
    // Proves absence by letting phoneReceive() run through all its rounds.
    EXPECT_EQ(phoneReceive(), "");
}

TEST_F(RsapTest, MissingApduRequestsForceADisconnectAndFirmwareReset) {
    connectBridge();
    // No request is sent after connecting, so the ticks alone must bring the switch-off; the reset
    // command is then awaited only after its OK.
    ASSERT_TRUE(tickUntilWritten("AT+USAPMODE=0\r\n", 1000));
    reply("OK");
    ASSERT_TRUE(tickUntilWritten("AT+CFUN=15\r\n", 50));
    EXPECT_EQ(gsm_GetSapConState(), SAP_DISCONNECTED);
}

TEST_F(RsapTest, ElevenApduRequestsKeepTheConnection) {
    connectBridge();
    std::string apdu = bytes({0x05, 0x01, 0, 0, 0x04, 0, 0, 0x02, 0xA0, 0xA4, 0, 0});
    for (int i = 0; i < 11; ++i) {
        sapPort.send(apdu);
        // Waiting for each frame at the phone keeps the eleven requests from merging into one
        // read.
        ASSERT_EQ(phoneReceive(), apdu) << i;
    }
    ticks(900);
    // Nothing has been erased from mem.written since the connection was made, so a reset at any
    // moment after it would show up here.
    EXPECT_EQ(mem.written.find("AT+CFUN=15"), std::string::npos);
    EXPECT_EQ(gsm_GetSapConState(), SAP_CONNECTED);
}

TEST_F(RsapTest, PowerOffWithoutFollowUpDisconnectsWithError10) {
    connectBridge();
    std::string apdu = bytes({0x05, 0x01, 0, 0, 0x04, 0, 0, 0x02, 0xA0, 0xA4, 0, 0});
    // Without these requests the missing-APDU disconnect could fire first and hide the one under
    // test.
    for (int i = 0; i < 11; ++i) {  // the APDU watch ends
        sapPort.send(apdu);
        ASSERT_EQ(phoneReceive(), apdu) << i;
    }
    g_events.clear();
    std::string powerOff = bytes({0x09, 0x00, 0, 0});
    sapPort.send(powerOff);
    ASSERT_EQ(phoneReceive(), powerOff);
    ASSERT_TRUE(tickUntilWritten("AT+USAPMODE=0\r\n", 1100));
    EXPECT_EQ(gsm_GetSapConState(), SAP_DISCONNECTED);
    ASSERT_FALSE(g_events.empty());
    EXPECT_EQ(g_events.back(), std::make_pair(16, 10001));  // state 1 with error 10
}

// A close (a restart of the library) takes the client away, starting or connected: its end is
// announced before the module's readiness goes.
TEST_F(RsapTest, ACloseAnnouncesTheEndOfAClientStartingOrConnected) {
    for (bool connected : {false, true}) {
        SCOPED_TRACE(connected ? "connected" : "starting");
        if (connected) {
            ASSERT_NO_FATAL_FAILURE(connectBridge());
        } else {
            ASSERT_NO_FATAL_FAILURE(startBridge());
        }
        g_events.clear();
        gsm_CloseSap();
        // The plain SAP_DISCONNECTED value means kind 0 without error; 200 is kind 2 with value 0,
        // the counterpart of the 201 seen at start-up.
        const std::vector<std::pair<int, int>> want = {{16, SAP_DISCONNECTED}, {16, 200}};
        EXPECT_EQ(g_events, want);
        close(phone);
        close(server);
        // Marks both descriptors as closed, so TearDown() doesn't close the numbers a second time.
        phone = server = -1;
        // Gives the next round a client to start, and TearDown() one to close after the last
        // round.
        ASSERT_NE(gsm_InitSap("/dev/ttyMEM", "/dev/ttyACM1", kSocket), nullptr);
    }
}

TEST_F(RsapTest, RefusedSocketLeavesEverythingClosed) {
    // No listen() came before, so nobody accepts on the path. A socket file left by an earlier
    // test refuses as well, because its server is closed.
    EXPECT_EQ(gsm_SapClientStart(onStart), -1);
    EXPECT_EQ(gsm_GetSapConState(), SAP_DISCONNECTED);
    ticks(5);
    EXPECT_EQ(mem.written.find("AT+USAPMODE"), std::string::npos);
}

}  // namespace
