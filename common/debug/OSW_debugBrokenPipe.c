/* SIGPIPE: a write to a pipe or socket whose reader has gone fails with EPIPE instead of ending the
 * program. */
#define _GNU_SOURCE
#include <signal.h>
#include <string.h>

#include "debug/OSW_debug.h"

/* Caught rather than ignored: an ignored signal stays ignored in the programs the process executes,
 * a caught one has its default action there again. */
static void brokenPipe(int signalNumber) {
    (void)signalNumber;
}

void OSW_ignoreBrokenPipes(void) {
    struct sigaction current;
    if (sigaction(SIGPIPE, NULL, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
        current.sa_handler != SIG_DFL) {
        return; /* the program chose its own */
    }
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    action.sa_handler = brokenPipe;
    sigaction(SIGPIPE, &action, NULL);
}
