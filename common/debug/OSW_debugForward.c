/* The layer's forwarding thread: the signal handlers hand it their backtraces (raw frames) through a
 * pipe, without a lock, an allocation or a wait; it names the frames from the modules' files, never
 * through the loader (whose lock a thread inside dlopen may hold while it waits for the log), and
 * writes each backtrace whole to the log. It never waits for the log's mutex longer than a short
 * bound: the mutex may be held by a thread that hangs (a console nobody reads) or waits for the
 * loader's lock or malloc's, held by the very thread a handler interrupted. Past the bound, or when
 * the log's destination does not take the lines, the backtrace goes to file descriptor 2 in the
 * console format, whole. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "debug/OSW_debug.h"
#include "debug/OSW_debugElf.h"
#include "debug/OSW_debugSink.h"

/* How long the forwarding thread waits for room on fd 2 for one backtrace. */
#define OSW_FORWARD_STDERR_WAIT_MS 200
/* Room for hundreds of backtraces; the kernel may refuse it (pipe-max-size, pipe-user-pages-soft),
 * then the pipe keeps its default size (64 KiB). */
#define OSW_PIPE_BYTES (256 * 1024)
#define OSW_FORWARD_RECORDS 16

_Static_assert(sizeof(OSW_backtraceRecord) <= PIPE_BUF, "a record goes into the pipe in one piece");

/* The pipe's write end, -1 while this process has no forwarding thread. */
static atomic_int s_writeFd = -1;
static int s_readFd = -1;
static int s_started = 0;
static pthread_mutex_t s_startLock = PTHREAD_MUTEX_INITIALIZER;
/* The last synchronisation ticket handed out, and the last one the thread reached. */
static atomic_ullong s_syncTicket = 0;
static atomic_ullong s_syncReached = 0;
/* Set once the thread has handled a fatal signal's record. */
static atomic_int s_fatalHandled = 0;
/* Backtraces the thread wrote to fd 2 instead of the log, and besides it (refused by its
 * destination). */
static atomic_long s_toStderr = 0;
static atomic_long s_refused = 0;
/* Of those, the backtraces whose end fd 2 did not take in time. */
static atomic_long s_cut = 0;
/* The function names the thread has read. */
static OSW_symbolCache s_names;

static __thread int t_forwarder = 0;

static void sleepMs(long milliseconds) {
    struct timespec pause = {0, milliseconds * 1000000L};
    nanosleep(&pause, NULL);
}

long OSW_debugForwardedToStderr(void) {
    return atomic_load(&s_toStderr);
}

long OSW_debugRefusedToStderr(void) {
    return atomic_load(&s_refused);
}

long OSW_debugCutOnStderr(void) {
    return atomic_load(&s_cut);
}

int OSW_debugForwardRecord(const OSW_backtraceRecord* record) {
    int fd = atomic_load(&s_writeFd);
    /* the forwarding thread cannot wait for itself on a fatal signal */
    if (fd < 0 || (t_forwarder && record->kind == OSW_RECORD_FATAL)) {
        return -1;
    }
    int savedErrno = errno;
    ssize_t n;
    do {
        /* at most PIPE_BUF bytes: the record goes in whole or not at all */
        n = write(fd, record, sizeof(*record));
    } while (n < 0 && errno == EINTR);
    errno = savedErrno;
    return n == (ssize_t)sizeof(*record) ? 0 : -1;
}

void OSW_debugAwaitFatalRecord(int waitMs) {
    long long deadline = OSW_debugNowMs() + waitMs;
    while (!atomic_load(&s_fatalHandled) && OSW_debugNowMs() < deadline) {
        sleepMs(1);
    }
}

void OSW_debugDrainForwarder(int waitMs) {
    int fd = atomic_load(&s_writeFd);
    if (fd < 0 || t_forwarder) {
        return;
    }
    long long deadline = OSW_debugNowMs() + waitMs;
    OSW_backtraceRecord sync;
    memset(&sync, 0, sizeof(sync));
    sync.kind = OSW_RECORD_SYNC;
    sync.ticket = atomic_fetch_add(&s_syncTicket, 1) + 1;
    while (OSW_debugForwardRecord(&sync) != 0) {
        if (OSW_debugNowMs() >= deadline) {
            return;
        }
        sleepMs(1);
    }
    while (atomic_load(&s_syncReached) < sync.ticket && OSW_debugNowMs() < deadline) {
        sleepMs(1);
    }
}

