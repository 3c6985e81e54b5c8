/*
 * Checks when CpuHogDetector starts to suspect a process, drops the suspicion or reports it, using
 * prepared process tables instead of the real one. A test queues tables in the fixture, each
 * checkTurn that does a lookup consumes one, and isCpuHogDetected then gives the verdict. Settings
 * pass through the real XML parser from memory. Most tests call checkTurn directly with zero
 * intervals; the last one runs the monitoring thread and counts its lookups.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "supervisor/source/src/CpuHogDetector.h"
#include "supervisor/source/src/WatchdogException.h"
#include "testing/WaitUntil.h"

using namespace tarn::vigilux;

namespace {

// Hands out one prepared table per lookup; an empty queue fails the lookup.
class ScriptedTable : public ProcessTable {
public:
    // Refers to the fixture's queue instead of copying it, so a test can add tables after the
    // detector has taken ownership of this object, and can see how many are left.
    explicit ScriptedTable(std::deque<std::vector<ProcessEntry>>& tables) : m_tables(tables) {}
    bool lookup(std::vector<ProcessEntry>& entries) override {
        if (m_tables.empty()) {
            return false;
        }
        entries = m_tables.front();
        m_tables.pop_front();
        return true;
    }

private:
    std::deque<std::vector<ProcessEntry>>& m_tables;
};

std::string settingsXml(int check, int intensive, int ticks) {
    return "<c><vigilux><cpu_hog_detector><check_interval_millis type=\"int\" value=\"" +
           std::to_string(check) + "\"/><intensive_check_interval_millis type=\"int\" value=\"" +
           std::to_string(intensive) + "\"/><hog_ticks_to_kill type=\"int\" value=\"" +
           std::to_string(ticks) + "\"/></cpu_hog_detector></vigilux></c>";
}

class CpuHogTest : public ::testing::Test {
protected:
    // With both intervals at 0, every checkTurn does a lookup without waiting. The settings must
    // be loaded before the detector is built, since its constructor already checks them.
    std::unique_ptr<CpuHogDetector> detector(int ticks, int check = 0, int intensive = 0) {
        std::string xml = settingsXml(check, intensive, ticks);
        m_settings.loadFromBuffer(xml.data(), xml.size());
        return std::make_unique<CpuHogDetector>(m_settings, std::make_unique<ScriptedTable>(m_tables));
    }
    void push(std::vector<ProcessEntry> table) { m_tables.push_back(std::move(table)); }

    XmlSettings m_settings{""};
    std::deque<std::vector<ProcessEntry>> m_tables;
};

ProcessEntry proc(pid_t pid, float load) {
    return {"p" + std::to_string(pid), pid, load, 4096};
}

}  // namespace

// The first hot check only makes pid 42 the candidate, with a count of 0. The next three count 1,
// 2 and 3, so the report comes with the fourth table. Until then the pid passed in must stay
// untouched.
TEST_F(CpuHogTest, SteadyHogIsReportedAfterTicksToKillChecks) {
    auto hog = detector(3);
    for (int i = 0; i < 4; ++i) {
        push({proc(10, 1.0f), proc(42, 99.0f)});
    }
    pid_t pid = 0;
    for (int i = 0; i < 3; ++i) {
        hog->checkTurn();
        EXPECT_FALSE(hog->isCpuHogDetected(pid)) << "check " << i;
        EXPECT_EQ(0, pid);
    }
    hog->checkTurn();
    EXPECT_TRUE(hog->isCpuHogDetected(pid));
    EXPECT_EQ(42, pid);
}

// With one tick needed, two hot checks of the same pid in a row would be a report. The six tables
// never allow that: each hot one is followed by a calm, an empty or a different one.
TEST_F(CpuHogTest, SuspicionEndsWhenTheProcessCalmsDownOrLeaves) {
    auto hog = detector(1);
    push({proc(42, 99.0f)});
    push({proc(42, 5.0f)});   // released
    push({proc(42, 99.0f)});  // new candidate, counting from 0
    push({});                 // gone: released
    push({proc(42, 99.0f)});
    push({proc(43, 99.0f)});  // another process: released
    pid_t pid = 0;
    for (int i = 0; i < 6; ++i) {
        hog->checkTurn();
        EXPECT_FALSE(hog->isCpuHogDetected(pid)) << "check " << i;
    }
}

// Zero ticks is the quickest setting to report, so silence over five checks shows that a load of
// exactly 95 does not make a candidate.
TEST_F(CpuHogTest, NinetyFivePercentIsNotHot) {
    auto hog = detector(0);
    for (int i = 0; i < 5; ++i) {
        push({proc(42, 95.0f)});
    }
    pid_t pid = 0;
    for (int i = 0; i < 5; ++i) {
        hog->checkTurn();
    }
    EXPECT_FALSE(hog->isCpuHogDetected(pid));
}

// Pid 8 wins over the hotter pid 7 because it comes later in the table. The second table holds
// only pid 8, which brings its count to 1 and the report; had pid 7 been the candidate, nothing
// would be reported yet.
TEST_F(CpuHogTest, LastHotProcessInTableOrderBecomesTheCandidate) {
    auto hog = detector(1);
    push({proc(7, 99.0f), proc(8, 97.0f)});
    push({proc(8, 97.0f)});
    pid_t pid = 0;
    hog->checkTurn();
    hog->checkTurn();
    EXPECT_TRUE(hog->isCpuHogDetected(pid));
    EXPECT_EQ(8, pid);
}

TEST_F(CpuHogTest, FailedLookupReleasesTheCandidate) {
    auto hog = detector(1);
    push({proc(42, 99.0f)});
    pid_t pid = 0;
    hog->checkTurn();
    // The queue is empty at this point, which is why the next table is pushed only afterwards. If
    // the failure kept the candidate, the third check would count 1 and report it.
    hog->checkTurn();  // lookup fails
    push({proc(42, 99.0f)});
    hog->checkTurn();  // candidate again
    EXPECT_FALSE(hog->isCpuHogDetected(pid));
}

TEST_F(CpuHogTest, IntervalsGateTheChecks) {
    auto hog = detector(1, 60000, 60000);
    push({proc(42, 99.0f)});
    hog->checkTurn();
    // The table still in the queue is the proof: a lookup would have taken it.
    EXPECT_EQ(1u, m_tables.size()) << "no lookup before the check interval passed";
}

TEST_F(CpuHogTest, NegativeSettingsAreRejected) {
    // One negative value at a time, so that each of the three settings is shown to be rejected on
    // its own.
    for (auto values : {std::vector<int>{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}}) {
        std::string xml = settingsXml(values[0], values[1], values[2]);
        m_settings.loadFromBuffer(xml.data(), xml.size());
        EXPECT_THROW(CpuHogDetector(m_settings, std::make_unique<ScriptedTable>(m_tables)),
                     WatchdogException);
    }
}

namespace {

// Always finds one calm process; notes the thread of every lookup.
class ThreadNotingTable : public ProcessTable {
public:
    bool lookup(std::vector<ProcessEntry>& entries) override {
        entries = {proc(10, 1.0f)};
        // The worker thread writes these members while the test thread reads them, so each access
        // takes the mutex. The entries belong to the calling thread and need no lock.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_threads.insert(std::this_thread::get_id());
        ++m_lookups;
        return true;
    }
    // Returns a copy made under the lock, which the test can inspect while a worker goes on
    // inserting.
    std::set<std::thread::id> threads() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_threads;
    }
    unsigned lookups() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lookups;
    }

private:
    std::mutex m_mutex;
    std::set<std::thread::id> m_threads;
    unsigned m_lookups = 0;
};

}  // namespace

TEST_F(CpuHogTest, StartAndStopAreIdempotent) {
    std::string xml = settingsXml(0, 0, 1);
    m_settings.loadFromBuffer(xml.data(), xml.size());
    auto table = std::make_unique<ThreadNotingTable>();
    // Taken before the move, as the unique_ptr is empty afterwards. The detector owns the table
    // from then on, so the pointer is used only while hog lives.
    ThreadNotingTable* noted = table.get();
    CpuHogDetector hog(m_settings, std::move(table));
    hog.stopMonitoring();  // not running: nothing to stop
    hog.startMonitoring();
    hog.startMonitoring();  // already running: no second worker
    // Each worker looks up at once and then every 100 ms: a second one would show up.
    ASSERT_TRUE(testkit::waitUntil([&] { return noted->lookups() >= 4; }, std::chrono::seconds(10)));
    hog.stopMonitoring();
    hog.stopMonitoring();
    // Two workers would have left two thread ids, even if their lookups had alternated.
    EXPECT_EQ(noted->threads().size(), 1u);
    unsigned afterStop = noted->lookups();
    // Longer than two of the 100 ms periods, so a worker that survived the stop would have raised
    // the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(noted->lookups(), afterStop) << "a worker still runs after stop";

    // Started again, it runs a worker again.
    hog.startMonitoring();
    // Compared with the count at the stop, since the table keeps counting across restarts.
    EXPECT_TRUE(testkit::waitUntil([&] { return noted->lookups() > afterStop; }, std::chrono::seconds(10)));
    hog.stopMonitoring();
}
