/*
 * Declares the reporter behind the periodic system figures. The running flag is the only atomic
 * member; the totals, the timer and the process table are used without a lock while a report is
 * made. logSystemLoad must therefore not be called from outside while the worker runs. The static
 * helpers hold no state and need no object.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "supervisor/source/src/ProcessTable.h"
#include "supervisor/source/src/Timer.h"
#include "supervisor/source/src/XmlSettings.h"

namespace tarn {
namespace vigilux {

// Periodic system figures and a process table sorted by load, on a worker thread of its own.
class SystemDiagnostics {
public:
    // Figures as /proc/meminfo gives them, in kB; valid stays false unless all four were found.
    struct MemInfo {
        bool valid = false;
        uint32_t total = 0;
        uint32_t free = 0;
        uint32_t buffers = 0;
        uint32_t cached = 0;
    };

    static constexpr uint32_t MAX_AVERAGE_MEASUREMENTS = 1000000;
    static constexpr uint32_t KB_BYTES = 1024;
    static constexpr int ProcessLogMaxCnt = 100;
    static const char* const MeminfoFilePath;

    SystemDiagnostics();
    SystemDiagnostics(XmlSettings& settings, std::unique_ptr<ProcessTable> table);
    virtual ~SystemDiagnostics();
    SystemDiagnostics(const SystemDiagnostics&) = delete;
    SystemDiagnostics& operator=(const SystemDiagnostics&) = delete;

    void startLogging();
    void stopLogging();
    void logSystemLoad();

    static void readMeminfo(MemInfo& info, const char* path = MeminfoFilePath);
    static bool processorLoadCompare(const ProcessEntry& a, const ProcessEntry& b);
    static const char* getSchedulerName(int policy);
    static uint64_t toKilobytes(uint64_t count, uint32_t unitSize);
    // Resident memory of all the processes together.
    static uint64_t memoryKilobytes(const std::vector<ProcessEntry>& entries);

private:
    void workerThreadFunc();
    void logSysInfo();
    void logProcessesInfo();

    std::thread m_thread;
    // True from startLogging to stopLogging; the worker checks it once per pass.
    std::atomic<bool> m_running{false};
    // 0 until a first sysinfo() call succeeds.
    uint64_t m_totalRamKb = 0;
    float m_cpuAccumulator = 0;
    float m_memAccumulator = 0;
    // Number of samples in both accumulators, which are sums and not averages.
    uint32_t m_sampleCount = 0;
    uint32_t m_logIntervalMillis = 0;
    std::unique_ptr<Timer> m_timer;
    bool m_processLogFiltering = false;
    std::unique_ptr<ProcessTable> m_table;
};

}  // namespace vigilux
}  // namespace tarn
