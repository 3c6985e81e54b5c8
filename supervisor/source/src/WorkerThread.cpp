/*
 * Blocks all signals in the caller before creating the thread, which inherits that mask, then
 * restores the caller's own mask.
 */
#include "supervisor/source/src/WorkerThread.h"

#include <signal.h>

namespace tarn {
namespace vigilux {

std::thread startWorkerThread(std::function<void()> body) {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread thread(std::move(body));
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
}

}  // namespace vigilux
}  // namespace tarn
