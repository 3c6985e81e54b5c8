/* Linked by the programs that log to syslog (vigilux, provforge): replaces the weak
 * default destination of the log layer. */
#include "debug/OSW_debugSink.h"

const OSW_debugSinkOps* OSW_debugSelectedSink(void) {
    return &OSW_syslogSink;
}

/* Named on the link line so this object is always taken from its archive. */
const int OSW_debugSyslogVariantMarker = 1;
