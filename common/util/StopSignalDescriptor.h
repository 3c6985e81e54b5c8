// The stop signals of a daemon, blocked in its threads and read from a signalfd.
#pragma once

#include <signal.h>

namespace util {

// SIGTERM and SIGINT.
sigset_t stopSignalSet();
// Blocks them in the calling thread; every thread it starts from then on holds them blocked. A child
// of fork (a program a library starts) begins with no signal blocked.
void blockStopSignals();

// The calling thread holds no signal blocked while this lives, so that a program started meanwhile
// through posix_spawn (popen, system: they run no fork handler) starts with none blocked either, as
// vigilux's do. A stop signal that comes meanwhile may reach this thread: the loop's signal_set
// takes it there.
class StopSignalsOpen {
public:
    StopSignalsOpen();
    ~StopSignalsOpen();
    StopSignalsOpen(const StopSignalsOpen&) = delete;
    StopSignalsOpen& operator=(const StopSignalsOpen&) = delete;

private:
    sigset_t m_previous;
};
// A non-blocking signalfd of the stop signals (close-on-exec), or -1 (logged): then they are
// open again in the calling thread, so that the loop's signal_set takes them there.
int openStopSignalDescriptor();
// The stop signal taken from the descriptor, or 0 when none is waiting.
int readStopSignal(int descriptor);

}  // namespace util
