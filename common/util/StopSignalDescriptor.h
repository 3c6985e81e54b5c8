// The stop signals of a daemon, blocked in its threads and read from a signalfd.
#pragma once

#include <signal.h>

namespace util {

// SIGTERM and SIGINT.
sigset_t stopSignalSet();
// Blocks them in the calling thread; every thread it starts from then on holds them blocked.
void blockStopSignals();
// A non-blocking signalfd of the stop signals (close-on-exec), or -1 (logged): then they are
// open again in the calling thread, so that the loop's signal_set takes them there.
int openStopSignalDescriptor();
// The stop signal taken from the descriptor, or 0 when none is waiting.
int readStopSignal(int descriptor);

}  // namespace util
