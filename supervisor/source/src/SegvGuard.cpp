/*
 * Separates a SIGSEGV sent by a process from a real memory fault by its si_code. A sent one goes
 * to the handler that was set before installSegvGuard, if any, and is otherwise ignored; a fault
 * ends the process through the default action.
 */
#include "supervisor/source/src/SegvGuard.h"

#include <signal.h>

namespace tarn {
namespace vigilux {

namespace {

struct sigaction s_setAction;

void segvAction(int signal, siginfo_t* info, void* context) {
    if (info != nullptr && info->si_code <= 0) {
        if ((s_setAction.sa_flags & SA_SIGINFO) != 0 && s_setAction.sa_sigaction != nullptr) {
            s_setAction.sa_sigaction(signal, info, context);
        } else if (s_setAction.sa_handler != SIG_DFL && s_setAction.sa_handler != SIG_IGN &&
                   s_setAction.sa_handler != nullptr) {
            s_setAction.sa_handler(signal);
        }
        return;
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGSEGV, &fallback, nullptr);
    // SIGSEGV is blocked while its handler runs, so the raised signal strikes on return.
    raise(SIGSEGV);
}

}  // namespace

void installSegvGuard() {
    struct sigaction guard {};
    guard.sa_sigaction = &segvAction;
    guard.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&guard.sa_mask);
    sigaction(SIGSEGV, &guard, &s_setAction);
}

}  // namespace vigilux
}  // namespace tarn
