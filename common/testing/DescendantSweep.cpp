/*
 * Finds the test process's direct children in the process table and kills them round after round;
 * because the process is made a subreaper first, the orphans of a killed child turn up as its own
 * children in a later round.
 */
#include "testing/DescendantSweep.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "testing/ProcStat.h"

namespace testkit {

std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> children;
    for (const ProcStat& stat : processTable()) {
        if (stat.parent == parent) {
            children.push_back(stat.pid);
        }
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
            // WNOHANG keeps a child that is slow to die from blocking past the bound; it stays in
            // the table, as a zombie at the last, and a later round reaps it.
            waitpid(child, nullptr, WNOHANG);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace testkit
