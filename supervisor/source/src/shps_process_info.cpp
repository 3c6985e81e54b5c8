/*
 * Takes one snapshot of the process table through libproc2, filters it by command name and derives
 * each processor share from the ticks used since the samples in the caller's baseline. The new
 * samples then replace the old ones, so a share covers the span between two successful lookups
 * with the same baseline, and the first lookup reports 0. The plain lookup does not lock the
 * baseline, so threads must not share one there; the synchronized variant runs the same lookup
 * under one mutex.
 */
#include "supervisor/source/src/shps_process_info.h"

#include <libproc2/misc.h>
#include <libproc2/pids.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include <unistd.h>

#include "supervisor/source/src/VigiluxLog.h"
#include "util/TimeScale.h"

namespace {

struct Sample {
    unsigned long long ticks;
    timespec when;
};

std::mutex s_lookupMutex;

// The nanosecond part may be negative and the sum still holds: from 1.9 s to 3.1 s it is 2 - 0.8 =
// 1.2.
double secondsBetween(const timespec& a, const timespec& b) {
    return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
}

}  // namespace

struct ShpsBaseline {
    std::unordered_map<int32_t, Sample> samples;
    bool valid = false;
};

extern "C" {

ShpsBaseline* shps_baseline_new(void) {
    // Returns null when memory is short instead of throwing into a C caller. The lookup accepts a
    // null baseline.
    return new (std::nothrow) ShpsBaseline;
}

void shps_baseline_free(ShpsBaseline* baseline) {
    delete baseline;
}

int shps_process_info(ShpsBaseline* baseline, const char* const* names, int count, ShpsProcInfo** result) {
    if (result == nullptr) {
        return -1;
    }
    *result = nullptr;
    // The order must match the enum below, whose values index the results in each stack.
    enum pids_item items[] = {PIDS_ID_PID, PIDS_CMD, PIDS_TICS_ALL, PIDS_MEM_RES_PGS};
    enum { itemPid, itemCmd, itemTics, itemRes };
    struct pids_info* info = nullptr;
    if (procps_pids_new(&info, items, 4) < 0) {
        return -1;
    }
    struct pids_fetch* fetch = procps_pids_reap(info, PIDS_FETCH_TASKS_ONLY);
    if (fetch == nullptr) {
        procps_pids_unref(&info);
        return -1;
    }
    int total = fetch->counts->total;
    // Room for every process, so the filter cannot overrun it. At least one entry is requested,
    // because malloc(0) may return null and would look like a failure.
    auto* entries = static_cast<ShpsProcInfo*>(std::malloc(sizeof(ShpsProcInfo) * (total > 0 ? total : 1)));
    if (entries == nullptr) {
        procps_pids_unref(&info);
        return -1;
    }
    const double hertz = static_cast<double>(procps_hertz_get());
    const long page = sysconf(_SC_PAGESIZE);
    const uint64_t pageSize = page > 0 ? static_cast<uint64_t>(page) : 4096;
    std::unordered_map<int32_t, Sample> samples;
    samples.reserve(static_cast<size_t>(total));
    int listed = 0;
    for (int i = 0; i < total; ++i) {
        struct pids_stack* stack = fetch->stacks[i];
        int32_t pid = PIDS_VAL(itemPid, s_int, stack, info);
        const char* command = PIDS_VAL(itemCmd, str, stack, info);
        unsigned long long ticks = PIDS_VAL(itemTics, ull_int, stack, info);
        unsigned long pages = PIDS_VAL(itemRes, ul_int, stack, info);
        Sample sample{ticks, {}};
        // Monotonic: a clock change must not turn into a processor share.
        clock_gettime(CLOCK_MONOTONIC, &sample.when);
        // Stored before the name filter, so a later lookup with other names still finds its base.
        // The map starts empty each time, which drops ended processes.
        samples[pid] = sample;
        if (command == nullptr) {
            command = "";
        }
        if (names != nullptr) {
            bool hit = false;
            for (int n = 0; n < count && !hit; ++n) {
                // Null names are skipped; a non-null list with a count of 0 matches nothing.
                hit = names[n] != nullptr && std::strstr(command, names[n]) != nullptr;
            }
            if (!hit) {
                continue;
            }
        }
        ShpsProcInfo& entry = entries[listed++];
        std::memset(&entry, 0, sizeof entry);
        // Copies at most 15 characters; the memset above leaves the terminating NUL. The copy is
        // needed because the library's string goes away with procps_pids_unref.
        std::strncpy(entry.name, command, sizeof entry.name - 1);
        entry.pid = pid;
        entry.memBytes = static_cast<uint64_t>(pages) * pageSize;
        entry.cpuLoad = 0.0f;
        if (baseline != nullptr && baseline->valid) {
            auto previous = baseline->samples.find(pid);
            // Fewer ticks than before mean that the pid now belongs to a new process, whose share
            // stays 0.
            if (previous != baseline->samples.end() && ticks >= previous->second.ticks) {
                double elapsed = secondsBetween(previous->second.when, sample.when);
                if (elapsed > 0.0 && hertz > 0.0) {
                    // With 100 ticks per second, 50 ticks in 2 s give 100 / 200 * 50 = 25 per
                    // cent. Several busy threads can exceed 100.
                    entry.cpuLoad = static_cast<float>(100.0 / (elapsed * hertz) *
                                                       static_cast<double>(ticks - previous->second.ticks));
                }
            }
        }
    }
    procps_pids_unref(&info);
    if (baseline != nullptr) {
        // Reached only on success, so a failed lookup leaves the caller's previous samples in
        // place.
        baseline->samples.swap(samples);
        baseline->valid = true;
    }
    *result = entries;
    return listed;
}

int shps_process_info_synchronized(ShpsBaseline* baseline, const char* const* names, int count,
                                   ShpsProcInfo** result) {
    // Taken before the clock is read, so the logged time leaves out the wait for other callers.
    std::lock_guard<std::mutex> lock(s_lookupMutex);
    auto start = util::Clock::now();
    int listed = shps_process_info(baseline, names, count, result);
    long millis = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(util::Clock::now() - start).count());
    tarn::vigilux::vigiluxLogDebug(2, "shps_process_info execution time: <%ld> ms", millis);
    return listed;
}

}  // extern "C"
