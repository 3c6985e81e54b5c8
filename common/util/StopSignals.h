// SIGTERM and SIGINT stop a daemon's event loop. The first thread blocks them before any other
// starts, so every later thread holds them blocked and the loop reads them from a signalfd: no
// signal handler is involved. The loop's signal_set stays for a library's thread started earlier
// that has them open. Either way the log line is written on the loop, and the stop is taken once.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "debug/OSW_debug.h"
#include "tarn/armi/Flavour.h"
#include "util/StopSignalDescriptor.h"

namespace util {

class StopSignals {
public:
    using Handler = std::function<void()>;

    // Logs "signalHandler() signal N - exit <what> now" and stops io.
    StopSignals(tarn::armi::IoService& io, std::string what)
        : StopSignals(io, std::move(what), [&io] { io.stop(); }) {}
    // Logs the same line and calls onStop instead, for a loop that runs on through the stop.
    StopSignals(tarn::armi::IoService& io, std::string what, Handler onStop)
        : m_what(std::move(what)),
          m_onStop(std::move(onStop)),
          m_signals(io, SIGTERM, SIGINT),
          m_descriptor(io) {
        blockStopSignals();
        int descriptor = openStopSignalDescriptor();
        if (descriptor >= 0) {
            m_descriptor.assign(descriptor);
            waitForDescriptor();
        }
        waitForSignalSet();
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    // Later stop signals are still read, and change nothing.
    void waitForDescriptor() {
        m_descriptor.async_wait(tarn::armi::net::posix::descriptor_base::wait_read,
                                [this](const tarn::armi::ErrorCode& ec) {
                                    if (ec) {
                                        return;
                                    }
                                    while (int signal = readStopSignal(m_descriptor.native_handle())) {
                                        take(signal);
                                    }
                                    waitForDescriptor();
                                });
    }
    void waitForSignalSet() {
        m_signals.async_wait([this](const tarn::armi::ErrorCode& ec, int signal) {
            if (ec) {
                return;
            }
            take(signal);
        });
    }
    void take(int signal) {
        if (m_taken) {
            return;
        }
        m_taken = true;
        OSW_debugOut(0, "%s() signal %d - exit %s now", "signalHandler", signal, m_what.c_str());
        m_onStop();
    }

    std::string m_what;
    Handler m_onStop;
    bool m_taken = false;
    tarn::armi::net::signal_set m_signals;
    tarn::armi::net::posix::stream_descriptor m_descriptor;
};

}  // namespace util
