/* Seam between the shared line writer and the variant's destination (DLT or syslog). */
#ifndef OSW_DEBUG_SINK_H
#define OSW_DEBUG_SINK_H

#include "OSW_debugTest.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Registers the program with the destination (description: the program name buffer). */
void OSW_sinkInit(const char* appId, const char* description);
void OSW_sinkDeinit(void);
/* One formatted line, line feed included. */
void OSW_sinkLine(OSW_debugKind kind, const char* text);
/* One chunk written to the redirected standard error stream. */
void OSW_sinkStderr(const char* text);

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
