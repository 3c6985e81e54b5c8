#include "supervisor/source/src/ShellCommand.h"

#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "supervisor/source/src/BoundedWait.h"

namespace tarn {
namespace vigilux {

namespace {

// SIGCHLD held back while it lives: the SIGCHLD handler must not reap the command first.
class ChildEndHeld {
public:
    ChildEndHeld() {
        sigset_t childEnd;
        sigemptyset(&childEnd);
        sigaddset(&childEnd, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, &childEnd, &m_previous);
    }
    ~ChildEndHeld() { pthread_sigmask(SIG_SETMASK, &m_previous, nullptr); }
    ChildEndHeld(const ChildEndHeld&) = delete;
    ChildEndHeld& operator=(const ChildEndHeld&) = delete;

private:
    sigset_t m_previous;
};

class SpawnAttributes {
public:
    SpawnAttributes() {
        posix_spawnattr_init(&m_attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int number : LoopSignals) {
            sigaddset(&defaults, number);
        }
        posix_spawnattr_setsigdefault(&m_attributes, &defaults);
        // Whatever the supervisor holds back, the command starts with no signal blocked.
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&m_attributes, &none);
        // A group of its own: what the command starts ends with it at the bound.
        posix_spawnattr_setpgroup(&m_attributes, 0);
        posix_spawnattr_setflags(&m_attributes,
                                 POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&m_attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    const posix_spawnattr_t* get() const { return &m_attributes; }

private:
    posix_spawnattr_t m_attributes;
};

// Reaps the child once it has ended (status -1 when it cannot be waited for); whether it has.
bool reaped(pid_t pid, int& status) {
    int result;
    do {
        result = waitpid(pid, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        status = -1;
    }
    return result != 0;
}

CommandResult waitWithinBound(pid_t pid, const std::function<void()>& serve) {
    int status = -1;
    const auto ended = [pid, &status] { return reaped(pid, status); };
    if (waitServing(-1, CommandBoundMillis, ended, serve)) {
        return CommandResult{status, false};
    }
    kill(-pid, SIGTERM);
    if (!waitServing(-1, CommandGraceMillis, ended, serve)) {
        kill(-pid, SIGKILL);
        if (!waitServing(-1, CommandGraceMillis, ended, serve)) {
            // Not even SIGKILL ended it yet: the SIGCHLD handler reaps it once it ends.
            return CommandResult{SIGKILL, true};
        }
    }
    // What is left of its group: also what ignored SIGTERM.
    kill(-pid, SIGKILL);
    return CommandResult{status, true};
}

}  // namespace

CommandResult runShellCommand(const std::string& command, const std::function<void()>& serve) {
    const ChildEndHeld held;
    const SpawnAttributes attributes;
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", nullptr, attributes.get(), const_cast<char* const*>(argv), environ) !=
        0) {
        return CommandResult{-1, false};
    }
    return waitWithinBound(pid, serve);
}

}  // namespace vigilux
}  // namespace tarn
