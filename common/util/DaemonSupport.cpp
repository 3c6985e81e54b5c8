#include "util/DaemonSupport.h"

#include <csignal>
#include <stdexcept>
#include <string>

#include "debug/OSW_debug.h"

namespace util {

void stopLoopOnSignals(tarn::armi::net::signal_set& signals, tarn::armi::IoService& io, const char* service) {
    signals.add(SIGTERM);
    signals.add(SIGINT);
    signals.async_wait([&io, service](const tarn::armi::ErrorCode& ec, int signal) {
        if (!ec) {
            OSW_debugOut(0, "%s() signal %d - exit %s service now", "signalHandler", signal, service);
            io.stop();
        }
    });
}

void requireOpened(bool opened, const char* what) {
    if (!opened) {
        OSW_ERROR("failed to connect to %s", what);
        throw std::runtime_error(std::string("failed to connect to ") + what);
    }
}

}  // namespace util
