/* Log layer: line writer shared by the DLT and syslog variants, console copy, standard
 * error redirection. The variant's destination sits behind OSW_debugSink.h. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "debug/OSW_debug.h"
#include "debug/OSW_debugSink.h"

#define OSW_NAME_SIZE 32

/* Set by tests while other threads log. */
static atomic_int s_console = 0;
static char s_name[OSW_NAME_SIZE];
static pthread_mutex_t s_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
static atomic_int s_keepStderr = 0;
static OSW_debugTestSink s_testSink = NULL;
static void* s_testSinkUser = NULL;
static __thread int s_inStderrWrite = 0;
/* The standard error stream that writes into the log; NULL while there is none. */
static FILE* s_stderrStream = NULL;
/* How long a panic line that the destination refused may wait for room on fd 2, and a line that could
 * not have the mutex. */
#define OSW_PANIC_STDERR_WAIT_MS 1000
#define OSW_LINE_STDERR_WAIT_MS 100
/* Lines written to fd 2 instead of the log: the mutex could not be had in time. */
static atomic_long s_notLogged = 0;
/* Depth of the current hold of s_mutex (guarded by it), and since when it is held (0: free). */
static unsigned s_depth = 0;
static atomic_llong s_heldSinceMs = 0;

/* A slice of the bounded wait for the mutex: short, so that a hold that turns out stuck is noticed. */
#define OSW_LOCK_SLICE_MS 5

long long OSW_debugNowMs(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000LL + now.tv_nsec / 1000000L;
}

static void noteTaken(void) {
    if (s_depth++ == 0) {
        /* never 0, which means free */
        atomic_store(&s_heldSinceMs, OSW_debugNowMs() | 1);
    }
}

void OSW_debugUnlock(void) {
    if (--s_depth == 0) {
        atomic_store(&s_heldSinceMs, 0);
    }
    pthread_mutex_unlock(&s_mutex);
}

#if defined(__SANITIZE_THREAD__)
/* The only timed lock that ThreadSanitizer knows takes the real-time clock; a slice is short. */
#define OSW_LOCK_CLOCK CLOCK_REALTIME
#else
#define OSW_LOCK_CLOCK CLOCK_MONOTONIC
#endif

