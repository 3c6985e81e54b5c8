/*
 * Runs a daemon's event loop and turns an error of the loop, or a proxy that did not open, into an
 * exception.
 */
#include "util/DaemonSupport.h"

#include <stdexcept>
#include <string>
#include <system_error>

#include "debug/OSW_debug.h"

namespace util {

void runMainLoop(tarn::armi::IoService& io) {
    OSW_debugOut(0, "%s() enter io_service loop", "main");
    tarn::armi::ErrorCode ec;
    io.run(ec);
    if (ec) {
        // Leaves before the exit line, so that line is logged only after a loop that ended without
        // an error.
        throw std::system_error(ec);
    }
    OSW_debugOut(0, "%s() exit io_service loop, start shutdown", "main");
}

void requireOpened(bool opened, const char* what) {
    if (!opened) {
        OSW_ERROR("failed to connect to %s", what);
        throw std::runtime_error(std::string("failed to connect to ") + what);
    }
}

}  // namespace util
