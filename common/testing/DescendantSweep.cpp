#include "testing/DescendantSweep.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace testkit {

namespace {

// The parent field of /proc/<pid>/stat; 0 when the process has gone.
pid_t parentOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream text;
    text << in.rdbuf();
    const std::string stat = text.str();
    // "<pid> (<command name>) <state> <ppid> ...": the name may hold ") ".
    const size_t end = stat.rfind(") ");
    if (end == std::string::npos) {
        return 0;
    }
    std::istringstream fields(stat.substr(end + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    return parent;
}

}  // namespace

std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> children;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            char* rest = nullptr;
            const long pid = std::strtol(entry->d_name, &rest, 10);
            if (pid > 0 && *rest == '\0' && parentOf(static_cast<pid_t>(pid)) == parent) {
                children.push_back(static_cast<pid_t>(pid));
            }
        }
        closedir(proc);
    }
    return children;
}

DescendantSweep::DescendantSweep() {
    prctl(PR_GET_CHILD_SUBREAPER, &m_wasSubreaper, 0, 0, 0);
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

DescendantSweep::~DescendantSweep() {
    prctl(PR_SET_CHILD_SUBREAPER, m_wasSubreaper, 0, 0, 0);
}

// Only the test process's own children are signalled: their pids stay theirs until it reaps them.
bool DescendantSweep::end(std::chrono::milliseconds bound) {
    const pid_t self = getpid();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const std::vector<pid_t> children = childrenOf(self);
        if (children.empty()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        for (pid_t child : children) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, WNOHANG);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace testkit
