// The test shell on a pty as standard input, against the simulated module.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nad/gsmlib/gsm/gsm_base.h"
#include "nad/gsmlib/gsm/gsm_calls.h"
#include "nad/gsmlib/gsm/gsm_controll.h"
#include "nad/gsmlib/gsm/gsm_network.h"
#include "nad/gsmlib/platform/gsm_log.h"
#include "nad/gsmlib/platform/os_wrapp.h"
#include "simulator/modem/CallModel.h"
#include "simulator/modem/ModemSim.h"
#include "simulator/modem/NetworkModel.h"
#include "testing/WaitUntil.h"
#include "util/tarn_time.h"

using namespace std::chrono_literals;

namespace {

// Guards g_log, which the library's log hook fills while the test thread reads it.
std::mutex g_mutex;
std::vector<std::string> g_log;

void onLog(const char* text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_log.emplace_back(text);
}

// Returns a copy, so callers can search it at leisure without holding up the hook. Lines are only
// appended during a test, so an index found in one copy stays valid in later ones.
std::vector<std::string> logLines() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_log;
}

using testkit::waitUntil;

// Index of the first log line at or after from containing text; -1 when none.
long findLog(const std::string& text, long from = 0) {
    auto lines = logLines();
    for (long i = from; i < static_cast<long>(lines.size()); ++i) {
        if (lines[i].find(text) != std::string::npos) {
            return i;
        }
    }
    return -1;
}

// Takes a new copy of the log at each try. Index 0 is a valid hit, hence the comparison with -1's
// side of zero rather than a truth test.
bool waitLog(const std::string& text, long from = 0) {
    return waitUntil([&] { return findLog(text, from) >= 0; }, 10s);
}

// Runs the real library against a simulated module and drives it as a user at a terminal would.
// type() writes to the pty's master, the shell reads the other end as descriptor 0, its commands
// reach the module over the link, and results come back as log lines through onLog(). Tests take
// mark() before typing and search from there, so that older lines can't satisfy a wait.
class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        tarn_time_set_scale(0.05);
        g_log.clear();
        m_master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(m_master, 0);
        // The slave side can be opened only after the master has been granted and unlocked.
        // O_NOCTTY keeps either end from becoming the test's controlling terminal.
        ASSERT_EQ(grantpt(m_master), 0);
        ASSERT_EQ(unlockpt(m_master), 0);
        int slave = open(ptsname(m_master), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        // Keeps the real standard input so that TearDown() can put it back. The slave's own
        // descriptor can be closed after dup2(), since descriptor 0 holds the terminal open.
        m_stdin = dup(0);
        ASSERT_EQ(dup2(slave, 0), 0);
        close(slave);
        // Non-blocking mode is what ends drain() once the echo is used up, and what lets type()
        // empty the echo when a write finds the buffer full.
        fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);

        {
            // Set under the simulator's lock and before it starts, so the library finds a SIM that
            // asks for no PIN.
            std::lock_guard<std::mutex> lock(modem.mutex());
            modem.sim().state = modemsim::SimCard::State::Ready;
        }
        modem.addModel(calls);
        modem.addModel(network);
        ASSERT_TRUE(modem.start());
        std::snprintf(params.if1, sizeof(params.if1), "%s", modem.linkPath().c_str());
        // The SMS feature is left out on purpose of the SMS test, which expects a well-formed
        // message to fail at the send.
        params.features = GSM_FEAT_BASE | GSM_FEAT_AUDIO | GSM_FEAT_NET | GSM_FEAT_CALLS | GSM_FEAT_TEST;
        params.callsOption = 1;
        ASSERT_EQ(gsm_Init(&params), 0);
        // The hook is stored in __aphgsm, so the context has to exist first. Lines logged before
        // this point are not in g_log.
        ASSERT_TRUE(waitUntil([] { return gsm_GetLibState() == 2 && __aphgsm != nullptr; }, 20s));
        extset_error_hook(__aphgsm, onLog);
        // Tests start with the SIM ready and the network state at 1, so dialling and searching
        // needn't wait for either.
        ASSERT_TRUE(waitUntil([] { return gsm_GetPinState() == SIM_READY; }, 20s));
        ASSERT_TRUE(waitUntil([] { return gsm_GetNetStat() == 1; }, 20s));
    }
    void TearDown() override {
        if (gsm_GetLibState() == 2) {
            gsm_Close(1);
        }
        // The library's thread is joined before the simulator stops and before descriptor 0
        // changes back, so it never runs on without its module or terminal.
        pthread_join(Gsm_thread_handle, nullptr);
        modem.stop();
        if (m_stdin >= 0) {
            dup2(m_stdin, 0);
            close(m_stdin);
        }
        if (m_master >= 0) {
            close(m_master);
        }
    }
    // Types text on the terminal and drains the echo.
    void type(const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            // A write may take only part of the text, so the loop goes on from done. When nothing
            // is taken, the echo is read away to make room, because an unread echo can fill the
            // terminal's buffers.
            ssize_t n = write(m_master, text.data() + done, text.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else {
                drain();
                std::this_thread::sleep_for(2ms);
            }
        }
        drain();
    }
    void drain() {
        char buf[1024];
        while (read(m_master, buf, sizeof(buf)) > 0) {
        }
    }
    long mark() const { return static_cast<long>(logLines().size()); }

    gsm_params_t params{};
    int m_master = -1;
    int m_stdin = -1;
    // Declared before calls, whose constructor uses it; members are built in this order.
    modemsim::ModemSim modem{"/dev/ttyACM0"};
    std::shared_ptr<modemsim::CallModel> calls = std::make_shared<modemsim::CallModel>(modem);
    std::shared_ptr<modemsim::NetworkModel> network = std::make_shared<modemsim::NetworkModel>();
};

