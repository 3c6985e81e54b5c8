/* Backtraces of the calling thread, fatal-signal report and all-threads backtrace request. */
#define _GNU_SOURCE
#include <dirent.h>
#include <execinfo.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include "debug/OSW_debug.h"
#include "debug/OSW_debugSink.h"

#define OSW_BACKTRACE_DEPTH 32
#define OSW_MAX_THREADS 256

static volatile sig_atomic_t s_crashing = 0;
static char* s_demangleBuffer = NULL;
static size_t s_demangleLength = 0;

static int threadId(void) {
    return (int)syscall(SYS_gettid);
}

void OSW_logBacktrace(void) {
    void* frames[OSW_BACKTRACE_DEPTH];
    int count = backtrace(frames, OSW_BACKTRACE_DEPTH);
    int tid = threadId();
    char** symbols = backtrace_symbols(frames, count);
    /* keeps this thread's lines together and guards the shared demangle buffer */
    OSW_debugLock();
    for (int i = 0; i < count; ++i) {
        if (symbols == NULL) {
            OSW_debugError("BTRC: [tid: %d] #%d [%p]", tid, i, frames[i]);
            continue;
        }
        /* "module(name+offset) [address]" */
        char* text = symbols[i];
        char* open = strchr(text, '(');
        char* plus = open != NULL ? strchr(open, '+') : NULL;
        char* close = plus != NULL ? strchr(plus, ')') : NULL;
        if (open == NULL || plus == NULL || close == NULL) {
            OSW_debugError("BTRC: [tid: %d] #%d [%p] %s", tid, i, frames[i], text);
            continue;
        }
        *open = '\0';
        *plus = '\0';
        *close = '\0';
        const char* name = open + 1;
        if (s_demangleBuffer == NULL) {
            s_demangleLength = 512;
            s_demangleBuffer = (char*)malloc(s_demangleLength);
        }
        const char* demangled = OSW_debugDemangle(name, &s_demangleBuffer, &s_demangleLength);
        OSW_debugError("BTRC: [tid: %d] #%d [%p] %s : %s+%s", tid, i, frames[i], text,
                       demangled != NULL ? demangled : name, plus + 1);
    }
    OSW_debugError("%s", "------------------------------------------------------");
    OSW_debugUnlock();
    free(symbols);
}

static const char* signalName(int signalNumber, char tmp[16]) {
    switch (signalNumber) {
        case SIGILL:
            return "SIGILL";
        case SIGABRT:
            return "SIGABRT";
        case SIGBUS:
            return "SIGBUS";
        case SIGUSR1:
            return "SIGUSR1";
        case SIGSEGV:
            return "SIGSEGV";
        case SIGUSR2:
            return "SIGUSR2";
        default:
            OSW_debugFormat(tmp, 16, "%d", signalNumber);
            return tmp;
    }
}

/* The interrupted context's return address register (the instruction pointer on x86_64). */
static unsigned long interruptedAddress(void* context) {
    if (context == NULL) {
        return 0;
    }
    const ucontext_t* uc = (const ucontext_t*)context;
#if defined(__x86_64__)
    return (unsigned long)uc->uc_mcontext.gregs[REG_RIP];
#elif defined(__aarch64__)
    return (unsigned long)uc->uc_mcontext.regs[30];
#elif defined(__arm__)
    return (unsigned long)uc->uc_mcontext.arm_lr;
#else
    (void)uc;
    return 0;
#endif
}

void OSW_backtraceSignalHandler(int signalNumber, siginfo_t* info, void* context) {
    if (s_crashing) {
        return;
    }
    char tmp[16];
    OSW_debugError("FATAL: caught SIGNAL [%s] in [PID:%d TID:%d] @[%p->[%08lX]",
                   signalName(signalNumber, tmp), (int)getpid(), threadId(),
                   info != NULL ? info->si_addr : NULL, interruptedAddress(context));
    OSW_logBacktrace();
    if (signalNumber == SIGUSR2) {
        return;
    }
    s_crashing = 1;
    abort();
}

void threadsBacktrace(int signalNumber, siginfo_t* info, void* context) {
    (void)signalNumber;
    (void)info;
    (void)context;
    int tids[OSW_MAX_THREADS];
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir != NULL) {
        struct dirent* entry;
        while ((entry = readdir(dir)) != NULL) {
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
                continue;
            }
            if (count < OSW_MAX_THREADS) {
                tids[count] = atoi(entry->d_name);
            }
            count++;
        }
        closedir(dir);
    }
    int pid = (int)getpid();
    OSW_debugError("pid [%d] found %d threads, starting backtrace", pid, count);
    OSW_logBacktrace();
    int self = threadId();
    for (int i = 0; i < count && i < OSW_MAX_THREADS; ++i) {
        if (tids[i] != self) {
            syscall(SYS_tgkill, pid, tids[i], SIGUSR2);
            sched_yield();
        }
    }
}

void OSW_registerBacktraceHandlers(void) {
    /* load the unwinder now rather than first inside a signal handler */
    void* frame[1];
    (void)backtrace(frame, 1);

    struct sigaction action;
    memset(&action, 0, sizeof(action));
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    action.sa_sigaction = OSW_backtraceSignalHandler;
    const int fatal[] = {SIGUSR2, SIGSEGV, SIGILL, SIGBUS, SIGABRT};
    for (size_t i = 0; i < sizeof(fatal) / sizeof(fatal[0]); ++i) {
        sigaction(fatal[i], &action, NULL);
    }
    action.sa_sigaction = threadsBacktrace;
    sigaction(SIGUSR1, &action, NULL);
}
