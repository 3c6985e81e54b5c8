/* syslog destination of the log layer (vigilux, provforge). */
#include <syslog.h>

#include "OSW_debugSink.h"

void OSW_sinkInit(const char* appId, const char* description) {
    (void)appId;
    (void)description;
}

void OSW_sinkDeinit(void) {}

void OSW_sinkLine(OSW_debugKind kind, const char* text) {
    static const int priorities[] = {LOG_DEBUG, LOG_ERR, LOG_EMERG};
    syslog(priorities[kind], "%s", text);
}

void OSW_sinkStderr(const char* text) {
    syslog(LOG_CRIT, "%s", text);
}

int OSW_debugTriggerWriteLogFile(const char* reason) {
    (void)reason;
    return 0;
}

void OSW_debugSetTriggerTimeoutMs(unsigned milliseconds) {
    (void)milliseconds;
}