TEST_F(ShellTest, HelpListsEveryCommandInTableOrderAndUnknownWordsAreLogged) {
    long from = mark();
    type("help\r");
    ASSERT_TRUE(waitLog("test_Help: possible cmds are:", from));
    long head = findLog("test_Help: possible cmds are:", from);
    // The last line checked is head + 51, so the log must hold head + 52 lines before the copy
    // below is taken.
    ASSERT_TRUE(waitUntil([&] { return mark() >= head + 52; }, 5s));
    auto lines = logLines();
    EXPECT_NE(lines[head + 1].find("dial=<number>"), std::string::npos);
    EXPECT_NE(lines[head + 4].find("ecmd=<\"ATCommand\"> e.g. AT+CPIN?"), std::string::npos);
    EXPECT_NE(lines[head + 16].find("help ->shows this help"), std::string::npos);
    EXPECT_NE(lines[head + 51].find("lock=<msec>"), std::string::npos);

    from = mark();
    // The word begins with a valid command, which shows that the whole word is compared and not
    // just its start.
    type("helpme\r");
    EXPECT_TRUE(waitLog("test_UnrecognisedCmd: unknown cmd:helpme", from));
    type("xyzzy=1\r");
    EXPECT_TRUE(waitLog("test_UnrecognisedCmd: unknown cmd:xyzzy=1", from));
    // Checked after both refusals were logged, so help printed by either word would be seen.
    EXPECT_EQ(findLog("possible cmds", from), -1);
}

TEST_F(ShellTest, NetworkSearchPrintsTheFoundOperators) {
    long from = mark();
    type("nlist\r");
    ASSERT_TRUE(waitLog("test_gsm_NetworkSearch: success (0)", from));
    ASSERT_TRUE(waitLog("test_NetSearchClbk: FOUND 3 NETWORKS", from));
    EXPECT_TRUE(waitLog("test_NetSearchClbk: OPCODE:26201", from));
    EXPECT_TRUE(waitLog("test_NetSearchClbk: OPNAME:o2 - de", from));
}

TEST_F(ShellTest, DialAndHangUpReachTheModule) {
    long from = mark();
    type("dial=0123456\r");
    ASSERT_TRUE(waitLog("test_Dial: success (0)", from));
    // The success line reports the shell's call, the transcript shows the command at the module,
    // and the callback's -1 is the final result; they are awaited one after the other.
    ASSERT_TRUE(modem.waitForCommand("ATD0123456;", 5s));
    ASSERT_TRUE(waitLog("test_StdApiClbk: result:-1 (succes)", from));
    ASSERT_TRUE(waitUntil([&] { return calls->calls().size() == 1; }, 5s));
    calls->alert(1);
    calls->answer(1);
    ASSERT_TRUE(waitUntil([] { return gsm_GetFirstCallState() == 0; }, 10s));

    // A new mark keeps results logged while dialling from counting for the rejection.
    from = mark();
    type("crej\r");
    ASSERT_TRUE(waitLog("test_gsm_RejectCall: success (0)", from));
    EXPECT_TRUE(waitUntil([&] { return calls->calls().empty(); }, 10s));
    EXPECT_TRUE(waitLog("test_StdApiClbkWithS32Param: result:-1 (succes)", from));
}

