/* Seam between the shared line writer and the variant's destination (DLT or syslog). */
#ifndef OSW_DEBUG_SINK_H
#define OSW_DEBUG_SINK_H

#include <stdarg.h>
#include <stddef.h>

#include "debug/OSW_debugTest.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One destination of the log (DLT or syslog). */
typedef struct {
    /* Registers the program with the destination (description: the program name buffer). */
    void (*init)(const char* appId, const char* description);
    void (*deinit)(void);
    /* One formatted line, line feed included. */
    void (*line)(OSW_debugKind kind, const char* text);
    /* One chunk written to the redirected standard error stream. */
    void (*stderrChunk)(const char* text);
    int (*triggerWriteLogFile)(const char* reason);
} OSW_debugSinkOps;

extern const OSW_debugSinkOps OSW_dltSink;
extern const OSW_debugSinkOps OSW_syslogSink;

/* The destination of this program: DLT unless the program links the syslog variant,
 * whose strong definition replaces the weak default. */
const OSW_debugSinkOps* OSW_debugSelectedSink(void);

/* The DLT log-storage request. */
int OSW_dltTriggerWriteLogFile(const char* reason);

/* The module mutex (recursive). */
void OSW_debugLock(void);
void OSW_debugUnlock(void);
/* Makes the mutex unlocked again in a child after fork (the forking thread's id has changed). */
void OSW_debugResetLock(void);

/* A line: at most 510 characters of text, room for the line feed and the terminating zero. */
#define OSW_LINE_SIZE 512
#define OSW_LINE_MAX_TEXT 510
/* Formats a line's text into line (OSW_LINE_SIZE bytes), cut to 510 characters and terminated;
 * returns its length. Safe in a signal handler. */
size_t OSW_debugFormatLineV(char* line, const char* format, va_list args);
/* The console copy's beginning "[time stamp] name>\t " (monotonic clock); returns its length.
 * Safe in a signal handler. */
size_t OSW_debugConsolePrefix(char* buffer, size_t size);

/* Lines of the layer's signal handlers. A handler writes its lines itself, formatted on its stack,
 * with write(2) to a descriptor opened beforehand: those of a backtrace request into the pipe of
 * the forwarding thread, which writes them to the log as error lines; those of a fatal signal (and
 * of a request when there is no forwarding thread) as console lines to file descriptor 2. It takes
 * no lock and allocates nothing. */
typedef enum { OSW_HANDLER_NONE = 0, OSW_HANDLER_FORWARD, OSW_HANDLER_STDERR } OSW_handlerOutput;
typedef struct {
    OSW_handlerOutput output;
    long long deadlineMs;
} OSW_handlerState;
/* Starts the forwarding thread once per process (again in a child after fork). */
void OSW_debugStartForwarder(void);
/* Marks the calling thread as running a handler with that output; returns what was before (a
 * handler may interrupt another), to be given back to OSW_debugHandlerLeave. */
OSW_handlerState OSW_debugHandlerEnter(OSW_handlerOutput output);
void OSW_debugHandlerLeave(OSW_handlerState previous);
/* True while the calling thread runs a handler of the layer. */
int OSW_debugInHandler(void);
/* One line of the running handler. */
void OSW_debugHandlerLineV(const char* format, va_list args);

/* Demangles a C++ symbol name into *buffer (grown with realloc when needed); NULL when it
 * cannot. */
char* OSW_debugDemangle(const char* name, char** buffer, size_t* length);

#ifdef __cplusplus
}
#endif

#endif
