/* Lines of the layer's signal handlers, written without the log's lock, stdio or an allocation:
 * those of a backtrace request go into a pipe, from which the layer's forwarding thread writes them
 * to the log; those of a fatal signal go to file descriptor 2 (the redirected standard error stream
 * would go through DLT). No handler waits for the forwarding thread longer than a bound: that
 * thread may be waiting for the log's lock, for libdlt or for malloc, held by the very thread the
 * handler interrupted. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "debug/OSW_debug.h"
#include "debug/OSW_debugSink.h"

/* How long one handler waits in all for room in the pipe (or on file descriptor 2). After that its
 * remaining lines go to file descriptor 2. */
#define OSW_HANDLER_WAIT_MS 1000
/* Room for dozens of backtraces while the forwarding thread waits for the log; the kernel may refuse
 * it (pipe-max-size, pipe-user-pages-soft), then the pipe keeps its default size (64 KiB). */
#define OSW_PIPE_BYTES (256 * 1024)
#define OSW_FORWARD_BUFFER (64 * 1024)

/* The pipe's write end, -1 while this process has no forwarding thread. */
static atomic_int s_writeFd = -1;
static int s_readFd = -1;
static int s_started = 0;
static pthread_mutex_t s_startLock = PTHREAD_MUTEX_INITIALIZER;

static __thread OSW_handlerState t_state;
/* The forwarding thread: its own handler cannot wait for room in the pipe. */
static __thread int t_forwarder = 0;

static long long nowMs(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000LL + now.tv_nsec / 1000000L;
}

/* Waits until fd takes a write or the deadline passes (after it, only looks). */
static int waitWritable(int fd, long long deadlineMs) {
    for (;;) {
        long long left = deadlineMs - nowMs();
        struct pollfd p = {fd, POLLOUT, 0};
        int ready = poll(&p, 1, left <= 0 ? 0 : left > INT_MAX ? INT_MAX : (int)left);
        if (ready > 0) {
            return (p.revents & POLLOUT) != 0;
        }
        if (ready == 0 || errno != EINTR) {
            return 0;
        }
    }
}

/* Writes all bytes; 0 when done. A descriptor of the process's own (the pipe, non-blocking) is
 * written at once; one shared with others (file descriptor 2) only when it takes a write. */
static int writeAll(int fd, const char* data, size_t size, long long deadlineMs, int shared) {
    size_t done = 0;
    while (done < size) {
        if (shared && !waitWritable(fd, deadlineMs)) {
            return -1;
        }
        ssize_t n = write(fd, data + done, size - done);
        if (n > 0) {
            done += (size_t)n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (!(n < 0 && errno == EAGAIN && !shared && waitWritable(fd, deadlineMs))) {
            return -1;
        }
    }
    return 0;
}

void OSW_debugHandlerLineV(const char* format, va_list args) {
    char text[OSW_LINE_SIZE];
    size_t length = OSW_debugFormatLineV(text, format, args);
    int savedErrno = errno;
    int pipeFd = t_state.output == OSW_HANDLER_FORWARD ? atomic_load(&s_writeFd) : -1;
    if (pipeFd >= 0) {
        text[length] = '\n';
        /* at most PIPE_BUF bytes: the line goes in whole or not at all */
        if (writeAll(pipeFd, text, length + 1, t_forwarder ? 0 : t_state.deadlineMs, 0) == 0) {
            errno = savedErrno;
            return;
        }
        /* the forwarding thread does not keep up: the rest of this handler's lines go to fd 2 */
        t_state.output = OSW_HANDLER_STDERR;
    }
    char line[96 + OSW_LINE_SIZE];
    size_t prefix = OSW_debugConsolePrefix(line, 96);
    memcpy(line + prefix, text, length);
    line[prefix + length] = '\n';
    (void)writeAll(STDERR_FILENO, line, prefix + length + 1, t_state.deadlineMs, 1);
    errno = savedErrno;
}

OSW_handlerState OSW_debugHandlerEnter(OSW_handlerOutput output) {
    OSW_handlerState previous = t_state;
    t_state.deadlineMs = nowMs() + OSW_HANDLER_WAIT_MS;
    t_state.output = output;
    return previous;
}

void OSW_debugHandlerLeave(OSW_handlerState previous) {
    t_state = previous;
}

int OSW_debugInHandler(void) {
    return t_state.output != OSW_HANDLER_NONE;
}

/* Writes the piped lines to the log as error lines, those read together under one hold of the
 * lock (a backtrace stays together, and busy threads do not starve the thread of the lock). */
static void* forwardLines(void* argument) {
    int fd = (int)(intptr_t)argument;
    t_forwarder = 1;
    static char buffer[OSW_FORWARD_BUFFER];
    size_t used = 0;
    for (;;) {
        ssize_t n = read(fd, buffer + used, sizeof(buffer) - used);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            /* the pipe is gone: the handlers write to fd 2 */
            atomic_store(&s_writeFd, -1);
            return NULL;
        }
        used += (size_t)n;
        size_t start = 0;
        OSW_debugLock();
        for (size_t i = 0; i < used; ++i) {
            if (buffer[i] == '\n') {
                buffer[i] = '\0';
                OSW_debugError("%s", buffer + start);
                start = i + 1;
            }
        }
        OSW_debugUnlock();
        if (start == 0 && used == sizeof(buffer)) {
            start = used; /* not a handler's line (those are shorter): dropped */
        }
        memmove(buffer, buffer + start, used - start);
        used -= start;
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
    int created = pthread_create(&thread, &attributes, forwardLines, (void*)(intptr_t)fds[0]);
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

/* Around fork: no thread is writing a line (the child would find the lock taken for ever). The
 * forwarding thread stays in the parent: the child's handlers write to fd 2 until it starts its own. */
static void beforeFork(void) {
    OSW_debugLock();
}

static void afterForkInParent(void) {
    OSW_debugUnlock();
}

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
}

static void registerForkHandlers(void) {
    pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
}

void OSW_debugStartForwarder(void) {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, registerForkHandlers);
    pthread_mutex_lock(&s_startLock);
    if (!s_started) {
        s_started = 1;
        startThread();
    }
    pthread_mutex_unlock(&s_startLock);
}
