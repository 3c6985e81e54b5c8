/* Seam between the shared line writer and the variant's destination (DLT or syslog). */
#ifndef OSW_DEBUG_SINK_H
#define OSW_DEBUG_SINK_H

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

/* Demangles a C++ symbol name into *buffer (grown with realloc when needed); NULL when it
 * cannot. */
char* OSW_debugDemangle(const char* name, char** buffer, size_t* length);

#ifdef __cplusplus
}
#endif

#endif
