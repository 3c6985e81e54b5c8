// The library against the simulated module running as its own program (modemsim), played
// through its control socket: an SMS delivered, a call rung and ended, the SIM removed.
#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nad/gsmlib/gsm/gsm_base.h"
#include "nad/gsmlib/gsm/gsm_calls.h"
#include "nad/gsmlib/gsm/gsm_controll.h"
#include "nad/gsmlib/gsm/gsm_network.h"
#include "nad/gsmlib/gsm/gsm_phonebook.h"
#include "nad/gsmlib/gsm/gsm_sms.h"
#include "nad/gsmlib/module/gsm_module.h"
#include "testing/DaemonProcess.h"
#include "testing/WaitUntil.h"
#include "util/SysPath.h"
#include "util/tarn_time.h"

using namespace std::chrono_literals;

namespace {

using testkit::waitUntil;

// Atomic, so that the callback may run on another thread than the test that polls the count.
std::atomic<int> g_indications{0};
void onNewSms(void*) {
    g_indications++;
}
std::atomic<int> g_atResult{0};
void onAtCmd(int cme, const char*, int) {
    g_atResult = cme;
}

// Holds the simulator process, the control connection and the mark that the library was started,
// so that TearDown can release whatever a test got as far as setting up.
class ModemSimProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        tarn_time_set_scale(0.05);
        // The process id keeps test processes running side by side in separate directories.
        // TARN_ROOT must be set. The result of mkdir is not looked at: a directory that already
        // exists will do, and one that is not there makes the chdir fail.
        std::string dir = std::string(std::getenv("TARN_ROOT")) + "/proc" + std::to_string(getpid());
        mkdir(dir.c_str(), 0700);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        // The program says "ready" once its pty and its control socket exist.
        ASSERT_TRUE(m_sim.start(
            MODEMSIM_PATH, {"--link", "/dev/ttyACM5", "--sim", "ready", "--control", "/tmp/modemsim.ctl"}));
        ASSERT_TRUE(m_sim.waitForOutput("ready")) << m_sim.output();
        m_control = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", util::sysPath("/tmp/modemsim.ctl").c_str());
        // Tried once, without a retry, so it has to come after the wait for "ready".
        ASSERT_EQ(connect(m_control, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    }
    // Runs even when an ASSERT in SetUp or in the test has failed, hence a check before each step.
    // The library is closed and its thread joined first, while the simulator is still there to
    // answer it; the simulator is stopped last.
    void TearDown() override {
        if (gsm_GetLibState() == 2) {
            gsm_Close(1);
        }
        // The thread may have ended on its own already; it is joined all the same.
        if (m_started) {
            pthread_join(Gsm_thread_handle, nullptr);
        }
        if (m_control >= 0) {
            close(m_control);
        }
        if (m_sim.running()) {
            EXPECT_EQ(m_sim.stop(SIGTERM), 0) << m_sim.output();
        }
    }
    // One control line and its answer line.
    std::string control(const std::string& line) {
        std::string text = line + "\n";
        EXPECT_EQ(write(m_control, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        std::string answer;
        pollfd p{m_control, POLLIN, 0};
        // Takes one byte at a time, so that nothing after the newline is lost to the next call.
        // The 10 s limit applies to each byte, not to the whole answer. A timeout, an error or a
        // closed connection ends the loop.
        while (answer.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
            char c;
            if (read(m_control, &c, 1) != 1) {
                break;
            }
            answer += c;
        }
        // "OK 1" and a newline become "OK 1". If no newline came, find gives npos and substr
        // returns all that was read, possibly an empty string, which then fails the caller's
        // comparison.
        return answer.substr(0, answer.find('\n'));
    }
    testkit::DaemonProcess m_sim;
    int m_control = -1;
    // Set only after gsm_Init has returned 0, so that TearDown does not join a thread that was not
    // started.
    bool m_started = false;
    gsm_params_t params{};
};

TEST_F(ModemSimProcessTest, SmsPhonebookCallsAndSimThroughTheControlSocket) {
    // The control socket answers before the library is started, so bad commands can be tried
    // first.
    EXPECT_EQ(control("hello"), "ERROR unknown command");
    EXPECT_EQ(control("ring 12ab"), "ERROR bad number");

    g_indications = 0;
    gsm_RegisterCallBack(11, onNewSms, 0);
    gsm_AutoEnableNewSmsReporting(1);
    std::snprintf(params.if1, sizeof(params.if1), "%s", "/dev/ttyACM5");
    params.features = GSM_FEAT_BASE | GSM_FEAT_AUDIO | GSM_FEAT_NET | GSM_FEAT_CALLS | GSM_FEAT_PHBOOK |
                      GSM_FEAT_SMS | GSM_FEAT_LOCALCL;
    params.callsOption = 1;
    ASSERT_EQ(gsm_Init(&params), 0);
    m_started = true;
    // The SIM phonebook and the SMS service come up against the program's models.
    ASSERT_TRUE(waitUntil([] { return gsm_SIMisReady() == 1; }, 20s));
    // The service centre query serves as the sign that SMS is up: it is repeated until it returns
    // 0, and the text it fills in is not used.
    ASSERT_TRUE(waitUntil(
        [] {
            char sca[40];
            return gsm_SmsCenterGet(sca, sizeof(sca)) == 0;
        },
        20s));
    ASSERT_TRUE(waitUntil([] { return gsm_GetNetStat() == 1; }, 20s));

    // AT+CNMI=1,2: a class 2 message is stored and announced, the others go to the terminal.
    EXPECT_EQ(control("sms class=2 +4917612345 Gr\xC3\xBC\xC3\x9F\x65"), "OK 301");
    EXPECT_TRUE(waitUntil([] { return g_indications.load() >= 1; }, 10s));
    // The answer to the stored class 2 message carried a number; these two get a plain OK.
    EXPECT_EQ(control("sms class=1 +4917612345 Direct"), "OK");
    EXPECT_EQ(control("sms +4917612345 Without class"), "OK");
    EXPECT_EQ(control("sms class=4 +4917612345 No such class"), "ERROR bad class");

    // With no call, the list is a bare OK. The 1 that ring answers next is the index that hangup
    // takes below.
    EXPECT_EQ(control("calls"), "OK");
    EXPECT_EQ(control("ring +4930111"), "OK 1");
    ASSERT_TRUE(waitUntil([] { return gsm_GetFirstCallState() == CALL_INCOMING; }, 10s));
    EXPECT_EQ(control("calls"), "OK 1,1,4,+4930111");
    EXPECT_EQ(control("calls now"), "ERROR unknown command");
    EXPECT_EQ(control("hangup 1"), "OK");
    // Waits for the library to drop the call as well; the next line asks the simulator for its own
    // view.
    ASSERT_TRUE(waitUntil([] { return gsm_GetNumberCalls() == 0; }, 10s));
    EXPECT_EQ(control("calls"), "OK");
    EXPECT_EQ(control("hangup 9"), "ERROR bad call index");

    EXPECT_EQ(control("sim insert 8949"), "ERROR unknown command");
    EXPECT_EQ(control("sim remove"), "OK");
    // Cleared before the command goes out: cleared afterwards, it could wipe out a result that has
    // already arrived.
    g_atResult = 0;
    ASSERT_EQ(gsm_SendATCmd("AT+CPIN?", onAtCmd), 0);
    EXPECT_TRUE(waitUntil([] { return g_atResult.load() == 10; }, 10s));  // SIM not inserted
}

}  // namespace
