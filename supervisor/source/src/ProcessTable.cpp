/*
 * Turns the C arrays of the process lookup into vectors of entries and frees the arrays.
 * SystemProcessTable keeps a baseline between lookups for its processor shares, while
 * findProcessesByName works without one and filters by name.
 */
#include "supervisor/source/src/ProcessTable.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace tarn {
namespace vigilux {

namespace {
std::vector<ProcessEntry> toEntries(const ShpsProcInfo* info, int count) {
    std::vector<ProcessEntry> entries;
    // A failed lookup has a negative count, which as size_t would ask for a huge reserve; the loop
    // then adds nothing.
    entries.reserve(count > 0 ? static_cast<size_t>(count) : 0);
    for (int i = 0; i < count; ++i) {
        entries.push_back({info[i].name, info[i].pid, info[i].cpuLoad, info[i].memBytes});
    }
    return entries;
}
}  // namespace

ProcessTable::~ProcessTable() = default;

SystemProcessTable::SystemProcessTable() : m_baseline(shps_baseline_new()) {}

SystemProcessTable::~SystemProcessTable() {
    shps_baseline_free(m_baseline);
}

bool SystemProcessTable::lookup(std::vector<ProcessEntry>& entries) {
    ShpsProcInfo* info = nullptr;
    int count = shps_process_info_synchronized(m_baseline, nullptr, 0, &info);
    // The caller's vector is replaced even on failure, when it ends up empty.
    entries = toEntries(info, count);
    std::free(info);
    return count >= 0;
}

std::vector<ProcessEntry> findProcessesByName(const std::vector<std::string>& names) {
    // lookup passes an empty filter to get the whole table, so an empty list must stop here.
    if (names.empty()) {
        return {};
    }
    std::vector<const char*> pointers;
    for (const auto& name : names) {
        pointers.push_back(name.c_str());
    }
    ShpsProcInfo* info = nullptr;
    int count =
        shps_process_info_synchronized(nullptr, pointers.data(), static_cast<int>(pointers.size()), &info);
    std::vector<ProcessEntry> entries = toEntries(info, count);
    std::free(info);
    // A run on a PC that has no process namespace of its own keeps to the supervisor's session.
    const char* scope = std::getenv("TARN_PROCESS_LOOKUP");
    if (scope != nullptr && std::string(scope) == "session") {
        pid_t session = getsid(0);
        // getsid returns -1 for a process that has gone meanwhile, so such entries drop out too.
        entries.erase(
            std::remove_if(entries.begin(), entries.end(),
                           [session](const ProcessEntry& entry) { return getsid(entry.pid) != session; }),
            entries.end());
    }
    return entries;
}

}  // namespace vigilux
}  // namespace tarn
