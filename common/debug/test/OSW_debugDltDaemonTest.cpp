// Log lines reach a real dlt-daemon, started privately below TARN_ROOT with its own FIFO
// directory, control socket and TCP port; the log-storage trigger makes it write them to
// /tmp/logbuffer, read back with dlt-convert.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "debug/OSW_debug.h"
#include "debug/OSW_debugTest.h"
#include "testing/DaemonProcess.h"
#include "testing/Prerequisite.h"
#include "testing/RunProgram.h"
#include "testing/TestRoot.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* kDaemon = "/usr/bin/dlt-daemon";
const char* kConvert = "/usr/bin/dlt-convert";

int freeTcpPort() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = -1;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(s);
    return port;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <typename Predicate>
bool waitFor(Predicate done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class PrivateDltDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        TARN_REQUIRE(access(kDaemon, X_OK) == 0 && access(kConvert, X_OK) == 0,
                     "dlt-daemon or dlt-convert not installed");
        m_tmp = testkit::root() + "/tmp";
        m_storage = m_tmp + "/logbuffer";
        fs::create_directories(m_storage);
        std::ofstream(m_storage + "/dlt_logstorage.conf") << "[FILTER1]\n"
                                                             "LogAppName=TST\n"
                                                             "ContextName=.*\n"
                                                             "LogLevel=DLT_LOG_VERBOSE\n"
                                                             "File=tarn\n"
                                                             "FileSize=100000\n"
                                                             "NOFiles=1\n"
                                                             "SyncBehavior=ON_DEMAND\n";
        std::string config = testkit::root() + "/dlt.conf";
        std::ofstream(config) << "ECUId = TST1\n"
                                 "SharedMemorySize = 100000\n"
                                 "LoggingMode = 0\n"
                                 "LoggingLevel = 6\n"
                                 "PersistanceStoragePath = "
                              << m_tmp << "\nControlSocketPath = " << m_tmp
                              << "/dlt-ctrl.sock\n"
                                 "UDPConnectionSetup = 0\n"
                                 "OfflineLogstorageMaxDevices = 1\n"
                                 "OfflineLogstorageDirPath = "
                              << m_storage << "\n";
        // The free port may be taken by another test before the daemon binds it: the daemon
        // then ends, and starts again on another port.
        bool up = false;
        for (int attempt = 0; attempt < 5 && !up; ++attempt) {
            fs::remove(m_tmp + "/dlt");
            fs::remove(m_tmp + "/dlt-ctrl.sock");
            int port = freeTcpPort();
            ASSERT_GT(port, 0);
            ASSERT_TRUE(m_daemon.start(kDaemon, {"-c", config, "-t", m_tmp, "-p", std::to_string(port)}))
                << m_daemon.output();
            waitFor([&] { return daemonUp() || !m_daemon.running(); }, 20s);
            up = daemonUp() && m_daemon.running();
            if (!up) {
                m_daemon.stop(SIGTERM, 3s);
                ASSERT_NE(m_daemon.output().find("Address already in use"), std::string::npos)
                    << "private dlt-daemon did not come up:\n"
                    << m_daemon.output();
            }
        }
        ASSERT_TRUE(up) << "private dlt-daemon did not come up:\n" << m_daemon.output();
    }
    bool daemonUp() const { return fs::exists(m_tmp + "/dlt") && fs::exists(m_tmp + "/dlt-ctrl.sock"); }
    void TearDown() override { m_daemon.stop(SIGTERM, 3s); }

    // Text of every stored log file, as dlt-convert prints it.
    std::string storedLog() {
        std::string text;
        for (const auto& entry : fs::directory_iterator(m_storage)) {
            if (entry.path().extension() != ".dlt") {
                continue;
            }
            testkit::RunResult converted = testkit::runCommand(kConvert, {"-a", entry.path().string()});
            text += converted.out + converted.err;
        }
        return text;
    }

    std::string m_tmp;
    std::string m_storage;
    testkit::DaemonProcess m_daemon;
};

