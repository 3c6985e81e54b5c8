#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "supervisor/source/src/CpuHogDetector.h"
#include "supervisor/source/src/WatchdogException.h"

using namespace tarn::vigilux;

namespace {

// Hands out one prepared table per lookup; an empty queue fails the lookup.
class ScriptedTable : public ProcessTable {
public:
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
    hog->checkTurn();  // lookup fails
    push({proc(42, 99.0f)});
    hog->checkTurn();  // candidate again
    EXPECT_FALSE(hog->isCpuHogDetected(pid));
}

TEST_F(CpuHogTest, IntervalsGateTheChecks) {
    auto hog = detector(1, 60000, 60000);
    push({proc(42, 99.0f)});
    hog->checkTurn();
    EXPECT_EQ(1u, m_tables.size()) << "no lookup before the check interval passed";
}

TEST_F(CpuHogTest, NegativeSettingsAreRejected) {
    for (auto values : {std::vector<int>{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}}) {
        std::string xml = settingsXml(values[0], values[1], values[2]);
        m_settings.loadFromBuffer(xml.data(), xml.size());
        EXPECT_THROW(CpuHogDetector(m_settings, std::make_unique<ScriptedTable>(m_tables)),
                     WatchdogException);
    }
}

TEST_F(CpuHogTest, StartAndStopAreIdempotent) {
    auto hog = detector(1, 60000, 60000);
    hog->stopMonitoring();
    hog->startMonitoring();
    hog->startMonitoring();
    hog->stopMonitoring();
    hog->stopMonitoring();
}
