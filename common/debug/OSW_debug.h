/* Log and debug layer shared by every program (C and C++). Libraries: tarn_debug (DLT),
 * tarn_debug_syslog (syslog); programs also link tarn_debug_cxa. Test hooks: OSW_debugTest.h. */
#ifndef OSW_DEBUG_H
#define OSW_DEBUG_H

#include <signal.h>
#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define OSW_PRINTF(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))
#define OSW_NORETURN __attribute__((noreturn))
#else
#define OSW_PRINTF(fmtIndex, firstArg)
#define OSW_NORETURN
#endif

/* The level argument of OSW_debugOut: -1 suppresses the line, anything else writes it. */
#define OSW_DEBUG_OFF (-1)

/* Also OSW_ignoreBrokenPipes: the console copy goes to descriptors the program does not own. */
void OSW_debugInit(int console, const char* appId, const char* name);
void OSW_debugDeinit(void);
void OSW_debugEnableConsole(int console);

void OSW_debugOut(int level, const char* format, ...) OSW_PRINTF(2, 3);
void OSW_debugOutV(int level, const char* format, va_list args);
void OSW_debugError(const char* format, ...) OSW_PRINTF(1, 2);
void OSW_debugErrorV(const char* format, va_list args);
void OSW_debugPanic(const char* format, ...) OSW_PRINTF(1, 2) OSW_NORETURN;
void OSW_debugMemDump(int level, const void* data, size_t length);

const char* OSW_debugPathStrip(const char* path);

/* The module's own formatter: returns the length the whole output would have had,
 * writes at most size - 1 characters and always terminates. */
int OSW_debugFormatV(char* buffer, size_t size, const char* format, va_list args);
int OSW_debugFormat(char* buffer, size_t size, const char* format, ...);

void OSW_logBacktrace(void);
/* Installs the handlers of SIGUSR2 (this thread's backtrace), SIGUSR1 (every thread's) and the fatal
 * signals, and starts the layer's thread that writes the requests' lines to the log. */
void OSW_registerBacktraceHandlers(void);
void OSW_backtraceSignalHandler(int signalNumber, siginfo_t* info, void* context);
void threadsBacktrace(int signalNumber, siginfo_t* info, void* context);
/* Gives the calling thread an alternate signal stack, on which the fatal-signal report of a stack
 * overflow runs; released when the thread ends. A thread that has one keeps it. Called by
 * OSW_registerBacktraceHandlers for its thread, by the layer's own thread, and first thing by every
 * thread that a program starts. */
void OSW_debugThreadBegin(void);
/* A write to a pipe or socket whose reader has gone (a console piped into `head`, a peer that ended)
 * fails with EPIPE instead of ending the program with SIGPIPE; a program this one executes starts
 * with SIGPIPE's default action. Leaves a handling the program set itself as it is. */
void OSW_ignoreBrokenPipes(void);

/* Asks the DLT daemon to write its buffered log to /tmp/logbuffer (trigger file
 * /tmp/logbuffer/logtrigger.info). Returns 0 on success, 1 when refused because the trigger
 * file exists, -1 on failure (no daemon, no answer within the bound, refused by the daemon).
 * The syslog variant does nothing and returns 0. */
int OSW_debugTriggerWriteLogFile(const char* reason);

#ifdef __cplusplus
}
#endif

/* Error report in the caller's conventional form "ERROR: file:line: text". */
#define OSW_ERROR(format, ...) \
    OSW_debugError("ERROR: %s:%u: " format, OSW_debugPathStrip(__FILE__), (unsigned)__LINE__, ##__VA_ARGS__)

/* Invariant check: logs "ASSERT: file:line: [condition]", the backtrace, and exits with 1. */
#define OSW_ASSERT(cond)                                                                                    \
    do {                                                                                                    \
        if (!(cond)) {                                                                                      \
            OSW_debugPanic("ASSERT: %s:%u: [%s]", OSW_debugPathStrip(__FILE__), (unsigned)__LINE__, #cond); \
        }                                                                                                   \
    } while (0)

#endif