TEST_F(PrivateDltDaemon, LinesReachTheDaemonAndTheTriggerStoresThem) {
    oswtest::LogCapture capture;
    OSW_debugKeepStderr(0);  // this time standard error goes into the log
    std::string keepEnv = getenv("TARN_DEBUG_KEEP_STDERR") ? getenv("TARN_DEBUG_KEEP_STDERR") : "";
    unsetenv("TARN_DEBUG_KEEP_STDERR");
    FILE* savedStderr = stderr;
    OSW_debugInit(0, "TST", "debug_dlt_test");
    bool redirected = stderr != savedStderr;
    stderr = savedStderr;
    OSW_debugKeepStderr(1);
    if (!keepEnv.empty()) {
        setenv("TARN_DEBUG_KEEP_STDERR", keepEnv.c_str(), 1);
    }
    OSW_debugOut(0, "hello from tarn %d", 42);
    OSW_ERROR("something %s", "failed");

    // The daemon reads its FIFO and its control socket in one loop: repeat the request
    // until the lines are in the stored file.
    std::string trigger = m_storage + "/logtrigger.info";
    std::string log;
    int result = -1;
    bool stored = waitFor(
        [&] {
            fs::remove(trigger);
            result = OSW_debugTriggerWriteLogFile("dlt test");
            log = storedLog();
            return result == 0 && log.find("something failed") != std::string::npos;
        },
        5s);
    OSW_debugDeinit();
    ASSERT_TRUE(stored) << "result " << result << "\nstored:\n" << log << "\ndaemon:\n" << m_daemon.output();
    EXPECT_EQ(readFile(trigger), "dlt test");

    auto lineOf = [&](const std::string& text) {
        size_t at = log.find(text);
        size_t begin = log.rfind('\n', at);
        return log.substr(begin == std::string::npos ? 0 : begin + 1, log.find('\n', at) - begin);
    };
    EXPECT_NE(lineOf("hello from tarn 42").find("TST1 TST- TST- log info V 1 [hello from tarn 42"),
              std::string::npos)
        << log;
    EXPECT_NE(lineOf("ERROR: OSW_debugDltDaemonTest.cpp:").find("log error"), std::string::npos) << log;
    EXPECT_TRUE(redirected);
    EXPECT_NE(lineOf("OSW_debugInit(debug_dlt_test)stderr redirection test").find("log fatal"),
              std::string::npos)
        << log;
}

size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// Backtrace requests whose lines DLT does not take reach file descriptor 2, whole: before the layer
// registers, after its exit handler, and while the daemon does not read (stopped) and libdlt's
// buffer is full.
TEST_F(PrivateDltDaemon, RequestLinesThatDltDoesNotTakeReachStandardError) {
    struct Case {
        std::vector<std::string> args;
        bool stopDaemon;
    };
    const Case cases[] = {
        {{"refused-before-init"}, false},
        {{"refused-after-exit"}, false},
        {{"refused-by-daemon", "6000"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        if (c.stopDaemon) {
            ASSERT_TRUE(m_daemon.signal(SIGSTOP));
        }
        testkit::DaemonProcess child;
        // this process's own registration may have set it for the root of an earlier test
        ASSERT_TRUE(child.start(testkit::binary("common/debug/debug_threads_child"), c.args,
                                {{"DLT_PIPE_DIR", m_tmp}}));
        EXPECT_EQ(child.waitExit(60s), 0) << child.output();
        if (c.stopDaemon) {
            ASSERT_TRUE(m_daemon.signal(SIGCONT));
        }
        const std::string pid = std::to_string(child.pid());
        const std::string err = child.standardError();
        EXPECT_EQ(countOf(err, "\t FATAL: caught SIGNAL [SIGUSR2] in [PID:" + pid + " TID:" + pid + "]"), 5u)
            << err;
        EXPECT_EQ(countOf(err, "\t BTRC: [tid: " + pid + "] #0 "), 5u) << err;
        EXPECT_EQ(countOf(err, "\t " + std::string(54, '-') + "\n"), 5u) << err;
        EXPECT_NE(err.find("refused 5\n"), std::string::npos) << err;
    }
}

// A line written while the program ends (a backtrace request arriving during exit, say) comes
// after libdlt's own exit handler has freed the context: it must not reach DLT any more.
void logAtExit() {
    OSW_debugOut(0, "%s() line during exit", "logAtExit");
}

TEST(DltExit, LineWrittenAfterLibdltsExitHandlerIsHarmless) {
    EXPECT_EXIT(
        {
            // Registered before libdlt's handler, so it runs after it.
            std::atexit(logAtExit);
            OSW_debugInit(0, "TST", "dltexit");
            OSW_debugOut(0, "%s() registered", "main");
            std::exit(7);
        },
        ::testing::ExitedWithCode(7), "");
}

}  // namespace
