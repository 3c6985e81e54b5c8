#pragma once

#include <signal.h>

#include <cstdint>
#include <functional>
#include <string>

namespace tarn {
namespace vigilux {

// The signals the supervisor's event loop takes: what it starts has their default actions.
inline constexpr int LoopSignals[] = {SIGHUP, SIGINT, SIGTERM};

// How long a pre- or post-execute command may run, on the time seam's clock; one that runs longer
// is ended: SIGTERM to its process group, and SIGKILL when it has not ended CommandGraceMillis later.
constexpr uint64_t CommandBoundMillis = 3000;
constexpr uint64_t CommandGraceMillis = 500;

struct CommandResult {
    int status;  // -1 when the command could not be run, else its wait status
    bool ended;  // it outlived the bound and was ended
};

// Runs the command through "/bin/sh -c" in a process group of its own and waits for it within the
// bound, calling serve (when given) every few milliseconds meanwhile, so that the caller's loop keeps
// answering. Unlike system(), SIGINT is not ignored meanwhile: a signal sent to the supervisor still
// stops it.
CommandResult runShellCommand(const std::string& command, const std::function<void()>& serve);

}  // namespace vigilux
}  // namespace tarn