/* One backtrace into the log, or whole to fd 2 when the log's mutex cannot be had in time or the
 * log's destination does not take it (a fatal signal's handler wrote its lines there already). */
static void forwardRecord(const OSW_backtraceRecord* record) {
    static OSW_lineBlock block;
    if (record->kind == OSW_RECORD_SYNC) {
        /* tickets may come out of order when several threads wait */
        unsigned long long reached = atomic_load(&s_syncReached);
        while (reached < record->ticket &&
               !atomic_compare_exchange_weak(&s_syncReached, &reached, record->ticket)) {
        }
        return;
    }
    block.count = 0;
    OSW_debugRecordLines(record, &s_names, OSW_debugBlockAdd, &block);
    int logged = 0;
    int locked = OSW_debugLock();
    if (locked) {
        logged = OSW_debugBlockLog(&block);
        OSW_debugUnlock();
    }
    if (!logged && record->kind != OSW_RECORD_FATAL) {
        if (!OSW_debugBlockToStderr(&block, OSW_FORWARD_STDERR_WAIT_MS)) {
            atomic_fetch_add(&s_cut, 1);
        }
        atomic_fetch_add(locked ? &s_refused : &s_toStderr, 1);
    }
    if (record->kind == OSW_RECORD_FATAL) {
        atomic_store(&s_fatalHandled, 1);
    }
}

static void* forwardRecords(void* argument) {
    int fd = (int)(intptr_t)argument;
    t_forwarder = 1;
    OSW_debugThreadBegin();
    static OSW_backtraceRecord records[OSW_FORWARD_RECORDS];
    size_t used = 0;
    for (;;) {
        ssize_t n = read(fd, (char*)records + used, sizeof(records) - used);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            /* the pipe is gone: the handlers write to fd 2 */
            atomic_store(&s_writeFd, -1);
            return NULL;
        }
        used += (size_t)n;
        size_t whole = used / sizeof(records[0]);
        for (size_t i = 0; i < whole; ++i) {
            forwardRecord(&records[i]);
        }
        used -= whole * sizeof(records[0]);
        memmove(records, (char*)records + whole * sizeof(records[0]), used);
    }
}

static void startThread(void) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    (void)fcntl(fds[1], F_SETPIPE_SZ, OSW_PIPE_BYTES);
    /* It takes the backtrace request and faults; the program's own signals, the thread-backtrace
     * request among them, go to the program's threads. */
    sigset_t blocked;
    sigset_t previous;
    sigfillset(&blocked);
    const int taken[] = {SIGUSR2, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
    for (size_t i = 0; i < sizeof(taken) / sizeof(taken[0]); ++i) {
        sigdelset(&blocked, taken[i]);
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_sigmask(SIG_SETMASK, &blocked, &previous);
    pthread_t thread;
    int created = pthread_create(&thread, &attributes, forwardRecords, (void*)(intptr_t)fds[0]);
    pthread_sigmask(SIG_SETMASK, &previous, NULL);
    pthread_attr_destroy(&attributes);
    if (created != 0) {
        close(fds[0]);
        close(fds[1]);
        return;
    }
    s_readFd = fds[0];
    atomic_store(&s_writeFd, fds[1]);
}

/* The forwarding thread stays in the parent: the child's handlers write to fd 2 until it starts its
 * own. fork does not wait for the log's mutex; a thread may have held it, so the child resets it. */
static void afterForkInChild(void) {
    static const pthread_mutex_t unlocked = PTHREAD_MUTEX_INITIALIZER;
    OSW_debugResetLock();
    memcpy(&s_startLock, &unlocked, sizeof(s_startLock));
    int writeFd = atomic_exchange(&s_writeFd, -1);
    if (writeFd >= 0) {
        close(writeFd);
        close(s_readFd);
        s_readFd = -1;
    }
    s_started = 0;
    atomic_store(&s_fatalHandled, 0);
    /* the parent's thread may have been changing it: left as it is (not freed) */
    memset(&s_names, 0, sizeof(s_names));
}

/* The backtraces on their way reach the log before the process ends. */
static void drainAtExit(void) {
    OSW_debugDrainForwarder(OSW_DRAIN_WAIT_MS);
}

static void registerProcessHandlers(void) {
    pthread_atfork(NULL, NULL, afterForkInChild);
    atexit(drainAtExit);
}

void OSW_debugStartForwarder(void) {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, registerProcessHandlers);
    pthread_mutex_lock(&s_startLock);
    if (!s_started) {
        s_started = 1;
        startThread();
    }
    pthread_mutex_unlock(&s_startLock);
}
