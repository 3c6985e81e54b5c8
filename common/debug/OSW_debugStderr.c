/* Console lines on file descriptor 1 or 2 (the console copy of every line, and the lines of the
 * signal handlers and the forwarding thread), written without blocking: the descriptor may be a
 * pipe or terminal that nobody reads, or a terminal held (Ctrl-S). A pipe, FIFO or terminal is
 * opened anew, non-blocking, through /proc/self/fd/<n>, so that its other users keep their blocking
 * descriptor; a socket is written with MSG_DONTWAIT; a file takes writes at once. System calls
 * only. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "debug/OSW_debugSink.h"

void OSW_debugConsoleBegin(OSW_stderrWriter* writer, int fd, int waitMs) {
    memset(writer, 0, sizeof(*writer));
    writer->fd = fd;
    writer->deadlineMs = OSW_debugNowMs() + waitMs;
    struct stat status;
    if (fstat(fd, &status) != 0) {
        writer->failed = 1;
        return;
    }
    if (S_ISREG(status.st_mode)) {
        return;
    }
    if (S_ISSOCK(status.st_mode)) {
        writer->socket = 1;
        return;
    }
    /* "/proc/self/fd/" and the descriptor's one digit */
    char path[] = "/proc/self/fd/?";
    path[sizeof(path) - 2] = (char)('0' + fd % 10);
    int opened = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (opened >= 0) {
        writer->fd = opened;
        writer->owned = 1;
    } else if (S_ISFIFO(status.st_mode) && errno == ENXIO) {
        writer->failed = 1; /* nobody reads the pipe */
    } else {
        /* no /proc: wait until the descriptor takes a write, then write (a writer in between can hold
         * it up) */
        writer->blocking = 1;
    }
}

/* Waits until the descriptor takes a write or the deadline passes. */
static int waitWritable(const OSW_stderrWriter* writer) {
    for (;;) {
        long long left = writer->deadlineMs - OSW_debugNowMs();
        struct pollfd p = {writer->fd, POLLOUT, 0};
        int ready = poll(&p, 1, left <= 0 ? 0 : left > INT_MAX ? INT_MAX : (int)left);
        if (ready > 0) {
            return (p.revents & POLLOUT) != 0;
        }
        if (ready == 0 || errno != EINTR) {
            return 0;
        }
    }
}

static int writeAll(OSW_stderrWriter* writer, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        if (writer->blocking && !waitWritable(writer)) {
            return -1;
        }
        ssize_t n = writer->socket ? send(writer->fd, data + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL)
                                   : write(writer->fd, data + done, size - done);
        if (n > 0) {
            done += (size_t)n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitWritable(writer))) {
            return -1;
        }
    }
    return 0;
}

void OSW_debugStderrBegin(OSW_stderrWriter* writer, int waitMs) {
    OSW_debugConsoleBegin(writer, STDERR_FILENO, waitMs);
}

int OSW_debugConsoleWrite(OSW_stderrWriter* writer, const char* data, size_t size) {
    if (!writer->failed) {
        int savedErrno = errno;
        writer->failed = writeAll(writer, data, size) != 0;
        errno = savedErrno;
    }
    return writer->failed ? -1 : 0;
}

void OSW_debugStderrLine(void* writer, const char* text) {
    OSW_stderrWriter* out = (OSW_stderrWriter*)writer;
    if (out->failed) {
        return;
    }
    int savedErrno = errno;
    char line[96 + OSW_LINE_SIZE];
    size_t prefix = OSW_debugConsolePrefix(line, 96);
    size_t length = strnlen(text, OSW_LINE_MAX_TEXT);
    memcpy(line + prefix, text, length);
    line[prefix + length] = '\n';
    /* past the deadline the rest is dropped: nobody takes it */
    out->failed = writeAll(out, line, prefix + length + 1) != 0;
    errno = savedErrno;
}

void OSW_debugStderrEnd(OSW_stderrWriter* writer) {
    if (writer->owned) {
        int savedErrno = errno;
        close(writer->fd);
        errno = savedErrno;
        writer->owned = 0;
    }
}

void OSW_debugRecordToStderr(const OSW_backtraceRecord* record, int waitMs) {
    OSW_stderrWriter writer;
    OSW_debugStderrBegin(&writer, waitMs);
    OSW_debugRecordLines(record, NULL, OSW_debugStderrLine, &writer);
    OSW_debugStderrEnd(&writer);
}
