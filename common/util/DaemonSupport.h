// Pieces every daemon's entry shares: the stop on SIGTERM/SIGINT and the proxy opening
// that ends the activation when a peer cannot be reached.
#pragma once

#include "tarn/armi/Flavour.h"

namespace util {

// Stops the loop on SIGTERM or SIGINT; the log line "<fn>() signal <n> - exit <service>
// service now" is written on the loop, never inside a signal handler.
void stopLoopOnSignals(tarn::armi::net::signal_set& signals, tarn::armi::IoService& io, const char* service);

// Logs and throws "failed to connect to <what>" when opened is false.
void requireOpened(bool opened, const char* what);

}  // namespace util
