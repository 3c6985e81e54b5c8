/*
 * Finds processes through /proc, by ancestry or by an environment entry, and reads their memory
 * use. Each search filters one snapshot from testkit::processTable(), so a listed process may
 * already have ended. A /proc file that cannot be opened gives no match or -1.
 */
#include "simulator/unit/ProcTable.h"

#include <cstdlib>
#include <fstream>
#include <map>

namespace unitsim {

namespace {

// True when the process started with this entry ("NAME=value") in its environment.
bool hasEnvironmentEntry(pid_t pid, const std::string& entry) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string item;
    while (std::getline(in, item, '\0')) {
        if (item == entry) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<ProcInfo> withEnvironmentEntry(const std::string& entry) {
    std::vector<ProcInfo> found;
    for (const auto& info : testkit::processTable()) {
        if (hasEnvironmentEntry(info.pid, entry)) {
            found.push_back(info);
        }
    }
    return found;
}

std::vector<ProcInfo> descendants(pid_t pid) {
    std::multimap<pid_t, ProcInfo> byParent;
    for (const auto& info : testkit::processTable()) {
        byParent.emplace(info.parent, info);
    }
    std::vector<ProcInfo> found;
    std::vector<pid_t> parents{pid};
    // Goes by index because push_back may reallocate the vector during the walk. With 11 and 12
    // below 10, and 13 below 11, parents grows to 10, 11, 12, 13.
    for (std::size_t i = 0; i < parents.size(); ++i) {
        auto range = byParent.equal_range(parents[i]);
        for (auto it = range.first; it != range.second; ++it) {
            found.push_back(it->second);
            parents.push_back(it->second.pid);
        }
    }
    return found;
}

long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) {
            // strtol skips the padding and stops at the unit: "VmRSS:  1234 kB" gives 1234.
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

}  // namespace unitsim
