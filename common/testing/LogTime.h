// Timestamps of the daemons' log lines. A program's standard output and its standard error reach
// a test through two pipes, so the order of lines of the two in the collected output says
// nothing; their timestamps do.
#pragma once

#include <string>

namespace testkit {

// Milliseconds of day of a log line's timestamp ("[  5:11:32:194] name>\t text"); -1 when the
// line has none.
long logTimeMillis(const std::string& line);

// The timestamp of the first line of the output that contains the text; -1 when there is none.
long logTimeOf(const std::string& output, const std::string& text);

}  // namespace testkit
