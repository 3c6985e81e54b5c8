// Log-storage trigger without a (working) DLT daemon: refusal, bounded wait, errors.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "debug/OSW_debug.h"
#include "debug/OSW_debugTest.h"
#include "testing/TestRoot.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so its absence shows up as a failed
// comparison.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class DebugTrigger : public ::testing::Test {
protected:
    void SetUp() override {
        m_trigger = testkit::prepare("/tmp/logbuffer/logtrigger.info");
        // An existing file at this path makes the trigger return 1, so a leftover from an earlier
        // test would change the result of the next.
        fs::remove(m_trigger);
        // The silent-daemon test closes its listener but leaves the socket file behind, and bind
        // fails on a path that already exists.
        fs::remove(util::sysPath("/tmp/dlt-ctrl.sock"));
        OSW_debugSetTriggerTimeoutMs(300);
    }
    // The timeout is not held in the fixture, so it has to be put back for tests that run later in
    // the same process.
    void TearDown() override { OSW_debugSetTriggerTimeoutMs(3000); }

    // Runs the trigger and returns its result and how long it took.
    int trigger(const char* reason, std::chrono::milliseconds* took = nullptr) {
        auto start = std::chrono::steady_clock::now();
        int result = OSW_debugTriggerWriteLogFile(reason);
        if (took != nullptr) {
            *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                          start);
        }
        return result;
    }

    oswtest::LogCapture m_log;
    std::string m_trigger;
};

TEST_F(DebugTrigger, WithoutDaemonFailsAtOnceAndKeepsTheTriggerFile) {
    std::chrono::milliseconds took{};
    EXPECT_EQ(trigger("crash in hf", &took), -1);
    // The limit lies below the 3000 ms that TearDown sets, so a wait of that length would fail
    // here.
    EXPECT_LT(took.count(), 2000);
    EXPECT_EQ(readFile(m_trigger), "crash in hf");
    EXPECT_TRUE(m_log.contains("cannot connect to the DLT daemon", OSW_DEBUG_KIND_ERROR));
}

TEST_F(DebugTrigger, SecondTriggerIsRefusedWhileTheFileExists) {
    EXPECT_EQ(trigger("first"), -1);
    ::testing::internal::CaptureStderr();
    // The first call failed, yet the file it left is enough to block this one, hence 1 and not -1.
    EXPECT_EQ(trigger("second"), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "OSW_debugTriggerWriteLogFile() - ignored - log write already in progress\n");
    EXPECT_EQ(readFile(m_trigger), "first");
}

TEST_F(DebugTrigger, SymlinkAtTheTriggerPathIsNotFollowed) {
    std::string target = testkit::prepare("/tmp/other.txt");
    std::ofstream(target) << "keep";
    fs::create_symlink(target, m_trigger);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(trigger("evil"), 1);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(readFile(target), "keep");
}

TEST_F(DebugTrigger, SilentDaemonEndsWithAnErrorWithinTheBound) {
    std::string path = util::sysPath("/tmp/dlt-ctrl.sock");
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    // copy adds no terminator; the zeroed address and the strict length check above leave a final
    // zero byte.
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Nothing accepts, but the kernel completes connections from the backlog, so the trigger
    // connects and then waits for an answer.
    ASSERT_EQ(listen(listener, 4), 0);

    std::chrono::milliseconds took{};
    EXPECT_EQ(trigger("silent", &took), -1);
    close(listener);
    // The lower bound proves that the call really waited, with 50 ms of slack under the 300 ms
    // from SetUp.
    EXPECT_GE(took.count(), 250);
    EXPECT_LT(took.count(), 2000);
    EXPECT_TRUE(m_log.contains("no answer from the DLT daemon within 300 ms", OSW_DEBUG_KIND_ERROR));
}

}  // namespace
