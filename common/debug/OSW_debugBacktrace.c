/* Backtraces of the calling thread, fatal-signal report and all-threads backtrace request. The
 * handlers take no lock, allocate nothing, name no function and use neither stdio nor DLT nor the
 * loader: a thread interrupted while holding one of them, or a thread that waits for the log while
 * it holds the loader's lock, would keep the handler waiting. They collect the raw frames and hand
 * them to the layer's forwarding thread (OSW_debugForward.c), which names them and writes them to
 * the log; a fatal signal's lines go to file descriptor 2 first, as module and offset. The handlers
 * run on the thread's alternate signal stack where it has one (OSW_debugThreadBegin), so that a
 * stack overflow is reported too. */
#define _GNU_SOURCE
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include "debug/OSW_debug.h"
#include "debug/OSW_debugElf.h"
#include "debug/OSW_debugSink.h"

#define OSW_MAX_THREADS 256
/* How long a request's handler may wait for room on fd 2 in all (when there is no forwarding
 * thread, or its pipe is full), and a fatal signal's; how long a fatal signal's handler waits for
 * the forwarding thread to log its lines. */
#define OSW_REQUEST_STDERR_WAIT_MS 100
#define OSW_FATAL_STDERR_WAIT_MS 1000
#define OSW_FATAL_LOG_WAIT_MS 1000
/* How long a backtrace that the log's destination did not take may wait for room on fd 2. */
#define OSW_BACKTRACE_STDERR_WAIT_MS 1000

/* abort, called through a pointer that the compiler does not know as one to a function that never
 * returns: before such a call AddressSanitizer looks up the thread's stack, which allocates when the
 * handler runs on the alternate signal stack. */
static void (*const volatile s_abort)(void) = abort;

/* The thread that reports a fatal signal; 0 until one does. */
static atomic_int s_crashingTid = 0;

static int threadId(void) {
    return (int)syscall(SYS_gettid);
}

static void recordBegin(OSW_backtraceRecord* record, OSW_recordKind kind) {
    memset(record, 0, sizeof(*record));
    record->kind = (int)kind;
    record->pid = (int)getpid();
    record->tid = threadId();
}

void OSW_logBacktrace(void) {
    OSW_backtraceRecord record;
    recordBegin(&record, OSW_RECORD_BACKTRACE);
    record.frameCount = backtrace(record.frames, OSW_BACKTRACE_DEPTH);
    /* named before the log's mutex is taken: naming reads files and allocates */
    OSW_lineBlock block;
    block.count = 0;
    OSW_symbolCache names;
    memset(&names, 0, sizeof(names));
    OSW_debugRecordLines(&record, &names, OSW_debugBlockAdd, &block);
    OSW_debugSymbolsFree(&names);
    OSW_debugBlockOut(&block, OSW_BACKTRACE_STDERR_WAIT_MS);
}

/* A request's record to the forwarding thread, or to fd 2 when it cannot take it now. */
static void handOver(const OSW_backtraceRecord* record) {
    if (OSW_debugForwardRecord(record) != 0) {
        OSW_debugRecordToStderr(record, OSW_REQUEST_STDERR_WAIT_MS);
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

/* A signal while a fatal signal is reported adds nothing. The reporting thread's own abort returns
 * to abort; another fault of that thread ends the process as the signal's default does. Another
 * thread's fault waits for the end, a request returns. */
static void whileCrashing(int signalNumber, int reporter) {
    if (signalNumber == SIGUSR2 || (reporter && signalNumber == SIGABRT)) {
        return;
    }
    if (reporter) {
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_handler = SIG_DFL;
        sigaction(signalNumber, &action, NULL);
        return;
    }
    for (;;) {
        pause();
    }
}

void OSW_backtraceSignalHandler(int signalNumber, siginfo_t* info, void* context) {
    int savedErrno = errno;
    int self = threadId();
    int fatal = signalNumber != SIGUSR2;
    int crashing = atomic_load(&s_crashingTid);
    if (crashing == 0 && fatal && atomic_compare_exchange_strong(&s_crashingTid, &crashing, self)) {
        crashing = 0;
    }
    if (crashing != 0) {
        whileCrashing(signalNumber, crashing == self);
        errno = savedErrno;
        return;
    }
    OSW_backtraceRecord record;
    recordBegin(&record, fatal ? OSW_RECORD_FATAL : OSW_RECORD_REQUEST);
    record.signalNumber = signalNumber;
    record.faultAddress = info != NULL ? info->si_addr : NULL;
    record.interrupted = interruptedAddress(context);
    record.frameCount = backtrace(record.frames, OSW_BACKTRACE_DEPTH);
    if (!fatal) {
        handOver(&record);
        errno = savedErrno;
        return;
    }
    /* on fd 2 at once, whatever happens next; then into the log when the forwarding thread can */
    OSW_debugRecordToStderr(&record, OSW_FATAL_STDERR_WAIT_MS);
    if (OSW_debugForwardRecord(&record) == 0) {
        OSW_debugAwaitFatalRecord(OSW_FATAL_LOG_WAIT_MS);
    }
    s_abort();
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
    if (atomic_load(&s_crashingTid) != 0) {
        return;
    }
    int savedErrno = errno;
    int tids[OSW_MAX_THREADS];
    OSW_backtraceRecord record;
    recordBegin(&record, OSW_RECORD_THREADS);
    record.threads = listThreads(tids, OSW_MAX_THREADS);
    record.frameCount = backtrace(record.frames, OSW_BACKTRACE_DEPTH);
    handOver(&record);
    int self = record.tid;
    for (int i = 0; i < record.threads && i < OSW_MAX_THREADS; ++i) {
        if (tids[i] != self) {
            syscall(SYS_tgkill, record.pid, tids[i], SIGUSR2);
            sched_yield();
        }
    }
    errno = savedErrno;
}

void OSW_registerBacktraceHandlers(void) {
    /* load the unwinder now rather than first inside a signal handler */
    void* frame[1];
    (void)backtrace(frame, 1);
    OSW_debugThreadBegin();
    OSW_debugStartForwarder();

    struct sigaction action;
    memset(&action, 0, sizeof(action));
    sigemptyset(&action.sa_mask);
    /* on the alternate signal stack: a thread that overflows its own stack is reported too */
    action.sa_flags = SA_RESTART | SA_SIGINFO | SA_ONSTACK;
    action.sa_sigaction = OSW_backtraceSignalHandler;
    const int fatal[] = {SIGUSR2, SIGSEGV, SIGILL, SIGBUS, SIGABRT};
    for (size_t i = 0; i < sizeof(fatal) / sizeof(fatal[0]); ++i) {
        sigaction(fatal[i], &action, NULL);
    }
    action.sa_sigaction = threadsBacktrace;
    sigaction(SIGUSR1, &action, NULL);
}
