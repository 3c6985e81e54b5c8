/* syslog destination of the log layer (vigilux, provforge). */
#include <syslog.h>

#include "debug/OSW_debugSink.h"

static void syslogInit(const char* appId, const char* description) {
    (void)appId;
    (void)description;
}

static void syslogDeinit(void) {}

static void syslogStop(void) {}

static int syslogLine(OSW_debugKind kind, const char* text) {
    static const int priorities[] = {LOG_DEBUG, LOG_ERR, LOG_EMERG};
    syslog(priorities[kind], "%s", text);
    return 1;
}

static void syslogStderr(const char* text) {
    syslog(LOG_CRIT, "%s", text);
}

static int syslogTrigger(const char* reason) {
    (void)reason;
    return 0;
}

const OSW_debugSinkOps OSW_syslogSink = {syslogInit, syslogDeinit, syslogStop,
                                         syslogLine, syslogStderr, syslogTrigger};
