// A daemon under a fake supervisor that holds its answer to the registration, stopped by SIGTERM
// while it waits for it: what a stop signal during the handshake makes of the daemon.
#pragma once

#include <string>
#include <vector>

#include "testing/DaemonProcess.h"

namespace testkit {

struct StopDuringRegistration {
    bool registered = false;  // the registration reached the supervisor before the SIGTERM
    int status = -1;          // as DaemonProcess::waitExit gives it
    std::string output;
};

StopDuringRegistration stopDuringRegistration(const std::string& program,
                                              const std::vector<std::string>& args, const Env& env = {});

}  // namespace testkit
