/*
 * Samples system load, memory and the process table at a set interval and hands each report to the
 * statistics log. startLogging runs a worker that keeps calling logSystemLoad, which returns at
 * once until the interval has passed. A report takes the system figures first, because the process
 * part needs the total RAM they leave in m_totalRamKb. The running totals behind the averages are
 * kept from report to report without a lock, so only one thread may produce reports at a time.
 */
#include "supervisor/source/src/SystemDiagnostics.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "supervisor/source/src/VigiluxLog.h"
#include "supervisor/source/src/WatchdogException.h"
#include "supervisor/source/src/WatchdogSettings.h"
#include "supervisor/source/src/WorkerThread.h"
#include "util/TimeScale.h"

namespace tarn {
namespace vigilux {

const char* const SystemDiagnostics::MeminfoFilePath = "/proc/meminfo";

namespace {
const char* const Rule = "-------------------------------------------------------------------";
}

SystemDiagnostics::SystemDiagnostics()
    : SystemDiagnostics(WatchdogSettings::instance(), std::make_unique<SystemProcessTable>()) {}

SystemDiagnostics::SystemDiagnostics(XmlSettings& settings, std::unique_ptr<ProcessTable> table)
    : m_timer(TimerFactory::createTimer(TimerFactory::Monotonic)), m_table(std::move(table)) {
    int interval = boost::get<int>(settings.getValue("vigilux.system_diagnostics.log_interval_millis"));
    // Checked before the cast to unsigned: -1 would otherwise become an interval of 4294967295 ms.
    if (interval < 0) {
        throw WatchdogException("invalid log_interval_millis", "SystemDiagnostics", LoadSettingsError);
    }
    m_logIntervalMillis = static_cast<uint32_t>(interval);
    m_processLogFiltering =
        boost::get<bool>(settings.getValue("vigilux.system_diagnostics.process_log_filtering"));
    vigiluxLogDebug(1, "vigilux.system_diagnostics.log_interval_millis: %d", interval);
    vigiluxLogDebug(1, "vigilux.system_diagnostics.process_log_filtering: %s",
                    m_processLogFiltering ? "true" : "false");
}

SystemDiagnostics::~SystemDiagnostics() {
    // The worker uses this object's members, and destroying a std::thread that is still joinable
    // ends the process, so it is joined first.
    stopLogging();
}

void SystemDiagnostics::startLogging() {
    // The exchange tests and sets in one step, so a second start while the worker runs does
    // nothing.
    if (m_running.exchange(true)) {
        return;
    }
    m_thread = startWorkerThread([this] { workerThreadFunc(); });
}

void SystemDiagnostics::stopLogging() {
    // Clearing the flag asks the worker to leave its loop; the join then waits until its current
    // pass and sleep are over. The worker itself must not call this, as it would join itself.
    if (!m_running.exchange(false)) {
        return;
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void SystemDiagnostics::workerThreadFunc() {
    while (m_running.load()) {
        logSystemLoad();
        util::sleepFor(std::chrono::milliseconds(100));
    }
}

void SystemDiagnostics::logSystemLoad() {
    uint64_t interval =
        static_cast<uint64_t>(util::scaled(std::chrono::milliseconds(m_logIntervalMillis)).count());
    // The timer starts in the constructor, so the first report comes one interval after that, not
    // at once. With an interval of 0 there is a report on each call.
    if (m_timer->getElapsedMillis() < interval) {
        return;
    }
    vigiluxLogDebug(2, "LOG SYSTEM DIAGNOSTICS start");
    vigiluxLogStats(0, "%s", Rule);
    logSysInfo();
    logProcessesInfo();
    // Reset after the report is written, so the interval runs from the end of one report and the
    // time spent sampling is not counted in it.
    m_timer->resetTimer();
    vigiluxLogStats(0, "%s", Rule);
    vigiluxLogDebug(2, "LOG SYSTEM DIAGNOSTICS end");
}

void SystemDiagnostics::logSysInfo() {
    // Only the cached figure is taken from here, as sysinfo() has no such field; it stays 0 when
    // the file cannot be read.
    MemInfo memInfo;
    try {
        readMeminfo(memInfo);
    } catch (...) {
    }
    struct sysinfo info {};
    if (sysinfo(&info) != 0) {
        int error = errno;
        vigiluxLogStats(0, "sysinfo error: %s, errno: %d", strerror(error), error);
        return;
    }
    // Kept for the memory percentage in logProcessesInfo. When sysinfo() fails, the value of the
    // last successful call stays, or 0 when there was none.
    m_totalRamKb = toKilobytes(info.totalram, info.mem_unit);
    long uptime = info.uptime;
    // Hours are not wrapped into days: an uptime of 3725 s prints 01:02:05, and 360000 s prints
    // 100:00:00.
    vigiluxLogStats(0, "tasks: %d, since boot: %02d:%02d:%02d", info.procs, static_cast<int>(uptime / 3600),
                    static_cast<int>((uptime % 3600) / 60), static_cast<int>(uptime % 60));
    // sysinfo() gives the loads as fixed-point numbers with 16 fraction bits: 98304 / 65536 prints
    // as 1.50.
    vigiluxLogStats(0, "avg loads 1, 5, 15 [min]: %.2f, %.2f, %.2f", info.loads[0] / 65536.0,
                    info.loads[1] / 65536.0, info.loads[2] / 65536.0);
    vigiluxLogStats(
        0, "RAM total, free, buffers, cached, shared [kB]: %d, %d, %d, %d, %d",
        static_cast<int>(m_totalRamKb), static_cast<int>(toKilobytes(info.freeram, info.mem_unit)),
        static_cast<int>(toKilobytes(info.bufferram, info.mem_unit)), static_cast<int>(memInfo.cached),
        static_cast<int>(toKilobytes(info.sharedram, info.mem_unit)));
}

// Fills the fields from lines of the form "Tag: number". A file that cannot be opened leaves info
// untouched, and valid is set only once all four tags were seen, so a partly filled result can be
// told apart.
void SystemDiagnostics::readMeminfo(MemInfo& info, const char* path) {
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        return;
    }
    struct Tag {
        const char* text;
        uint32_t* field;
    } tags[] = {{"MemTotal:", &info.total},
                {"MemFree:", &info.free},
                {"Buffers:", &info.buffers},
                {"Cached:", &info.cached}};
    bool found[4] = {false, false, false, false};
    char line[1024];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        for (int i = 0; i < 4; ++i) {
            size_t length = std::strlen(tags[i].text);
            // The tag must stand at the start of the line, so "SwapCached:" is not taken for
            // "Cached:". strtoul skips the blanks before the number and stops at the unit after
            // it.
            if (std::strncmp(line, tags[i].text, length) == 0) {
                *tags[i].field = static_cast<uint32_t>(std::strtoul(line + length, nullptr, 10));
                found[i] = true;
                break;
            }
        }
        // Stops reading as soon as nothing more is wanted; the rest of the file is skipped.
        if (found[0] && found[1] && found[2] && found[3]) {
            info.valid = true;
            break;
        }
    }
    std::fclose(file);
}

// Orders by load, highest first, and by memory where the loads are equal. Two equal entries
// compare false both ways, as the sort requires.
bool SystemDiagnostics::processorLoadCompare(const ProcessEntry& a, const ProcessEntry& b) {
    if (a.cpuLoad != b.cpuLoad) {
        return a.cpuLoad > b.cpuLoad;
    }
    return a.memBytes > b.memBytes;
}

const char* SystemDiagnostics::getSchedulerName(int policy) {
    switch (policy) {
        case SCHED_OTHER:
            return "OTHR";
        case SCHED_FIFO:
            return "FIFO";
        case SCHED_RR:
            return "  RR";
        // sched_getscheduler returns -1 on failure, for instance when the process ended after the
        // table was read.
        case -1:
            return "----";
        default:
            return "  ??";
    }
}

uint64_t SystemDiagnostics::toKilobytes(uint64_t count, uint32_t unitSize) {
    // Multiplies in 64 bits before dividing, so small units are not lost: 1000 units of 512 bytes
    // give 500 kB.
    return count * unitSize / KB_BYTES;
}

uint64_t SystemDiagnostics::memoryKilobytes(const std::vector<ProcessEntry>& entries) {
    uint64_t bytes = 0;
    for (const ProcessEntry& entry : entries) {
        bytes += entry.memBytes;
    }
    // Divides the sum, not each entry: two processes of 1536 bytes give 3 kB, where rounding each
    // down first would give 2.
    return bytes / KB_BYTES;
}

void SystemDiagnostics::logProcessesInfo() {
    std::vector<ProcessEntry> entries;
    if (!m_table->lookup(entries)) {
        // A failed lookup may have left some entries behind; the report then goes on with an empty
        // table.
        entries.clear();
    }
    float cpuSum = 0;
    std::vector<ProcessEntry> taken;
    for (const ProcessEntry& entry : entries) {
        // Summed before the filter, as is the memory below from entries: filtering shortens the
        // printed list but never changes the totals.
        cpuSum += entry.cpuLoad;
        if (m_processLogFiltering && entry.cpuLoad < 0.1f && entry.memBytes == 0) {
            continue;
        }
        taken.push_back(entry);
    }
    std::stable_sort(taken.begin(), taken.end(), processorLoadCompare);
    const uint64_t memKb = memoryKilobytes(entries);
    // Without a known RAM size the percentage is 0 instead of a division by zero.
    float memPercent =
        m_totalRamKb != 0 ? static_cast<float>(memKb) * 100.0f / static_cast<float>(m_totalRamKb) : 0;
    // Starts the averages afresh from the current sample once more than MAX_AVERAGE_MEASUREMENTS
    // were added up. Either branch leaves the count at 1 or more, so the divisions below are never
    // by zero.
    if (m_sampleCount > MAX_AVERAGE_MEASUREMENTS) {
        m_cpuAccumulator = cpuSum;
        m_memAccumulator = memPercent;
        m_sampleCount = 1;
    } else {
        m_cpuAccumulator += cpuSum;
        m_memAccumulator += memPercent;
        ++m_sampleCount;
    }
    vigiluxLogStats(0, "CPU UTILIZATION: %.2f %%, average: %.2f %%", cpuSum,
                    m_cpuAccumulator / m_sampleCount);
    vigiluxLogStats(0, "MEM UTILIZATION: %.2f %%, average: %.2f %%", memPercent,
                    m_memAccumulator / m_sampleCount);
    vigiluxLogStats(0, "MEM UTILIZATION: %llu kB", static_cast<unsigned long long>(memKb));
    vigiluxLogStats(0, "  PID   PRIO SCHD CPU[%%] MEM[kB] COMMAND");
    size_t count = taken.size();
    if (count > static_cast<size_t>(ProcessLogMaxCnt)) {
        vigiluxLogStats(0, "warning, number of processes: %d exceeds %d", static_cast<int>(count),
                        ProcessLogMaxCnt);
        count = ProcessLogMaxCnt;
    }
    for (size_t i = 0; i < count; ++i) {
        const ProcessEntry& entry = taken[i];
        char priority[16];
        // -1 is also a valid priority, so only errno tells a failure, and it must be cleared
        // before the call.
        errno = 0;
        int value = getpriority(PRIO_PROCESS, static_cast<id_t>(entry.pid));
        if (errno != 0) {
            std::snprintf(priority, sizeof priority, "------");
        } else {
            std::snprintf(priority, sizeof priority, "%6d", value);
        }
        // Splits the load into whole and tenth without rounding: 12.37 becomes 123 and prints as
        // 12.3.
        int tenths = static_cast<int>(entry.cpuLoad * 10.0f);
        vigiluxLogStats(0, "%5d %s %s %4d.%d %7d %s", entry.pid, priority,
                        getSchedulerName(sched_getscheduler(entry.pid)), tenths / 10, tenths % 10,
                        static_cast<int>(entry.memBytes / KB_BYTES), entry.name.c_str());
    }
}

}  // namespace vigilux
}  // namespace tarn
