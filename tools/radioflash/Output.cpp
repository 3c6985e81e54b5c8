/*
 * Routes the tool's messages to standard output or syslog according to two flags, which setOutput
 * must set before the first message that depends on them. Errors with an errno text go to standard
 * error regardless.
 */
#include "tools/radioflash/Output.h"

#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace radioflash {

namespace {

int s_syslog = 0;
int s_verbose = 0;

void emit(const char* format, va_list args) {
    if (s_syslog) {
        vsyslog(LOG_DEBUG, format, args);
    } else {
        std::vfprintf(stdout, format, args);
        // Flushing each message shows progress at once, even when it has no newline or the output
        // is a pipe.
        std::fflush(stdout);
    }
}

}  // namespace

void setOutput(int syslogOutput, int verbose) {
    s_syslog = syslogOutput;
    s_verbose = verbose;
}

void message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    emit(format, args);
    va_end(args);
}

void detail(const char* format, ...) {
    if (!s_verbose) {
        return;
    }
    va_list args;
    va_start(args, format);
    emit(format, args);
    va_end(args);
}

void systemError(const char* text) {
    // Saved first, because flushing may itself change errno.
    int error = errno;
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", text, std::strerror(error));
}

}  // namespace radioflash
