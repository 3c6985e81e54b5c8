/*
 * Samples the process table from a worker thread and reports a process whose load stays over the
 * threshold. workerThreadFunc() calls checkTurn() in a loop; a check that finds a hot process
 * makes it the candidate, and later checks count it up or let it go. While there is a candidate,
 * the intensive interval applies. m_mutex guards the candidate, the count and the result, which
 * isCpuHogDetected() reads from other threads.
 */
#include "supervisor/source/src/CpuHogDetector.h"

#include <chrono>

#include "supervisor/source/src/VigiluxLog.h"
#include "supervisor/source/src/WatchdogException.h"
#include "supervisor/source/src/WatchdogSettings.h"
#include "supervisor/source/src/WorkerThread.h"
#include "util/TimeScale.h"

namespace tarn {
namespace vigilux {

CpuHogDetector::CpuHogDetector()
    : CpuHogDetector(WatchdogSettings::instance(), std::make_unique<SystemProcessTable>()) {}

CpuHogDetector::CpuHogDetector(XmlSettings& settings, std::unique_ptr<ProcessTable> table)
    : m_lastCheckTimer(TimerFactory::createTimer(TimerFactory::Monotonic)), m_table(std::move(table)) {
    int check = boost::get<int>(settings.getValue("vigilux.cpu_hog_detector.check_interval_millis"));
    int intensive =
        boost::get<int>(settings.getValue("vigilux.cpu_hog_detector.intensive_check_interval_millis"));
    int ticks = boost::get<int>(settings.getValue("vigilux.cpu_hog_detector.hog_ticks_to_kill"));
    // Negative values are rejected before the casts below: -1 would become 4294967295, as an
    // interval about 49 days. Zero passes, and then each turn checks.
    if (check < 0) {
        throw WatchdogException("invalid check_interval_millis", "CpuHogDetector", LoadSettingsError);
    }
    if (intensive < 0) {
        throw WatchdogException("invalid intensive_check_interval_millis", "CpuHogDetector",
                                LoadSettingsError);
    }
    if (ticks < 0) {
        throw WatchdogException("invalid hog_ticks_to_kill", "CpuHogDetector", LoadSettingsError);
    }
    m_checkInterval = static_cast<uint32_t>(check);
    m_intensiveCheckInterval = static_cast<uint32_t>(intensive);
    m_hogTicksToKill = static_cast<uint32_t>(ticks);
    vigiluxLogDebug(1, "vigilux.cpu_hog_detector.check_interval_millis: %d", check);
    vigiluxLogDebug(1, "vigilux.cpu_hog_detector.intensive_check_interval_millis: %d", intensive);
    vigiluxLogDebug(1, "vigilux.cpu_hog_detector.hog_ticks_to_kill: %d", ticks);
}

CpuHogDetector::~CpuHogDetector() {
    stopMonitoring();
}

void CpuHogDetector::startMonitoring() {
    // A second call must stop here: assigning to m_thread while it is joinable would end the
    // program.
    if (m_running.exchange(true)) {
        return;
    }
    m_thread = startWorkerThread([this] { workerThreadFunc(); });
}

void CpuHogDetector::stopMonitoring() {
    if (!m_running.exchange(false)) {
        return;
    }
    if (m_thread.joinable()) {
        // The worker sees the cleared flag only after its current turn and sleep, so the join can
        // last that long.
        m_thread.join();
    }
}

bool CpuHogDetector::isCpuHogDetected(pid_t& pid) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // pid is written either way: 0 while no hog is detected.
    pid = m_hogDetected ? m_candidatePid : 0;
    return m_hogDetected;
}

void CpuHogDetector::workerThreadFunc() {
    while (m_running.load()) {
        checkTurn();
        util::sleepFor(std::chrono::milliseconds(100));
    }
}

void CpuHogDetector::checkTurn() {
    bool suspect;
    {
        // The lock is released before the table is read, so isCpuHogDetected() does not wait for
        // the lookup.
        std::lock_guard<std::mutex> lock(m_mutex);
        suspect = m_candidatePid > 0;
    }
    uint32_t interval = suspect ? m_intensiveCheckInterval : m_checkInterval;
    if (m_lastCheckTimer->getElapsedMillis() <
        static_cast<uint64_t>(util::scaled(std::chrono::milliseconds(interval)).count())) {
        return;
    }
    vigiluxLogDebug(1, "checkCpuHogs");
    std::vector<ProcessEntry> entries;
    // A failed lookup counts as a table with no hot process, so it releases the candidate.
    if (!m_table->lookup(entries)) {
        entries.clear();
    }
    const ProcessEntry* hot = nullptr;
    for (const ProcessEntry& entry : entries) {
        if (!(entry.cpuLoad > Threshold)) {
            continue;
        }
        if (hot != nullptr) {
            vigiluxLogError("LOGIC ERROR, >1 process takes >95%% cpu");
        }
        vigiluxLogDebug(0, "proc %d (%s) uses %d %% cpu", entry.pid, entry.name.c_str(),
                        static_cast<int>(entry.cpuLoad));
        hot = &entry;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_candidatePid > 0) {
            // Another hot process does not take over here: it can become the candidate at the next
            // check at the earliest, with its count at 0.
            if (hot == nullptr || hot->pid != m_candidatePid) {
                vigiluxLogDebug(0, "process %d released cpu", m_candidatePid);
                m_candidatePid = -1;
            } else {
                ++m_tickCount;
                // The check that names the candidate does not count. With m_hogTicksToKill at 3,
                // the next three checks bring the count to 1, 2 and 3, so the fourth one detects.
                if (m_tickCount >= m_hogTicksToKill && !m_hogDetected) {
                    vigiluxLogDebug(0, "cpu hog detected pid=%d", m_candidatePid);
                    m_hogDetected = true;
                }
            }
        } else if (hot != nullptr) {
            m_tickCount = 0;
            m_candidatePid = hot->pid;
            vigiluxLogDebug(0, "possible cpu hog %d (%s)", hot->pid, hot->name.c_str());
        }
    }
    m_lastCheckTimer->resetTimer();
}

}  // namespace vigilux
}  // namespace tarn
