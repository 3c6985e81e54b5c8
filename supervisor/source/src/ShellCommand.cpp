#include "supervisor/source/src/ShellCommand.h"

#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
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

class PidDescriptor {
public:
    explicit PidDescriptor(pid_t pid) : m_fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}
    ~PidDescriptor() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    PidDescriptor(const PidDescriptor&) = delete;
    PidDescriptor& operator=(const PidDescriptor&) = delete;

    // Readable once the process has ended; -1 when the kernel has none to give.
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// Whether the child has ended, without reaping it: while it is a zombie its process group id stays
// its own, so the group can still be signalled.
bool hasEnded(pid_t pid) {
    siginfo_t info{};
    int result;
    do {
        result = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (result < 0 && errno == EINTR);
    return result < 0 || info.si_pid == pid;
}

CommandResult waitWithinBound(pid_t pid, const std::function<void()>& serve) {
    const PidDescriptor descriptor(pid);
    const auto ended = [pid] { return hasEnded(pid); };
    const bool outlived = !waitServing(descriptor.fd(), CommandBoundMillis, ended, serve);
    if (outlived) {
        kill(-pid, SIGTERM);
        if (!waitServing(descriptor.fd(), CommandGraceMillis, ended, serve)) {
            kill(-pid, SIGKILL);
            if (!waitServing(descriptor.fd(), CommandGraceMillis, ended, serve)) {
                // Not even SIGKILL ended it yet: the SIGCHLD handler reaps it once it ends.
                return CommandResult{SIGKILL, true};
            }
        }
        // What is left of its group (also what ignored SIGTERM), while the ended leader keeps its id.
        kill(-pid, SIGKILL);
    }
    int status = -1;
    if (waitpid(pid, &status, WNOHANG) != pid) {
        status = -1;
    }
    return CommandResult{status, outlived};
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
