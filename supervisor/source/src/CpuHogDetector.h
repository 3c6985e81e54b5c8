#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "supervisor/source/src/ProcessTable.h"
#include "supervisor/source/src/Timer.h"
#include "supervisor/source/src/XmlSettings.h"

namespace tarn {
namespace vigilux {

// Reports a process that keeps one processor above 95 % for a number of consecutive checks.
class CpuHogDetector {
public:
    static constexpr float Threshold = 95.0f;

    // Reads its three settings from WatchdogSettings and uses the real process table.
    CpuHogDetector();
    CpuHogDetector(XmlSettings& settings, std::unique_ptr<ProcessTable> table);
    ~CpuHogDetector();
    CpuHogDetector(const CpuHogDetector&) = delete;
    CpuHogDetector& operator=(const CpuHogDetector&) = delete;

    void startMonitoring();
    void stopMonitoring();
    bool isCpuHogDetected(pid_t& pid);
    // One turn of the worker: checks the table when its interval has passed.
    void checkTurn();

private:
    void workerThreadFunc();

    std::atomic<bool> m_running{false};
    std::thread m_thread;
    std::mutex m_mutex;
    bool m_hogDetected = false;
    pid_t m_candidatePid = -1;
    unsigned m_tickCount = 0;
    uint32_t m_hogTicksToKill = 0;
    uint32_t m_checkInterval = 0;
    uint32_t m_intensiveCheckInterval = 0;
    std::unique_ptr<Timer> m_lastCheckTimer;
    std::unique_ptr<ProcessTable> m_table;
};

}  // namespace vigilux
}  // namespace tarn
