// The SIM-detect monitor on a real line file below the test root: debounce on the loop,
// reports, wrong bytes, a quick stop and the one-shot read.
#include "nad/src/SimCardMonitor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "testing/LoopThread.h"
#include "testing/TestRoot.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const kLine = "/dev/tarn/modem/sim-detect";

// Changes the line's level in place, as the hardware line does.
void setLine(char level) {
    int fd = open(testkit::prepare(kLine).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, &level, 1, 0), 1);
    close(fd);
}

class SimCardMonitorTest : public ::testing::Test {
protected:
    void SetUp() override { unlink(testkit::prepare(kLine).c_str()); }

    void startWith(char level) {
        setLine(level);
        monitor.registerNotification([this](bool present) {
            reports.push_back(present);
            reportedAt.push_back(Clock::now());
        });
        monitor.start();
    }

    // Runs the loop for a while, collecting reports.
    void runFor(std::chrono::milliseconds d) {
        testkit::runUntil(
            io, [] { return false; }, d);
    }

    tarn::armi::IoService io;
    SimCardMonitor monitor{io};
    std::vector<bool> reports;
    std::vector<Clock::time_point> reportedAt;
};

TEST_F(SimCardMonitorTest, StateAtStartIsReportedAfterTheDebounce) {
    auto started = Clock::now();
    startWith('1');
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return !reports.empty(); }, 10s));
    EXPECT_EQ(reports, std::vector<bool>{true});
    EXPECT_GE(reportedAt[0] - started, 900ms);
    runFor(1500ms);
    EXPECT_EQ(reports.size(), 1u) << "one report only";
}

TEST_F(SimCardMonitorTest, ShortPullIsNotReportedAndTheLastChangeCounts) {
    startWith('1');
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return !reports.empty(); }, 10s));
    // Pulled and pushed back within the debounce: nothing.
    setLine('0');
    runFor(300ms);
    setLine('1');
    runFor(2000ms);
    EXPECT_EQ(reports, std::vector<bool>{true});

    // 0, 1 after 0.5 s, 0 after 0.5 s: one report, false, 1 s after the last change.
    setLine('0');
    runFor(500ms);
    setLine('1');
    runFor(500ms);
    setLine('0');
    auto lastChange = Clock::now();
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return reports.size() == 2; }, 10s));
    EXPECT_FALSE(reports[1]);
    EXPECT_GE(reportedAt[1] - lastChange, 800ms);
    runFor(1500ms);
    EXPECT_EQ(reports.size(), 2u);
}

TEST_F(SimCardMonitorTest, WrongByteIsIgnoredAndStopDoesNotWaitForThePoll) {
    startWith('x');
    runFor(1500ms);
    EXPECT_TRUE(reports.empty());
    setLine('1');
    ASSERT_TRUE(testkit::runUntil(
        io, [&] { return reports.size() == 1; }, 10s));
    // The worker is waiting in its 5 s poll now.
    std::this_thread::sleep_for(200ms);
    auto before = Clock::now();
    monitor.stop();
    EXPECT_LT(Clock::now() - before, 2s);
    // Started again, it reopens the line and keeps its last state.
    monitor.start();
    runFor(1500ms);
    EXPECT_EQ(reports.size(), 1u);
    monitor.stop();
}

TEST_F(SimCardMonitorTest, OneShotReadNeedsNoStartedMonitor) {
    bool present = false;
    EXPECT_FALSE(monitor.isSimPresent(present)) << "no line yet";
    setLine('1');
    EXPECT_TRUE(monitor.isSimPresent(present));
    EXPECT_TRUE(present);
    setLine('0');
    EXPECT_TRUE(monitor.isSimPresent(present));
    EXPECT_FALSE(present);
    setLine('?');
    present = true;
    EXPECT_FALSE(monitor.isSimPresent(present));
    EXPECT_TRUE(present) << "left alone";
}

}  // namespace