/* Waits for the mutex for at most milliseconds. */
static int lockWithin(long long milliseconds) {
    struct timespec until;
    clock_gettime(OSW_LOCK_CLOCK, &until);
    until.tv_sec += (time_t)(milliseconds / 1000);
    until.tv_nsec += (long)(milliseconds % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
#if defined(__SANITIZE_THREAD__)
    return pthread_mutex_timedlock(&s_mutex, &until) == 0;
#else
    return pthread_mutex_clocklock(&s_mutex, OSW_LOCK_CLOCK, &until) == 0;
#endif
}

/* Takes the mutex unless that takes longer than waitMs, or the thread that holds it has held it for
 * stuckMs already (it may never let it go); 1 when taken. */
static int lockBounded(int waitMs, int stuckMs) {
    long long deadline = OSW_debugNowMs() + waitMs;
    for (;;) {
        if (pthread_mutex_trylock(&s_mutex) == 0) {
            noteTaken();
            return 1;
        }
        long long now = OSW_debugNowMs();
        long long heldSince = atomic_load(&s_heldSinceMs);
        if (now >= deadline || (heldSince != 0 && now - heldSince >= stuckMs)) {
            return 0;
        }
        if (lockWithin(deadline - now < OSW_LOCK_SLICE_MS ? deadline - now : OSW_LOCK_SLICE_MS)) {
            noteTaken();
            return 1;
        }
    }
}

int OSW_debugLock(void) {
    return lockBounded(OSW_LOCK_WAIT_MS, OSW_LOCK_STUCK_MS);
}

void OSW_debugResetLock(void) {
    static const pthread_mutex_t unlocked = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    memcpy(&s_mutex, &unlocked, sizeof(s_mutex));
    s_depth = 0;
    atomic_store(&s_heldSinceMs, 0);
}

void OSW_debugSetTestSink(OSW_debugTestSink sink, void* user) {
    int locked = OSW_debugLock();
    s_testSink = sink;
    s_testSinkUser = user;
    if (locked) {
        OSW_debugUnlock();
    }
}

void OSW_debugKeepStderr(int keep) {
    atomic_store(&s_keepStderr, keep);
}

void OSW_debugEnableConsole(int console) {
    atomic_store(&s_console, console);
}

int OSW_debugConsoleStamp(char* buffer, size_t size, unsigned long long milliseconds) {
    unsigned long long seconds = milliseconds / 1000;
    return OSW_debugFormat(buffer, size, "% 3u:%02u:%02u:%03u", (unsigned)(seconds / 3600),
                           (unsigned)(seconds / 60 % 60), (unsigned)(seconds % 60),
                           (unsigned)(milliseconds % 1000));
}

size_t OSW_debugFormatLineV(char* line, const char* format, va_list args) {
    int n = OSW_debugFormatV(line, OSW_LINE_SIZE, format, args);
    size_t length = n < 0 ? 0 : (size_t)n;
    if (length > OSW_LINE_MAX_TEXT) {
        length = OSW_LINE_MAX_TEXT;
    }
    line[length] = '\0';
    return length;
}

size_t OSW_debugFormatLine(char* line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    size_t length = OSW_debugFormatLineV(line, format, args);
    va_end(args);
    return length;
}

size_t OSW_debugConsolePrefix(char* buffer, size_t size) {
    char stamp[32];
    OSW_debugConsoleStamp(stamp, sizeof(stamp), (unsigned long long)OSW_debugNowMs());
    int n = OSW_debugFormat(buffer, size, "[%s] %s>\t ", stamp, s_name);
    return n < 0 ? 0 : (size_t)n < size ? (size_t)n : size - 1;
}

long OSW_debugLinesNotLogged(void) {
    return atomic_load(&s_notLogged);
}

/* How long a console copy may wait for room. A console that took nothing within it (a terminal held,
 * a pager paused, a pipe nobody reads) is not waited for again: the lines it cannot take at once are
 * dropped and counted, until it takes one again. */
#define OSW_CONSOLE_WAIT_MS 100
/* Console copies dropped since the console last took one, by descriptor (1, 2); guarded by s_mutex. */
static unsigned s_consoleDropped[3];

/* The console copy of a line (prefix and line, line feed included) on fd 1 or 2; 1 when written. Once
 * the console takes lines again, a line says how many it missed. */
static int consoleCopy(int fd, const char* prefix, const char* line) {
    unsigned* dropped = &s_consoleDropped[fd];
    OSW_stderrWriter writer;
    OSW_debugConsoleBegin(&writer, fd, *dropped > 0 ? 0 : OSW_CONSOLE_WAIT_MS);
    /* Each line in one write: daemons that share a pipe never cut each other's lines. */
    char whole[96 + OSW_LINE_SIZE];
    size_t prefixLength = strnlen(prefix, 96);
    memcpy(whole, prefix, prefixLength);
    if (*dropped > 0) {
        int n = OSW_debugFormat(whole + prefixLength, sizeof(whole) - prefixLength,
                                "%u console lines dropped\n", *dropped);
        if (n > 0 && OSW_debugConsoleWrite(&writer, whole, prefixLength + (size_t)n) == 0) {
            *dropped = 0;
        }
    }
    size_t lineLength = strnlen(line, OSW_LINE_SIZE);
    memcpy(whole + prefixLength, line, lineLength);
    int written = *dropped == 0 && OSW_debugConsoleWrite(&writer, whole, prefixLength + lineLength) == 0;
    OSW_debugStderrEnd(&writer);
    if (!written) {
        ++*dropped;
    }
    return written;
}

/* A line's text whole on fd 2, in the console format. */
static void textToStderr(const char* text, int waitMs) {
    OSW_stderrWriter writer;
    OSW_debugStderrBegin(&writer, waitMs);
    OSW_debugStderrLine(&writer, text);
    OSW_debugStderrEnd(&writer);
}

/* Formats and writes one line of the given kind; 0 when it reached neither the destination nor, as
 * console copy, file descriptor 2. A panic line that reached neither goes to fd 2 as well. */
static int writeLine(OSW_debugKind kind, const char* format, va_list args) {
    if (format == NULL) {
        return 1;
    }
    int console = atomic_load(&s_console);
    char prefix[80] = "";
    if (console) {
        OSW_debugConsolePrefix(prefix, sizeof(prefix));
    }
    char line[OSW_LINE_SIZE];
    size_t length = OSW_debugFormatLineV(line, format, args);
    OSW_debugTestSink sink = s_testSink;
    if (sink != NULL) {
        sink(kind, line, s_testSinkUser);
    }
    line[length] = '\n';
    line[length + 1] = '\0';
    int delivered = OSW_debugSelectedSink()->line(kind, line);
    if (console) {
        if (kind != OSW_DEBUG_KIND_OUT && s_stderrStream != NULL && stderr == s_stderrStream) {
            /* the standard error stream goes into the log: a copy there does not count */
            fprintf(stderr, "%s%s", prefix, line);
            fflush(stderr);
        } else {
            int written =
                consoleCopy(kind == OSW_DEBUG_KIND_OUT ? STDOUT_FILENO : STDERR_FILENO, prefix, line);
            delivered |= kind != OSW_DEBUG_KIND_OUT && written;
        }
    }
    if (!delivered && kind == OSW_DEBUG_KIND_PANIC) {
        line[length] = '\0';
        textToStderr(line, OSW_PANIC_STDERR_WAIT_MS);
    }
    return delivered;
}

/* A line written by a thread that has the mutex (locked), else whole to fd 2 and counted as not logged:
 * the thread that keeps the mutex may never let it go. */
static void writeLineOrStderr(int locked, OSW_debugKind kind, const char* format, va_list args) {
    if (locked) {
        writeLine(kind, format, args);
        return;
    }
    if (format == NULL) {
        return;
    }
    char line[OSW_LINE_SIZE];
    OSW_debugFormatLineV(line, format, args);
    textToStderr(line, kind == OSW_DEBUG_KIND_PANIC ? OSW_PANIC_STDERR_WAIT_MS : OSW_LINE_STDERR_WAIT_MS);
    atomic_fetch_add(&s_notLogged, 1);
}

/* A line of the text as it stands. */
static int writeText(OSW_debugKind kind, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int delivered = writeLine(kind, format, args);
    va_end(args);
    return delivered;
}

int OSW_debugBlockLog(const OSW_lineBlock* block) {
    int delivered = 1;
    for (int i = 0; i < block->count; ++i) {
        delivered &= writeText(OSW_DEBUG_KIND_ERROR, "%s", block->lines[i]);
    }
    return delivered;
}

void OSW_debugBlockOut(const OSW_lineBlock* block, int waitMs) {
    int logged = 0;
    int locked = OSW_debugLock();
    if (locked) {
        logged = OSW_debugBlockLog(block);
        OSW_debugUnlock();
    }
    if (!logged) {
        OSW_debugBlockToStderr(block, waitMs);
    }
    if (!locked) {
        atomic_fetch_add(&s_notLogged, block->count);
    }
}

static void writeLocked(OSW_debugKind kind, const char* format, va_list args) {
    int locked = OSW_debugLock();
    writeLineOrStderr(locked, kind, format, args);
    if (locked) {
        OSW_debugUnlock();
    }
}

void OSW_debugOutV(int level, const char* format, va_list args) {
    if (level == -1) {
        return;
    }
    writeLocked(OSW_DEBUG_KIND_OUT, format, args);
}

void OSW_debugOut(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    OSW_debugOutV(level, format, args);
    va_end(args);
}

void OSW_debugErrorV(const char* format, va_list args) {
    writeLocked(OSW_DEBUG_KIND_ERROR, format, args);
}

void OSW_debugError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    OSW_debugErrorV(format, args);
    va_end(args);
}

