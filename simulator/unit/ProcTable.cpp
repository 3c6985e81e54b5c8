#include "simulator/unit/ProcTable.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace unitsim {

namespace {

// pid, parent and name from /proc/<pid>/stat; false when it has gone.
bool readStat(pid_t pid, ProcInfo& info) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) {
        return false;
    }
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses; the last ')' ends it.
    auto open = line.find('(');
    auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return false;
    }
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long parent = 0;
    if (!(rest >> state >> parent)) {
        return false;
    }
    info.pid = pid;
    info.parent = static_cast<pid_t>(parent);
    info.name = line.substr(open + 1, close - open - 1);
    return true;
}

// Every running process.
std::vector<ProcInfo> allProcesses() {
    std::vector<ProcInfo> all;
    if (DIR* dir = opendir("/proc")) {
        while (dirent* entry = readdir(dir)) {
            char* end = nullptr;
            long value = std::strtol(entry->d_name, &end, 10);
            ProcInfo info;
            if (*end == '\0' && value > 0 && readStat(static_cast<pid_t>(value), info)) {
                all.push_back(info);
            }
        }
        closedir(dir);
    }
    return all;
}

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
    for (const auto& info : allProcesses()) {
        if (hasEnvironmentEntry(info.pid, entry)) {
            found.push_back(info);
        }
    }
    return found;
}

std::vector<ProcInfo> descendants(pid_t pid) {
    std::multimap<pid_t, ProcInfo> byParent;
    for (const auto& info : allProcesses()) {
        byParent.emplace(info.parent, info);
    }
    std::vector<ProcInfo> found;
    std::vector<pid_t> parents{pid};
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
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

}  // namespace unitsim
