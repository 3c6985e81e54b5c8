// The RDP dispatcher with a simulated head unit on its serial-port link: the handshake in both
// versions and with wrong data, the reports, the clock, and the commands refused before it.
#include "hu/src/test/RdpDispatcherFixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "debug/OSW_debugTest.h"
#include "util/SysPath.h"

namespace {

using namespace rdptest;
using namespace std::chrono_literals;

TEST_F(RdpDispatcherTest, HandshakeInBothVersions) {
    handshake(kInit12, "v1.2");
    EXPECT_EQ(rdp.negotiatedVersion(), RdpDispatcherVexo55::v1_2);
    // handshake() returns once the answer is read and the dispatcher counts as initialized; it
    // does not wait for these calls to the services, so each is awaited here.
    EXPECT_TRUE(spin([&] { return nad.calls("getLocalSimPresence").size() == 1; }));
    EXPECT_TRUE(spin([&] { return phone.calls("enablePairingAutoConfirmation").size() == 1; }));
    EXPECT_FALSE(phone.calls("enablePairingAutoConfirmation")[0].arg<bool>());
    EXPECT_TRUE(nad.waitFor("enableNotificationToHuService", 1));
    // Losing the link undoes the handshake; the version stays.
    btkit::sppPeerDisconnect(kService);
    ASSERT_TRUE(spin([&] { return !rdp.isRdpInitialized(); }));
    // This also protects the next handshake: connectHeadUnit() takes one more updateBtHuStatus
    // call of any value as the sign of the new link, so a late report of this disconnect would be
    // mistaken for it.
    EXPECT_TRUE(spin([&] {
        return !diagnostic.calls("updateBtHuStatus").empty() &&
               !diagnostic.calls("updateBtHuStatus").back().arg<bool>();
    }));
    handshake(kInit20, "v2.0");
    EXPECT_EQ(rdp.negotiatedVersion(), RdpDispatcherVexo55::v2_0);
}

TEST_F(RdpDispatcherTest, WrongIdentificationDropsTheLinkWithoutAnswer) {
    // Compared with one another, each line is off in one place: the version v1.1, a lower-case
    // first letter, BTH instead of HU, and a blank at the end of the name. The match is therefore
    // exact.
    const std::string wrong[] = {
        "AT+I=\"Vexo55 Infotainment Head Unit QX\",\"HU\",\"v1.1\"",
        "AT+I=\"vexo55 Infotainment Head Unit QX\",\"HU\",\"v1.2\"",
        "AT+I=\"Vexo55 Infotainment Head Unit QX\",\"BTH\",\"v2.0\"",
        "AT+I=\"Vexo55 Infotainment Head Unit QX \",\"HU\",\"v2.0\"",
    };
    for (const auto& line : wrong) {
        connectHeadUnit();
        say(line);
        ASSERT_TRUE(spin([] { return !btkit::sppPeerConnected(kService); })) << line;
        EXPECT_EQ(since(), "") << line;
        EXPECT_FALSE(rdp.isRdpInitialized());
    }
    // A correct identification still works after four refusals, so a dropped link leaves nothing
    // behind that blocks the next one.
    handshake();
}

TEST_F(RdpDispatcherTest, CommandsBeforeTheHandshake) {
    connectHeadUnit();
    struct Case {
        std::string line, answer;
        const char* refusedBy;  // the handler that refuses the well-formed command, if any
    };
    // An empty answer means that the command is met with silence, which differs from an error:
    // heard("") passes only if nothing arrives during its 30 ms wait.
    const std::vector<Case> cases = {
        {"AT", kOk, nullptr},
        {"AT+RTIM?", "", nullptr},
        {"AT+CSCS?", "", nullptr},
        {"AT+CSCS=\"ASCII\"", "", nullptr},
        {"AT+RDEL=reset", kError, "onRdpCmdEventDeleteInformation"},
        {"AT+RDEL=all", kError, "onRdpCmdEventDeleteInformation"},
        {"AT+RPIN=\"1234\"", kError, "onRdpCmdEventRemotePinEntry"},
        {"AT+RSET=1,3,\"00:11:22:33:44:55\"", kError, "onRdpCmdEventChangeRemoteSetting"},
        {"AT+RIND=?",
         "\r\n+RIND: (\"SIM_state\",(0-4)),(\"PIN_state\",(0-4)),(\"devlist_functions\",(0-1)),"
         "(\"privacy\",(0-1))\r\n" +
             kOk,
         nullptr},
        {"AT+NOSUCH", kError, nullptr},
        {"AT+RUDL?", "", nullptr},  // no phone connected
    };
    for (const auto& c : cases) {
        // A new capture for each command, since AT+RDEL=reset and AT+RDEL=all are refused by the
        // same handler with the same text, and the first refusal must not count for the second.
        oswtest::LogCapture log;
        say(c.line);
        EXPECT_TRUE(heard(c.answer)) << c.line;
        if (c.refusedBy != nullptr) {
            EXPECT_TRUE(
                log.contains("RdpDispatcherVexo55::" + std::string(c.refusedBy) + "() RDP not initialized"))
                << c.line;
        }
    }
}

TEST_F(RdpDispatcherTest, CharacterSets) {
    handshake();
    struct Case {
        std::string line, answer;
    };
    // The order matters, as all lines share one link: the second reads the set in force after the
    // handshake, UCS2, and the last reads what the fourth has set.
    const std::vector<Case> cases = {
        {"AT+CSCS=?", "\r\n+CSCS: (\"ASCII\",\"UCS2\")\r\n" + kOk},
        {"AT+CSCS?", "\r\n+CSCS: (\"UCS2\")\r\n" + kOk},
        {"AT+CSCS=\"ucs2\"", "\r\n+RERR:15\r\n"},
        {"AT+CSCS=\"ASCII\"", kOk},
        {"AT+CSCS?", "\r\n+CSCS: (\"ASCII\")\r\n" + kOk},
    };
    for (const auto& c : cases) {
        say(c.line);
        EXPECT_TRUE(heard(c.answer)) << c.line;
    }
}

TEST_F(RdpDispatcherTest, SettingTheClockOnlyGoesThroughThePlatformBoundary) {
    handshake();
    const std::string log = util::sysPath("/tmp/tarn_platform.log");
    // A log left by an earlier run would satisfy the searches below.
    std::remove(log.c_str());
    const std::time_t before = std::time(nullptr);
    say("AT+RTIM=\"20300102030405\",\"+0100\"");
    // The reply is not compared as a whole: the test waits for its OK, then checks with rfind(...,
    // 0), which looks at position 0 only, that it starts with +RTIM.
    ASSERT_TRUE(spin([&] { return since().find("OK") != std::string::npos; })) << since();
    EXPECT_EQ(since().rfind("\r\n+RTIM:", 0), 0u) << since();
    EXPECT_EQ(recorder.timeActualized, 1);
    std::ifstream in(log);
    // The extra parentheses keep this from being parsed as a function declaration. The log is read
    // without waiting, so its entries must be written before the OK goes out.
    std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(recorded.find("set-clock"), std::string::npos) << recorded;
    EXPECT_NE(recorded.find("clock_settime"), std::string::npos) << recorded;
    // The host clock is untouched: it is nowhere near 2030.
    EXPECT_LT(std::time(nullptr) - before, 3600);
    say("AT+RTIM?");
    ASSERT_TRUE(spin([&] { return since().find("OK") != std::string::npos; })) << since();
}

TEST_F(RdpDispatcherTest, DiagnosticInformationFromTheHardwareFile) {
    const std::string path = util::sysPath("/tmp/hwi.dat");
    {
        // The block closes the stream, so the file is complete before the command is sent.
        std::ofstream out(path);
        // The answer shows how the fields are converted: 0102 becomes 0201 and 0304 becomes 0403
        // (pairs of digits swapped), and 20261214 loses its century. The 9999 must appear nowhere:
        // xhwVer merely ends like the key hwVer.
        out << "partNo=QX12345678\nhwVer=0102\nswVer=0304\nsn=12345678\nmfgDate=20261214\nxhwVer=9999\n";
    }
    // No handshake follows, so this command is answered without one.
    connectHeadUnit();
    say("AT+RDIA");
    EXPECT_TRUE(heard("\r\n+RDIA:\"QX12345678\",\"0201\",\"0403\",\"C4\",\"12345678\",\"261214\"\r\n" + kOk));
    // No file, a FIFO (which must not hold the loop) or a file larger than the hardware file may
    // be: the fields are empty.
    const std::string empty = "\r\n+RDIA:\"\",\"\",\"\",\"C4\",\"\",\"\"\r\n" + kOk;
    std::remove(path.c_str());
    say("AT+RDIA");
    EXPECT_TRUE(heard(empty));
    // mkfifo() fails if the path exists, hence the removal before. Nobody writes to this FIFO, so
    // a plain blocking open for reading would wait forever.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    say("AT+RDIA");
    EXPECT_TRUE(heard(empty));
    std::remove(path.c_str());
    // The temporary stream closes at the end of the statement. The valid partNo line comes first,
    // yet its field must be empty: a file that is too large is ignored as a whole, not read up to
    // a limit.
    std::ofstream(path) << "partNo=QX12345678\n" << std::string(4096, '#');
    say("AT+RDIA");
    EXPECT_TRUE(heard(empty));
    std::remove(path.c_str());
}

TEST_F(RdpDispatcherTest, ASecondInstanceIsRefused) {
    EXPECT_THROW(RdpDispatcherVexo55(io, manager, hf, pbap, map, agent, notifier, coding, diagnosticProxy),
                 std::logic_error);
    // The failed construction must not have replaced or cleared the registered instance.
    EXPECT_EQ(&RdpDispatcherVexo55::get(), &rdp);
}

}  // namespace
