/* Backtraces of the calling thread, fatal-signal report and all-threads backtrace request. The
 * handlers take no lock, allocate nothing and use neither stdio nor DLT: a thread interrupted while
 * holding one of them would wait for itself. Their lines are written by OSW_debugForward.c. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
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

/* The value as "%#lx" writes it, without the C library. */
static const char* hexText(char text[20], uintptr_t value) {
    char digits[16];
    int count = 0;
    do {
        digits[count++] = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    } while (value != 0);
    char* out = text;
    if (count > 1 || digits[0] != '0') {
        *out++ = '0';
        *out++ = 'x';
    }
    while (count > 0) {
        *out++ = digits[--count];
    }
    *out = '\0';
    return text;
}

/* A line of a backtrace or a handler's report: inside a handler written by the handler itself,
 * otherwise an error line. */
static void backtraceLine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (OSW_debugInHandler()) {
        OSW_debugHandlerLineV(format, args);
    } else {
        OSW_debugErrorV(format, args);
    }
    va_end(args);
}

/* A frame's function name, demangled outside the handlers (the demangler allocates). Called under
 * the module mutex, which guards the shared buffer. */
static const char* demangled(const char* name) {
    if (OSW_debugInHandler() || name[0] == '\0') {
        return name;
    }
    if (s_demangleBuffer == NULL) {
        s_demangleLength = 512;
        s_demangleBuffer = (char*)malloc(s_demangleLength);
    }
    const char* text = OSW_debugDemangle(name, &s_demangleBuffer, &s_demangleLength);
    return text != NULL ? text : name;
}

/* One frame as backtrace_symbols() describes it ("module(name+offset) [address]"), read from the
 * loader's tables without its allocation. */
static void writeFrame(int tid, int index, void* frame) {
    char hex[20];
    Dl_info info;
    struct link_map* map = NULL;
    if (dladdr1(frame, &info, (void**)&map, RTLD_DL_LINKMAP) == 0 || info.dli_fname == NULL ||
        info.dli_fname[0] == '\0') {
        backtraceLine("BTRC: [tid: %d] #%d [%p] [%s]", tid, index, frame, hexText(hex, (uintptr_t)frame));
        return;
    }
    /* outside any named function: the offset into the module */
    const char* name = info.dli_sname != NULL ? info.dli_sname : "";
    uintptr_t base = info.dli_sname != NULL ? (uintptr_t)info.dli_saddr
                     : map != NULL          ? (uintptr_t)map->l_addr
                                            : 0;
    backtraceLine("BTRC: [tid: %d] #%d [%p] %s : %s+%s", tid, index, frame, info.dli_fname, demangled(name),
                  hexText(hex, (uintptr_t)frame - base));
}

void OSW_logBacktrace(void) {
    void* frames[OSW_BACKTRACE_DEPTH];
    int count = backtrace(frames, OSW_BACKTRACE_DEPTH);
    int tid = threadId();
    /* outside a handler it keeps this thread's lines together and guards the demangle buffer */
    int locked = !OSW_debugInHandler();
    if (locked) {
        OSW_debugLock();
    }
    for (int i = 0; i < count; ++i) {
        writeFrame(tid, i, frames[i]);
    }
    backtraceLine("%s", "------------------------------------------------------");
    if (locked) {
        OSW_debugUnlock();
    }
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
    int savedErrno = errno;
    /* a request's lines reach the log through the forwarding thread; a fatal signal's go to fd 2
     * before the process ends */
    OSW_handlerState previous =
        OSW_debugHandlerEnter(signalNumber == SIGUSR2 ? OSW_HANDLER_FORWARD : OSW_HANDLER_STDERR);
    char tmp[16];
    backtraceLine("FATAL: caught SIGNAL [%s] in [PID:%d TID:%d] @[%p->[%08lX]", signalName(signalNumber, tmp),
                  (int)getpid(), threadId(), info != NULL ? info->si_addr : NULL,
                  interruptedAddress(context));
    OSW_logBacktrace();
    if (signalNumber == SIGUSR2) {
        OSW_debugHandlerLeave(previous);
        errno = savedErrno;
        return;
    }
    s_crashing = 1;
    abort();
}

/* The thread id a numeric entry names; -1 for any other name. */
static int parseThreadId(const char* name) {
    if (name[0] == '\0') {
        return -1;
    }
    int id = 0;
    for (; *name != '\0'; ++name) {
        int digit = *name - '0';
        if (digit < 0 || digit > 9 || id > (INT_MAX - digit) / 10) {
            return -1;
        }
        id = id * 10 + digit;
    }
    return id;
}

/* An entry as getdents64 returns it. */
struct OSW_dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

/* The number of the process's threads, from the numeric entries of /proc/self/task, and the ids
 * of the first max of them; system calls only. */
static int listThreads(int* tids, int max) {
    int count = 0;
    int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    char buffer[2048] __attribute__((aligned(8)));
    long length;
    while ((length = syscall(SYS_getdents64, fd, buffer, sizeof(buffer))) > 0) {
        for (long at = 0; at < length;) {
            unsigned short size;
            memcpy(&size, buffer + at + offsetof(struct OSW_dirent64, d_reclen), sizeof(size));
            if (size == 0) {
                break;
            }
            int id = parseThreadId(buffer + at + offsetof(struct OSW_dirent64, d_name));
            if (id >= 0) {
                if (count < max) {
                    tids[count] = id;
                }
                count++;
            }
            at += size;
        }
    }
    close(fd);
    return count;
}

void threadsBacktrace(int signalNumber, siginfo_t* info, void* context) {
    (void)signalNumber;
    (void)info;
    (void)context;
    int savedErrno = errno;
    OSW_handlerState previous = OSW_debugHandlerEnter(OSW_HANDLER_FORWARD);
    int tids[OSW_MAX_THREADS];
    int count = listThreads(tids, OSW_MAX_THREADS);
    int pid = (int)getpid();
    backtraceLine("pid [%d] found %d threads, starting backtrace", pid, count);
    OSW_logBacktrace();
    int self = threadId();
    for (int i = 0; i < count && i < OSW_MAX_THREADS; ++i) {
        if (tids[i] != self) {
            syscall(SYS_tgkill, pid, tids[i], SIGUSR2);
            sched_yield();
        }
    }
    OSW_debugHandlerLeave(previous);
    errno = savedErrno;
}

void OSW_registerBacktraceHandlers(void) {
    /* load the unwinder now rather than first inside a signal handler */
    void* frame[1];
    (void)backtrace(frame, 1);
    OSW_debugStartForwarder();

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
