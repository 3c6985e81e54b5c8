/*
 * Reads process facts from /proc: readProcStat parses one stat line, and processTable applies it
 * to the entries with a numeric name.
 */
#include "testing/ProcStat.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace testkit {

bool readProcStat(pid_t pid, ProcStat& stat) {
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
    // For "7 (a) b) S 1" the rest is " S 1", so state is S, parent is 1 and the name is "a) b".
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long parent = 0;
    if (!(rest >> state >> parent)) {
        return false;
    }
    // stat is written only after the whole parse has succeeded, so a failure leaves the caller's
    // value untouched.
    stat.pid = pid;
    stat.parent = static_cast<pid_t>(parent);
    stat.state = state[0];
    stat.name = line.substr(open + 1, close - open - 1);
    return true;
}

std::vector<ProcStat> processTable() {
    std::vector<ProcStat> all;
    if (DIR* dir = opendir("/proc")) {
        while (dirent* entry = readdir(dir)) {
            char* end = nullptr;
            long value = std::strtol(entry->d_name, &end, 10);
            ProcStat stat;
            // The whole name must be a number, which drops entries such as "self"; a process that
            // ended since readdir fails to read and is left out.
            if (*end == '\0' && value > 0 && readProcStat(static_cast<pid_t>(value), stat)) {
                all.push_back(stat);
            }
        }
        closedir(dir);
    }
    return all;
}

}  // namespace testkit
