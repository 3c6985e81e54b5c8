// What /proc/<pid>/stat tells of a process, for tests that follow the processes they start.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testkit {

struct ProcStat {
    pid_t pid = 0;
    pid_t parent = 0;
    char state = 0;    // R, S, T, Z, ...
    std::string name;  // command name (comm)
};

// False when the process has gone.
bool readProcStat(pid_t pid, ProcStat& stat);

// Every process there is, zombies included.
std::vector<ProcStat> processTable();

}  // namespace testkit
