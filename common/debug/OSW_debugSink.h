/* Seam between the shared line writer and the variant's destination (DLT or syslog). */
#ifndef OSW_DEBUG_SINK_H
#define OSW_DEBUG_SINK_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "debug/OSW_debugTest.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One destination of the log (DLT or syslog). */
typedef struct {
    /* Registers the program with the destination (description: the program name buffer). */
    void (*init)(const char* appId, const char* description);
    void (*deinit)(void);
    /* Takes no more lines, without the module mutex (held by a thread that does not let it go). */
    void (*stop)(void);
    /* One formatted line, line feed included; 0 when the destination did not take it (not registered,
     * or refused), 1 when it did (or filtered it out by its level). */
    int (*line)(OSW_debugKind kind, const char* text);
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

/* The module mutex (recursive), only ever taken with a bounded wait: at most OSW_LOCK_WAIT_MS, none
 * once a thread has held it for OSW_LOCK_STUCK_MS (it may never let it go). 1 when taken. A line that
 * cannot have it goes whole to fd 2 instead, and counts as not logged (OSW_debugLinesNotLogged). */
#define OSW_LOCK_WAIT_MS 500
#define OSW_LOCK_STUCK_MS 200
int OSW_debugLock(void);
void OSW_debugUnlock(void);
/* Makes the mutex unlocked again in a child after fork (the forking thread's id has changed). */
void OSW_debugResetLock(void);

/* A line: at most 510 characters of text, room for the line feed and the terminating zero. */
#define OSW_LINE_SIZE 512
#define OSW_LINE_MAX_TEXT 510
/* Formats a line's text into line (OSW_LINE_SIZE bytes), cut to 510 characters and terminated;
 * returns its length. Safe in a signal handler. */
size_t OSW_debugFormatLineV(char* line, const char* format, va_list args);
size_t OSW_debugFormatLine(char* line, const char* format, ...);
/* The console copy's beginning "[time stamp] name>\t " (monotonic clock); returns its length.
 * Safe in a signal handler. */
size_t OSW_debugConsolePrefix(char* buffer, size_t size);
/* The monotonic clock in milliseconds. Safe in a signal handler. */
long long OSW_debugNowMs(void);

/* A backtrace as the signal handlers collect it: raw frame addresses, named only later, outside
 * any handler (naming reads symbol tables into memory, demangling allocates). */
#define OSW_BACKTRACE_DEPTH 32
typedef enum {
    OSW_RECORD_BACKTRACE = 0, /* OSW_logBacktrace: the frames only */
    OSW_RECORD_REQUEST,       /* SIGUSR2: "FATAL: caught SIGNAL" line, frames */
    OSW_RECORD_THREADS,       /* SIGUSR1: "pid [..] found .. threads" line, frames */
    OSW_RECORD_FATAL,         /* a fatal signal: as a request; already written to fd 2 */
    OSW_RECORD_SYNC           /* no lines: the forwarding thread has come this far */
} OSW_recordKind;
typedef struct {
    int kind;
    int signalNumber;
    int pid;
    int tid;
    int threads;
    int frameCount;
    unsigned long long ticket;
    void* faultAddress;
    unsigned long interrupted;
    void* frames[OSW_BACKTRACE_DEPTH];
} OSW_backtraceRecord;
/* Header line, frames and closing line of a record. */
#define OSW_RECORD_LINES (OSW_BACKTRACE_DEPTH + 2)

/* Receives one line's text. */
typedef void (*OSW_lineFunction)(void* context, const char* text);
/* Function names read so far (OSW_debugElf.h). */
typedef struct OSW_symbolCache OSW_symbolCache;
/* The lines of a record, each given to line. Each frame is its module and the offset into it, found
 * from /proc/self/maps and the module's file (system calls only: safe in a signal handler); with
 * names, also the function that holds it, demangled (never inside a handler). Neither the loader
 * nor its tables are asked. */
void OSW_debugRecordLines(const OSW_backtraceRecord* record, OSW_symbolCache* names, OSW_lineFunction line,
                          void* context);

/* Where an address lies, as /proc/self/maps tells. */
#define OSW_MODULE_PATH 256
typedef struct {
    uintptr_t start; /* the mapping that holds it; end 0 when none does */
    uintptr_t end;
    unsigned long long fileOffset; /* of start */
    unsigned long long inode;
    char path[OSW_MODULE_PATH]; /* the file, a name such as "[vdso]", or "" (cut when longer) */
} OSW_mapping;
/* Finds the mapping of each of count addresses, reading /proc/self/maps with read(2); 0 when it
 * cannot be read. Safe in a signal handler. */
int OSW_debugFindMappings(void* const* addresses, int count, OSW_mapping* mappings);

/* The lines of one record, kept to be written together. */
typedef struct {
    char lines[OSW_RECORD_LINES][OSW_LINE_SIZE];
    int count;
} OSW_lineBlock;
void OSW_debugBlockAdd(void* block, const char* text);
/* Writes the block as error lines; the caller holds the module mutex. 0 when a line reached neither
 * the destination nor, as console copy, file descriptor 2. */
int OSW_debugBlockLog(const OSW_lineBlock* block);
/* Writes the block as error lines under the module mutex; whole to fd 2 (waiting at most waitMs) when
 * a line reached neither the destination nor fd 2, or the mutex could not be had (its lines then count
 * as not logged). */
void OSW_debugBlockOut(const OSW_lineBlock* block, int waitMs);
/* The block whole on file descriptor 2 (see OSW_debugStderrBegin); 0 when fd 2 did not take all of
 * it within waitMs. */
int OSW_debugBlockToStderr(const OSW_lineBlock* block, int waitMs);

/* Console lines written to file descriptor 1 or 2 without blocking on it: the descriptor may be a
 * pipe that nobody reads or a terminal held. Waits for room until waitMs after the beginning, then
 * drops what is left, and everything written after it. Safe in a signal handler. */
typedef struct {
    int fd;
    int owned;
    int socket;
    int blocking;
    int failed;
    long long deadlineMs;
} OSW_stderrWriter;
void OSW_debugConsoleBegin(OSW_stderrWriter* writer, int fd, int waitMs);
/* The same for file descriptor 2. */
void OSW_debugStderrBegin(OSW_stderrWriter* writer, int waitMs);
/* Writes the bytes as they are; 0 when all of them were written. */
int OSW_debugConsoleWrite(OSW_stderrWriter* writer, const char* data, size_t size);
/* Writes the text as a console line: the console prefix, the text and a line feed. */
void OSW_debugStderrLine(void* writer, const char* text);
void OSW_debugStderrEnd(OSW_stderrWriter* writer);
/* A record's lines on fd 2 as OSW_debugRecordLines writes them unnamed. Safe in a signal handler. */
void OSW_debugRecordToStderr(const OSW_backtraceRecord* record, int waitMs);

/* The forwarding thread writes the records that the handlers hand it to the log, or to fd 2 when
 * it cannot have the log's mutex within a short bound or the log's destination does not take them. */
/* Starts the forwarding thread once per process (again in a child after fork). */
void OSW_debugStartForwarder(void);
/* Hands a record over without waiting; 0 when done, -1 when there is no forwarding thread (or it
 * is the caller) or its pipe is full. Safe in a signal handler. */
int OSW_debugForwardRecord(const OSW_backtraceRecord* record);
/* Waits at most waitMs until the forwarding thread has handled the fatal signal's record. Safe in a
 * signal handler. */
void OSW_debugAwaitFatalRecord(int waitMs);
/* Waits at most waitMs until the forwarding thread has handled every record handed to it so far
 * (at exit, before the log's destination goes away). */
void OSW_debugDrainForwarder(int waitMs);
#define OSW_DRAIN_WAIT_MS 1000

/* Demangles a C++ symbol name into *buffer (grown with realloc when needed); NULL when it
 * cannot. */
char* OSW_debugDemangle(const char* name, char** buffer, size_t* length);

#ifdef __cplusplus
}
#endif

#endif
