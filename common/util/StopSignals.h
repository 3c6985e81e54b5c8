// SIGTERM and SIGINT stop a daemon's event loop. They arrive through the loop's own signal
// handling, so the log line is written on the loop and never inside a signal handler.
#pragma once

#include <csignal>
#include <string>

#include "debug/OSW_debug.h"
#include "tarn/armi/Flavour.h"

namespace util {

class StopSignals {
public:
    // Logs "signalHandler() signal N - exit <what> now" and stops io.
    StopSignals(tarn::armi::IoService& io, std::string what) : m_signals(io, SIGTERM, SIGINT) {
        m_signals.async_wait([&io, what](const tarn::armi::ErrorCode& ec, int signal) {
            if (!ec) {
                OSW_debugOut(0, "%s() signal %d - exit %s now", "signalHandler", signal, what.c_str());
                io.stop();
            }
        });
    }

private:
    tarn::armi::net::signal_set m_signals;
};

}  // namespace util
