// Pieces of every daemon's main: the proxy opening that ends the activation when a peer cannot
// be reached, and the run of the event loop.
#pragma once

#include "tarn/armi/Flavour.h"

namespace util {

// Logs "main() enter io_service loop", runs the loop until it stops (an error of the loop is
// thrown as std::system_error) and logs "main() exit io_service loop, start shutdown".
void runMainLoop(tarn::armi::IoService& io);

// Logs and throws "failed to connect to <what>" when opened is false.
void requireOpened(bool opened, const char* what);

}  // namespace util
