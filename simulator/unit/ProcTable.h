// What /proc tells about the processes of a run: the descendants of a process, the processes
// that carry a mark in their environment, their command names and resident sizes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace unitsim {

struct ProcInfo {
    pid_t pid = 0;
    pid_t parent = 0;
    std::string name;  // command name (comm)
};

// Every running process below pid (children, their children, ...), parents before children.
std::vector<ProcInfo> descendants(pid_t pid);

// Every running process that started with this entry ("NAME=value") in its environment.
std::vector<ProcInfo> withEnvironmentEntry(const std::string& entry);

// Resident set size in KiB (VmRSS); -1 when the process is gone.
long residentKiB(pid_t pid);

}  // namespace unitsim