TEST_F(ShellTest, MalformedArgumentsAreRefusedBeforeAnyATCommand) {
    long from = mark();
    // In an AT dial line a semicolon ends the number and another command may follow, so this
    // argument, if accepted, would also send +CFUN=0.
    type("dial=0123;+CFUN=0\r");
    ASSERT_TRUE(waitLog("test_Dial: argument 1 not accepted", from));
    type("setps=9\r");
    ASSERT_TRUE(waitLog("test_set_PSState: ps out of range :9 !", from));
    type("setps=x2\r");
    ASSERT_TRUE(waitLog("test_set_PSState: bad number:x2", from));
    // 35 digits, refused for their length although each character is valid.
    type("dtmf=12345678901234567890123456789012345\r");
    ASSERT_TRUE(waitLog("test_gsm_SendDtmf: argument 1 too long", from));
    // Covers the whole session from the module's start: no line may begin with ATD, and none may
    // contain CFUN=0.
    auto t = modem.transcript();
    EXPECT_TRUE(std::none_of(t.begin(), t.end(), [](const std::string& l) {
        return l.rfind("ATD", 0) == 0 || l.find("CFUN=0") != std::string::npos;
    }));

    from = mark();
    // No carriage return ends these 600 characters, so they never form a command; the wait is for
    // the line about the input count instead.
    type(std::string(600, 'a'));
    EXPECT_TRUE(waitLog("in->inbcnt = 0!!!", from));
}

// The message word is UTF-8 (here without the SMS module, so the send itself fails);
// malformed UTF-8 and separators are refused by the argument check.
TEST_F(ShellTest, SmsTextIsTakenAsUtf8) {
    // The first text has characters of one to four bytes. Its letter after \x9F is written as \x65
    // because a hex escape takes in each hex digit that follows, and a plain e would be read as
    // part of it. The refused ones are a lead byte without its continuation, an overlong two-byte
    // form and a separator.
    struct Case {
        std::string text;
        const char* log;
    } cases[] = {
        {"Gr\xC3\xBC\xC3\x9F\x65\xE2\x82\xAC\xF0\x9F\x98\x80", "test_gsm_SMSSend: failed (-1)"},
        {"plain", "test_gsm_SMSSend: failed (-1)"},
        {"bad\xC3(", "test_gsm_SMSSend: argument 1 not accepted"},
        {"over\xC0\xAF", "test_gsm_SMSSend: argument 1 not accepted"},
        {"a;b", "test_gsm_SMSSend: argument 1 not accepted"},
    };
    for (const auto& c : cases) {
        // Taken anew in each round, because neighbouring cases expect the same log line.
        long from = mark();
        type("ssms=" + c.text + "\r");
        EXPECT_TRUE(waitLog(c.log, from)) << c.text;
    }
}

TEST_F(ShellTest, PinNeverReachesTheLog) {
    long from = mark();
    type("epin=4711\r");
    ASSERT_TRUE(waitLog("test_gsm_EnterPin: cmd:epin=****", from));
    // Both lines share a prefix, so the search starts one past the masked echo; otherwise the echo
    // itself would count as the result.
    ASSERT_TRUE(waitLog("test_gsm_EnterPin: ", findLog("test_gsm_EnterPin: cmd:", from) + 1));
    // Leaves time for late lines. The loop then scans the log from its beginning and not from the
    // mark.
    std::this_thread::sleep_for(100ms);
    for (const auto& line : logLines()) {
        EXPECT_EQ(line.find("4711"), std::string::npos) << line;
    }
}

TEST_F(ShellTest, LogMaskTakesOneBitPerHexDigit) {
    long from = mark();
    // Each digit supplies one bit: 1, 0, 1, 0, 1 make binary 10101, which is 0x15. The log prints
    // the mask in hex, hence 15 and not 21.
    type("slog=10101\r");
    ASSERT_TRUE(waitLog("test_gsm_SetLogLev: new log lev :15", from));
    // The mask belongs to the running library, so it is copied under the library's lock and
    // compared after the release.
    osw_LibLock();
    uint32_t mask = __aphgsm->mask;
    osw_LibUnlock();
    EXPECT_EQ(mask, 0x15u);
}

}  // namespace