static const char s_panicSeparator[] = "----------------------------------------------------------------";

static void panicText(int locked, const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeLineOrStderr(locked, OSW_DEBUG_KIND_PANIC, format, args);
    va_end(args);
}

void OSW_debugPanic(const char* format, ...) {
    /* the report stays together in the log; a thread that keeps the mutex does not hold up the exit */
    int locked = OSW_debugLock();
    panicText(locked, "%s", s_panicSeparator);
    va_list args;
    va_start(args, format);
    writeLineOrStderr(locked, OSW_DEBUG_KIND_PANIC, format, args);
    va_end(args);
    panicText(locked, "%s", s_panicSeparator);
    OSW_logBacktrace();
    panicText(locked, "%s", s_panicSeparator);
    if (locked) {
        OSW_debugUnlock();
    }
    exit(1);
}

void OSW_debugMemDump(int level, const void* data, size_t length) {
    if (level == -1 || data == NULL) {
        return;
    }
    const unsigned char* bytes = (const unsigned char*)data;
    /* the dump's lines together */
    int locked = OSW_debugLock();
    size_t offset = 0;
    for (; offset + 16 <= length; offset += 16) {
        const unsigned char* b = bytes + offset;
        OSW_debugOut(level,
                     "[%p]: %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X",
                     (const void*)b, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
                     b[12], b[13], b[14], b[15]);
    }
    if (offset < length) {
        /* "[address]: " plus at most 15 "XX " groups fits a line */
        char text[OSW_LINE_SIZE];
        int n = OSW_debugFormat(text, sizeof(text), "[%p]: ", (const void*)(bytes + offset));
        for (; offset < length && n > 0 && (size_t)n < sizeof(text); ++offset) {
            n += OSW_debugFormat(text + n, sizeof(text) - (size_t)n, "%02X ", bytes[offset]);
        }
        OSW_debugOut(level, "%s", text);
    }
    if (locked) {
        OSW_debugUnlock();
    }
}

