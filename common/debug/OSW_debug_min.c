/* Minimal stand-in of the log layer: console lines only. Replaced by the full module. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "OSW_debug.h"

/* Prints log output straight to the process's standard streams and answers the rest of the log
   interface with empty or failing stubs. Ordinary output passes only while the console flag is
   set, whereas errors and panics ignore that flag. The variadic functions wrap their arguments in
   a va_list and hand it to the matching V function, so the checks sit in one place. */
static int s_console = 0;

void OSW_debugInit(int console, const char* appId, const char* name) {
    (void)appId;
    (void)name;
    s_console = console;
}
void OSW_debugDeinit(void) {}
void OSW_debugEnableConsole(int console) { s_console = console; }

void OSW_debugOutV(int level, const char* format, va_list args) {
    /* Level -1 silences a call even with the console on. */
    if (level == -1 || format == NULL || !s_console) {
        return;
    }
    /* No line feed is added here, unlike in the error path, so the format has to bring its own. */
    vfprintf(stdout, format, args);
}
void OSW_debugOut(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    OSW_debugOutV(level, format, args);
    va_end(args);
}
void OSW_debugErrorV(const char* format, va_list args) {
    if (format != NULL) {
        vfprintf(stderr, format, args);
        fputc('\n', stderr);
    }
}
void OSW_debugError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    OSW_debugErrorV(format, args);
    va_end(args);
}
void OSW_debugPanic(const char* format, ...) {
    va_list args;
    va_start(args, format);
    OSW_debugErrorV(format, args);
    va_end(args);
    /* Does not return; exit still runs the atexit handlers and flushes stdio. */
    exit(1);
}
void OSW_debugMemDump(int level, const void* data, size_t length) {
    (void)level;
    (void)data;
    (void)length;
}
const char* OSW_debugPathStrip(const char* path) {
    /* The result points into the argument: "a/b.c" gives "b.c", a path without a slash comes back
       whole, and "a/" gives an empty string. The path must not be null. */
    const char* slash = strrchr(path, '/');
    return slash != NULL ? slash + 1 : path;
}
int OSW_debugFormatV(char* buffer, size_t size, const char* format, va_list args) {
    /* Returns the length the whole text needs, so a result of at least size means it was cut:
       "hello" with size 4 stores "hel" and returns 5. */
    return vsnprintf(buffer, size, format, args);
}
int OSW_debugFormat(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = OSW_debugFormatV(buffer, size, format, args);
    va_end(args);
    return n;
}
void OSW_logBacktrace(void) {}
void OSW_registerBacktraceHandlers(void) {}
void OSW_backtraceSignalHandler(int signalNumber, siginfo_t* info, void* context) {
    (void)signalNumber;
    (void)info;
    (void)context;
}
void threadsBacktrace(int signalNumber, siginfo_t* info, void* context) {
    (void)signalNumber;
    (void)info;
    (void)context;
}
int OSW_debugTriggerWriteLogFile(const char* reason) {
    (void)reason;
    return -1;
}
