// A daemon under a fake supervisor that holds its answer to the registration, stopped by SIGTERM
// while it waits for it: what a stop signal during the handshake makes of the daemon.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "testing/DaemonProcess.h"

namespace testkit {

struct StopDuringRegistration {
    bool registered = false;  // the registration reached the supervisor before the SIGTERM
    // As DaemonProcess::waitExit gives it; -1 also when the daemon did not end within kStopAtOnce.
    int status = -1;
    std::string output;
};

// A stop is at once: well within the 10 s that a daemon waits for the supervisor's answer.
constexpr DaemonProcess::Duration kStopAtOnce{std::chrono::seconds(5)};

StopDuringRegistration stopDuringRegistration(const std::string& program,
                                              const std::vector<std::string>& args, const Env& env = {});

}  // namespace testkit
