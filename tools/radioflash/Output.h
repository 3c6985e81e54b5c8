#pragma once

namespace radioflash {

// Where messages go: standard output, or syslog (LOG_DEBUG) with -s.
void setOutput(int syslogOutput, int verbose);

// A message that is always shown.
void message(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A message shown only with -d.
void detail(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "text: description of errno" on standard error.
void systemError(const char* text);

}  // namespace radioflash