/* Standard error stream into the log: each written chunk becomes one entry. */
static ssize_t stderrWrite(void* cookie, const char* data, size_t size) {
    (void)cookie;
    if (s_inStderrWrite) {
        return (ssize_t)size; /* the destination itself wrote to standard error */
    }
    s_inStderrWrite = 1;
    char chunk[OSW_LINE_SIZE * 2];
    for (size_t done = 0; done < size;) {
        size_t n = size - done < sizeof(chunk) - 1 ? size - done : sizeof(chunk) - 1;
        memcpy(chunk, data + done, n);
        chunk[n] = '\0';
        OSW_debugSelectedSink()->stderrChunk(chunk);
        done += n;
    }
    s_inStderrWrite = 0;
    return (ssize_t)size;
}

static ssize_t stderrRead(void* cookie, char* data, size_t size) {
    (void)cookie;
    (void)data;
    (void)size;
    return 0;
}

static int stderrSeek(void* cookie, off64_t* offset, int whence) {
    (void)cookie;
    (void)offset;
    (void)whence;
    return 0;
}

static int stderrClose(void* cookie) {
    (void)cookie;
    return 0;
}

static void redirectStderr(void) {
    const char* keep = getenv("TARN_DEBUG_KEEP_STDERR");
    if (atomic_load(&s_keepStderr) || (keep != NULL && keep[0] != '\0' && strcmp(keep, "0") != 0)) {
        return;
    }
    cookie_io_functions_t functions = {stderrRead, stderrWrite, stderrSeek, stderrClose};
    FILE* stream = fopencookie(NULL, "w", functions);
    if (stream == NULL) {
        return;
    }
    setvbuf(stream, NULL, _IOLBF, 0);
    s_stderrStream = stream;
    stderr = stream;
}

void OSW_debugInit(int console, const char* appId, const char* name) {
    OSW_ignoreBrokenPipes();
    atomic_store(&s_console, console);
    const char* shown = name != NULL ? name : (appId != NULL ? appId : "");
    size_t limit = name != NULL ? OSW_NAME_SIZE - 1 : 4;
    size_t n = strnlen(shown, limit);
    memcpy(s_name, shown, n);
    s_name[n] = '\0';
    OSW_debugSelectedSink()->init(appId != NULL ? appId : "", s_name);
    redirectStderr();
    char test[OSW_NAME_SIZE + 64];
    OSW_debugFormat(test, sizeof(test), "%s(%s)stderr redirection test\n", "OSW_debugInit", s_name);
    if (s_stderrStream != NULL && stderr == s_stderrStream) {
        fputs(test, stderr);
    } else {
        /* standard error kept: a console nobody reads does not hold up the start */
        int locked = OSW_debugLock();
        consoleCopy(STDERR_FILENO, "", test);
        if (locked) {
            OSW_debugUnlock();
        }
    }
}

void OSW_debugDeinit(void) {
    /* the backtraces on their way still reach the destination, and none is half way through it */
    OSW_debugDrainForwarder(OSW_DRAIN_WAIT_MS);
    if (OSW_debugLock()) {
        OSW_debugSelectedSink()->deinit();
        OSW_debugUnlock();
    } else {
        /* a thread keeps the mutex: the destination takes no more lines, and the caller goes on */
        OSW_debugSelectedSink()->stop();
    }
}

__attribute__((weak)) const OSW_debugSinkOps* OSW_debugSelectedSink(void) {
    return &OSW_dltSink;
}

int OSW_debugTriggerWriteLogFile(const char* reason) {
    return OSW_debugSelectedSink()->triggerWriteLogFile(reason);
}
