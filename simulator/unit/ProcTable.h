// What /proc tells about the processes of a run: the descendants of a process, the processes
// that carry a mark in their environment, their command names and resident sizes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "testing/ProcStat.h"

namespace unitsim {

using ProcInfo = testkit::ProcStat;

// Every running process below pid (children, their children, ...), parents before children.
std::vector<ProcInfo> descendants(pid_t pid);

// Every running process that started with this entry ("NAME=value") in its environment.
std::vector<ProcInfo> withEnvironmentEntry(const std::string& entry);

// Resident set size in KiB (VmRSS); -1 when the process is gone.
long residentKiB(pid_t pid);

}  // namespace unitsim
