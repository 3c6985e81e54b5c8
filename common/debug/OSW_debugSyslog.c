/* syslog destination of the log layer (vigilux, provforge): each line one datagram to the syslog
 * daemon's socket, in the format the C library's syslog sends ("<priority>Mmm dd hh:mm:ss tag: text",
 * facility user), but never waiting for it: a daemon that stops reading must not hold the caller (the
 * supervisor's loop). A line it does not take at once is dropped and counted; once it takes one again,
 * a line says how many it missed. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "debug/OSW_debugSink.h"
#include "util/tarn_path.h"

#define SYSLOG_TAG_SIZE 32

/* Guards everything below: lines come under the log's mutex, standard error chunks without it. */
static pthread_mutex_t s_mutex = PTHREAD_MUTEX_INITIALIZER;
static int s_fd = -1;
static char s_tag[SYSLOG_TAG_SIZE];
/* Lines the daemon did not take since it last took one. */
static unsigned s_dropped = 0;

static void setTag(const char* name) {
    const char* slash = name != NULL ? strrchr(name, '/') : NULL;
    const char* base = slash != NULL ? slash + 1 : name;
    if (base == NULL || base[0] == '\0') {
        base = program_invocation_short_name;
    }
    snprintf(s_tag, sizeof(s_tag), "%s", base);
}

static void closeSocket(void) {
    if (s_fd >= 0) {
        close(s_fd);
        s_fd = -1;
    }
}

/* A socket connected to the daemon's, or -1 when there is none (no daemon yet). */
static int openSocket(void) {
    if (s_fd >= 0) {
        return s_fd;
    }
    struct sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    if (tarn_path(address.sun_path, sizeof(address.sun_path), _PATH_LOG) < 0) {
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (connect(fd, (const struct sockaddr*)&address, sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    s_fd = fd;
    return fd;
}

/* One datagram without waiting; 1 when the daemon took it. A daemon that went (restarted, its socket
 * file replaced) is connected to again once. */
static int sendDatagram(const char* data, size_t size) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = openSocket();
        if (fd < 0) {
            return 0;
        }
        ssize_t sent;
        do {
            sent = send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        if (sent >= 0) {
            return 1;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0; /* its queue is full: not waited for */
        }
        closeSocket();
    }
    return 0;
}

/* The header the C library's syslog writes: priority (facility user), local time, tag. */
static int header(char* buffer, size_t size, int priority) {
    static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = time(NULL);
    struct tm local;
    if (localtime_r(&now, &local) == NULL) {
        memset(&local, 0, sizeof(local));
    }
    return snprintf(buffer, size, "<%d>%s %2d %02d:%02d:%02d %s: ", LOG_USER | priority,
                    months[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                    s_tag[0] != '\0' ? s_tag : program_invocation_short_name);
}

/* One message (its final line feed left out); 1 when the daemon took it. */
static int sendMessage(int priority, const char* text) {
    char message[96 + OSW_LINE_SIZE * 2];
    int n = header(message, sizeof(message), priority);
    if (n < 0 || (size_t)n >= sizeof(message)) {
        return 0;
    }
    size_t length = strnlen(text, sizeof(message) - (size_t)n - 1);
    if (length > 0 && text[length - 1] == '\n') {
        --length;
    }
    memcpy(message + n, text, length);
    return sendDatagram(message, (size_t)n + length);
}

/* A line, after the count of those dropped before it when there are any; 1 when taken. */
static int logLine(int priority, const char* text) {
    pthread_mutex_lock(&s_mutex);
    if (s_dropped > 0) {
        char notice[64];
        snprintf(notice, sizeof(notice), "%u syslog lines dropped", s_dropped);
        if (sendMessage(priority, notice)) {
            s_dropped = 0;
        }
    }
    int taken = s_dropped == 0 && sendMessage(priority, text);
    if (!taken) {
        ++s_dropped;
    }
    pthread_mutex_unlock(&s_mutex);
    return taken;
}

static void syslogInit(const char* appId, const char* description) {
    (void)appId;
    pthread_mutex_lock(&s_mutex);
    setTag(description);
    pthread_mutex_unlock(&s_mutex);
}

static void syslogDeinit(void) {
    pthread_mutex_lock(&s_mutex);
    closeSocket();
    pthread_mutex_unlock(&s_mutex);
}

static void syslogStop(void) {}

static int syslogLine(OSW_debugKind kind, const char* text) {
    static const int priorities[] = {LOG_DEBUG, LOG_ERR, LOG_EMERG};
    return logLine(priorities[kind], text);
}

static void syslogStderr(const char* text) {
    logLine(LOG_CRIT, text);
}

static int syslogTrigger(const char* reason) {
    (void)reason;
    return 0;
}

const OSW_debugSinkOps OSW_syslogSink = {syslogInit, syslogDeinit, syslogStop,
                                         syslogLine, syslogStderr, syslogTrigger};
